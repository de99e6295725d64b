// The 128-bit twin of the nearest gathers: block shuffles (SSSE3), pixels
// of blocks without a window copied one by one.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "ops/nearest_rows_impl.hpp"
#include "ops/nearest_rows_vector.hpp"

namespace mavrel::ops::nearest {

void gather_rows_sse41(const GatherJob& job, std::size_t begin, std::size_t end) {
  const ColumnPlan& plan = *job.plan;
  gather_loop(job, begin, end, [&](const std::uint8_t* src, std::uint8_t* dst) {
    if (plan.shuffle) {
      shuffle_row(src, dst, plan);
    } else {
      copy_pixels(src, dst, plan, 0, plan.width);
    }
  });
}

}  // namespace mavrel::ops::nearest
MAVREL_END_TARGET
#endif
