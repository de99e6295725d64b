#pragma once
// The body of the lane selection kernel, included by rank_select.cpp and
// rank_select_avx2.cpp, which compile it for the baseline and for AVX2.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <cstring>

#include "compute/pool_cpu/ops/rank_select.hpp"

namespace mavrel::compute::pool_cpu::rank_select_detail {

// 32 byte lanes as one GCC vector: compiled for the baseline it is two SSE2
// registers, for AVX2 one.
using Lanes = std::uint8_t __attribute__((vector_size(SELECT_LANES)));
using WideLanes = std::uint8_t __attribute__((vector_size(WIDE_SELECT_LANES)));

[[gnu::always_inline]] inline void select_lanes(const SelectNetwork& net, const std::uint8_t* const* in,
                                                std::uint8_t* out) {
  Lanes v[64];
  for (std::size_t i = 0; i < net.values; ++i) std::memcpy(&v[i], in[i], SELECT_LANES);
  for (std::size_t i = net.values; i < net.wires; ++i) std::memset(&v[i], 255, SELECT_LANES);
  const std::uint8_t* p = net.pairs.data();
  const std::uint8_t* end = p + net.pairs.size();
  for (; p != end; p += 2) {
    const Lanes a = v[p[0]];
    const Lanes b = v[p[1]];
    v[p[0]] = a < b ? a : b;
    v[p[1]] = a < b ? b : a;
  }
  std::memcpy(out, &v[net.rank], SELECT_LANES);
}

// The pruned networks of the three medians (9, 25 and 49 values), built at
// compile time so that the kernels below are straight-line code with every
// wire index a constant: the compiler keeps the wires in registers instead
// of loading and storing them per comparator.
struct FixedNetwork {
  std::size_t wires = 0;
  std::size_t values = 0;
  std::size_t rank = 0;   // the wire of the result
  std::size_t count = 0;  // comparators
  std::array<std::uint8_t, 2 * 600> pairs{};
};

constexpr void fixed_merge(FixedNetwork& n, std::array<std::uint16_t, 2 * 700>& all, std::size_t& k, std::size_t lo,
                           std::size_t len, std::size_t r) {
  const std::size_t m = r * 2;
  if (m < len) {
    fixed_merge(n, all, k, lo, len, m);
    fixed_merge(n, all, k, lo + r, len, m);
    for (std::size_t i = lo + r; i + r < lo + len; i += m) {
      all[k++] = static_cast<std::uint16_t>(i);
      all[k++] = static_cast<std::uint16_t>(i + r);
    }
  } else {
    all[k++] = static_cast<std::uint16_t>(lo);
    all[k++] = static_cast<std::uint16_t>(lo + r);
  }
}

constexpr void fixed_sort(FixedNetwork& n, std::array<std::uint16_t, 2 * 700>& all, std::size_t& k, std::size_t lo,
                          std::size_t len) {
  if (len <= 1) return;
  fixed_sort(n, all, k, lo, len / 2);
  fixed_sort(n, all, k, lo + len / 2, len / 2);
  fixed_merge(n, all, k, lo, len, 1);
}

// The same construction and pruning as select_network.
constexpr FixedNetwork fixed_network(std::size_t values, std::size_t rank) {
  FixedNetwork n;
  n.values = values;
  n.rank = rank;
  n.wires = 1;
  while (n.wires < values) n.wires *= 2;
  std::array<std::uint16_t, 2 * 700> all{};
  std::size_t k = 0;
  fixed_sort(n, all, k, 0, n.wires);
  // Padding wires hold 255, which no comparator can move down: a
  // comparator whose upper wire is padding changes nothing, and one whose
  // lower wire is padding only exchanges the two wires, which is renaming.
  std::array<std::uint8_t, 64> phys{};
  std::array<bool, 64> padding{};
  for (std::size_t i = 0; i < n.wires; ++i) {
    phys[i] = static_cast<std::uint8_t>(i);
    padding[i] = i >= values;
  }
  std::size_t live = 0;
  for (std::size_t i = 0; i < k; i += 2) {
    const std::size_t a = all[i];
    const std::size_t b = all[i + 1];
    if (padding[b]) continue;
    if (padding[a]) {
      std::swap(phys[a], phys[b]);
      padding[a] = false;
      padding[b] = true;
      continue;
    }
    all[live++] = phys[a];
    all[live++] = phys[b];
  }
  k = live;
  n.rank = phys[rank];
  std::array<bool, 64> needed{};
  needed[n.rank] = true;
  std::array<std::uint16_t, 2 * 700> kept{};
  std::size_t kk = 0;
  for (std::size_t i = k; i >= 2; i -= 2) {
    const std::size_t a = all[i - 2];
    const std::size_t b = all[i - 1];
    if (!needed[a] && !needed[b]) continue;
    needed[a] = needed[b] = true;
    kept[kk++] = static_cast<std::uint16_t>(a);
    kept[kk++] = static_cast<std::uint16_t>(b);
  }
  for (std::size_t i = kk; i >= 2; i -= 2) {
    n.pairs[n.count * 2] = static_cast<std::uint8_t>(kept[i - 2]);
    n.pairs[n.count * 2 + 1] = static_cast<std::uint8_t>(kept[i - 1]);
    ++n.count;
  }
  return n;
}

inline constexpr FixedNetwork MEDIAN_9 = fixed_network(9, 4);
inline constexpr FixedNetwork MEDIAN_25 = fixed_network(25, 12);
inline constexpr FixedNetwork MEDIAN_49 = fixed_network(49, 24);

template <const FixedNetwork& N, class V, std::size_t... I>
[[gnu::always_inline]] inline void run_fixed(V* v, std::index_sequence<I...>) {
  (([&] {
     const V a = v[N.pairs[2 * I]];
     const V b = v[N.pairs[2 * I + 1]];
     v[N.pairs[2 * I]] = a < b ? a : b;
     v[N.pairs[2 * I + 1]] = a < b ? b : a;
   }()),
   ...);
}

// `V` is the lane vector: Lanes (32 bytes) or WideLanes (64 bytes).
template <const FixedNetwork& N, class V = Lanes>
[[gnu::always_inline]] inline void select_fixed(const std::uint8_t* const* in, std::uint8_t* out) {
  V v[N.wires];
  for (std::size_t i = 0; i < N.values; ++i) std::memcpy(&v[i], in[i], sizeof(V));
  for (std::size_t i = N.values; i < N.wires; ++i) std::memset(&v[i], 255, sizeof(V));
  run_fixed<N>(v, std::make_index_sequence<N.count>{});
  std::memcpy(out, &v[N.rank], sizeof(V));
}

// ---------------------------------------------------------------------------
// Minimum and maximum filters of bytes (see ExtremeFrame).

// Windows up to this many values across are taken directly (one operation
// per value), longer ones by the van Herk / Gil-Werman recurrence (three
// operations per sample whatever the length).
inline constexpr std::size_t DIRECT_EXTREME_MAX = 15;

template <bool Max>
[[gnu::always_inline]] inline std::uint8_t pick(std::uint8_t a, std::uint8_t b) {
  return Max ? std::max(a, b) : std::min(a, b);
}

// The lane vector at p, and a = the extreme of a and the lane vector at p.
// (Vectors pass by reference: a 32-byte vector returned by value is a
// different ABI with AVX and without.)
[[gnu::always_inline]] inline void load_lanes(Lanes& a, const std::uint8_t* p) { std::memcpy(&a, p, SELECT_LANES); }

template <bool Max>
[[gnu::always_inline]] inline void fold_lanes(Lanes& a, const std::uint8_t* p) {
  Lanes b;
  std::memcpy(&b, p, SELECT_LANES);
  a = Max ? (a < b ? b : a) : (a < b ? a : b);
}

[[gnu::always_inline]] inline void store_lanes(std::uint8_t* p, const Lanes& a) { std::memcpy(p, &a, SELECT_LANES); }

// The kernels below run lane vectors over [0, n) for n >= SELECT_LANES, the
// last one ending at n: it may overlap the one before, which is harmless, as
// every vector writes bytes computed from other memory. Shorter rows go
// sample by sample. (No lambdas: a lambda's body is a function of its own,
// which the AVX2 build's target would not reach.)

[[gnu::always_inline]] inline std::size_t next_lanes(std::size_t i, std::size_t n) {
  return i + 2 * SELECT_LANES <= n || i + SELECT_LANES == n ? i + SELECT_LANES : n - SELECT_LANES;
}

// d[i] = the extreme of first[i + r * stride] for r < count (count >= 1).
template <bool Max>
[[gnu::always_inline]] inline void extreme_down(const std::uint8_t* first, std::size_t stride, std::size_t count,
                                                std::uint8_t* __restrict d, std::size_t n) {
  if (n < SELECT_LANES) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t a = first[i];
      for (std::size_t r = 1; r < count; ++r) a = pick<Max>(a, first[r * stride + i]);
      d[i] = a;
    }
    return;
  }
  for (std::size_t i = 0; i < n; i = next_lanes(i, n)) {
    Lanes a;
    load_lanes(a, first + i);
    for (std::size_t r = 1; r < count; ++r) fold_lanes<Max>(a, first + r * stride + i);
    store_lanes(d + i, a);
  }
}

