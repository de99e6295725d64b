// The 128-bit twins of the blend and scaled-sum rows (SSE2 alone):
// sixteen bytes a step (chops_rows_impl.hpp). Compiled for the x86-64
// baseline, so the body uses no lane operation beyond SSE2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/chops_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void chops_blend_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind) {
  chops_blend_row_lanes<support::Lanes128>(a, b, out, n, kind);
}

void scaled_sum_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& p) {
  scaled_sum_row_lanes<support::Lanes128>(a, b, out, n, p);
}

}  // namespace mavrel::compute::pool_cpu
#endif
