#pragma once
// Colour-matrix conversions of 8-bit RGB pixels (Image.convert with a
// matrix of 4 or 12 numbers).
//
// For one pixel (r, g, b) and coefficients (a0, a1, a2, a3) the value is
// ((r × a0 + g × a1) + b × a2) + a3 in double precision, in exactly that
// order, rounded to nearest with halves away from zero, clamped to [0, 255]
// (a non-number gives 0). The converters walk the first 3 × width × height
// bytes of the buffer and return one byte vector.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::convert {

inline std::uint8_t matrix_value(std::uint8_t r, std::uint8_t g, std::uint8_t b, const double* a) {
  const double x = ((static_cast<double>(r) * a[0] + static_cast<double>(g) * a[1]) + static_cast<double>(b) * a[2]) +
                   a[3];
  return support::saturate_cast<std::uint8_t>(std::round(x));
}

// One byte per pixel from m0..m3. `matrix` holds at least 4 numbers.
raster::Samples<std::uint8_t> matrix_l_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix);
// Three bytes per pixel, (v, 0, 0) with v from m0..m3: green and blue are
// always 0.
raster::Samples<std::uint8_t> matrix_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix);
// Three bytes per pixel: R from m0..m3, G from m4..m7, B from m8..m11.
// `matrix` holds at least 12 numbers.
raster::Samples<std::uint8_t> matrix12_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix);

}  // namespace mavrel::ops::convert
