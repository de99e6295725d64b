// Baseline build of the Rotate and Transform row kernels, and the choice
// between it, the build with fused multiply-add and AVX2 instructions and
// the one that adds AVX-512.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define MAVREL_WARP_NS warp_baseline
#include "compute/pool_cpu/ops/warp_rows_impl.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

namespace warp_fma {
extern const WarpRowKernels FMA_KERNELS;
}
namespace warp_avx512 {
void turn_u8_wide(const TurnRowJob& job, std::size_t y, std::uint8_t* out);
}

void scaled_columns(const WarpRowJob& job, ScaledColumn* out) { warp_baseline::scaled_columns_impl(job, out); }

const WarpRowKernels& warp_row_kernels_baseline() { return warp_baseline::KERNELS; }

const WarpRowKernels* warp_row_kernels_fma() {
  return support::tier_at_least(support::SimdTier::Avx2) ? &warp_fma::FMA_KERNELS : nullptr;
}

const WarpRowKernels* warp_row_kernels_avx512() {
  if (!support::tier_at_least(support::SimdTier::Avx512Icl) || warp_row_kernels_fma() == nullptr) return nullptr;
  static const WarpRowKernels kernels = [] {
    WarpRowKernels k = *warp_row_kernels_fma();
    k.turn_u8 = warp_avx512::turn_u8_wide;
    return k;
  }();
  return &kernels;
}

const WarpRowKernels& warp_row_kernels() {
  static const WarpRowKernels* chosen = [] {
    if (const WarpRowKernels* wide = warp_row_kernels_avx512()) return wide;
    const WarpRowKernels* fused = warp_row_kernels_fma();
    return fused ? fused : &warp_baseline::KERNELS;
  }();
  return *chosen;
}

}  // namespace mavrel::compute::pool_cpu
