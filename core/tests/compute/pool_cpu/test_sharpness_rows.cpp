#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/sharpness_rows.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::compute::pool_cpu;
using mavrel::support::SimdTier;
using pool_cpu_test::pattern_bytes;

namespace {

struct Layout {
  std::size_t bpp, bands;
};
constexpr Layout LAYOUTS[] = {{1, 1}, {2, 1}, {3, 3}, {4, 3}, {4, 4}};

// Every row of `image` through the twin and through the reference.
::testing::AssertionResult rows_agree(SharpnessRow twin, const std::vector<std::uint8_t>& image, std::uint32_t w,
                                      std::uint32_t h, Layout l, float f) {
  const SharpnessRows job{image.data(), w, h, l.bpp, l.bands, f};
  const std::size_t stride = std::size_t{w} * l.bpp;
  std::vector<std::uint8_t> a(stride), b(stride);
  for (std::size_t y = 0; y < h; ++y) {
    sharpness_row_scalar(job, y, a.data());
    twin(job, y, b.data());
    for (std::size_t i = 0; i < stride; ++i) {
      if (a[i] != b[i]) {
        return ::testing::AssertionFailure() << w << "x" << h << " bpp " << l.bpp << " bands " << l.bands
                                             << " factor " << f << ": row " << y << " byte " << i << " reference "
                                             << int(a[i]) << ", twin " << int(b[i]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Every twin the processor runs gives the reference's bytes: widths 1 to 70
// (narrow rows, whole chunks and the overlapping last chunk), one-pixel
// sides, each layout, factors that soften, sharpen, flip and saturate.
TEST(SharpnessRows, EveryTwinGivesTheReferenceBytes) {
  const float factors[] = {0.0f, 2.0f, 2.5f, -3.7f, 0.3f, 1e-30f, 1e30f, 3.0e38f, 0.99999994f, 17.125f};
  const auto& twins = sharpness_row_twins();
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const SharpnessRow twin = twins.at(static_cast<SimdTier>(t));
    if (twin == nullptr) continue;
    SCOPED_TRACE(std::string(mavrel::support::tier_name(static_cast<SimdTier>(t))));
    for (const Layout l : LAYOUTS) {
      for (std::uint32_t w = 1; w <= 70; ++w) {
        for (std::uint32_t h : {1u, 2u, 3u, 5u}) {
          const auto image = pattern_bytes(std::size_t{w} * h * l.bpp, w * 31 + h);
          for (const float f : factors) ASSERT_TRUE(rows_agree(twin, image, w, h, l, f));
        }
      }
    }
  }
}

// A blend whose sum lies just below the midpoint of two single-precision
// values: f (v − s) + s with f = 16,519,105 × 2^-48, v = 63, s = 128 is 128 −
// 2^-18 − 2^-48, which rounds once to the value below 128 (byte 127), while a
// double sum rounded to nearest lands on the midpoint and ties up to 128.
TEST(SharpnessRows, TheBlendRoundsOnceEvenWhereADoubleSumWouldTie) {
  const float f = std::ldexp(16519105.0f, -48);
  const std::uint32_t w = 24;
  const std::uint32_t h = 3;
  std::vector<std::uint8_t> image(std::size_t{w} * h, 168);
  image[w + 9] = 63;  // eight neighbours of 168: s = (1344 + 315 + 6) / 13 = 128
  const SharpnessRows job{image.data(), w, h, 1, 1, f};
  std::vector<std::uint8_t> ref(w);
  sharpness_row_scalar(job, 1, ref.data());
  ASSERT_EQ(ref[9], 127);
  const auto& twins = sharpness_row_twins();
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    if (const SharpnessRow twin = twins.at(static_cast<SimdTier>(t))) {
      EXPECT_TRUE(rows_agree(twin, image, w, h, {1, 1}, f)) << mavrel::support::tier_name(static_cast<SimdTier>(t));
    }
  }
}

TEST(SharpnessRows, NonFiniteFactorsRunTheReference) {
  const auto image = pattern_bytes(40 * 4, 5);
  for (const float f : {INFINITY, -INFINITY, NAN}) {
    auto out = sharpen_rows(image, 10, 4, 4, 3, f);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->tier, SimdTier::Scalar);
  }
  auto finite = sharpen_rows(image, 10, 4, 4, 3, 2.0f);
  ASSERT_TRUE(finite);
  EXPECT_EQ(finite->tier, sharpness_row_twins().pick().tier);
  EXPECT_FALSE(sharpen_rows(image, 10, 4, 4, 5, 2.0f));      // more bands than bytes
  EXPECT_FALSE(sharpen_rows(image, 10, 5, 4, 3, 2.0f));      // another length
}

}  // namespace
