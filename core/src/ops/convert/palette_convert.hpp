#pragma once
// Conversion of any image to "PA": a palette image whose pixels are
// (palette index, alpha) pairs in ImageLumaA8 storage. Grey sources get the
// grey ramp palette, "P" keeps its palette and takes alpha from its
// transparency, "RGBA" gets an adaptive median-cut palette of up to 256
// colours with the alpha kept per pixel, and everything else is mapped to the
// fixed 226-colour palette, optionally with Floyd–Steinberg dithering.
#include <cstdint>
#include <string_view>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::convert {

// The 768-byte grey ramp: entry i is (i, i, i) for i = 0..255.
image::Bytes grey_palette();

// `source_mode` is the source's mode name; `dither` 0 means none, 1 (and 2)
// Floyd–Steinberg, which only the fixed-palette paths use. The result is a
// native record with the mode override "PA", La8 pixels of the source's
// size, the chosen palette (absent when the source path has none), no alpha
// table, the source's EXIF bytes (absent when empty), no header record and no
// source format. Errors: ValueError "palette conversion failed" when the
// intermediate buffers do not cover the image; errors of reading the pixels,
// of the quantizer and of the fixed-palette mapping unchanged.
CoreResult<image::CoreImage> convert_to_pa(const image::CoreImage& image, std::string_view source_mode,
                                           std::uint8_t dither);

}  // namespace mavrel::ops::convert
