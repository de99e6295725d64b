// Scalar reference kernels of the compositing rows, and the choice between
// them and their vector twins.
#include "compute/pool_cpu/ops/blend_rows.hpp"

#include <cstring>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// Computes blended rows pixel by pixel or byte by byte and hands out the kernels that do so,
// either as one function pointer or as a table of twins by CPU tier. The AVX2 alpha composite
// passes its leftover pixels to the scalar one here, so both must keep the same formula or a row's
// tail would differ from its body.
void blend_mask_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t m = mask[i];
    for (std::size_t k = 0; k < channels; ++k) {
      const std::size_t j = i * channels + k;
      // The premultiplied form adds the source unweighted and wraps: s = 200, d = 100, m = 64
      // gives 275 mod 256 = 19, the other form 125.
      out[j] = premultiplied ? blend_premultiplied_byte(src[j], dst[j], m) : blend_masked_byte(src[j], dst[j], m);
    }
  }
}

void alpha_composite_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                                std::size_t pixels, std::size_t channels) {
  const std::size_t colours = channels - 1;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* s = src + i * channels;
    const std::uint8_t* d = dst + i * channels;
    std::uint8_t* o = out + i * channels;
    const std::uint32_t sa = s[colours];
    const std::uint32_t da = d[colours];
    // Leaving here also keeps a from being 0 below, when both alphas are 0.
    if (sa == 0) {
      if (o != d) std::memcpy(o, d, channels);
      continue;
    }
    const std::uint32_t a = sa * 255u + (255u - sa) * da;
    // Since a >= sa * 255, c1 is at most 32,640 and c2 cannot wrap; the product stays below 2^32.
    // With sa = 128 and da = 255, a = 65,025, c1 = 16,384 and c2 = 16,256, so s = 200 over d = 100
    // gives 150.
    const std::uint32_t c1 = sa * 8'323'200u / a;
    const std::uint32_t c2 = 32'640u - c1;
    for (std::size_t k = 0; k < colours; ++k) {
      const std::uint32_t t = s[k] * c1 + d[k] * c2 + 16'384u;
      o[k] = static_cast<std::uint8_t>((t + (t >> 8)) >> 15);
    }
    const std::uint32_t u = a + 128u;
    o[colours] = static_cast<std::uint8_t>((u + (u >> 8)) >> 8);
  }
}

// Factors outside 0 to 1 extrapolate, then clamp: 100 and 200 at f = 2 give 255.
void blend_factor_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = blend_factor_byte(a[i], b[i], f);
}

bool has_avx2_blend_rows() { return support::tier_at_least(support::SimdTier::Avx2); }

AlphaCompositeRow alpha_composite_row() {
#if MAVREL_X86_64
  if (has_avx2_blend_rows()) return alpha_composite_row_avx2;
#endif
  return alpha_composite_row_scalar;
}

const support::Twins<BlendMaskRow>& blend_mask_row_twins() {
  static const support::Twins<BlendMaskRow> twins{
      .scalar = blend_mask_row_scalar,
#if MAVREL_X86_64
      .sse41 = blend_mask_row_sse41,
      .avx2 = blend_mask_row_avx2,
      .avx512 = blend_mask_row_avx512,
#endif
  };
  return twins;
}

const support::Twins<BlendFactorRow>& blend_factor_row_twins() {
  static const support::Twins<BlendFactorRow> twins{
      .scalar = blend_factor_row_scalar,
#if MAVREL_X86_64
      .sse41 = blend_factor_row_sse41,
      .avx2 = blend_factor_row_avx2,
      .avx512 = blend_factor_row_avx512,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
