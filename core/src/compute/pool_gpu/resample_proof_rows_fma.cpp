// The proof row kernels built with fused multiply-add instructions: std::fma
// becomes one instruction instead of a library call. The arithmetic is the
// baseline's, step for step, so the values are the same; only processors
// with the instructions run it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/cpu_features.hpp"

#pragma GCC push_options
#pragma GCC target("fma")
#define MAVREL_PROOF_ROWS_NS proof_rows_fma
#include "compute/pool_gpu/resample_proof_rows_impl.hpp"
#pragma GCC pop_options

namespace mavrel::compute::pool_gpu {

const ProofRowKernels* proof_row_kernels_fma() {
  return support::cpu_features().fma ? &proof_rows_fma::KERNELS : nullptr;
}

}  // namespace mavrel::compute::pool_gpu
