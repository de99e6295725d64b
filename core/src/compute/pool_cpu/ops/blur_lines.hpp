#pragma once
// Line kernels of the fixed-point box blur.
//
// One pass over a line of n positions gives, for every lane,
//
//   out[x] = (w · S(x) + e · (v[c(x - ri - 1)] + v[c(x + ri + 1)]) + 2^23) >> 24
//
// in wrapping unsigned 32-bit arithmetic, where S(x) is the sum of
// v[c(x - ri)] ... v[c(x + ri)] and c clamps a position to [0, n - 1] (the
// edge sample repeats). Window sums are exact integers, so a running sum, a
// prefix-sum difference and a direct sum all give the same bytes; the
// kernels use whichever is fastest for their layout.
//
// Two builds of each kernel with one signature give the same bytes: the
// baseline one and the AVX2 one (the same source compiled for AVX2, integer
// arithmetic only), chosen once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// The per-axis parameters derived from a radius.
struct BoxAxis {
  std::uint32_t ri = 0;  // integer radius (non-negative; callers clamp)
  std::uint32_t w = 0;   // weight of each of the 2 ri + 1 window samples
  std::uint32_t e = 0;   // weight of each of the two samples just outside
};

// One row of n pixels of c interleaved byte channels (c in 1..4) from `src`
// to `dst` (distinct rows). `prefix` is scratch of (n + 1) · c words.
using BoxRowKernel = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c,
                              const BoxAxis& a, std::uint32_t* prefix);

// n positions of `lanes` contiguous bytes each, position i at src + i ·
// src_stride (and dst + i · dst_stride; the two must not overlap). `sums` is
// scratch of `lanes` words.
using BoxLanesKernel = void (*)(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                std::size_t dst_stride, std::size_t n, std::size_t lanes, const BoxAxis& a,
                                std::uint32_t* sums);

void box_row_baseline(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                      std::uint32_t* prefix);
void box_lanes_baseline(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                        std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums);

bool has_avx2_box_lines();
void box_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                  std::uint32_t* prefix);
void box_lanes_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                    std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums);

// The kernels the blur runs (AVX2 where the CPU has it).
BoxRowKernel box_row_kernel();
BoxLanesKernel box_lanes_kernel();

}  // namespace mavrel::compute::pool_cpu
