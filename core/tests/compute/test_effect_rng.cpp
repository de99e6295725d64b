/*
 * Checks a process-wide random generator: its single step, the factor that jumps n steps at once,
 * and the reservation that advances the shared state by two draws per pixel. Expected states come
 * from stepping one draw at a time from a state read beforehand, because the tests share one
 * generator. Checks that need the first state, or that poison the lock, run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "compute/effect_rng.hpp"

namespace {

using namespace mavrel::compute;

std::uint32_t draws(std::uint32_t state, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) state = effect_rng_next(state);
  return state;
}

// The lock is released on return, so the result is a snapshot and the caller may lock again.
std::uint32_t current_state() {
  auto lock = lock_effect_rng();
  EXPECT_TRUE(lock.has_value());
  return lock ? lock->state() : 0;
}

TEST(EffectRng, DrawsAndJumps) {
  EXPECT_EQ(effect_rng_next(1), 16807u);
  EXPECT_EQ(effect_rng_next(16807), 282475249u);
  // The largest state is congruent to -1, so its product is minus the multiplier.
  EXPECT_EQ(effect_rng_next(EFFECT_RNG_MODULUS - 1), EFFECT_RNG_MODULUS - EFFECT_RNG_MULTIPLIER);
  EXPECT_EQ(effect_rng_jump_factor(0), 1u);
  for (std::uint64_t n : {1u, 2u, 7u, 600u, 4097u}) {
    const std::uint32_t m = effect_rng_jump_factor(n);
    EXPECT_EQ(std::uint64_t{12345} * m % EFFECT_RNG_MODULUS, draws(12345, n)) << n;
  }
}

TEST(EffectRng, ReserveAdvancesTwoDrawsPerPixel) {
  const std::uint32_t before = current_state();
  ASSERT_TRUE(reserve_effect_rng(7, 3).has_value());
  const std::uint32_t after = current_state();
  // 7 × 3 pixels at two draws each make 42.
  EXPECT_EQ(after, draws(before, 42));
  // Then k more draws continue the same sequence.
  {
    auto lock = lock_effect_rng();
    ASSERT_TRUE(lock.has_value());
    lock->set_state(draws(lock->state(), 5));
  }
  EXPECT_EQ(current_state(), draws(before, 47));
  ASSERT_TRUE(reserve_effect_rng(0, 99).has_value());
  ASSERT_TRUE(reserve_effect_rng(99, 0).has_value());
  EXPECT_EQ(current_state(), draws(before, 47));
}

TEST(EffectRng, StepCountOverflow) {
  const std::uint32_t before = current_state();
  // The pixel count, 2^64 − 2^33 + 1, still fits 64 bits; doubling it does not.
  auto r = reserve_effect_rng(0xFFFFFFFFu, 0xFFFFFFFFu);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), mavrel::CoreError::Kind::ValueError);
  EXPECT_EQ(r.error().message(), "effect_spread RNG step count overflow");
  EXPECT_EQ(current_state(), before);
  // Just below 2^63 steps the jump is made.
  ASSERT_TRUE(reserve_effect_rng(0xFFFFFFFFu, 0x80000000u).has_value());
}

// The generator is process-wide and never reset: the checks that need a fresh
// generator, or that poison it, run in a child process of their own.
int fresh_process_checks() {
  {
    auto first = lock_effect_rng();
    if (!first || first->state() != 1) return 1;
  }
  if (!reserve_effect_rng(1, 1)) return 2;
  if (current_state() != 282475249u) return 3;
  try {
    auto lock = lock_effect_rng();
    lock->set_state(5);
    // Unwinding while the lock is held is what poisons it.
    throw std::runtime_error("consumer failure");
  } catch (const std::runtime_error&) {
  }
  // The second pass shows that a failed attempt does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_effect_rng();
    if (again || again.error().kind() != mavrel::CoreError::Kind::InternalError ||
        again.error().message() != "effect RNG lock poisoned") {
      return 4;
    }
  }
  // An empty reservation reports the poison too, though it would draw nothing.
  auto r = reserve_effect_rng(0, 0);
  if (r || r.error().message() != "effect RNG lock poisoned") return 5;
  return 0;
}

TEST(EffectRngDeathTest, FreshStateAndPoisoning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(fresh_process_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
