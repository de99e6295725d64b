// The coverage merge's AVX2 twin gives the scalar reference's bytes: every
// (old, new) coverage pair, and rows of every length up to three vector steps
// (nothing past the row is touched).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "font/ttfont_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::font::ttfont;

namespace {

TEST(TextMaskRows, CombineTwinMatchesReference) {
  if (!mavrel::support::tier_at_least(mavrel::support::SimdTier::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
  std::vector<std::uint8_t> d(65536), v(65536);
  for (std::size_t i = 0; i < 65536; ++i) {
    d[i] = static_cast<std::uint8_t>(i >> 8);
    v[i] = static_cast<std::uint8_t>(i);
  }
  auto a = d, b = d;
  combine_row_scalar(a.data(), v.data(), a.size(), a.size(), v.size());
  combine_row_avx2(b.data(), v.data(), b.size(), b.size(), v.size());
  ASSERT_EQ(a, b);
  // Two coverages of 128 give 192; 0 keeps the old value, 255 gives 255.
  EXPECT_EQ(combine_coverage(128, 128), 192);
  EXPECT_EQ(combine_coverage(77, 0), 77);
  EXPECT_EQ(combine_coverage(77, 255), 255);
  std::mt19937 rng(58);
  // Rows with no room past them (copies) and with room for a whole step
  // (read past n, rewritten unchanged).
  for (const std::size_t extra : {std::size_t{0}, std::size_t{20}}) {
    for (std::size_t n = 0; n <= 48; ++n) {
      std::vector<std::uint8_t> src(n + extra), x(n + 4 + extra);
      for (auto& s : src) s = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
      for (auto& s : x) s = static_cast<std::uint8_t>(rng());
      auto y = x;
      combine_row_scalar(x.data() + 4, src.data(), n, n + extra, n + extra);
      combine_row_avx2(y.data() + 4, src.data(), n, n + extra, n + extra);
      EXPECT_EQ(x, y) << n << " " << extra;
    }
  }
}

}  // namespace
