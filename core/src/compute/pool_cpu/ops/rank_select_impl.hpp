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

// Padding wires hold 255, which no comparator can move down: a comparator
// whose upper wire is padding changes nothing, and one whose lower wire is
// padding only exchanges the two wires, which is renaming. Drops both kinds
// from the k entries of `all` (pairs, in order), rewrites the rest onto
// physical wires and returns the entries left; phys[w] is then the physical
// wire of logical wire w.
constexpr std::size_t drop_padding_comparators(std::array<std::uint16_t, 2 * 700>& all, std::size_t k,
                                               std::array<std::uint8_t, 64>& phys, std::array<bool, 64>& padding) {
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
  return live;
}

// Keeps, walking back from the end, only the comparators that touch a wire
// some needed wire depends on, and writes them in order into pairs; returns
// their count.
template <std::size_t N>
constexpr std::size_t keep_needed_comparators(const std::array<std::uint16_t, 2 * 700>& all, std::size_t k,
                                              std::array<bool, 64> needed, std::array<std::uint8_t, N>& pairs) {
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
  if (kk > N) throw "comparator network longer than its table";
  std::size_t count = 0;
  for (std::size_t i = kk; i >= 2; i -= 2) {
    pairs[count * 2] = static_cast<std::uint8_t>(kept[i - 2]);
    pairs[count * 2 + 1] = static_cast<std::uint8_t>(kept[i - 1]);
    ++count;
  }
  return count;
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
  std::array<std::uint8_t, 64> phys{};
  std::array<bool, 64> padding{};
  for (std::size_t i = 0; i < n.wires; ++i) {
    phys[i] = static_cast<std::uint8_t>(i);
    padding[i] = i >= values;
  }
  k = drop_padding_comparators(all, k, phys, padding);
  n.rank = phys[rank];
  std::array<bool, 64> needed{};
  needed[n.rank] = true;
  n.count = keep_needed_comparators(all, k, needed, n.pairs);
  return n;
}

inline constexpr FixedNetwork MEDIAN_9 = fixed_network(9, 4);
inline constexpr FixedNetwork MEDIAN_25 = fixed_network(25, 12);
inline constexpr FixedNetwork MEDIAN_49 = fixed_network(49, 24);

template <const auto& N, class V, std::size_t... I>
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

// ---------------------------------------------------------------------------
// The median of 5 x 5 windows of bytes (see MedianFrame).

// A network over sorted groups of values: the value of rank t in group g on
// wire g * group + t, each group padded to `group` wires (a power of two)
// with 255, then Batcher's odd-even merges of ever longer runs up to
// `wires`. Padding is dropped as in fixed_network, and only the comparators
// that decide the ranks [first, first + ranks) of all the values are kept;
// out[k] is the wire of rank first + k.
struct MergeNetwork {
  std::size_t group = 0;
  std::size_t wires = 0;
  std::size_t count = 0;
  std::size_t first = 0;
  std::size_t ranks = 0;
  std::array<std::uint8_t, 2 * 64> pairs{};
  std::array<std::uint8_t, 16> out{};
};

constexpr MergeNetwork merge_network(std::size_t group, std::array<std::size_t, 5> lengths, std::size_t groups,
                                     std::size_t first, std::size_t ranks) {
  MergeNetwork n;
  n.group = group;
  n.first = first;
  n.ranks = ranks;
  n.wires = group;
  while (n.wires < group * groups) n.wires *= 2;
  FixedNetwork unused;
  std::array<std::uint16_t, 2 * 700> all{};
  std::size_t k = 0;
  for (std::size_t run = 2 * group; run <= n.wires; run *= 2) {
    for (std::size_t lo = 0; lo < n.wires; lo += run) fixed_merge(unused, all, k, lo, run, 1);
  }
  std::array<std::uint8_t, 64> phys{};
  std::array<bool, 64> padding{};
  std::size_t values = 0;
  for (std::size_t i = 0; i < n.wires; ++i) {
    phys[i] = static_cast<std::uint8_t>(i);
    padding[i] = i / group >= groups || i % group >= lengths[i / group];
    if (!padding[i]) ++values;
  }
  const std::size_t live = drop_padding_comparators(all, k, phys, padding);
  // After the merges the values sit sorted on wires 0 .. values - 1.
  if (first + ranks > values || ranks > n.out.size()) throw "merge network ranks outside its values";
  std::array<bool, 64> needed{};
  for (std::size_t r = 0; r < ranks; ++r) {
    n.out[r] = phys[first + r];
    needed[phys[first + r]] = true;
  }
  n.count = keep_needed_comparators(all, live, needed, n.pairs);
  return n;
}

