/*
 * Pins the pixel arithmetic behind the colour conversions: CMYK inks, 32-bit float and integer
 * scalars, 16-bit grey and HSV. Most tests feed literal bytes to a conversion and compare the
 * exact output, with values chosen at rounding, clamping and threshold edges. Scalars travel in
 * four-byte pixels, so their images are packed and unpacked through the shared helpers. The last
 * test runs the row-based conversions on images large enough for parallel rows and requires the
 * same bytes as serial strips.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "compute/telemetry.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace {

using namespace mavrel::ops::convert;
using convert_test::bytes_image;
using convert_test::bytes_of;
using convert_test::scalar_image;
using convert_test::scalars_of;
using mavrel::CoreError;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using mavrel::raster::L8Buffer;

// In the last case G and B have no ink and stay at 255 − K = 127, while R loses the scaled ink:
// 127 − 64 = 63.
TEST(ColorSpaceCmyk, InkArithmetic) {
  struct Case {
    std::vector<std::uint8_t> cmyk;
    std::vector<std::uint8_t> rgb;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},
      {{10, 20, 30, 255}, {0, 0, 0}},  // K = 255 gives black whatever the inks
      {{255, 0, 0, 0}, {0, 255, 255}},
      {{128, 0, 0, 128}, {63, 127, 127}},  // 255 - K = 127, 128 × 127 / 255 rounds to 64
  };
  for (const Case& c : cases) {
    const DynamicImage out = cmyk_to_rgb(bytes_image(4, 1, 1, c.cmyk));
    EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
    EXPECT_EQ(bytes_of(out), c.rgb);
  }
  // The product is divided by 255 and rounded to nearest: 128 × 127 / 255 = 63.7 gives 64.
  EXPECT_EQ(mul255(128, 127), 64);
  EXPECT_EQ(mul255(255, 255), 255);
  EXPECT_EQ(mul255(1, 127), 0);  // 0.498 rounds down
  EXPECT_EQ(mul255(1, 128), 1);  // 0.502 rounds up
}

TEST(ColorSpaceCmyk, LumaUsesDecimalWeightsAndBilevelThresholds) {
  // (255, 0, 0, 0) is RGB (0, 255, 255): (587 + 114) × 255 / 1000 = 178.755.
  auto l = cmyk_to_luma(bytes_image(4, 3, 1, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(l->samples().begin(), l->samples().end()),
            (std::vector<std::uint8_t>{178, 255, 0}));
  // Grey inks c give R = G = B = L = 255 - c: 127 is below the threshold, 128 is not.
  auto b = cmyk_to_bilevel(bytes_image(4, 3, 1, {128, 128, 128, 0, 127, 127, 127, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(b->samples().begin(), b->samples().end()),
            (std::vector<std::uint8_t>{0, 255, 255}));
}

// The RGB conversion returns a plain image and keeps the 0 × 5 size, while the two grey ones
// return a result and report the zero dimension as an error.
TEST(ColorSpaceCmyk, EmptyImages) {
  const DynamicImage empty = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 0, 5);
  const DynamicImage rgb = cmyk_to_rgb(empty);
  EXPECT_EQ(rgb.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(rgb.width(), 0u);
  EXPECT_EQ(rgb.height(), 5u);
  // Both functions share one signature, so a list of pointers runs the same checks on each.
  for (auto* f : {&cmyk_to_luma, &cmyk_to_bilevel}) {
    auto r = (*f)(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(r.error().message(), "image dimensions cannot be zero: 0×5");
  }
}

TEST(ColorSpaceCmyk, OtherStoragesGoThroughTheirRgbaForm) {
  // An RGB source reads as (r, g, b, 255): K = 255 gives black.
  EXPECT_EQ(bytes_of(cmyk_to_rgb(bytes_image(3, 1, 1, {1, 2, 3}))), (std::vector<std::uint8_t>{0, 0, 0}));
  // Alpha 255 takes the place of K, so the grey value plays no part and the result is black.
  auto l = cmyk_to_luma(bytes_image(1, 1, 1, {0}));  // (0, 0, 0, 255)
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->samples()[0], 0);
}

TEST(ColorSpaceCmyk, LumaAndBilevelCountOneHostBuffer) {
  const DynamicImage img = bytes_image(4, 3, 2, std::vector<std::uint8_t>(24, 7));
  for (auto* f : {&cmyk_to_luma, &cmyk_to_bilevel}) {
    // The ASSERT sits in a lambda and leaves only that lambda when it fails; the counts below are
    // still checked.
    auto c = pool_cpu_test::counted([&] { ASSERT_TRUE((*f)(img).has_value()); });
    EXPECT_EQ(c.count, 1u);
    // One byte for each of the 3 × 2 pixels.
    EXPECT_EQ(c.bytes, 6u);
  }
  // The RGB conversion is expected to add nothing to the count, unlike the two above.
  auto c = pool_cpu_test::counted([&] { (void)cmyk_to_rgb(img); });
  EXPECT_EQ(c.count, 0u);
}

TEST(ColorSpaceScalar, FloatAndIntToByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are cut toward zero and clamped: 254.9 gives 254 and not 255, −1.5 gives 0, 1e9 gives
  // 255. NaN gives 0.
  const DynamicImage f = scalar_image<float>({-1.5f, 254.9f, 1e9f, nan, 255.5f, 0.99f});
  const L8Buffer l = float_to_l(f);
  EXPECT_EQ(std::vector<std::uint8_t>(l.samples().begin(), l.samples().end()),
            (std::vector<std::uint8_t>{0, 254, 255, 0, 255, 0}));
  // The RGB forms repeat the same byte three times.
  EXPECT_EQ(bytes_of(float_to_rgb(scalar_image<float>({254.9f, nan}))),
            (std::vector<std::uint8_t>{254, 254, 254, 0, 0, 0}));

  // Integers are clamped to 0..255 and not wrapped: 300 gives 255, where keeping the low byte
  // would give 44.
  const DynamicImage i = scalar_image<std::int32_t>({-7, 300, 77, 255, 0});
  const L8Buffer il = int_to_l(i);
  EXPECT_EQ(std::vector<std::uint8_t>(il.samples().begin(), il.samples().end()),
            (std::vector<std::uint8_t>{0, 255, 77, 255, 0}));
  EXPECT_EQ(bytes_of(int_to_rgb(scalar_image<std::int32_t>({-7, 300}))),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(ColorSpaceScalar, FloatIntRoundTrips) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values beyond the 32-bit range stop at its ends, NaN becomes 0 and fractions are cut toward
  // zero on both sides, so −12.7 gives −12.
  const DynamicImage fi = float_to_int(scalar_image<float>({3e9f, -0.9f, -3e9f, nan, 12.7f, -12.7f}));
  EXPECT_EQ(fi.tag(), DynamicTag::ImageRgba8);
  // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(scalars_of<std::int32_t>(fi),
            (std::vector<std::int32_t>{2147483647, 0, -2147483647 - 1, 0, 12, -12}));
  // A float holds integers exactly only up to 2^24 = 16777216. 16777217 lies halfway between
  // 16777216 and 16777218, and 16777219 halfway between 16777218 and 16777220.
  const DynamicImage itf = int_to_float(scalar_image<std::int32_t>({16777217, -3, 16777219}));
  EXPECT_EQ(scalars_of<float>(itf), (std::vector<float>{16777216.0f, -3.0f, 16777220.0f}));  // ties to even
}

TEST(ColorSpaceScalar, Luma16Helpers) {
  const L8Buffer src = mavrel::raster::from_pixel_l8(3, 2, 200);
  // Widening keeps the value: 200 stays 200 and is not scaled to the 16-bit range.
  const auto w = luma8_to_luma16(3, 2, src);
  EXPECT_EQ(w.width(), 3u);
  EXPECT_EQ(std::vector<std::uint16_t>(w.samples().begin(), w.samples().end()), std::vector<std::uint16_t>(6, 200));
  // 4 × 2 asks for 8 samples but the source holds 6; the mismatch throws.
  EXPECT_THROW((void)luma8_to_luma16(4, 2, src), mavrel::InvariantFailure);

  std::vector<std::uint8_t> bytes;
  for (std::int32_t v : {70000, -1, 1234}) {
    auto b = convert_test::bytes_of_value(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  // Values are clamped to 0..65535, so 70000 gives 65535 and −1 gives 0.
  EXPECT_EQ(int_to_u16_samples(bytes, 4), (mavrel::raster::Samples<std::uint16_t>{65535, 0, 1234}));
  // Chunks of 5 bytes: two complete chunks, each read from its first 4 bytes.
  const std::vector<std::uint8_t> wide = {1, 0, 0, 0, 9, 2, 1, 0, 0, 9, 7};
  // The eleventh byte is an incomplete chunk and is ignored. The second chunk starts 2, 1, 0, 0
  // and reads as 2 + 256 = 258.
  EXPECT_EQ(int_to_u16_samples(wide, 5), (mavrel::raster::Samples<std::uint16_t>{1, 258}));
  // A chunk of 3 bytes cannot hold a 4-byte value, so the call throws.
  EXPECT_THROW((void)int_to_u16_samples(wide, 3), mavrel::InvariantFailure);
}

TEST(ColorSpaceHsv, TableAndConversion) {
  struct Case {
    std::uint8_t h, s, v;
    std::uint8_t r, g, b;
  };
  // H × 6 / 255 picks the sector. H = 43 gives 1.012, just inside the second sector, where red has
  // begun to fall: 255 × (1 − 0.012) = 252.
  const Case cases[] = {
      {77, 0, 90, 90, 90, 90},       {0, 255, 255, 255, 0, 0},   {85, 255, 255, 0, 255, 0},
      {43, 255, 255, 252, 255, 0},   {128, 128, 200, 100, 199, 200},
      {255, 255, 255, 255, 0, 0},  // H = 255 falls back into sector 0
  };
  for (const Case& c : cases) {
    const auto out = hsv_to_rgb_image(bytes_image(3, 1, 1, {c.h, c.s, c.v}));
    EXPECT_EQ(std::vector<std::uint8_t>(out.samples().begin(), out.samples().end()),
              (std::vector<std::uint8_t>{c.r, c.g, c.b}))
        << int(c.h) << "," << int(c.s) << "," << int(c.v);
  }
  const auto table = hsv_table();
  // There is one entry for each pair of H and S, 256 × 256 in all; V is not part of the index.
  EXPECT_EQ(table.size(), 65536u);
  EXPECT_EQ(table.data(), hsv_table().data());  // built once
  // Index 65535 is H = S = 255 whichever of the two is the high byte. Its first number, 1.0, fits
  // the full red of the last case above.
  EXPECT_EQ(table[255 * 256 + 255][0], 1.0f);
  // A grey-with-alpha source goes through its RGB form: (v, v, v) is read as HSV.
  const auto la = hsv_to_rgb_image(bytes_image(2, 1, 1, {0, 9}));
  EXPECT_EQ(la.samples()[0], 0);
}

TEST(ColorSpaceRows, ParallelAndSerialRowsGiveTheSameBytes) {
  using convert_test::BIG_H;
  using convert_test::BIG_W;
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, BIG_W, BIG_H, 3);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, BIG_W, BIG_H, 4);
  // The 300 rows are compared with four strips of 64 rows and one of 44.
  convert_test::expect_strips_match(rgba, [](const DynamicImage& i) { return cmyk_to_rgb(i); }, "cmyk_to_rgb");
  convert_test::expect_strips_match(rgba, [](const DynamicImage& i) { return DynamicImage(*cmyk_to_bilevel(i)); },
                                    "cmyk_to_bilevel");
  convert_test::expect_strips_match(rgba, [](const DynamicImage& i) { return DynamicImage(*cmyk_to_luma(i)); },
                                    "cmyk_to_luma");
  convert_test::expect_strips_match(rgb, [](const DynamicImage& i) { return DynamicImage(hsv_to_rgb_image(i)); },
                                    "hsv_to_rgb_image");
  // The patterned RGBA bytes are read as raw floats or integers here, so the values are arbitrary;
  // the comparison is on bytes and works for NaN too.
  for (auto* f : {&float_to_rgb, &int_to_rgb, &float_to_int, &int_to_float}) {
    convert_test::expect_strips_match(rgba, [f](const DynamicImage& i) { return (*f)(i); }, "scalar");
  }
  convert_test::expect_strips_match(rgba, [](const DynamicImage& i) { return DynamicImage(float_to_l(i)); },
                                    "float_to_l");
  convert_test::expect_strips_match(rgba, [](const DynamicImage& i) { return DynamicImage(int_to_l(i)); },
                                    "int_to_l");
  // The row-loop threshold itself: 512 × 511 stays serial, 512 × 512 does not.
  const DynamicImage at = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 512, 512, 5);
  const DynamicImage below = at.crop(0, 0, 512, 511);
  const auto a = bytes_of(cmyk_to_rgb(at));
  const auto b = bytes_of(cmyk_to_rgb(below));
  // `b` is one row shorter than `a`, so only the first 511 rows are compared.
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
}

}  // namespace
