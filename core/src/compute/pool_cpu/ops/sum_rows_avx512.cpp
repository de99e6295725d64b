// The AVX-512 (BW) twin of the Add and Subtract rows: 64 bytes a step
// (sum_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/sum_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wuninitialized and -Wmaybe-uninitialized flag wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/sum_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void sum_row_avx512(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  sum_row_lanes<support::Lanes512>(job, a, b, n);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