// The five samples of a row under the window, sorted.
inline constexpr MergeNetwork SORT_5 = merge_network(1, {1, 1, 1, 1, 1}, 5, 0, 5);
// Two sorted runs of five merged.
inline constexpr MergeNetwork MERGE_5_5 = merge_network(8, {5, 5}, 2, 0, 10);
// Ranks 7 to 12 of two merged runs of ten (four rows of a window): adding
// five values moves a rank up by at most five, so the window's rank 12 is
// among them or among the added values.
inline constexpr MergeNetwork MIDDLE_10_10 = merge_network(16, {10, 10}, 2, 7, 6);
// Rank 5 of those six with the window's fifth row: its median.
inline constexpr MergeNetwork MEDIAN_6_5 = merge_network(8, {6, 5}, 2, 5, 1);

template <const MergeNetwork& N, class V>
[[gnu::always_inline]] inline void run_merge(V* v) {
  run_fixed<N>(v, std::make_index_sequence<N.count>{});
}

// Output bytes per tile: the rings of one tile's sorted runs and pairs stay
// in the first-level cache.
inline constexpr std::size_t MEDIAN_TILE = 512;

// Scratch: six rows of sorted runs (five ranks each), two of merged pairs
// (ten ranks each), and two padded source rows.
inline constexpr std::size_t MEDIAN_RUN_SLOTS = 6;
inline constexpr std::size_t MEDIAN_PAIR_SLOTS = 2;
[[gnu::always_inline]] inline std::size_t median_padded_bytes(const MedianFrame& f) {
  return MEDIAN_TILE + 4 * f.channels;
}
[[gnu::always_inline]] inline std::size_t median_scratch(const MedianFrame& f) {
  return (MEDIAN_RUN_SLOTS * 5 + MEDIAN_PAIR_SLOTS * 10) * MEDIAN_TILE + 2 * median_padded_bytes(f);
}

