// The AVX-512 twins (F, BW) of the masked blend and of the blend by a
// factor.
//
// The masked blend: 32 pixels a step, pieces of 32 bytes in 16-bit lanes,
// each byte's weight put in place by a word permute of the 32 widened
// weights; the last pixels through masked loads (zero beyond the row) and
// masked stores.
//
// The blend by a factor: the AVX2 twin's one
// fused multiply-add per byte in sixteen single-precision lanes, four
// vectors a step of 64 bytes; the last n mod 64 bytes through masked loads
// (zero beyond the row) and a masked store.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/mask_spread.hpp"

// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace mavrel::compute::pool_cpu {
namespace {

// Sixteen results: trunc(min(255, max(0, fma(f, b − a, a)))), max giving its
// second operand, 0, for a NaN lane.
MAVREL_TARGET_AVX512 inline __m128i blend16(__m128i a, __m128i b, __m512 f) {
  const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(a));
  const __m512 y = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b));
  const __m512 v = _mm512_fmadd_ps(f, _mm512_sub_ps(y, x), x);
  const __m512 c = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(c));
}

MAVREL_TARGET_AVX512 inline __m512i blend_step(__m512i a, __m512i b, __m512 f) {
  __m512i out = _mm512_setzero_si512();
  out = _mm512_inserti32x4(out, blend16(_mm512_castsi512_si128(a), _mm512_castsi512_si128(b), f), 0);
  out = _mm512_inserti32x4(out, blend16(_mm512_extracti32x4_epi32(a, 1), _mm512_extracti32x4_epi32(b, 1), f), 1);
  out = _mm512_inserti32x4(out, blend16(_mm512_extracti32x4_epi32(a, 2), _mm512_extracti32x4_epi32(b, 2), f), 2);
  out = _mm512_inserti32x4(out, blend16(_mm512_extracti32x4_epi32(a, 3), _mm512_extracti32x4_epi32(b, 3), f), 3);
  return out;
}

// Thirty-two bytes of the masked blend in 16-bit lanes: (s w + d (255 − w) +
// 127) / 255, the division the exact (v × 32,897) >> 23; for a
// premultiplied weight (s + p) mod 256 with t = d (255 − w) + 128 and
// p = (t + (t >> 8)) >> 8. The narrowing keeps the low byte of each word.
template <bool Premultiplied>
MAVREL_TARGET_AVX512 inline __m256i blend_bytes32(__m256i s8, __m256i d8, __m512i w) {
  const __m512i s = _mm512_cvtepu8_epi16(s8);
  const __m512i d = _mm512_cvtepu8_epi16(d8);
  const __m512i iw = _mm512_sub_epi16(_mm512_set1_epi16(255), w);
  if constexpr (Premultiplied) {
    const __m512i t = _mm512_add_epi16(_mm512_mullo_epi16(d, iw), _mm512_set1_epi16(128));
    const __m512i p = _mm512_srli_epi16(_mm512_add_epi16(t, _mm512_srli_epi16(t, 8)), 8);
    return _mm512_cvtepi16_epi8(_mm512_add_epi16(s, p));
  } else {
    const __m512i v =
        _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(s, w), _mm512_mullo_epi16(d, iw)), _mm512_set1_epi16(127));
    return _mm512_cvtepi16_epi8(_mm512_srli_epi16(_mm512_mulhi_epu16(v, _mm512_set1_epi16(static_cast<short>(32897))), 7));
  }
}

// Bytes [32 j, 32 j + 32) of a step of `bytes` bytes, as a load mask.
inline __mmask32 piece_mask(std::size_t j, std::size_t bytes) {
  const std::size_t at = 32 * j;
  if (bytes >= at + 32) return ~__mmask32{0};
  if (bytes <= at) return 0;
  return static_cast<__mmask32>((std::uint64_t{1} << (bytes - at)) - 1);
}

// `n` ≤ 32 pixels of C bytes through their weights.
template <bool Premultiplied, std::size_t C>
MAVREL_TARGET_AVX512 inline void mask_step(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                           std::uint8_t* out, std::size_t n) {
  const __mmask32 km = n >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((std::uint64_t{1} << n) - 1);
  const __m512i m = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(km, mask));
  for (std::size_t j = 0; j < C; ++j) {
    const __mmask32 k = piece_mask(j, n * C);
    const __m512i w = _mm512_permutexvar_epi16(_mm512_loadu_si512(MASK_SPREAD32[C][j].data()), m);
    const __m256i v = blend_bytes32<Premultiplied>(_mm256_maskz_loadu_epi8(k, src + 32 * j),
                                                   _mm256_maskz_loadu_epi8(k, dst + 32 * j), w);
    _mm256_mask_storeu_epi8(out + 32 * j, k, v);
  }
}

template <bool Premultiplied, std::size_t C>
MAVREL_TARGET_AVX512 void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                   std::uint8_t* out, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; i += 32) {
    mask_step<Premultiplied, C>(src + i * C, dst + i * C, mask + i, out + i * C, std::min<std::size_t>(32, pixels - i));
  }
}

template <bool Premultiplied>
MAVREL_TARGET_AVX512 void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                                   std::uint8_t* out, std::size_t pixels, std::size_t c) {
  switch (c) {
    case 1: return mask_row<Premultiplied, 1>(src, dst, mask, out, pixels);
    case 2: return mask_row<Premultiplied, 2>(src, dst, mask, out, pixels);
    case 3: return mask_row<Premultiplied, 3>(src, dst, mask, out, pixels);
    default: return mask_row<Premultiplied, 4>(src, dst, mask, out, pixels);
  }
}

}  // namespace

MAVREL_TARGET_AVX512 void blend_mask_row_avx512(const std::uint8_t* src, const std::uint8_t* dst,
                                                const std::uint8_t* mask, std::uint8_t* out, std::size_t pixels,
                                                std::size_t channels, bool premultiplied) {
  if (premultiplied) {
    mask_row<true>(src, dst, mask, out, pixels, channels);
  } else {
    mask_row<false>(src, dst, mask, out, pixels, channels);
  }
}

MAVREL_TARGET_AVX512 void blend_factor_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                                                  std::size_t n, float f) {
  const __m512 vf = _mm512_set1_ps(f);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm512_storeu_si512(out + i, blend_step(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), vf));
  }
  if (i < n) {
    const __mmask64 m = (std::uint64_t{1} << (n - i)) - 1;
    _mm512_mask_storeu_epi8(out + i, m,
                            blend_step(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i), vf));
  }
}

}  // namespace mavrel::compute::pool_cpu

#pragma GCC diagnostic pop
#endif
