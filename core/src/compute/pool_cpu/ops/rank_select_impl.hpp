#pragma once
// The body of the lane selection kernel, included by rank_select.cpp and
// rank_select_avx2.cpp, which compile it for the baseline and for AVX2.
#include <algorithm>
#include <array>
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

}  // namespace mavrel::compute::pool_cpu::rank_select_detail
