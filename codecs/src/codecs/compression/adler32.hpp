#pragma once
// Adler-32 (RFC 1950 section 8.2): the checksum of the zlib trailer, shared by
// the zlib decoder and the zlib compressor.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

// The largest run whose sums cannot overflow 32 bits before the modulus is
// taken: 255 n (n + 1) / 2 + (n + 1) (65,521 - 1) <= 2^32 - 1.
inline constexpr std::size_t ADLER32_RUN = 5552;

// Continues an Adler-32 value over more bytes (the value of no bytes is 1).
std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> data);

// The Adler-32 of `data`.
inline std::uint32_t adler32(std::span<const std::uint8_t> data) { return adler32_update(1, data); }

// The same value, summed in runs of at most ADLER32_RUN bytes with one
// checkpoint before each run and one after the last (so an empty input costs
// one checkpoint). A checkpoint's fault is returned unchanged.
CodecResult<std::uint32_t> adler32_with_checkpoints(std::span<const std::uint8_t> data,
                                                    LimitsController* controller);

}  // namespace mavrel::codecs::compression
