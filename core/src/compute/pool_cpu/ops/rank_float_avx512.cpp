// The 16-lane twin of the float rank filter's bands: the body of
// rank_float_impl.hpp compiled for this tier.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <cstdint>

#include "compute/pool_cpu/ops/rank_float.hpp"
#include "compute/pool_cpu/ops/rank_float_impl.hpp"

namespace mavrel::compute::pool_cpu {

MAVREL_TARGET_AVX512 void float_rank_band_avx512(const FloatRankFrame& f, std::size_t y0, std::size_t y1) {
  using VF = float __attribute__((vector_size(64)));
  using VI = std::int32_t __attribute__((vector_size(64)));
  using VU = std::uint32_t __attribute__((vector_size(64)));
  rank_float_detail::band<VF, VI, VU, 16>(f, y0, y1);
}

}  // namespace mavrel::compute::pool_cpu
#endif
