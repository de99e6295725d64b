#pragma once
// PackBits run-length coding (compression 32773): a signed header byte n
// followed by n + 1 literal bytes (0..127) or one byte repeated 1 - n times
// (-127..-1); -128 is no operation.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::tiff {

// Decodes one segment into `output`, which it fills exactly: packets that
// run past the output are cut, bytes after the point where it is full are
// ignored, and a stream that ends before it is full is malformed. With a
// controller, a checkpoint before every packet.
CodecResult<void> tiff_packbits_decompress(std::span<const std::uint8_t> data, std::span<std::uint8_t> output,
                                           LimitsController* controller);

// Encodes whole rows of `row_length` bytes (a trailing partial row is not
// encoded); packets never cross rows. Short repeats inside literal runs are
// folded into the literal packet. With a controller, a checkpoint per row.
CodecResult<std::vector<std::uint8_t>> tiff_packbits_compress(std::span<const std::uint8_t> data,
                                                              std::uint64_t row_length, LimitsController* controller);

}  // namespace mavrel::codecs::tiff
