// The AVX2 twins of the 8-bit, F and I block averages: eight 32-bit sums or
// single-precision groups per vector, four blocks' double totals side by
// side.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/reduce_rows.hpp"
#include "support/checked.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "compute/pool_cpu/ops/reduce_rows_impl.hpp"
#include "support/double_lanes_256.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {
namespace {

struct S256 {
  using F = __m256;
  static constexpr std::size_t W = 8;
  static F loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  // The even and the odd elements of a then b: picked within each 128-bit
  // half, then the 64-bit quarters put in order.
  static F in_order(F v) { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8)); }
  static F even(F a, F b) { return in_order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))); }
  static F odd(F a, F b) { return in_order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))); }
};

struct B256 {
  using U = __m256i;
  static constexpr std::size_t W = 8;
  static U loadu(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void storeu(std::uint32_t* p, U v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static U add(U a, U b) { return _mm256_add_epi32(a, b); }
  // Picked within each 128-bit half, then the 64-bit quarters put in order.
  static U in_order(__m256 v) { return _mm256_permute4x64_epi64(_mm256_castps_si256(v), 0xD8); }
  static U even(U a, U b) {
    return in_order(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  static U odd(U a, U b) {
    return in_order(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static U widen(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static U average(U s, const ByteClass& k) {
    const U t = _mm256_add_epi32(s, _mm256_set1_epi32(static_cast<int>(k.half)));
    return _mm256_min_epu32(
        _mm256_srli_epi32(_mm256_mullo_epi32(t, _mm256_set1_epi32(static_cast<int>(k.multiplier))), 24),
        _mm256_set1_epi32(255));
  }
  static void store_bytes(std::uint8_t* p, U v) {
    // Bytes 0-3 of each 128-bit half hold four lanes each.
    const U bytes = _mm256_packus_epi16(_mm256_packus_epi32(v, v), v);
    const U both = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(both));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::reduce_rows

#include "compute/pool_cpu/ops/reduce_rows_vector.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {

void byte_rows_avx2(const ByteJob& j, std::size_t y0, std::size_t y1) { byte_rows_lanes<B256>(j, y0, y1); }
void f_rows_avx2(const BlockJob& j, std::size_t y0, std::size_t y1) { f_rows_lanes<Lanes256d, S256>(j, y0, y1); }
void f_half_rows_avx2(const BlockJob& j, std::size_t y0, std::size_t y1) { f_half_lanes<S256>(j, y0, y1); }
void i_rows_avx2(const BlockJob& j, std::size_t y0, std::size_t y1) { i_rows_lanes<Lanes256d>(j, y0, y1); }

}  // namespace mavrel::compute::pool_cpu::reduce_rows
MAVREL_END_TARGET
#endif
