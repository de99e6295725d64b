#pragma once
// What a kernel family reports to the innermost open telemetry entry: the
// record of the twin that actually ran. A vector twin reports its path
// label, its vector blocks and its scalar tail; the scalar twin reports the
// path "scalar" and every element it handled as done one by one. An
// executor calls this with the tier that `Twins::pick()` returned for the
// run, never with a count worked out beside code that did not produce it.
#include <cstdint>
#include <string_view>

#include "compute/telemetry.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute {

struct KernelCounts {
  std::uint64_t vector_blocks = 0;    // blocks a vector twin processed
  std::uint64_t scalar_tail = 0;      // elements a vector twin left to scalar code
  std::uint64_t scalar_elements = 0;  // elements the scalar twin handled
};

inline void report_kernel(support::SimdTier tier, const KernelCounts& counts,
                          std::string_view vector_path = "vector") {
  if (!pipeline_telemetry_enabled()) return;
  if (tier == support::SimdTier::Scalar) {
    set_operation_path("scalar");
    add_scalar_tail(counts.scalar_elements);
    return;
  }
  add_vector_blocks(counts.vector_blocks);
  add_scalar_tail(counts.scalar_tail);
  set_operation_path(vector_path);
}

}  // namespace mavrel::compute
