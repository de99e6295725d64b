// Every twin of the transpose-family moves against the scalar twin, byte for
// byte: pixel sizes 1 to 4, the four quarter turns, sides from one pixel to
// past several tiles with every remainder, the mirrors with and without the
// half turn's row order; nothing written outside the output rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "ops/turn_tiles.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::ops::turn;
using support::SimdTier;

// A named namespace: the test files of a batch share one anonymous one.
namespace turn_tiles_test {

template <class Fn>
std::vector<SimdTier> vector_tiers(const support::Twins<Fn>& twins) {
  std::vector<SimdTier> out;
  for (int t = 1; t <= static_cast<int>(support::detected_tier()); ++t) {
    if (twins.at(static_cast<SimdTier>(t)) != nullptr) out.push_back(static_cast<SimdTier>(t));
  }
  return out;
}

constexpr std::size_t GUARD = 40;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

struct Method {
  const char* name;
  bool reverse_columns, reverse_rows;
};
constexpr Method METHODS[] = {
    {"transpose", false, false}, {"rotate90", true, false}, {"rotate270", false, true}, {"transverse", true, true}};

// The output (w rows of h pixels, each row followed by guard bytes).
std::vector<std::uint8_t> turned(TurnRows fn, const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t pixel, const Method& m) {
  const std::size_t stride = std::size_t{h} * pixel + GUARD;
  std::vector<std::uint8_t> out(stride * w, 0xA5);
  const TurnJob job{src.data(),        std::size_t{w} * pixel, w,          h,     pixel,
                    m.reverse_columns, m.reverse_rows,         out.data(), stride};
  fn(job, 0, w);
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> s = {{1, 1},   {1, 70},  {70, 1},  {16, 16}, {17, 15},
                                                            {64, 64}, {65, 63}, {130, 9}, {9, 130}, {200, 67},
                                                            // Tall tiles of every width with row tails.
                                                            {70, 150}, {40, 97}};
  for (std::uint32_t n = 2; n <= 70; n += 5) s.push_back({n, 71 - n});
  return s;
}

TEST(TurnTiles, QuarterTurnTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(turn_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 1;
  for (auto [w, h] : sizes()) {
    for (std::uint32_t pixel = 1; pixel <= 4; ++pixel) {
      // Exactly w × h pixels, so that a read past the end leaves the
      // allocation.
      const auto src = random_bytes(std::size_t{w} * h * pixel, ++seed);
      for (const Method& m : METHODS) {
        const auto want = turned(turn_rows_scalar, src, w, h, pixel, m);
        for (SimdTier tier : tiers) {
          EXPECT_EQ(turned(turn_twins().at(tier), src, w, h, pixel, m), want)
              << support::tier_name(tier) << " " << m.name << " " << w << "x" << h << " pixel " << pixel;
        }
      }
    }
  }
}

// The scalar twin's map on a 3 × 2 image: output (x, y) is input
// (col(y), row(x)).
TEST(TurnTiles, ScalarTwinFollowsTheMethodTable) {
  const std::vector<std::uint8_t> src = {1, 2, 3, 4, 5, 6};  // rows 1 2 3 / 4 5 6
  struct Case {
    Method m;
    std::vector<std::uint8_t> want;  // 3 rows of 2
  };
  const Case cases[] = {{METHODS[0], {1, 4, 2, 5, 3, 6}},
                        {METHODS[1], {3, 6, 2, 5, 1, 4}},
                        {METHODS[2], {4, 1, 5, 2, 6, 3}},
                        {METHODS[3], {6, 3, 5, 2, 4, 1}}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(6);
    const TurnJob job{src.data(), 3, 3, 2, 1, c.m.reverse_columns, c.m.reverse_rows, out.data(), 2};
    turn_rows_scalar(job, 0, 3);
    EXPECT_EQ(out, c.want) << c.m.name;
  }
}

std::vector<std::uint8_t> mirrored(MirrorRows fn, const std::vector<std::uint8_t>& src, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t pixel, bool flip) {
  const std::size_t stride = std::size_t{w} * pixel + GUARD;
  std::vector<std::uint8_t> out(stride * h, 0xA5);
  const MirrorJob job{src.data(), std::size_t{w} * pixel, w, h, pixel, flip, out.data(), stride};
  fn(job, 0, h);
  return out;
}

TEST(TurnTiles, MirrorTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(mirror_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 300;
  std::vector<std::uint32_t> widths = {1, 2, 5, 6, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200};
  for (std::uint32_t w = 1; w <= 70; w += 3) widths.push_back(w);
  for (std::uint32_t w : widths) {
    for (std::uint32_t pixel = 1; pixel <= 4; ++pixel) {
      const std::uint32_t h = 1 + w % 4;
      const auto src = random_bytes(std::size_t{w} * h * pixel, ++seed);
      for (bool flip : {false, true}) {
        const auto want = mirrored(mirror_rows_scalar, src, w, h, pixel, flip);
        for (SimdTier tier : tiers) {
          EXPECT_EQ(mirrored(mirror_twins().at(tier), src, w, h, pixel, flip), want)
              << support::tier_name(tier) << " width " << w << " pixel " << pixel << " flip " << flip;
        }
      }
    }
  }
}

TEST(TurnTiles, ScalarMirrorReversesPixelsWhole) {
  const std::vector<std::uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // two rows of two RGB pixels
  const std::vector<std::uint8_t> plain = {4, 5, 6, 1, 2, 3, 10, 11, 12, 7, 8, 9};
  const std::vector<std::uint8_t> half = {10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3};
  for (bool flip : {false, true}) {
    std::vector<std::uint8_t> out(12);
    const MirrorJob job{src.data(), 6, 2, 2, 3, flip, out.data(), 6};
    mirror_rows_scalar(job, 0, 2);
    EXPECT_EQ(out, flip ? half : plain);
  }
}

// The drivers: bands on the pool give the bytes of the calling thread's
// sweep, and report the twin picked (Scalar under the cap).
TEST(TurnTiles, DriversOnThePoolGiveTheBytesOfOneSweep) {
  const std::uint32_t w = 613, h = 509;
  for (std::uint32_t pixel : {1u, 2u, 3u}) {
    const auto src = random_bytes(std::size_t{w} * h * pixel, pixel);
    const auto want = turned(turn_rows_scalar, src, w, h, pixel, METHODS[3]);
    const auto want_m = mirrored(mirror_rows_scalar, src, w, h, pixel, true);
    for (SimdTier cap : {SimdTier::Scalar, support::detected_tier()}) {
      support::ScopedTierCap scoped(cap);
      for (bool pool : {false, true}) {
        std::vector<std::uint8_t> out(want.size(), 0xA5);
        const std::size_t stride = std::size_t{h} * pixel + GUARD;
        const TurnJob job{src.data(), std::size_t{w} * pixel, w, h, pixel, true, true, out.data(), stride};
        const auto ran = run_turn(job, pool);
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(*ran, turn_twins().pick().tier);
        EXPECT_EQ(out, want) << "pixel " << pixel << " pool " << pool << " cap " << support::tier_name(cap);

        std::vector<std::uint8_t> out_m(want_m.size(), 0xA5);
        const std::size_t mstride = std::size_t{w} * pixel + GUARD;
        const MirrorJob mjob{src.data(), std::size_t{w} * pixel, w, h, pixel, true, out_m.data(), mstride};
        const auto mran = run_mirror(mjob, pool);
        ASSERT_TRUE(mran.has_value());
        if (cap == SimdTier::Scalar) {
          EXPECT_EQ(*mran, SimdTier::Scalar);
        }
        EXPECT_EQ(out_m, want_m) << "pixel " << pixel << " pool " << pool;
      }
    }
  }
}

}  // namespace turn_tiles_test
