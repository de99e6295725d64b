#pragma once
// The set of active compute back ends: what automatic routing chooses from
// (it starts as {Cpu}), and the module-level controls that change it.

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compute/backend_kind.hpp"
#include "support/error.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute {

// The active back ends.
using ActiveBackendSet = std::unordered_set<BackendKind>;

// Exclusive access to the active set while the guard lives.
class BackendStateGuard {
 public:
  ActiveBackendSet& active() { return *set_; }

 private:
  friend CoreResult<BackendStateGuard> lock_backend_state();
  BackendStateGuard(support::PoisonableMutex::Guard guard, ActiveBackendSet& set)
      : guard_(std::move(guard)), set_(&set) {}

  support::PoisonableMutex::Guard guard_;
  ActiveBackendSet* set_;
};

// Locks the active set (created on first use holding only Cpu). When an
// earlier holder left by an exception the lock is released again and the
// call fails with InternalError "compute backend state mutex poisoned".
CoreResult<BackendStateGuard> lock_backend_state();

// A copy of the active kinds, larger kind values first (Simd, Gpu, Cpu), or
// the lock error.
CoreResult<std::vector<BackendKind>> active_backend_kinds();

// The module-level back-end controls, by name in any letter case ("cpu",
// "GPU", ...). A name that is not a back end fails with ValueError "unknown
// backend: {name}" before the lock is taken; the lock error is passed on.
// Enabling does not check that the back end can run anything: its own
// support test refuses what it cannot do. The CPU back end can be disabled
// like the others (routing falls back to it all the same).
//
// enable_backend: adds the kind; true when it was not active before.
CoreResult<bool> enable_backend(std::string_view name);
// disable_backend: removes the kind; true when it was active.
CoreResult<bool> disable_backend(std::string_view name);
// backend_enabled: whether the kind is active.
CoreResult<bool> backend_enabled(std::string_view name);
// The active back ends' lower-case names in the order of
// active_backend_kinds.
CoreResult<std::vector<std::string_view>> active_backends();

}  // namespace mavrel::compute
