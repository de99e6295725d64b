/*
 * Checks the row kernels that add or subtract two byte rows, either saturating or divided by a
 * scale and shifted by an offset. The scalar kernel is pinned first to values worked out by hand;
 * it then serves as the reference for the twins of the higher tiers. Each call goes through one
 * helper that guards the end of the row, so a result has to be right and also stay inside its
 * length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "compute/pool_cpu/ops/sum_rows.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;
using pool_cpu_test::pattern_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The kernel writes its result over the first operand, so `a` is taken by value and the caller's
// row survives for the next twin. The kernel is given the length of `b`, which puts the extra byte
// just past the row; `a` must be as long as `b`.
Bytes run(SumRow fn, const SumRows& job, Bytes a, const Bytes& b) {
  a.push_back(0xA5);
  fn(job, a.data(), b.data(), b.size());
  EXPECT_EQ(a.back(), 0xA5) << "wrote past the row";
  a.pop_back();
  return a;
}

SumRows scaled(bool subtract, float scale, float offset) {
  return {.subtract = subtract, .scaled = true, .scale = scale, .offset = offset};
}

TEST(SumRows, ScalarValues) {
  const Bytes a = {0, 10, 200, 255, 7, 100};
  const Bytes b = {0, 20, 100, 255, 7, 3};
  struct Case {
    const char* name;
    SumRows job;
    Bytes want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"saturating add", {}, {0, 30, 255, 255, 14, 103}},
      {"saturating subtract", {.subtract = true}, {0, 0, 100, 0, 0, 97}},
      // (a + b) / 2 + 0.5, truncated: 0.5, 15.5, 150.5, 255.5, 7.5, 52
      {"halved add", scaled(false, 2.0f, 0.5f), {0, 15, 150, 255, 7, 52}},
      // Division by 0: +inf where a > b, -inf where a < b, NaN where equal.
      {"subtract by 0", scaled(true, 0.0f, 0.0f), {0, 0, 255, 0, 0, 255}},
      {"negative scale", scaled(true, -1.0f, 0.0f), {0, 10, 0, 0, 0, 0}},
      {"offset past 255", scaled(false, 1.0f, 300.0f), {255, 255, 255, 255, 255, 255}},
      {"offset below 0", scaled(false, 1.0f, -40.0f), {0, 0, 255, 255, 0, 63}},
      {"infinite offset", scaled(false, 1.0f, inf), {255, 255, 255, 255, 255, 255}},
      // An infinite quotient plus the opposite infinity is NaN: 0.
      {"inf minus inf", scaled(true, 0.0f, -inf), {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(sum_row_scalar, c.job, a, b), c.want) << c.name;
}

// Every twin gives the scalar twin's bytes for both operations, saturating
// and scaled (limits, NaN, infinities, quotients next to whole numbers),
// over whole blocks and every tail.
TEST(SumRows, EveryTwinGivesTheScalarBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two saturating jobs plus 2 operations × 11 scales × 8 offsets make 178 jobs.
  std::vector<SumRows> jobs = {{}, {.subtract = true}};
  for (bool subtract : {false, true}) {
    for (float scale : {1.0f, 2.0f, 3.0f, 0.3f, -0.7f, 0.0f, -0.0f, 1e-30f, 1e30f, inf, nan}) {
      for (float offset : {0.0f, 0.5f, -3.0f, 128.0f, 254.99f, 1e9f, -inf, nan}) {
        jobs.push_back(scaled(subtract, scale, offset));
      }
    }
  }
  // Stopping at the detected tier keeps kernels the processor cannot run from being called; a tier
  // without a twin of its own gives null and is skipped.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const SumRow twin = sum_row_twins().at(static_cast<SimdTier>(t));
    if (twin == nullptr) continue;
    for (const SumRows& job : jobs) {
      // Lengths on and beside 8, 16, 32 and 64 reach the step from block to tail; 0 must leave
      // even the guard byte alone.
      for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 70u, 130u, 257u}) {
        const Bytes a = pattern_bytes(n, static_cast<std::uint32_t>(n + 1));
        const Bytes b = pattern_bytes(n, static_cast<std::uint32_t>(3 * n + 7));
        ASSERT_EQ(run(twin, job, a, b), run(sum_row_scalar, job, a, b))
            << "tier " << t << ", subtract " << job.subtract << ", scaled " << job.scaled << ", scale " << job.scale
            << ", offset " << job.offset << ", " << n << " bytes";
      }
    }
  }
}

// Every sum and difference of two bytes once, through every twin.
TEST(SumRows, EveryPairOfBytes) {
  Bytes a(65536);
  Bytes b(65536);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The index is split into its two bytes: i = 0x1234 gives a = 0x12 and b = 0x34, so 65,536
    // entries hold each ordered pair once.
    a[i] = static_cast<std::uint8_t>(i >> 8);
    b[i] = static_cast<std::uint8_t>(i);
  }
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const SumRow twin = sum_row_twins().at(static_cast<SimdTier>(t));
    if (twin == nullptr) continue;
    for (const SumRows& job : {SumRows{}, SumRows{.subtract = true}, scaled(false, 1.7f, -0.25f),
                               scaled(true, 0.51f, 127.5f)}) {
      ASSERT_EQ(run(twin, job, a, b), run(sum_row_scalar, job, a, b)) << "tier " << t;
    }
  }
}

}  // namespace
