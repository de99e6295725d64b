// The exact byte blend of sixteen lanes, shared by the vector twins of the
// blend rows and of the text coverage rows.
#pragma once

#include <immintrin.h>

#include "support/simd_targets.hpp"

namespace mavrel::raster {

// (s × w + d × (255 − w) + 127) / 255 of 16 byte lanes, in 16-bit lanes: the
// sum is at most 65,152, and the division is the exact (v × 32,897) >> 23.
MAVREL_TARGET_AVX2 inline __m128i blend_bytes16_avx2(__m128i s8, __m128i d8, __m128i w8) {
  const __m256i s = _mm256_cvtepu8_epi16(s8);
  const __m256i d = _mm256_cvtepu8_epi16(d8);
  const __m256i w = _mm256_cvtepu8_epi16(w8);
  const __m256i iw = _mm256_sub_epi16(_mm256_set1_epi16(255), w);
  const __m256i v = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s, w), _mm256_mullo_epi16(d, iw)),
                                     _mm256_set1_epi16(127));
  const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(v, _mm256_set1_epi16(static_cast<short>(32897))), 7);
  return _mm_packus_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

}  // namespace mavrel::raster
