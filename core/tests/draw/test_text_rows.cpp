// The text coverage row's AVX2 twin gives the scalar reference's bytes: every
// (coverage, old byte) pair with three inks, and rows of every length up to
// three vector steps with runs of zero coverage.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "draw/text_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;

namespace {

TEST(TextRows, CoverageRgbTwinMatchesReference) {
  if (!support::tier_at_least(support::SimdTier::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
  // Every coverage against every old byte: 256 rows of 256 pixels.
  for (const std::uint8_t ink0 : {0, 1, 200, 255}) {
    const std::uint8_t ink[3] = {ink0, static_cast<std::uint8_t>(255 - ink0), 77};
    std::vector<std::uint8_t> cov(256), a(256 * 3), b;
    for (std::size_t i = 0; i < 256; ++i) cov[i] = static_cast<std::uint8_t>(i);
    for (std::size_t d = 0; d < 256; ++d) {
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(d);
      b = a;
      draw::coverage_rgb_row_scalar(a.data(), cov.data(), 256, ink);
      draw::coverage_rgb_row_avx2(b.data(), cov.data(), 256, ink);
      ASSERT_EQ(a, b) << d;
      // Coverage 0 keeps the pixel, 255 writes the ink.
      EXPECT_EQ(a[0], d);
      EXPECT_EQ(a[255 * 3], ink[0]);
      EXPECT_EQ(a[255 * 3 + 2], ink[2]);
    }
  }
  std::mt19937 rng(58);
  for (std::size_t n = 0; n <= 48; ++n) {
    std::vector<std::uint8_t> cov(n), a(n * 3);
    for (auto& v : cov) v = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    auto b = a;
    const std::uint8_t ink[3] = {10, 200, 30};
    draw::coverage_rgb_row_scalar(a.data(), cov.data(), n, ink);
    draw::coverage_rgb_row_avx2(b.data(), cov.data(), n, ink);
    EXPECT_EQ(a, b) << n;
  }
}

}  // namespace
