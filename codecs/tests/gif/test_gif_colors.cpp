// The GIF colour path: layouts, median-cut grouping, the histogram cell
// sort, the RGBA histogram palette and the RGB reduction.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "codecs/gif/cell_sort.hpp"
#include "codecs/gif/colors.hpp"
#include "codecs/gif/histogram_palette.hpp"
#include "codecs/gif/median_cut.hpp"
#include "codecs/gif/rgb_reduce.hpp"
#include "gif/gif_test_support.hpp"

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;

// Nothing here checks the pixel count against the layout, so each caller must pass a buffer that
// fits. The colour type is set apart from the layout, which lets the refusal test pair Rgb8 with
// Rgba8.
DecodedImage colors_raster(PixelLayout layout, CodecColorType type, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage image;
  image.layout = layout;
  image.color_type = type;
  image.width = w;
  image.height = h;
  image.pixels = std::move(pixels);
  return image;
}

// The null controller means these calls run without limits. A failed build is recorded as a
// non-fatal failure and yields an empty result, so the calling test goes on and its own checks
// report on empty vectors.
GifFrameColors colours_of(const DecodedImage& image) {
  auto c = build_gif_frame_colors(image, nullptr);
  EXPECT_TRUE(c) << c.error().debug();
  return c ? *c : GifFrameColors{};
}

// Every index names an entry, and the result has one index per pixel.
void expect_consistent(const GifFrameColors& c, std::size_t pixels) {
  // A fatal assertion inside a void helper returns only from the helper. The calling test carries
  // on, so a test that goes on to index the table adds its own fatal size check where it needs
  // one.
  ASSERT_EQ(c.indices.size(), pixels);
  // The table is flat RGB, so entry i starts at byte 3 * i. With a 6-byte table, index 1 starts at
  // 3 and passes, while index 2 starts at 6 and fails.
  for (std::uint8_t i : c.indices) ASSERT_LT(std::size_t{i} * 3, c.table.size());
  if (c.transparent_index) {
    EXPECT_LT(std::size_t{*c.transparent_index} * 3, c.table.size());
  }
}

// ------------------------------------------------------------ layouts

TEST(GifColourPath, OneBitRowsUseTheFullGreyRamp) {
  // 10 x 2: rows of two bytes, most significant bit first.
  auto c = colours_of(colors_raster(PixelLayout::L1, CodecColorType::L8, 10, 2, {0b10000000, 0b01000000, 0xFF, 0x00}));
  // A table of 768 bytes is 256 entries, although only black and white occur. A set bit becomes
  // index 255 rather than 1, because entry n of the ramp is grey n.
  EXPECT_EQ(c.table.size(), 768u);
  EXPECT_EQ(c.table[3 * 200], 200);
  // Row one is 10000000 01, so pixels 0 and 9 are white and the last six bits of its second byte
  // are padding. Row two starts on a fresh byte: eight white pixels from 0xFF, then two black
  // ones.
  EXPECT_EQ(c.indices, (Bytes{255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0}));
  EXPECT_FALSE(c.transparent_index);
}

TEST(GifColourPath, GreyLevelsInAscendingOrder) {
  // The distinct levels 7 and 200 become entries 0 and 1, so the table holds just the levels in
  // use and the pixels 200, 7, 200 become 1, 0, 1.
  auto c = colours_of(colors_raster(PixelLayout::L8, CodecColorType::L8, 3, 1, {200, 7, 200}));
  EXPECT_EQ(c.table, (Bytes{7, 7, 7, 200, 200, 200}));
  EXPECT_EQ(c.indices, (Bytes{1, 0, 1}));
}

