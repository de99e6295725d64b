// The 128-bit twin of the Sharpness row. Sixteen bytes of a row at a time:
// the nine neighbourhood rows loaded at ± one pixel, summed in 16-bit lanes,
// divided by 13 as ((S + 6) × 20,165) >> 18 (exact for every sum that
// occurs: 20,165 × 13 = 2^18 + 1 and S + 6 ≤ 3,321). Without a fused
// multiply-add the blend f (v − s) + s is formed in double lanes: the
// product is exact (24 by 9 significant bits), the sum's error is recovered
// exactly (two-sum) and the sum rounded to odd, so that the conversion to
// single precision rounds once, as the fused operation does (a sum rounded
// to odd in at least p + 2 bits rounds to nearest in p bits correctly).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/sharpness_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
namespace mavrel::compute::pool_cpu {
namespace {

MAVREL_TARGET_SSE41 inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// f × d + s rounded once to single precision, for two lanes of doubles
// holding integers d (|d| ≤ 255) and s.
MAVREL_TARGET_SSE41 inline __m128 fused2(__m128d f, __m128d d, __m128d s) {
  const __m128d a = _mm_mul_pd(f, d);  // exact
  const __m128d x = _mm_add_pd(a, s);
  const __m128d bv = _mm_sub_pd(x, a);
  const __m128d av = _mm_sub_pd(x, bv);
  const __m128d e = _mm_add_pd(_mm_sub_pd(a, av), _mm_sub_pd(s, bv));  // a + s = x + e exactly
  const __m128i bits = _mm_castpd_si128(x);
  const __m128i one = _mm_set1_epi64x(1);
  const __m128i inexact = _mm_castpd_si128(_mm_cmpneq_pd(e, _mm_setzero_pd()));
  const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
  // The odd neighbour lies towards e: away from zero when e has x's sign.
  const __m128i same_sign =
      _mm_cmpeq_epi64(_mm_srli_epi64(_mm_xor_si128(_mm_castpd_si128(e), bits), 63), _mm_setzero_si128());
  const __m128i step = _mm_blendv_epi8(_mm_set1_epi64x(-1), one, same_sign);
  const __m128i odd = _mm_add_epi64(bits, _mm_and_si128(step, _mm_and_si128(inexact, even)));
  return _mm_cvtpd_ps(_mm_castsi128_pd(odd));
}

// Four blends: to_byte of f × d + s for four 32-bit lanes of d and s.
MAVREL_TARGET_SSE41 inline __m128i blend4(__m128d f, __m128i d, __m128i s) {
  const __m128 lo = fused2(f, _mm_cvtepi32_pd(d), _mm_cvtepi32_pd(s));
  const __m128 hi = fused2(f, _mm_cvtepi32_pd(_mm_srli_si128(d, 8)), _mm_cvtepi32_pd(_mm_srli_si128(s, 8)));
  const __m128 r = _mm_movelh_ps(lo, hi);
  const __m128 clamped = _mm_min_ps(_mm_max_ps(r, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(clamped);
}

// Eight blends of 16-bit lanes (d signed, s unsigned) as eight 16-bit results.
MAVREL_TARGET_SSE41 inline __m128i blend8(__m128d f, __m128i d, __m128i s) {
  const __m128i r0 = blend4(f, _mm_cvtepi16_epi32(d), _mm_cvtepu16_epi32(s));
  const __m128i r1 = blend4(f, _mm_cvtepi16_epi32(_mm_srli_si128(d, 8)), _mm_cvtepu16_epi32(_mm_srli_si128(s, 8)));
  return _mm_packus_epi32(r0, r1);
}

struct Neighbourhood {
  __m128i lo;  // the centre's 16-bit lanes 0-7 and 8-15
  __m128i hi;
  __m128i sum_lo;  // the eight neighbours plus 5 × the centre plus 6
  __m128i sum_hi;
};

MAVREL_TARGET_SSE41 inline void add_bytes(__m128i v, __m128i& lo, __m128i& hi) {
  lo = _mm_add_epi16(lo, _mm_cvtepu8_epi16(v));
  hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, _mm_setzero_si128()));
}

MAVREL_TARGET_SSE41 inline void chunk(const std::uint8_t* m, std::size_t stride, std::size_t bpp, __m128d f,
                                      __m128i keep, std::uint8_t* out) {
  const std::uint8_t* u = m - stride;
  const std::uint8_t* d = m + stride;
  const __m128i centre = load16(m);
  __m128i lo = _mm_set1_epi16(6);
  __m128i hi = lo;
  add_bytes(load16(u - bpp), lo, hi);
  add_bytes(load16(u), lo, hi);
  add_bytes(load16(u + bpp), lo, hi);
  add_bytes(load16(m - bpp), lo, hi);
  add_bytes(load16(m + bpp), lo, hi);
  add_bytes(load16(d - bpp), lo, hi);
  add_bytes(load16(d), lo, hi);
  add_bytes(load16(d + bpp), lo, hi);
  const __m128i c_lo = _mm_cvtepu8_epi16(centre);
  const __m128i c_hi = _mm_unpackhi_epi8(centre, _mm_setzero_si128());
  lo = _mm_add_epi16(lo, _mm_mullo_epi16(c_lo, _mm_set1_epi16(5)));
  hi = _mm_add_epi16(hi, _mm_mullo_epi16(c_hi, _mm_set1_epi16(5)));
  const __m128i k = _mm_set1_epi16(20165);
  const __m128i s_lo = _mm_srli_epi16(_mm_mulhi_epu16(lo, k), 2);
  const __m128i s_hi = _mm_srli_epi16(_mm_mulhi_epu16(hi, k), 2);
  const __m128i r_lo = blend8(f, _mm_sub_epi16(c_lo, s_lo), s_lo);
  const __m128i r_hi = blend8(f, _mm_sub_epi16(c_hi, s_hi), s_hi);
  const __m128i r = _mm_packus_epi16(r_lo, r_hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_blendv_epi8(r, centre, keep));
}

}  // namespace

MAVREL_TARGET_SSE41 void sharpness_row_sse41(const SharpnessRows& c, std::size_t y, std::uint8_t* out) {
  const std::size_t bpp = c.bytes_per_pixel;
  const std::size_t stride = std::size_t{c.width} * bpp;
  const std::uint8_t* s = c.src + y * stride;
  const bool interior_row = y >= 1 && y + 1 < c.height && c.width >= 3;
  const std::size_t begin = bpp;
  const std::size_t end = interior_row ? (std::size_t{c.width} - 1) * bpp : 0;
  if (interior_row && end - begin < 16) return sharpness_row_scalar(c, y, out);
  std::memcpy(out, s, stride);
  if (!interior_row) return;
  // Lanes of the bands that keep their bytes; chunks start at whole pixels
  // (bpp divides 16 wherever a band is kept).
  alignas(16) std::uint8_t keep_bytes[16];
  for (std::size_t k = 0; k < 16; ++k) keep_bytes[k] = k % bpp >= c.bands ? 0xFF : 0x00;
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keep_bytes));
  const __m128d f = _mm_set1_pd(static_cast<double>(c.factor));
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) chunk(s + i, stride, bpp, f, keep, out + i);
  // The last bytes as a chunk ending at the last interior byte (it covers
  // bytes already written with the same values).
  if (i < end) chunk(s + end - 16, stride, bpp, f, keep, out + end - 16);
}

}  // namespace mavrel::compute::pool_cpu
#endif
