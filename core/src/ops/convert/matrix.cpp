/*
 * Turns 8-bit RGB pixels into one or three bytes each by a linear combination with the caller's
 * coefficients. The converters share one shape: check the coefficient count, count the pixels,
 * then step through the source three bytes at a time and let matrix_value compute and clamp each
 * result.
 */
#include "ops/convert/matrix.hpp"

#include <ranges>

#include "support/invariant.hpp"

namespace mavrel::ops::convert {

raster::Samples<std::uint8_t> matrix_l_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  // matrix_value takes a bare pointer and reads four coefficients from it unchecked, so the length
  // has to be settled before the loop.
  invariant(matrix.size() >= 4, "a four-coefficient colour matrix holds 4 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n);  // every pixel is written
  const std::uint8_t* s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) out[i] = matrix_value(s[0], s[1], s[2], matrix.data());
  return out;
}

raster::Samples<std::uint8_t> matrix_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  invariant(matrix.size() >= 4, "a four-coefficient colour matrix holds 4 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  // Only the first byte of each pixel is written.
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(n * 3);
  const std::uint8_t* s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) out[3 * i] = matrix_value(s[0], s[1], s[2], matrix.data());
  return out;
}

raster::Samples<std::uint8_t> matrix12_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  invariant(matrix.size() >= 12, "a twelve-coefficient colour matrix holds 12 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n * 3);  // every byte is written
  const std::uint8_t* s = rgb.data();
  const double* m = matrix.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) {
    out[3 * i] = matrix_value(s[0], s[1], s[2], m);
    // Each output channel has its own row of four coefficients, the fourth being the offset.
    // Results go to a separate buffer, so the later rows still see the pixel's source values.
    out[3 * i + 1] = matrix_value(s[0], s[1], s[2], m + 4);
    out[3 * i + 2] = matrix_value(s[0], s[1], s[2], m + 8);
  }
  return out;
}

}  // namespace mavrel::ops::convert
