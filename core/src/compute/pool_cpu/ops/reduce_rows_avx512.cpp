// The AVX-512 twins of the 8-bit, F and I block averages: sixteen 32-bit
// sums or single-precision groups per vector, eight blocks' double totals
// side by side.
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

// Supplies the 512-bit operations that the row templates of reduce_rows_vector.hpp are built from,
// then instantiates those templates as the four AVX-512 row functions. S512 works on float lanes
// and B512 on unsigned 32-bit sums, while the double totals come from Lanes512d. Order matters:
// the target region opens before the shared pieces are included, and both traits are defined
// before the templates that take them.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "compute/pool_cpu/ops/reduce_rows_impl.hpp"
#include "support/double_lanes_512.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {
namespace {

struct S512 {
  using F = __m512;
  static constexpr std::size_t W = 16;
  static F loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  // The even and the odd elements of a then b.
  static F even(F a, F b) {
    // Indices 0 to 15 select from a and 16 to 31 from b, so lane k receives element 2k of the
    // joined pair. The permute crosses 128-bit lanes freely and needs no reordering step
    // afterwards, unlike the AVX2 shuffle.
    return _mm512_permutex2var_ps(a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
  }
  static F odd(F a, F b) {
    return _mm512_permutex2var_ps(a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
  }
};

struct B512 {
  using U = __m512i;
  static constexpr std::size_t W = 16;
  static U loadu(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  static void storeu(std::uint32_t* p, U v) { _mm512_storeu_si512(p, v); }
  static U add(U a, U b) { return _mm512_add_epi32(a, b); }
  static U even(U a, U b) {
    return _mm512_permutex2var_epi32(a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
                                     b);
  }
  static U odd(U a, U b) {
    return _mm512_permutex2var_epi32(a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31),
                                     b);
  }
  static U widen(const std::uint8_t* p) {
    // Reads 16 bytes whatever the number of lanes the caller uses, so all 16 must be readable.
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static U average(U s, const ByteClass& k) {
    const U t = _mm512_add_epi32(s, _mm512_set1_epi32(static_cast<int>(k.half)));
    // The low 32 bits of the product are enough, because (255n + n/2) · (2^24 / n) is at most
    // 255.5 · 2^24, below 2^32. It can pass 2^31, hence the logical shift and unsigned minimum.
    // For n = 6 a sum of 10 gives (10 + 3) · 2796202 >> 24 = 2.
    return _mm512_min_epu32(
        _mm512_srli_epi32(_mm512_mullo_epi32(t, _mm512_set1_epi32(static_cast<int>(k.multiplier))), 24),
        _mm512_set1_epi32(255));
  }
  static void store_bytes(std::uint8_t* p, U v) {
    // The conversion keeps each lane's low byte without saturating, so 256 would be stored as 0;
    // average's cap keeps its results in range. All 16 bytes at p are written.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(v));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::reduce_rows

#include "compute/pool_cpu/ops/reduce_rows_vector.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {

void byte_rows_avx512(const ByteJob& j, std::size_t y0, std::size_t y1) { byte_rows_lanes<B512>(j, y0, y1); }
void f_rows_avx512(const BlockJob& j, std::size_t y0, std::size_t y1) { f_rows_lanes<Lanes512d, S512>(j, y0, y1); }
void f_half_rows_avx512(const BlockJob& j, std::size_t y0, std::size_t y1) { f_half_lanes<S512>(j, y0, y1); }
void i_rows_avx512(const BlockJob& j, std::size_t y0, std::size_t y1) { i_rows_lanes<Lanes512d>(j, y0, y1); }

}  // namespace mavrel::compute::pool_cpu::reduce_rows
MAVREL_END_TARGET
#endif
