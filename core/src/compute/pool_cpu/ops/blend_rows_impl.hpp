#pragma once
// The body of the vector twins of the masked blend and of the blend by a
// factor, a template over the byte lanes (support/byte_lanes_*.hpp).
//
// The masked blend: W pixels a step, in pieces of W
// bytes, each as two halves of 16-bit words, each byte's weight put in place
// by spreading the step's weights (byte shuffles, or word permutes on
// AVX-512); the last pixels on zero-padded lanes, of which only the row's
// bytes are stored.
//
// The blend by a factor: W bytes a step, a quarter at a time in 32-bit
// lanes by the lanes' fused multiply-add (emulated in double lanes on the
// 128-bit width, which has none).
//
// Included by blend_rows_sse41.cpp, blend_rows_avx2.cpp
// and blend_rows_avx512.cpp after the lanes of their width; everything here
// has internal linkage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "raster/byte_words.hpp"
#include "raster/mask_spread.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Piece J (W bytes from W J) of W pixels of C bytes through their weights,
// the first `bytes` of it (all of it on a full step); m holds the W weights.
template <class V, bool Premultiplied, std::size_t C, std::size_t J, bool Full>
inline void mask_piece(typename V::R m, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out,
                       std::size_t bytes) {
  using R = typename V::R;
  R wl, wh;
  V::template spread_u8_u16<C, J>(m, raster::MASK_SPREAD[C].data() + V::W * J, wl, wh);
  const std::size_t at = V::W * J;
  R sl, sh, dl, dh;
  if constexpr (Full) {
    V::load_widen2(src + at, sl, sh);
    V::load_widen2(dst + at, dl, dh);
  } else {
    const R s = V::load_n(src + at, bytes);
    const R d = V::load_n(dst + at, bytes);
    sl = V::widen_lo_u8_u16(s), sh = V::widen_hi_u8_u16(s);
    dl = V::widen_lo_u8_u16(d), dh = V::widen_hi_u8_u16(d);
  }
  const R v = V::narrow2_u16_u8(raster::blend_words<V, Premultiplied>(sl, dl, wl),
                                raster::blend_words<V, Premultiplied>(sh, dh, wh));
  if constexpr (Full) {
    V::store(out + at, v);
  } else {
    V::store_n(out + at, v, bytes);
  }
}

// W pixels of C bytes (C pieces of W bytes); the last n < W pixels of a row
// when not Full.
template <class V, bool Premultiplied, std::size_t C, bool Full>
inline void mask_step(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask, std::uint8_t* out,
                      std::size_t n) {
  const typename V::R m = Full ? V::load(mask) : V::load_n(mask, n);
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    const auto piece = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if constexpr (Full) {
        mask_piece<V, Premultiplied, C, K, true>(m, src, dst, out, V::W);
      } else if (const std::size_t at = V::W * K; at < n * C) {
        mask_piece<V, Premultiplied, C, K, false>(m, src, dst, out, std::min(V::W, n * C - at));
      }
    };
    (piece(std::integral_constant<std::size_t, J>{}), ...);
  }(std::make_index_sequence<C>{});
}

template <class V, bool Premultiplied, std::size_t C>
void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask, std::uint8_t* out,
              std::size_t pixels) {
  std::size_t i = 0;
  for (; i + V::W <= pixels; i += V::W) {
    mask_step<V, Premultiplied, C, true>(src + i * C, dst + i * C, mask + i, out + i * C, V::W);
  }
  if (i < pixels) {
    mask_step<V, Premultiplied, C, false>(src + i * C, dst + i * C, mask + i, out + i * C, pixels - i);
  }
}

template <class V, bool Premultiplied>
void mask_row(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask, std::uint8_t* out,
              std::size_t pixels, std::size_t c) {
  switch (c) {
    case 1: return mask_row<V, Premultiplied, 1>(src, dst, mask, out, pixels);
    case 2: return mask_row<V, Premultiplied, 2>(src, dst, mask, out, pixels);
    case 3: return mask_row<V, Premultiplied, 3>(src, dst, mask, out, pixels);
    default: return mask_row<V, Premultiplied, 4>(src, dst, mask, out, pixels);
  }
}

template <class V>
void blend_mask_row_lanes(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                          std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  if (premultiplied) {
    mask_row<V, true>(src, dst, mask, out, pixels, channels);
  } else {
    mask_row<V, false>(src, dst, mask, out, pixels, channels);
  }
}

// W bytes of the blend by a factor: four quarters in 32-bit lanes, each by
// the lanes' fused multiply-add.
template <class V>
inline typename V::R factor_step(const std::uint8_t* a, const std::uint8_t* b, typename V::Factor f) {
  constexpr std::size_t Q = V::W / 4;
  typename V::R q[4];
  for (std::size_t k = 0; k < 4; ++k) q[k] = V::fused_byte(V::load_widen32(a + Q * k), V::load_widen32(b + Q * k), f);
  return V::narrow4_u32_u8(q[0], q[1], q[2], q[3]);
}

// W bytes a step; the last n mod W bytes take the same step on zero-padded
// copies, of which only the row's bytes are stored.
template <class V>
void blend_factor_row_lanes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float f) {
  const typename V::Factor vf = V::factor(f);
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) V::store(out + i, factor_step<V>(a + i, b + i, vf));
  if (i < n) {
    alignas(V::W) std::uint8_t ta[V::W];
    alignas(V::W) std::uint8_t tb[V::W];
    V::store(ta, V::load_n(a + i, n - i));
    V::store(tb, V::load_n(b + i, n - i));
    V::store_n(out + i, factor_step<V>(ta, tb, vf), n - i);
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
