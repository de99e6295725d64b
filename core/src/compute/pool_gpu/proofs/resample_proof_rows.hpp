#pragma once
// The fast path of the "F" resampling proofs: one row of a pass at a time,
// the CPU's accumulation replayed tap by tap beside the absolute sum of the
// terms, and each output settled when no real within the accumulation's
// error bound rounds to another single-precision value. Outputs the fast
// path cannot settle (special samples, results next to a rounding
// boundary) are flagged for the exact path of resample_proofs.cpp.
//
// Built twice, for the baseline and with fused multiply-add instructions
// (std::fma one instruction instead of a library call); both give the same
// values, bit for bit, and the build for the processor is chosen once.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrel::compute::pool_gpu {

struct ProofRowKernels {
  // Rows are single-precision samples as little-endian words, read as bytes.
  // Outputs x of a horizontal pass over one row of sample words: the taps
  // counts[x] from starts[x] with weights[x]; the first ⌊n/16⌋ × 16 taps as
  // rounded products and sums, the rest fused, as the CPU's horizontal pass.
  // out[x] receives the settled value; unsettled[x] is 1 where the exact
  // path must decide. Returns the number of unsettled outputs.
  std::size_t (*horizontal)(const std::uint8_t* row, std::size_t outputs, const std::uint64_t* starts,
                            const std::uint64_t* counts, const std::vector<double>* weights, std::uint32_t* out,
                            std::uint8_t* unsettled);
  // One output row of a vertical pass: the n rows from `first` (each `width`
  // words, consecutive) weighted by w, fused in tap order as the CPU's
  // vertical pass; `acc` and `abs_sum` are scratch of `width` doubles.
  std::size_t (*vertical)(const std::uint8_t* first, std::size_t width, const double* w, std::size_t n,
                          std::uint32_t* out, double* acc, double* abs_sum, std::uint8_t* unsettled);
};

// The build for this processor.
const ProofRowKernels& proof_row_kernels();
// The fused build (null without the instructions).
const ProofRowKernels* proof_row_kernels_fma();

}  // namespace mavrel::compute::pool_gpu