TEST(GifColourPath, IndexedKeepsThePaletteAndTakesTheFirstClearEntry) {
  DecodedImage p = colors_raster(PixelLayout::P8, CodecColorType::L8, 2, 1, {2, 0});
  // Entries 1 and 2 both have alpha 0, and the lower index is the one expected as transparent. The
  // table and the pixel indices must come through unchanged.
  p.palette = IndexedPalette{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {255, 0, 0}};
  auto c = colours_of(p);
  EXPECT_EQ(c.table, p.palette->rgb);
  EXPECT_EQ(c.indices, p.pixels);
  EXPECT_EQ(c.transparent_index, 1);
  // Only alpha 0 counts as clear. The value 128 in the middle entry must not produce a transparent
  // index, and neither must an alpha list that is empty.
  p.palette->alpha = {255, 128, 255};
  EXPECT_FALSE(colours_of(p).transparent_index);
  p.palette->alpha.clear();
  EXPECT_FALSE(colours_of(p).transparent_index);
  p.palette.reset();
  auto missing = build_gif_frame_colors(p, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "indexed GIF input requires a palette");
}

TEST(GifColourPath, RefusesOtherLayoutsAndMismatchedColourTypes) {
  // The Rgb8 case carries three bytes per pixel as its layout demands; it is refused because its
  // colour type says Rgba8. The other three cases have matching pairs whose layout itself is
  // refused.
  for (const DecodedImage& image :
       {colors_raster(PixelLayout::La8, CodecColorType::La8, 1, 1, {1, 2}),
        colors_raster(PixelLayout::Rgb8, CodecColorType::Rgba8, 1, 1, {1, 2, 3}),
        colors_raster(PixelLayout::L16, CodecColorType::L16, 1, 1, {1, 2}),
        colors_raster(PixelLayout::Cmyk8, CodecColorType::Cmyk8, 1, 1, {1, 2, 3, 4})}) {
    auto c = build_gif_frame_colors(image, nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), CodecFault::Kind::Unsupported);
    EXPECT_EQ(c.error().message(), "GIF cannot encode this image mode");
  }
}

TEST(GifColourPath, ExactRgbOrderComesFromTheMedianCutTree) {
  // Two colours that differ only in green: the larger green first.
  auto c = colours_of(colors_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 3, 1, {5, 10, 5, 5, 90, 5, 5, 10, 5}));
  // The table order differs from both the pixel order and ascending order: (5,90,5) is entry 0, so
  // the two pixels of (5,10,5) take index 1.
  EXPECT_EQ(c.table, (Bytes{5, 90, 5, 5, 10, 5}));
  EXPECT_EQ(c.indices, (Bytes{1, 0, 1}));
}

// Red alone separates the first 256 colours. Colour 256 wraps to red 0 and green 0, since 256 * 7
// is a multiple of 256, and only its blue of 40 sets it apart from colour 0. That makes 257 the
// smallest count that uses the blue channel.
Bytes distinct_rgb(std::size_t colours, std::size_t repeat) {
  Bytes px;
  for (std::size_t r = 0; r < repeat; ++r)
    for (std::size_t i = 0; i < colours; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7 % 256), static_cast<std::uint8_t>(i / 256 * 40)});
  return px;
}

TEST(GifColourPath, TwoHundredFiftySixColoursAreExactAndOneMoreIsReduced) {
  // Each colour appears twice, so 512 pixels share 256 colours. The limit must count colours, not
  // pixels.
  const Bytes exact = distinct_rgb(256, 2);
  auto c = colours_of(colors_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 256, 2, exact));
  expect_consistent(c, 512);
  ASSERT_EQ(c.table.size(), 768u);
  // Looking each pixel up through its index proves the colours are exact without fixing the order
  // of the table.
  for (std::size_t i = 0; i < 512; ++i)
    ASSERT_TRUE(std::equal(exact.begin() + 3 * i, exact.begin() + 3 * i + 3, c.table.begin() + 3 * c.indices[i]));

  const Bytes more = distinct_rgb(257, 1);
  auto r = colours_of(colors_raster(PixelLayout::Rgb8, CodecColorType::Rgb8, 257, 1, more));
  expect_consistent(r, 257);
  EXPECT_LE(r.table.size(), 768u);
  EXPECT_FALSE(r.transparent_index);
  // With one colour too many, the general entry point must give the same table and indices as
  // calling the reduction directly, which ties the two paths together.
  auto direct = quantize_rgb_frame(more, nullptr);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, r);
}

