// The turned 8-bit rows of three and four bytes built with AVX-512 (with
// byte permutes) on top of the fused multiply-add and AVX2 build: bilinear
// pixels go eight per step in double lanes, one channel at a time. The
// arithmetic is the baseline's, step for step, so the bytes are the same;
// only processors with the instructions run it. Every other row kind is
// the FMA build's: the wider instructions gain nothing there, and the
// compiler's own 512-bit code for them is slower.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "support/checked.hpp"
#include "support/simd_targets.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512_ICL)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define MAVREL_WARP_AVX2 1
#define MAVREL_WARP_AVX512 1
#define MAVREL_WARP_NS warp_avx512
#include "compute/pool_cpu/ops/warp_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {
namespace warp_fma {
extern const WarpRowKernels FMA_KERNELS;
}
namespace warp_avx512 {
void turn_u8_wide(const TurnRowJob& job, std::size_t y, std::uint8_t* out);

void turn_u8_wide(const TurnRowJob& job, std::size_t y, std::uint8_t* out) {
  if (job.ch == 3) return turn_row<std::uint8_t, 3>(job, y, out);
  if (job.ch == 4) return turn_row<std::uint8_t, 4>(job, y, out);
  warp_fma::FMA_KERNELS.turn_u8(job, y, out);
}
}  // namespace warp_avx512
}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
