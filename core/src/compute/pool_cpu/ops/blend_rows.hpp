#pragma once
// Row kernels of the compositing family (paste through a mask, masked
// composite, alpha composite, blend by a factor).
//
// The alpha composite has a scalar reference and an AVX2 twin with the same
// bits, chosen once per process (the twin when the CPU has AVX2); the masked
// blend and the blend by a factor are families of twins
// (support/simd_targets.hpp). Inputs and output of a kernel are separate
// buffers; `out` may equal `dst` (the kernels read a
// position before they write it), but no other overlap is allowed.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// The masked blend of one byte: (s * m + d * (255 - m) + 127) / 255.
constexpr std::uint8_t blend_masked_byte(std::uint8_t s, std::uint8_t d, std::uint8_t m) {
  return static_cast<std::uint8_t>((unsigned{s} * m + unsigned{d} * (255u - m) + 127u) / 255u);
}

// Through a premultiplied ("RGBa") weight: (s + p) mod 256 with
// t = d * (255 - m) + 128 and p = (t + (t >> 8)) >> 8.
constexpr std::uint8_t blend_premultiplied_byte(std::uint8_t s, std::uint8_t d, std::uint8_t m) {
  const unsigned t = unsigned{d} * (255u - m) + 128u;
  return static_cast<std::uint8_t>(s + ((t + (t >> 8)) >> 8));
}

// out pixel i = each of its `channels` bytes (1 to 4) blended with the
// weight mask[i], by blend_masked_byte, or by blend_premultiplied_byte when
// `premultiplied` (an "RGBa" weight), for i < pixels. A family of twins: the
// scalar reference; the 128-bit (SSE4.1), AVX2 and AVX-512 twins in 16-bit
// lanes, the division by 255 the exact (v × 32,897) >> 23. The vector twins
// take 16, 32 or 64 pixels a step (one pixel a byte of their width) and the
// last pixels as one more step on zero-padded lanes (AVX-512: masked loads
// and stores).
using BlendMaskRow = void (*)(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied);
void blend_mask_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied);
void blend_mask_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                          std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied);
void blend_mask_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                         std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied);
void blend_mask_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied);
const support::Twins<BlendMaskRow>& blend_mask_row_twins();

// Alpha compositing of `pixels` pixels of `channels` bytes (2: grey and
// alpha; 4: three colours and alpha), src laid over dst. With sa and da the
// alpha bytes: sa = 0 keeps the dst pixel; otherwise a = sa * 255 + (255 -
// sa) * da, c1 = sa * 8,323,200 / a, c2 = 32,640 - c1, each colour byte
// becomes (t + (t >> 8)) >> 15 with t = s * c1 + d * c2 + 16,384, and the
// alpha byte (u + (u >> 8)) >> 8 with u = a + 128.
using AlphaCompositeRow = void (*)(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                                   std::size_t pixels, std::size_t channels);
void alpha_composite_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                                std::size_t pixels, std::size_t channels);
void alpha_composite_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                              std::size_t pixels, std::size_t channels);
AlphaCompositeRow alpha_composite_row();

// The blend of two bytes by a factor: trunc(min(255, max(0, fma(f, b - a,
// a)))) in single precision with one rounding; a NaN gives 0.
inline std::uint8_t blend_factor_byte(std::uint8_t a, std::uint8_t b, float f) {
  const float fa = static_cast<float>(a);
  const float x = std::fmaf(f, static_cast<float>(b) - fa, fa);
  const float lo = x > 0.0f ? x : 0.0f;  // a NaN fails the test: 0
  const float v = lo < 255.0f ? lo : 255.0f;
  return static_cast<std::uint8_t>(v);
}

// out[i] = blend_factor_byte(a[i], b[i], f) for i < n. A family of twins
// (support/simd_targets.hpp): the scalar reference; the 128-bit twin
// (SSE4.1), which rounds the sum to odd in double lanes so that its one
// rounding to single precision is the fused one; the AVX2 (FMA) and AVX-512
// twins with the hardware's fused multiply-add. The vector twins take the
// last bytes of a row as one more step on zero-padded copies.
using BlendFactorRow = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                                float f);
void blend_factor_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float f);
void blend_factor_row_sse41(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            float f);
void blend_factor_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           float f);
void blend_factor_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float f);
const support::Twins<BlendFactorRow>& blend_factor_row_twins();

// Whether this CPU runs the AVX2 twin of the alpha composite.
bool has_avx2_blend_rows();

}  // namespace mavrel::compute::pool_cpu

