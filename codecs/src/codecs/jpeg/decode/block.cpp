// The lookups of the fast block decoder.
#include "codecs/jpeg/decode/block.hpp"

namespace mavrel::codecs::jpeg {

JpegBlockLookup build_jpeg_block_lookup(const JpegHuffmanTable& table, bool ac) {
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  JpegBlockLookup lookup;
  static_assert(N == 11, "the lookup extends the 10-bit fast table by one bit");
  for (std::uint32_t i = 0; i < (1u << N); ++i) {
    // The symbol the plain decoder finds when these N bits come next (and
    // more follow), as decode_jpeg_symbol finds it: the fast table on the
    // first 10 bits, else the bit-by-bit walk from 11 bits, which resolves
    // here only when it stops at 11. Statuses, and codes longer than the
    // lookup, go the plain way.
    const std::uint16_t fast = table.fast[i >> 1];
    int symbol = 0;
    std::uint32_t length = 0;
    if (fast < JPEG_FAST_MISS) {
      symbol = fast & 0xFF;
      length = fast >> 8;
    } else {
      const auto code = static_cast<std::int32_t>(i);
      if (code > table.max_code[N]) continue;
      const std::int32_t index = support::saturating_add(code, table.value_offset[N]);
      if (index < 0 || static_cast<std::size_t>(index) >= table.values.size()) continue;
      symbol = table.values[static_cast<std::size_t>(index)];
      length = N;
    }
    const std::uint32_t run = ac ? static_cast<std::uint32_t>(symbol) >> 4 : 0;
    const std::uint32_t size = ac ? static_cast<std::uint32_t>(symbol) & 15 : static_cast<std::uint32_t>(symbol);
    std::uint32_t e = 0;
    if (ac && symbol == 0) {
      e = JpegBlockLookup::END | length << 5 | length;
    } else if (ac && size == 0) {
      // Sixteen zeros: a zero stored after a run of fifteen. Other runs
      // without a size are faults, reported by the plain way.
      if (run == 15) e = JpegBlockLookup::VALUE | run << 10 | length << 5 | length;
    } else if (!ac && size >= 16) {
      // An invalid category: the plain way reports it.
    } else if (length + size <= N) {
      const std::uint32_t bits = (i >> (N - length - size)) & ((1u << size) - 1);
      const std::int32_t value = jpeg_extend(bits, size);
      e = JpegBlockLookup::VALUE | static_cast<std::uint32_t>(value) << 16 | run << 10 | length << 5 | (length + size);
    } else {
      e = JpegBlockLookup::CODE | size << 16 | run << 10 | length << 5 | length;
    }
    lookup.entries[i] = e;
  }
  return lookup;
}

}  // namespace mavrel::codecs::jpeg
