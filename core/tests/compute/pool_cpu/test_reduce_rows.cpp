// Every twin of the 8-bit, F and I block averages against the scalar twin,
// byte for byte: sides with every remainder, factors from 1 to past the
// image, 1 to 4 channels with and without alpha weighting, the 2 × 2 form,
// and the samples where the order of the sums decides (NaN, infinities,
// signed zeros, subnormals, values far apart in size, the ends of the 32-bit
// range).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compute/pool_cpu/ops/reduce_rows.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute::pool_cpu::reduce_rows;
using support::SimdTier;

// A named namespace: the test files of a batch share one anonymous one.
namespace reduce_rows_test {

template <class Fn>
std::vector<SimdTier> vector_tiers(const support::Twins<Fn>& twins) {
  std::vector<SimdTier> out;
  for (int t = 1; t <= static_cast<int>(support::detected_tier()); ++t) {
    if (twins.at(static_cast<SimdTier>(t)) != nullptr) out.push_back(static_cast<SimdTier>(t));
  }
  return out;
}

std::vector<std::uint8_t> floats(std::size_t n, std::uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n * 4);
  const float SPECIAL[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           -0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           3e38f,
                           -3e38f,
                           1e-30f};
  for (std::size_t i = 0; i < n; ++i) {
    float v = std::ldexp(static_cast<float>(static_cast<std::int32_t>(rng())) / 2147483648.0f,
                         static_cast<int>(rng() % 50) - 20);
    if (specials && rng() % 9 == 0) v = SPECIAL[rng() % 8];
    std::memcpy(&out[i * 4], &v, 4);
  }
  return out;
}

std::vector<std::uint8_t> ints(std::size_t n, std::uint32_t seed, bool extremes) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t v = static_cast<std::int32_t>(rng()) >> (rng() % 20);
    if (extremes && rng() % 5 == 0) v = rng() % 2 ? INT32_MAX : INT32_MIN;
    std::memcpy(&out[i * 4], &v, 4);
  }
  return out;
}

std::vector<std::uint8_t> reduced(BlockRows fn, const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t fx, std::uint32_t fy) {
  const std::uint32_t ow = (w + fx - 1) / fx;
  const std::uint32_t oh = (h + fy - 1) / fy;
  std::vector<std::uint8_t> out(std::size_t{ow} * oh * 4 + 16, 0xA5);
  const BlockJob job{src.data(), w, h, fx, fy, ow, out.data()};
  fn(job, 0, oh);
  return out;
}

struct Case {
  std::uint32_t w, h, fx, fy;
};

std::vector<Case> cases() {
  std::vector<Case> c = {
      {1, 1, 2, 2},   {70, 1, 2, 1}, {1, 70, 1, 3},  {70, 33, 2, 2}, {69, 31, 2, 2}, {70, 33, 3, 5},  {64, 17, 4, 4},
      {65, 18, 4, 4}, {70, 9, 7, 3}, {3, 2, 4, 4},   {70, 20, 9, 2}, {70, 20, 1, 1}, {50, 12, 16, 3}, {37, 7, 1, 2},
      {70, 4, 10, 1}, {60, 6, 5, 2}, {80, 2, 20, 1}, {203, 9, 4, 3}, {151, 7, 2, 3}, {130, 6, 1, 5},  {199, 5, 3, 3}};
  for (std::uint32_t w = 1; w <= 70; w += 6) c.push_back({w, 5, 2, 2});
  return c;
}

