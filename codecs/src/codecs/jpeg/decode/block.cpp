// The lookups of the fast block decoder.
#include "codecs/jpeg/decode/block.hpp"

namespace mavrel::codecs::jpeg {

JpegBlockLookup build_jpeg_block_lookup(const JpegHuffmanTable& table, bool ac) {
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  JpegBlockLookup lookup;
  for (std::uint32_t i = 0; i < (1u << N); ++i) {
    // The symbol the plain decoder finds when these N bits come next (and
    // more follow): a reader holding them on top of zeros, with more bits
    // buffered than any code has, so that it never refills.
    JpegBitReader reader(std::span<const std::uint8_t>{}, 0, 0);
    reader.count = 56;
    reader.bits = std::uint64_t{i} << (56 - N);
    const int symbol = decode_jpeg_symbol(table, reader);
    const std::uint32_t length = 56 - reader.count;
    // Statuses, and codes longer than the lookup, go the plain way.
    if (symbol < 0 || length > N) continue;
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