template <class V>
[[gnu::always_inline]] inline void load_v(V& a, const std::uint8_t* p) {
  std::memcpy(&a, p, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline void store_v(std::uint8_t* p, const V& a) {
  std::memcpy(p, &a, sizeof(V));
}

// The vectors of sizeof(V) bytes over [0, n), the last one ending at n (see
// next_lanes).
template <class V>
[[gnu::always_inline]] inline std::size_t next_step(std::size_t i, std::size_t n) {
  return i + 2 * sizeof(V) <= n || i + sizeof(V) == n ? i + sizeof(V) : n - sizeof(V);
}

// The source bytes [t0 - 2c, t1 + 2c) of a row, every position beyond the
// row repeating its channel's edge sample: the row itself where the tile
// lies that far inside it, else a copy in buf.
[[gnu::always_inline]] inline const std::uint8_t* median_source(const MedianFrame& f, std::size_t row,
                                                                std::size_t t0, std::size_t t1, std::uint8_t* buf) {
  const std::size_t c = f.channels;
  const std::size_t n = f.width * c;
  const std::uint8_t* s = f.src + row * n;
  if (t0 >= 2 * c && t1 + 2 * c <= n) return s + t0 - 2 * c;
  // buf[q] holds position t0 - 2c + q; the row's own part is [a, b).
  const std::size_t a = t0 >= 2 * c ? t0 - 2 * c : 0;
  const std::size_t b = std::min(t1 + 2 * c, n);
  std::size_t q = 0;
  for (std::size_t p = t0; p < 2 * c; ++p) buf[q++] = s[p % c];
  std::memcpy(buf + q, s + a, b - a);
  q += b - a;
  for (std::size_t p = n; p < t1 + 2 * c; ++p) buf[q++] = s[n - c + p % c];
  return buf;
}

// The sorted runs of a row at tile bytes [0, len): r + k * MEDIAN_TILE holds
// rank k of the five samples src[i + t * c], t < 5.
template <class V>
[[gnu::always_inline]] inline void median_runs(const std::uint8_t* src, std::size_t c, std::uint8_t* r,
                                               std::size_t len) {
  for (std::size_t i = 0; i < len; i = next_step<V>(i, len)) {
    V v[SORT_5.wires];
    #pragma GCC unroll 16
    for (std::size_t t = 0; t < 5; ++t) load_v(v[t], src + i + t * c);
    run_merge<SORT_5>(v);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 5; ++k) store_v(r + k * MEDIAN_TILE + i, v[SORT_5.out[k]]);
  }
}

// The ten ranks of two rows' sorted runs merged.
template <class V>
[[gnu::always_inline]] inline void median_pairs(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* m,
                                                std::size_t len) {
  for (std::size_t i = 0; i < len; i = next_step<V>(i, len)) {
    V v[MERGE_5_5.wires];
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 5; ++k) {
      load_v(v[k], r0 + k * MEDIAN_TILE + i);
      load_v(v[MERGE_5_5.group + k], r1 + k * MEDIAN_TILE + i);
    }
    run_merge<MERGE_5_5>(v);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 10; ++k) store_v(m + k * MEDIAN_TILE + i, v[MERGE_5_5.out[k]]);
  }
}

// Output rows y and y + 1 (the second when `both`) at tile bytes [0, len),
// with the window rows y - 2 .. y + 3 as follows: the runs of y - 2 and y +
// 1 and the pair of y - 1 and y from the steps before, the source bytes of
// y + 2 and y + 3 (s2, s3). The runs of y + 2 and y + 3 and the pair of
// y + 1 and y + 2 are kept for the steps after.
template <class V>
[[gnu::always_inline]] inline void median_step(const std::uint8_t* s2, const std::uint8_t* s3, std::size_t c,
                                               const std::uint8_t* run_m2, const std::uint8_t* run_p1,
                                               std::uint8_t* run_p2, std::uint8_t* run_p3,
                                               const std::uint8_t* pair_m1, std::uint8_t* pair_p1,
                                               std::uint8_t* out0, std::uint8_t* out1, bool both, std::size_t len) {
  for (std::size_t i = 0; i < len; i = next_step<V>(i, len)) {
    V r2[SORT_5.wires];
    V r3[SORT_5.wires];
    #pragma GCC unroll 16
    for (std::size_t t = 0; t < 5; ++t) {
      load_v(r2[t], s2 + i + t * c);
      load_v(r3[t], s3 + i + t * c);
    }
    run_merge<SORT_5>(r2);
    run_merge<SORT_5>(r3);
    V m[MERGE_5_5.wires];
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 5; ++k) {
      store_v(run_p2 + k * MEDIAN_TILE + i, r2[SORT_5.out[k]]);
      store_v(run_p3 + k * MEDIAN_TILE + i, r3[SORT_5.out[k]]);
      load_v(m[k], run_p1 + k * MEDIAN_TILE + i);
      m[MERGE_5_5.group + k] = r2[SORT_5.out[k]];
    }
    run_merge<MERGE_5_5>(m);
    V t[MIDDLE_10_10.wires];
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 10; ++k) {
      store_v(pair_p1 + k * MEDIAN_TILE + i, m[MERGE_5_5.out[k]]);
      load_v(t[k], pair_m1 + k * MEDIAN_TILE + i);
      t[MIDDLE_10_10.group + k] = m[MERGE_5_5.out[k]];
    }
    run_merge<MIDDLE_10_10>(t);
    V a[MEDIAN_6_5.wires];
    V b[MEDIAN_6_5.wires];
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 6; ++k) a[k] = b[k] = t[MIDDLE_10_10.out[k]];
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < 5; ++k) {
      load_v(a[MEDIAN_6_5.group + k], run_m2 + k * MEDIAN_TILE + i);
      b[MEDIAN_6_5.group + k] = r3[SORT_5.out[k]];
    }
    run_merge<MEDIAN_6_5>(a);
    store_v(out0 + i, a[MEDIAN_6_5.out[0]]);
    if (both) {
      run_merge<MEDIAN_6_5>(b);
      store_v(out1 + i, b[MEDIAN_6_5.out[0]]);
    }
  }
}

