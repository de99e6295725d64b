// The AVX2 twin of the table row: the 128-bit twin's slices and selections
// on 32 bytes at a time (lut_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "compute/pool_cpu/ops/lut_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void lut_row_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  lut_row_lanes<support::Lanes256>(in, out, n, t);
}

void ramp_row_avx2(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t) {
  ramp_row_lanes<support::Lanes256>(grey, out, n, t);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
