#pragma once
// zlib streams (RFC 1950) carrying DEFLATE data (RFC 1951): the decoder that
// the PNG and TIFF codecs share.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

// The decoded bytes of a zlib stream. `truncated` is true when decoding
// stopped because the output limit was reached before the final block ended;
// the data then holds exactly `limit` bytes and the checksum was not examined.
struct InflateOutput {
  std::vector<std::uint8_t> data;
  bool truncated = false;
};

// Decodes a complete zlib stream held in memory. Never produces more than
// `limit` bytes; strict about the framing (method 8, window field at most 7,
// no preset dictionary, header check, Adler-32 trailer in the last four bytes).
// With a controller, work is charged once at entry, once per block, once per
// 1,024 output bytes of a block, once per end-of-block symbol and once per run
// of the checksum plus one after it. A null controller polls nothing. No
// context is added to a failure: the callers label it.
CodecResult<InflateOutput> inflate_zlib(std::span<const std::uint8_t> input, std::uint64_t limit,
                                        LimitsController* controller);

}  // namespace mavrel::codecs::compression
