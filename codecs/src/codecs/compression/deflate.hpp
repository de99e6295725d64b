#pragma once
// zlib streams (RFC 1950) carrying DEFLATE data (RFC 1951): the decoder and
// the compressor entry that the PNG and TIFF codecs share. The compressor's
// strategies and block writer live in codecs/compression/zcompress.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

// The decoded bytes of a zlib stream. `truncated` is true when decoding
// stopped because the output limit was reached before the final block ended;
// the data then holds exactly `limit` bytes and the checksum was not examined.
struct InflateOutput {
  PixelBytes data;
  bool truncated = false;
};

// Decodes a complete zlib stream held in memory. Never produces more than
// `limit` bytes; strict about the framing (method 8, window field at most 7,
// no preset dictionary, header check, Adler-32 trailer in the last four bytes).
// With a controller, work is charged once at entry, once per block, once per
// 1,024 output bytes of a block, once per end-of-block symbol and once per run
// of the checksum plus one after it. A null controller polls nothing. No
// context is added to a failure: the callers label it. `limit_is_expected`
// tells that the stream should give exactly `limit` bytes (a PNG image's
// rows): the output is then allocated once at that size, without a fill,
// instead of growing; the result is the same.
CodecResult<InflateOutput> inflate_zlib(std::span<const std::uint8_t> input, std::uint64_t limit,
                                        LimitsController* controller, bool limit_is_expected = false);

class Handover;

// The length of an output decoded into the caller's buffer, and whether
// decoding stopped at the buffer's end (as InflateOutput::truncated).
struct InflatedInto {
  std::size_t size = 0;
  bool truncated = false;
};

// inflate_zlib without a controller and with the limit expected, decoding
// into `out` (allocated by the caller; its size is the limit, and it is not
// resized) for a reader on another thread that follows the output: `released`
// is raised as the output grows. Every byte below it is final, already summed
// into the checksum, and no longer read by the decoder (a back-reference
// reaches at most 32 KiB back), so the reader may read it and overwrite it in
// place. On success `released` ends at the output's length; after a fault it
// stays where it was. The same output, result and faults as inflate_zlib.
// `released` is not finished here.
CodecResult<InflatedInto> inflate_zlib_into(std::span<const std::uint8_t> input, support::ByteBuffer& out,
                                           Handover& released);

// Compresses a byte sequence read as a grid of equal rows into one complete
// zlib stream. Rows never appear in the output; they are the points at which
// the matcher is advanced and, at level 0, at which stored blocks may be
// closed. The same input, rows and level give the same bytes with or without
// a controller. Level 0 stores, 1 is the quick strategy with fixed-code
// blocks, 2-4 greedy, 5-6 medium, 7-9 lazy (the strategies live in
// codecs/compression/zcompress). `row_count` x `row_length` must equal the
// input length. With a controller every long loop polls it; its faults end
// the call. A level above 9 fails with a Parameter fault.
CodecResult<support::FileBytes> deflate_zlib(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                             std::uint64_t row_count, std::uint8_t level,
                                             LimitsController* controller);

// The same stream without a controller, appended to `out` (what it holds
// stays in front), so that a file format can compress straight into its
// output. The same faults; on a fault `out` is left as it was.
CodecResult<void> deflate_zlib_append(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                      std::uint64_t row_count, std::uint8_t level, support::FileBytes& out);

}  // namespace mavrel::codecs::compression
