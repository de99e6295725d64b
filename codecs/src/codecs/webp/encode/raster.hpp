#pragma once
// The WebP encoder's view of a raster: every accepted layout as 8-bit RGB or
// RGBA bytes (Rgb8 and Rgba8 read in place), whether any pixel is not
// opaque, and the 32-bit ARGB values of the lossless coder.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::webp {

struct WebpRaster {
  std::span<const std::uint8_t> pixels;  // R, G, B (, A), row-major, no padding
  std::vector<std::uint8_t> owned;       // the converted bytes, when `pixels` is not the input's
  bool has_alpha_channel = false;
};

// Fails with Unsupported "WebP encoder does not support this image mode" for
// the 16-bit-channel and float layouts (L16 is accepted, samples above 255
// becoming 255). With a controller: one checkpoint per 1024 pixels made or
// scanned.
CodecResult<WebpRaster> normalize_webp_raster(const DecodedImage& image, LimitsController* controller);

// True at the first alpha byte that is not 255 (false without an alpha channel).
CodecResult<bool> any_pixel_not_opaque(const WebpRaster& raster, LimitsController* controller);

// One ARGB value per pixel, (A << 24) | (R << 16) | (G << 8) | B, alpha 255
// for RGB; with an alpha channel every value of alpha 0 becomes 0.
std::vector<std::uint32_t> webp_argb_pixels(const WebpRaster& raster);

}  // namespace mavrel::codecs::webp