TEST(ReduceRows, FloatTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(f_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 1;
  for (const Case& c : cases()) {
    for (bool specials : {false, true}) {
      const auto src = floats(std::size_t{c.w} * c.h, ++seed, specials);
      const auto want = reduced(f_rows_scalar, src, c.w, c.h, c.fx, c.fy);
      for (SimdTier tier : tiers) {
        EXPECT_EQ(reduced(f_twins().at(tier), src, c.w, c.h, c.fx, c.fy), want)
            << support::tier_name(tier) << " " << c.w << "x" << c.h << " by " << c.fx << "x" << c.fy;
      }
      if (c.fx == 2 && c.fy == 2 && c.w % 2 == 0 && c.h % 2 == 0) {
        const auto half = reduced(f_half_rows_scalar, src, c.w, c.h, 2, 2);
        for (SimdTier tier : vector_tiers(f_half_twins())) {
          EXPECT_EQ(reduced(f_half_twins().at(tier), src, c.w, c.h, 2, 2), half)
              << support::tier_name(tier) << " half " << c.w << "x" << c.h;
        }
      }
    }
  }
}

TEST(ReduceRows, IntegerTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(i_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 100;
  for (const Case& c : cases()) {
    for (bool extremes : {false, true}) {
      const auto src = ints(std::size_t{c.w} * c.h, ++seed, extremes);
      const auto want = reduced(i_rows_scalar, src, c.w, c.h, c.fx, c.fy);
      for (SimdTier tier : tiers) {
        EXPECT_EQ(reduced(i_twins().at(tier), src, c.w, c.h, c.fx, c.fy), want)
            << support::tier_name(tier) << " " << c.w << "x" << c.h << " by " << c.fx << "x" << c.fy;
      }
    }
  }
}

// The block constants the 8-bit reduction computes: floor(2^24 / n) and
// floor(n / 2), a missing class taken as one pixel.
ByteClass byte_class_of(std::uint64_t n) {
  const std::uint64_t d = n == 0 ? 1 : n;
  return {static_cast<std::uint32_t>((std::uint64_t{1} << 24) / d), static_cast<std::uint32_t>(n / 2)};
}

std::vector<std::uint8_t> byte_reduced(ByteRows fn, const std::vector<std::uint8_t>& src, std::uint32_t w,
                                       std::uint32_t h, std::uint32_t c, bool alpha, std::uint32_t fx,
                                       std::uint32_t fy) {
  const std::uint32_t ow = (w + fx - 1) / fx;
  const std::uint32_t oh = (h + fy - 1) / fy;
  std::vector<std::uint8_t> out(std::size_t{ow} * oh * c + 16, 0xA5);
  ByteJob job{src.data(), w, h, c, fx, fy, alpha, ow, {}, out.data()};
  const std::uint64_t rx = w % fx, ry = h % fy;
  job.classes[0] = byte_class_of(std::uint64_t{fx} * fy);
  job.classes[1] = byte_class_of(fy * rx);
  job.classes[2] = byte_class_of(fx * ry);
  job.classes[3] = byte_class_of(rx * ry);
  fn(job, 0, oh);
  return out;
}

TEST(ReduceRows, ByteTwinsMatchTheScalarTwin) {
  const auto tiers = vector_tiers(byte_twins());
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::vector<Case> all = cases();
  // Single-channel widths past a whole vector of blocks for each paired
  // factor, and a tall block.
  for (std::uint32_t fx : {1u, 2u, 4u, 8u}) all.push_back({fx * 37 + 3, 6, fx, 3});
  all.push_back({40, 300, 2, 257});
  std::mt19937 rng(9);
  for (const Case& c : all) {
    for (std::uint32_t ch = 1; ch <= 4; ++ch) {
      for (bool alpha : {false, true}) {
        if (alpha && ch % 2 != 0) continue;  // alpha weighting: LA and RGBA
        for (bool bright : {false, true}) {
          std::vector<std::uint8_t> src(std::size_t{c.w} * c.h * ch);
          // All 255 puts the sums at their largest; random bytes with some
          // zero alphas otherwise.
          for (auto& b : src) b = bright ? 255 : static_cast<std::uint8_t>(rng() % 7 == 0 ? 0 : rng());
          const auto want = byte_reduced(byte_rows_scalar, src, c.w, c.h, ch, alpha, c.fx, c.fy);
          for (SimdTier tier : tiers) {
            EXPECT_EQ(byte_reduced(byte_twins().at(tier), src, c.w, c.h, ch, alpha, c.fx, c.fy), want)
                << support::tier_name(tier) << " " << c.w << "x" << c.h << "x" << ch << (alpha ? " alpha" : "")
                << " by " << c.fx << "x" << c.fy;
          }
        }
      }
    }
  }
}

// The scalar twin's arithmetic: the reciprocal is not exact rounding (a sum
// of 2 over 3 pixels gives 0), alpha-weighted colour is divided back out.
TEST(ReduceRows, ByteScalarTwinAveragesByTheReciprocal) {
  EXPECT_EQ(byte_reduced(byte_rows_scalar, {0, 0, 2}, 3, 1, 1, false, 3, 1)[0], 0);
  EXPECT_EQ(byte_reduced(byte_rows_scalar, {0, 1, 1, 1}, 2, 2, 1, false, 2, 2)[0], 1);
  const auto la = byte_reduced(byte_rows_scalar, {255, 255, 0, 0}, 2, 1, 2, true, 2, 1);
  EXPECT_EQ(la[0], 255);
  EXPECT_EQ(la[1], 128);
}

// The scalar twins' orders by hand. F: the groups of a 2 × 2 block are
// summed in single precision before the double total (1 + 2^-24 + 2^-24 + 0
// loses both small terms in single precision: ((s1 + s0) + s2) + s3 with s0
// = 1); an edge block adds in double. I: the sum in double, half away from
// zero, clamped.
TEST(ReduceRows, ScalarTwinsSumInTheirOrder) {
  const float tiny = std::ldexp(1.0f, -24);
  // 3 × 2: the first block is full (2 × 2), the last column an edge.
  const float f[6] = {1.0f, tiny, 8.0f, tiny, 0.0f, 4.0f};
  std::vector<std::uint8_t> src(24);
  std::memcpy(src.data(), f, 24);
  const auto out = reduced(f_rows_scalar, src, 3, 2, 2, 2);
  float got[2];
  std::memcpy(got, out.data(), 8);
  EXPECT_EQ(got[0], 0.25f);  // ((tiny + 1) + tiny) + 0 == 1 in single precision
  EXPECT_EQ(got[1], 6.0f);

  const std::int32_t i[4] = {INT32_MAX, INT32_MAX, -3, -4};
  std::vector<std::uint8_t> isrc(16);
  std::memcpy(isrc.data(), i, 16);
  const auto iout = reduced(i_rows_scalar, isrc, 2, 2, 1, 2);
  std::int32_t igot[2];
  std::memcpy(igot, iout.data(), 8);
  EXPECT_EQ(igot[0], 1073741822);  // (2^31 - 1 - 3) / 2 = 1073741822 exactly
  EXPECT_EQ(igot[1], 1073741822);  // 1073741821.5 rounds away from zero
}

// The driver on the pool gives the bytes of the calling thread's sweep and
// reports the twin picked.
TEST(ReduceRows, DriverOnThePoolGivesTheBytesOfOneSweep) {
  const std::uint32_t w = 900, h = 611, fx = 3, fy = 4;
  const auto src = floats(std::size_t{w} * h, 7, true);
  const auto want = reduced(f_rows_scalar, src, w, h, fx, fy);
  for (SimdTier cap : {SimdTier::Scalar, support::detected_tier()}) {
    support::ScopedTierCap scoped(cap);
    std::vector<std::uint8_t> out(want.size(), 0xA5);
    const std::uint32_t ow = (w + fx - 1) / fx;
    const BlockJob job{src.data(), w, h, fx, fy, ow, out.data()};
    const auto ran = run(f_twins(), job, (h + fy - 1) / fy);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, f_twins().pick().tier);
    EXPECT_EQ(out, want) << support::tier_name(cap);
  }
}

}  // namespace reduce_rows_test