// Output rows [y0, y1), bytes [t0, t1) of each, sizeof(V) bytes at a time
// (t1 - t0 at least that many, at most MEDIAN_TILE).
template <class V>
[[gnu::always_inline]] inline void median_tile(const MedianFrame& f, std::size_t y0, std::size_t y1, std::size_t t0,
                                               std::size_t t1, std::uint8_t* scratch) {
  const std::size_t c = f.channels;
  const std::size_t n = f.width * c;
  const std::size_t len = t1 - t0;
  std::uint8_t* runs = scratch;
  std::uint8_t* pairs = runs + MEDIAN_RUN_SLOTS * 5 * MEDIAN_TILE;
  std::uint8_t* pad0 = pairs + MEDIAN_PAIR_SLOTS * 10 * MEDIAN_TILE;
  std::uint8_t* pad1 = pad0 + median_padded_bytes(f);
  // Window row j is source row y0 - 2 + j clamped to the image; its runs
  // live in slot j % 6, the pair of rows j and j + 1 (j odd) in slot
  // (j / 2) % 2.
  std::uint8_t* slot[MEDIAN_RUN_SLOTS];
  for (std::size_t s = 0; s < MEDIAN_RUN_SLOTS; ++s) slot[s] = runs + s * 5 * MEDIAN_TILE;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t row = std::min(y0 + j >= 2 ? y0 + j - 2 : 0, f.height - 1);
    median_runs<V>(median_source(f, row, t0, t1, pad0), c, slot[j], len);
  }
  median_pairs<V>(slot[1], slot[2], pairs, len);
  for (std::size_t y = y0, step = 0; y < y1; y += 2, ++step) {
    const std::size_t j = y - y0;  // window row of y - 2
    const std::size_t row2 = std::min(y + 2, f.height - 1);
    const std::size_t row3 = std::min(y + 3, f.height - 1);
    median_step<V>(median_source(f, row2, t0, t1, pad0), median_source(f, row3, t0, t1, pad1), c,
                   slot[j % 6], slot[(j + 3) % 6], slot[(j + 4) % 6], slot[(j + 5) % 6],
                   pairs + (step % 2) * 10 * MEDIAN_TILE, pairs + ((step + 1) % 2) * 10 * MEDIAN_TILE,
                   f.out + y * n + t0, y + 1 < y1 ? f.out + (y + 1) * n + t0 : nullptr, y + 1 < y1, len);
  }
}

template <class V>
[[gnu::always_inline]] inline void median5_band(const MedianFrame& f, std::size_t y0, std::size_t y1,
                                                std::uint8_t* scratch) {
  const std::size_t n = f.width * f.channels;
  if (n < SELECT_LANES) {
    median_tile<std::uint8_t>(f, y0, y1, 0, n, scratch);
    return;
  }
  // Tiles of nearly equal length, each at least a lane vector and at most
  // MEDIAN_TILE.
  const std::size_t tiles = (n + MEDIAN_TILE - 1) / MEDIAN_TILE;
  for (std::size_t k = 0; k < tiles; ++k) median_tile<V>(f, y0, y1, k * n / tiles, (k + 1) * n / tiles, scratch);
}

}  // namespace mavrel::compute::pool_cpu::rank_select_detail
