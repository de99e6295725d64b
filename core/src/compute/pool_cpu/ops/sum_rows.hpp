#pragma once
// Row kernel of Add and Subtract over the bytes of two rasters of one
// layout, written over the first: a = min(a + b, 255) and max(a - b, 0)
// (saturating), or v = (a + b) / scale + offset and (a - b) / scale + offset
// in single precision (true division, then the addition), 0 for v at most 0
// or NaN, 255 from 255 on, else v truncated (scaled).
//
// One family of twins with the same bytes: the scalar reference, and the
// 128-bit (SSE4.1), AVX2 and AVX-512 (BW) twins: saturating byte adds and
// subtractions, or the sums widened to 32-bit lanes for the float steps and
// packed back with saturation.
#include <cstddef>
#include <cstdint>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

struct SumRows {
  bool subtract = false;
  bool scaled = false;
  float scale = 1.0f;
  float offset = 0.0f;
};

// a[i] = f(a[i], b[i]) for i < n; `b` does not overlap `a`.
using SumRow = void (*)(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n);
void sum_row_scalar(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n);
void sum_row_sse41(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n);
void sum_row_avx2(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n);
void sum_row_avx512(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n);

const support::Twins<SumRow>& sum_row_twins();

}  // namespace mavrel::compute::pool_cpu
