// The 128-bit twin of the Add and Subtract rows (SSE4.1): 16 bytes a step
// (sum_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/sum_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/sum_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void sum_row_sse41(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  sum_row_lanes<support::Lanes128>(job, a, b, n);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
