// The AVX-512 twins of the batch trigonometry kernels: 16 lanes a vector,
// four vectors in flight (trig_batch_simd.hpp has the steps).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/fixed/trig_batch.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::fontengine::trig {

bool has_avx512_trig_batch() { return support::tier_at_least(support::SimdTier::Avx512); }

}  // namespace mavrel::fontengine::trig

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic push
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace mavrel::fontengine::trig {
namespace {

struct Avx512Lanes {
  using V = __m512i;
  using M = __mmask16;
  using D = __m512d;
  static constexpr std::size_t kWidth = 16, kGroup = 4;

  static V set1(std::int32_t v) { return _mm512_set1_epi32(v); }
  static V zero() { return _mm512_setzero_si512(); }
  static M first(std::size_t count) { return static_cast<M>((1u << count) - 1); }
  static V load(const std::int32_t* p, std::size_t base, std::size_t count) {
    if (count == kWidth) return _mm512_loadu_si512(p + base);
    return count == 0 ? zero() : _mm512_maskz_loadu_epi32(first(count), p + base);
  }
  static void store(std::int32_t* p, std::size_t base, V v, std::size_t count) {
    if (count == kWidth) {
      _mm512_storeu_si512(p + base, v);
    } else {
      _mm512_mask_storeu_epi32(p + base, first(count), v);
    }
  }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
  static V neg(V a) { return _mm512_sub_epi32(zero(), a); }
  static V and_(V a, V b) { return _mm512_and_si512(a, b); }
  static V or_(V a, V b) { return _mm512_or_si512(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V mullo(V a, V b) { return _mm512_mullo_epi32(a, b); }
  static V max(V a, V b) { return _mm512_max_epi32(a, b); }
  static V abs(V a) { return _mm512_abs_epi32(a); }
  template <int K>
  static V srai(V a) {
    return _mm512_srai_epi32(a, K);
  }
  template <int K>
  static V srli(V a) {
    return _mm512_srli_epi32(a, K);
  }
  static V sllv(V a, V n) { return _mm512_sllv_epi32(a, n); }
  static V srav(V a, V n) { return _mm512_srav_epi32(a, n); }
  static V srlv(V a, V n) { return _mm512_srlv_epi32(a, n); }
  static M eq(V a, V b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static M gt(V a, V b) { return _mm512_cmpgt_epi32_mask(a, b); }
  static M lt(V a, V b) { return _mm512_cmplt_epi32_mask(a, b); }
  static M m_and(M a, M b) { return static_cast<M>(a & b); }
  static M m_andnot(M a, M b) { return static_cast<M>(~a & b); }
  static M m_or(M a, M b) { return static_cast<M>(a | b); }
  static std::uint32_t m_bits(M m) { return m; }
  static V select(M m, V a, V b) { return _mm512_mask_blend_epi32(m, b, a); }
  static V add_if(M m, V a, V b) { return _mm512_mask_add_epi32(_mm512_sub_epi32(a, b), m, a, b); }
  static V sub_if(M m, V a, V b) { return _mm512_mask_sub_epi32(_mm512_add_epi32(a, b), m, a, b); }
  static V inc_if(M m, V a) { return _mm512_mask_add_epi32(a, m, a, set1(1)); }
  static V dec_if(M m, V a) { return _mm512_mask_sub_epi32(a, m, a, set1(1)); }
  // (u · gain + 2^30) >> 32 of unsigned lanes: the even lanes' 64-bit
  // products shifted down, the odd lanes' taken in place.
  static V gain(V u) {
    const V g = _mm512_set1_epi64(kCordicGain), half = _mm512_set1_epi64(0x40000000);
    const V even = _mm512_add_epi64(_mm512_mul_epu32(u, g), half);
    const V odd = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(u, 32), g), half);
    return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 32), odd);
  }
  // From the exponent of the value converted to float truncating (exact
  // for the top bit).
  static V leading_zeros(V u) {
    const __m512 f = _mm512_cvt_roundepu32_ps(u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm512_sub_epi32(set1(127 + 31), _mm512_srli_epi32(_mm512_castps_si512(f), 23));
  }

  // The divisions in doubles, 8 lanes at a time (see trig_batch_simd.hpp).
  static D low_pd(V v) { return _mm512_cvtepi32_pd(_mm512_castsi512_si256(v)); }
  static D high_pd(V v) { return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1)); }
  static D abs_pd(D v) { return _mm512_abs_pd(v); }
  static D set1_pd(double v) { return _mm512_set1_pd(v); }
  static D add_pd(D a, D b) { return _mm512_add_pd(a, b); }
  static D mul_pd(D a, D b) { return _mm512_mul_pd(a, b); }
  static D div_pd(D a, D b) { return _mm512_div_pd(a, b); }
  static std::uint32_t at_least(D v0, D v1, double limit) {
    const D l = _mm512_set1_pd(limit);
    return _mm512_cmp_pd_mask(v0, l, _CMP_GE_OQ) | (std::uint32_t{_mm512_cmp_pd_mask(v1, l, _CMP_GE_OQ)} << 8);
  }
  static V truncate(D v0, D v1) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(v0)), _mm512_cvttpd_epi32(v1), 1);
  }
};

}  // namespace
}  // namespace mavrel::fontengine::trig

#include "fontengine/fixed/trig_batch_simd.hpp"

namespace mavrel::fontengine::trig {

const BatchKernels& avx512_kernel_set() { return kKernelsOf<Avx512Lanes>; }

}  // namespace mavrel::fontengine::trig

#pragma GCC diagnostic pop
MAVREL_END_TARGET
