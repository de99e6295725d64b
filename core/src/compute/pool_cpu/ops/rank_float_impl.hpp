#pragma once
// The body of the float rank filter's vector twins, compiled by
// rank_float_sse41.cpp, rank_float_avx2.cpp and rank_float_avx512.cpp for
// their tiers with GCC vector types of 4, 8 and 16 lanes. Every function here
// is inlined into its tier's entry point, so that it is compiled for that
// tier alone.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "compute/pool_cpu/ops/rank_float.hpp"
#include "compute/pool_cpu/ops/rank_select_impl.hpp"

namespace mavrel::compute::pool_cpu::rank_float_detail {

// The window rows of the band: for each source row the band reads, the row
// with its first and last samples repeated r times on either side (so that
// load x0 + j of a padded row holds lanes of columns clamp(x0 + l + j - r)),
// and room for one more vector of lanes past its end. Rows are kept in a
// ring of `size` slots by their unclamped index; each holds the floats'
// bits, or their total-order keys, and whether the source row holds a NaN
// or a -0.
template <std::size_t L>
struct Ring {
  std::size_t size = 0;
  std::size_t stride = 0;
  std::unique_ptr<std::uint32_t[]> rows;
  std::unique_ptr<bool[]> special;
  std::unique_ptr<std::int64_t[]> held;  // the unclamped row each slot holds

  std::size_t slot(std::int64_t u) const {
    const auto s = static_cast<std::int64_t>(size);
    return static_cast<std::size_t>(((u % s) + s) % s);
  }
};

// The key of the float bits b whose signed order is the total order: b with
// its 31 low bits flipped when its sign is set. Its own inverse.
[[gnu::always_inline]] inline std::uint32_t key_of(std::uint32_t b) {
  return b ^ ((0u - (b >> 31)) & 0x7FFFFFFFu);
}

// Vectors pass by reference only: a vector argument of a function not
// compiled for the tier would take the baseline's convention.
template <class To, class From>
[[gnu::always_inline]] inline void copy_bits(To& to, const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  std::memcpy(&to, &from, sizeof(To));
}

template <class V>
[[gnu::always_inline]] inline void load(V& v, const std::uint32_t* p) {
  std::memcpy(&v, p, sizeof(V));
}

// Puts source row clamp(u) into its slot (unless the slot holds it): its
// samples, as keys when `keys`, with the edges repeated, and whether it
// holds a NaN (exponent all ones, fraction not zero) or a -0. VU is the
// tier's vector of L unsigned 32-bit lanes.
template <class VU, std::size_t L>
[[gnu::always_inline]] inline void fill(Ring<L>& ring, const FloatRankFrame& f, std::int64_t u, bool keys) {
  const std::size_t s = ring.slot(u);
  if (ring.held[s] == u) return;
  ring.held[s] = u;
  const auto h = static_cast<std::int64_t>(f.height);
  const std::size_t w = f.width;
  const std::size_t r = f.size / 2;
  const std::size_t row = static_cast<std::size_t>(std::clamp<std::int64_t>(u, 0, h - 1));
  const std::uint8_t* from = f.src + 4 * row * w;
  std::uint32_t* p = ring.rows.get() + s * ring.stride + r;
  // The greatest magnitude (above 0x7F800000 for a NaN) and the least of
  // the bits with the sign flipped (0 for a -0), by lane minima and maxima
  // (a comparison's mask as a vector is not a 512-bit operation of the
  // foundation).
  VU magnitude{};
  VU flipped = VU{} + 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + L <= w; i += L) {
    VU b;
    std::memcpy(&b, from + 4 * i, sizeof(VU));
    const VU m = b & 0x7FFFFFFFu;
    const VU z = b ^ 0x80000000u;
    magnitude = m > magnitude ? m : magnitude;
    flipped = z < flipped ? z : flipped;
    if (keys) b ^= (VU{} - (b >> 31)) & 0x7FFFFFFFu;
    std::memcpy(p + i, &b, sizeof(VU));
  }
  bool any = false;
  for (std::size_t l = 0; l < L; ++l) any |= magnitude[l] > 0x7F800000u || flipped[l] == 0;
  for (; i < w; ++i) {
    std::uint32_t b;
    std::memcpy(&b, from + 4 * i, 4);
    any |= (b & 0x7FFFFFFFu) > 0x7F800000u || b == 0x80000000u;
    if (keys) b ^= (0u - (b >> 31)) & 0x7FFFFFFFu;
    p[i] = b;
  }
  ring.special[s] = any;
  for (std::size_t k = 1; k <= r; ++k) p[-static_cast<std::ptrdiff_t>(k)] = p[0];
  for (std::size_t k = w; k < ring.stride - r; ++k) p[k] = p[w - 1];
}

