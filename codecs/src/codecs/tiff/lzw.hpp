#pragma once
// The TIFF variant of LZW (compression 5): codes of 9 to 12 bits packed most
// significant bit first, Clear 256, End 257, dictionary entries from 258, the
// code width growing one code early (at 511, 1023 and 2047 entries).
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::tiff {

// Decodes one segment into `output`, which it fills exactly: a stream that
// ends, or reaches End, before `output` is full is malformed. Input after
// the point where the output is full is never read. With a controller, a
// checkpoint per code and after every 1024 bytes of a long string.
CodecResult<void> tiff_lzw_decompress(std::span<const std::uint8_t> data, std::span<std::uint8_t> output,
                                      LimitsController* controller);

// One LZW stream for `data`: Clear first, End last, a dictionary reset when it
// is full or when the compression ratio stops improving. Empty input gives an
// empty stream. With a controller, a checkpoint every 4096 input bytes and
// once before the last byte is flushed.
CodecResult<std::vector<std::uint8_t>> tiff_lzw_compress(std::span<const std::uint8_t> data,
                                                         LimitsController* controller);

}  // namespace mavrel::codecs::tiff
