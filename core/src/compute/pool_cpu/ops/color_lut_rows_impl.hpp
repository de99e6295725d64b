#pragma once
// The body of the vector twins of the 3D colour table rows, a template over
// the integer lanes (support/byte_lanes_128.hpp). Included by
// color_lut_rows_sse41.cpp and color_lut_rows_avx2.cpp inside their target
// regions, after the lanes; everything here has internal linkage.
//
// A block is four pixels a lane: register k holds pixel 4 j + k in lane j,
// so that packing the four registers leaves every lane with its four
// consecutive pixels.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

struct LutPatterns {
  alignas(16) std::uint8_t pairs[16];  // (lower, upper) node words of each channel
  alignas(16) std::uint8_t rgb[16];    // four (r, g, b, x) pixels to 12 bytes
};

constexpr LutPatterns make_lut_patterns() {
  LutPatterns p{};
  for (int c = 0; c < 4; ++c) {
    p.pairs[4 * c] = static_cast<std::uint8_t>(2 * c);
    p.pairs[4 * c + 1] = static_cast<std::uint8_t>(2 * c + 1);
    p.pairs[4 * c + 2] = static_cast<std::uint8_t>(8 + 2 * c);
    p.pairs[4 * c + 3] = static_cast<std::uint8_t>(9 + 2 * c);
  }
  for (int j = 0; j < 16; ++j) p.rgb[j] = j < 12 ? static_cast<std::uint8_t>(j / 3 * 4 + j % 3) : 0x80;
  return p;
}

inline constexpr LutPatterns LUT_PATTERNS = make_lut_patterns();

// lerp of the (p, q) word pairs with the (32767 - t, t) weight pairs:
// (p (32767 - t) + q t + p) >> 15.
template <class V>
typename V::R lerp_pairs(typename V::R pairs, typename V::R w, typename V::R one) {
  return V::template srai32<15>(V::add32(V::madd16(pairs, w), V::madd16(pairs, one)));
}

// The (a, b) word pairs of two registers of 32-bit values that fit 16 bits.
template <class V>
typename V::R pair_words(typename V::R a, typename V::R b) {
  return V::blend16_odd(a, V::template slli32<16>(b));
}

template <class V, std::size_t SRC, std::size_t OUT, bool FOURTH>
void lut_lanes(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  using R = typename V::R;
  constexpr std::size_t L = V::W / 16;  // pixels a register
  constexpr std::size_t BLOCK = 4 * L;
  const ColorLutGrid& grid = *job.grid;
  const auto* nodes = reinterpret_cast<const std::uint8_t*>(grid.nodes.data());
  const std::size_t gs = 2 * grid.g_step;  // bytes
  const std::size_t bs = 2 * grid.b_step;
  const R pairs = V::bcast16(LUT_PATTERNS.pairs);
  const R rgb = V::bcast16(LUT_PATTERNS.rgb);
  const R one = V::set1_32(1);
  const R round = V::set1_32(32);
  const R top = V::set1_32(0xFF000000u);
  std::size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    alignas(16) std::uint32_t wr[4][4], wg[4][4], wb[4][4];
    const std::uint8_t* at[4][4];
    const std::uint8_t* s = src + i * SRC;
#pragma GCC unroll 16
    for (std::size_t p = 0; p < BLOCK; ++p, s += SRC) {
      const std::size_t k = p % 4;
      const std::size_t j = p / 4;
      const std::uint8_t r = s[0], g = s[1], b = s[2];
      at[k][j] = nodes + 2 * (std::size_t{grid.r_off[r]} + grid.g_off[g] + grid.b_off[b]);
      wr[k][j] = grid.r_w[r];
      wg[k][j] = grid.g_w[g];
      wb[k][j] = grid.b_w[b];
    }
    R o[4];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      const R w_r = V::splat_lanes(wr[k]);
      const R e00 = lerp_pairs<V>(V::shuffle(V::load_lanes(at[k], 0), pairs), w_r, one);
      const R e10 = lerp_pairs<V>(V::shuffle(V::load_lanes(at[k], gs), pairs), w_r, one);
      const R e01 = lerp_pairs<V>(V::shuffle(V::load_lanes(at[k], bs), pairs), w_r, one);
      const R e11 = lerp_pairs<V>(V::shuffle(V::load_lanes(at[k], gs + bs), pairs), w_r, one);
      const R w_g = V::splat_lanes(wg[k]);
      const R e0 = lerp_pairs<V>(pair_words<V>(e00, e10), w_g, one);
      const R e1 = lerp_pairs<V>(pair_words<V>(e01, e11), w_g, one);
      const R e = lerp_pairs<V>(pair_words<V>(e0, e1), V::splat_lanes(wb[k]), one);
      o[k] = V::template srai32<6>(V::add32(e, round));
    }
    const R q = V::packus16(V::packs32(o[0], o[1]), V::packs32(o[2], o[3]));
    if constexpr (OUT == 3) {
      V::store12(dst + 3 * i, V::shuffle(q, rgb));
    } else if constexpr (FOURTH) {
      V::store(dst + 4 * i, q);
    } else {
      // The table gives three channels: the fourth byte is 0 until the alpha.
      R alpha = top;
      if constexpr (SRC == 4) {
        if (job.keep_alpha) alpha = V::and_(V::load(src + 4 * i), top);
      }
      V::store(dst + 4 * i, V::or_(q, alpha));
    }
  }
  if (i < n) color_lut_row_scalar(job, src + i * SRC, dst + i * OUT, n - i);
}

template <class V, std::size_t SRC>
void lut_lanes_source(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const ColorLutGrid& grid = *job.grid;
  if (grid.out_channels == 3) return lut_lanes<V, SRC, 3, false>(job, src, dst, n);
  if (grid.table_channels == 3) return lut_lanes<V, SRC, 4, false>(job, src, dst, n);
  lut_lanes<V, SRC, 4, true>(job, src, dst, n);
}

template <class V>
void color_lut_row_lanes(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  if (job.src_channels == 3) return lut_lanes_source<V, 3>(job, src, dst, n);
  if (job.src_channels == 4) return lut_lanes_source<V, 4>(job, src, dst, n);
  color_lut_row_scalar(job, src, dst, n);
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
