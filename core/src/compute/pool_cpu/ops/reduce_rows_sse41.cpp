// The 128-bit twins of the 8-bit, F and I block averages: four 32-bit sums
// or single-precision groups per vector, two blocks' double totals side by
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

// The row templates are included further down, after the traits but before MAVREL_END_TARGET,
// because they inline these intrinsics and have to be compiled for the same instruction set.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "compute/pool_cpu/ops/reduce_rows_impl.hpp"
#include "support/double_lanes_128.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {
namespace {

struct S128 {
  using F = __m128;
  static constexpr std::size_t W = 4;
  static F loadu(const float* p) { return _mm_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm_storeu_ps(p, v); }
  static F set1(float v) { return _mm_set1_ps(v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  // The even and the odd elements of a then b.
  static F even(F a, F b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
  static F odd(F a, F b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
};

struct B128 {
  using U = __m128i;
  static constexpr std::size_t W = 4;
  static U loadu(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void storeu(std::uint32_t* p, U v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static U add(U a, U b) { return _mm_add_epi32(a, b); }
  // The float shuffle is used because it picks from two sources at once; the casts only relabel
  // bits. With a = {1, 2, 3, 4} and b = {5, 6, 7, 8}, even gives {1, 3, 5, 7} and odd {2, 4, 6,
  // 8}, so their sum {3, 7, 11, 15} holds the neighbouring pairs in order.
  static U even(U a, U b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  static U odd(U a, U b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static U widen(const std::uint8_t* p) {
    std::int32_t four;
    // Exactly four bytes are read, at any alignment, so the last vector of a row never reaches
    // past its end.
    std::memcpy(&four, p, 4);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
  }
  static U average(U s, const ByteClass& k) {
    const U t = _mm_add_epi32(s, _mm_set1_epi32(static_cast<int>(k.half)));
    // The multiply keeps only the low 32 bits, so (sum + half) times the multiplier has to stay
    // below 2^32. The shift then leaves the top eight bits.
    return _mm_min_epu32(_mm_srli_epi32(_mm_mullo_epi32(t, _mm_set1_epi32(static_cast<int>(k.multiplier))), 24),
                         _mm_set1_epi32(255));
  }
  static void store_bytes(std::uint8_t* p, U v) {
    // Lanes already capped at 255 pass both saturating packs unchanged, and the low four bytes are
    // lanes 0 to 3 in order.
    const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(v, v), v));
    std::memcpy(p, &four, 4);
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::reduce_rows

#include "compute/pool_cpu/ops/reduce_rows_vector.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {

void byte_rows_sse41(const ByteJob& j, std::size_t y0, std::size_t y1) { byte_rows_lanes<B128>(j, y0, y1); }
void f_rows_sse41(const BlockJob& j, std::size_t y0, std::size_t y1) { f_rows_lanes<Lanes128d, S128>(j, y0, y1); }
void f_half_rows_sse41(const BlockJob& j, std::size_t y0, std::size_t y1) { f_half_lanes<S128>(j, y0, y1); }
void i_rows_sse41(const BlockJob& j, std::size_t y0, std::size_t y1) { i_rows_lanes<Lanes128d>(j, y0, y1); }

}  // namespace mavrel::compute::pool_cpu::reduce_rows
MAVREL_END_TARGET
#endif
