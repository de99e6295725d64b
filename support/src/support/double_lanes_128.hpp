#pragma once
// Two double lanes in a 128-bit register (SSE4.1), for kernels that repeat
// a scalar double-precision sum lane by lane and must give its bits: the
// lanes trait of the 128-bit twins. Include it after
// MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41), once per file; everything
// here lives in the file's anonymous namespace, so that nothing compiled for
// one tier is shared with code compiled for another.
//
// The tier has no fused multiply-add: `fma` forms a × b + c rounded once
// from the exact product (Dekker's split), the exact sum of its high part
// with c (two-sum) and the sum of the two error terms rounded to odd, so
// that the last addition rounds to nearest exactly as the fused operation
// does. That holds where no step overflows or underflows; lanes outside that
// range (tiny or huge factors, infinities, NaN, a zero result whose sign the
// construction does not keep) are computed with std::fma.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

struct Lanes128d {
  using R = __m128d;
  static constexpr std::size_t N = 2;

  static R zero() { return _mm_setzero_pd(); }
  static R set1(double v) { return _mm_set1_pd(v); }
  static R load(const double* p) { return _mm_load_pd(p); }
  static R loadu(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, R v) { _mm_store_pd(p, v); }
  static void storeu(double* p, R v) { _mm_storeu_pd(p, v); }
  static R add(R a, R b) { return _mm_add_pd(a, b); }
  static R sub(R a, R b) { return _mm_sub_pd(a, b); }
  static R mul(R a, R b) { return _mm_mul_pd(a, b); }
  static R div(R a, R b) { return _mm_div_pd(a, b); }

