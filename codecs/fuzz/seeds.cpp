/*
 * Builds synthetic rasters from a fixed formula, so equal arguments give equal pixels, and encodes
 * them into seed files, throwing if the encoder reports an error.
 */
#include "seeds.hpp"

#include <stdexcept>

namespace mavrel::codecs::fuzz {

DecodedImage seed_raster(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.color_type = layout_color_type(layout);
  image.pixels.resize(static_cast<std::size_t>(*raster_byte_length(layout, width, height)));
  // At least 1, because c is a divisor below.
  const std::size_t c = std::max<std::size_t>(layout_bytes_per_pixel(layout), 1);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::size_t x = (i / c) % width, y = (i / c) / width;
    // With c = 3 and width 10, byte 34 has x = 1, y = 1, channel 1: 9 + 5 + 60 + 11 = 85.
    image.pixels[i] = static_cast<std::uint8_t>(x * 9 + y * 5 + (i % c) * 60 + ((x * y) % 7) * 11);
  }
  return image;
}

Bytes encoded_seed(const DecodedImage& image, ImageFormat format, const EncodeOptions& options) {
  auto file = encode_with_controller(image, format, options, {});
  if (!file) throw std::runtime_error("seed file not written: " + file.error().fmt());
  return Bytes(file->begin(), file->end());
}

}  // namespace mavrel::codecs::fuzz
