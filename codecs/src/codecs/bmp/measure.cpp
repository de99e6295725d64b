// The metadata walk of BMP (metadata measurement, codecs/measure.hpp).
#include "codecs/bmp/inspect.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "support/byte_order.hpp"

namespace mavrel::codecs::bmp {

// Everything before the pixel data: the declared pixel-data offset.
CodecResult<std::uint64_t> measure_bmp(std::span<const std::uint8_t> input) {
  auto at = [](CodecFault fault, std::uint64_t offset, const char* identity) {
    return std::unexpected(CodecFault::at(std::move(fault), offset, identity));
  };
  if (input.size() < 2) return at(CodecFault::need_more(2, "truncated BMP file signature"), 0, "bmp_signature");
  if (input[0] != 'B' || input[1] != 'M')
    return at(CodecFault::malformed("invalid BMP file signature"), 0, "bmp_signature");
  if (input.size() < 14) return at(CodecFault::need_more(14, "truncated BMP file signature"), 10, "bmp_field");
  return std::uint64_t{support::load_le32(input.data() + 10)};
}

}  // namespace mavrel::codecs::bmp
