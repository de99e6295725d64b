// AVX2 build of the lane selection kernel (the baseline source compiled for
// AVX2; byte minima and maxima only, so the bytes are the same).
#include "compute/pool_cpu/ops/rank_select.hpp"

#include "compute/pool_cpu/ops/rank_select_impl.hpp"

namespace mavrel::compute::pool_cpu {

__attribute__((target("avx2"))) void select_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in,
                                                       std::uint8_t* out) {
  rank_select_detail::select_lanes(net, in, out);
}

}  // namespace mavrel::compute::pool_cpu
