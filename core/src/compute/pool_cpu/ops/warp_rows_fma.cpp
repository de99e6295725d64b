// The Rotate and Transform row kernels built with fused multiply-add and
// AVX2 instructions: std::fma becomes one instruction instead of a library
// call, and the bilinear turn of 8-bit rows runs four pixels per step in
// double lanes. The arithmetic is the baseline's, step for step, so the
// bytes are the same; only processors with the instructions run it.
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

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#define MAVREL_WARP_AVX2 1
#define MAVREL_WARP_NS warp_fma
#include "compute/pool_cpu/ops/warp_rows_impl.hpp"

namespace mavrel::compute::pool_cpu::warp_fma {
extern const WarpRowKernels FMA_KERNELS;
const WarpRowKernels FMA_KERNELS = KERNELS;
}  // namespace mavrel::compute::pool_cpu::warp_fma
MAVREL_END_TARGET
