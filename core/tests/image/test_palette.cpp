/*
 * Checks how palette indices turn into colour pixels. Small index images go through
 * expand_palette_indices or apply_palette, and the result is flattened to a byte list, so that one
 * comparison covers both pixel order and channel count. The cases centre on the edges: indices
 * past the palette, palettes that end inside an entry, and images without pixels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/palette.hpp"

namespace mavrel::image {
namespace {

using raster::DynamicTag;

raster::L8Buffer indices_of(std::vector<std::uint8_t> v) {
  const auto w = static_cast<std::uint32_t>(v.size());
  return std::move(*raster::L8Buffer::from_raw(w, 1, {v.begin(), v.end()}));
}

std::vector<std::uint8_t> raster_bytes(const raster::DynamicImage& img) {
  return {img.as_bytes().begin(), img.as_bytes().end()};
}

const std::vector<std::uint8_t> kPalette{10, 20, 30, 40, 50, 60};

TEST(ImagePalette, ExpandWithoutTransparencyGivesRgb) {
  const auto out = expand_palette_indices(indices_of({0, 1, 2}), kPalette, {});
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(out.width(), 3u);
  EXPECT_EQ(raster_bytes(out), (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 0, 0, 0}));
}

TEST(ImagePalette, ExpandWithTransparencyGivesRgba) {
  const std::vector<std::uint8_t> trns{0, 128};
  // Indices 2 and 255 lie past both the palette and the two alpha bytes, so they come out as
  // opaque black.
  const auto out = expand_palette_indices(indices_of({0, 1, 2, 255}), kPalette, trns);
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(raster_bytes(out),
            (std::vector<std::uint8_t>{10, 20, 30, 0, 40, 50, 60, 128, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(ImagePalette, ShortPaletteReadsMissingBytesAsZero) {
  const std::vector<std::uint8_t> pal{1, 2, 3, 4};
  // Index 1 starts at byte 3, where only its red (4) is left.
  EXPECT_EQ(raster_bytes(expand_palette_indices(indices_of({1}), pal, {})), (std::vector<std::uint8_t>{4, 0, 0}));
  // Only 256 entries are addressable; further bytes are ignored.
  std::vector<std::uint8_t> big(800, 7);
  // 3 * 255 = 765 is where the last addressable entry starts.
  big[765] = 1;
  big[766] = 2;
  big[767] = 3;
  EXPECT_EQ(raster_bytes(expand_palette_indices(indices_of({255}), big, {})), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ImagePalette, ExpandKeepsTheSize) {
  const auto empty = expand_palette_indices(raster::L8Buffer::zeroed(0, 4), kPalette, std::vector<std::uint8_t>{5});
  // The tag follows from the transparency table being given, even with no pixel to use it.
  EXPECT_EQ(empty.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(empty.height(), 4u);
  const auto grid = expand_palette_indices(raster::from_pixel_l8(3, 2, 1), kPalette, {});
  EXPECT_EQ(grid.width(), 3u);
  EXPECT_EQ(grid.height(), 2u);
  EXPECT_EQ(grid.get_pixel(2, 1), (raster::Rgba<std::uint8_t>{{40, 50, 60, 255}}));
}

TEST(ImagePalette, ApplyPaletteKeepsEachPixelsAlpha) {
  // The samples are pairs of index and alpha: (1, 77), (255, 9), (0, 0). Index 255 is past the
  // palette and gives black, yet keeps its alpha 9.
  auto src = std::move(*raster::La8Buffer::from_raw(3, 1, {1, 77, 255, 9, 0, 0}));
  const auto out = apply_palette(src, kPalette);
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(raster_bytes(out), (std::vector<std::uint8_t>{40, 50, 60, 77, 0, 0, 0, 9, 10, 20, 30, 0}));
  const auto empty = apply_palette(raster::La8Buffer::zeroed(5, 0), kPalette);
  EXPECT_EQ(empty.width(), 5u);
  EXPECT_EQ(empty.height(), 0u);
}

}  // namespace
}  // namespace mavrel::image
