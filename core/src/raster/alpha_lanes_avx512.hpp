// The premultiplication of 64 bytes of grey-alpha or RGBA pixels, and the
// unpremultiplication of sixteen RGBA pixels, in one vector: shared by the
// alpha conversion runs and the resampler's rows, which convert a row's
// bytes as they read or store them.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "support/simd_targets.hpp"

// GCC 12 takes the undefined start values of some AVX-512 intrinsics for
// uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace mavrel::raster {

// Every colour or grey byte c of a pixel with alpha a becomes
// floor((c * a + 127) / 255), alpha is kept (raster/alpha_rows.hpp). In
// 16-bit lanes: the product rounded to the nearest multiple of 255 (no
// product lies half way) is ((c * a + 128) * 257) >> 16 for every c and a
// of 0 .. 255, the high half of one unsigned 16-bit product (c * a + 128 is
// at most 65,153). The even and the odd bytes of the words go apart, each
// word beside its pixel's alpha; alpha, always an odd byte, keeps its value
// by a mask. The results are the even and the odd bytes' values, one a word.
struct PremultipliedWords {
  __m512i even;
  __m512i odd;
};

template <std::size_t C>
MAVREL_TARGET_AVX512 inline PremultipliedWords premultiplied_words_avx512(__m512i v) {
  static_assert(C == 2 || C == 4, "pixels of two or four bytes");
  // Byte C - 1 of every pixel into the low byte of each of its words.
  const __m512i spread = C == 4 ? _mm512_set4_epi32(static_cast<int>(0x800f'800fu), static_cast<int>(0x800b'800bu),
                                                   static_cast<int>(0x8007'8007u), static_cast<int>(0x8003'8003u))
                                : _mm512_set4_epi32(static_cast<int>(0x800f'800du), static_cast<int>(0x800b'8009u),
                                                   static_cast<int>(0x8007'8005u), static_cast<int>(0x8003'8001u));
  // The odd bytes that are colours: the first word's of a four-byte pixel.
  constexpr __mmask32 ODD_COLOURS = C == 4 ? 0x5555'5555u : 0;
  const __m512i low_bytes = _mm512_set1_epi16(0x00ff);
  const __m512i half = _mm512_set1_epi16(128);
  const __m512i magic = _mm512_set1_epi16(257);
  const __m512i a = _mm512_shuffle_epi8(v, spread);
  const __m512i even = _mm512_and_si512(v, low_bytes);
  const __m512i odd = _mm512_srli_epi16(v, 8);
  return {_mm512_mulhi_epu16(_mm512_add_epi16(_mm512_mullo_epi16(even, a), half), magic),
          _mm512_mask_mulhi_epu16(odd, ODD_COLOURS, _mm512_add_epi16(_mm512_mullo_epi16(odd, a), half), magic)};
}

// The premultiplied bytes in their places.
template <std::size_t C>
MAVREL_TARGET_AVX512 inline __m512i premultiply_lanes_avx512(__m512i v) {
  const PremultipliedWords w = premultiplied_words_avx512<C>(v);
  return _mm512_or_si512(w.even, _mm512_slli_epi16(w.odd, 8));
}

// The premultiplied bytes of each 128-bit lane as its eight even bytes and
// then its eight odd ones (byte 2 k of the lane at k, byte 2 k + 1 at 8 + k),
// for kernels that gather the bytes by a permute anyway.
template <std::size_t C>
MAVREL_TARGET_AVX512 inline __m512i premultiply_lanes_planar_avx512(__m512i v) {
  const PremultipliedWords w = premultiplied_words_avx512<C>(v);
  return _mm512_packus_epi16(w.even, w.odd);
}

// One colour channel of sixteen pixels (in 32-bit lanes) times their
// factors, truncated.
MAVREL_TARGET_AVX512 inline __m512i unpremultiplied_channel_avx512(__m512i c, __m512 r) {
  return _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(c), r));
}

// unpremultiply_rgba8_avx2 (raster/alpha_lanes_avx2.hpp) on sixteen pixels:
// the same factors, products and truncation.
MAVREL_TARGET_AVX512 inline __m512i unpremultiply_rgba8_avx512(__m512i v) {
  const __m512i byte = _mm512_set1_epi32(255);
  const __m512i a = _mm512_srli_epi32(v, 24);
  const __m512 q = _mm512_div_ps(_mm512_set1_ps(255.0f), _mm512_cvtepi32_ps(a));
  const __m512 r = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(q), _mm512_set1_epi32(2)));
  // Per 128-bit lane: the bytes of channel 0 of its four pixels, then of
  // channels 1, 2 and alpha; one byte shuffle interleaves them again.
  const __m512i c0 = unpremultiplied_channel_avx512(_mm512_and_si512(v, byte), r);
  const __m512i c1 = unpremultiplied_channel_avx512(_mm512_and_si512(_mm512_srli_epi32(v, 8), byte), r);
  const __m512i c2 = unpremultiplied_channel_avx512(_mm512_and_si512(_mm512_srli_epi32(v, 16), byte), r);
  const __m512i planes = _mm512_packus_epi16(_mm512_packs_epi32(c0, c1), _mm512_packs_epi32(c2, a));
  const __m512i out = _mm512_shuffle_epi8(
      planes, _mm512_set4_epi32(0x0f0b0703, 0x0e0a0602, 0x0d090501, 0x0c080400));
  // Alpha 0 gives an infinite factor; those pixels are kept as they are.
  return _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512()), out, v);
}

}  // namespace mavrel::raster

#pragma GCC diagnostic pop
