// The 16-lane twin of the 3 x 3 byte median's bands: the body of
// rank_median3_impl.hpp compiled for this tier.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <cstdint>

#include "compute/pool_cpu/ops/rank_median3.hpp"
#include "compute/pool_cpu/ops/rank_median3_impl.hpp"

namespace mavrel::compute::pool_cpu {

void median3_band_sse2(const MedianFrame& f, std::size_t y0, std::size_t y1) {
  using V = std::uint8_t __attribute__((vector_size(16)));
  rank_median3_detail::band<V, 16>(f, y0, y1);
}

}  // namespace mavrel::compute::pool_cpu
#endif
