// The AVX-512 (BW) twin of the 3D colour table rows: four pixels a
// register, one in each 128-bit lane (color_lut_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_SPEC_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wuninitialized and -Wmaybe-uninitialized flag wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/color_lut_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void color_lut_row_avx512(const ColorLutRows& job, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  color_lut_row_lanes<support::Lanes512>(job, src, dst, n);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
