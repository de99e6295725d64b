/*
 * Keeps one process-wide set of active back ends behind a mutex that can be poisoned. Access to
 * the set goes through lock_backend_state, which hands out a guard or an error, and callers pass
 * that error on unchanged. The calls that take a name parse it first and then lock; the listing
 * calls work on a copy taken under the lock.
 */
#include "compute/backend_state.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace mavrel::compute {

namespace {

struct BackendState {
  support::PoisonableMutex mutex;
  ActiveBackendSet active{BackendKind::Cpu};
};

// The local static is built once, on the first call, even when threads race, and its address stays
// valid for the guards that point into it.
BackendState& backend_state() {
  static BackendState state;
  return state;
}

CoreError unknown_backend(std::string_view name) {
  return CoreError::ValueError("unknown backend: " + std::string(name));
}

}  // namespace

CoreResult<BackendStateGuard> lock_backend_state() {
  BackendState& state = backend_state();
  support::PoisonableMutex::Guard guard = state.mutex.lock();
  if (guard.poisoned()) {
    // The guard goes out of scope here: the lock is released before the
    // error reaches the caller.
    return std::unexpected(CoreError::InternalError("compute backend state mutex poisoned"));
  }
  // Moving the guard in keeps the mutex held until the caller drops the result.
  return BackendStateGuard(std::move(guard), state.active);
}

CoreResult<std::vector<BackendKind>> active_backend_kinds() {
  std::vector<BackendKind> kinds;
  {
    auto guard = lock_backend_state();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Copying inside this block lets the lock go before the sort.
    kinds.assign(guard->active().begin(), guard->active().end());
  }
  // An unordered_set has no fixed order, so sorting makes the result repeatable.
  std::sort(kinds.begin(), kinds.end(), [](BackendKind a, BackendKind b) {
    return static_cast<std::uint8_t>(a) > static_cast<std::uint8_t>(b);
  });
  return kinds;
}

CoreResult<bool> enable_backend(std::string_view name) {
  const auto kind = parse_backend_name(name);
  if (!kind) return std::unexpected(unknown_backend(name));
  auto guard = lock_backend_state();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return guard->active().insert(*kind).second;
}

CoreResult<bool> disable_backend(std::string_view name) {
  const auto kind = parse_backend_name(name);
  if (!kind) return std::unexpected(unknown_backend(name));
  auto guard = lock_backend_state();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return guard->active().erase(*kind) > 0;
}

CoreResult<bool> backend_enabled(std::string_view name) {
  const auto kind = parse_backend_name(name);
  if (!kind) return std::unexpected(unknown_backend(name));
  auto guard = lock_backend_state();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return guard->active().contains(*kind);
}

CoreResult<std::vector<std::string_view>> active_backends() {
  auto kinds = active_backend_kinds();
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  std::vector<std::string_view> names;
  names.reserve(kinds->size());
  // These views refer to string literals, so they stay valid after the call.
  for (BackendKind kind : *kinds) names.push_back(backend_kind_lower_name(kind));
  return names;
}

}  // namespace mavrel::compute
