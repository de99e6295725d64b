// Stored blocks of level 0. The stream is byte-aligned here, so one header
// byte carries BFINAL and block type 00 (RFC 1951 3.2.4), followed by LEN and
// its ones' complement NLEN, both little-endian, and the data.
#include <algorithm>

#include "codecs/compression/zcompress/strategies.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::compression {

namespace {
// Step size of the copy when polling is on: a full block of 65,535 bytes goes over in 64 pieces
// with a poll after each, so a stop request need not wait for the whole copy.
constexpr std::size_t kStoredPiece = 1024;
}  // namespace

template <bool kChecked>
bool append_stored(support::FileBytes& out, std::span<const std::uint8_t> data, bool final,
                   Checkpoints<kChecked>& cp) {
  // LEN has 16 bits. Without this check a longer span would have its length cut by the cast below
  // while all its bytes were still copied, and a decoder would lose its place in the stream.
  invariant(data.size() <= 65535, "a stored DEFLATE block holds at most 65535 bytes");
  const auto len = static_cast<std::uint16_t>(data.size());
  // The operand of ~ is promoted to int, so the cast brings the complement back to 16 bits. For 5
  // bytes of data LEN is 0x0005 and NLEN 0xFFFA, stored as 05 00 FA FF.
  const auto nlen = static_cast<std::uint16_t>(~len);
  const std::uint8_t header[5] = {static_cast<std::uint8_t>(final ? 1 : 0), static_cast<std::uint8_t>(len),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(nlen),
                                  static_cast<std::uint8_t>(nlen >> 8)};
  out.insert(out.end(), header, header + 5);
  if constexpr (kChecked) {
    // A failed poll leaves the header and part of the data in out, so the caller has to drop the
    // buffer. Empty data skips the loop and yields a bare five-byte block.
    for (std::size_t at = 0; at < data.size(); at += kStoredPiece) {
      const auto piece = data.subspan(at, std::min(kStoredPiece, data.size() - at));
      out.insert(out.end(), piece.begin(), piece.end());
      MAVREL_ZC_POLL(cp);
    }
  } else {
    out.insert(out.end(), data.begin(), data.end());
  }
  return true;
}

template bool append_stored<false>(support::FileBytes&, std::span<const std::uint8_t>, bool,
                                   Checkpoints<false>&);
template bool append_stored<true>(support::FileBytes&, std::span<const std::uint8_t>, bool,
                                  Checkpoints<true>&);

void append_stored_block(support::FileBytes& out, std::span<const std::uint8_t> data, bool final) {
  Checkpoints<false> cp;
  append_stored(out, data, final, cp);
}

CodecResult<void> append_stored_block_checked(support::FileBytes& out, std::span<const std::uint8_t> data,
                                              bool final, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!append_stored(out, data, final, cp)) return std::unexpected(cp.take_fault());
  return {};
}

}  // namespace mavrel::codecs::compression
