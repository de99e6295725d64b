/*
 * Produces the raw bytes of an image and applies transposes chosen by name. tobytes_raw looks up
 * the mode name and lets it shape the bytes, packing "1" to bits and swapping "I;16B", while
 * image_raw_bytes differs only in leaving "1" at one byte per pixel. Allocation failures while
 * copying or packing come back as MemoryError.
 */
#include "image/raw.hpp"

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace mavrel::image {
namespace {

CoreResult<Bytes> copy_bytes(std::span<const std::uint8_t> bytes) {
  try {
    return Bytes(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// Eight samples as one output byte: bit 7 for the first, bit 0 for the last.
inline std::uint8_t pack_eight(const std::uint8_t* s) {
  std::uint64_t word = 0;
  // memcpy reads the eight bytes without needing an aligned pointer. Pixel 0 must land in the
  // lowest byte, so the packing depends on a little-endian machine.
  std::memcpy(&word, s, 8);
  // Every non-zero byte becomes 0x80 in place: the high bit of (b | (b >> 1)
  // ... ) is set exactly when some bit of b is. Fold each byte's bits into
  // its top bit, keep only the top bits.
  word |= (word & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full;
  word &= 0x8080808080808080ull;
  // Gather the eight top bits; byte k (little-endian, pixel k) goes to bit 7 - k.
  const std::uint64_t gathered = (word >> 7) * 0x8040201008040201ull;  // pixel k's bit lands at bit 56 + 7 - k
  return static_cast<std::uint8_t>(gathered >> 56);
}

}  // namespace

Bytes pack_bilevel_rows(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  // Each row starts on a new byte: width 10 takes 2 bytes, with columns 8 and 9 in bits 7 and 6 of
  // the second and the rest zero.
  const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
  Bytes out(row_bytes * height, 0);
  // Only rows fully present in the samples are packed; missing or partial ones stay zero in an
  // output of full size.
  const std::size_t rows = std::min<std::size_t>(height, samples.size() / width);
  const std::size_t full = width / 8;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = samples.data() + y * width;
    std::uint8_t* dst = out.data() + y * row_bytes;
    for (std::size_t i = 0; i < full; ++i) dst[i] = pack_eight(row + 8 * i);
    std::uint8_t last = 0;
    for (std::size_t x = full * 8; x < width; ++x) {
      if (row[x] != 0) last |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    // When the width is a multiple of 8 there is no partial byte, and writing one would run into
    // the next row.
    if (full < row_bytes) dst[full] = last;
  }
  return out;
}

CoreResult<Bytes> image_raw_bytes_for_mode(const CoreImage& image, std::string_view raw_mode) {
  // Indexed images return their indices whatever raw_mode says, and before pixels() is called.
  if (const auto* ix = image.get_if<CoreImage::Indexed>()) return copy_bytes(ix->indices.as_bytes());
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  const raster::DynamicImage& pixels = **px;
  try {
    if (raw_mode == "I;16B") {
      const auto plain = pixels.as_bytes();
      // Samples are stored in native order, so swapping each pair gives big-endian output on a
      // little-endian machine: 0x0102, stored as 02 01, leaves as 01 02. Masking the low bit keeps
      // the size even.
      Bytes out(plain.size() & ~std::size_t{1});
      for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
        out[i] = plain[i + 1];
        out[i + 1] = plain[i];
      }
      return out;
    }
    if (raw_mode == "1") {
      // Pixels in another variant are not packed and fall through to the plain copy at the end.
      if (const auto* l8 = pixels.get_if<raster::L8Buffer>()) {
        return pack_bilevel_rows(l8->samples(), l8->width(), l8->height());
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  return copy_bytes(pixels.as_bytes());
}

CoreResult<Bytes> tobytes_raw(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return image_raw_bytes_for_mode(image, *mode);
}

CoreResult<Bytes> image_raw_bytes(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // A 10 by 1 image of mode "1" in L8 storage gives 10 bytes here but 2 from tobytes_raw.
  if (*mode != "1") return image_raw_bytes_for_mode(image, *mode);
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  try {
    if (const auto* l8 = (*px)->get_if<raster::L8Buffer>()) return copy_bytes(l8->as_bytes());
    return copy_bytes((*px)->to_luma8().as_bytes());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<compute::TransposeMethod> transpose_method_by_name(std::string_view name) {
  using M = compute::TransposeMethod;
  static constexpr std::pair<std::string_view, M> NAMES[] = {
      {"FLIP_LEFT_RIGHT", M::FlipLeftRight}, {"FLIP_TOP_BOTTOM", M::FlipTopBottom}, {"ROTATE_90", M::Rotate90},
      {"ROTATE_180", M::Rotate180},          {"ROTATE_270", M::Rotate270},          {"TRANSPOSE", M::Transpose},
      {"TRANSVERSE", M::Transverse},
  };
  for (const auto& [n, m] : NAMES) {
    if (n == name) return m;
  }
  // The message spells out the accepted names again, so a new row in NAMES needs adding here too.
  std::string message = "Unknown transpose method: ";
  message += name;
  message += ". Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.";
  return std::unexpected(CoreError::ValueError(std::move(message)));
}

CoreResult<CoreImage> transpose_by_method_name(const CoreImage& image, std::string_view name) {
  auto method = transpose_method_by_name(name);
  if (!method) return std::unexpected(std::move(method.error()));
  return image.apply_op(compute::ImageOp::Transpose{*method});
}

}  // namespace mavrel::image
