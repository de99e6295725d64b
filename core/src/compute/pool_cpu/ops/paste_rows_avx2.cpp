// The AVX2 twins of the paste rows: 32 pixels a repack step (in-lane byte
// shuffles, then dword permutes across the halves), 16 samples a 16-bit grey
// step; the blend through a mask by the masked-blend twin of this tier, over
// pieces of the row repacked onto the stack.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

constexpr std::size_t PIECE = 256;

MAVREL_TARGET_AVX2 inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
MAVREL_TARGET_AVX2 inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
MAVREL_TARGET_AVX2 inline __m256i dwords(int a, int b, int c, int d, int e, int f, int g, int h) {
  return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
}

// Thirty-two 4-byte pixels to their first three bytes: 128 bytes to 96. Each
// half of a shuffled vector holds three valid dwords (0-2 and 4-6).
MAVREL_TARGET_AVX2 inline void rgba_to_rgb_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i s0 = _mm256_shuffle_epi8(load(src), drop);
  const __m256i s1 = _mm256_shuffle_epi8(load(src + 32), drop);
  const __m256i s2 = _mm256_shuffle_epi8(load(src + 64), drop);
  const __m256i s3 = _mm256_shuffle_epi8(load(src + 96), drop);
  const __m256i o0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s0, dwords(0, 1, 2, 4, 5, 6, 0, 0)),
                                        _mm256_permutevar8x32_epi32(s1, dwords(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0);
  const __m256i o1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s1, dwords(2, 4, 5, 6, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(s2, dwords(0, 0, 0, 0, 0, 1, 2, 4)), 0xF0);
  const __m256i o2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s2, dwords(5, 6, 0, 0, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(s3, dwords(0, 0, 0, 1, 2, 4, 5, 6)), 0xFC);
  store(out, o0);
  store(out + 32, o1);
  store(out + 64, o2);
}

// Thirty-two 3-byte pixels with alpha 255: 96 bytes to 128. Dword permutes
// put each group of four pixels (three dwords) at the start of a half, then
// an in-lane shuffle spreads it over four dwords.
MAVREL_TARGET_AVX2 inline void rgb_to_rgba_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i in0 = load(src);
  const __m256i in1 = load(src + 32);
  const __m256i in2 = load(src + 64);
  const __m256i p0 = _mm256_permutevar8x32_epi32(in0, dwords(0, 1, 2, 0, 3, 4, 5, 0));
  const __m256i p1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(in0, dwords(6, 7, 0, 0, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(in1, dwords(0, 0, 0, 0, 1, 2, 3, 0)), 0x74);
  const __m256i p2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(in1, dwords(4, 5, 6, 0, 7, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(in2, dwords(0, 0, 0, 0, 0, 0, 1, 0)), 0x60);
  const __m256i p3 = _mm256_permutevar8x32_epi32(in2, dwords(2, 3, 4, 0, 5, 6, 7, 0));
  store(out, _mm256_or_si256(_mm256_shuffle_epi8(p0, spread), alpha));
  store(out + 32, _mm256_or_si256(_mm256_shuffle_epi8(p1, spread), alpha));
  store(out + 64, _mm256_or_si256(_mm256_shuffle_epi8(p2, spread), alpha));
  store(out + 96, _mm256_or_si256(_mm256_shuffle_epi8(p3, spread), alpha));
}

template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_AVX2 void repack(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) Step(src + A * i, out + B * i);
  if (i < n) {
    alignas(32) std::uint8_t ts[32 * A] = {}, to[32 * B];
    std::memcpy(ts, src + A * i, A * (n - i));
    Step(ts, to);
    std::memcpy(out + B * i, to, B * (n - i));
  }
}

template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_AVX2 void repack_paste(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                     std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  if (mask == nullptr) return repack<A, B, Step>(src, out, pixels);
  alignas(32) std::uint8_t piece[PIECE * B];
  for (std::size_t i = 0; i < pixels; i += PIECE) {
    const std::size_t k = std::min(PIECE, pixels - i);
    repack<A, B, Step>(src + A * i, piece, k);
    blend_mask_row_avx2(piece, dst + B * i, mask + i, out + B * i, k, B, premultiplied);
  }
}

