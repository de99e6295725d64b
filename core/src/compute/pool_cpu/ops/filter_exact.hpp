#pragma once
// Two 5 × 5 convolutions in exact integers, for 8-bit images of one or two
// bands (each band on its own):
// - the box mean (all 25 weights 1/25, bias 0.5): S the window's sum,
//   floor((S + 12) / 25);
// - the binomial kernel (weight b(r) b(c) / 256 with b = 1 4 6 4 1, bias
//   0.5): S the weighted sum, (S + 128) >> 8.
// These are the bytes of the single-precision convolution (filter.hpp) for
// those kernels: every binomial partial sum is exact in single precision,
// and for the box the float error stays far below the distance of S / 25 +
// 0.5 from an integer. The frame of two pixels keeps the source samples.
//
// A family of twins (support/simd_targets.hpp) with the same bytes: the
// scalar reference sums each window; the 128-bit (SSE2) and AVX2 twins keep
// the horizontal sums of the window rows in a ring of five rows of 16-bit
// lanes (8 and 16 samples a step; no sum reaches 65,536) and add them down,
// dividing by 25 as ((S + 12) × 5,243) >> 17. (32 lanes measured slower: a
// whole frame is bound by memory.)
#include <cstddef>
#include <cstdint>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

enum class Exact5Kind : std::uint8_t { Box, Binomial };

struct Exact5Frame {
  const std::uint8_t* src = nullptr;  // width × height × channels bytes
  std::uint8_t* out = nullptr;        // the same layout, never overlapping src
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 1;  // 1 or 2
  Exact5Kind kind = Exact5Kind::Box;
};

// Writes every byte of rows [y0, y1) of f.out (the frame rows and columns
// as copies of the source) from the source alone: bands may run in any
// order and on any thread.
using Exact5Band = void (*)(const Exact5Frame& f, std::size_t y0, std::size_t y1);
void exact5_band_scalar(const Exact5Frame& f, std::size_t y0, std::size_t y1);
void exact5_band_sse2(const Exact5Frame& f, std::size_t y0, std::size_t y1);
void exact5_band_avx2(const Exact5Frame& f, std::size_t y0, std::size_t y1);
const support::Twins<Exact5Band>& exact5_band_twins();

}  // namespace mavrel::compute::pool_cpu
