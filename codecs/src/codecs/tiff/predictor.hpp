#pragma once
// The horizontal-differencing predictor (Predictor 2): within a row, every
// sample is stored as its difference from the sample one pixel to its left,
// modulo 2^bits; the first pixel of a row is stored as it is.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/image_metadata.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::tiff {

// Undoes differencing in place over the whole rows of `buffer` (a trailing
// partial row is left as it is). `bits` is 8, 16 or 32; multi-byte samples are
// read and written in `byte_order`, so the buffer stays in file order. With a
// controller, a checkpoint per row and after every 1024 bytes of samples.
CodecResult<void> undo_tiff_predictor(std::span<std::uint8_t> buffer, std::uint64_t row_length,
                                      std::uint64_t samples, unsigned bits, ByteOrder byte_order,
                                      LimitsController* controller);

// Differences little-endian samples in place over the whole rows of `buffer`,
// the encoder's direction. With a controller, a checkpoint per row.
CodecResult<void> apply_tiff_predictor(std::span<std::uint8_t> buffer, std::uint64_t row_length,
                                       std::uint64_t samples, unsigned bits, LimitsController* controller);

}  // namespace mavrel::codecs::tiff
