// The 128-bit twins (SSE4.1) of the masked blend and of the blend by a
// factor.
//
// The masked blend: sixteen pixels a step, the weights spread over each
// pixel's bytes by byte shuffles, the blend in 16-bit lanes; the last pixels
// take the same step on zero-padded copies.
//
// The blend by a factor, for processors without a fused multiply-add: a + f (b − a) in double lanes, where the
// product is exact (a float times an integer of at most nine bits) and the
// sum is rounded to odd (rounded to nearest, then, when inexact and even,
// moved one unit toward the exact value, which TwoSum gives), so that the
// one conversion to single precision rounds as the fused operation does.
// Sixteen bytes a step; the last n mod 16 bytes take the same step on
// zero-padded copies.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/mask_spread.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// a + f (b − a) for the two double lanes, rounded to odd.
MAVREL_TARGET_SSE41 inline __m128d fused_pair(__m128d a, __m128d b, __m128d f) {
  const __m128d p = _mm_mul_pd(f, _mm_sub_pd(b, a));
  const __m128d s = _mm_add_pd(p, a);
  const __m128d bb = _mm_sub_pd(s, p);
  const __m128d e = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(a, bb));
  // Inexact (a finite, non-zero error) with an even last bit: one unit up
  // in magnitude when the error has the sum's sign, one unit down otherwise.
  const __m128d inexact = _mm_and_pd(_mm_cmpneq_pd(e, _mm_setzero_pd()), _mm_cmpord_pd(e, e));
  const __m128i bits = _mm_castpd_si128(s);
  const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, _mm_set1_epi64x(1)), _mm_setzero_si128());
  const __m128i opposite = _mm_srli_epi64(_mm_xor_si128(_mm_castpd_si128(e), bits), 63);
  const __m128i step = _mm_sub_epi64(_mm_set1_epi64x(1), _mm_slli_epi64(opposite, 1));
  const __m128i move = _mm_and_si128(step, _mm_and_si128(even, _mm_castpd_si128(inexact)));
  return _mm_castsi128_pd(_mm_add_epi64(bits, move));
}

// Four results as 32-bit lanes: the sum in single precision, max(v, 0)
// (its second operand, 0, for a NaN lane), min(., 255), truncated.
MAVREL_TARGET_SSE41 inline __m128i blend_quad(__m128i a32, __m128i b32, __m128d f) {
  const __m128d lo = fused_pair(_mm_cvtepi32_pd(a32), _mm_cvtepi32_pd(b32), f);
  const __m128d hi = fused_pair(_mm_cvtepi32_pd(_mm_srli_si128(a32, 8)), _mm_cvtepi32_pd(_mm_srli_si128(b32, 8)), f);
  const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

MAVREL_TARGET_SSE41 inline __m128i blend_step(__m128i a, __m128i b, __m128d f) {
  __m128i q[4];
  for (int k = 0; k < 4; ++k) {
    q[k] = blend_quad(_mm_cvtepu8_epi32(a), _mm_cvtepu8_epi32(b), f);
    a = _mm_srli_si128(a, 4);
    b = _mm_srli_si128(b, 4);
  }
  return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

// Eight byte results in 16-bit lanes: (s w + d (255 − w) + 127) / 255 (the
// sum is at most 65,152; the division the exact (v × 32,897) >> 23), or for
// a premultiplied weight (s + p) mod 256 with t = d (255 − w) + 128 and
// p = (t + (t >> 8)) >> 8.
template <bool Premultiplied>
MAVREL_TARGET_SSE41 inline __m128i blend_words(__m128i s, __m128i d, __m128i w) {
  const __m128i iw = _mm_sub_epi16(_mm_set1_epi16(255), w);
  if constexpr (Premultiplied) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, iw), _mm_set1_epi16(128));
    const __m128i p = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    return _mm_and_si128(_mm_add_epi16(s, p), _mm_set1_epi16(0xFF));
  } else {
    const __m128i v =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s, w), _mm_mullo_epi16(d, iw)), _mm_set1_epi16(127));
    return _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<short>(32897))), 7);
  }
}

template <bool Premultiplied>
MAVREL_TARGET_SSE41 inline __m128i blend_bytes16(__m128i s, __m128i d, __m128i w) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = blend_words<Premultiplied>(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(d, z), _mm_unpacklo_epi8(w, z));
  const __m128i hi = blend_words<Premultiplied>(_mm_unpackhi_epi8(s, z), _mm_unpackhi_epi8(d, z), _mm_unpackhi_epi8(w, z));
  return _mm_packus_epi16(lo, hi);
}

MAVREL_TARGET_SSE41 inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Sixteen pixels of C bytes through their sixteen weights.
template <bool Premultiplied, std::size_t C>
MAVREL_TARGET_SSE41 inline void mask_step(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                          std::uint8_t* out) {
  const __m128i m = load16(mask);
  for (std::size_t j = 0; j < C; ++j) {
    const __m128i w = _mm_shuffle_epi8(m, load16(MASK_SPREAD16[C][j].data()));
    const __m128i v = blend_bytes16<Premultiplied>(load16(src + 16 * j), load16(dst + 16 * j), w);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), v);
  }
}

template <bool Premultiplied, std::size_t C>
MAVREL_TARGET_SSE41 void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                  std::uint8_t* out, std::size_t pixels) {
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) mask_step<Premultiplied, C>(src + i * C, dst + i * C, mask + i, out + i * C);
  if (i < pixels) {
    const std::size_t n = (pixels - i) * C;
    alignas(16) std::uint8_t ts[64] = {}, td[64] = {}, tm[16] = {}, to[64];
    std::memcpy(ts, src + i * C, n);
    std::memcpy(td, dst + i * C, n);
    std::memcpy(tm, mask + i, pixels - i);
    mask_step<Premultiplied, C>(ts, td, tm, to);
    std::memcpy(out + i * C, to, n);
  }
}

template <bool Premultiplied>
MAVREL_TARGET_SSE41 void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                  std::uint8_t* out, std::size_t pixels, std::size_t c) {
  switch (c) {
    case 1: return mask_row<Premultiplied, 1>(src, dst, mask, out, pixels);
    case 2: return mask_row<Premultiplied, 2>(src, dst, mask, out, pixels);
    case 3: return mask_row<Premultiplied, 3>(src, dst, mask, out, pixels);
    default: return mask_row<Premultiplied, 4>(src, dst, mask, out, pixels);
  }
}

}  // namespace

MAVREL_TARGET_SSE41 void blend_mask_row_sse41(const std::uint8_t* src, const std::uint8_t* dst,
                                              const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                              std::size_t channels, bool premultiplied) {
  if (premultiplied) {
    mask_row<true>(src, dst, mask, out, pixels, channels);
  } else {
    mask_row<false>(src, dst, mask, out, pixels, channels);
  }
}

MAVREL_TARGET_SSE41 void blend_factor_row_sse41(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                                                std::size_t n, float f) {
  const __m128d vf = _mm_set1_pd(static_cast<double>(f));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), blend_step(x, y, vf));
  }
  if (i < n) {
    alignas(16) std::uint8_t ta[16] = {}, tb[16] = {}, to[16];
    std::memcpy(ta, a + i, n - i);
    std::memcpy(tb, b + i, n - i);
    _mm_store_si128(reinterpret_cast<__m128i*>(to),
                    blend_step(_mm_load_si128(reinterpret_cast<const __m128i*>(ta)),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(tb)), vf));
    std::memcpy(out + i, to, n - i);
  }
}

}  // namespace mavrel::compute::pool_cpu
#endif
