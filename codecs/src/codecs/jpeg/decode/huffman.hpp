#pragma once
// Huffman symbol decoding for JPEG scans. The 10-bit fast table resolves
// every code of up to 10 bits with one lookup; longer codes (and the last
// few bits of a segment) go bit by bit through `decode_jpeg_huffman`.
//
// A code that matches no symbol of a non-empty table decodes as symbol 0 and
// decoding goes on: damage stays local to the unit it is in.
#include <cstdint>

#include "codecs/error.hpp"
#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {

// Negative results of the status form below.
inline constexpr int JPEG_HUFFMAN_TRUNCATED = -1;
inline constexpr int JPEG_HUFFMAN_EMPTY_TABLE = -2;
inline constexpr int JPEG_HUFFMAN_MISSING_SYMBOL = -3;

// The fault of a negative status: "truncated JPEG Huffman code", "invalid
// empty JPEG Huffman table" or "JPEG Huffman code references a missing symbol".
CodecFault jpeg_huffman_fault(int status);

// Throws the invariant failure of a bit count outside 1 to 17.
[[noreturn]] void jpeg_huffman_length_failure();

// Bit-by-bit decoding starting with n bits at once (1 to 17): the symbol
// (0 to 255) or a negative status. The decoders' inner loops use this form;
// it is inline so that a reader held in registers stays there.
inline int decode_jpeg_huffman_status(const JpegHuffmanTable& table, JpegBitReader& reader, std::uint32_t n) {
  if (n < 1 || n > 17) [[unlikely]]
    jpeg_huffman_length_failure();
  if (reader.count < n) {
    reader.refill(n);
    if (reader.count < n) return JPEG_HUFFMAN_TRUNCATED;
  }
  reader.count -= n;
  auto code = static_cast<std::int32_t>((reader.bits >> reader.count) & ((std::uint64_t{1} << n) - 1));
  std::uint32_t length = n;
  // The sentinel max_code[17] stops the walk at 17 bits at the latest.
  while (length < 17 && code > table.max_code[length]) {
    if (reader.count == 0) reader.refill(1);
    const auto bit = static_cast<std::int32_t>((reader.bits >> (reader.count - 1)) & 1u);
    --reader.count;
    code = (code << 1) | bit;
    ++length;
  }
  if (length == 17) {
    // No code of 16 bits or fewer matched: symbol 0, unless the table has no
    // code at all.
    for (std::size_t l = 1; l <= 16; ++l) {
      if (table.max_code[l] >= 0) return 0;
    }
    return JPEG_HUFFMAN_EMPTY_TABLE;
  }
  const std::int32_t index = support::saturating_add(code, table.value_offset[length]);
  if (index < 0 || static_cast<std::size_t>(index) >= table.values.size()) return JPEG_HUFFMAN_MISSING_SYMBOL;
  return table.values[static_cast<std::size_t>(index)];
}

// The same, with the fault of a failure.
CodecResult<std::uint8_t> decode_jpeg_huffman(const JpegHuffmanTable& table, JpegBitReader& reader, std::uint32_t n);

// One symbol: the fast table when at least 10 bits can be buffered, else the
// bit-by-bit path. The symbol or a negative status.
inline int decode_jpeg_symbol(const JpegHuffmanTable& table, JpegBitReader& reader) {
  if (reader.count < 10) {
    reader.refill(0);
    if (reader.count < 10) return decode_jpeg_huffman_status(table, reader, 1);
  }
  const std::uint16_t entry = table.fast[static_cast<std::uint32_t>(reader.bits >> (reader.count - 10)) & 0x3FF];
  if (entry < JPEG_FAST_MISS) {
    reader.count -= entry >> 8;
    return entry & 0xFF;
  }
  return decode_jpeg_huffman_status(table, reader, entry >> 8);
}

}  // namespace mavrel::codecs::jpeg
