#pragma once
// The body of the vector twins of the paste rows, a template over the byte
// lanes (support/byte_lanes_*.hpp): W pixels a repack step (byte shuffles
// inside each lane, and the lanes' 12-byte groups dealt to and from memory),
// W / 2 samples a 16-bit grey step; the blend through a mask by the
// masked-blend twin of the same tier, over pieces of the row repacked onto
// the stack. The last pixels of a repack take the same step on zero-padded
// copies; the last grey samples on zero-padded lanes. Included by
// paste_rows_sse41.cpp, paste_rows_avx2.cpp and paste_rows_avx512.cpp after
// the lanes of their width; everything here has internal linkage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Pixels repacked onto the stack at a time before their blend.
constexpr std::size_t PIECE = 256;

// In every lane: four 4-byte pixels to their first three bytes (the last
// four bytes 0), and four 3-byte pixels spread over four dwords (their top
// bytes 0).
alignas(16) constexpr std::uint8_t DROP_FOURTH[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr std::uint8_t SPREAD_THREE[16] = {0, 1, 2, 0x80, 3, 4, 5, 0x80, 6, 7, 8, 0x80, 9, 10, 11, 0x80};

// W 4-byte pixels to their first three bytes: 4 W bytes to 3 W.
template <class V>
inline void rgba_to_rgb_step(const std::uint8_t* src, std::uint8_t* out) {
  const typename V::R drop = V::bcast16(DROP_FOURTH);
  V::store12_4(out, V::shuffle(V::load(src), drop), V::shuffle(V::load(src + V::W), drop),
               V::shuffle(V::load(src + 2 * V::W), drop), V::shuffle(V::load(src + 3 * V::W), drop));
}

// W 3-byte pixels with alpha 255: 3 W bytes to 4 W.
template <class V>
inline void rgb_to_rgba_step(const std::uint8_t* src, std::uint8_t* out) {
  using R = typename V::R;
  const R spread = V::bcast16(SPREAD_THREE);
  const R alpha = V::set1_32(0xFF000000u);
  R p[4];
  V::load12_4(src, p[0], p[1], p[2], p[3]);
  for (std::size_t k = 0; k < 4; ++k) V::store(out + k * V::W, V::or_(V::shuffle(p[k], spread), alpha));
}

// n pixels of A bytes to B bytes by Step, W a step; the last ones on
// zero-padded copies.
template <class V, std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*)>
void repack(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) Step(src + A * i, out + B * i);
  if (i < n) {
    alignas(V::W) std::uint8_t ts[V::W * A] = {};
    alignas(V::W) std::uint8_t to[V::W * B];
    std::memcpy(ts, src + A * i, A * (n - i));
    Step(ts, to);
    std::memcpy(out + B * i, to, B * (n - i));
  }
}

template <class V, std::size_t A, std::size_t B, void (*Step)(const std::uint8_t*, std::uint8_t*), BlendMaskRow Blend>
void repack_paste(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask, std::uint8_t* out,
                  std::size_t pixels, bool premultiplied) {
  if (mask == nullptr) return repack<V, A, B, Step>(src, out, pixels);
  alignas(V::W) std::uint8_t piece[PIECE * B];
  for (std::size_t i = 0; i < pixels; i += PIECE) {
    const std::size_t k = std::min(PIECE, pixels - i);
    repack<V, A, B, Step>(src + A * i, piece, k);
    Blend(piece, dst + B * i, mask + i, out + B * i, k, B, premultiplied);
  }
}

// "RGBA" into "RGB" and "RGB" into "RGBA" through the masked-blend twin
// `Blend` of the lanes' tier.
template <class V, BlendMaskRow Blend>
void rgba_into_rgb_row_lanes(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  repack_paste<V, 4, 3, rgba_to_rgb_step<V>, Blend>(src, dst, mask, out, pixels, premultiplied);
}

