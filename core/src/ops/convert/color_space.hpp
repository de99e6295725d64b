#pragma once
// Per-pixel converters between the storages of the special modes and plain
// 8-bit grey and RGB: CMYK to RGB, to "L" and to bilevel "1"; the 32-bit float
// ("F") and integer ("I") samples to and from "L" and "RGB"; the 16-bit grey
// ("I;16") helpers; and HSV to RGB through a table of colour factors.
//
// Storage conventions: "CMYK" rides in ImageRgba8 (C, M, Y, K per pixel); "I"
// and "F" in ImageRgba8 with one little-endian i32 / f32 per pixel; "HSV" in
// ImageRgb8 (H, S, V); "I;16" in ImageLuma16. Converters that read 4-byte
// pixels use ImageRgba8 samples directly and any other storage through a
// temporary to_rgba8 copy; HSV reads ImageRgb8 directly or a to_rgb8 copy.
// No converter looks at a mode name: the caller has interpreted it already.
// Every result is a fresh buffer of the source's width and height.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/error.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::ops::convert {

// a × b / 255 rounded to nearest: with x = a × b, (x + 128 + ((x + 128) >> 8)) >> 8.
constexpr std::uint8_t mul255(std::uint8_t a, std::uint8_t b) {
  const std::uint32_t x = std::uint32_t{a} * b + 128u;
  return static_cast<std::uint8_t>((x + (x >> 8)) >> 8);
}

// An RGB channel from its ink and the K byte: (255 − K) − mul255(ink, 255 − K),
// never negative. R comes from C, G from M, B from Y.
constexpr std::uint8_t cmyk_ink_to_rgb(std::uint8_t ink, std::uint8_t k) {
  const auto white = static_cast<std::uint8_t>(255u - k);
  return static_cast<std::uint8_t>(white - mul255(ink, white));
}

// CMYK to ImageRgb8. Rows run in parallel from PARALLEL_MIN_PIXELS pixels on;
// an image without pixels gives the empty RGB image.
raster::DynamicImage cmyk_to_rgb(const raster::DynamicImage& image);

// CMYK to "L": R, G, B as cmyk_to_rgb, then (299 R + 587 G + 114 B) / 1000 in
// integer arithmetic (truncating). Runs serially; its output buffer is counted
// as one host buffer. Errors: the zero-size and pixel-limit DimensionErrors,
// and InternalError "CMYK binary conversion source buffer mismatch" when the
// source does not hold exactly 4 bytes per pixel.
CoreResult<raster::L8Buffer> cmyk_to_luma(const raster::DynamicImage& image);

// CMYK to "1": the grey of cmyk_to_luma, 255 when it is at least 128 and 0
// otherwise (no dithering). Same checks and telemetry; rows run in parallel
// from PARALLEL_MIN_PIXELS pixels on.
CoreResult<raster::L8Buffer> cmyk_to_bilevel(const raster::DynamicImage& image);

// "F" to "L" / "RGB": each value clamped to [0, 255] and truncated (NaN 0);
// the RGB form repeats it in R, G and B.
raster::L8Buffer float_to_l(const raster::DynamicImage& image);
raster::DynamicImage float_to_rgb(const raster::DynamicImage& image);
// "I" to "L" / "RGB": values clamped to [0, 255].
raster::L8Buffer int_to_l(const raster::DynamicImage& image);
raster::DynamicImage int_to_rgb(const raster::DynamicImage& image);
// "F" to "I": truncation toward zero with saturation, NaN 0 (ImageRgba8 of i32).
raster::DynamicImage float_to_int(const raster::DynamicImage& image);
// "I" to "F": the nearest single-precision value, ties to even (ImageRgba8 of f32).
raster::DynamicImage int_to_float(const raster::DynamicImage& image);

// A width × height 16-bit grey buffer whose sample (x, y) is byte (x, y) of
// `source`, value kept (200 stays 200). A source smaller than width × height
// is a broken invariant.
raster::L16Buffer luma8_to_luma16(std::uint32_t width, std::uint32_t height, const raster::L8Buffer& source);

// One 16-bit sample per complete chunk of `pixel_width` bytes (at least 4):
// the chunk's first four bytes as a little-endian i32, clamped to 0..65535.
raster::Samples<std::uint16_t> int_to_u16_samples(std::span<const std::uint8_t> pixels, std::size_t pixel_width);

// The HSV colour factors: for hue h and saturation s (entry h × 256 + s) the
// single-precision R, G and B factors by which V is multiplied. Built once
// per process on first use, then read without locking.
using HsvFactors = std::array<float, 3>;
inline constexpr std::size_t HSV_TABLE_ENTRIES = 65536;
std::span<const HsvFactors, HSV_TABLE_ENTRIES> hsv_table();

// HSV to 8-bit RGB through hsv_table: each channel round(factor × V) with
// halves away from zero, clamped to [0, 255].
raster::Rgb8Buffer hsv_to_rgb_image(const raster::DynamicImage& image);

}  // namespace mavrel::ops::convert
