// The metadata walk of ICO (metadata measurement, codecs/measure.hpp).
#include "codecs/ico/inspect.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "support/byte_order.hpp"

namespace mavrel::codecs::ico {

// The header and its directory of 16-byte entries.
CodecResult<std::uint64_t> measure_ico(std::span<const std::uint8_t> input) {
  if (input.size() < 6)
    return std::unexpected(CodecFault::at(CodecFault::need_more(6, "truncated ICO header"), 0, "ico_header"));
  return 6 + 16 * std::uint64_t{support::load_le16(input.data() + 4)};
}

}  // namespace mavrel::codecs::ico