TEST(GifColourPath, CancelledControllerStopsBeforeTheFirstRow) {
  // The work budget is the largest possible, so running out of units cannot be what stops the
  // call; only the cancellation can.
  auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  controller->cancel();
  auto c = build_gif_frame_colors(colors_raster(PixelLayout::L1, CodecColorType::L8, 1, 1, {0x80}), &*controller);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), CodecFault::Kind::Cancelled);
}

// ------------------------------------------------------------ median cut

using Groups = std::vector<std::vector<std::uint32_t>>;

Groups groups_of(const Bytes& colours, const std::vector<std::uint32_t>& counts, std::size_t k) {
  auto g = median_cut_groups(colours, counts, k, nullptr);
  EXPECT_TRUE(g);
  return g ? *g : Groups{};
}

TEST(GifMedianCut, SmallestRunGoesBackToTheSecondPart) {
  const Bytes colours{30, 0, 0, 20, 0, 0, 10, 0, 0};
  // Taken by falling red, the running weight goes 1, 2, 102, so half the total, 51, is passed only
  // at the last colour. Giving that run to the second part keeps both parts non-empty.
  EXPECT_EQ(groups_of(colours, {1, 1, 100}, 2), (Groups{{0, 1}, {2}}));
}

TEST(GifMedianCut, FewerThanTwoGroupsHoldEveryColour) {
  // No colours and no groups still give one group, which is empty, rather than an empty list.
  EXPECT_EQ(groups_of({}, {}, 0), (Groups{{}}));
  const Bytes colours{1, 0, 0, 9, 0, 0, 5, 0, 0};
  // A single group is also ordered: the reds 9, 5, 1 are listed from large to small, hence indices
  // 1, 2, 0.
  EXPECT_EQ(groups_of(colours, {1, 1, 1}, 1), (Groups{{1, 2, 0}}));
}

TEST(GifMedianCut, TiesOfWeightedRangesGoToRed) {
  // Range R = 150 and G = 77 weigh the same: the split is on R.
  const Bytes colours{150, 0, 0, 0, 77, 0};
  // The order of the groups shows which channel was used. A split on red puts red 150 first; a
  // split on green would put green 77 first and give {1}, {0}.
  EXPECT_EQ(groups_of(colours, {1, 1}, 2), (Groups{{0}, {1}}));
}

TEST(GifMedianCut, ResultDependsOnTheSetNotTheOrder) {
  std::mt19937 rng(3);
  std::set<std::uint32_t> seen;
  Bytes colours;
  std::vector<std::uint32_t> counts;
  while (seen.size() < 700) {
    const std::uint32_t c = rng() & 0xFFFFFF;
    // Repeated draws are dropped before a count is added, so colours and counts stay in step and
    // each colour occurs once.
    if (!seen.insert(c).second) continue;
    colours.insert(colours.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
    counts.push_back(1 + rng() % 50);
  }
  const Groups a = groups_of(colours, counts, 256);
  ASSERT_EQ(a.size(), 256u);
  // The same colours reversed.
  const std::size_t w = counts.size();
  Bytes rc;
  std::vector<std::uint32_t> rcounts;
  for (std::size_t i = w; i-- > 0;) {
    rc.insert(rc.end(), colours.begin() + 3 * i, colours.begin() + 3 * i + 3);
    rcounts.push_back(counts[i]);
  }
  const Groups b = groups_of(rc, rcounts, 256);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t g = 0; g < a.size(); ++g) {
    ASSERT_EQ(a[g].size(), b[g].size());
    // Reversing moves colour i to position w - 1 - i, so index 0 in one run is index 699 in the
    // other. After mapping back, both the groups and the order inside them must agree.
    for (std::size_t j = 0; j < a[g].size(); ++j) ASSERT_EQ(a[g][j], w - 1 - b[g][j]);
  }
  std::set<std::uint32_t> all;
  for (const auto& g : a) {
    EXPECT_FALSE(g.empty());
    all.insert(g.begin(), g.end());
  }
  // The union of the groups must cover all 700 colours, so none is lost on the way.
  EXPECT_EQ(all.size(), w);
}

