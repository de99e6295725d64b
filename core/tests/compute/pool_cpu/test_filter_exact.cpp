// The exact 5 × 5 twins against the rounded quotients of the window sums,
// every vector twin against those values at widths around each twin's
// lanes and in bands of any height, and the filter that runs them against
// its single-precision path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/filter_exact.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using support::SimdTier;

namespace {

// The window sums divided and rounded to the nearest (no box sum lies
// half-way; a binomial half rounds up), the frame kept.
std::vector<std::uint8_t> exact5_oracle(const std::vector<std::uint8_t>& src, std::size_t w, std::size_t h,
                                        std::size_t c, Exact5Kind kind) {
  static constexpr int B[5] = {1, 4, 6, 4, 1};
  std::vector<std::uint8_t> out = src;
  if (w < 5 || h < 5) return out;
  for (std::size_t y = 2; y + 2 < h; ++y) {
    for (std::size_t x = 2; x + 2 < w; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        long sum = 0;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const long v = src[((y + dy) * w + (x + dx)) * c + ch];
            sum += kind == Exact5Kind::Box ? v : B[dy + 2] * B[dx + 2] * v;
          }
        }
        const long div = kind == Exact5Kind::Box ? 25 : 256;
        out[(y * w + x) * c + ch] = static_cast<std::uint8_t>((2 * sum + div) / (2 * div));
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> exact5_source(std::mt19937& rng, std::size_t n, int data) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (data) {
      case 0: v[i] = static_cast<std::uint8_t>(rng()); break;
      case 1: v[i] = rng() % 2 == 0 ? 0 : 255; break;
      default: v[i] = 255; break;
    }
  }
  return v;
}

std::string exact5_name(Exact5Kind k) { return k == Exact5Kind::Box ? "box" : "binomial"; }

}  // namespace

TEST(Exact5, EveryTwinGivesTheRoundedQuotientsInAnyBands) {
  std::mt19937 rng(51);
  for (const std::size_t c : {std::size_t{1}, std::size_t{2}}) {
    for (std::size_t w = 1; w <= 70; ++w) {
      const std::size_t h = 1 + (w * 7) % 11;
      for (int data = 0; data < 3; ++data) {
        const auto src = exact5_source(rng, w * h * c, data);
        for (const Exact5Kind kind : {Exact5Kind::Box, Exact5Kind::Binomial}) {
          const auto want = exact5_oracle(src, w, h, c, kind);
          for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
            const Exact5Band band = exact5_band_twins().at(static_cast<SimdTier>(t));
            if (band == nullptr) continue;
            std::vector<std::uint8_t> out(src.size(), 0x5A);
            Exact5Frame f;
            f.src = src.data();
            f.out = out.data();
            f.width = w;
            f.height = h;
            f.channels = c;
            f.kind = kind;
            for (std::size_t y = 0; y < h;) {
              const std::size_t end = std::min(h, y + 1 + rng() % 4);
              band(f, y, end);
              y = end;
            }
            ASSERT_EQ(out, want) << support::tier_name(static_cast<SimdTier>(t)) << " " << exact5_name(kind) << " "
                                 << w << "x" << h << "x" << c << " data " << data;
          }
        }
      }
    }
  }
}

