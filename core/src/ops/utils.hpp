#pragma once
// Small helpers of the module functions that produce byte strings or check
// plain values: integers as bytes, rows padded to 4-byte boundaries, the
// TIFF header of raw EXIF bytes, transpose names and kernel sizes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mavrel::ops::utils {

// The values as bytes; the first value outside 0..255 gives ValueError
// "bytes must be in range(0, 256)".
CoreResult<std::vector<std::uint8_t>> bytes_from_values(std::span<const std::int64_t> values);

// Every scanline of `data` padded to a multiple of 4 bytes. The row length
// is `width` bytes, or (width × bits_per_pixel + 7) / 8 when bits_per_pixel
// is given. A row length of 0 or a multiple of 4 returns the data unchanged,
// as does empty data; data shorter than one row is ValueError
// "align_row_to_32: data shorter than one row". A trailing partial row is
// dropped; the padding is zero.
CoreResult<std::vector<std::uint8_t>> align_row_to_32(std::span<const std::uint8_t> data, std::uint32_t width,
                                                      std::optional<std::uint8_t> bits_per_pixel);

// What the first bytes of a raw EXIF block tell: the TIFF part starts after
// the six-byte prefix "Exif\0\0" when the block begins with it (one prefix
// only); `head` is its first (at most) 8 bytes; `little_endian` is set when
// the TIFF part has at least 4 bytes and bytes 2 and 3 are 0x2A 0x00 or
// 0x00 0x2A: true when it begins with "II".
struct ExifHeader {
  std::span<const std::uint8_t> head;
  std::optional<bool> little_endian;
};
ExifHeader exif_header(std::span<const std::uint8_t> raw);

// The transpose member name of a method number: 0 "FLIP_LEFT_RIGHT" to
// 6 "TRANSVERSE"; any other number "FLIP_LEFT_RIGHT".
std::string_view transpose_name(std::int64_t value);

// ValueError "not enough coefficients in kernel" unless there are exactly
// width × height coefficients (64-bit product).
CoreResult<void> check_kernel_coefficients(std::size_t count, std::uint32_t width, std::uint32_t height);

}  // namespace mavrel::ops::utils
