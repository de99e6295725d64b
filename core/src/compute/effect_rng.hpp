#pragma once
// EffectRng: the one random generator of the process for the noise and
// spread effects, shared by every back end so that an effect gives the same
// pixels whichever back end runs it (given the same draws before it).
//
// It is the minimal-standard Park-Miller generator, x ← x × 16807 mod
// (2^31 − 1), with products formed in 64 bits. The state starts at 1 when the
// generator is first used and is never reseeded; it always lies in
// 1..2^31 − 2.
//
// The state sits behind one process-wide lock. A consumer takes the lock once
// for all the draws of one operation, draws on a local copy (effect_rng_next)
// and writes the copy back before releasing the lock. A consumer that leaves
// by an exception while holding the lock poisons it for the rest of the
// process: every later taker gets InternalError "effect RNG lock poisoned".
#include <cstdint>
#include <expected>

#include "support/error.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute {

inline constexpr std::uint32_t EFFECT_RNG_MULTIPLIER = 16807;
inline constexpr std::uint32_t EFFECT_RNG_MODULUS = 2147483647;  // 2^31 - 1
inline constexpr std::uint32_t EFFECT_RNG_INITIAL_STATE = 1;

// One draw: the new state, which is also the value drawn.
constexpr std::uint32_t effect_rng_next(std::uint32_t state) {
  return static_cast<std::uint32_t>(std::uint64_t{state} * EFFECT_RNG_MULTIPLIER % EFFECT_RNG_MODULUS);
}

// 16807^n mod (2^31 − 1), by square-and-multiply from the lowest bit.
constexpr std::uint32_t effect_rng_jump_factor(std::uint64_t n) {
  std::uint64_t m = 1;
  std::uint64_t f = EFFECT_RNG_MULTIPLIER;
  while (n != 0) {
    if (n & 1u) m = m * f % EFFECT_RNG_MODULUS;
    f = f * f % EFFECT_RNG_MODULUS;
    n >>= 1;
  }
  return static_cast<std::uint32_t>(m);
}

// Exclusive access to the generator's state for the lifetime of the object.
class EffectRngLock {
 public:
  EffectRngLock(EffectRngLock&&) noexcept = default;
  EffectRngLock& operator=(EffectRngLock&&) = delete;

  std::uint32_t state() const { return *state_; }
  void set_state(std::uint32_t state) { *state_ = state; }

 private:
  friend CoreResult<EffectRngLock> lock_effect_rng();
  EffectRngLock(support::PoisonableMutex::Guard guard, std::uint32_t* state)
      : guard_(std::move(guard)), state_(state) {}

  support::PoisonableMutex::Guard guard_;
  std::uint32_t* state_;
};

// Takes the lock (creating the generator on first use). A poisoned lock is
// released at once and gives InternalError "effect RNG lock poisoned".
CoreResult<EffectRngLock> lock_effect_rng();

// Advances the state as if 2 × width × height values had been drawn (the
// identity spread, which keeps every pixel but still consumes two draws per
// pixel). Errors: ValueError "effect_spread RNG step count overflow" when
// width × height is 2^63 or more, so that the doubled count would not fit in
// 64 bits (nothing is locked then), and the poisoned-lock error (the state
// is left as it was).
std::expected<void, CoreError> reserve_effect_rng(std::uint32_t width, std::uint32_t height);

}  // namespace mavrel::compute
