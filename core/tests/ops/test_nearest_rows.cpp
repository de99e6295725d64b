// Every twin of the nearest gathers against the scalar twin, byte for byte:
// pixel sizes 1 to 4, widths with every tail, enlargements (block shuffles),
// reductions (gathers), arbitrary maps, maps onto the last pixel of an
// exactly sized source, repeated source rows; and nothing written past a row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/nearest_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::ops::nearest;
using support::SimdTier;

// A named namespace: the test files of a batch share one anonymous one.
namespace nearest_rows_test {

std::vector<SimdTier> vector_tiers() {
  std::vector<SimdTier> out;
  for (int t = 1; t <= static_cast<int>(support::detected_tier()); ++t) {
    if (gather_twins().at(static_cast<SimdTier>(t)) != nullptr) out.push_back(static_cast<SimdTier>(t));
  }
  return out;
}

// The centre map of n outputs over `size` inputs (repeated addition, as the
// resizers build theirs).
std::vector<std::uint32_t> centre_map(std::uint32_t n, std::uint32_t size) {
  std::vector<std::uint32_t> m(n);
  const double scale = static_cast<double>(size) / n;
  double pos = 0.5 * scale;
  for (std::uint32_t i = 0; i < n; ++i) {
    m[i] = std::min(static_cast<std::uint32_t>(pos), size - 1);
    pos += scale;
  }
  return m;
}

struct Gathered {
  std::vector<std::uint8_t> bytes;  // rows of stride bytes, each followed by guard bytes
  std::size_t stride = 0;
};

constexpr std::size_t GUARD = 24;

Gathered gather(GatherRows fn, const std::vector<std::uint8_t>& src, std::uint32_t src_w, std::uint32_t pixel,
                const std::vector<std::uint32_t>& columns, const std::vector<std::uint32_t>& rows) {
  const ColumnPlan plan = plan_columns(columns, pixel, src_w);
  Gathered r;
  r.stride = columns.size() * pixel + GUARD;
  r.bytes.assign(r.stride * rows.size(), 0xA5);
  const GatherJob job{src.data(), std::size_t{src_w} * pixel, r.bytes.data(), r.stride, rows.data(), &plan};
  fn(job, 0, rows.size());
  return r;
}

struct Case {
  const char* name;
  std::uint32_t src_w, src_h, out_w, out_h;
  int kind;  // 0 centre maps, 1 random maps, 2 every column onto the last one
};

std::vector<Case> cases() {
  std::vector<Case> c = {
      {"x2", 35, 9, 70, 18, 0},           {"x3.7", 19, 5, 70, 11, 0},  {"quarter", 280, 44, 70, 11, 0},
      {"0.9", 70, 10, 63, 9, 0},          {"same", 70, 3, 70, 3, 0},   {"one column", 1, 7, 70, 7, 0},
      {"one output", 70, 7, 1, 1, 0},     {"random", 50, 6, 70, 9, 1}, {"last column", 9, 4, 70, 4, 2},
      {"wide reduce", 4000, 3, 61, 3, 0},
      // Reductions whose block quarters fit 16-byte windows or not.
      {"third", 210, 9, 70, 3, 0},        {"fifth", 350, 4, 70, 2, 0}, {"sixth", 420, 4, 70, 2, 0},
      {"quarter tail", 283, 5, 71, 2, 0},
  };
  for (std::uint32_t w = 1; w <= 70; w += 3) c.push_back({"widths", w + 5, 3, w, 5, 0});
  for (std::uint32_t w = 1; w <= 70; w += 4) c.push_back({"widths up", w, 2, w * 2 + 1, 3, 0});
  return c;
}

TEST(NearestRows, VectorTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers();
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::mt19937 rng(119);
  for (const Case& c : cases()) {
    for (std::uint32_t pixel = 1; pixel <= 4; ++pixel) {
      // Exactly W × H × pixel bytes, so that a read past the source's end
      // leaves the allocation.
      std::vector<std::uint8_t> src(std::size_t{c.src_w} * c.src_h * pixel);
      for (auto& b : src) b = static_cast<std::uint8_t>(rng());
      std::vector<std::uint32_t> columns = centre_map(c.out_w, c.src_w);
      std::vector<std::uint32_t> rows = centre_map(c.out_h, c.src_h);
      if (c.kind == 1) {
        for (auto& x : columns) x = rng() % c.src_w;
        for (auto& y : rows) y = rng() % c.src_h;
      } else if (c.kind == 2) {
        for (auto& x : columns) x = c.src_w - 1;
        for (auto& y : rows) y = c.src_h - 1;
      }
      const Gathered want = gather(gather_rows_scalar, src, c.src_w, pixel, columns, rows);
      for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t g = 0; g < GUARD; ++g) {
          ASSERT_EQ(want.bytes[y * want.stride + columns.size() * pixel + g], 0xA5);
        }
      }
      for (SimdTier tier : tiers) {
        EXPECT_EQ(gather(gather_twins().at(tier), src, c.src_w, pixel, columns, rows).bytes, want.bytes)
            << support::tier_name(tier) << " " << c.name << " " << c.src_w << "x" << c.src_h << " -> " << c.out_w << "x"
            << c.out_h << " pixel " << pixel;
      }
    }
  }
}

