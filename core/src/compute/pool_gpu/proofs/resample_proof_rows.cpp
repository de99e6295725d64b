// The baseline build of the proof row kernels, and the choice of build.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#define MAVREL_PROOF_ROWS_NS proof_rows_baseline
#include "compute/pool_gpu/proofs/resample_proof_rows_impl.hpp"
#undef MAVREL_PROOF_ROWS_NS

namespace mavrel::compute::pool_gpu {

const ProofRowKernels& proof_row_kernels() {
  static const ProofRowKernels* chosen = [] {
    const ProofRowKernels* fused = proof_row_kernels_fma();
    return fused ? fused : &proof_rows_baseline::KERNELS;
  }();
  return *chosen;
}

}  // namespace mavrel::compute::pool_gpu
