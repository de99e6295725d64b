#include "compute/effect_rng.hpp"

#include <utility>

namespace mavrel::compute {
namespace {

struct EffectRngCell {
  support::PoisonableMutex mutex;
  std::uint32_t state = EFFECT_RNG_INITIAL_STATE;
};

// Created on first use (the function-local static is the run-once guard) and
// never destroyed, so that pool threads still running at exit can use it.
EffectRngCell& cell() {
  static EffectRngCell* const c = new EffectRngCell();
  return *c;
}

}  // namespace

CoreResult<EffectRngLock> lock_effect_rng() {
  EffectRngCell& c = cell();
  support::PoisonableMutex::Guard guard = c.mutex.lock();
  if (guard.poisoned()) return std::unexpected(CoreError::InternalError("effect RNG lock poisoned"));
  return EffectRngLock(std::move(guard), &c.state);
}

std::expected<void, CoreError> reserve_effect_rng(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t steps = std::uint64_t{width} * std::uint64_t{height};
  if (steps >= (std::uint64_t{1} << 63)) {
    return std::unexpected(CoreError::ValueError("effect_spread RNG step count overflow"));
  }
  auto lock = lock_effect_rng();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::uint32_t m = effect_rng_jump_factor(2 * steps);
  lock->set_state(static_cast<std::uint32_t>(std::uint64_t{lock->state()} * m % EFFECT_RNG_MODULUS));
  return {};
}

}  // namespace mavrel::compute
