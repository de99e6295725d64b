#pragma once
// Fixtures of the codec front-end tests: small PNG files built chunk by
// chunk, and JPEG files made by cjpeg (a black-box tool, when installed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "png/png_test_support.hpp"

namespace frontendtest {

using Bytes = std::vector<std::uint8_t>;
using mavrel::codecs::CodecError;

// A w x h 8-bit RGB PNG whose pixels follow a simple pattern, one IDAT of
// stored zlib blocks.
inline Bytes rgb_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> samples;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c)
        samples.push_back(static_cast<std::uint16_t>((x * 40 + y * 7 + c * 90) & 0xFF));
  return pngtest::simple_png(pngtest::ihdr(w, h, 8, 2),
                             pngtest::zlib_stored(pngtest::pack_image(w, h, 3, 8, false, samples)));
}

// The pixels rgb_png writes.
inline Bytes rgb_png_pixels(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) out.push_back(static_cast<std::uint8_t>((x * 40 + y * 7 + c * 90) & 0xFF));
  return out;
}

// Signature, IHDR of the given size and colour, IEND: enough for inspection.
inline Bytes header_only_png(std::uint32_t w, std::uint32_t h, std::uint8_t depth = 8, std::uint8_t color_type = 2) {
  return pngtest::cat({pngtest::signature(), pngtest::ihdr(w, h, depth, color_type), pngtest::iend()});
}

inline bool have_cjpeg() { return access("/usr/bin/cjpeg", X_OK) == 0; }

// A JPEG made by cjpeg from a w x h image of `channels` (1 grey, 3 RGB)
// with the given extra options; none when the tool fails.
inline std::optional<Bytes> cjpeg(std::uint32_t w, std::uint32_t h, int channels, const std::string& options = "") {
  std::string header =
      std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes ppm(header.begin(), header.end());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) ppm.push_back(static_cast<std::uint8_t>((x * 9 + y * 5 + c * 60) & 0xFF));
  static int serial = 0;
  const std::string stem = "frontend_" + std::to_string(serial++);
  const auto in = pngtest::temp_path(stem + (channels == 1 ? ".pgm" : ".ppm"));
  const auto out = pngtest::temp_path(stem + ".jpg");
  pngtest::write_file(in, ppm);
  if (pngtest::run("/usr/bin/cjpeg " + options + " -outfile " + out.string() + " " + in.string()) != 0)
    return std::nullopt;
  return pngtest::read_file(out);
}

// A raster of `layout` with `bytes` pixel bytes.
inline mavrel::codecs::DecodedImage raster(mavrel::codecs::PixelLayout layout, std::uint32_t w, std::uint32_t h,
                                           Bytes pixels) {
  mavrel::codecs::DecodedImage image;
  image.layout = layout;
  image.color_type = mavrel::codecs::layout_color_type(layout);
  image.width = w;
  image.height = h;
  image.pixels = std::move(pixels);
  return image;
}

}  // namespace frontendtest