// floor(x / 255) of 32-bit lanes below 2^24 (see the 128-bit twin).
MAVREL_TARGET_AVX2 inline __m256i div255(__m256i x) {
  const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(x), _mm256_set1_ps(1.0f / 255.0f)));
  const __m256i r = _mm256_sub_epi32(x, _mm256_sub_epi32(_mm256_slli_epi32(q, 8), q));
  const __m256i up = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, _mm256_set1_epi32(254)));
  return _mm256_add_epi32(up, _mm256_cmpgt_epi32(_mm256_setzero_si256(), r));
}

// a b + c e + k of 16-bit lanes as 32-bit lanes, the low and high words of
// each half (packus_epi32 puts them back in order).
MAVREL_TARGET_AVX2 inline __m256i sum_lo(__m256i a, __m256i b, __m256i c, __m256i e, __m256i k) {
  const __m256i p = _mm256_unpacklo_epi16(_mm256_mullo_epi16(a, b), _mm256_mulhi_epu16(a, b));
  const __m256i q = _mm256_unpacklo_epi16(_mm256_mullo_epi16(c, e), _mm256_mulhi_epu16(c, e));
  return _mm256_add_epi32(_mm256_add_epi32(p, q), k);
}
MAVREL_TARGET_AVX2 inline __m256i sum_hi(__m256i a, __m256i b, __m256i c, __m256i e, __m256i k) {
  const __m256i p = _mm256_unpackhi_epi16(_mm256_mullo_epi16(a, b), _mm256_mulhi_epu16(a, b));
  const __m256i q = _mm256_unpackhi_epi16(_mm256_mullo_epi16(c, e), _mm256_mulhi_epu16(c, e));
  return _mm256_add_epi32(_mm256_add_epi32(p, q), k);
}

// Sixteen samples.
template <Luma16Rule Rule>
MAVREL_TARGET_AVX2 inline void luma16_step(const std::uint16_t* src, const std::uint8_t* dst,
                                           const std::uint8_t* mask, std::uint8_t* out) {
  const __m256i s = load(src);
  const __m256i d = load(dst);
  const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
  __m256i v;
  if constexpr (Rule == Luma16Rule::Bilevel) {
    v = _mm256_blendv_epi8(s, d, _mm256_cmpeq_epi16(w, _mm256_setzero_si256()));
  } else {
    const __m256i iw = _mm256_sub_epi16(_mm256_set1_epi16(255), w);
    const __m256i k = _mm256_set1_epi32(127);
    const __m256i sm = Rule == Luma16Rule::Straight ? s : _mm256_setzero_si256();
    const __m256i q = _mm256_packus_epi32(div255(sum_lo(sm, w, d, iw, k)), div255(sum_hi(sm, w, d, iw, k)));
    v = Rule == Luma16Rule::Straight ? q : _mm256_add_epi16(s, q);
  }
  store(out, v);
}

template <Luma16Rule Rule>
MAVREL_TARGET_AVX2 void luma16_row(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                   std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) luma16_step<Rule>(src + i, dst + 2 * i, mask + i, out + 2 * i);
  if (i < n) {
    alignas(32) std::uint16_t ts[16] = {};
    alignas(32) std::uint8_t td[32] = {}, tm[16] = {}, to[32];
    std::memcpy(ts, src + i, 2 * (n - i));
    std::memcpy(td, dst + 2 * i, 2 * (n - i));
    std::memcpy(tm, mask + i, n - i);
    luma16_step<Rule>(ts, td, tm, to);
    std::memcpy(out + 2 * i, to, 2 * (n - i));
  }
}

}  // namespace

MAVREL_TARGET_AVX2 void rgba_into_rgb_row_avx2(const std::uint8_t* src, const std::uint8_t* dst,
                                               const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                               bool premultiplied) {
  repack_paste<4, 3, rgba_to_rgb_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_AVX2 void rgb_into_rgba_row_avx2(const std::uint8_t* src, const std::uint8_t* dst,
                                               const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                               bool premultiplied) {
  repack_paste<3, 4, rgb_to_rgba_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_AVX2 void luma16_paste_row_avx2(const std::uint16_t* src, const std::uint8_t* dst,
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
