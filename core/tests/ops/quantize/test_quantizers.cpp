/*
 * Checks four ways of reducing an image to a palette, working directly on packed pixel bytes,
 * mostly against results worked out by hand. Median cut and maximum coverage return indices and a
 * list of Color, and cannot report an error. The octree and fixed palette functions return a
 * result that may hold an error, with the palette as flat bytes: four per entry for the octree,
 * three for the fixed palette. Many expectations pin the exact entry order and tie-breaks, so a
 * change that merely reorders equal choices can fail here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ops/quantize/fixed_palette.hpp"
#include "ops/quantize/max_coverage.hpp"
#include "ops/quantize/median_cut.hpp"
#include "ops/quantize/octree.hpp"

namespace mavrel::ops::quantize {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs the colours as consecutive red, green and blue bytes, the layout the quantizers read.
// Pixel p therefore starts at byte 3 * p, which later checks rely on.
Bytes rgb_of(const std::vector<Color>& pixels) {
  Bytes out;
  for (const auto& c : pixels) out.insert(out.end(), c.begin(), c.end());
  return out;
}

const Color kBlack{0, 0, 0};
const Color kWhite{255, 255, 255};

// ---------------------------------------------------------------------------
// Median cut

TEST(QuantizeMedianCut, BlackAndWhiteSplitOnGreen) {
  // The cut puts the upper side first, so white becomes entry 0 and black entry 1. The unused
  // entries repeat the last real one, which is black.
  const Bytes rgb = rgb_of({kBlack, kWhite, kWhite, kBlack, kBlack});
  const auto [indices, palette] = median_cut_quantize(rgb, 256);
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_EQ(palette[0], kWhite);
  for (std::size_t i = 1; i < 256; ++i) EXPECT_EQ(palette[i], kBlack) << i;
  EXPECT_EQ(indices, (Bytes{1, 0, 0, 1, 1}));
}

TEST(QuantizeMedianCut, DegenerateInputs) {
  struct Case {
    const char* name;
    Bytes rgb;
    std::uint64_t count;
    Bytes indices;
    std::vector<Color> palette;
  };
  // Fewer than three bytes make no pixel and give one black entry, whatever the count. A count of
  // 0 acts as 1. Means round halves up: 0 and 1 average 0.5 and give 1, while 0 and 255 average
  // 127.5 and give 128. Seven bytes are two pixels, and the last byte is dropped.
  const Case cases[] = {
      {"empty", {}, 4, {}, {kBlack}},
      {"two bytes", {9, 9}, 4, {}, {kBlack}},
      {"uniform", rgb_of({{7, 8, 9}, {7, 8, 9}, {7, 8, 9}}), 3, {0, 0, 0}, {{7, 8, 9}, {7, 8, 9}, {7, 8, 9}}},
      {"uniform count 0 as 1", rgb_of({{7, 8, 9}}), 0, {0}, {{7, 8, 9}}},
      {"count 1 is the rounded mean", rgb_of({{0, 0, 0}, {1, 2, 255}}), 1, {0, 0}, {{1, 1, 128}}},
      {"trailing bytes ignored", {1, 1, 1, 1, 1, 1, 5}, 2, {0, 0}, {{1, 1, 1}, {1, 1, 1}}},
  };
  for (const Case& c : cases) {
    const auto [indices, palette] = median_cut_quantize(c.rgb, c.count);
    EXPECT_EQ(indices, c.indices) << c.name;
    EXPECT_EQ(palette, c.palette) << c.name;
  }
}

TEST(QuantizeMedianCut, HeavyTopValueIsCutJustBelowIt) {
  // Red keys 0 (2 pixels), 50 (1 pixel), 100 (7 pixels): 70 % in the top value.
  std::vector<Color> px = {{0, 0, 0}, {0, 0, 0}, {50, 0, 0}};
  // Seven of the ten pixels now share the highest red value, so a cut at the middle pixel would
  // fall inside that one value, where nothing can be separated.
  for (int i = 0; i < 7; ++i) px.push_back({100, 0, 0});
  const auto [indices, palette] = median_cut_quantize(rgb_of(px), 2);
  // The upper box holds just the value 100 and comes first. The lower box averages (0 + 0 + 50) /
  // 3 = 16.67, which rounds to 17.
  EXPECT_EQ(palette, (std::vector<Color>{{100, 0, 0}, {17, 0, 0}}));
  EXPECT_EQ(indices, (Bytes{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(QuantizeMedianCut, RepeatEntriesAreNeverUsedWhenAnEqualLowerEntryExists) {
  const Bytes rgb = rgb_of({{10, 0, 0}, {200, 0, 0}, {10, 0, 0}, {90, 90, 0}});
  const auto [indices, palette] = median_cut_quantize(rgb, 8);
  ASSERT_EQ(palette.size(), 8u);
  // There are three distinct colours, so entries 0 to 2 are real and entries 3 to 7 repeat entry
  // 2.
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(palette[i], palette[2]);
  for (std::size_t p = 0; p < indices.size(); ++p) {
    // Entries 2 to 7 are equally near to one of the colours. The lowest must win, so no index may
    // reach the repeated tail.
    EXPECT_LT(indices[p], 3) << p;
    EXPECT_EQ(palette[indices[p]], (Color{rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]}));
  }
}

TEST(QuantizeMedianCut, ManyColoursAreCoarsenedAndStayDeterministic) {
  // 2^18 distinct colours: keys are coarsened twice (to 2^15 distinct keys).
  Bytes rgb;
  // Three 6-bit fields of i become the channels, each shifted left by 2 to spread it over 0 to
  // 252. For example, i = 65 has fields 1, 1 and 0 and gives the colour (4, 4, 0). Each
  // combination occurs exactly once.
  for (std::uint32_t i = 0; i < (1u << 18); ++i) {
    rgb.push_back(static_cast<std::uint8_t>(i & 63) << 2);
    rgb.push_back(static_cast<std::uint8_t>((i >> 6) & 63) << 2);
    rgb.push_back(static_cast<std::uint8_t>((i >> 12) & 63) << 2);
  }
  const auto first = median_cut_quantize(rgb, 256);
  const auto second = median_cut_quantize(rgb, 256);
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.second.size(), 256u);
  // Every palette entry is near the pixels mapped to it (means of own values).
  std::vector<std::uint64_t> used(256, 0);
  for (std::size_t p = 0; p < first.first.size(); ++p) {
    const Color c{rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]};
    // The bound is a squared distance: 3 * 64 * 64 = 12288 is what a difference of 64 in all three
    // channels adds up to.
    EXPECT_LE(color_distance(c, first.second[first.first[p]]), 3u * 64 * 64) << p;
    ++used[first.first[p]];
  }
  // With far more colours than entries, no entry may be left without pixels.
  EXPECT_EQ(std::count(used.begin(), used.end(), 0u), 0);
}

// ---------------------------------------------------------------------------
// Maximum coverage

TEST(QuantizeMaxCoverage, FarthestPointOrder) {
  // The channel mean is (255 + 0 + 128) / 3 = 127.67, rounded to 128. Black is then 128 away per
  // channel and white 127, which settles the first pick.
  const Color grey{128, 128, 128};
  // Mean (128, 128, 128): black is farther than white, so black comes first.
  const auto [indices, palette] = max_coverage_quantize(rgb_of({kWhite, kBlack, grey}), 4, 0);
  // After black, white is the farthest remaining colour, and grey follows. The fourth request
  // exceeds the three distinct colours, so it repeats the first pixel, which is white.
  EXPECT_EQ(palette, (std::vector<Color>{kBlack, kWhite, grey, kWhite}));
  // The white pixel maps to entry 1 and not to the equal entry 3, so the padding is not used.
  EXPECT_EQ(indices, (Bytes{1, 0, 2}));
}

TEST(QuantizeMaxCoverage, TwoColoursWithRoomToSpare) {
  const Color a{10, 20, 30};
  const Color b{200, 100, 0};
  const Bytes rgb = rgb_of({a, b, b, a, b});
  const auto [indices, palette] = max_coverage_quantize(rgb, 256, 0);
  ASSERT_EQ(palette.size(), 256u);
  // The mean (124, 68, 12) is nearer to b; a is entry 0, b entry 1.
  EXPECT_EQ(palette[0], a);
  EXPECT_EQ(palette[1], b);
  // The padding repeats the colour of the first pixel, which here is also entry 0.
  for (std::size_t i = 2; i < 256; ++i) EXPECT_EQ(palette[i], a);
  EXPECT_EQ(indices, (Bytes{0, 1, 1, 0, 1}));

  // Refinement replaces each entry by the mean of its own pixels. Entries 0 and 1 each hold one
  // colour and stay put, while the padded entries own no pixels and turn black.
  const auto [k_indices, k_palette] = max_coverage_quantize(rgb, 256, 1);
  EXPECT_EQ(k_palette[0], a);
  EXPECT_EQ(k_palette[1], b);
  for (std::size_t i = 2; i < 256; ++i) EXPECT_EQ(k_palette[i], kBlack) << i;
  EXPECT_EQ(k_indices, indices);
}

TEST(QuantizeMaxCoverage, DegenerateInputs) {
  EXPECT_EQ(max_coverage_quantize({}, 5, 0), (std::pair<Bytes, std::vector<Color>>{{}, {kBlack}}));
  // A request for 300 entries is capped at 256, the number of values an index byte can hold.
  const auto [indices, palette] = max_coverage_quantize(rgb_of({{3, 4, 5}, {3, 4, 5}}), 300, 0);
  EXPECT_EQ(indices, (Bytes{0, 0}));
  EXPECT_EQ(palette, std::vector<Color>(256, Color{3, 4, 5}));
}

// ---------------------------------------------------------------------------
// Fast octree

Bytes rgba_of(const std::vector<std::array<std::uint8_t, 4>>& pixels) {
  Bytes out;
  for (const auto& c : pixels) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(QuantizeOctree, UniformImage) {
  const Bytes rgb = rgb_of(std::vector<Color>(6, Color{90, 30, 250}));
  const auto result = fastoctree_rgb(rgb, 3, 2, 256);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, Bytes(6, 0));
  // Four bytes per entry. RGB input leaves the fourth byte at 0 even for the used entry, and the
  // 255 unused entries are all zero.
  Bytes expected(256 * 4, 0);
  expected[0] = 90;
  expected[1] = 30;
  expected[2] = 250;
  EXPECT_EQ(result->second, expected);
}

TEST(QuantizeOctree, OneColourIsTheMostPopulatedCoarseBucket) {
  const Bytes rgb = rgb_of({{10, 10, 10}, {20, 20, 20}, {250, 0, 0}, {12, 12, 12}});
  const auto result = fastoctree_rgb(rgb, 4, 1, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, Bytes(4, 0));
  // The values 10, 20 and 12 fall in one coarse bucket and average 42 / 3 = 14. The red pixel is
  // in another bucket and does not affect the colour, but it still maps to the single entry.
  EXPECT_EQ(result->second, (Bytes{14, 14, 14, 0}));
}

TEST(QuantizeOctree, TransparentPixelsShareTheFirstTransparentColour) {
  const Bytes rgba = rgba_of({{200, 0, 0, 255}, {5, 6, 7, 0}, {250, 250, 250, 0}, {0, 0, 255, 0}});
  const auto result = fastoctree_rgba(rgba, 2, 2, 4, true);
  ASSERT_TRUE(result);
  const auto& idx = result->first;
  // The three transparent pixels differ in colour, yet all must land on one entry, separate from
  // the opaque red.
  EXPECT_EQ(idx[1], idx[2]);
  EXPECT_EQ(idx[1], idx[3]);
  EXPECT_NE(idx[0], idx[1]);
  const std::size_t t = idx[1];
  // The shared entry keeps the colour of the first transparent pixel, (5, 6, 7), with no averaging
  // over the later two.
  EXPECT_EQ(Bytes(result->second.begin() + 4 * t, result->second.begin() + 4 * t + 4), (Bytes{5, 6, 7, 0}));
}

TEST(QuantizeOctree, OnePixelPerCoarseBucketGivesEveryPixelItsOwnColour) {
  // 64 populated coarse buckets; taking the 192 fine buckets empties them all,
  // so the palette becomes the 64 fine buckets and 192 empty ones.
  std::vector<Color> px;
  for (int b = 0; b < 4; ++b) {
    for (int g = 0; g < 4; ++g) {
      // Channel values are 32, 96, 160 and 224, one in each 64-wide quarter of the range, so no
      // two pixels share a coarse bucket.
      for (int r = 0; r < 4; ++r) px.push_back({std::uint8_t(r * 64 + 32), std::uint8_t(g * 64 + 32), std::uint8_t(b * 64 + 32)});
    }
  }
  const auto result = fastoctree_rgb(rgb_of(px), 8, 8, 256);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->second.size(), 256u * 4);
  for (std::size_t p = 0; p < px.size(); ++p) {
    const std::size_t e = result->first[p];
    EXPECT_EQ((Color{result->second[4 * e], result->second[4 * e + 1], result->second[4 * e + 2]}), px[p]) << p;
  }
  // The entries past the 64 pixel colours are empty buckets.
  for (std::size_t e = 64; e < 256; ++e) EXPECT_EQ(result->second[4 * e + 0] + result->second[4 * e + 1], 0) << e;
}

TEST(QuantizeOctree, Errors) {
  struct Case {
    const char* name;
    bool rgba;
    std::size_t bytes;
    std::uint32_t width, height;
    CoreError::Kind kind;
    const char* message;
  };
  // A 1 x 3 image needs 12 RGBA bytes or 9 RGB bytes, so 11 is one too short and 10 one too long;
  // both are refused. The last row has the wrong byte count too, but it exceeds the pixel limit by
  // one, and the limit is reported first.
  const Case cases[] = {
      {"rgba shape", true, 11, 1, 3, CoreError::Kind::InternalError, "FASTOCTREE RGBA input buffer shape mismatch"},
      {"rgb shape", false, 10, 1, 3, CoreError::Kind::InternalError, "FASTOCTREE RGB input buffer shape mismatch"},
      {"limit before shape", false, 3, 268'435'457, 1, CoreError::Kind::DimensionError,
       "image size 268435457 exceeds MAX_PIXELS (268435456) — increase limit with CheckedDims::set_max_pixels()"},
  };
  for (const Case& c : cases) {
    const Bytes bytes(c.bytes, 0);
    const auto r = c.rgba ? fastoctree_rgba(bytes, c.width, c.height, 256, true)
                          : fastoctree_rgb(bytes, c.width, c.height, 256);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // An image of zero width is not an error. It returns no indices and also no palette, unlike
  // median cut, which gives one black entry.
  const auto empty = fastoctree_rgba({}, 0, 5, 256, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second.empty());
}

std::vector<std::uint32_t> counts_of(const std::vector<ColorBucket>& v) {
  std::vector<std::uint32_t> out;
  for (const auto& b : v) out.push_back(b.count);
  return out;
}

TEST(QuantizeOctree, BucketSortOrdersByDescendingCount) {
  // A partition that swaps nothing falls back to an insertion sort with a
  // swap budget (8 / 4 + 1 swaps here); when the budget runs out the pivot has
  // already left a[0] and must still end up between the larger and the
  // smaller counts.
  {
    std::vector<ColorBucket> v(8);
    const std::uint32_t counts[] = {6, 7, 8, 9, 5, 1, 2, 3};
    for (std::size_t i = 0; i < 8; ++i) v[i].count = counts[i];
    sort_buckets_by_count(v);
    EXPECT_EQ(counts_of(v), (std::vector<std::uint32_t>{9, 8, 7, 6, 5, 3, 2, 1}));
  }
  // The fixed seed makes the random cases identical on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 7u, 8u, 40u, 41u, 300u, 4096u}) {
    // A range of 1 makes all counts equal, 3 gives many ties, and 1000 gives mostly different
    // counts in the short runs.
    for (std::uint32_t range : {1u, 3u, 1000u}) {
      std::vector<ColorBucket> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        v[i].count = rng() % range;
        v[i].sum[0] = i;  // identity, to check the result is a permutation
      }
      // The counts must be taken before the call, since the buckets are sorted in place.
      auto expected = counts_of(v);
      std::sort(expected.begin(), expected.end(), std::greater<>());
      sort_buckets_by_count(v);
      EXPECT_EQ(counts_of(v), expected) << n << " " << range;
      // Matching counts alone would not show a bucket that was lost or copied over another.
      // Sorted, the identities must be exactly 0 to n - 1.
      std::vector<std::uint64_t> ids;
      for (const auto& b : v) ids.push_back(b.sum[0]);
      std::sort(ids.begin(), ids.end());
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], i);
    }
  }
}

TEST(QuantizeOctree, BucketSortTieOrder) {
  // Small runs are an insertion sort, which keeps equal counts in order; a
  // longer run goes through the partition, whose tie order is fixed.
  std::vector<ColorBucket> small(5);
  const std::uint32_t small_counts[] = {1, 3, 1, 3, 2};
  for (std::size_t i = 0; i < 5; ++i) {
    small[i].count = small_counts[i];
    small[i].sum[0] = i;
  }
  sort_buckets_by_count(small);
  std::vector<std::uint64_t> order;
  for (const auto& b : small) order.push_back(b.sum[0]);
  // The two buckets with count 3 come out as 1, 3 and the two with count 1 as 0, 2, both in their
  // input order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4, 0, 2}));

  std::vector<ColorBucket> big(10);
  const std::uint32_t big_counts[] = {5, 1, 5, 2, 9, 5, 0, 2, 5, 1};
  for (std::size_t i = 0; i < 10; ++i) {
    big[i].count = big_counts[i];
    big[i].sum[0] = i;
  }
  sort_buckets_by_count(big);
  order.clear();
  for (const auto& b : big) order.push_back(b.sum[0]);
  // Pivot: med3(0, 5, 9) by count (5, 5, 1) is entry 0 (the middle count is
  // not below the first, the last is below the first).
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 2, 0, 5, 8, 7, 3, 9, 1, 6}));
}

// ---------------------------------------------------------------------------
// Fixed palette

TEST(QuantizeFixedPalette, NearestEntries) {
  struct Case {
    Color c;
    std::uint32_t index;
  };
  // Beyond the first ten entries, an index is 10 + r + 6 * g + 36 * b, with each level worth 51.
  // White is 10 + 5 + 30 + 180 = 225. The colour (100, 150, 210) is nearest to levels 2, 3 and 4,
  // which gives 174. Black is answered by entry 0, not 10.
  const Case cases[] = {{{0, 0, 0}, 0}, {{255, 255, 255}, 225}, {{51, 0, 0}, 11}, {{26, 0, 0}, 0},
                        {{0, 51, 0}, 16}, {{100, 150, 210}, 10 + 2 + 6 * 3 + 36 * 4}};
  for (const Case& c : cases) {
    // The returned word packs the index in its low byte, followed upwards by the red, green and
    // blue of that entry, so a caller needs no second palette lookup.
    const std::uint32_t w = fixed_palette_nearest(c.c[0], c.c[1], c.c[2]);
    EXPECT_EQ(w & 0xFF, c.index) << int(c.c[0]) << "," << int(c.c[1]) << "," << int(c.c[2]);
    const auto& pal = fixed_palette();
    EXPECT_EQ((w >> 8) & 0xFF, pal[3 * (w & 0xFF)]);
    EXPECT_EQ((w >> 16) & 0xFF, pal[3 * (w & 0xFF) + 1]);
    EXPECT_EQ(w >> 24, pal[3 * (w & 0xFF) + 2]);
  }
  for (int v = 0; v < 256; v += 4) {
    const auto base = fixed_palette_nearest(v, 255 - v, v / 2 & 0xFC) & 0xFF;
    // The low two bits of a channel must not affect the choice. Red and blue change here; green
    // already has both bits set, since v is a multiple of 4.
    EXPECT_EQ(fixed_palette_nearest(v | 3, (255 - v) | 3, (v / 2 & 0xFC) | 3) & 0xFF, base);
  }
}

TEST(QuantizeFixedPalette, Images) {
  const auto& pal = fixed_palette();
  // 678 bytes are 226 entries of three bytes, so index 225, white, is the last one.
  EXPECT_EQ(pal.size(), 678u);
  EXPECT_EQ(pal[3 * 225], 255);
  // The two shapes are 0 x 3 and 3 x 0. Both succeed with no indices but still return the whole
  // palette, because it does not depend on the image.
  for (std::uint32_t w : {0u, 3u}) {
    const auto r = rgb_to_fixed_palette({}, w, w == 0 ? 3 : 0, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->first.empty());
    EXPECT_EQ(r->second, Bytes(pal.begin(), pal.end()));
  }
  const Bytes one = {100, 17, 230};
  // A single pixel has no neighbour to receive its error, so dithering must not change the result.
  EXPECT_EQ(rgb_to_fixed_palette(one, 1, 1, true)->first, rgb_to_fixed_palette(one, 1, 1, false)->first);
  const auto big = rgb_to_fixed_palette({}, 268'435'457, 1, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), CoreError::Kind::DimensionError);
}

TEST(QuantizeFixedPalette, DitherSpreadsTheError) {
  // A flat 25 % grey (64) has no exact entry: undithered it maps to one
  // entry everywhere; dithered the mean of the output stays near 64.
  const std::uint32_t w = 16, h = 16;
  const Bytes rgb(w * h * 3, 64);
  const auto plain = rgb_to_fixed_palette(rgb, w, h, false);
  const auto dithered = rgb_to_fixed_palette(rgb, w, h, true);
  ASSERT_TRUE(plain && dithered);
  EXPECT_EQ(std::count(plain->first.begin(), plain->first.end(), plain->first[0]), long(w * h));
  const auto& pal = fixed_palette();
  double sum = 0;
  // Red alone is summed, as the input has the same value in all three channels.
  for (auto i : dithered->first) sum += pal[3 * i];
  EXPECT_NEAR(sum / (w * h), 64.0, 2.0);
  // This is entry 53, one level up in each channel, so (51, 51, 51). Dithering a grey of 64 has to
  // use it at least once.
  EXPECT_GT(std::count(dithered->first.begin(), dithered->first.end(), 10 + 1 + 6 + 36), 0);
}

}  // namespace
}  // namespace mavrel::ops::quantize