TEST(GifMedianCut, SingleColourBoxIsNeverSplit) {
  // The heaviest colour is alone; the box of the two light colours is split.
  const Bytes colours{0, 0, 0, 200, 0, 0, 210, 0, 0};
  // Asking for as many groups as there are colours means every box has to end with one colour. A
  // splitter that kept choosing the box of weight 1000 could not reach three.
  const Groups g = groups_of(colours, {1000, 1, 1}, 3);
  ASSERT_EQ(g.size(), 3u);
}

// ------------------------------------------------------------ cell sort

std::vector<HistogramCell> cells_with(const std::vector<std::uint32_t>& counts) {
  std::vector<HistogramCell> cells;
  // The original position is stored in the red sum, a field that does not take part in the
  // ordering by count, so it travels with the cell and shows where each one went.
  for (std::size_t i = 0; i < counts.size(); ++i) cells.push_back(HistogramCell{i, 0, 0, 0, counts[i]});
  return cells;
}

std::vector<std::uint64_t> tags(const std::vector<HistogramCell>& cells) {
  std::vector<std::uint64_t> t;
  for (const auto& c : cells) t.push_back(c.sum_r);
  return t;
}

TEST(GifCellSort, SmallRangesKeepEqualCountsInOrder) {
  auto s = sort_cells_by_count(cells_with({3, 5, 3, 9, 5}), nullptr);
  ASSERT_TRUE(s);
  // Count 9 sits at position 3, the two 5s at 1 and 4, the two 3s at 0 and 2. Equal counts keep
  // their input order here.
  EXPECT_EQ(tags(*s), (std::vector<std::uint64_t>{3, 1, 4, 0, 2}));
}

TEST(GifCellSort, EqualCountsOfEightOrMoreSwapFirstAndLast) {
  for (std::size_t n : {8u, 9u, 40u, 41u, 100u}) {
    auto s = sort_cells_by_count(cells_with(std::vector<std::uint32_t>(n, 4)), nullptr);
    ASSERT_TRUE(s);
    std::vector<std::uint64_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = i;
    // The sort is not stable at these sizes, and the exact order of ties is part of what is
    // tested: for n = 8 the tags must be 7, 1, 2, 3, 4, 5, 6, 0.
    std::swap(expected.front(), expected.back());
    EXPECT_EQ(tags(*s), expected) << n;
  }
}

TEST(GifCellSort, SortsLargestFirstAndCheckedFormGivesTheSameOrder) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<std::uint32_t> counts(1 + rng() % 9000);
    // Every third trial draws counts from 0 to 3, which gives long runs of ties; the others draw
    // from 0 to 999.
    for (auto& c : counts) c = rng() % (trial % 3 == 0 ? 4 : 1000);
    const auto cells = cells_with(counts);
    auto plain = sort_cells_by_count(cells, nullptr);
    ASSERT_TRUE(plain);
    for (std::size_t i = 1; i < plain->size(); ++i) ASSERT_GE((*plain)[i - 1].count, (*plain)[i].count);
    auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
    auto checked = sort_cells_by_count(cells, &*controller);
    ASSERT_TRUE(checked);
    // Tags are compared instead of counts, because two results with equal counts could still
    // differ in how they order ties.
    ASSERT_EQ(tags(*plain), tags(*checked));
  }
  // Already sorted with distinct counts: unchanged.
  std::vector<std::uint32_t> desc(500);
  for (std::size_t i = 0; i < desc.size(); ++i) desc[i] = static_cast<std::uint32_t>(1000 - i);
  auto s = sort_cells_by_count(cells_with(desc), nullptr);
  for (std::size_t i = 0; i < desc.size(); ++i) ASSERT_EQ((*s)[i].sum_r, i);
}