// The n window vectors of the block at x0, from the window's padded rows.
template <class V>
[[gnu::always_inline]] inline void gather(const std::uint32_t* const* rows, std::size_t size, std::size_t x0, V* v) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t* p = rows[i] + x0;
    for (std::size_t j = 0; j < size; ++j) load(v[n++], p + j);
  }
}

template <class V>
[[gnu::always_inline]] inline void network(V* v, const SelectNetwork& net) {
  const std::uint8_t* p = net.pairs.data();
  const std::uint8_t* end = p + net.pairs.size();
  for (; p != end; p += 2) {
    const V a = v[p[0]];
    const V b = v[p[1]];
    v[p[0]] = a < b ? a : b;
    v[p[1]] = a < b ? b : a;
  }
}

// The medians of 9, 25 and 49 values as straight-line code (the wires kept
// in registers), else the pruned network of the frame's rank.
template <class V>
[[gnu::always_inline]] inline std::size_t select(V* v, std::size_t n, std::size_t rank, const SelectNetwork& net) {
  using rank_select_detail::MEDIAN_25;
  using rank_select_detail::MEDIAN_49;
  using rank_select_detail::MEDIAN_9;
  if (n == 9 && rank == 4) {
    rank_select_detail::run_fixed<MEDIAN_9>(v, std::make_index_sequence<MEDIAN_9.count>{});
    return MEDIAN_9.rank;
  }
  if (n == 25 && rank == 12) {
    rank_select_detail::run_fixed<MEDIAN_25>(v, std::make_index_sequence<MEDIAN_25.count>{});
    return MEDIAN_25.rank;
  }
  if (n == 49 && rank == 24) {
    rank_select_detail::run_fixed<MEDIAN_49>(v, std::make_index_sequence<MEDIAN_49.count>{});
    return MEDIAN_49.rank;
  }
  network(v, net);
  return net.rank;
}

// Odd-even transposition of the nine values in nine passes; a pair is
// exchanged only when the second is smaller.
template <class VF>
[[gnu::always_inline]] inline void transposition9(VF* v) {
  for (std::size_t pass = 0; pass < 9; ++pass) {
    for (std::size_t j = (pass % 2) + 1; j < 9; j += 2) {
      const VF a = v[j - 1];
      const VF b = v[j];
      const auto swap = b < a;
      v[j - 1] = swap ? b : a;
      v[j] = swap ? a : b;
    }
  }
}

// The value of the rank among the n keys by bisection on the key: the
// least k with more than `rank` keys at most k, searched between the
// window's least and greatest key (in unsigned steps, so that no difference
// overflows).
template <class VI, class VU>
[[gnu::always_inline]] inline void bisect(const VI* v, std::size_t n, std::size_t rank, VI& out) {
  VI lo = v[0];
  VI hi = v[0];
  for (std::size_t i = 1; i < n; ++i) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
  }
  const auto sign = static_cast<std::int32_t>(0x80000000u);
  const VI limit = VI{} + static_cast<std::int32_t>(rank);
  for (int round = 0; round < 32; ++round) {
    const auto open = lo < hi;
    bool any = false;
    for (std::size_t l = 0; l < sizeof(VI) / 4; ++l) any |= open[l] != 0;
    if (!any) break;
    // mid = lo + (hi - lo) / 2 in the unsigned order of the keys.
    VU lu, hu;
    copy_bits(lu, lo);
    copy_bits(hu, hi);
    lu ^= static_cast<std::uint32_t>(sign);
    hu ^= static_cast<std::uint32_t>(sign);
    const VU mu = (lu + ((hu - lu) >> 1)) ^ static_cast<std::uint32_t>(sign);
    VI mid;
    copy_bits(mid, mu);
    VI count = VI{};
    for (std::size_t i = 0; i < n; ++i) count -= v[i] <= mid;
    const auto more = count > limit;
    hi = more ? mid : hi;
    lo = more ? lo : mid + 1;
  }
  out = lo;
}

