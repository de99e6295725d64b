// The 128-bit twin of the table row: SSSE3's byte shuffle over the 16-entry
// slices of each table and SSE4.1's byte selections (lut_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/lut_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void lut_row_sse41(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  lut_row_lanes<support::Lanes128>(in, out, n, t);
}

void ramp_row_sse41(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t) {
  ramp_row_lanes<support::Lanes128>(grey, out, n, t);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
