#pragma once
// Images from plain pixel bytes.
//
// `from_raw_bytes` builds an image from bytes laid out the way the mode's
// samples are stored, in the storage form the mode rides on:
//   "1"                         1 bit a pixel, rows padded to whole bytes,
//                               most significant bit first; ImageLuma8 0/255
//   "L"                         1 byte, ImageLuma8
//   "P"                         1 byte, an Indexed image with an empty palette
//   "LA", "La", "PA"            2 bytes, ImageLumaA8
//   "RGB", "LAB", "HSV", "YCbCr" 3 bytes, ImageRgb8
//   "RGBA", "RGBa", "RGBX", "CMYK", "I", "F"
//                               4 bytes, ImageRgba8, copied unchanged
//   "I;16", "I;16L", "I;16N"    2 bytes little-endian, ImageLuma16
//   "I;16B"                     2 bytes big-endian, ImageLuma16
// Every mode but "L", "LA", "RGB", "RGBA" and "P" keeps its name in the
// record. The images have no palette entries, EXIF, header record or format.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::array {

// In this order: an unknown mode is ValueError "unrecognized image mode"; a
// zero width or height gives an empty image whatever the data; a byte count
// that does not fit 64 bits is DimensionError "image buffer size overflow";
// fewer bytes than needed are ValueError "not enough image data"; the size
// must pass the CheckedDims checks (the pixel limit). Bytes beyond the needed
// ones are ignored. The borrowed form copies; the owned form adopts a block of
// exactly the needed length without a copy.
CoreResult<image::CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> data);
CoreResult<image::CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                            raster::Samples<std::uint8_t>&& data);

}  // namespace mavrel::ops::array
