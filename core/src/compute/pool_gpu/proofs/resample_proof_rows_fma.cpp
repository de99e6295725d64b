// The proof row kernels built with fused multiply-add instructions: std::fma
// becomes one instruction instead of a library call. The arithmetic is the
// baseline's, step for step, so the values are the same; only processors
// with the instructions run it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/simd_targets.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#define MAVREL_PROOF_ROWS_NS proof_rows_fma
#include "compute/pool_gpu/proofs/resample_proof_rows_impl.hpp"
MAVREL_END_TARGET

namespace mavrel::compute::pool_gpu {

const ProofRowKernels* proof_row_kernels_fma() {
  return support::tier_at_least(support::SimdTier::Avx2) ? &proof_rows_fma::KERNELS : nullptr;
}

}  // namespace mavrel::compute::pool_gpu
