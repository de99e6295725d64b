#pragma once
// sRGB to CIELAB for the "LAB" mode (three bytes per pixel: L, a, b), one
// routine shared by every back end so that their bytes agree.
//
// The conversion is table driven: a 33 × 33 × 33 grid of Lab colours indexed
// by R, G and B, tetrahedral interpolation between grid nodes in 16-bit fixed
// point, then a reduction to 8 bits. L is L* × 255 / 100; a and b are a* and
// b* as two's-complement signed bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::ops::tables {

inline constexpr std::size_t LAB_GRID_SIDE = 33;
inline constexpr std::size_t LAB_GRID_VALUES = LAB_GRID_SIDE * LAB_GRID_SIDE * LAB_GRID_SIDE * 3;

// The grid: node (i, j, k) (red i/32, green j/32, blue k/32) at flat index
// ((i × 33 + j) × 33 + k) × 3 holds L* × 65535 / 100, (a* + 128) × 257 and
// (b* + 128) × 257 of that sRGB colour relative to the D50 white, rounded and
// clamped to 0..65535. Built once per process on first use.
std::span<const std::uint16_t, LAB_GRID_VALUES> srgb_to_lab_grid();

// Where an input byte falls on a grid axis: the lower node, the 16-bit
// fraction towards the next node, and the step to that node (0 at the last
// node, reached only by 255).
struct LabInputNode {
  std::uint8_t node = 0;
  std::uint16_t fraction = 0;
  std::uint8_t step = 0;
};
constexpr LabInputNode lab_input_node(std::uint8_t v) {
  const std::uint32_t x = std::uint32_t{v} * 257u * 32u;
  const std::uint32_t y = x + (x + 32767u) / 65535u;
  return LabInputNode{static_cast<std::uint8_t>(y >> 16), static_cast<std::uint16_t>(y & 0xFFFFu),
                      static_cast<std::uint8_t>(v == 255 ? 0 : 1)};
}

// LAB bytes of `pixel_count` tightly packed RGB pixels. Errors: InternalError
// "LAB input size overflow" (3 × count overflows) and "LAB conversion requires
// tightly packed RGB8 input" (the length is not 3 × count).
CoreResult<raster::Samples<std::uint8_t>> rgb8_bytes_to_lab(std::span<const std::uint8_t> rgb,
                                                            std::uint64_t pixel_count);

// An ImageRgb8 of the same size holding the LAB bytes of `image` (8-bit RGB
// storage read directly, any other storage through its RGB8 form). Errors:
// those of rgb8_bytes_to_lab, and InternalError "LAB output buffer shape
// mismatch".
CoreResult<raster::DynamicImage> rgb8_image_to_lab(const raster::DynamicImage& image);

}  // namespace mavrel::ops::tables
