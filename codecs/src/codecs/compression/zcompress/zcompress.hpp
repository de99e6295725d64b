#pragma once
// The zlib compressor: one complete zlib stream (RFC 1950 framing around
// RFC 1951 DEFLATE data) from a byte sequence read as a grid of equal rows.
// The entry for every level, `deflate_zlib`, is declared in
// codecs/compression/deflate.hpp beside the decoder; this header keeps the
// level-6 entry with a caller-chosen block size.
// Rows never appear in the output; they are the points at which the matcher
// is advanced and, at level 0, at which stored blocks may be closed. The
// output is deterministic: the same input, rows, level and block size give the
// same bytes, with or without a limits controller.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::compression {

// `deflate_zlib` at level 6 with a caller-chosen largest number of tokens per block (positive).
CodecResult<support::FileBytes> zlib_compress(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                              std::uint64_t row_count, LimitsController* controller,
                                              std::uint64_t block_size);

}  // namespace mavrel::codecs::compression
