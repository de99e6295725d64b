// The AVX-512 twins (F, BW) of the masked blend and of the blend by a
// factor.
//
// The masked blend: 64 pixels a step, each byte's weight put in place by a
// word permute of the 64 widened weights; the last pixels through masked
// loads (zero beyond the row) and masked stores (blend_rows_impl.hpp).
//
// The blend by a factor: the AVX2 twin's one
// fused multiply-add per byte in sixteen single-precision lanes, four
// vectors a step of 64 bytes; the last n mod 64 bytes through masked loads
// (zero beyond the row) and a masked store.
#include "support/simd_targets.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/mask_spread.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/blend_rows_impl.hpp"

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

}  // namespace

void blend_mask_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  blend_mask_row_lanes<support::Lanes512>(src, dst, mask, out, pixels, channels, premultiplied);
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
MAVREL_END_TARGET
#endif
