/*
 * Keeps the scopes open on a thread as a linked stack, so one note updates each from the innermost
 * outwards; scopes must close in reverse order.
 */
#include "compute/kernel_run.hpp"

#include <algorithm>

namespace mavrel::compute {
namespace {

thread_local KernelRunScope* innermost = nullptr;

}  // namespace

KernelRunScope::KernelRunScope() : outer_(innermost) { innermost = this; }

KernelRunScope::~KernelRunScope() { innermost = outer_; }

void note_kernel_run(support::SimdTier tier) {
  for (KernelRunScope* s = innermost; s != nullptr; s = s->outer_) {
    s->noted_ = true;
    s->lowest_ = std::min(s->lowest_, tier);
  }
}

}  // namespace mavrel::compute
