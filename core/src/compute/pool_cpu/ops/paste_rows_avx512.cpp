// The AVX-512 twins (F, BW) of the paste rows: 64 pixels a repack step
// (in-lane byte shuffles, then two-source dword permutes), 32 samples a
// 16-bit grey step with masked loads and stores for the last ones; the blend
// through a mask by the masked-blend twin of this tier, over pieces of the
// row repacked onto the stack.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"

// GCC 12's AVX-512 intrinsics pass a deliberately undefined register as the
// unused source of their unmasked forms, which its own
// -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace mavrel::compute::pool_cpu {
namespace {

constexpr std::size_t PIECE = 256;

MAVREL_TARGET_AVX512 inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }
MAVREL_TARGET_AVX512 inline void store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
MAVREL_TARGET_AVX512 inline __m512i dwords(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8,
                                           int a9, int a10, int a11, int a12, int a13, int a14, int a15) {
  return _mm512_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}
MAVREL_TARGET_AVX512 inline __m512i lanes(__m128i v) { return _mm512_broadcast_i32x4(v); }

// Sixty-four 4-byte pixels to their first three bytes: 256 bytes to 192.
// Each lane of a shuffled vector holds three valid dwords (0-2, 4-6, 8-10,
// 12-14); an index of 16 or more takes the permute's second vector.
MAVREL_TARGET_AVX512 inline void rgba_to_rgb_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m512i drop = lanes(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m512i s0 = _mm512_shuffle_epi8(load(src), drop);
  const __m512i s1 = _mm512_shuffle_epi8(load(src + 64), drop);
  const __m512i s2 = _mm512_shuffle_epi8(load(src + 128), drop);
  const __m512i s3 = _mm512_shuffle_epi8(load(src + 192), drop);
  store(out, _mm512_permutex2var_epi32(s0, dwords(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20), s1));
  store(out + 64,
        _mm512_permutex2var_epi32(s1, dwords(5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25), s2));
  store(out + 128,
        _mm512_permutex2var_epi32(s2, dwords(10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30), s3));
}

// Sixty-four 3-byte pixels with alpha 255: 192 bytes to 256. Dword permutes
// put each group of four pixels (three dwords) at the start of a lane, then
// an in-lane shuffle spreads it over four dwords.
MAVREL_TARGET_AVX512 inline void rgb_to_rgba_step(const std::uint8_t* src, std::uint8_t* out) {
  const __m512i spread = lanes(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
  const __m512i in0 = load(src);
  const __m512i in1 = load(src + 64);
  const __m512i in2 = load(src + 128);
  const __m512i p0 = _mm512_permutexvar_epi32(dwords(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), in0);
  const __m512i p1 =
      _mm512_permutex2var_epi32(in0, dwords(12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0), in1);
  const __m512i p2 =
      _mm512_permutex2var_epi32(in1, dwords(8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0), in2);
  const __m512i p3 = _mm512_permutexvar_epi32(dwords(4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0), in2);
  store(out, _mm512_or_si512(_mm512_shuffle_epi8(p0, spread), alpha));
  store(out + 64, _mm512_or_si512(_mm512_shuffle_epi8(p1, spread), alpha));
  store(out + 128, _mm512_or_si512(_mm512_shuffle_epi8(p2, spread), alpha));
  store(out + 192, _mm512_or_si512(_mm512_shuffle_epi8(p3, spread), alpha));
}

template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_AVX512 void repack(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) Step(src + A * i, out + B * i);
  if (i < n) {
    alignas(64) std::uint8_t ts[64 * A] = {}, to[64 * B];
    std::memcpy(ts, src + A * i, A * (n - i));
    Step(ts, to);
    std::memcpy(out + B * i, to, B * (n - i));
  }
}

template <std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
MAVREL_TARGET_AVX512 void repack_paste(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                       std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  if (mask == nullptr) return repack<A, B, Step>(src, out, pixels);
  alignas(64) std::uint8_t piece[PIECE * B];
  for (std::size_t i = 0; i < pixels; i += PIECE) {
    const std::size_t k = std::min(PIECE, pixels - i);
    repack<A, B, Step>(src + A * i, piece, k);
    blend_mask_row_avx512(piece, dst + B * i, mask + i, out + B * i, k, B, premultiplied);
  }
}