// The rounding at its edges: box sums 12, 13, 37 and 38 give 0, 1, 1 and 2;
// a lone centre sample v (binomial sum 36 v) gives 0 for 3 and 1 for 4.
TEST(Exact5, RoundingAtTheEdgesOfEachQuotient) {
  struct Case {
    Exact5Kind kind;
    std::uint8_t centre;
    std::uint8_t rest;  // each of the other 24 samples
    std::uint8_t want;
  };
  // A 5 × 5 image: only the centre is computed; with the others 0, the box
  // sum is the centre.
  const Case cases[] = {{Exact5Kind::Box, 12, 0, 0},      {Exact5Kind::Box, 13, 0, 1},
                        {Exact5Kind::Box, 37, 0, 1},      {Exact5Kind::Box, 38, 0, 2},
                        {Exact5Kind::Box, 255, 255, 255}, {Exact5Kind::Binomial, 3, 0, 0},
                        {Exact5Kind::Binomial, 4, 0, 1},  {Exact5Kind::Binomial, 255, 255, 255}};
  for (const Case& k : cases) {
    std::vector<std::uint8_t> src(25, k.rest);
    src[12] = k.centre;
    for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
      const Exact5Band band = exact5_band_twins().at(static_cast<SimdTier>(t));
      if (band == nullptr) continue;
      std::vector<std::uint8_t> out(25, 0x5A);
      Exact5Frame f;
      f.src = src.data();
      f.out = out.data();
      f.width = 5;
      f.height = 5;
      f.kind = k.kind;
      band(f, 0, 5);
      std::vector<std::uint8_t> want = src;
      want[12] = k.want;
      EXPECT_EQ(out, want) << exact5_name(k.kind) << " centre " << int{k.centre};
    }
  }
}

// Through the filter: the box on "L" and the binomial weights on "L" and
// "LA" give the single-precision path's bytes (mode "1" and "PA" take that
// path), on images past the pool's threshold, on every tier, and report the
// twin that ran; other kernels leave the tier alone.
TEST(Exact5, TheFilterOnThePoolGivesTheFloatPathsBytesOnEveryTier) {
  std::mt19937 rng(52);
  std::array<float, 25> ones;
  ones.fill(1.0f);
  std::array<float, 25> binomial;
  static constexpr float B[5] = {1, 4, 6, 4, 1};
  for (std::size_t i = 0; i < 25; ++i) binomial[i] = B[i / 5] * B[i % 5];
  std::array<float, 25> doubled = binomial;
  for (float& v : doubled) v *= 2.0f;
  struct Case {
    std::size_t c;
    std::uint32_t w, h;
    ImageOp::Filter5x5 f;
    const char* exact_mode;
    const char* float_mode;
  };
  const Case cases[] = {
      {1, 701, 390, {ones, 25.0f, 0.0f}, "L", "1"},
      {1, 530, 517, {binomial, 256.0f, 0.0f}, "L", "1"},
      {1, 613, 444, {doubled, 512.0f, -0.0f}, "L", "1"},
      {2, 611, 450, {binomial, 256.0f, 0.0f}, "LA", "PA"},
      {1, 9, 40'000, {ones, 25.0f, 0.0f}, "L", "1"},
      {2, 40'000, 9, {binomial, 256.0f, 0.0f}, "LA", "PA"},
  };
  for (const Case& k : cases) {
    const DynamicImage in = pool_cpu_test::bytes_image(k.c, k.w, k.h, exact5_source(rng, std::size_t{k.w} * k.h * k.c, 0));
    auto general = filter_5x5_impl(in, k.f, k.float_mode);
    ASSERT_TRUE(general);
    for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
      support::ScopedTierCap cap(static_cast<SimdTier>(t));
      std::optional<SimdTier> ran;
      auto exact = filter_5x5_impl(in, k.f, k.exact_mode, &ran);
      ASSERT_TRUE(exact);
      EXPECT_EQ(pool_cpu_test::bytes_of(*exact), pool_cpu_test::bytes_of(*general)) << k.w << "x" << k.h << " tier " << t;
      EXPECT_EQ(exact->tag(), in.tag());
      EXPECT_EQ(ran, exact5_band_twins().pick().tier);
    }
  }
  // An offset, or a kernel that is neither: the float path, tier untouched.
  const DynamicImage l = pool_cpu_test::bytes_image(1, 30, 30, exact5_source(rng, 900, 0));
  std::optional<SimdTier> untouched;
  ASSERT_TRUE(filter_5x5_impl(l, {binomial, 256.0f, 1.0f}, {}, &untouched));
  ASSERT_TRUE(filter_5x5_impl(l, {ones, 24.0f, 0.0f}, {}, &untouched));
  ASSERT_TRUE(filter_5x5_impl(l, {ones, 25.0f, 0.0f}, "1", &untouched));
  EXPECT_FALSE(untouched.has_value());
}
