#pragma once
// Eight double lanes in a 512-bit register (AVX-512 F with VL, DQ not
// needed): the lanes trait of the AVX-512 twins of the double-precision
// kernels (see double_lanes_128.hpp). Include it after
// MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512), once per file; everything
// lives in the file's anonymous namespace. `fma` is the fused instruction,
// rounded once as std::fma.
#include <immintrin.h>

#include <cstdint>

namespace {

struct Lanes512d {
  using R = __m512d;
  static constexpr std::size_t N = 8;

  static R zero() { return _mm512_setzero_pd(); }
  static R set1(double v) { return _mm512_set1_pd(v); }
  static R load(const double* p) { return _mm512_load_pd(p); }
  static R loadu(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, R v) { _mm512_store_pd(p, v); }
  static void storeu(double* p, R v) { _mm512_storeu_pd(p, v); }
  static R add(R a, R b) { return _mm512_add_pd(a, b); }
  static R sub(R a, R b) { return _mm512_sub_pd(a, b); }
  static R mul(R a, R b) { return _mm512_mul_pd(a, b); }
  static R div(R a, R b) { return _mm512_div_pd(a, b); }
  static R fma(R a, R b, R c) { return _mm512_fmadd_pd(a, b, c); }

  static R from_f32(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
  static R from_i32(const std::int32_t* p) {
    return _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static __m128i swap16(__m128i w) { return _mm_or_si128(_mm_srli_epi16(w, 8), _mm_slli_epi16(w, 8)); }
  static R from_u16(const std::uint16_t* p, bool swap) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (swap) w = swap16(w);
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(w));
  }

  static void store_f32(float* p, R v) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(v)); }
  // v + 0.5 where v >= 0, else v - 0.5.
  static R half_away(R v) {
    const __mmask8 pos = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GE_OQ);
    return _mm512_add_pd(v, _mm512_mask_blend_pd(pos, _mm512_set1_pd(-0.5), _mm512_set1_pd(0.5)));
  }
  static void store_i32(std::int32_t* p, R v) {
    const R t = half_away(v);
    const R c = _mm512_min_pd(_mm512_max_pd(t, _mm512_set1_pd(-2147483648.0)), _mm512_set1_pd(2147483647.0));
    const __mmask8 ordered = _mm512_cmp_pd_mask(t, t, _CMP_ORD_Q);
    const __m256i i = _mm512_maskz_cvttpd_epi32(ordered, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), i);
  }
  static void store_u16(std::uint16_t* p, R v, bool swap) {
    const R t = half_away(v);
    const R c = _mm512_min_pd(_mm512_max_pd(t, _mm512_setzero_pd()), _mm512_set1_pd(65535.0));
    __m128i w = _mm256_cvtepi32_epi16(_mm512_cvttpd_epi32(c));
    if (swap) w = swap16(w);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
  }

  // The lanes with lo <= v < hi (NaN in none), one bit each.
  static unsigned in_range(R v, double lo, double hi) {
    return static_cast<unsigned>(_mm512_cmp_pd_mask(v, _mm512_set1_pd(lo), _CMP_GE_OQ) &
                                 _mm512_cmp_pd_mask(v, _mm512_set1_pd(hi), _CMP_LT_OQ));
  }
  // The lanes truncated to 32-bit integers (lanes outside the range give an
  // unspecified value).
  static void store_trunc_i32(std::int32_t* p, R v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvttpd_epi32(v));
  }

  static void transpose(R (&r)[N]) {
    // Pairs, then 128-bit and 256-bit blocks.
    const R t0 = _mm512_unpacklo_pd(r[0], r[1]);
    const R t1 = _mm512_unpackhi_pd(r[0], r[1]);
    const R t2 = _mm512_unpacklo_pd(r[2], r[3]);
    const R t3 = _mm512_unpackhi_pd(r[2], r[3]);
    const R t4 = _mm512_unpacklo_pd(r[4], r[5]);
    const R t5 = _mm512_unpackhi_pd(r[4], r[5]);
    const R t6 = _mm512_unpacklo_pd(r[6], r[7]);
    const R t7 = _mm512_unpackhi_pd(r[6], r[7]);
    const R u0 = _mm512_shuffle_f64x2(t0, t2, 0x88);  // blocks 0, 2 of t0 then t2
    const R u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
    const R u2 = _mm512_shuffle_f64x2(t0, t2, 0xDD);  // blocks 1, 3
    const R u3 = _mm512_shuffle_f64x2(t1, t3, 0xDD);
    const R u4 = _mm512_shuffle_f64x2(t4, t6, 0x88);
    const R u5 = _mm512_shuffle_f64x2(t5, t7, 0x88);
    const R u6 = _mm512_shuffle_f64x2(t4, t6, 0xDD);
    const R u7 = _mm512_shuffle_f64x2(t5, t7, 0xDD);
    r[0] = _mm512_shuffle_f64x2(u0, u4, 0x88);
    r[1] = _mm512_shuffle_f64x2(u1, u5, 0x88);
    r[2] = _mm512_shuffle_f64x2(u2, u6, 0x88);
    r[3] = _mm512_shuffle_f64x2(u3, u7, 0x88);
    r[4] = _mm512_shuffle_f64x2(u0, u4, 0xDD);
    r[5] = _mm512_shuffle_f64x2(u1, u5, 0xDD);
    r[6] = _mm512_shuffle_f64x2(u2, u6, 0xDD);
    r[7] = _mm512_shuffle_f64x2(u3, u7, 0xDD);
  }
};

}  // namespace
