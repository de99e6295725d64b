// AVX2 twins of the grey rows. Each 128-bit lane holds four pixels; byte
// shuffles spread them into 16-bit (R, G) and (B, G) pairs, and two
// multiply-adds with the weights (19595, 19235) and (7471, 19235) give
// 19595 R + 38470 G + 7471 B exactly (every weight fits a signed 16-bit
// factor, every sum a 32-bit lane). 32 pixels are packed back to bytes at a
// time; the pixels after the last whole group go to the scalar reference.
#include <immintrin.h>

#include "ops/convert/grey_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::convert {
namespace {

// The (R, G) and (B, G) word pairs of the four pixels of a lane whose pixels
// start at bytes 0, s, 2 s and 3 s (s = 3 or 4); 0x80 gives a zero byte.
template <int s>
MAVREL_TARGET_AVX2 inline __m256i rg_pattern() {
  const __m128i p = _mm_setr_epi8(0, -128, 1, -128, s, -128, s + 1, -128, 2 * s, -128, 2 * s + 1, -128, 3 * s,
                                  -128, 3 * s + 1, -128);
  return _mm256_broadcastsi128_si256(p);
}

template <int s>
MAVREL_TARGET_AVX2 inline __m256i bg_pattern() {
  const __m128i p = _mm_setr_epi8(2, -128, 1, -128, s + 2, -128, s + 1, -128, 2 * s + 2, -128, 2 * s + 1, -128,
                                  3 * s + 2, -128, 3 * s + 1, -128);
  return _mm256_broadcastsi128_si256(p);
}

// Eight pixels: the low lane from p, the high lane from p + 4 s.
template <int s>
MAVREL_TARGET_AVX2 inline __m256i load_eight(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * s));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The eight greys (32-bit lanes) of the eight pixels at p.
template <int s>
MAVREL_TARGET_AVX2 inline __m256i grey_eight(const std::uint8_t* p, __m256i rg_w, __m256i bg_w, __m256i round) {
  const __m256i v = load_eight<s>(p);
  const __m256i rg = _mm256_madd_epi16(_mm256_shuffle_epi8(v, rg_pattern<s>()), rg_w);
  const __m256i bg = _mm256_madd_epi16(_mm256_shuffle_epi8(v, bg_pattern<s>()), bg_w);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(rg, bg), round), 16);
}

template <int s>
MAVREL_TARGET_AVX2 void grey_row_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c) {
  const __m256i rg_w = _mm256_set1_epi32(static_cast<int>((19235u << 16) | 19595u));
  const __m256i bg_w = _mm256_set1_epi32(static_cast<int>((19235u << 16) | 7471u));
  const __m256i round = _mm256_set1_epi32(static_cast<int>(c));
  // Packing leaves lane order [0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31].
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // The last load of a group reads 16 bytes from pixel 28 on: 16 / s pixels
  // more than 28 are needed inside the row (32 for s = 4, 34 for s = 3).
  constexpr std::size_t need = 28 + (16 + s - 1) / s;
  std::size_t i = 0;
  for (; i + need <= n; i += 32) {
    const std::uint8_t* p = src + i * s;
    const __m256i a = grey_eight<s>(p, rg_w, bg_w, round);
    const __m256i b = grey_eight<s>(p + 8 * s, rg_w, bg_w, round);
    const __m256i c2 = grey_eight<s>(p + 16 * s, rg_w, bg_w, round);
    const __m256i d = grey_eight<s>(p + 24 * s, rg_w, bg_w, round);
    const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c2, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(words, order));
  }
  grey_row_scalar<s>(src + i * s, out + i, n - i, c);
}

}  // namespace

MAVREL_TARGET_AVX2 void grey_row_rgb_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c) {
  grey_row_avx2<3>(src, out, n, c);
}

MAVREL_TARGET_AVX2 void grey_row_rgba_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c) {
  grey_row_avx2<4>(src, out, n, c);
}

}  // namespace mavrel::ops::convert