// Two neighbouring rows at once: the rows both windows hold (count >= 1,
// from `first`) are taken once, then d0 adds e0 and d1 adds e1 where those
// are not null.
template <bool Max>
[[gnu::always_inline]] inline void extreme_down_pair(const std::uint8_t* first, std::size_t stride, std::size_t count,
                                                     const std::uint8_t* e0, const std::uint8_t* e1,
                                                     std::uint8_t* __restrict d0, std::uint8_t* __restrict d1,
                                                     std::size_t n) {
  if (n < SELECT_LANES) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t a = first[i];
      for (std::size_t r = 1; r < count; ++r) a = pick<Max>(a, first[r * stride + i]);
      d0[i] = e0 != nullptr ? pick<Max>(a, e0[i]) : a;
      d1[i] = e1 != nullptr ? pick<Max>(a, e1[i]) : a;
    }
    return;
  }
  for (std::size_t i = 0; i < n; i = next_lanes(i, n)) {
    Lanes a;
    load_lanes(a, first + i);
    for (std::size_t r = 1; r < count; ++r) fold_lanes<Max>(a, first + r * stride + i);
    Lanes a0 = a;
    Lanes a1 = a;
    if (e0 != nullptr) fold_lanes<Max>(a0, e0 + i);
    if (e1 != nullptr) fold_lanes<Max>(a1, e1 + i);
    store_lanes(d0 + i, a0);
    store_lanes(d1 + i, a1);
  }
}

