/*
 * Checks conversions tied to one mode or storage: colour matrices, fixed-point grey, expansion of
 * special modes to RGB, CMYK, first-band extraction and palette alpha. The tests build tiny
 * images, call one function at a time and compare the samples with values worked by hand or by a
 * simple rule. Grey is also checked for how much it allocates, and expansion for the modes it
 * declines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "image/image.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/convert/matrix.hpp"
#include "ops/convert/per_mode.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace {

using namespace mavrel::ops::convert;
using convert_test::bytes_image;
using convert_test::bytes_of;
using mavrel::CoreError;
using mavrel::image::Bytes;
using mavrel::image::CoreImage;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using mavrel::raster::Rgb8Buffer;

Rgb8Buffer rgb(std::vector<std::uint8_t> bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size() / 3);
  return std::move(*Rgb8Buffer::from_raw(n, 1, {bytes.begin(), bytes.end()}));
}

std::vector<std::uint8_t> samples(const auto& buffer) { return {buffer.samples().begin(), buffer.samples().end()}; }

TEST(ConvertMatrix, RoundingClampingAndOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> m;
    std::uint8_t expected;
  };
  // Each matrix is three weights and an offset, applied to white. 2.5 must become 3, where
  // rounding halves to even would give 2. Results outside 0..255 are clamped, and NaN has to be
  // caught, since casting it to an integer is undefined in C++.
  const Case cases[] = {
      {{0.299, 0.587, 0.114, 0}, 255},  // on white
      {{0, 0, 0, -0.4}, 0},
      {{0, 0, 0, 254.5}, 255},  // halves away from zero
      {{0, 0, 0, 2.5}, 3},
      {{0, 0, 0, 300}, 255},
      {{0, 0, 0, nan}, 0},
  };
  const Rgb8Buffer white = rgb({255, 255, 255});
  for (const Case& c : cases) {
    EXPECT_EQ(matrix_l_pixels(white, c.m), (mavrel::raster::Samples<std::uint8_t>{c.expected}));
  }
  const Rgb8Buffer px = rgb({10, 20, 30, 1, 2, 3});
  EXPECT_EQ(matrix_rgb_pixels(px, std::vector<double>{1, 1, 1, 0}),
            (mavrel::raster::Samples<std::uint8_t>{60, 0, 0, 6, 0, 0}));
  // Twelve coefficients are three rows of weights and offset. The first picks blue, the second
  // green and the third red plus 5, so (10, 20, 30) becomes (30, 20, 15).
  EXPECT_EQ(matrix12_rgb_pixels(px, std::vector<double>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 5}),
            (mavrel::raster::Samples<std::uint8_t>{30, 20, 15, 3, 2, 6}));
  EXPECT_THROW((void)matrix12_rgb_pixels(px, std::vector<double>(4, 0.0)), mavrel::InvariantFailure);
}

TEST(ConvertKvxGrayscale, ByStorage) {
  // The weights sum to 65536: grey stays grey with or without rounding.
  for (bool rounding : {false, true}) {
    // The second pixel, (0, 1, 0), tells the two settings apart: 38470 >> 16 is 0, while (38470 +
    // 32768) >> 16 is 1.
    auto g = kvx_grayscale(bytes_image(3, 2, 1, {200, 200, 200, 0, 1, 0}), rounding);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(samples(*g), (std::vector<std::uint8_t>{200, static_cast<std::uint8_t>(rounding ? 1 : 0)}));
  }
  // RGBA ignores alpha entirely.
  auto a = kvx_grayscale(bytes_image(4, 2, 1, {10, 20, 30, 0, 10, 20, 30, 255}), true);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(samples(*a), (std::vector<std::uint8_t>{18, 18}));
  auto l = kvx_grayscale(bytes_image(1, 2, 1, {5, 250}), true);
  EXPECT_EQ(samples(*l), (std::vector<std::uint8_t>{5, 250}));
  auto la = kvx_grayscale(bytes_image(2, 2, 1, {5, 0, 250, 9}), true);
  EXPECT_EQ(samples(*la), (std::vector<std::uint8_t>{5, 250}));
  // 16-bit colour goes through its RGB8 form: 65535 scales to 255.
  DynamicImage wide = pool_cpu_test::zeroed(DynamicTag::ImageRgb16, 1, 1);
  wide.get_if<mavrel::raster::Rgb16Buffer>()->samples_mut()[0] = 65535;
  auto w = kvx_grayscale(wide, true);
  EXPECT_EQ(samples(*w), (std::vector<std::uint8_t>{76}));  // (19595 × 255 + 32768) >> 16
}

TEST(ConvertKvxGrayscale, ColourPathsCountTheirOutput) {
  // The source is built outside the counted call, so its own storage is not in the figures: 8 RGB
  // pixels need one buffer of 8 grey bytes. The grey source below needs no counted buffer at all.
  const DynamicImage c = bytes_image(3, 4, 2, std::vector<std::uint8_t>(24, 9));
  auto counted = pool_cpu_test::counted([&] { ASSERT_TRUE(kvx_grayscale(c, true).has_value()); });
  EXPECT_EQ(counted.count, 1u);
  EXPECT_EQ(counted.bytes, 8u);
  const DynamicImage g = bytes_image(1, 4, 2, std::vector<std::uint8_t>(8, 9));
  counted = pool_cpu_test::counted([&] { ASSERT_TRUE(kvx_grayscale(g, true).has_value()); });
  EXPECT_EQ(counted.count, 0u);
}

TEST(ConvertKvxGrayscale, OpaqueGreyAlpha) {
  auto la = grayscale_opaque_la8(bytes_image(4, 2, 1, {255, 255, 255, 0, 0, 0, 0, 7}));
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(samples(*la), (std::vector<std::uint8_t>{255, 255, 0, 255}));
}

TEST(ConvertExpandToRgb8, YcbcrPaletteAndOthers) {
  struct Case {
    std::vector<std::uint8_t> ycc;
    std::vector<std::uint8_t> rgb;
  };
  // The expected red of (255, 0, 0) fits r_cr[0] below taken in 64ths: -11484 / 64 = -179.4,
  // rounded down to -180, leaves 255 - 180 = 75. Cutting towards zero would leave 76.
  const Case cases[] = {
      {{128, 128, 128}, {128, 128, 128}}, {{255, 0, 0}, {75, 255, 28}}, {{0, 255, 255}, {178, 0, 225}},
      {{0, 128, 128}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto out = expand_to_rgb8("YCbCr", bytes_image(3, 1, 1, c.ycc), std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->tag(), DynamicTag::ImageRgb8);
    EXPECT_EQ(bytes_of(*out), c.rgb);
  }
  const YcbcrToRgbTables& t = ycbcr_to_rgb_tables();
  EXPECT_EQ(t.r_cr[0], -11484);
  EXPECT_EQ(t.r_cr[127], -89);
  EXPECT_EQ(t.r_cr[255], 11395);
  EXPECT_EQ(t.g_cb[0], 2819);
  EXPECT_EQ(t.g_cr[0], 5850);
  EXPECT_EQ(t.b_cb[0], -14515);

  // Four palette entries: index 4 lies beyond them and comes out black.
  const std::optional<Bytes> pal = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Index i reads three bytes from 3 * i, so index 1 gives 4, 5, 6.
  auto p = expand_to_rgb8("P", bytes_image(1, 3, 1, {1, 4, 3}), pal);
  EXPECT_EQ(bytes_of(*p), (std::vector<std::uint8_t>{4, 5, 6, 0, 0, 0, 10, 11, 12}));
  auto pa = expand_to_rgb8("PA", bytes_image(2, 1, 1, {2, 0}), pal);  // the alpha byte is not an index
  EXPECT_EQ(bytes_of(*pa), (std::vector<std::uint8_t>{7, 8, 9}));
  auto none = expand_to_rgb8("P", bytes_image(1, 1, 1, {0}), std::nullopt);
  EXPECT_EQ(bytes_of(*none), (std::vector<std::uint8_t>{0, 0, 0}));

  EXPECT_EQ(bytes_of(*expand_to_rgb8("CMYK", bytes_image(4, 1, 1, {0, 0, 0, 0}), std::nullopt)),
            (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_EQ(bytes_of(*expand_to_rgb8("HSV", bytes_image(3, 1, 1, {85, 255, 255}), std::nullopt)),
            (std::vector<std::uint8_t>{0, 255, 0}));
  // 254.9 is cut to 254, not rounded, and the -4 below is clamped to 0.
  EXPECT_EQ(bytes_of(*expand_to_rgb8("F", convert_test::scalar_image<float>({254.9f}), std::nullopt)),
            (std::vector<std::uint8_t>{254, 254, 254}));
  EXPECT_EQ(bytes_of(*expand_to_rgb8("I", convert_test::scalar_image<std::int32_t>({-4}), std::nullopt)),
            (std::vector<std::uint8_t>{0, 0, 0}));
  // An empty result says that this function has no expansion for the mode. Names are matched by
  // case, so "ycbcr" is not taken for "YCbCr".
  for (const char* m : {"L", "RGB", "RGBA", "LAB", "ycbcr"}) {
    EXPECT_FALSE(expand_to_rgb8(m, bytes_image(3, 1, 1, {1, 2, 3}), std::nullopt).has_value()) << m;
  }
}

TEST(ConvertPerMode, RgbToCmykAndFirstBand) {
  // Each ink is 255 minus its colour and K stays 0: no black is drawn out of the inks.
  const auto cmyk = rgb_to_cmyk(rgb({10, 20, 30, 255, 0, 128}));
  EXPECT_EQ(samples(cmyk), (std::vector<std::uint8_t>{245, 235, 225, 0, 0, 255, 127, 0}));
  // More than 15 pixels: the vector loop and its tail agree with the rule.
  std::vector<std::uint8_t> many(3 * 37);
  // The bytes wrap modulo 256, and 37 pixels do not divide evenly into groups of 2, 4, 8, 16 or
  // 32.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i * 7);
  const auto big = rgb_to_cmyk(rgb(many));
  for (std::size_t p = 0; p < 37; ++p) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(big.samples()[4 * p + c], 255 - many[3 * p + c]);
    EXPECT_EQ(big.samples()[4 * p + 3], 0);
  }
  EXPECT_EQ(samples(first_band_to_l8(bytes_image(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}))),
            (std::vector<std::uint8_t>{1, 5}));
  EXPECT_EQ(samples(first_band_to_l8(bytes_image(3, 1, 1, {90, 240, 110}))), (std::vector<std::uint8_t>{90}));
}

// Builds a record whose alpha table can sit in two places, the codec metadata and the record
// itself. An empty info_alpha leaves the metadata unset altogether. The indices and the black
// palette are filler, as the tests look at the alpha table only.
CoreImage indexed_with_alpha(Bytes info_alpha, Bytes record_alpha) {
  CoreImage::Indexed ix;
  ix.indices = mavrel::raster::from_pixel_l8(2, 2, 0);
  ix.palette = Bytes(12, 0);
  ix.palette_alpha = std::move(record_alpha);
  if (!info_alpha.empty()) {
    mavrel::codecs::CoreImageInfo info;
    info.layout = mavrel::codecs::PixelLayout::P8;
    info.palette = mavrel::codecs::IndexedPalette{Bytes(12, 0), std::move(info_alpha)};
    ix.info = std::move(info);
  }
  return CoreImage(std::move(ix));
}

TEST(ConvertPerMode, PaletteAlphaTable) {
  auto one = palette_alpha_table(indexed_with_alpha({255, 255, 255, 0, 255}, {}));
  ASSERT_TRUE(one.has_value());
  // A single 0 among opaque entries yields a full table of 256, here with the 0 at index 3 and 255
  // elsewhere, although the input had 5 entries.
  Bytes expected(256, 255);
  expected[3] = 0;
  EXPECT_EQ(*one, expected);
  // Two transparent entries: the metadata's table itself.
  EXPECT_EQ(palette_alpha_table(indexed_with_alpha({0, 0, 255}, {})), (Bytes{0, 0, 255}));
  // Nothing in the metadata: the record's own alpha table, when not empty.
  EXPECT_EQ(palette_alpha_table(indexed_with_alpha({}, {9, 8})), (Bytes{9, 8}));
  // With alpha in neither place the result is no table, as opposed to an empty one.
  EXPECT_FALSE(palette_alpha_table(indexed_with_alpha({}, {})).has_value());
}

}  // namespace
