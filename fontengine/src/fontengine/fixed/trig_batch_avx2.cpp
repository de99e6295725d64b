// The AVX2 twins of the batch trigonometry kernels: 8 lanes a vector, two
// vectors in flight (trig_batch_simd.hpp has the steps). Masks are vectors
// of all-ones lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/fixed/trig_batch.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::fontengine::trig {

// Tells whether the processor can run the AVX2 kernels, and supplies the lane operations they are
// built from. The test stands ahead of the target region because it must also run on processors
// without AVX2. Inside the region, Avx2Lanes is defined first, then the shared templates are
// included and instantiated over it, and avx2_kernel_set hands out the result, which may be run
// only where the test holds.
bool has_avx2_trig_batch() { return support::tier_at_least(support::SimdTier::Avx2); }

}  // namespace mavrel::fontengine::trig

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)

namespace mavrel::fontengine::trig {
namespace {

struct Avx2Lanes {
  using V = __m256i;
  using M = __m256i;
  using D = __m256d;
  // A whole group takes 16 elements; 20 elements run as one group, then one single vector with 4
  // lanes loaded.
  static constexpr std::size_t kWidth = 8, kGroup = 2;

  static V set1(std::int32_t v) { return _mm256_set1_epi32(v); }
  static V zero() { return _mm256_setzero_si256(); }
  // Lane i is all ones where i < count: a count of 3 sets lanes 0, 1 and 2.
  static V first(std::size_t count) {
    return _mm256_cmpgt_epi32(set1(static_cast<std::int32_t>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V load(const std::int32_t* p, std::size_t base, std::size_t count) {
    if (count == kWidth) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + base));
    // Masked-off lanes are not read from memory and become zero, so a short tail never reads past
    // the array's end.
    return count == 0 ? zero() : _mm256_maskload_epi32(p + base, first(count));
  }
  static void store(std::int32_t* p, std::size_t base, V v, std::size_t count) {
    if (count == kWidth) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + base), v);
    } else {
      // Memory behind the masked-off lanes keeps its contents.
      _mm256_maskstore_epi32(p + base, first(count), v);
    }
  }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V neg(V a) { return _mm256_sub_epi32(zero(), a); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static V max(V a, V b) { return _mm256_max_epi32(a, b); }
  // -2^31 stays 0x80000000, which gain and leading_zeros read correctly as the unsigned 2^31.
  static V abs(V a) { return _mm256_abs_epi32(a); }
  template <int K>
  static V srai(V a) {
    return _mm256_srai_epi32(a, K);
  }
  template <int K>
  static V srli(V a) {
    return _mm256_srli_epi32(a, K);
  }
  // Counts are read as unsigned, and one above 31 gives zero (srav fills with the sign). Negative
  // counts in a branch that select discards therefore still have a defined result.
  static V sllv(V a, V n) { return _mm256_sllv_epi32(a, n); }
  static V srav(V a, V n) { return _mm256_srav_epi32(a, n); }
  static V srlv(V a, V n) { return _mm256_srlv_epi32(a, n); }
  static M eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  static M gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static M lt(V a, V b) { return _mm256_cmpgt_epi32(b, a); }
  static M m_and(M a, M b) { return _mm256_and_si256(a, b); }
  static M m_andnot(M a, M b) { return _mm256_andnot_si256(a, b); }
  static M m_or(M a, M b) { return _mm256_or_si256(a, b); }
  // Collects the lanes' top bits, lane 0 lowest: lanes 0 and 2 set give 5.
  static std::uint32_t m_bits(M m) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  }
  // The blend takes its second operand where the mask is set, hence b before a.
  static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
  static V add_if(M m, V a, V b) { return _mm256_blendv_epi8(_mm256_sub_epi32(a, b), _mm256_add_epi32(a, b), m); }
  static V sub_if(M m, V a, V b) { return _mm256_blendv_epi8(_mm256_add_epi32(a, b), _mm256_sub_epi32(a, b), m); }
  // A set mask lane is -1 as an integer, so subtracting the mask adds 1.
  static V inc_if(M m, V a) { return _mm256_sub_epi32(a, m); }
  static V dec_if(M m, V a) { return _mm256_add_epi32(a, m); }
  // The multiply reads only the even 32-bit lanes, so odd lanes are shifted down for a second one.
  // Their results already lie in the odd positions, which 0xAA picks. The added 2^30 is a quarter
  // of a result unit: u = 8 gives about 6.87 and becomes 7, while u = 4 gives about 3.43 and stays
  // 3.
  static V gain(V u) {
    const V g = _mm256_set1_epi64x(kCordicGain), half = _mm256_set1_epi64x(0x40000000);
    const V even = _mm256_add_epi64(_mm256_mul_epu32(u, g), half);
    const V odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(u, 32), g), half);
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  }
  // The conversion to float rounds to nearest: the top bit is read exactly
  // from the value without its low 8 bits when those are not all, else from
  // the value itself (then below 2^8).
  static V exponent(V v) { return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23); }
  // Subtracts the biased float exponent from 158: for 256, high is 1, its exponent 127 plus 8 is
  // 135, and the count is 23. The shift by 8 also clears the sign bit, which the signed conversion
  // would misread. Zero gives 158, not a true count; the kernels replace the results of such
  // lanes.
  static V leading_zeros(V u) {
    const V high = _mm256_srli_epi32(u, 8);
    const V e = _mm256_blendv_epi8(_mm256_add_epi32(exponent(high), set1(8)), exponent(u),
                                   _mm256_cmpeq_epi32(high, zero()));
    return _mm256_sub_epi32(set1(127 + 31), e);
  }

  // The divisions in doubles, 4 lanes at a time (see trig_batch_simd.hpp).
  static D low_pd(V v) { return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)); }
  static D high_pd(V v) { return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)); }
  // -0.0 has only the sign bit set, so this clears the sign.
  static D abs_pd(D v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
  static D set1_pd(double v) { return _mm256_set1_pd(v); }
  static D add_pd(D a, D b) { return _mm256_add_pd(a, b); }
  static D mul_pd(D a, D b) { return _mm256_mul_pd(a, b); }
  static D div_pd(D a, D b) { return _mm256_div_pd(a, b); }
  // Bits 0 to 3 come from v0 and 4 to 7 from v1, matching m_bits. The ordered compare is false for
  // NaN, as from 0 / 0.
  static std::uint32_t at_least(D v0, D v1, double limit) {
    const D l = _mm256_set1_pd(limit);
    return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(v0, l, _CMP_GE_OQ)) |
                                      (_mm256_movemask_pd(_mm256_cmp_pd(v1, l, _CMP_GE_OQ)) << 4));
  }
  static V truncate(D v0, D v1) {
    // The high half is the first argument. A quotient outside 32 bits converts to 0x80000000;
    // divide marks those lanes for recomputation.
    return _mm256_set_m128i(_mm256_cvttpd_epi32(v1), _mm256_cvttpd_epi32(v0));
  }
};

}  // namespace
}  // namespace mavrel::fontengine::trig

#include "fontengine/fixed/trig_batch_simd.hpp"

namespace mavrel::fontengine::trig {

const BatchKernels& avx2_kernel_set() { return kKernelsOf<Avx2Lanes>; }

}  // namespace mavrel::fontengine::trig

MAVREL_END_TARGET
