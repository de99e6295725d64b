#include "ops/convert/matrix.hpp"

#include <ranges>

#include "support/invariant.hpp"

namespace mavrel::ops::convert {

std::vector<std::uint8_t> matrix_l_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  invariant(matrix.size() >= 4, "a four-coefficient colour matrix holds 4 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  std::vector<std::uint8_t> out(n);
  const std::uint8_t* s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) out[i] = matrix_value(s[0], s[1], s[2], matrix.data());
  return out;
}

std::vector<std::uint8_t> matrix_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  invariant(matrix.size() >= 4, "a four-coefficient colour matrix holds 4 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  std::vector<std::uint8_t> out(n * 3);
  const std::uint8_t* s = rgb.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) out[3 * i] = matrix_value(s[0], s[1], s[2], matrix.data());
  return out;
}

std::vector<std::uint8_t> matrix12_rgb_pixels(const raster::Rgb8Buffer& rgb, std::span<const double> matrix) {
  invariant(matrix.size() >= 12, "a twelve-coefficient colour matrix holds 12 numbers");
  const std::size_t n = static_cast<std::size_t>(std::ranges::distance(rgb.pixels()));
  std::vector<std::uint8_t> out(n * 3);
  const std::uint8_t* s = rgb.data();
  const double* m = matrix.data();
  for (std::size_t i = 0; i < n; ++i, s += 3) {
    out[3 * i] = matrix_value(s[0], s[1], s[2], m);
    out[3 * i + 1] = matrix_value(s[0], s[1], s[2], m + 4);
    out[3 * i + 2] = matrix_value(s[0], s[1], s[2], m + 8);
  }
  return out;
}

}  // namespace mavrel::ops::convert
