#pragma once
// An image's pixels as a plain byte string, in the image's own layout or in a
// raw mode the caller names, with the bilevel packing of mode "1"; and the
// transpose methods by name, with the transpose that takes one.
//
// The plain byte string of an image is its stored samples, row-major with the
// channels interleaved, each sample in little-endian order (1 byte for 8-bit
// storage, 2 for 16-bit, 4 for float). The raw mode changes that layout only
// for "I;16B" (each 16-bit sample big-endian) and for "1" over 8-bit grey
// storage (eight pixels a byte, the first pixel in the most significant bit);
// it never reorders, drops or converts channels.
#include <cstdint>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// The bytes of the image in its own mode: for mode "1" the pixels converted to
// 8-bit grey, one byte per pixel (unpacked); for every other mode
// `image_raw_bytes_for_mode` with the image's mode name.
CoreResult<Bytes> image_raw_bytes(const CoreImage& image);

// The bytes of the image laid out for `raw_mode`: an Indexed image gives a
// copy of its index bytes whatever the raw mode; otherwise the plain byte
// string of its pixels, with every pair swapped for "I;16B" (an odd last byte
// left out) and packed by `pack_bilevel_rows` for "1" over ImageLuma8.
CoreResult<Bytes> image_raw_bytes_for_mode(const CoreImage& image, std::string_view raw_mode);

// `image_raw_bytes_for_mode` with the image's own mode name.
CoreResult<Bytes> tobytes_raw(const CoreImage& image);

// Packs one-byte samples into rows of (width + 7) / 8 bytes: pixel x sets bit
// 7 - (x mod 8) of byte x / 8 when its sample is not 0. The result has exactly
// height rows; rows the samples do not reach stay zero; bits past the width
// stay clear. Width or height 0 gives no bytes.
Bytes pack_bilevel_rows(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height);

// The transpose method of a name, matched exactly: "FLIP_LEFT_RIGHT",
// "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180", "ROTATE_270", "TRANSPOSE",
// "TRANSVERSE". Any other name: ValueError "Unknown transpose method: {name}.
// Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270,
// TRANSPOSE, or TRANSVERSE."
CoreResult<compute::TransposeMethod> transpose_method_by_name(std::string_view name);

// The image with a Transpose of the named method appended (nothing is
// computed); an unknown name gives the ValueError of transpose_method_by_name
// and the image is left as it was.
CoreResult<CoreImage> transpose_by_method_name(const CoreImage& image, std::string_view name);

}  // namespace mavrel::image
