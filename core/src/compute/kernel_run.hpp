#pragma once
// The twins that shared kernels picked on this thread while a scope is open.
// The SIMD executors reach most kernels through the CPU back end's code; a
// scope around that call tells them which twin did the work, so that the
// record they pass to report_kernel (compute/kernel_telemetry.hpp) is the
// one of the code that ran. A kernel family notes the tier `pick()` returned
// on the thread that called it (its driver), never from pool tasks.
#include "support/simd_targets.hpp"

namespace mavrel::compute {

class KernelRunScope {
 public:
  KernelRunScope();
  ~KernelRunScope();
  KernelRunScope(const KernelRunScope&) = delete;
  KernelRunScope& operator=(const KernelRunScope&) = delete;

  // Whether any kernel was noted.
  bool noted() const { return noted_; }
  // Whether kernels were noted and every one of them was a vector twin.
  bool vector() const { return noted_ && lowest_ != support::SimdTier::Scalar; }
  // The narrowest tier noted; Scalar when none was.
  support::SimdTier tier() const { return noted_ ? lowest_ : support::SimdTier::Scalar; }

 private:
  friend void note_kernel_run(support::SimdTier tier);
  KernelRunScope* outer_;
  bool noted_ = false;
  support::SimdTier lowest_ = support::SimdTier::Avx512Icl;
};

// Notes a run of a twin of `tier` in every scope open on this thread.
void note_kernel_run(support::SimdTier tier);

}  // namespace mavrel::compute
