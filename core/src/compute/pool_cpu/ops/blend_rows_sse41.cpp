// The 128-bit twins (SSE4.1) of the masked blend and of the blend by a
// factor.
//
// The masked blend: sixteen pixels a step (blend_rows_impl.hpp).
//
// The blend by a factor, for processors without a fused multiply-add: a + f (b − a) in double lanes, where the
// product is exact (a float times an integer of at most nine bits) and the
// sum is rounded to odd (rounded to nearest, then, when inexact and even,
// moved one unit toward the exact value, which TwoSum gives), so that the
// one conversion to single precision rounds as the fused operation does.
// Sixteen bytes a step; the last n mod 16 bytes take the same step on
// zero-padded copies.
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
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/blend_rows_impl.hpp"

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

}  // namespace

void blend_mask_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                          std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  blend_mask_row_lanes<support::Lanes128>(src, dst, mask, out, pixels, channels, premultiplied);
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
MAVREL_END_TARGET
#endif