// One band of rows. VF, VI and VU are the tier's vectors of L floats, of L
// signed and of L unsigned 32-bit integers; S is the window's side when it
// is one of the common ones (so that its loops have constant bounds), else 0.
template <class VF, class VI, class VU, std::size_t L, std::size_t S>
[[gnu::always_inline]] inline void band_sized(const FloatRankFrame& f, std::size_t y0, std::size_t y1) {
  const std::size_t size = S != 0 ? S : f.size;
  const std::size_t n = size * size;
  const std::size_t r = size / 2;
  const std::size_t w = f.width;
  const bool keys = size > 1;
  Ring<L> ring;
  ring.size = size;
  ring.stride = w + 2 * r + L;
  ring.rows = std::make_unique_for_overwrite<std::uint32_t[]>(size * ring.stride);
  ring.special = std::make_unique<bool[]>(size);
  ring.held = std::make_unique_for_overwrite<std::int64_t[]>(size);
  for (std::size_t s = 0; s < size; ++s) ring.held[s] = INT64_MIN;
  // The window's vectors; a network's wires are the first n.
  auto wires = std::make_unique_for_overwrite<VI[]>(n);
  VI* v = wires.get();
  auto window_rows = std::make_unique_for_overwrite<const std::uint32_t*[]>(size);
  const std::uint32_t** window = window_rows.get();
  for (std::size_t yy = y0; yy < y1; ++yy) {
    const auto y = static_cast<std::int64_t>(yy);
    bool special = false;
    for (std::size_t i = 0; i < size; ++i) {
      const std::int64_t u = y + static_cast<std::int64_t>(i) - static_cast<std::int64_t>(r);
      fill<VU>(ring, f, u, keys);
      const std::size_t slot = ring.slot(u);
      special |= ring.special[slot];
      window[i] = ring.rows.get() + slot * ring.stride;
    }
    std::uint8_t* out = f.out + 4 * yy * w;
    for (std::size_t x0 = 0; x0 < w; x0 += L) {
      VI result;
      if (size == 1) {
        load(result, window[0] + x0);
      } else if (size == 3 && special) {
        // The insertion rule on the floats themselves (the keys turned
        // back into their bits).
        VU kv[9];
        gather(window, 3, x0, kv);
        VF fv[9];
        for (std::size_t i = 0; i < 9; ++i) {
          kv[i] ^= (VU{} - (kv[i] >> 31)) & 0x7FFFFFFFu;
          copy_bits(fv[i], kv[i]);
        }
        transposition9(fv);
        copy_bits(result, fv[f.rank]);
      } else {
        if (size <= 7) {
          // On the stack, so that the medians' straight-line networks keep
          // their wires in registers.
          VI lv[49];
          gather(window, size, x0, lv);
          result = lv[select(lv, n, f.rank, *f.network)];
        } else if (size <= FLOAT_RANK_NETWORK_MAX_SIZE) {
          gather(window, size, x0, v);
          result = v[select(v, n, f.rank, *f.network)];
        } else {
          gather(window, size, x0, v);
          bisect<VI, VU>(v, n, f.rank, result);
        }
        VU k;
        copy_bits(k, result);
        k ^= (VU{} - (k >> 31)) & 0x7FFFFFFFu;
        copy_bits(result, k);
      }
      if (x0 + L <= w) {
        std::memcpy(out + 4 * x0, &result, sizeof(VI));
      } else {
        std::memcpy(out + 4 * x0, &result, 4 * (w - x0));
      }
    }
  }
}

template <class VF, class VI, class VU, std::size_t L>
[[gnu::always_inline]] inline void band(const FloatRankFrame& f, std::size_t y0, std::size_t y1) {
  switch (f.size) {
    case 1: return band_sized<VF, VI, VU, L, 1>(f, y0, y1);
    case 3: return band_sized<VF, VI, VU, L, 3>(f, y0, y1);
    case 5: return band_sized<VF, VI, VU, L, 5>(f, y0, y1);
    case 7: return band_sized<VF, VI, VU, L, 7>(f, y0, y1);
    default: return band_sized<VF, VI, VU, L, 0>(f, y0, y1);
  }
}

}  // namespace mavrel::compute::pool_cpu::rank_float_detail
