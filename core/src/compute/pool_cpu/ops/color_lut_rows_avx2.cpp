// The AVX2 twin of the 3D colour table rows: two pixels a register, one in
// each 128-bit lane (color_lut_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "compute/pool_cpu/ops/color_lut_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void color_lut_row_avx2(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  color_lut_row_lanes<support::Lanes256>(job, src, dst, n);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