// d[i] = the extreme of p[i + t * c] for t < K (K known here, so the loop
// over the window unrolls), or for t < k when K is 0.
template <bool Max, std::size_t K>
[[gnu::always_inline]] inline void extreme_across_direct(const std::uint8_t* p, std::size_t k, std::size_t c,
                                                         std::uint8_t* __restrict d, std::size_t n) {
  const std::size_t taps = K != 0 ? K : k;
  if (n < SELECT_LANES) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t a = p[i];
      for (std::size_t t = 1; t < taps; ++t) a = pick<Max>(a, p[i + t * c]);
      d[i] = a;
    }
    return;
  }
  for (std::size_t i = 0; i < n; i = next_lanes(i, n)) {
    Lanes a;
    load_lanes(a, p + i);
    for (std::size_t t = 1; t < taps; ++t) fold_lanes<Max>(a, p + i + t * c);
    store_lanes(d + i, a);
  }
}

// d[x * c + ch] = the extreme of p[(x + t) * c + ch] for t < k, x < width:
// p is a row of width + k - 1 pixels (the image row with its edges
// repeated); g and h take as many bytes.
template <bool Max>
[[gnu::always_inline]] inline void extreme_across(const std::uint8_t* p, std::size_t k, std::size_t c,
                                                  std::size_t width, std::uint8_t* __restrict d, std::uint8_t* g,
                                                  std::uint8_t* h) {
  const std::size_t n = width * c;
  switch (k) {
    case 1: std::memcpy(d, p, n); return;
    case 3: extreme_across_direct<Max, 3>(p, k, c, d, n); return;
    case 5: extreme_across_direct<Max, 5>(p, k, c, d, n); return;
    case 7: extreme_across_direct<Max, 7>(p, k, c, d, n); return;
    default: break;
  }
  if (k <= DIRECT_EXTREME_MAX) {
    extreme_across_direct<Max, 0>(p, k, c, d, n);
    return;
  }
  // g runs forward from the start of each block of k positions, h backward
  // from its end: a window of k positions starting at x ends in the next
  // block, and is h at x beside g at x + k - 1.
  const std::size_t positions = width + k - 1;
  for (std::size_t ch = 0; ch < c; ++ch) {
    for (std::size_t i = 0; i < positions; ++i) {
      const std::size_t at = i * c + ch;
      g[at] = i % k == 0 ? p[at] : pick<Max>(g[at - c], p[at]);
    }
    for (std::size_t i = positions; i-- > 0;) {
      const std::size_t at = i * c + ch;
      h[at] = (i % k == k - 1 || i + 1 == positions) ? p[at] : pick<Max>(h[at + c], p[at]);
    }
    for (std::size_t x = 0; x < width; ++x) d[x * c + ch] = pick<Max>(h[x * c + ch], g[(x + k - 1) * c + ch]);
  }
}

