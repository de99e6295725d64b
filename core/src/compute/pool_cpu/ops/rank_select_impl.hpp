#pragma once
// The body of the lane selection kernel, included by rank_select.cpp and
// rank_select_avx2.cpp, which compile it for the baseline and for AVX2.
#include <algorithm>
#include <cstring>

#include "compute/pool_cpu/ops/rank_select.hpp"

namespace mavrel::compute::pool_cpu::rank_select_detail {

// 32 byte lanes as one GCC vector: compiled for the baseline it is two SSE2
// registers, for AVX2 one.
using Lanes = std::uint8_t __attribute__((vector_size(SELECT_LANES)));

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

}  // namespace mavrel::compute::pool_cpu::rank_select_detail
