#pragma once
// Four double lanes in a 256-bit register (AVX2 with FMA): the lanes trait
// of the AVX2 twins of the double-precision kernels (see
// double_lanes_128.hpp). Include it after
// MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2), once per file; everything
// lives in the file's anonymous namespace. `fma` is the fused instruction,
// rounded once as std::fma.
#include <immintrin.h>

#include <cstdint>

namespace {

struct Lanes256d {
  using R = __m256d;
  static constexpr std::size_t N = 4;

  static R zero() { return _mm256_setzero_pd(); }
  static R set1(double v) { return _mm256_set1_pd(v); }
  static R load(const double* p) { return _mm256_load_pd(p); }
  static R loadu(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, R v) { _mm256_store_pd(p, v); }
  static void storeu(double* p, R v) { _mm256_storeu_pd(p, v); }
  static R add(R a, R b) { return _mm256_add_pd(a, b); }
  static R sub(R a, R b) { return _mm256_sub_pd(a, b); }
  static R mul(R a, R b) { return _mm256_mul_pd(a, b); }
  static R div(R a, R b) { return _mm256_div_pd(a, b); }
  static R fma(R a, R b, R c) { return _mm256_fmadd_pd(a, b, c); }

  static R from_f32(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static R from_i32(const std::int32_t* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static __m128i swap16(__m128i w) { return _mm_or_si128(_mm_srli_epi16(w, 8), _mm_slli_epi16(w, 8)); }
  static R from_u16(const std::uint16_t* p, bool swap) {
    __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if (swap) w = swap16(w);
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(w));
  }

  static void store_f32(float* p, R v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
  // v + 0.5 where v >= 0, else v - 0.5.
  static R half_away(R v) {
    const R pos = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GE_OQ);
    return _mm256_add_pd(v, _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5), pos));
  }
  static void store_i32(std::int32_t* p, R v) {
    const R t = half_away(v);
    const R c = _mm256_min_pd(_mm256_max_pd(t, _mm256_set1_pd(-2147483648.0)), _mm256_set1_pd(2147483647.0));
    const __m128i i = _mm256_cvttpd_epi32(c);
    const __m128i ordered = _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(t, t, _CMP_ORD_Q), _mm256_set1_pd(-1.0)));
    // ordered: -1 in a lane whose value is not NaN, 0 in the others.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_and_si128(i, ordered));
  }
  static void store_u16(std::uint16_t* p, R v, bool swap) {
    const R t = half_away(v);
    const R c = _mm256_min_pd(_mm256_max_pd(t, _mm256_setzero_pd()), _mm256_set1_pd(65535.0));
    __m128i w = _mm_packus_epi32(_mm256_cvttpd_epi32(c), _mm_setzero_si128());
    if (swap) w = swap16(w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), w);
  }

  // The lanes with lo <= v < hi (NaN in none), one bit each.
  static unsigned in_range(R v, double lo, double hi) {
    const R ge = _mm256_cmp_pd(v, _mm256_set1_pd(lo), _CMP_GE_OQ);
    const R lt = _mm256_cmp_pd(v, _mm256_set1_pd(hi), _CMP_LT_OQ);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(ge, lt)));
  }
  // The lanes truncated to 32-bit integers (lanes outside the range give an
  // unspecified value).
  static void store_trunc_i32(std::int32_t* p, R v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(v));
  }

  static void transpose(R (&r)[N]) {
    const R t0 = _mm256_unpacklo_pd(r[0], r[1]);  // 00 10 02 12
    const R t1 = _mm256_unpackhi_pd(r[0], r[1]);  // 01 11 03 13
    const R t2 = _mm256_unpacklo_pd(r[2], r[3]);  // 20 30 22 32
    const R t3 = _mm256_unpackhi_pd(r[2], r[3]);  // 21 31 23 33
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

}  // namespace