// ------------------------------------------------------------ RGBA histogram palette

Bytes rgba_pixels(std::initializer_list<std::array<std::uint8_t, 4>> px) {
  Bytes out;
  for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GifHistogramPalette, OneOpaqueColourTrimsToOneEntry) {
  auto c = rgba_histogram_palette(rgba_pixels({{9, 8, 7, 255}, {9, 8, 7, 255}}), nullptr);
  ASSERT_TRUE(c);
  // Entries that no pixel uses are trimmed, so a frame of one colour ends with a 3-byte table and
  // index 0.
  EXPECT_EQ(c->table, (Bytes{9, 8, 7}));
  EXPECT_EQ(c->indices, (Bytes{0, 0}));
  EXPECT_FALSE(c->transparent_index);
}

TEST(GifHistogramPalette, TransparentPixelsShareOneEntry) {
  auto c = rgba_histogram_palette(rgba_pixels({{200, 1, 2, 0}, {3, 250, 4, 0}, {10, 20, 30, 255}}), nullptr);
  ASSERT_TRUE(c);
  expect_consistent(*c, 3);
  EXPECT_EQ(c->indices[0], c->indices[1]);
  ASSERT_TRUE(c->transparent_index);
  EXPECT_EQ(*c->transparent_index, c->indices[0]);
  EXPECT_NE(c->indices[2], c->indices[0]);
  // The transparent pixels took the RGB of the first of them.
  EXPECT_EQ(c->table[3 * c->indices[0]], 200);
}

TEST(GifHistogramPalette, NoFullyTransparentPixelNoTransparentEntry) {
  // Alpha 1 and 2 average to a mean alpha that truncates low, but no pixel is clear.
  auto c = rgba_histogram_palette(rgba_pixels({{0, 0, 0, 1}, {0, 0, 0, 2}}), nullptr);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->transparent_index);
}

TEST(GifHistogramPalette, TransparentEntryIsOneThatSomePixelUses) {
  // The clear pixels share a fine cell with pixels of alpha up to 31, so that
  // cell's mean alpha is not 0; the empty entries (colour 0, alpha 0) must not
  // be declared transparent: trimming would give their position to another
  // entry.
  Bytes px;
  for (int i = 0; i < 3; ++i) px.insert(px.end(), {0, 0, 0, 0});
  for (int i = 0; i < 3; ++i) px.insert(px.end(), {0, 0, 0, 31});
  px.insert(px.end(), {250, 250, 250, 255});
  // Taking the six dark pixels as one cell, the alpha sum is 3 * 31 = 93 and the mean is 15, which
  // is not 0 although three of the pixels are clear.
  auto c = rgba_histogram_palette(px, nullptr);
  ASSERT_TRUE(c);
  expect_consistent(*c, 7);
  // Either outcome is accepted, with or without a transparent entry. If there is one, some pixel
  // must use it.
  if (c->transparent_index) {
    const std::uint8_t t = *c->transparent_index;
    EXPECT_TRUE(std::find(c->indices.begin(), c->indices.end(), t) != c->indices.end());
    EXPECT_NE(t, c->indices[6]);  // never the opaque white pixel's entry
  }
}

TEST(GifHistogramPalette, ManyColoursKeepTwoHundredFiftySixEntries) {
  std::mt19937 rng(5);
  Bytes px;
  // About half the pixels are clear. Braced initialisers are evaluated left to right, so the fixed
  // seed gives the same pixels on every run.
  for (int i = 0; i < 20000; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() % 2 ? 255 : 0)});
  auto c = rgba_histogram_palette(px, nullptr);
  ASSERT_TRUE(c);
  expect_consistent(*c, 20000);
  EXPECT_EQ(c->table.size(), 768u);
  EXPECT_TRUE(c->transparent_index);
  auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  auto checked = rgba_histogram_palette(px, &*controller);
  ASSERT_TRUE(checked);
  // A controller may stop the work but must not change its result, so the run with one has to
  // match the run without.
  EXPECT_EQ(*checked, *c);
}

