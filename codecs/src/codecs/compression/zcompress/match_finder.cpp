/*
 * Sums the whole input before appending the four checksum bytes, in a plain and a checkpointing
 * form built from one template.
 */
#include "codecs/compression/zcompress/match_finder.hpp"

#include "codecs/compression/adler32.hpp"

namespace mavrel::codecs::compression {

template <bool kChecked>
bool append_adler32_trailer(support::FileBytes& out, std::span<const std::uint8_t> input,
                            Checkpoints<kChecked>& cp) {
  std::uint32_t value = 0;
  if constexpr (kChecked) {
    auto sum = adler32_with_checkpoints(input, cp.controller());
    // The fault stays in `cp` for `take_fault`, and `out` is still unchanged.
    if (!sum) return cp.absorb(std::unexpected(std::move(sum).error()));
    value = *sum;
  } else {
    value = adler32(input);
  }
  // `shift` is signed so that -8 ends the loop; an empty input's sum, 1, goes out as 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return true;
}

// The body is defined in this source, so callers elsewhere link to these two instantiations.
template bool append_adler32_trailer<false>(support::FileBytes&, std::span<const std::uint8_t>,
                                            Checkpoints<false>&);
template bool append_adler32_trailer<true>(support::FileBytes&, std::span<const std::uint8_t>,
                                           Checkpoints<true>&);

}  // namespace mavrel::codecs::compression
