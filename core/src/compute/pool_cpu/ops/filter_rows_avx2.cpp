// AVX2 twins of the convolution row kernels: eight lanes per vector, each
// lane running the scalar reference's operations in the same order (one
// multiplication, then fused multiply-adds with a single rounding each, then
// the row sums added to the bias in row order), so the bits are the same.
// A row's last samples are done by one more step over the final eight lanes
// (recomputing some of them gives the same values); rows shorter than a
// step go to the scalar kernel.
#include <immintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/filter_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

namespace {

MAVREL_TARGET_AVX2 inline __m256 load8_u8(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

MAVREL_TARGET_AVX2 inline __m256 load8_i32(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The total of eight lanes; load(r, c) gives the samples of kernel row r and
// column c.
template <int N, class Load>
MAVREL_TARGET_AVX2 inline __m256 total8(const ConvWeights<N>& w, Load load) {
  __m256 total = _mm256_setzero_ps();
  for (int r = 0; r < N; ++r) {
    const float* k = w.k + r * N;
    __m256 sum = _mm256_mul_ps(load(r, 1), _mm256_set1_ps(k[1]));
    sum = _mm256_fmadd_ps(load(r, 0), _mm256_set1_ps(k[0]), sum);
    for (int c = 2; c < N; ++c) sum = _mm256_fmadd_ps(load(r, c), _mm256_set1_ps(k[c]), sum);
    total = r == 0 ? _mm256_add_ps(sum, _mm256_set1_ps(w.bias)) : _mm256_add_ps(total, sum);
  }
  return total;
}

MAVREL_TARGET_AVX2 inline void store8_u8(std::uint8_t* p, __m256 total) {
  // max(total, 0) gives 0 for NaN (the second operand wins); then at most 255.
  const __m256 t = _mm256_min_ps(_mm256_max_ps(total, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i i = _mm256_cvttps_epi32(t);
  const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w16, w16));
}

MAVREL_TARGET_AVX2 inline void store8_i32(std::uint8_t* p, __m256 total) {
  const __m256 above = _mm256_cmp_ps(total, _mm256_set1_ps(2147483520.0f), _CMP_GT_OQ);
  const __m256i i = _mm256_cvttps_epi32(_mm256_max_ps(total, _mm256_setzero_ps()));
  const __m256i r = _mm256_blendv_epi8(i, _mm256_set1_epi32(0x7FFFFFFF), _mm256_castps_si256(above));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), r);
}

template <int N>
MAVREL_TARGET_AVX2 void conv_row_u8(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin,
                                    std::size_t end, std::size_t stride, const ConvWeights<N>& w) {
  constexpr int H = N / 2;
  if (end < begin + 8) {
    if constexpr (N == 3) {
      conv_row_u8_3_scalar(rows, out, begin, end, stride, w);
    } else {
      conv_row_u8_5_scalar(rows, out, begin, end, stride, w);
    }
    return;
  }
  const std::uint8_t* base[N];
  for (int r = 0; r < N; ++r) base[r] = rows[r] - H * stride;
  auto step = [&](std::size_t i) MAVREL_TARGET_AVX2 {
    const __m256 t = total8<N>(w, [&](int r, int c) MAVREL_TARGET_AVX2 {
      return load8_u8(base[r] + i + static_cast<std::size_t>(c) * stride);
    });
    store8_u8(out + i, t);
  };
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) step(i);
  if (i < end) step(end - 8);
}

template <int N>
MAVREL_TARGET_AVX2 void conv_row_i32(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin,
                                     std::size_t end, const ConvWeights<N>& w) {
  constexpr int H = N / 2;
  if (end < begin + 8) {
    if constexpr (N == 3) {
      conv_row_i32_3_scalar(rows, out, begin, end, w);
    } else {
      conv_row_i32_5_scalar(rows, out, begin, end, w);
    }
    return;
  }
  auto step = [&](std::size_t i) MAVREL_TARGET_AVX2 {
    const __m256 t = total8<N>(w, [&](int r, int c) MAVREL_TARGET_AVX2 {
      return load8_i32(rows[r] + (i + static_cast<std::size_t>(c) - H) * 4);
    });
    store8_i32(out + i * 4, t);
  };
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) step(i);
  if (i < end) step(end - 8);
}

}  // namespace

void conv_row_u8_3_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                        std::size_t stride, const ConvWeights<3>& w) {
  conv_row_u8<3>(rows, out, begin, end, stride, w);
}
void conv_row_u8_5_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                        std::size_t stride, const ConvWeights<5>& w) {
  conv_row_u8<5>(rows, out, begin, end, stride, w);
}
void conv_row_i32_3_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                         const ConvWeights<3>& w) {
  conv_row_i32<3>(rows, out, begin, end, w);
}
void conv_row_i32_5_avx2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                         const ConvWeights<5>& w) {
  conv_row_i32<5>(rows, out, begin, end, w);
}

}  // namespace mavrel::compute::pool_cpu
