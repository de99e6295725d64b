// The metadata walk of WebP: the RIFF size, minus the top-level VP8, VP8L and
// ALPH payloads.
#include "codecs/webp/inspect.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::webp {

CodecResult<std::uint64_t> measure_webp(std::span<const std::uint8_t> input) {
  static constexpr const char* SIGNATURE = "invalid WebP RIFF signature";
  const std::uint64_t n = input.size();
  if (n < 4) return std::unexpected(CodecFault::need_more(4, SIGNATURE));
  if (std::memcmp(input.data(), "RIFF", 4) != 0) return std::unexpected(CodecFault::malformed(SIGNATURE));
  if (n < 12) return std::unexpected(CodecFault::need_more(12, SIGNATURE));
  if (std::memcmp(input.data() + 8, "WEBP", 4) != 0) return std::unexpected(CodecFault::malformed(SIGNATURE));

  const std::uint64_t s = support::load_le32(input.data() + 4);
  const std::uint64_t e = s + 8;
  if (n < e) return std::unexpected(CodecFault::need_more(e, "WebP RIFF size exceeds the input length"));
  if (s < 5) return e;

  // Top-level chunks only: the chunks inside ANMF frames count as metadata.
  std::uint64_t image_data = 0;
  std::uint64_t h = 12;
  while (h < e) {
    if (h > s)
      return std::unexpected(
          CodecFault::at(CodecFault::need_more(h + 8, "truncated WebP chunk header"), h, "webp_chunk"));
    // h <= s, so the 8 header bytes end at or before e <= n.
    const std::uint8_t* header = input.data() + h;
    const std::uint64_t c = support::load_le32(header + 4);
    const std::uint64_t j = h + 8 + c;
    if (j > e)
      return std::unexpected(
          CodecFault::at(CodecFault::malformed("WebP chunk exceeds the RIFF size"), h, "webp_chunk"));
    if (std::memcmp(header, "VP8 ", 4) == 0 || std::memcmp(header, "ALPH", 4) == 0 ||
        std::memcmp(header, "VP8L", 4) == 0)
      image_data = support::saturating_add(image_data, c);
    // Chunks are padded to an even length.
    h = (j % 2 == 1 && j < e) ? j + 1 : j;
  }
  return support::saturating_sub(e, image_data);
}

}  // namespace mavrel::codecs::webp
