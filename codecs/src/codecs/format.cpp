// Format detection: the signatures of the front end's rows, in table order.
#include "codecs/format.hpp"

#include <cstring>

#include "codecs/error.hpp"
#include "codecs/formats.hpp"

namespace mavrel::codecs {

bool has_avif_brand(std::span<const std::uint8_t> brands) {
  for (std::size_t i = 0; i + 4 <= brands.size(); i += 4) {
    if (std::memcmp(brands.data() + i, "avif", 4) == 0 || std::memcmp(brands.data() + i, "avis", 4) == 0) {
      return true;
    }
  }
  return false;
}

std::expected<ImageFormat, CodecError> detect_format(std::span<const std::uint8_t> input) {
  for (const FormatRow& row : format_rows()) {
    if (row.signature && row.signature(input)) return row.format;
  }
  return std::unexpected(CodecError::unknown_format());
}

}  // namespace mavrel::codecs
