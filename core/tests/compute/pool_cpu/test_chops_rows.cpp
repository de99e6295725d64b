/*
 * Compares the vector versions of the blend and scaled-sum row functions with their scalar rules.
 * Two tests feed all 65,536 byte pairs through every twin the processor can run, and another
 * varies row length and start to reach the tails. Scaled sums first get a plan from scale and
 * offset, and that plan is passed to the scalar row and the twins alike. Where no vector tier is
 * detected the twin loops are empty, and only the scalar, plan and table checks remain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/chops_blend.hpp"
#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;
using pool_cpu_test::pattern_bytes;

namespace {

// Every (a, b) byte pair once: a is the high byte of the index.
struct AllPairs {
  std::vector<std::uint8_t> a = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> b = std::vector<std::uint8_t>(65536);
  AllPairs() {
    for (std::size_t i = 0; i < 65536; ++i) {
      a[i] = static_cast<std::uint8_t>(i >> 8);
      // The cast keeps the low byte, so index 515 is the pair a = 2, b = 3.
      b[i] = static_cast<std::uint8_t>(i);
    }
  }
};
const AllPairs PAIRS;

// The vector tiers this processor runs, each with its twin.
template <class Fn>
std::vector<std::pair<SimdTier, Fn>> vector_twins(const mavrel::support::Twins<Fn>& twins) {
  std::vector<std::pair<SimdTier, Fn>> out;
  // Starts at 1 to leave out tier 0. A tier with no twin of its own yields null and is skipped.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    if (const Fn f = twins.at(static_cast<SimdTier>(t))) out.emplace_back(static_cast<SimdTier>(t), f);
  }
  return out;
}

constexpr ChopsBlendKind BLENDS[] = {ChopsBlendKind::Overlay, ChopsBlendKind::HardLight, ChopsBlendKind::SoftLight};

}  // namespace

// The 16-bit lane arithmetic gives every entry of the three tables.
TEST(ChopsRows, BlendTwinsGiveEveryTableEntry) {
  std::vector<std::uint8_t> out(65536);
  for (const auto& [tier, twin] : vector_twins(chops_blend_row_twins())) {
    for (const ChopsBlendKind kind : BLENDS) {
      twin(PAIRS.a.data(), PAIRS.b.data(), out.data(), out.size(), kind);
      for (std::size_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(out[i], chops_blend_byte(kind, PAIRS.a[i], PAIRS.b[i]))
            << mavrel::support::tier_name(tier) << " kind " << int(kind) << " a " << int(PAIRS.a[i]) << " b "
            << int(PAIRS.b[i]);
      }
    }
  }
  EXPECT_EQ(chops_blend_byte(ChopsBlendKind::Overlay, 127, 255), 255);  // / 127, not / 127.5
  EXPECT_EQ(chops_blend_byte(ChopsBlendKind::HardLight, 200, 100), 157);
  // The terms are 155 * 100 * 255 / 65536 = 60 and 100 * 255 / 255 = 100.
  EXPECT_EQ(chops_blend_byte(ChopsBlendKind::SoftLight, 100, 255), 160);
}

// Rows of every length from 1 to 70, starting off any alignment, are the
// reference's and write nothing past their end.
TEST(ChopsRows, TailsAndOffsetsMatchTheReference) {
  // The farthest read ends at 33 + 70 = 103, well inside the 200 bytes.
  const auto a = pattern_bytes(200, 7);
  const auto b = pattern_bytes(200, 8);
  // Scale 0.001 is one for which a later test expects no fixed-point line, so the tails are also
  // run without it.
  const ScaledSumPlan plans[] = {scaled_sum_plan(false, 2.0f, 10.0f), scaled_sum_plan(true, 0.75f, 128.0f),
                                 scaled_sum_plan(false, 0.001f, 0.0f)};
  for (std::size_t n = 1; n <= 70; ++n) {
    for (std::size_t at : {0u, 1u, 5u, 33u}) {
      // Eight guard bytes follow the row. Comparing whole vectors below shows a write past `n` as
      // a changed 0xAB, and `got` is made anew for each twin so that no earlier result can hide a
      // missing write.
      std::vector<std::uint8_t> ref(n + 8, 0xAB);
      for (const ChopsBlendKind kind : BLENDS) {
        chops_blend_row_scalar(a.data() + at, b.data() + at, ref.data(), n, kind);
        for (const auto& [tier, twin] : vector_twins(chops_blend_row_twins())) {
          std::vector<std::uint8_t> got(n + 8, 0xAB);
          twin(a.data() + at, b.data() + at, got.data(), n, kind);
          ASSERT_EQ(got, ref) << mavrel::support::tier_name(tier) << " n " << n << " at " << at;
        }
      }
      for (const ScaledSumPlan& p : plans) {
        scaled_sum_row_scalar(a.data() + at, b.data() + at, ref.data(), n, p);
        for (const auto& [tier, twin] : vector_twins(scaled_sum_row_twins())) {
          std::vector<std::uint8_t> got(n + 8, 0xAB);
          twin(a.data() + at, b.data() + at, got.data(), n, p);
          ASSERT_EQ(got, ref) << mavrel::support::tier_name(tier) << " n " << n << " scale " << p.scale;
        }
      }
    }
  }
}

// Every byte pair through every twin of many scales and offsets, on the
// fixed-point line where the plan found one and in float lanes otherwise,
// gives the table of the single-precision rule.
TEST(ChopsRows, ScaledSumTwinsGiveTheTableForEveryPair) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float scale, offset;
  };
  // Besides ordinary scales these hold zero of both signs, infinities and NaNs, whose sums must
  // still land on the table's value.
  std::vector<Case> cases = {{2, 0},     {2, 10},       {0.7f, -3},  {0, 0},     {-0.0f, 5},  {-2, 10},
                             {1, 0.4f},  {1, -0.5f},    {3, 0},      {255, 0},   {1e-3f, 0},  {1e10f, 100},
                             {0.02f, 1}, {-1, 255},     {inf, 7},    {nan, 0},   {2, nan},    {2, inf},
                             {1.5f, -300}, {0.5f, 0.25f}, {-0.25f, 64}, {64, 1e-7f}, {7.0f / 3, 0.1f}};
  // A fixed seed makes the generated cases the same on every run, and the unsigned multiplication
  // wraps by definition.
  std::uint32_t s = 12345;
  for (int i = 0; i < 40; ++i) {
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits give a factor from 0.5 to about 1.5, and the power of two runs from -6 to
    // 6, so scales lie between about 0.008 and 96.
    const float scale = std::ldexp(static_cast<float>(s >> 8) / 16777216.0f + 0.5f, static_cast<int>(s % 13) - 6);
    s = s * 1664525u + 1013904223u;
    // The remainder 0 to 599 becomes an offset from -100 to just under 100 in steps of a third.
    const float offset = static_cast<float>(static_cast<std::int32_t>(s >> 16) % 600) / 3.0f - 100.0f;
    cases.push_back({(s & 1) != 0 ? -scale : scale, offset});
  }
  std::vector<std::uint8_t> out(65536);
  // Counts the plans that got a fixed-point line among the 126 made here, 63 cases for add and for
  // subtract. The check after the loops thus proves that this path was really exercised.
  int fixed = 0;
  for (const bool subtract : {false, true}) {
    for (const Case& c : cases) {
      const ScaledSumPlan plan = scaled_sum_plan(subtract, c.scale, c.offset);
      if (plan.fixed) {
        ++fixed;
        for (std::size_t i = 0; i < 65536; ++i) {
          // A difference runs from -255 to 255, so 255 is added to make it an index: a = 10, b =
          // 20 reads entry 245. Sums index the table directly, and both reach 510 at most.
          const int k = subtract ? PAIRS.a[i] - PAIRS.b[i] + 255 : PAIRS.a[i] + PAIRS.b[i];
          ASSERT_EQ(scaled_sum_line_byte(plan, PAIRS.a[i], PAIRS.b[i]), plan.table[static_cast<std::size_t>(k)]);
        }
      }
      std::vector<std::uint8_t> ref(65536);
      // The scalar row serves as reference for all plans, including those without a line, which
      // skip the check above.
      scaled_sum_row_scalar(PAIRS.a.data(), PAIRS.b.data(), ref.data(), ref.size(), plan);
      for (const auto& [tier, twin] : vector_twins(scaled_sum_row_twins())) {
        twin(PAIRS.a.data(), PAIRS.b.data(), out.data(), out.size(), plan);
        for (std::size_t i = 0; i < 65536; ++i) {
          ASSERT_EQ(out[i], ref[i]) << mavrel::support::tier_name(tier) << (subtract ? " subtract" : " add")
                                    << " scale " << c.scale << " offset " << c.offset << " fixed " << plan.fixed
                                    << " a " << int(PAIRS.a[i]) << " b " << int(PAIRS.b[i]);
        }
      }
    }
  }
  // The common scales take the line; slopes beyond 64 steps a unit cannot.
  EXPECT_GT(fixed, 60);
  EXPECT_TRUE(scaled_sum_plan(false, 2.0f, 0.0f).fixed);
  EXPECT_TRUE(scaled_sum_plan(true, 0.7f, -3.0f).fixed);
  // A unit of the sum moves the result by 1 / scale: 1000 steps here, and no finite number for
  // scale 0.
  EXPECT_FALSE(scaled_sum_plan(false, 1e-3f, 0.0f).fixed);
  EXPECT_FALSE(scaled_sum_plan(false, 0.0f, 0.0f).fixed);
}

// The rule's own values: (1 + 2) / 2 truncates to 1 also with offset 0.4;
// scale 0 gives 255 for a positive sum and 0 for a zero one (0 / 0 is NaN).
TEST(ChopsRows, ScaledSumTableFollowsTheRule) {
  // The index is the sum itself: 300 / 2 + 10 = 160.
  EXPECT_EQ(scaled_sum_plan(false, 2.0f, 10.0f).table[300], 160);
  EXPECT_EQ(scaled_sum_plan(false, 2.0f, 0.0f).table[3], 1);
  EXPECT_EQ(scaled_sum_plan(false, 2.0f, 0.4f).table[3], 1);
  EXPECT_EQ(scaled_sum_plan(true, 1.0f, 128.0f).table[255 + 10 - 200], 0);
  EXPECT_EQ(scaled_sum_plan(true, 1.0f, 128.0f).table[255 + 200 - 10], 255);
  const ScaledSumPlan zero = scaled_sum_plan(false, 0.0f, 0.0f);
  EXPECT_EQ(zero.table[0], 0);
  EXPECT_EQ(zero.table[1], 255);
}
