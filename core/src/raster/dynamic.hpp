#pragma once
// The raster image: one pixel buffer in one of ten storage variants, with the
// sample rules and whole-image conversions every back end relies on, the
// flips and crop, and the storage check of fused kernels.
//
// DynamicImage is cheap to move and explicit to copy (`clone`); images are
// shared elsewhere as std::shared_ptr<const DynamicImage>. Conversions,
// flips and crops never modify their source.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::raster {

// ---------------------------------------------------------------------------
// Variants

enum class DynamicTag : std::uint8_t {
  ImageLuma8 = 0,
  ImageLumaA8 = 1,
  ImageRgb8 = 2,
  ImageRgba8 = 3,
  ImageLuma16 = 4,
  ImageLumaA16 = 5,
  ImageRgb16 = 6,
  ImageRgba16 = 7,
  ImageRgb32F = 8,
  ImageRgba32F = 9,
};
inline constexpr std::size_t DYNAMIC_TAG_COUNT = 10;

// 1, 2, 3, 4, 2, 4, 6, 8, 12, 16 by tag.
constexpr std::size_t bytes_per_pixel(DynamicTag tag) {
  constexpr std::size_t table[DYNAMIC_TAG_COUNT] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  return table[static_cast<std::size_t>(tag)];
}
// 1 byte for tags 0..3, 2 for 4..7, 4 for 8 and 9.
constexpr std::size_t sample_width(DynamicTag tag) {
  const auto t = static_cast<std::size_t>(tag);
  return t < 4 ? 1 : (t < 8 ? 2 : 4);
}
constexpr std::size_t channel_count(DynamicTag tag) { return bytes_per_pixel(tag) / sample_width(tag); }

// The buffer kind of each tag, and back.
template <DynamicTag T>
struct BufferOf;
template <> struct BufferOf<DynamicTag::ImageLuma8> { using type = L8Buffer; };
template <> struct BufferOf<DynamicTag::ImageLumaA8> { using type = La8Buffer; };
template <> struct BufferOf<DynamicTag::ImageRgb8> { using type = Rgb8Buffer; };
template <> struct BufferOf<DynamicTag::ImageRgba8> { using type = Rgba8Buffer; };
template <> struct BufferOf<DynamicTag::ImageLuma16> { using type = L16Buffer; };
template <> struct BufferOf<DynamicTag::ImageLumaA16> { using type = La16Buffer; };
template <> struct BufferOf<DynamicTag::ImageRgb16> { using type = Rgb16Buffer; };
template <> struct BufferOf<DynamicTag::ImageRgba16> { using type = Rgba16Buffer; };
template <> struct BufferOf<DynamicTag::ImageRgb32F> { using type = Rgb32FBuffer; };
template <> struct BufferOf<DynamicTag::ImageRgba32F> { using type = Rgba32FBuffer; };
template <DynamicTag T>
using buffer_of_t = typename BufferOf<T>::type;

// ---------------------------------------------------------------------------
// Sample rules: the only arithmetic by which samples change width.

// Grey weights 19595, 38470 and 7471 over 65536; exact in single precision,
// summing to exactly 1.
inline constexpr float LUMA_WR = 19595.0f / 65536.0f;
inline constexpr float LUMA_WG = 38470.0f / 65536.0f;
inline constexpr float LUMA_WB = 7471.0f / 65536.0f;

// 16 → 8 by scaling: v / 257 rounded to nearest.
constexpr std::uint8_t scale_16_to_8(std::uint16_t v) {
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128u) / 257u);
}
// 16 → 8 by clamping (the 16-bit grey variant in whole-image conversions).
constexpr std::uint8_t clamp_16_to_8(std::uint16_t v) { return static_cast<std::uint8_t>(v < 255 ? v : 255); }
// 8 → 16: v * 257 (0 → 0, 255 → 65535).
constexpr std::uint16_t widen_8_to_16(std::uint8_t v) { return static_cast<std::uint16_t>(std::uint32_t{v} * 257u); }

// Float → 8 bits: below 1.0, max(v, 0) * 255 in single precision rounded to
// nearest with halves away from zero; 1.0 and above, and NaN, give 255.
// Written without branches so that whole-image loops vectorise.
inline std::uint8_t f32_to_u8(float v) {
  const float clamped = v > 0.0f ? v : 0.0f;
  const float x = v < 1.0f ? clamped * 255.0f : 255.0f;  // NaN fails `v < 1`: 255
  // 0 <= x <= 255 here. Half away from zero exactly: x - trunc(x) is exact.
  const std::uint32_t i = support::saturate_cast<std::uint32_t>(x);
  const float frac = x - static_cast<float>(i);
  return static_cast<std::uint8_t>(i + (frac >= 0.5f ? 1u : 0u));
}
// Float → 16 bits: the same with 65535.
inline std::uint16_t f32_to_u16(float v) {
  const float clamped = v > 0.0f ? v : 0.0f;
  const float x = v < 1.0f ? clamped * 65535.0f : 65535.0f;
  const std::uint32_t i = support::saturate_cast<std::uint32_t>(x);
  const float frac = x - static_cast<float>(i);
  return static_cast<std::uint16_t>(i + (frac >= 0.5f ? 1u : 0u));
}

// Grey of 8-bit RGB: (19595 R + 38470 G + 7471 B + 32768) >> 16.
constexpr std::uint8_t grey_y8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
// Grey of 16-bit RGB: ((R wr + G wg) + B wb) + 0.5 in single precision, every
// step rounded in this order, truncated (NaN and negatives 0, capped at 65535).
inline std::uint16_t grey_y16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  const float rg = static_cast<float>(r) * LUMA_WR + static_cast<float>(g) * LUMA_WG;
  const float t = (rg + static_cast<float>(b) * LUMA_WB) + 0.5f;
  return support::saturate_cast<std::uint16_t>(t, std::uint16_t{0});
}
// Grey of float RGB: (R wr + G wg) + B wb in single precision, no rounding term.
inline float grey_yf(float r, float g, float b) { return (r * LUMA_WR + g * LUMA_WG) + b * LUMA_WB; }

