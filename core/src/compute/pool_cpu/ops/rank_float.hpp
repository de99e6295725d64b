#pragma once
// The rank filter of single-precision samples (mode "F"), in bands of rows.
//
// The order rule is the CPU filter's (rank.hpp), bit for bit:
// - a 3 × 3 window is sorted by insertion with `<` in gathering order (window
//   rows outer, columns inner): a NaN keeps its position and splits the
//   window into runs that are sorted on their own, and equal values (+0 and
//   -0) keep their gathered order;
// - larger windows take the value of the rank in the IEEE total order (-0
//   before +0, NaNs by sign and payload at the ends).
//
// A family of twins (support/simd_targets.hpp) with the same bits: the
// scalar reference; the 128-bit (SSE4.1), AVX2 and AVX-512 twins in 4, 8 and
// 16 float lanes. A vector twin sorts the 3 × 3 window by odd-even
// transposition that exchanges a pair only when the second is smaller (the
// insertion sort's result: no pair ever crosses a NaN, ties never move)
// where the window's rows hold a NaN or a -0. Every other window is
// selected on integer keys of the total order (which is the order of `<`
// where there is no NaN and no -0): through the pruned network of the rank
// up to 15 × 15 values (straight-line code for the medians of 9, 25 and 49),
// by bisection on the key beyond.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/rank_select.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// The largest window side the twins take; larger windows stay with the
// CPU filter's general path.
inline constexpr std::size_t FLOAT_RANK_MAX_SIZE = 63;
// The largest side selected through a network (the network's wires fit a
// byte); larger ones by bisection.
inline constexpr std::size_t FLOAT_RANK_NETWORK_MAX_SIZE = 15;

struct FloatRankFrame {
  const std::uint8_t* src = nullptr;  // width × height floats, four bytes each in the machine's order
  std::uint8_t* out = nullptr;        // the same layout, never overlapping src
  std::size_t width = 0;              // at least 1
  std::size_t height = 0;             // at least 1
  std::size_t size = 1;               // the window's side, odd, at most FLOAT_RANK_MAX_SIZE
  std::size_t rank = 0;               // below size²
  // The pruned network of the rank among size² values, for sides 5 to
  // FLOAT_RANK_NETWORK_MAX_SIZE and for the 3 × 3 window's plain selection.
  const SelectNetwork* network = nullptr;
};

// Writes rows [y0, y1) of f.out from the source alone: bands may run in any
// order and on any thread.
using FloatRankBand = void (*)(const FloatRankFrame& f, std::size_t y0, std::size_t y1);
void float_rank_band_scalar(const FloatRankFrame& f, std::size_t y0, std::size_t y1);
void float_rank_band_sse41(const FloatRankFrame& f, std::size_t y0, std::size_t y1);
void float_rank_band_avx2(const FloatRankFrame& f, std::size_t y0, std::size_t y1);
void float_rank_band_avx512(const FloatRankFrame& f, std::size_t y0, std::size_t y1);
const support::Twins<FloatRankBand>& float_rank_band_twins();

}  // namespace mavrel::compute::pool_cpu
