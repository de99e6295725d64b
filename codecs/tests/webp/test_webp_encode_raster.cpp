// The WebP encoder's raster normalisation and ARGB values.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/webp/encode/raster.hpp"

namespace mavrel::codecs::webp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The pixel count is not checked against the layout and size, so each caller must pass matching
// data. Palettes are set afterwards by the tests that need one.
DecodedImage raster(PixelLayout layout, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage d;
  d.layout = layout;
  d.width = w;
  d.height = h;
  d.pixels = std::move(pixels);
  return d;
}

Bytes bytes_of(const WebpRaster& r) { return Bytes(r.pixels.begin(), r.pixels.end()); }

TEST(WebpEncodeRaster, LayoutsBecomeRgbOrRgba) {
  struct Case {
    const char* name;
    DecodedImage image;
    Bytes expected;
    bool alpha;
  };
  DecodedImage indexed = raster(PixelLayout::P8, 3, 1, {0, 1, 2});
  // Two colours only, so index 2 in the pixels lies past the palette.
  indexed.palette = IndexedPalette{{10, 20, 30, 40, 50, 60}, {255, 255, 255}};
  DecodedImage see_through = raster(PixelLayout::P8, 3, 1, {0, 1, 2});
  // The transparency list is shorter than the indices used: index 1 gets 7, while index 2 has no
  // entry and counts as opaque.
  see_through.palette = IndexedPalette{{10, 20, 30, 40, 50, 60}, {255, 7}};
  std::vector<Case> cases;
  // Each row starts on a new byte, highest bit first: 0xA0 is 101, giving white, black, white, and
  // 0x40 is 010, giving the reverse.
  cases.push_back({"L1", raster(PixelLayout::L1, 3, 2, {0xA0, 0x40}),
                   {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0},
                   false});
  cases.push_back({"L8", raster(PixelLayout::L8, 2, 1, {9, 200}), {9, 9, 9, 200, 200, 200}, false});
  // Samples are little-endian and clamped, not scaled: 0x012C is 300 and becomes 255, while 200
  // stays 200.
  cases.push_back({"L16", raster(PixelLayout::L16, 2, 1, {200, 0, 0x2C, 0x01}), {200, 200, 200, 255, 255, 255}, false});
  cases.push_back({"La8 opaque", raster(PixelLayout::La8, 2, 1, {9, 255, 8, 255}), {9, 9, 9, 8, 8, 8}, false});
  // One alpha of 254 is enough to keep the channel for the whole image; with 255 throughout, as
  // above, it is dropped.
  cases.push_back({"La8 254", raster(PixelLayout::La8, 2, 1, {9, 255, 8, 254}), {9, 9, 9, 255, 8, 8, 8, 254}, true});
  // Transparency entries all 255: RGB; an index past the palette is black.
  cases.push_back({"P8 opaque", std::move(indexed), {10, 20, 30, 40, 50, 60, 0, 0, 0}, false});
  cases.push_back({"P8 alpha", std::move(see_through), {10, 20, 30, 255, 40, 50, 60, 7, 0, 0, 0, 255}, true});
  cases.push_back({"P8 no palette", raster(PixelLayout::P8, 1, 1, {4}), {0, 0, 0}, false});
  // Ink values: no ink is white, and full black gives 0 whatever the other three hold.
  cases.push_back(
      {"Cmyk8", raster(PixelLayout::Cmyk8, 2, 1, {0, 0, 0, 0, 10, 20, 30, 255}), {255, 255, 255, 0, 0, 0}, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_webp_raster(c.image, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bytes_of(*r), c.expected);
    EXPECT_EQ(r->has_alpha_channel, c.alpha);
  }
}

TEST(WebpEncodeRaster, DirectLayoutsAreReadInPlaceAndWideOnesRefused) {
  const DecodedImage rgba = raster(PixelLayout::Rgba8, 1, 1, {1, 2, 3, 255});
  auto r = normalize_webp_raster(rgba, nullptr);
  ASSERT_TRUE(r.has_value());
  // The same address means no copy was made, so the source image must outlive the raster.
  EXPECT_EQ(r->pixels.data(), rgba.pixels.data());
  // Unlike La8, Rgba8 keeps its alpha channel even when each pixel is opaque; the separate scan
  // below tells whether it matters.
  EXPECT_TRUE(r->has_alpha_channel);
  EXPECT_FALSE(*any_pixel_not_opaque(*r, nullptr));
  for (PixelLayout layout : {PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16, PixelLayout::Rgb32F,
                             PixelLayout::Rgba32F, PixelLayout::F32, PixelLayout::I32}) {
    // 16 bytes are enough for one pixel of the widest layout here, so the refusal cannot come from
    // short data.
    auto refused = normalize_webp_raster(raster(layout, 1, 1, Bytes(16, 0)), nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "WebP encoder does not support this image mode");
  }
}

TEST(WebpEncodeRaster, ArgbValuesDropTheColourOfClearPixels) {
  const DecodedImage rgba = raster(PixelLayout::Rgba8, 3, 1, {1, 2, 3, 255, 9, 9, 9, 0, 4, 5, 6, 7});
  auto r = normalize_webp_raster(rgba, nullptr);
  EXPECT_TRUE(*any_pixel_not_opaque(*r, nullptr));
  // Alpha 0 turns the whole value into 0, but alpha 7 keeps its colour: only fully clear pixels
  // lose it.
  EXPECT_EQ(webp_argb_pixels(*r), (std::vector<std::uint32_t>{0xFF010203u, 0, 0x07040506u}));
  const DecodedImage rgb = raster(PixelLayout::Rgb8, 1, 1, {1, 2, 3});
  // Without an alpha channel the top byte is filled with 0xFF.
  EXPECT_EQ(webp_argb_pixels(*normalize_webp_raster(rgb, nullptr)), (std::vector<std::uint32_t>{0xFF010203u}));
}

}  // namespace
}  // namespace mavrel::codecs::webp
