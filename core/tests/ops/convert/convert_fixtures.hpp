#pragma once
// Helpers of the conversion tests: small images from literal bytes and the
// serial-against-parallel check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/materialized.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "raster/dynamic.hpp"
#include "support/pool.hpp"

namespace convert_test {

using mavrel::raster::DynamicImage;
using pool_cpu_test::bytes_image;
using pool_cpu_test::bytes_of;
using pool_cpu_test::patterned;

// A native record over `pixels`, with an optional mode override and EXIF block.
inline mavrel::image::CoreImage native(DynamicImage pixels, std::optional<std::string> mode = std::nullopt,
                                       std::optional<mavrel::image::Bytes> exif = std::nullopt) {
  mavrel::image::CoreImage::Native n;
  n.layout = mavrel::image::layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  n.mode = std::move(mode);
  n.exif = std::move(exif);
  return mavrel::image::CoreImage(std::move(n));
}

// An indexed ("P") record of w × h indices with its palette and alpha table.
inline mavrel::image::CoreImage indexed(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> indices,
                                        mavrel::image::Bytes palette, mavrel::image::Bytes alpha = {}) {
  mavrel::image::CoreImage::Indexed ix;
  ix.indices = *mavrel::raster::L8Buffer::from_raw(w, h, {indices.begin(), indices.end()});
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = mavrel::compute::new_materialized_cache();
  return mavrel::image::CoreImage(std::move(ix));
}

// 4-byte pixels holding one little-endian value each ("I" or "F" storage).
template <class T>
DynamicImage scalar_image(const std::vector<T>& values) {
  static_assert(sizeof(T) == 4);
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes_image(4, static_cast<std::uint32_t>(values.size()), 1, std::move(bytes));
}

template <class T>
std::vector<T> scalars_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<T> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of_value(T v) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

// Width and height of an image large enough for the parallel row loop, and
// the height of strips small enough to stay serial.
inline constexpr std::uint32_t BIG_W = 1024;
inline constexpr std::uint32_t BIG_H = 300;  // 307,200 pixels
inline constexpr std::uint32_t STRIP_H = 64;  // 65,536 pixels per strip
static_assert(std::uint64_t{BIG_W} * BIG_H >= mavrel::support::PARALLEL_MIN_PIXELS);
static_assert(std::uint64_t{BIG_W} * STRIP_H < mavrel::support::PARALLEL_MIN_PIXELS);

// `convert` applied to the whole image (parallel row loops) gives the bytes
// of `convert` applied strip by strip (serial row loops), stacked.
inline void expect_strips_match(const DynamicImage& image, const std::function<DynamicImage(const DynamicImage&)>& convert,
                                const char* what) {
  const DynamicImage whole = convert(image);
  std::vector<std::uint8_t> stacked;
  for (std::uint32_t y = 0; y < image.height(); y += STRIP_H) {
    const std::uint32_t h = std::min(STRIP_H, image.height() - y);
    const DynamicImage part = convert(image.crop(0, y, image.width(), h));
    ASSERT_EQ(part.width(), image.width()) << what;
    const auto b = part.as_bytes();
    stacked.insert(stacked.end(), b.begin(), b.end());
  }
  EXPECT_EQ(whole.width(), image.width()) << what;
  EXPECT_EQ(whole.height(), image.height()) << what;
  EXPECT_TRUE(bytes_of(whole) == stacked) << what;
}

}  // namespace convert_test
