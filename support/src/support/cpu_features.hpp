#pragma once
// The one place that asks the processor what it can run. The features are
// read once per process, on first use; every vector kernel family chooses its
// functions from this record (once, into a function-local static table), so
// a kernel never runs on a CPU without its instructions. Kernel families
// choose by the named tiers of support/simd_targets.hpp, which read this.
namespace mavrel::support {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vbmi = false;
  bool avx512vnni = false;
};

const CpuFeatures& cpu_features();

}  // namespace mavrel::support
