#pragma once
// Counting the samples of 8-bit interleaved pixels: per-band histograms of
// 256 counters, with or without a mask, and the extremes of a byte run.
//
// These are the counting kernels behind the tables of Autocontrast and
// Equalize and behind the image histogram; every caller gets the counts a
// plain loop over the pixels would give.
#include <cstddef>
#include <cstdint>
#include <span>

namespace mavrel::ops {

// Adds the samples of `pixels` pixels of `bands` interleaved bytes (1 to 4)
// to `counts` (bands × 256 counters, band b's counter of value v at
// b × 256 + v). Pixel i is counted when `mask` is empty or mask[i] is
// non-zero; a mask shorter than the pixels counts none of the pixels past
// its end. `samples` holds at least pixels × bands bytes.
//
// One and three bands without a mask go through a dedicated kernel: from
// 16,384 pixels on it keeps four interleaved sets of counters (summed at the
// end) and adds a run of 16 equal samples (or 16 equal RGB pixels) at once.
void count_bands(std::span<const std::uint8_t> samples, std::size_t pixels, std::size_t bands,
                 std::span<const std::uint8_t> mask, std::span<std::uint64_t> counts);

// The smallest and largest byte of a non-empty run, 64 bytes per step.
struct ByteRange {
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
};
ByteRange byte_range(std::span<const std::uint8_t> bytes);

}  // namespace mavrel::ops