// The scalar twin itself: the pixels the maps name, and a row that repeats
// the source row of the row before copied whole.
TEST(NearestRows, ScalarTwinCopiesThePixelsTheMapsName) {
  const std::vector<std::uint8_t> src = {1, 2, 3, 4,  5,  6,  // row 0: pixels 12, 34, 56
                                         7, 8, 9, 10, 11, 12};
  const std::vector<std::uint32_t> columns = {2, 0, 0, 1};
  const std::vector<std::uint32_t> rows = {1, 1, 0};
  const Gathered r = gather(gather_rows_scalar, src, 3, 2, columns, rows);
  const std::vector<std::uint8_t> row1 = {11, 12, 7, 8, 7, 8, 9, 10};
  const std::vector<std::uint8_t> row0 = {5, 6, 1, 2, 1, 2, 3, 4};
  for (std::size_t y = 0; y < 3; ++y) {
    const std::vector<std::uint8_t> got(r.bytes.begin() + y * r.stride, r.bytes.begin() + y * r.stride + 8);
    EXPECT_EQ(got, y < 2 ? row1 : row0) << y;
  }
}

// The plan: shuffled blocks for an enlargement, gathers for a reduction,
// and the outputs that may read four bytes.
TEST(NearestRows, PlanChoosesShufflesOrGathers) {
  const ColumnPlan up = plan_columns(centre_map(64, 32), 3, 32);
  EXPECT_TRUE(up.shuffle);
  EXPECT_EQ(up.block_pixels, 5u);
  EXPECT_EQ(up.blocks, 12u);
  const ColumnPlan down = plan_columns(centre_map(16, 64), 1, 64);
  EXPECT_FALSE(down.shuffle);
  // A quarter's four bytes span 13 source bytes, a sixth's 19.
  EXPECT_TRUE(plan_columns(centre_map(64, 256), 1, 256).quarters);
  EXPECT_FALSE(plan_columns(centre_map(64, 384), 1, 384).quarters);
  // The last source pixel (offset 63) cannot read four bytes.
  const ColumnPlan edge = plan_columns(std::vector<std::uint32_t>{0, 10, 62, 63}, 1, 64);
  EXPECT_EQ(edge.gather_safe, 2u);
}

// The driver on the pool: the bytes of one scalar sweep; the tier it returns
// is the twin picked (Scalar under the cap).
TEST(NearestRows, DriverRunsOnThePoolWithTheBytesOfOneSweep) {
  const std::uint32_t src_w = 700, src_h = 300, out_w = 1400, out_h = 611;
  for (std::uint32_t pixel : {1u, 3u}) {
    std::vector<std::uint8_t> src(std::size_t{src_w} * src_h * pixel);
    std::mt19937 rng(pixel);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    const auto columns = centre_map(out_w, src_w);
    const auto rows = centre_map(out_h, src_h);
    const Gathered want = gather(gather_rows_scalar, src, src_w, pixel, columns, rows);
    for (SimdTier cap : {SimdTier::Scalar, support::detected_tier()}) {
      support::ScopedTierCap scoped(cap);
      std::vector<std::uint8_t> out(std::size_t{out_w} * out_h * pixel);
      const auto ran = gather_packed(src, src_w, src_h, pixel, columns, rows, out.data());
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(*ran, gather_twins().pick().tier);
      if (cap == SimdTier::Scalar) {
        EXPECT_EQ(*ran, SimdTier::Scalar);
      }
      for (std::size_t y = 0; y < out_h; ++y) {
        ASSERT_TRUE(std::equal(out.begin() + y * out_w * pixel, out.begin() + (y + 1) * out_w * pixel,
                               want.bytes.begin() + y * want.stride))
            << "row " << y << " cap " << support::tier_name(cap);
      }
    }
  }
}

}  // namespace nearest_rows_test
