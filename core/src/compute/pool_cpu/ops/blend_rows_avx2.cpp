// AVX2 twins of the compositing rows. Integer kernels compute the reference
// formulas exactly in wider lanes; the blend by a factor runs one fused
// multiply-add per byte. The masked blend takes 32 pixels a step and the
// blend by a factor 32 bytes (blend_rows_impl.hpp); the alpha composite, an
// AVX2 twin alone, leaves its last pixels to the scalar reference, so every
// byte is the reference's.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "raster/mask_spread.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "compute/pool_cpu/ops/blend_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void blend_mask_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                         std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  blend_mask_row_lanes<support::Lanes256>(src, dst, mask, out, pixels, channels, premultiplied);
}

MAVREL_TARGET_AVX2 void alpha_composite_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                                                 std::size_t pixels, std::size_t channels) {
  std::size_t i = 0;
  if (channels == 4) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i v255 = _mm256_set1_epi32(255);
    const __m256i bytes = _mm256_set1_epi32(0xFF);
    const __m256i round = _mm256_set1_epi32(16'384);
    for (; i + 8 <= pixels; i += 8) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + 4 * i));
      const __m256i sa = _mm256_srli_epi32(s, 24);
      const __m256i da = _mm256_srli_epi32(d, 24);
      const __m256i keep = _mm256_cmpeq_epi32(sa, zero);
      // a = sa * 255 + (255 - sa) * da, at most 65,025; 1 where sa = 0 (those
      // lanes keep the destination and must not divide by 0).
      __m256i a = _mm256_add_epi32(_mm256_mullo_epi32(sa, v255), _mm256_mullo_epi32(_mm256_sub_epi32(v255, sa), da));
      a = _mm256_max_epi32(a, one);
      // c1 = n / a with n = sa * 8,323,200 < 2^31: a single-precision estimate
      // is within one of the quotient (both operands and the quotient, at most
      // 32,640, lose far less than one unit), then one correction step.
      const __m256i n = _mm256_mullo_epi32(sa, _mm256_set1_epi32(8'323'200));
      __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(a)));
      const __m256i r = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, a));
      q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, r));  // r < 0: one less
      q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, _mm256_sub_epi32(a, one)));  // r >= a: one more
      const __m256i c2 = _mm256_sub_epi32(_mm256_set1_epi32(32'640), q);
      const __m256i cc = _mm256_or_si256(q, _mm256_slli_epi32(c2, 16));  // (c1, c2) as 16-bit pairs
      __m256i result = zero;
      for (int k = 0; k < 3; ++k) {
        const __m256i sk = _mm256_and_si256(_mm256_srli_epi32(s, 8 * k), bytes);
        const __m256i dk = _mm256_and_si256(_mm256_srli_epi32(d, 8 * k), bytes);
        // s * c1 + d * c2 from the signed 16-bit pairs (s, d) and (c1, c2):
        // every factor is below 32,768 and the sum below 2^31.
        const __m256i t = _mm256_add_epi32(_mm256_madd_epi16(_mm256_or_si256(sk, _mm256_slli_epi32(dk, 16)), cc), round);
        const __m256i ok = _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(t, 8)), 15);
        result = _mm256_or_si256(result, _mm256_slli_epi32(ok, 8 * k));
      }
      const __m256i u = _mm256_add_epi32(a, _mm256_set1_epi32(128));
      const __m256i oa = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_srli_epi32(u, 8)), 8);
      result = _mm256_or_si256(result, _mm256_slli_epi32(oa, 24));
      result = _mm256_blendv_epi8(result, d, keep);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), result);
    }
  }
  if (i < pixels) {
    alpha_composite_row_scalar(src + i * channels, dst + i * channels, out + i * channels, pixels - i, channels);
  }
}

void blend_factor_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           float f) {
  blend_factor_row_lanes<support::Lanes256>(a, b, out, n, f);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