// The bytes of one padded row: the image row and hx pixels either side.
[[gnu::always_inline]] inline std::size_t extreme_row_bytes(const ExtremeFrame& f) {
  return (f.width + 2 * f.hx) * f.channels;
}

// The padded row p, whose image part holds the extremes down the window's
// rows, across into output row y: its edge pixels repeated, then the
// extremes across.
template <bool Max>
[[gnu::always_inline]] inline void extreme_row_across(const ExtremeFrame& f, std::uint8_t* p, std::size_t y,
                                                      std::uint8_t* g, std::uint8_t* h) {
  const std::size_t c = f.channels;
  const std::size_t n = f.width * c;
  const std::size_t pad = f.hx * c;
  for (std::size_t i = 0; i < f.hx; ++i) {
    std::memcpy(p + i * c, p + pad, c);
    std::memcpy(p + pad + n + i * c, p + pad + n - c, c);
  }
  extreme_across<Max>(p, 2 * f.hx + 1, c, f.width, f.out + y * n, g, h);
}

// Scratch: two padded rows, then (for windows longer than
// DIRECT_EXTREME_MAX across) the recurrence's two.
template <bool Max>
[[gnu::always_inline]] inline void extreme_band(const ExtremeFrame& f, std::size_t y0, std::size_t y1,
                                                std::uint8_t* scratch) {
  const std::size_t n = f.width * f.channels;
  const std::size_t pad = f.hx * f.channels;
  const std::size_t len = extreme_row_bytes(f);
  std::uint8_t* p0 = scratch;
  std::uint8_t* p1 = scratch + len;
  const bool recurrence = 2 * f.hx + 1 > DIRECT_EXTREME_MAX;
  std::uint8_t* g = recurrence ? p1 + len : nullptr;
  std::uint8_t* h = recurrence ? p1 + 2 * len : nullptr;
  const std::size_t last = f.height - 1;
  std::size_t y = y0;
  // The windows of rows y and y + 1 cover source rows [lo0, hi0] and [lo1,
  // hi1]; they share [lo1, hi0] (nothing when the window is one row high),
  // and each adds at most one row of its own.
  for (; f.hy > 0 && y + 1 < y1; y += 2) {
    const std::size_t lo0 = y > f.hy ? y - f.hy : 0;
    const std::size_t lo1 = y + 1 > f.hy ? y + 1 - f.hy : 0;
    const std::size_t hi0 = std::min(y + f.hy, last);
    const std::size_t hi1 = std::min(y + 1 + f.hy, last);
    const std::uint8_t* e0 = lo0 < lo1 ? f.src + lo0 * n : nullptr;
    const std::uint8_t* e1 = hi1 > hi0 ? f.src + hi1 * n : nullptr;
    extreme_down_pair<Max>(f.src + lo1 * n, n, hi0 - lo1 + 1, e0, e1, p0 + pad, p1 + pad, n);
    extreme_row_across<Max>(f, p0, y, g, h);
    extreme_row_across<Max>(f, p1, y + 1, g, h);
  }
  for (; y < y1; ++y) {
    const std::size_t lo = y > f.hy ? y - f.hy : 0;
    const std::size_t hi = std::min(y + f.hy, last);
    extreme_down<Max>(f.src + lo * n, n, hi - lo + 1, p0 + pad, n);
    extreme_row_across<Max>(f, p0, y, g, h);
  }
}

}  // namespace mavrel::compute::pool_cpu::rank_select_detail
