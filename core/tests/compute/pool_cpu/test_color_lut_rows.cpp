/*
 * Compares the row kernels that apply a three-dimensional colour table with hand-computed bytes
 * and with each other. A table of doubles goes through prepare_color_lut to become a grid, a
 * ColorLutRows job points at that grid, and run hands the job to one kernel for a single row. The
 * scalar kernel is pinned by small examples first and then serves as the reference for the vector
 * twins. The last test covers which tier is picked for a pixel size.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/color_lut_rows.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;
using pool_cpu_test::pattern_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A table of `channels` values a node whose values run a little past [0, 1]
// both ways, so that the limits of the fixed-point values and of the bytes
// are reached.
std::vector<double> wavy_table(std::array<std::uint32_t, 3> size, std::uint32_t channels, std::uint32_t seed) {
  const Bytes noise = pattern_bytes(std::size_t{size[0]} * size[1] * size[2] * channels, seed);
  std::vector<double> t(noise.size());
  // Noise bytes 0 to 255 map to -0.1 up to 1.175.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = noise[i] / 200.0 - 0.1;
  // The comma joins both assignments under the one condition, so an empty table never reaches
  // size() - 1, which would wrap around.
  if (!t.empty()) t[0] = 2.5, t[t.size() - 1] = -1.0;
  return t;
}

Bytes run(ColorLutRow fn, const ColorLutRows& job, const Bytes& src, std::size_t n) {
  // One guard byte follows the row. It also keeps the buffer non-empty when n is 0.
  Bytes out(n * job.grid->out_channels + 1, 0xA5);
  fn(job, src.data(), out.data(), n);
  EXPECT_EQ(out.back(), 0xA5) << "wrote past the row";
  out.pop_back();
  return out;
}

TEST(ColorLutRows, ScalarInterpolatesAndLimits) {
  // Two nodes an axis: out = (r, g, b) for the identity, 255 and 0 where
  // the table leaves [0, 1].
  std::vector<double> identity;
  // The first axis varies fastest, so i is the innermost loop: the nodes begin (0,0,0), (1,0,0),
  // (0,1,0).
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) identity.insert(identity.end(), {double(i), double(j), double(k)});
    }
  }
  const Bytes px = {0, 128, 255, 7, 8, 9};
  const ColorLutGrid grid = prepare_color_lut(identity, {2, 2, 2}, 3, 3);
  EXPECT_EQ(run(color_lut_row_scalar, {&grid, 3, false}, px, 2), px);
  std::vector<double> loud(identity.size(), 2.5), quiet(identity.size(), -1.0);
  const ColorLutGrid high = prepare_color_lut(loud, {2, 2, 2}, 3, 4);
  // The table has three channels and the output four, so 2.5 is limited to 255 in the colours and
  // the fourth byte is filled with 255.
  EXPECT_EQ(run(color_lut_row_scalar, {&high, 3, false}, px, 2), (Bytes{255, 255, 255, 255, 255, 255, 255, 255}));
  const ColorLutGrid low = prepare_color_lut(quiet, {2, 2, 2}, 3, 4);
  const Bytes rgba = {1, 2, 3, 44};
  // With the last flag set the source's fourth byte, 44, is carried over; without it, the next
  // check expects 255.
  EXPECT_EQ(run(color_lut_row_scalar, {&low, 4, true}, rgba, 1), (Bytes{0, 0, 0, 44}));
  EXPECT_EQ(run(color_lut_row_scalar, {&low, 4, false}, rgba, 1), (Bytes{0, 0, 0, 255}));
}

// Every twin gives the scalar twin's bytes for every table shape, output
// layout and source layout, over whole blocks and every tail.
TEST(ColorLutRows, EveryTwinGivesTheScalarBytes) {
  // Shapes with unequal axes expose mixed-up strides, which a cube would hide.
  const std::array<std::array<std::uint32_t, 3>, 4> sizes = {{{2, 2, 2}, {3, 5, 4}, {17, 17, 17}, {65, 2, 33}}};
  // Stops at the detected tier, so no twin runs on a machine lacking its instructions.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const ColorLutRow twin = color_lut_row_twins().at(static_cast<SimdTier>(t));
    if (twin == nullptr) continue;
    for (const auto& size : sizes) {
      for (std::uint32_t channels : {3u, 4u}) {
        for (std::uint32_t out : {3u, 4u}) {
          // The job below keeps only a pointer to this grid, which therefore has to outlive the
          // inner loops.
          const ColorLutGrid grid = prepare_color_lut(wavy_table(size, channels, size[0] + channels), size, channels, out);
          for (std::size_t src : {1u, 2u, 3u, 4u}) {
            for (bool keep : {false, true}) {
              const ColorLutRows job{&grid, src, keep};
              for (std::size_t n = 0; n <= 70; ++n) {
                const Bytes px = pattern_bytes(n * src, static_cast<std::uint32_t>(n + src));
                ASSERT_EQ(run(twin, job, px, n), run(color_lut_row_scalar, job, px, n))
                    << "tier " << t << ", size " << size[0] << "x" << size[1] << "x" << size[2] << ", " << channels
                    << " to " << out << " channels, " << src << "-byte pixels, keep " << keep << ", " << n
                    << " pixels";
              }
            }
          }
        }
      }
    }
  }
}

TEST(ColorLutRows, OnlyThreeAndFourBytePixelsTakeAVectorTwin) {
  EXPECT_EQ(pick_color_lut_row(1).tier, SimdTier::Scalar);
  EXPECT_EQ(pick_color_lut_row(2).tier, SimdTier::Scalar);
  EXPECT_EQ(pick_color_lut_row(3).tier, color_lut_row_twins().pick().tier);
  // Placed after the uncapped comparison, since the cap holds until the end of the scope.
  mavrel::support::ScopedTierCap cap(SimdTier::Scalar);
  EXPECT_EQ(pick_color_lut_row(4).tier, SimdTier::Scalar);
}

}  // namespace
