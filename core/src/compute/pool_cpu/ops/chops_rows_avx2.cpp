// The AVX2 twins of the blend and scaled-sum rows: thirty-two bytes a step
// (chops_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
// The lanes and the shared body are included after this line so that their functions are compiled
// for the same target as the twins that call them. The headers above stay outside it, so that
// their inline functions are not built with AVX2 instructions.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "compute/pool_cpu/ops/chops_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void chops_blend_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind) {
  chops_blend_row_lanes<support::Lanes256>(a, b, out, n, kind);
}

void scaled_sum_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& p) {
  // The plan has already chosen between its line and the division, once for the whole row.
  scaled_sum_row_lanes<support::Lanes256>(a, b, out, n, p);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
