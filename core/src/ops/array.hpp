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
#include <optional>
#include <span>
#include <string>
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

// ---------------------------------------------------------------------------
// Arrays: an array's shape and type string mapped to an image.
//
// Two-dimensional arrays of the type strings "|b1" ("1"), "|u1" ("L"),
// "|i1", "<u2", ">u2", "<i2", ">i2", "<u4", ">u4", "<i4", ">i4" ("I"),
// "<f4", ">f4", "<f8", ">f8" ("F"), and "|u1" arrays with a third dimension
// of 2, 3 or 4 ("LA", "RGB", "RGBA") are understood. The raw mode names the
// layout of the element bytes; the integer and float layouts other than
// "<i4" and "<f4" are rewritten into 32-bit samples, and every other layout
// goes to from_raw_bytes as it is (so "<u2" arrays become "I;16" images).

struct ArrayDescription {
  std::string mode;
  std::string raw_mode;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ArrayDescription&, const ArrayDescription&) = default;
};

// The description of an array of `shape` (rows first) and `type_string`; a
// given `mode` replaces the table's mode and raw mode. Errors, in this order:
// TypeError "Cannot handle this data type: (1, 1, ...), <type>" for a pair
// the table lacks (also when a mode is given); ValueError "Too many
// dimensions: {n} > {max}."; IndexError "tuple index out of range" for an
// empty shape; OverflowError "signed integer is greater than maximum" for a
// width or height of 2^32 or more.
CoreResult<ArrayDescription> parse_array_interface(std::span<const std::uint64_t> shape,
                                                   std::string_view type_string,
                                                   std::optional<std::string_view> mode);

// The image of the array's element bytes, row-major without gaps. Errors:
// OverflowError "signed integer is greater than maximum" (size),
// "array buffer size overflow"; ValueError "not enough image data"; those of
// from_raw_bytes.
CoreResult<image::CoreImage> image_from_array(const ArrayDescription& description, std::span<const std::uint8_t> data);

// The same from an owned block: where the element bytes go to
// from_raw_bytes unchanged, a block of exactly the needed length becomes the
// image's storage without a copy.
CoreResult<image::CoreImage> image_from_array(const ArrayDescription& description,
                                              raster::Samples<std::uint8_t>&& data);

}  // namespace mavrel::ops::array