// floor(x / 255) of 32-bit lanes below 2^24 (see the 128-bit twin).
MAVREL_TARGET_AVX512 inline __m512i div255(__m512i x) {
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(x), _mm512_set1_ps(1.0f / 255.0f)));
  const __m512i r = _mm512_sub_epi32(x, _mm512_sub_epi32(_mm512_slli_epi32(q, 8), q));
  const __m512i up = _mm512_mask_add_epi32(q, _mm512_cmpgt_epi32_mask(r, _mm512_set1_epi32(254)), q, one);
  return _mm512_mask_sub_epi32(up, _mm512_cmpgt_epi32_mask(_mm512_setzero_si512(), r), up, one);
}

MAVREL_TARGET_AVX512 inline __m512i sum_lo(__m512i a, __m512i b, __m512i c, __m512i e, __m512i k) {
  const __m512i p = _mm512_unpacklo_epi16(_mm512_mullo_epi16(a, b), _mm512_mulhi_epu16(a, b));
  const __m512i q = _mm512_unpacklo_epi16(_mm512_mullo_epi16(c, e), _mm512_mulhi_epu16(c, e));
  return _mm512_add_epi32(_mm512_add_epi32(p, q), k);
}
MAVREL_TARGET_AVX512 inline __m512i sum_hi(__m512i a, __m512i b, __m512i c, __m512i e, __m512i k) {
  const __m512i p = _mm512_unpackhi_epi16(_mm512_mullo_epi16(a, b), _mm512_mulhi_epu16(a, b));
  const __m512i q = _mm512_unpackhi_epi16(_mm512_mullo_epi16(c, e), _mm512_mulhi_epu16(c, e));
  return _mm512_add_epi32(_mm512_add_epi32(p, q), k);
}

// `n` ≤ 32 samples, masked past the row.
template <Luma16Rule Rule>
MAVREL_TARGET_AVX512 inline void luma16_step(const std::uint16_t* src, const std::uint8_t* dst,
                                             const std::uint8_t* mask, std::uint8_t* out, std::size_t n) {
  const __mmask32 k = n >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((std::uint64_t{1} << n) - 1);
  const __m512i s = _mm512_maskz_loadu_epi16(k, src);
  const __m512i d = _mm512_maskz_loadu_epi16(k, dst);
  const __m512i w = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(k, mask));
  __m512i v;
  if constexpr (Rule == Luma16Rule::Bilevel) {
    v = _mm512_mask_blend_epi16(_mm512_cmpeq_epi16_mask(w, _mm512_setzero_si512()), s, d);
  } else {
    const __m512i iw = _mm512_sub_epi16(_mm512_set1_epi16(255), w);
    const __m512i c = _mm512_set1_epi32(127);
    const __m512i sm = Rule == Luma16Rule::Straight ? s : _mm512_setzero_si512();
    const __m512i q = _mm512_packus_epi32(div255(sum_lo(sm, w, d, iw, c)), div255(sum_hi(sm, w, d, iw, c)));
    v = Rule == Luma16Rule::Straight ? q : _mm512_add_epi16(s, q);
  }
  _mm512_mask_storeu_epi16(out, k, v);
}

template <Luma16Rule Rule>
MAVREL_TARGET_AVX512 void luma16_row(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                     std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 32) {
    luma16_step<Rule>(src + i, dst + 2 * i, mask + i, out + 2 * i, std::min<std::size_t>(32, n - i));
  }
}

}  // namespace

MAVREL_TARGET_AVX512 void rgba_into_rgb_row_avx512(const std::uint8_t* src, const std::uint8_t* dst,
                                                   const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                                   bool premultiplied) {
  repack_paste<4, 3, rgba_to_rgb_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_AVX512 void rgb_into_rgba_row_avx512(const std::uint8_t* src, const std::uint8_t* dst,
                                                   const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                                   bool premultiplied) {
  repack_paste<3, 4, rgb_to_rgba_step>(src, dst, mask, out, pixels, premultiplied);
}

MAVREL_TARGET_AVX512 void luma16_paste_row_avx512(const std::uint16_t* src, const std::uint8_t* dst,
                                                  const std::uint8_t* mask, std::uint8_t* out, std::size_t samples,
                                                  Luma16Rule rule) {
  switch (rule) {
    case Luma16Rule::Bilevel: return luma16_row<Luma16Rule::Bilevel>(src, dst, mask, out, samples);
    case Luma16Rule::Premultiplied: return luma16_row<Luma16Rule::Premultiplied>(src, dst, mask, out, samples);
    default: return luma16_row<Luma16Rule::Straight>(src, dst, mask, out, samples);
  }
}

}  // namespace mavrel::compute::pool_cpu

#pragma GCC diagnostic pop
#endif
