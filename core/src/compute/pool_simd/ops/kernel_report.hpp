#pragma once
// The telemetry of a SIMD executor whose pixels come from the CPU back end's
// code: the call runs inside a KernelRunScope (compute/kernel_run.hpp), and
// the record says what ran. When a twin family noted the scalar twin, the
// path is "scalar" with every output sample counted as done one by one;
// otherwise (vector twins, or only code outside the twin families, such as
// the copies) the executor's path and its vector-block and tail counts.
#include <cstdint>
#include <string_view>
#include <utility>

#include "compute/kernel_run.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// The record of `out`, computed while `scope` was open.
inline ExecutorResult reported(const KernelRunScope& scope, ExecutorResult out, std::string_view path,
                               std::uint64_t blocks, std::uint64_t tail) {
  if (!out) return out;
  if (scope.noted() && !scope.vector()) {
    report_kernel(support::SimdTier::Scalar, {.scalar_elements = out->sample_count()});
    return out;
  }
  set_operation_path(path);
  add_vector_blocks(blocks);
  add_scalar_tail(tail);
  return out;
}

// run() inside a scope, then its record.
template <class Run>
ExecutorResult reported_run(Run&& run, std::string_view path, std::uint64_t blocks, std::uint64_t tail) {
  const KernelRunScope scope;
  ExecutorResult out = std::forward<Run>(run)();
  return reported(scope, std::move(out), path, blocks, tail);
}

}  // namespace mavrel::compute::pool_simd
