// The Rotate and Transform row kernels built with AVX-512 (with byte
// permutes) on top of the fused multiply-add and AVX2 build: the bilinear
// turn of three- and four-byte rows runs eight pixels per step in double
// lanes, one channel at a time. The arithmetic is the baseline's, step for
// step, so the bytes are the same; only processors with the instructions
// run it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "support/checked.hpp"

#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vbmi")
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define MAVREL_WARP_AVX2 1
#define MAVREL_WARP_AVX512 1
#define MAVREL_WARP_NS warp_avx512
#include "compute/pool_cpu/ops/warp_rows_impl.hpp"

namespace mavrel::compute::pool_cpu::warp_avx512 {
extern const WarpRowKernels AVX512_KERNELS;
const WarpRowKernels AVX512_KERNELS = KERNELS;
}  // namespace mavrel::compute::pool_cpu::warp_avx512
