// The unpremultiplication of eight RGBA pixels in one vector, shared by the
// alpha conversion runs and the resampler's output rows, which unpremultiply
// a row's bytes while they are still in registers.
#pragma once

#include <immintrin.h>

#include "support/simd_targets.hpp"

namespace mavrel::raster {

// One colour channel of eight pixels (in 32-bit lanes) times their factors,
// truncated.
MAVREL_TARGET_AVX2 inline __m256i unpremultiplied_channel_avx2(__m256i c, __m256 r) {
  return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(c), r));
}

// Every colour byte c of a pixel with alpha a != 0 becomes
// min(c * 255 / a, 255) (truncating); alpha, and the colours of pixels of
// alpha 0, are kept. One division per pixel: r = 255 / a in single precision,
// raised by two units in the last place, lies above 255 / a by a relative
// 2^-24 to 2^-21.6. The rounded product c * r is then at least
// n = c * 255 / a where n is an integer (the rounding is monotone and n
// exact), and above n by less than n * 2^-21.3 <= 65,025 / a * 2^-21.3 <
// 0.03 / a elsewhere, while the next integer is at least 1 / a away; so the
// truncated product is floor(n). The exhaustive test over every (c, a) pins
// this. Products from 256 up saturate to 255.
//
// Each pixel in its 32-bit lane, each colour channel taken out by a shift and
// a mask, scaled by the pixel's factor; the saturating packs clamp the
// channel planes to bytes and one byte shuffle interleaves them again.
MAVREL_TARGET_AVX2 inline __m256i unpremultiply_rgba8_avx2(__m256i v) {
  const __m256i byte = _mm256_set1_epi32(255);
  const __m256i a = _mm256_srli_epi32(v, 24);
  const __m256 q = _mm256_div_ps(_mm256_set1_ps(255.0f), _mm256_cvtepi32_ps(a));
  const __m256 r = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(q), _mm256_set1_epi32(2)));
  const __m256i c0 = unpremultiplied_channel_avx2(_mm256_and_si256(v, byte), r);
  const __m256i c1 = unpremultiplied_channel_avx2(_mm256_and_si256(_mm256_srli_epi32(v, 8), byte), r);
  const __m256i c2 = unpremultiplied_channel_avx2(_mm256_and_si256(_mm256_srli_epi32(v, 16), byte), r);
  // Per 128-bit lane: the bytes of channel 0 of its four pixels, then of
  // channels 1, 2 and alpha.
  const __m256i planes = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, a));
  const __m256i out = _mm256_shuffle_epi8(planes, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                                                   0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  // Alpha 0 gives an infinite factor; those pixels are kept as they are.
  return _mm256_blendv_epi8(out, v, _mm256_cmpeq_epi32(a, _mm256_setzero_si256()));
}

}  // namespace mavrel::raster