TEST(GifHistogramPalette, EmptyFrameAndMeanTruncation) {
  // A frame with no pixels is a success with an empty table, not an error.
  auto none = rgba_histogram_palette({}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->table.empty());
  EXPECT_TRUE(none->indices.empty());
  HistogramCell cell{3, 0, 0, 510, 2};
  // Red is 3 / 2, truncated to 1, in the lowest byte; alpha is 510 / 2 = 255 in the highest.
  EXPECT_EQ(cell_mean_color(cell), 1u | (255u << 24));
}

// ------------------------------------------------------------ RGB reduction

TEST(GifRgbReduction, EveryColourTakesANearestEntry) {
  std::mt19937 rng(9);
  Bytes px;
  for (int i = 0; i < 30000; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() % 64), static_cast<std::uint8_t>(rng() % 200)});
  auto c = quantize_rgb_frame(px, nullptr);
  ASSERT_TRUE(c);
  expect_consistent(*c, 30000);
  const std::size_t entries = c->table.size() / 3;
  EXPECT_LE(entries, 256u);
  // Squared distance between pixel p and entry e. Its largest value is 3 * 255 * 255 = 195075,
  // well below the starting value of 1 << 30 used for the minimum.
  auto d = [&](std::size_t p, std::size_t e) {
    int s = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const int diff = int{px[3 * p + ch]} - int{c->table[3 * e + ch]};
      s += diff * diff;
    }
    return s;
  };
  // Checking every seventh pixel keeps the search over all entries short.
  for (std::size_t p = 0; p < 30000; p += 7) {
    int best = 1 << 30;
    for (std::size_t e = 0; e < entries; ++e) best = std::min(best, d(p, e));
    // Distances are compared rather than indices, so when two entries are equally near either one
    // passes.
    ASSERT_EQ(d(p, c->indices[p]), best) << "pixel " << p;
  }
  auto controller = LimitsController::create(UINT64_MAX, LimitResource::EncodeWorkUnits);
  auto checked = quantize_rgb_frame(px, &*controller);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, *c);
}

TEST(GifRgbReduction, GroupMeanRoundsHalfUp) {
  // 255 heavy colours far from the dark pair (0,0,0), (1,1,1) of one pixel
  // each: 257 colours in 256 groups, and the light pair is the box left
  // unsplit. Its mean (0 + 1) / 2 rounds up to (1,1,1).
  Bytes px;
  for (int repeat = 0; repeat < 4; ++repeat)
    for (int i = 0; i < 255; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(i), 255, static_cast<std::uint8_t>(255 - i)});
  px.insert(px.end(), {0, 0, 0, 1, 1, 1});
  // Each heavy colour has 4 pixels, so even two of them together weigh 8 against 2 for the dark
  // pair. That is why the one group holding two colours is the dark pair.
  auto c = quantize_rgb_frame(px, nullptr);
  ASSERT_TRUE(c);
  const std::size_t n = px.size() / 3;
  expect_consistent(*c, n);
  // The last two pixels are the dark pair, and sharing an index shows that they were merged.
  EXPECT_EQ(c->indices[n - 2], c->indices[n - 1]);
  const std::size_t e = c->indices[n - 1];
  EXPECT_EQ(Bytes(c->table.begin() + 3 * e, c->table.begin() + 3 * e + 3), (Bytes{1, 1, 1}));
  // All 256 entries are in use, so the dark pair is the only merge: 255 single colours plus one
  // group.
  EXPECT_EQ(c->table.size(), 3u * 256);
}

}  // namespace
}  // namespace mavrel::codecs::gif
