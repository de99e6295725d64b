#include "ops/quantize/nearest.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mavrel::ops::quantize {
namespace {

std::vector<Color> distinct_colours(std::size_t n) {
  std::vector<Color> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i / 3)});
  }
  return out;
}

TEST(QuantizeColorIndexMap, GrowsThroughItsBucketCounts) {
  const auto colours = distinct_colours(200);
  ColorIndexMap map(colours);
  EXPECT_EQ(map.bucket_count(), 11u);
  struct Step {
    std::uint32_t entries;
    std::uint32_t buckets;
  };
  const Step steps[] = {{33, 11}, {34, 23}, {69, 23}, {70, 49}, {147, 49}, {148, 99}};
  std::uint32_t inserted = 0;
  for (const Step& s : steps) {
    while (inserted < s.entries) {
      map.insert(inserted, inserted * 10);
      ++inserted;
    }
    EXPECT_EQ(map.entry_count(), s.entries);
    EXPECT_EQ(map.bucket_count(), s.buckets) << "after " << s.entries << " colours";
  }
  for (std::uint32_t p = 0; p < inserted; ++p) {
    const auto [found, value] = map.get(p);
    ASSERT_TRUE(found);
    EXPECT_EQ(value, p * 10);
  }
  EXPECT_FALSE(map.get(150).first);
}

TEST(QuantizeColorIndexMap, EqualColoursShareOneEntryAndNeverShrinkBelowEleven) {
  const std::vector<Color> pixels = {{1, 2, 3}, {1, 2, 3}, {3, 2, 1}};
  ColorIndexMap map(pixels);
  map.insert(0, 5);
  EXPECT_EQ(map.bucket_count(), 11u);
  map.insert(1, 9);  // same colour: overwrites
  EXPECT_EQ(map.entry_count(), 1u);
  EXPECT_EQ(map.get(0), (std::pair<bool, std::uint32_t>{true, 9}));
  EXPECT_FALSE(map.get(2).first);
}

TEST(QuantizeNeighbours, RowsAreOrderedByDistanceThenIndex) {
  const std::vector<Color> palette = {{0, 0, 0}, {10, 0, 0}, {0, 0, 0}, {5, 0, 0}};
  const PaletteNeighbours with_self(palette, true);
  EXPECT_EQ(std::vector<std::uint32_t>(with_self.row(2).begin(), with_self.row(2).end()),
            (std::vector<std::uint32_t>{0, 2, 3, 1}));
  const PaletteNeighbours without_self(palette, false);
  EXPECT_EQ(std::vector<std::uint32_t>(without_self.row(0).begin(), without_self.row(0).end()),
            (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(with_self.distance(1, 3), 25u);
}

TEST(QuantizeNeighbours, SearchFindsNearestAndKeepsTheFirstOfEqualEntries) {
  const std::vector<Color> palette = {{200, 200, 200}, {0, 0, 0}, {0, 0, 0}, {100, 100, 100}};
  const PaletteNeighbours rows(palette, true);
  EXPECT_EQ(rows.search(palette, {1, 1, 1}, 0), 1u);  // equal entries 1 and 2: 1 comes first in the row
  EXPECT_EQ(rows.search(palette, {1, 1, 1}, 2), 2u);  // the start wins ties (strict improvement only)
  EXPECT_EQ(rows.search(palette, {90, 90, 90}, 1), 3u);
  // Exhaustive check against a plain scan: the pruned walk never misses a strictly closer entry.
  for (int v = 0; v < 256; v += 5) {
    const Color c = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)};
    std::uint32_t best = color_distance(c, palette[0]);
    for (const auto& p : palette) best = std::min(best, color_distance(c, p));
    for (std::uint32_t s = 0; s < palette.size(); ++s) EXPECT_EQ(color_distance(c, palette[rows.search(palette, c, s)]), best);
  }
}

TEST(QuantizeKmeans, EmptyEntriesTurnBlackAndPassesStopWhenSettled) {
  const std::vector<Color> pixels = {{10, 10, 10}, {12, 12, 12}, {200, 0, 0}, {202, 0, 0}};
  std::vector<Color> palette = {{0, 0, 0}, {255, 0, 0}, {50, 50, 50}};
  std::vector<std::uint32_t> indices = {2, 2, 1, 1};
  const std::uint32_t passes = kmeans_refine(pixels, palette, indices, 0);
  EXPECT_EQ(palette[0], (Color{0, 0, 0}));  // no pixels: black
  EXPECT_EQ(palette[1], (Color{201, 0, 0}));
  EXPECT_EQ(palette[2], (Color{11, 11, 11}));
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{2, 2, 1, 1}));
  EXPECT_EQ(passes, 1u);
}

TEST(QuantizeKmeans, MovesPixelsUntilNoPixelChanges) {
  // Entry 0 starts with every pixel; the recompute moves it to the middle and
  // the passes hand the far cluster to entry 1.
  std::vector<Color> pixels;
  for (int i = 0; i < 20; ++i) pixels.push_back({static_cast<std::uint8_t>(i), 0, 0});
  for (int i = 0; i < 20; ++i) pixels.push_back({static_cast<std::uint8_t>(230 + i), 0, 0});
  std::vector<Color> palette = {{0, 0, 0}, {250, 0, 0}};
  std::vector<std::uint32_t> indices(pixels.size(), 0);
  // First recompute: entry 0 = mean of all (125), entry 1 has no pixels and
  // turns black, so the near cluster moves to entry 1; the second pass
  // changes nothing.
  const std::uint32_t passes = kmeans_refine(pixels, palette, indices, 0);
  EXPECT_EQ(passes, 2u);
  for (std::size_t p = 0; p < pixels.size(); ++p) EXPECT_EQ(indices[p], p < 20 ? 1u : 0u);
  // The palette is the one the last (unchanging) pass mapped against.
  EXPECT_EQ(palette[0], (Color{240, 0, 0}));
  EXPECT_EQ(palette[1], (Color{10, 0, 0}));
}

TEST(QuantizeKmeans, InvalidIndexLeavesEverythingUnchanged) {
  const std::vector<Color> pixels = {{10, 10, 10}, {12, 12, 12}};
  std::vector<Color> palette = {{1, 2, 3}};
  std::vector<std::uint32_t> indices = {0, 1};
  EXPECT_EQ(kmeans_refine(pixels, palette, indices, 0), 0u);
  EXPECT_EQ(palette[0], (Color{1, 2, 3}));
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 1}));
}

TEST(QuantizeKmeans, PassCountIsBounded) {
  // A run that would take several passes stops at the bound with a
  // consistent assignment (every index within the palette).
  std::vector<Color> pixels;
  for (int i = 0; i < 256; ++i) pixels.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 3), 0});
  std::vector<Color> palette = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  std::vector<std::uint32_t> indices(pixels.size(), 0);
  std::vector<Color> palette_copy = palette;
  std::vector<std::uint32_t> indices_copy = indices;
  const std::uint32_t unbounded = kmeans_refine(pixels, palette_copy, indices_copy, 0);
  ASSERT_GT(unbounded, 2u);
  EXPECT_EQ(kmeans_refine(pixels, palette, indices, 0, 2), 2u);
  for (const auto i : indices) EXPECT_LT(i, palette.size());
}

}  // namespace
}  // namespace mavrel::ops::quantize