template <class V, BlendMaskRow Blend>
void rgb_into_rgba_row_lanes(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  repack_paste<V, 3, 4, rgb_to_rgba_step<V>, Blend>(src, dst, mask, out, pixels, premultiplied);
}

// floor(x / 255) of 32-bit lanes below 2^24: the single-precision estimate
// is within one of the quotient; the remainder corrects it.
template <class V>
inline typename V::R div255_dwords(typename V::R x) {
  using R = typename V::R;
  const R q = V::trunc_scaled32(x, 1.0f / 255.0f);
  const R r = V::sub32(x, V::sub32(V::template slli32<8>(q), q));
  const R up = V::inc32_gt(q, r, V::set1_32(254));
  return V::dec32_gt(up, V::zero(), r);
}

// a b + c e + k of the low and of the high 16-bit words of each lane, as
// 32-bit lanes (packus32 puts them back in order).
template <class V>
inline typename V::R sum_lo(typename V::R a, typename V::R b, typename V::R c, typename V::R e, typename V::R k) {
  const typename V::R p = V::unpacklo16(V::mullo16(a, b), V::mulhi_u16(a, b));
  const typename V::R q = V::unpacklo16(V::mullo16(c, e), V::mulhi_u16(c, e));
  return V::add32(V::add32(p, q), k);
}
template <class V>
inline typename V::R sum_hi(typename V::R a, typename V::R b, typename V::R c, typename V::R e, typename V::R k) {
  const typename V::R p = V::unpackhi16(V::mullo16(a, b), V::mulhi_u16(a, b));
  const typename V::R q = V::unpackhi16(V::mullo16(c, e), V::mulhi_u16(c, e));
  return V::add32(V::add32(p, q), k);
}

// W / 2 samples s over d through the weights w (16-bit words).
template <class V, Luma16Rule Rule>
inline typename V::R luma16_words(typename V::R s, typename V::R d, typename V::R w) {
  using R = typename V::R;
  if constexpr (Rule == Luma16Rule::Bilevel) {
    return V::select16_zero(s, d, w);
  } else {
    const R iw = V::sub16(V::set1_16(255), w);
    const R k = V::set1_32(127);
    // The straight rule's s m term; the premultiplied one adds s afterwards.
    const R sm = Rule == Luma16Rule::Straight ? s : V::zero();
    const R q = V::packus32(div255_dwords<V>(sum_lo<V>(sm, w, d, iw, k)), div255_dwords<V>(sum_hi<V>(sm, w, d, iw, k)));
    return Rule == Luma16Rule::Straight ? q : V::add16(s, q);
  }
}

template <class V, Luma16Rule Rule>
void luma16_row(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask, std::uint8_t* out,
                std::size_t n) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(src);
  constexpr std::size_t STEP = V::W / 2;
  std::size_t i = 0;
  for (; i + STEP <= n; i += STEP) {
    const typename V::R w = V::load_widen(mask + i);
    V::store(out + 2 * i, luma16_words<V, Rule>(V::load(s + 2 * i), V::load(dst + 2 * i), w));
  }
  if (i < n) {
    const std::size_t m = n - i;
    const typename V::R w = V::widen_lo_u8_u16(V::load_n(mask + i, m));
    V::store_n(out + 2 * i, luma16_words<V, Rule>(V::load_n(s + 2 * i, 2 * m), V::load_n(dst + 2 * i, 2 * m), w),
               2 * m);
  }
}

template <class V>
void luma16_paste_row_lanes(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t samples, Luma16Rule rule) {
  switch (rule) {
    case Luma16Rule::Bilevel: return luma16_row<V, Luma16Rule::Bilevel>(src, dst, mask, out, samples);
    case Luma16Rule::Premultiplied: return luma16_row<V, Luma16Rule::Premultiplied>(src, dst, mask, out, samples);
    default: return luma16_row<V, Luma16Rule::Straight>(src, dst, mask, out, samples);
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
