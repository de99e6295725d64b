// The 128-bit twins (SSSE3/SSE4.1) of the paste rows: 16 pixels a repack
// step (four 16-byte shuffles), 8 samples a 16-bit grey step; the blend
// through a mask by the masked-blend twin of this tier, over pieces of the
// row repacked onto the stack.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Pixels repacked onto the stack at a time before their blend.
constexpr std::size_t PIECE = 256;

MAVREL_TARGET_SSE41 inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
MAVREL_TARGET_SSE41 inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Sixteen 4-byte pixels to their first three bytes: 64 bytes to 48.
MAVREL_TARGET_SSE41 inline void rgba_to_rgb_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i a = _mm_shuffle_epi8(load(src), drop);
  const __m128i b = _mm_shuffle_epi8(load(src + 16), drop);
  const __m128i c = _mm_shuffle_epi8(load(src + 32), drop);
  const __m128i d = _mm_shuffle_epi8(load(src + 48), drop);
  store(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
  store(out + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
  store(out + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
}

// Sixteen 3-byte pixels with alpha 255: 48 bytes to 64.
MAVREL_TARGET_SSE41 inline void rgb_to_rgba_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i in0 = load(src);
  const __m128i in1 = load(src + 16);
  const __m128i in2 = load(src + 32);
  store(out, _mm_or_si128(_mm_shuffle_epi8(in0, spread), alpha));
  store(out + 16, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in1, in0, 12), spread), alpha));
  store(out + 32, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in2, in1, 8), spread), alpha));
  store(out + 48, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(in2, 4), spread), alpha));
}

// n pixels of A bytes to B bytes by Step, 16 a step; the last ones on
// zero-padded copies.
template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_SSE41 void repack(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) Step(src + A * i, out + B * i);
  if (i < n) {
    alignas(16) std::uint8_t ts[16 * A] = {}, to[16 * B];
    std::memcpy(ts, src + A * i, A * (n - i));
    Step(ts, to);
    std::memcpy(out + B * i, to, B * (n - i));
  }
}

template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_SSE41 void repack_paste(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                      std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  if (mask == nullptr) return repack<A, B, Step>(src, out, pixels);
  alignas(16) std::uint8_t piece[PIECE * B];
  for (std::size_t i = 0; i < pixels; i += PIECE) {
    const std::size_t k = std::min(PIECE, pixels - i);
    repack<A, B, Step>(src + A * i, piece, k);
    blend_mask_row_sse41(piece, dst + B * i, mask + i, out + B * i, k, B, premultiplied);
  }
}

// floor(x / 255) of four 32-bit lanes below 2^24: the single-precision
// estimate is within one of the quotient; the remainder corrects it.
MAVREL_TARGET_SSE41 inline __m128i div255(__m128i x) {
  const __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(1.0f / 255.0f)));
  const __m128i r = _mm_sub_epi32(x, _mm_sub_epi32(_mm_slli_epi32(q, 8), q));
  const __m128i up = _mm_sub_epi32(q, _mm_cmpgt_epi32(r, _mm_set1_epi32(254)));
  return _mm_add_epi32(up, _mm_cmpgt_epi32(_mm_setzero_si128(), r));
}

// a b + c e + k of eight 16-bit lanes, as two vectors of four 32-bit lanes.
MAVREL_TARGET_SSE41 inline __m128i sum_lo(__m128i a, __m128i b, __m128i c, __m128i e, __m128i k) {
  const __m128i p = _mm_unpacklo_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epu16(a, b));
  const __m128i q = _mm_unpacklo_epi16(_mm_mullo_epi16(c, e), _mm_mulhi_epu16(c, e));
  return _mm_add_epi32(_mm_add_epi32(p, q), k);
}
MAVREL_TARGET_SSE41 inline __m128i sum_hi(__m128i a, __m128i b, __m128i c, __m128i e, __m128i k) {
  const __m128i p = _mm_unpackhi_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epu16(a, b));
  const __m128i q = _mm_unpackhi_epi16(_mm_mullo_epi16(c, e), _mm_mulhi_epu16(c, e));
  return _mm_add_epi32(_mm_add_epi32(p, q), k);
}

// Eight samples.
template <Luma16Rule Rule>
MAVREL_TARGET_SSE41 inline void luma16_step(const std::uint16_t* src, const std::uint8_t* dst,
                                            const std::uint8_t* mask, std::uint8_t* out) {
  const __m128i s = load(src);
  const __m128i d = load(dst);
  const __m128i w = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask)));
  __m128i v;
  if constexpr (Rule == Luma16Rule::Bilevel) {
    v = _mm_blendv_epi8(s, d, _mm_cmpeq_epi16(w, _mm_setzero_si128()));
  } else {
    const __m128i iw = _mm_sub_epi16(_mm_set1_epi16(255), w);
    const __m128i k = _mm_set1_epi32(127);
    const __m128i z = _mm_setzero_si128();
    // The straight rule's s m term; the premultiplied one adds s afterwards.
    const __m128i sm = Rule == Luma16Rule::Straight ? s : z;
    const __m128i q = _mm_packus_epi32(div255(sum_lo(sm, w, d, iw, k)), div255(sum_hi(sm, w, d, iw, k)));
    v = Rule == Luma16Rule::Straight ? q : _mm_add_epi16(s, q);
  }
  store(out, v);
}

template <Luma16Rule Rule>
MAVREL_TARGET_SSE41 void luma16_row(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                    std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) luma16_step<Rule>(src + i, dst + 2 * i, mask + i, out + 2 * i);
  if (i < n) {
    alignas(16) std::uint16_t ts[8] = {};
    alignas(16) std::uint8_t td[16] = {}, tm[8] = {}, to[16];
    std::memcpy(ts, src + i, 2 * (n - i));
    std::memcpy(td, dst + 2 * i, 2 * (n - i));
    std::memcpy(tm, mask + i, n - i);
    luma16_step<Rule>(ts, td, tm, to);
    std::memcpy(out + 2 * i, to, 2 * (n - i));
  }
}

}  // namespace

MAVREL_TARGET_SSE41 void rgba_into_rgb_row_sse41(const std::uint8_t* src, const std::uint8_t* dst,
                                                 const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                                 bool premultiplied) {
  repack_paste<4, 3, rgba_to_rgb_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_SSE41 void rgb_into_rgba_row_sse41(const std::uint8_t* src, const std::uint8_t* dst,
                                                 const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                                 bool premultiplied) {
  repack_paste<3, 4, rgb_to_rgba_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_SSE41 void luma16_paste_row_sse41(const std::uint16_t* src, const std::uint8_t* dst,
                                                const std::uint8_t* mask, std::uint8_t* out, std::size_t samples,
                                                Luma16Rule rule) {
  switch (rule) {
    case Luma16Rule::Bilevel: return luma16_row<Luma16Rule::Bilevel>(src, dst, mask, out, samples);
    case Luma16Rule::Premultiplied: return luma16_row<Luma16Rule::Premultiplied>(src, dst, mask, out, samples);
    default: return luma16_row<Luma16Rule::Straight>(src, dst, mask, out, samples);
  }
}

}  // namespace mavrel::compute::pool_cpu
#endif