// float → 8 on each of four samples.
Rgba<std::uint8_t> f32_to_u8_sample(const Rgba<float>& p);
// float → 8 on each of three samples, alpha 255.
Rgba<std::uint8_t> rgb32f_pixel_to_rgba8(const Rgb<float>& p);

// ---------------------------------------------------------------------------
// DynamicImage

class DynamicImage {
 public:
  // Alternative index == tag.
  using Storage = std::variant<L8Buffer, La8Buffer, Rgb8Buffer, Rgba8Buffer, L16Buffer, La16Buffer, Rgb16Buffer,
                               Rgba16Buffer, Rgb32FBuffer, Rgba32FBuffer>;

  template <class B>
  static constexpr bool is_buffer =
      std::is_same_v<B, L8Buffer> || std::is_same_v<B, La8Buffer> || std::is_same_v<B, Rgb8Buffer> ||
      std::is_same_v<B, Rgba8Buffer> || std::is_same_v<B, L16Buffer> || std::is_same_v<B, La16Buffer> ||
      std::is_same_v<B, Rgb16Buffer> || std::is_same_v<B, Rgba16Buffer> || std::is_same_v<B, Rgb32FBuffer> ||
      std::is_same_v<B, Rgba32FBuffer>;

  // An empty (0 × 0) ImageLuma8.
  DynamicImage() = default;
  // Wraps a buffer (moved in, never copied); the tag follows the buffer kind.
  template <class B>
    requires is_buffer<B>
  DynamicImage(B&& buffer) : storage_(std::move(buffer)) {}  // NOLINT: implicit by design

  DynamicImage(DynamicImage&&) noexcept = default;
  DynamicImage& operator=(DynamicImage&&) noexcept = default;
  DynamicImage(const DynamicImage&) = delete;
  DynamicImage& operator=(const DynamicImage&) = delete;

  // Same tag and size, a fresh copy of the samples (capacity equal to length).
  DynamicImage clone() const;

  DynamicTag tag() const { return static_cast<DynamicTag>(storage_.index()); }
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::size_t bytes_per_pixel() const { return raster::bytes_per_pixel(tag()); }
  std::size_t sample_width() const { return raster::sample_width(tag()); }
  std::size_t channels() const { return raster::channel_count(tag()); }
  std::size_t sample_count() const;

  // The samples as bytes: sample count * sample width, nothing copied.
  std::span<const std::uint8_t> as_bytes() const;
  // Writable byte view of the samples, for kernels that rewrite in place.
  std::span<std::uint8_t> as_bytes_mut();

  const Storage& storage() const& { return storage_; }
  Storage& storage() & { return storage_; }
  Storage&& storage() && { return std::move(storage_); }

  // Calls f with the buffer (const& or &) of the active variant.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), storage_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), storage_);
  }

  template <class B>
  bool holds() const {
    return std::holds_alternative<B>(storage_);
  }
  template <class B>
  const B* get_if() const {
    return std::get_if<B>(&storage_);
  }
  template <class B>
  B* get_if() {
    return std::get_if<B>(&storage_);
  }

  // Pixel (x, y) as 8-bit RGBA (16-bit samples scaled, including the 16-bit
  // grey variant; floats by float → 8; missing alpha 255). Coordinates outside
  // are the invariant failure "Image index (x, y) out of bounds (w, h)".
  Rgba<std::uint8_t> get_pixel(std::uint32_t x, std::uint32_t y) const;

  // Whole-image conversions to a new buffer of the same size.
  Rgba8Buffer to_rgba8() const;
  Rgb8Buffer to_rgb8() const;
  L8Buffer to_luma8() const;
  La8Buffer to_luma_alpha8() const;
  L16Buffer to_luma16() const;

  // Rows in reverse order.
  DynamicImage flipv() const;
  // Each row mirrored.
  DynamicImage fliph() const;
  // The width × height rectangle at (x, y); it must lie inside the image
  // unless width or height is 0 (then nothing is read).
  DynamicImage crop(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) const;

  // Right-angle turns (raster/rotate.cpp), serial per-pixel copies for every
  // variant. rotate90: a quarter turn counter-clockwise, H wide and W high,
  // output (x, y) = input (W-1-y, x). rotate180: output (x, y) = input
  // (W-1-x, H-1-y). rotate270: a quarter turn clockwise, output (x, y) =
  // input (y, H-1-x).
  DynamicImage rotate90() const;
  DynamicImage rotate180() const;
  DynamicImage rotate270() const;

  // Same tag, size and samples.
  friend bool operator==(const DynamicImage& a, const DynamicImage& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// Brings an image back to a requested 8-bit variant: the same tag is returned
// as is (moved); ImageLuma8 / ImageLumaA8 take the first (and fourth) sample of
// the RGBA8 form (the red channel for colour sources, not a weighted grey);
// ImageRgb8 / ImageRgba8 are to_rgb8 / to_rgba8; the 16-bit and float targets
// return the image unchanged in its own variant.
DynamicImage convert_storage(DynamicTag target, DynamicImage image);

// True when width * height <= MAX_PIXELS and the sample storage in bytes equals
// width * height * bytes per pixel.
bool validate_buffer(const DynamicImage& image);

}  // namespace mavrel::raster
