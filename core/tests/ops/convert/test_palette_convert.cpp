/*
 * Checks conversion to PA, where a pixel is a palette index followed by an alpha byte. The tests
 * build a source record and pass it to to_pa, which checks the fixed parts of the result and hands
 * back the rest for comparison. Grey and scalar sources use the grey ramp, palette sources keep
 * their own palette, RGBA gets an adaptive one, and the other modes tested go to the fixed
 * palette. Expected values are written out or come from calling the quantizers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/materialized.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/palette_convert.hpp"
#include "ops/quantize/fixed_palette.hpp"
#include "ops/convert/quantize.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace {

using namespace mavrel::ops::convert;
using convert_test::bytes_image;
using convert_test::bytes_of;
using convert_test::indexed;
using convert_test::native;
using convert_test::patterned;
using convert_test::scalar_image;
using mavrel::CoreError;
using mavrel::image::Bytes;
using mavrel::image::CoreImage;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;



// An empty value stands for a failed conversion. to_pa has recorded the failure by then, so a test
// that carries on with it still fails.
struct Pa {
  std::vector<std::uint8_t> pairs;  // (index, alpha) per pixel
  std::optional<Bytes> palette;
  std::optional<Bytes> exif;
  std::uint32_t width = 0, height = 0;
};

// The converted record's content, after checking its fixed fields.
Pa to_pa(const CoreImage& source, std::string_view mode, std::uint8_t dither) {
  auto result = convert_to_pa(source, mode, dither);
  if (!result) {
    ADD_FAILURE() << mode << ": " << result.error().text();
    return {};
  }
  const auto* n = result->get_if<CoreImage::Native>();
  if (n == nullptr) {
    ADD_FAILURE() << mode << ": not a native record";
    return {};
  }
  EXPECT_EQ(n->mode, std::optional<std::string>("PA"));
  EXPECT_FALSE(n->palette_alpha || n->info || n->format);
  EXPECT_EQ(n->pixels->tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(n->layout, mavrel::image::PixelLayout::La8);
  return Pa{bytes_of(*n->pixels), n->palette, n->exif, n->pixels->width(), n->pixels->height()};
}

TEST(PaletteConvert, GreyPalette) {
  const Bytes grey = grey_palette();
  ASSERT_EQ(grey.size(), 768u);
  // Grey v sits at entry v, so a grey sample can serve as its own palette index.
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(grey[3 * i], i);
    EXPECT_EQ(grey[3 * i + 1], i);
    EXPECT_EQ(grey[3 * i + 2], i);
  }
}

TEST(PaletteConvert, GreyAndScalarSources) {
  struct Case {
    const char* mode;
    DynamicImage (*pixels)();
    std::vector<std::uint8_t> pairs;
  };
  const Case cases[] = {
      {"L", [] { return bytes_image(1, 3, 1, {0, 128, 255}); }, {0, 255, 128, 255, 255, 255}},
      // The source alpha is not carried.
      {"LA", [] { return bytes_image(2, 1, 1, {10, 0}); }, {10, 255}},
      {"1", [] { return bytes_image(1, 2, 1, {0, 255}); }, {0, 255, 255, 255}},
      // Scalars are clamped to 0..255 (floats truncated) before the grey.
      {"F", [] { return scalar_image<float>({-3.0f, 12.75f, 300.0f}); }, {0, 255, 12, 255, 255, 255}},
      {"I", [] { return scalar_image<std::int32_t>({-5, 77, 70000}); }, {0, 255, 77, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    // The setting is 1 here, yet the indices equal the clamped samples: a ramp with each grey in
    // it leaves no error to spread.
    const Pa pa = to_pa(native(c.pixels(), std::string(c.mode)), c.mode, 1);
    EXPECT_EQ(pa.pairs, c.pairs) << c.mode;
    EXPECT_EQ(pa.palette, grey_palette()) << c.mode;
  }
  const Pa l = to_pa(native(bytes_image(1, 3, 1, {0, 128, 255})), "L", 0);
  ASSERT_TRUE(l.palette);
  EXPECT_EQ((Bytes{(*l.palette)[384], (*l.palette)[385], (*l.palette)[386]}), (Bytes{128, 128, 128}));
}

TEST(PaletteConvert, PaletteSourceTakesAlphaFromItsTable) {
  const Bytes palette{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The alpha table covers indices 0 and 1 only. Index 1 gets its 0, while 2 and 3 lie past its
  // end and come out opaque. The palette of 4 entries is passed on as it is, not padded to 256.
  const CoreImage p = indexed(5, 1, {0, 1, 2, 3, 1}, palette, {255, 0});
  const Pa pa = to_pa(p, "P", 1);
  EXPECT_EQ(pa.pairs, (std::vector<std::uint8_t>{0, 255, 1, 0, 2, 255, 3, 255, 1, 0}));
  EXPECT_EQ(pa.palette, palette);

  // Without a table every pixel is opaque; the palette stays the source's.
  const Pa opaque = to_pa(indexed(2, 1, {3, 0}, palette, {}), "P", 0);
  EXPECT_EQ(opaque.pairs, (std::vector<std::uint8_t>{3, 255, 0, 255}));
  EXPECT_EQ(opaque.palette, palette);
}

TEST(PaletteConvert, RgbaSourceGetsAnAdaptivePaletteAndKeepsAlpha) {
  // A red pixel with alpha 255 and a blue one with alpha 0. The transparent pixel still takes part
  // in the choice of colours, as its blue must be found in the palette below.
  const CoreImage rgba = native(bytes_image(4, 2, 1, {255, 0, 0, 255, 0, 0, 255, 0}));
  const Pa pa = to_pa(rgba, "RGBA", 1);
  ASSERT_EQ(pa.pairs.size(), 4u);
  EXPECT_EQ(pa.pairs[1], 255);
  EXPECT_EQ(pa.pairs[3], 0);
  ASSERT_TRUE(pa.palette);
  const Bytes& pal = *pa.palette;
  // Colours are looked up through the indices, so these checks do not depend on where the
  // quantizer puts an entry.
  auto entry = [&](std::uint8_t i) {
    EXPECT_LT(3u * i + 2, pal.size());
    return Bytes{pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]};
  };
  EXPECT_EQ(entry(pa.pairs[0]), (Bytes{255, 0, 0}));
  EXPECT_EQ(entry(pa.pairs[2]), (Bytes{0, 0, 255}));

  // The same indices and palette as the median cut of the colours alone.
  auto quantized = mavrel::ops::convert::quantize_image(native(bytes_image(3, 2, 1, {255, 0, 0, 0, 0, 255})), 256, 0,
                                                         0);
  ASSERT_TRUE(quantized);
  auto indices = quantized->to_owned_pixels();
  ASSERT_TRUE(indices);
  EXPECT_EQ(pa.pairs[0], bytes_of(*indices)[0]);
  EXPECT_EQ(pa.pairs[2], bytes_of(*indices)[1]);
  EXPECT_EQ(pa.palette, image_palette_bytes(*quantized));
}

TEST(PaletteConvert, OtherModesUseTheFixedPalette) {
  constexpr std::uint32_t W = 16, H = 9;
  DynamicImage rgb = patterned(DynamicTag::ImageRgb8, W, H, 3);
  const auto bytes = bytes_of(rgb);
  const auto plain = mavrel::ops::quantize::rgb_to_fixed_palette(bytes, W, H, false);
  const auto dithered = mavrel::ops::quantize::rgb_to_fixed_palette(bytes, W, H, true);
  ASSERT_TRUE(plain && dithered);
  // If dithering left this pattern unchanged, the loop below could not tell a dithered result from
  // a plain one.
  ASSERT_NE(plain->first, dithered->first);
  const CoreImage image = native(std::move(rgb));
  for (std::uint8_t setting : {0, 1, 2}) {
    const Pa pa = to_pa(image, "RGB", setting);
    const auto& expected = setting == 0 ? plain->first : dithered->first;
    ASSERT_EQ(pa.pairs.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(pa.pairs[2 * i], expected[i]) << int(setting) << " at " << i;
      EXPECT_EQ(pa.pairs[2 * i + 1], 255);
    }
    EXPECT_EQ(pa.palette, plain->second);
    // 678 bytes are 226 entries of 3, numbered 0 to 225, which makes white the last one. Dithering
    // alters the indices but not the palette.
    EXPECT_EQ(pa.palette->size(), 678u);
  }

  // Special storages are expanded to RGB first; fixed-palette index 225 is
  // white, 0 black.
  struct Case {
    const char* mode;
    DynamicImage (*pixels)();
    std::vector<std::uint8_t> pairs;
  };
  // YCbCr (255, 128, 128) has neutral chroma and HSV (0, 0, 255) has no saturation at full value,
  // so both are white. In CMYK no ink at all is white, and K 255 alone is black.
  const Case cases[] = {
      {"CMYK", [] { return bytes_image(4, 2, 1, {0, 0, 0, 0, 0, 0, 0, 255}); }, {225, 255, 0, 255}},
      {"YCbCr", [] { return bytes_image(3, 1, 1, {255, 128, 128}); }, {225, 255}},
      {"HSV", [] { return bytes_image(3, 1, 1, {0, 0, 255}); }, {225, 255}},
      // Fourth bytes of "RGBX" and "RGBa" are dropped, not used as alpha.
      {"RGBX", [] { return bytes_image(4, 1, 1, {255, 255, 255, 0}); }, {225, 255}},
      {"LAB", [] { return bytes_image(3, 1, 1, {0, 0, 0}); }, {0, 255}},
  };
  for (const Case& c : cases) {
    const Pa pa = to_pa(native(c.pixels(), std::string(c.mode)), c.mode, 0);
    EXPECT_EQ(pa.pairs, c.pairs) << c.mode;
    EXPECT_EQ(pa.palette->size(), 678u) << c.mode;
  }
}

TEST(PaletteConvert, EmptyImagesAndExif) {
  // A width of 0 is not an error: the result has no pairs and keeps the height of 4.
  const Pa empty = to_pa(native(bytes_image(3, 0, 4, {})), "RGB", 1);
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 4u);
  EXPECT_TRUE(empty.pairs.empty());

  const Bytes exif{0x45, 0x78, 0x69, 0x66};
  EXPECT_EQ(to_pa(native(bytes_image(1, 1, 1, {9}), std::nullopt, exif), "L", 0).exif, exif);
  // An empty Exif block comes out as no block at all. The checks around this one take the grey and
  // the fixed-palette route, as both have to carry the block over.
  EXPECT_EQ(to_pa(native(bytes_image(1, 1, 1, {9}), std::nullopt, Bytes{}), "L", 0).exif, std::nullopt);
  EXPECT_EQ(to_pa(native(bytes_image(3, 1, 1, {9, 9, 9}), std::nullopt, exif), "RGB", 0).exif, exif);
}

TEST(PaletteConvert, StorageErrorsArePassedUp) {
  const CoreImage bad = native(bytes_image(1, 2, 1, {1, 2}), std::string("I"));
  auto result = convert_to_pa(bad, "I", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(result.error().message(), "I image has invalid scalar storage");
}

}  // namespace
