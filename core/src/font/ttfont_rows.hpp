#pragma once
// The row kernel that merges glyph coverage into a text mask: a scalar
// reference and an AVX2 twin with the same bytes, chosen once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::font::ttfont {

// v over d as the masks combine coverage: v + d × (255 − v) / 255, rounded,
// at most 255; v = 0 leaves d.
inline std::uint8_t combine_coverage(std::uint32_t d, std::uint32_t v) {
  const std::uint32_t t = (255 - v) * d;
  const std::uint32_t r = v + ((t + ((t + 128) >> 8) + 128) >> 8);
  return static_cast<std::uint8_t>(r < 255 ? r : 255);
}

// dst[i] = combine_coverage(dst[i], src[i]) for i < n. `room` bytes from
// dst and from src (room >= n) may be read, and those of dst rewritten with
// the values they hold, which lets a short row run as one whole step.
using CombineRow = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t dst_room,
                            std::size_t src_room);
void combine_row_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t dst_room,
                        std::size_t src_room);
void combine_row_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t dst_room,
                      std::size_t src_room);
CombineRow combine_row();

}  // namespace mavrel::font::ttfont
