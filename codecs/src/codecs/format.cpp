#include "codecs/format.hpp"

#include <cstring>

#include "codecs/error.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs {

namespace {

bool starts(std::span<const std::uint8_t> in, std::size_t at, const char* sig, std::size_t n) {
  return in.size() >= at + n && std::memcmp(in.data() + at, sig, n) == 0;
}

std::optional<ImageFormat> detect(std::span<const std::uint8_t> in) {
  const std::size_t len = in.size();
  if (len <= 1) return std::nullopt;
  if (len == 2) return starts(in, 0, "BM", 2) ? std::optional(ImageFormat::Bmp) : std::nullopt;
  if (starts(in, 0, "\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  if (starts(in, 0, "\x89PNG\r\n\x1A\n", 8)) return ImageFormat::Png;
  if (starts(in, 0, "GIF87a", 6) || starts(in, 0, "GIF89a", 6)) return ImageFormat::Gif;
  if (starts(in, 0, "BM", 2)) return ImageFormat::Bmp;
  if (len == 3) return std::nullopt;
  if (len >= 16 && starts(in, 0, "RIFF", 4) && starts(in, 8, "WEBP", 4) && starts(in, 12, "VP8", 3) &&
      (in[15] == 0x20 || in[15] == 0x4C || in[15] == 0x58)) {
    return ImageFormat::WebP;
  }
  switch (in[0]) {
    case 0x00:
      if (in[1] == 0x00 && (in[2] == 0x01 || in[2] == 0x02) && in[3] == 0x00) return ImageFormat::Ico;
      break;
    case 'I':
      if (in[1] == 'I' && ((in[2] == 0x2A && in[3] == 0x00) || (in[2] == 0x2B && in[3] == 0x00) ||
                           (in[2] == 0x00 && in[3] == 0x2A))) {
        return ImageFormat::Tiff;
      }
      if (len <= 11) return std::nullopt;
      break;
    case 'M':
      if (in[1] == 'M' && ((in[2] == 0x00 && in[3] == 0x2A) || (in[2] == 0x00 && in[3] == 0x2B) ||
                           (in[2] == 0x2A && in[3] == 0x00))) {
        return ImageFormat::Tiff;
      }
      if (len <= 11) return std::nullopt;
      break;
    default:
      if (len <= 11) return std::nullopt;
      break;
  }
  if (len >= 12 && starts(in, 4, "ftyp", 4)) {
    if (starts(in, 8, "mif1", 4) || starts(in, 8, "msf1", 4)) {
      const std::uint64_t size = support::load_be32(in.data());
      if (size < 20 || size > len || size % 4 != 0) return std::nullopt;
      return has_avif_brand(in.subspan(16, size - 16)) ? std::optional(ImageFormat::Avif) : std::nullopt;
    }
    if (starts(in, 8, "avif", 4) || starts(in, 8, "avis", 4)) return ImageFormat::Avif;
  }
  return std::nullopt;
}

}  // namespace

bool has_avif_brand(std::span<const std::uint8_t> brands) {
  for (std::size_t i = 0; i + 4 <= brands.size(); i += 4) {
    if (std::memcmp(brands.data() + i, "avif", 4) == 0 || std::memcmp(brands.data() + i, "avis", 4) == 0) {
      return true;
    }
  }
  return false;
}

std::expected<ImageFormat, CodecError> detect_format(std::span<const std::uint8_t> input) {
  if (auto f = detect(input)) return *f;
  return std::unexpected(CodecError::unknown_format());
}

}  // namespace mavrel::codecs
