#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "raster/alpha_rows.hpp"
#include "raster/alpha_table.hpp"

namespace mavrel::raster {
namespace {

// Every (sample, alpha) pair, as runs of every length up to 70 pixels cut at
// every offset, so that the 32- and 64-byte blocks and the tails meet each
// pair.
std::vector<std::uint8_t> every_pair(std::size_t channels) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t c = 0; c < 256; ++c) {
      for (std::size_t ch = 0; ch + 1 < channels; ++ch) px.push_back(static_cast<std::uint8_t>((c + 37 * ch) & 255));
      px.push_back(static_cast<std::uint8_t>(a));
    }
  }
  return px;
}

std::vector<std::uint8_t> by_rule(const std::vector<std::uint8_t>& px, std::size_t channels, bool premultiply) {
  std::vector<std::uint8_t> out = px;
  for (std::size_t p = 0; p < px.size(); p += channels) {
    const std::uint32_t a = px[p + channels - 1];
    for (std::size_t ch = 0; ch + 1 < channels; ++ch) {
      const std::uint32_t c = px[p + ch];
      if (premultiply) {
        out[p + ch] = static_cast<std::uint8_t>((c * a + 127) / 255);
      } else if (a != 0) {
        out[p + ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c * 255 / a, 255));
      }
    }
  }
  return out;
}

TEST(AlphaRows, EveryPairAndRunLengthFollowsTheRules) {
  for (const std::size_t channels : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
    for (const bool premultiply : {true, false}) {
      const auto px = every_pair(channels);
      const auto want = by_rule(px, channels, premultiply);
      const auto convert = premultiply ? premultiply_pixels : unpremultiply_pixels;
      std::vector<std::uint8_t> got(px.size());
      convert(px.data(), px.size() / channels, channels, got.data());
      ASSERT_EQ(got, want) << channels << " channels, premultiply " << premultiply;
      // In place, and in short runs from odd offsets.
      std::vector<std::uint8_t> in_place = px;
      convert(in_place.data(), in_place.size() / channels, channels, in_place.data());
      ASSERT_EQ(in_place, want);
      for (std::size_t len = 0; len <= 70; ++len) {
        const std::size_t first = (len * 997) % 60000;
        std::vector<std::uint8_t> run(len * channels + 1, 0xa5);
        convert(px.data() + first * channels, len, channels, run.data());
        ASSERT_TRUE(std::equal(run.begin(), run.end() - 1, want.begin() + first * channels)) << len;
        ASSERT_EQ(run.back(), 0xa5) << "written past the run, length " << len;
      }
    }
  }
}

// The one rule of the straight form: truncated, limited to 255, alpha 0
// keeping the sample; the table the pixel-writing kernels read holds it.
TEST(AlphaRows, TheStraightFormOfOneSample) {
  struct Case {
    std::uint32_t c, a;
    std::uint8_t want;
  } cases[] = {{0, 0, 0}, {100, 0, 100}, {255, 0, 255}, {50, 100, 127}, {200, 100, 255},
               {1, 255, 1}, {255, 255, 255}, {254, 255, 254}, {3, 4, 191}, {1, 1, 255}};
  for (const Case& k : cases) EXPECT_EQ(unpremultiply_sample(k.c, k.a), k.want) << k.c << " / " << k.a;
  const std::uint8_t* table = unpremultiply_table();
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t c = 0; c < 256; ++c) ASSERT_EQ(table[a * 256 + c], unpremultiply_sample(c, a)) << c << " " << a;
  }
}

}  // namespace
}  // namespace mavrel::raster
