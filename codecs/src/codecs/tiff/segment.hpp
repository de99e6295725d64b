#pragma once
// One compressed strip or tile of a TIFF file to its bytes: LZW, PackBits or
// Deflate (codes 8 and 32946, through the zlib inflater).
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::tiff {

// Fills `output` (the segment's expected byte length) from one compressed
// segment. A segment that decodes to fewer bytes is malformed, whatever its
// compression; bytes beyond the expected length are never produced. Deflate
// faults carry the prefix "decode TIFF Deflate stream". Any other
// compression: Malformed "TIFF compression method is unsupported".
CodecResult<void> decompress_tiff_segment(std::uint64_t compression, std::span<const std::uint8_t> data,
                                          std::span<std::uint8_t> output, LimitsController* controller);

}  // namespace mavrel::codecs::tiff
