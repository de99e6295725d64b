#pragma once
// The one-band images whose samples are wider than a byte, as the CPU
// executors read them: the 16-bit grey family ("I;16" and its spellings) in
// its own 16-bit storage, and "I" (signed 32-bit integers) and "F" (32-bit
// floats) as one native-order value in the four bytes of an ImageRgba8
// pixel. Executors whose byte rules would split such a sample into bytes,
// or clip it in an 8-bit working copy, work on the samples through these
// helpers instead, and the result keeps the input's storage.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "compute/pool_cpu/ops/frame.hpp"
#include "image/modes/mode.hpp"

namespace mavrel::compute::pool_cpu {

enum class ScalarKind : std::uint8_t { U16, I32, F32 };

// The kind of an image whose storage holds its mode's samples: ImageLuma16
// (with a mode of the 16-bit grey family or none), or ImageRgba8 with the
// mode "I" or "F". None for everything else.
inline std::optional<ScalarKind> scalar_kind(const DynamicImage& image, ModeName mode) {
  if (image.tag() == DynamicTag::ImageLuma16) {
    if (!mode || image::is_i16_mode(*mode)) return ScalarKind::U16;
    return std::nullopt;
  }
  if (image.tag() != DynamicTag::ImageRgba8 || !mode) return std::nullopt;
  if (*mode == "I") return ScalarKind::I32;
  if (*mode == "F") return ScalarKind::F32;
  return std::nullopt;
}

// Calls f.template operator()<T>() with the sample type of the kind:
// std::uint16_t, std::int32_t or float.
template <class F>
decltype(auto) with_scalar_type(ScalarKind kind, F&& f) {
  switch (kind) {
    case ScalarKind::U16: return f.template operator()<std::uint16_t>();
    case ScalarKind::I32: return f.template operator()<std::int32_t>();
    default: return f.template operator()<float>();
  }
}

// Sample i of a row or plane of T samples at `bytes` (no alignment assumed).
template <class T>
inline T load_sample(const std::uint8_t* bytes, std::size_t i) {
  T v;
  std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
  return v;
}
template <class T>
inline void store_sample(std::uint8_t* bytes, std::size_t i, T v) {
  std::memcpy(bytes + i * sizeof(T), &v, sizeof(T));
}

// ⌊a / b⌋ for b > 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The mask blend of a source sample s over a destination sample d with the
// weight m (0 to 255), the byte rule (s m + d (255 - m) + 127) / 255 in the
// sample's own width: 16-bit samples as the byte rule, "I" with the quotient
// rounded down (so that negative samples round as positive ones do), "F" as
// the exact weighted mean rounded once to single precision. Weight 255 gives
// the source and weight 0 the destination.
template <class T>
inline T blend_scalar(T s, T d, std::uint32_t m) {
  if (m >= 255) return s;
  if (m == 0) return d;
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>((static_cast<double>(s) * m + static_cast<double>(d) * (255 - m)) / 255.0);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<std::int32_t>(
        floor_div(std::int64_t{s} * m + std::int64_t{d} * (255 - m) + 127, 255));
  } else {
    return static_cast<T>((std::uint32_t{s} * m + std::uint32_t{d} * (255u - m) + 127u) / 255u);
  }
}

// The blend through a premultiplied ("RGBa") mask: s + d (255 - m) / 255,
// the integer kinds wrapping as the byte rule does (modulo 65536 and 2^32),
// "F" rounded once to single precision. Weight 255 gives the source.
template <class T>
inline T blend_scalar_premultiplied(T s, T d, std::uint32_t m) {
  if (m >= 255) return s;
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(static_cast<double>(s) + static_cast<double>(d) * (255 - m) / 255.0);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    const auto p = static_cast<std::uint32_t>(floor_div(std::int64_t{d} * (255 - m) + 127, 255));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + p);
  } else {
    return static_cast<T>(std::uint32_t{s} + (std::uint32_t{d} * (255u - m) + 127u) / 255u);
  }
}

}  // namespace mavrel::compute::pool_cpu
