#pragma once
// The median of 3 x 3 windows of bytes (rank 4 of the 9 values), in bands
// of rows.
//
// A family of twins (support/simd_targets.hpp) with the same bytes: the
// scalar reference, which selects among the nine gathered samples, and the
// 128-bit (SSE2) and AVX2 twins in 16 and 32 byte lanes (64-byte lanes
// measured slower: a whole frame is bound by memory, and their loads at
// neighbouring columns split more cache lines). A vector twin writes output rows in pairs: each column of the two source
// rows both windows hold is sorted once, and with the third row of a window
// gives the low, middle and high values of that window's column (each row's
// first and last pixels repeated beside it). The median of the window is
// then the median of three: the greatest of the low values of its three
// columns, the median of the middle ones and the least of the high ones.
// That identity holds for any nine values, so every twin gives the median
// of the clamped window, byte for byte.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/rank_select.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// Writes rows [y0, y1) of f.out from the source alone: bands may run in any
// order and on any thread. f.channels may be any count from 1.
using Median3Band = void (*)(const MedianFrame& f, std::size_t y0, std::size_t y1);
void median3_band_scalar(const MedianFrame& f, std::size_t y0, std::size_t y1);
void median3_band_sse2(const MedianFrame& f, std::size_t y0, std::size_t y1);
void median3_band_avx2(const MedianFrame& f, std::size_t y0, std::size_t y1);
const support::Twins<Median3Band>& median3_band_twins();

}  // namespace mavrel::compute::pool_cpu
