/*
 * Converts and checks small plain values without keeping any state between calls. Bad input comes
 * back as a ValueError in the result, except in the EXIF and transpose-name lookups, which cannot
 * fail and fall back to an unset flag or the first name. Byte results are fresh vectors, while the
 * EXIF header only views its input.
 */
#include "ops/utils.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace mavrel::ops::utils {

CoreResult<std::vector<std::uint8_t>> bytes_from_values(std::span<const std::int64_t> values) {
  std::vector<std::uint8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The cast turns negatives into huge values, so one comparison rejects both ends: -1 becomes
    // 2^64 - 1.
    if (static_cast<std::uint64_t>(values[i]) > 255) {
      return std::unexpected(CoreError::ValueError("bytes must be in range(0, 256)"));
    }
    out[i] = static_cast<std::uint8_t>(values[i]);
  }
  return out;
}

CoreResult<std::vector<std::uint8_t>> align_row_to_32(std::span<const std::uint8_t> data, std::uint32_t width,
                                                      std::optional<std::uint8_t> bits_per_pixel) {
  // Computed in 64 bits so that width times depth cannot wrap; 10 pixels of 1 bit give 17 / 8 = 2
  // bytes.
  const std::uint64_t n = bits_per_pixel ? (std::uint64_t{width} * *bits_per_pixel + 7) / 8 : width;
  if (n == 0 || n % 4 == 0 || data.empty()) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (data.size() < n) return std::unexpected(CoreError::ValueError("align_row_to_32: data shorter than one row"));
  const std::size_t row = static_cast<std::size_t>(n);
  const std::size_t rows = data.size() / row;
  // With 5-byte rows, 13 bytes of data hold 2 rows, each given a stride of 8; the last 3 bytes are
  // dropped.
  const std::size_t stride = (row + 3) / 4 * 4;
  std::vector<std::uint8_t> out(rows * stride, 0);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(out.data() + i * stride, data.data() + i * row, row);
  return out;
}

ExifHeader exif_header(std::span<const std::uint8_t> raw) {
  static constexpr std::array<std::uint8_t, 6> PREFIX = {'E', 'x', 'i', 'f', 0, 0};
  std::span<const std::uint8_t> tiff = raw;
  if (raw.size() >= PREFIX.size() && std::equal(PREFIX.begin(), PREFIX.end(), raw.begin())) {
    tiff = raw.subspan(PREFIX.size());
  }
  ExifHeader h;
  // A view into raw, so the caller must keep those bytes alive while using it.
  h.head = tiff.first(std::min<std::size_t>(8, tiff.size()));
  // Either order of the magic number sets the flag, but its value comes from the first two bytes
  // alone.
  if (tiff.size() >= 4 && ((tiff[2] == 0x2A && tiff[3] == 0x00) || (tiff[2] == 0x00 && tiff[3] == 0x2A))) {
    h.little_endian = tiff[0] == 'I' && tiff[1] == 'I';
  }
  return h;
}

std::string_view transpose_name(std::int64_t value) {
  static constexpr std::string_view NAMES[] = {"FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180",
                                               "ROTATE_270",      "TRANSPOSE",       "TRANSVERSE"};
  if (value < 0 || value > 6) return NAMES[0];
  return NAMES[value];
}

CoreResult<void> check_kernel_coefficients(std::size_t count, std::uint32_t width, std::uint32_t height) {
  // Widening first matters: 65,536 × 65,536 would wrap to 0 in 32 bits and accept an empty kernel.
  if (count != std::uint64_t{width} * height) {
    return std::unexpected(CoreError::ValueError("not enough coefficients in kernel"));
  }
  return {};
}

}  // namespace mavrel::ops::utils