  // |v| in [2^-400, 2^400] or v = ±0: the split and the partial products of
  // the exact product stay normal and finite.
  static __m128d moderate(__m128d v) {
    const __m128d m = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    const __m128d in = _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(0x1p-400)), _mm_cmple_pd(m, _mm_set1_pd(0x1p400)));
    return _mm_or_pd(in, _mm_cmpeq_pd(m, _mm_setzero_pd()));
  }

  // a × b + c rounded once (see the file comment).
  static R fma(R a, R b, R c) {
    const R p = _mm_mul_pd(a, b);
    const R split = _mm_set1_pd(134217729.0);  // 2^27 + 1
    R t = _mm_mul_pd(a, split);
    const R ah = _mm_sub_pd(t, _mm_sub_pd(t, a));
    const R al = _mm_sub_pd(a, ah);
    t = _mm_mul_pd(b, split);
    const R bh = _mm_sub_pd(t, _mm_sub_pd(t, b));
    const R bl = _mm_sub_pd(b, bh);
    // a × b = p + pe exactly.
    const R pe =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(ah, bh), p), _mm_mul_pd(ah, bl)), _mm_mul_pd(al, bh)),
                   _mm_mul_pd(al, bl));
    // c + p = th + tl exactly.
    const R th = _mm_add_pd(c, p);
    const R tb = _mm_sub_pd(th, c);
    const R tl = _mm_add_pd(_mm_sub_pd(c, _mm_sub_pd(th, tb)), _mm_sub_pd(p, tb));
    // tl + pe rounded to odd: rounded to nearest, then moved one step towards
    // the error where the error is not zero and the last bit is even.
    const R s = _mm_add_pd(tl, pe);
    const R sb = _mm_sub_pd(s, tl);
    const R se = _mm_add_pd(_mm_sub_pd(tl, _mm_sub_pd(s, sb)), _mm_sub_pd(pe, sb));
    const __m128i bits = _mm_castpd_si128(s);
    const __m128i one = _mm_set1_epi64x(1);
    const __m128i inexact = _mm_castpd_si128(_mm_cmpneq_pd(se, _mm_setzero_pd()));
    const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
    const __m128i same_sign =
        _mm_cmpeq_epi64(_mm_srli_epi64(_mm_xor_si128(_mm_castpd_si128(se), bits), 63), _mm_setzero_si128());
    const __m128i step = _mm_blendv_epi8(_mm_set1_epi64x(-1), one, same_sign);
    const R odd = _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(step, _mm_and_si128(inexact, even))));
    R z = _mm_add_pd(th, odd);
    const __m128d cm = _mm_andnot_pd(_mm_set1_pd(-0.0), c);
    const __m128d c_ok =
        _mm_or_pd(_mm_and_pd(_mm_cmple_pd(cm, _mm_set1_pd(0x1p1000)), _mm_cmpge_pd(cm, _mm_set1_pd(0x1p-900))),
                  _mm_cmpeq_pd(cm, _mm_setzero_pd()));
    const __m128d ok =
        _mm_and_pd(_mm_and_pd(moderate(a), moderate(b)), _mm_and_pd(c_ok, _mm_cmpneq_pd(z, _mm_setzero_pd())));
    const int good = _mm_movemask_pd(ok);
    if (good != 3) [[unlikely]] {
      alignas(16) double av[2], bv[2], cv[2], zv[2];
      _mm_store_pd(av, a);
      _mm_store_pd(bv, b);
      _mm_store_pd(cv, c);
      _mm_store_pd(zv, z);
      for (int i = 0; i < 2; ++i) {
        if ((good & (1 << i)) == 0) zv[i] = std::fma(av[i], bv[i], cv[i]);
      }
      z = _mm_load_pd(zv);
    }
    return z;
  }

  // Lanes from two consecutive samples.
  static R from_f32(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static R from_i32(const std::int32_t* p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static R from_u16(const std::uint16_t* p, bool swap) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    __m128i w = _mm_cvtsi32_si128(static_cast<int>(v));
    if (swap) w = _mm_or_si128(_mm_srli_epi16(w, 8), _mm_slli_epi16(w, 8));
    return _mm_cvtepi32_pd(_mm_cvtepu16_epi32(w));
  }

  // Two samples stored from the lanes: rounded to single precision; half
  // away from zero into the signed 32-bit range (NaN 0); half away from zero
  // into [0, 65535] (NaN 0), bytes swapped on request.
  static void store_f32(float* p, R v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
  }
  // v + 0.5 where v >= 0, else v - 0.5.
  static R half_away(R v) {
    const R pos = _mm_cmpge_pd(v, _mm_setzero_pd());
    return _mm_add_pd(v, _mm_blendv_pd(_mm_set1_pd(-0.5), _mm_set1_pd(0.5), pos));
  }
  static void store_i32(std::int32_t* p, R v) {
    const R t = half_away(v);
    const R c = _mm_min_pd(_mm_max_pd(t, _mm_set1_pd(-2147483648.0)), _mm_set1_pd(2147483647.0));
    // The two results in the low 32-bit lanes, NaN lanes cleared.
    const __m128i ordered = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpord_pd(t, t)), _MM_SHUFFLE(0, 0, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_and_si128(_mm_cvttpd_epi32(c), ordered));
  }
  static void store_u16(std::uint16_t* p, R v, bool swap) {
    const R t = half_away(v);
    // max(t, 0) gives 0 for NaN.
    const R c = _mm_min_pd(_mm_max_pd(t, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    __m128i w = _mm_packus_epi32(_mm_cvttpd_epi32(c), _mm_setzero_si128());
    if (swap) w = _mm_or_si128(_mm_srli_epi16(w, 8), _mm_slli_epi16(w, 8));
    const auto v32 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(w));
    std::memcpy(p, &v32, 4);
  }

  // The lanes with lo <= v < hi (NaN in none), one bit each.
  static unsigned in_range(R v, double lo, double hi) {
    return static_cast<unsigned>(
        _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(v, _mm_set1_pd(lo)), _mm_cmplt_pd(v, _mm_set1_pd(hi)))));
  }
  // The lanes truncated to 32-bit integers (lanes outside the range give an
  // unspecified value).
  static void store_trunc_i32(std::int32_t* p, R v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_cvttpd_epi32(v));
  }

  // r[i] lane j <-> r[j] lane i.
  static void transpose(R (&r)[N]) {
    const R a = _mm_unpacklo_pd(r[0], r[1]);
    const R b = _mm_unpackhi_pd(r[0], r[1]);
    r[0] = a;
    r[1] = b;
  }
};

}  // namespace
