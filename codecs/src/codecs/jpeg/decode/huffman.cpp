// Huffman decoding faults and the fault-returning form of the bit-by-bit decoder.
#include "codecs/jpeg/decode/huffman.hpp"

#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

// Turns the negative statuses of the inline bit-by-bit decoder into faults, so a fault object is
// built just when decoding fails. The fault-returning decoder passes a symbol of 0 to 255 through
// unchanged. Both throws here signal a caller's mistake, a status or bit count out of range,
// rather than damaged input.
CodecFault jpeg_huffman_fault(int status) {
  switch (status) {
    case JPEG_HUFFMAN_TRUNCATED:
      return CodecFault::malformed("truncated JPEG Huffman code");
    case JPEG_HUFFMAN_EMPTY_TABLE:
      return CodecFault::malformed("invalid empty JPEG Huffman table");
    case JPEG_HUFFMAN_MISSING_SYMBOL:
      return CodecFault::malformed("JPEG Huffman code references a missing symbol");
    default:
      throw InvariantFailure("not a JPEG Huffman decoding status");
  }
}

void jpeg_huffman_length_failure() { throw InvariantFailure("JPEG Huffman code length out of range"); }

CodecResult<std::uint8_t> decode_jpeg_huffman(const JpegHuffmanTable& table, JpegBitReader& reader, std::uint32_t n) {
  const int status = decode_jpeg_huffman_status(table, reader, n);
  if (status < 0) return std::unexpected(jpeg_huffman_fault(status));
  return static_cast<std::uint8_t>(status);
}

}  // namespace mavrel::codecs::jpeg
