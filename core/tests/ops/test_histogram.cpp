#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "ops/analysis_scan.hpp"
#include "ops/histogram.hpp"

using namespace mavrel;
using pool_cpu_test::pattern_bytes;

namespace {

std::vector<std::uint64_t> naive(const std::vector<std::uint8_t>& s, std::size_t pixels, std::size_t bands,
                                 const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint64_t> c(256 * bands, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    if (!mask.empty() && (i >= mask.size() || mask[i] == 0)) continue;
    for (std::size_t b = 0; b < bands; ++b) ++c[256 * b + s[i * bands + b]];
  }
  return c;
}

std::vector<std::uint64_t> counted(const std::vector<std::uint8_t>& s, std::size_t pixels, std::size_t bands,
                                   const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint64_t> c(256 * bands, 0);
  ops::count_bands(s, pixels, bands, mask, c);
  return c;
}

std::vector<std::uint64_t> counted_on_pool(const std::vector<std::uint8_t>& s, std::size_t pixels, std::size_t bands,
                                           const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint64_t> c(256 * bands, 0);
  ops::analysis::count_bands_parallel(s, pixels, bands, mask, c);
  return c;
}

}  // namespace

TEST(Histogram, CountsEqualAPlainLoopAcrossTheKernelsPaths) {
  // Sizes on both sides of the interleaved kernel's threshold, with runs of
  // equal samples (and equal RGB pixels) that cross the 16-pixel blocks.
  for (std::size_t bands = 1; bands <= 4; ++bands) {
    for (std::size_t pixels : {0u, 1u, 15u, 17u, 16383u, 16384u, 40001u}) {
      std::vector<std::uint8_t> s = pattern_bytes(pixels * bands, static_cast<std::uint32_t>(pixels + bands));
      for (std::size_t i = 0; i + 40 < pixels; i += 97) {
        for (std::size_t k = 0; k < 40; ++k) {
          for (std::size_t b = 0; b < bands; ++b) s[(i + k) * bands + b] = static_cast<std::uint8_t>(i + b);
        }
      }
      EXPECT_EQ(counted(s, pixels, bands, {}), naive(s, pixels, bands, {})) << bands << " bands, " << pixels;
      // A constant image takes the run path for every block.
      std::vector<std::uint8_t> flat(pixels * bands, 7);
      EXPECT_EQ(counted(flat, pixels, bands, {}), naive(flat, pixels, bands, {}));
    }
  }
}

TEST(Histogram, MaskSelectsPixelsAndAShortMaskCountsNothingPastItsEnd) {
  const std::size_t pixels = 20000;
  const std::vector<std::uint8_t> s = pattern_bytes(pixels * 3, 5);
  std::vector<std::uint8_t> mask = pattern_bytes(pixels, 9);
  for (auto& m : mask) m = m < 100 ? 0 : m;
  EXPECT_EQ(counted(s, pixels, 3, mask), naive(s, pixels, 3, mask));
  const std::vector<std::uint8_t> short_mask(10, 1);
  const auto c = counted(s, pixels, 3, short_mask);
  std::uint64_t total = 0;
  for (std::size_t v = 0; v < 256; ++v) total += c[v];
  EXPECT_EQ(total, 10u);
}

TEST(Histogram, LargeImagesCountedInPiecesOnThePoolGiveThePlainCounts) {
  // 1,500,001 pixels are counted in pieces on the pool (with more than one
  // worker); the odd count leaves a remainder for the last piece. Masks end
  // inside the first piece, inside a later one, and past the pixels: pieces
  // past a mask's end count nothing.
  const std::size_t pixels = 1'500'001;
  for (std::size_t bands : {1u, 3u, 4u}) {
    std::vector<std::uint8_t> s = pattern_bytes(pixels * bands, static_cast<std::uint32_t>(bands));
    std::fill(s.begin() + 1000, s.begin() + 200000, std::uint8_t{42});  // runs of equal samples
    EXPECT_EQ(counted_on_pool(s, pixels, bands, {}), naive(s, pixels, bands, {})) << bands;
    for (std::size_t mask_len : {std::size_t{70'000}, std::size_t{1'100'000}, pixels + 5}) {
      std::vector<std::uint8_t> mask = pattern_bytes(mask_len, 11);
      for (auto& m : mask) m = m < 60 ? 0 : m;
      EXPECT_EQ(counted_on_pool(s, pixels, bands, mask), naive(s, pixels, bands, mask))
          << bands << " bands, mask " << mask_len;
    }
    std::vector<std::uint64_t> c(256 * bands, 1);
    ops::analysis::count_bands_parallel(s, pixels, bands, {}, c);
    const auto plain = naive(s, pixels, bands, {});
    for (std::size_t v = 0; v < c.size(); ++v) ASSERT_EQ(c[v], plain[v] + 1);  // added to what the counters held
  }
}

TEST(Histogram, CountsAddToWhatTheCountersHold) {
  const std::vector<std::uint8_t> s = {3, 3, 9};
  std::vector<std::uint64_t> c(256, 0);
  c[3] = 5;
  ops::count_bands(s, 3, 1, {}, c);
  EXPECT_EQ(c[3], 7u);
  EXPECT_EQ(c[9], 1u);
}

TEST(Histogram, ByteRangeFindsTheExtremesAtEveryLength) {
  // The extremes in the tail, in the vector body, and nowhere special.
  for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 127u, 128u, 1000u, 5000u}) {
    std::vector<std::uint8_t> v = pattern_bytes(n, static_cast<std::uint32_t>(n));
    for (auto& b : v) b = static_cast<std::uint8_t>(20 + b % 200);
    for (int where = 0; where < 3; ++where) {
      std::vector<std::uint8_t> w = v;
      if (where == 1) w[n - 1] = 3;
      if (where == 2) w[n / 3] = 250;
      std::uint8_t lo = 255, hi = 0;
      for (std::uint8_t b : w) {
        lo = std::min(lo, b);
        hi = std::max(hi, b);
      }
      const ops::ByteRange r = ops::byte_range(w);
      EXPECT_EQ(r.lo, lo) << n << " " << where;
      EXPECT_EQ(r.hi, hi) << n << " " << where;
    }
  }
}
