/*
 * Reads the processor's vector features once, on the first call of cpu_features, and hands out
 * that same record from then on.
 */
#include "support/cpu_features.hpp"

#include "support/simd_targets.hpp"

namespace mavrel::support {

namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if MAVREL_X86_64
  // Needed before the queries in case the first call comes from a static initializer, ahead of the
  // runtime's own setup.
  __builtin_cpu_init();
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace mavrel::support
