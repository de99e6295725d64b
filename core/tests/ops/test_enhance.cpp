/*
 * Tests the parts of image enhancement: the flat grey image that contrast blends towards, the grey
 * version that colour blends towards, the per-band blend table and the check of accepted modes.
 * Contrast starts from contrast_degenerate_pixel, which averages the grey of the image and gives
 * one pixel in its layout; enhance_blend_lut turns that pixel and a factor into a table. Modes
 * without such a pixel can still get a degenerate image by way of an "L" conversion, so several
 * expectations are built with convert_image instead of literal bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/convert/convert_fixtures.hpp"
#include "image/image.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/enhance.hpp"
#include "raster/buffer.hpp"

namespace mavrel::ops {
namespace {

using image::Bytes;
using image::CoreImage;
using raster::DynamicImage;

// A native record of literal bytes.
CoreImage native_image(std::optional<std::string> mode, std::size_t channels, std::uint32_t w, std::uint32_t h, Bytes b) {
  // With no mode given, the name is left to follow from the number of channels, so four channels
  // read as "RGBA".
  return convert_test::native(pool_cpu_test::bytes_image(channels, w, h, std::move(b)), std::move(mode));
}

Bytes pixel_bytes(const CoreImage& image) { return pool_cpu_test::bytes_of(*image.pixels().value()); }

std::string mode_of(const CoreImage& image) { return image::image_mode_name(image).value(); }

// True for records that hold their pixels, false for encoded ones and for pipelines still to be
// run.
bool concrete(const CoreImage& image) {
  return image.get_if<CoreImage::Native>() != nullptr || image.get_if<CoreImage::Indexed>() != nullptr;
}

}  // namespace

TEST(Enhance, DegeneratePixelByLayout) {
  struct Case {
    std::size_t channels;
    Bytes bytes;
    std::optional<std::string> mode;
    std::optional<std::array<std::uint8_t, 4>> pixel;  // none: no degenerate pixel
    std::optional<std::size_t> alpha;
  };
  // The mean rounds half up: 0 and 255 average 127.5 and give 128. Pure red has luma 76. For CMYK
  // the mean goes into the black band as 255 - 180 = 75. An image without pixels counts as mean 0,
  // and modes whose bands are not plain grey or colour have no degenerate pixel.
  const Case cases[] = {
      {1, {0, 255}, std::nullopt, std::array<std::uint8_t, 4>{128, 128, 128, 255}, std::nullopt},
      {1, {0, 255}, "1", std::nullopt, std::nullopt},
      {2, {10, 0, 20, 0}, "LA", std::array<std::uint8_t, 4>{15, 15, 15, 255}, 1},
      {2, {10, 0, 20, 0}, "La", std::nullopt, std::nullopt},
      {3, {255, 0, 0}, "RGB", std::array<std::uint8_t, 4>{76, 76, 76, 255}, std::nullopt},
      {3, {255, 0, 0}, "HSV", std::nullopt, std::nullopt},
      {4, {255, 0, 0, 9}, std::nullopt, std::array<std::uint8_t, 4>{76, 76, 76, 255}, 3},
      {4, {255, 0, 0, 9}, "RGBX", std::array<std::uint8_t, 4>{76, 76, 76, 255}, std::nullopt},
      // C 100 M 50 Y 0 K 20 is RGB (143, 189, 235), grey 180.
      {4, {100, 50, 0, 20}, "CMYK", std::array<std::uint8_t, 4>{0, 0, 0, 75}, std::nullopt},
      {4, {1, 2, 3, 4}, "RGBa", std::nullopt, std::nullopt},
      {1, {}, "L", std::array<std::uint8_t, 4>{0, 0, 0, 255}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The bytes become a single row, and an empty list becomes a 0 by 0 image.
    const auto w = static_cast<std::uint32_t>(c.bytes.size() / c.channels);
    const DynamicImage px = raster::raw_bytes_to_image(w, w == 0 ? 0 : 1, {c.bytes.begin(), c.bytes.end()},
                                                       c.channels, true)
                                .value();
    const auto d = contrast_degenerate_pixel(px, c.mode);
    ASSERT_EQ(d.has_value(), c.pixel.has_value()) << (c.mode ? *c.mode : "-");
    if (!d) continue;
    EXPECT_EQ(d->pixel, *c.pixel) << (c.mode ? *c.mode : "-");
    // The alpha band is the index of the band to be kept from the source: 1 for "LA", 3 for RGBA.
    // "RGBX" also has four bands, but the fourth is not alpha, so it has none.
    EXPECT_EQ(d->alpha_band, c.alpha);
    EXPECT_EQ(d->bytes_per_pixel, c.channels);
  }
  // 16-bit storage has none.
  EXPECT_FALSE(contrast_degenerate_pixel(DynamicImage(raster::L16Buffer::zeroed(2, 2)), std::nullopt));
}

TEST(Enhance, DegeneratePixelOfAPooledImageIsTheExactMean) {
  // More pixels than the pool's threshold: the grey sum is taken in pieces;
  // the mean is that of every pixel. Grey 200 on a tenth of the pixels and 0
  // elsewhere, plus one pixel of 3 less, round to 20 whichever piece they
  // fall in; RGB of grey (g, g, g) has luma g.
  const std::uint32_t w = 1000, h = 300;
  Bytes rgb(std::size_t{w} * h * 3, 0);
  for (std::size_t p = 0; p < std::size_t{w} * h; p += 10) std::fill_n(rgb.begin() + 3 * p, 3, std::uint8_t{200});
  // Pixel 123450 is one of the grey 200 pixels, so the sum is 30000 * 200 - 3 = 5999997. Over
  // 300000 pixels that is just under 20 and rounds to it, whereas truncating would give 19.
  std::fill_n(rgb.begin() + 3 * 123450, 3, std::uint8_t{197});
  const DynamicImage px = raster::raw_bytes_to_image(w, h, {rgb.begin(), rgb.end()}, 3, false).value();
  const auto d = contrast_degenerate_pixel(px, "RGB");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mean, 20);
  // A mean just below a half: 1 pixel of 255 short of rounding up.
  Bytes grey(std::size_t{w} * h, 0);
  const std::size_t half = std::size_t{w} * h / 2;
  // 149999 ones over 300000 pixels average just below 0.5 and round to 0. The one added later
  // makes it exactly 0.5, which rounds up to 1. Rounding the mean of each piece separately could
  // miss this edge.
  for (std::size_t p = 0; p < half - 1; ++p) grey[p] = 1;
  const auto below = contrast_degenerate_pixel(raster::raw_bytes_to_image(w, h, {grey.begin(), grey.end()}, 1, false).value(), "L");
  EXPECT_EQ(below->mean, 0);
  grey[half - 1] = 1;
  const auto at = contrast_degenerate_pixel(raster::raw_bytes_to_image(w, h, {grey.begin(), grey.end()}, 1, false).value(), "L");
  EXPECT_EQ(at->mean, 1);
}

TEST(Enhance, BlendTableKeepsAlphaAndIsTheIdentityAtOne) {
  DegeneratePixel d;
  d.bytes_per_pixel = 4;
  d.alpha_band = 3;
  d.pixel = {100, 100, 100, 255};
  const auto one = enhance_blend_lut(d, 1.0);
  // One run of 256 entries per band, so value v of band b is found at b * 256 + v.
  ASSERT_EQ(one.size(), 1024u);
  for (unsigned v = 0; v < 256; ++v) {
    for (int b = 0; b < 4; ++b) ASSERT_EQ(one[b * 256 + v], v);
  }
  // Each entry is the degenerate value plus the factor times the distance from it, clamped to a
  // byte. From 100 at factor 2, 200 gives 300 and is cut to 255, 10 gives -80 and is raised to 0,
  // and 120 gives 140.
  const auto two = enhance_blend_lut(d, 2.0);
  EXPECT_EQ(two[200], 255);
  EXPECT_EQ(two[10], 0);
  EXPECT_EQ(two[256 + 120], 140);
  EXPECT_EQ(two[3 * 256 + 10], 10);  // alpha
}

TEST(Enhance, ContrastDegenerateImageByMode) {
  // RGBA: the mean grey with the source's alpha.
  const CoreImage rgba = native_image(std::nullopt, 4, 2, 1, {255, 255, 255, 7, 0, 0, 0, 9});
  auto d = contrast_degenerate_image(rgba);
  ASSERT_TRUE(d);
  EXPECT_TRUE(concrete(*d));
  EXPECT_EQ(mode_of(*d), "RGBA");
  EXPECT_EQ(pixel_bytes(*d), (Bytes{128, 128, 128, 7, 128, 128, 128, 9}));
  // CMYK keeps its mode, (0, 0, 0, 255 − m) everywhere.
  auto cmyk = contrast_degenerate_image(native_image("CMYK", 4, 1, 1, {100, 50, 0, 20}));
  ASSERT_TRUE(cmyk);
  EXPECT_EQ(mode_of(*cmyk), "CMYK");
  EXPECT_EQ(pixel_bytes(*cmyk), (Bytes{0, 0, 0, 75}));
  // HSV: the grey of its "L" conversion, as an "L" image converted to HSV.
  const CoreImage hsv = native_image("HSV", 3, 2, 1, {0, 255, 255, 0, 0, 40});
  // HSV has no degenerate pixel, so this goes the long way round; the result must still hold its
  // pixels and not be a pending pipeline.
  auto h = contrast_degenerate_image(hsv);
  ASSERT_TRUE(h);
  EXPECT_TRUE(concrete(*h));
  EXPECT_EQ(mode_of(*h), "HSV");
  const CoreImage grey = convert::convert_image(hsv, "L", std::nullopt, std::nullopt).value();
  const Bytes g = pixel_bytes(grey);
  // Repeats the rounding by hand: adding 0.5 and cutting the fraction rounds a half up, as the
  // mean does.
  const auto m = static_cast<std::uint8_t>((g[0] + g[1]) / 2.0 + 0.5);
  const CoreImage flat = CoreImage::create("L", 2, 1, m).value();
  EXPECT_EQ(pixel_bytes(*h), pixel_bytes(convert::convert_image(flat, "HSV", std::nullopt, std::nullopt).value()));
  // LAB names its a axis "A": it is colour, not alpha, and is not copied.
  const CoreImage lab = native_image("LAB", 3, 2, 1, {40, 0, 255, 60, 10, 20});
  auto lab_d = contrast_degenerate_image(lab);
  ASSERT_TRUE(lab_d) << lab_d.error().text();
  EXPECT_EQ(mode_of(*lab_d), "LAB");
  const Bytes lab_grey = pixel_bytes(convert::convert_image(lab, "L", std::nullopt, std::nullopt).value());
  const auto lab_m = static_cast<std::uint8_t>((lab_grey[0] + lab_grey[1]) / 2.0 + 0.5);
  EXPECT_EQ(pixel_bytes(*lab_d), pixel_bytes(convert::convert_image(CoreImage::create("L", 2, 1, lab_m).value(), "LAB",
                                                                std::nullopt, std::nullopt)
                                             .value()));
  // The way through "L" fails here because there is no conversion from "L" to "RGBa", and that
  // conversion error reaches the caller unchanged.
  auto refused = contrast_degenerate_image(native_image("RGBa", 4, 1, 1, {1, 2, 3, 4}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conversion from L to RGBa not supported");
  // No pixels is not an error: the result is an empty image, with no division by a pixel count of
  // zero showing through.
  auto empty = contrast_degenerate_image(native_image(std::nullopt, 1, 0, 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(pixel_bytes(*empty).empty());
}

TEST(Enhance, ColorDegenerateImageByMode) {
  // An "L" image is already grey, so its degenerate image has the same pixels.
  const CoreImage l = native_image(std::nullopt, 1, 2, 1, {3, 4});
  EXPECT_EQ(pixel_bytes(color_degenerate_image(l).value()), (Bytes{3, 4}));
  const CoreImage rgba = native_image(std::nullopt, 4, 1, 1, {255, 0, 0, 9});
  auto grey = color_degenerate_image(rgba);
  ASSERT_TRUE(grey);
  EXPECT_TRUE(concrete(*grey));
  // The luma replaces the colour bands and the alpha of 9 is kept.
  EXPECT_EQ(pixel_bytes(*grey), (Bytes{76, 76, 76, 9}));
  const CoreImage rgbx = native_image("RGBX", 4, 1, 1, {255, 0, 0, 9});
  auto x = color_degenerate_image(rgbx);
  ASSERT_TRUE(x);
  EXPECT_EQ(mode_of(*x), "RGBX");
  const Bytes l_of_rgbx = pixel_bytes(convert::convert_image(rgbx, "L", std::nullopt, std::nullopt).value());
  // The fourth band becomes 255 and not the source's 9: "RGBX" has no alpha to carry over, so the
  // band is what the conversion from "L" fills in.
  EXPECT_EQ(pixel_bytes(*x), (Bytes{l_of_rgbx[0], l_of_rgbx[0], l_of_rgbx[0], 255}));
  auto refused = color_degenerate_image(native_image("RGBa", 4, 1, 1, {1, 2, 3, 4}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conversion from L to RGBa not supported");
  // RGB through "L" and back.
  auto rgb = color_degenerate_image(native_image(std::nullopt, 3, 1, 1, {200, 100, 50}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(mode_of(*rgb), "RGB");
  // The luma is 0.299 * 200 + 0.587 * 100 + 0.114 * 50 = 124.2, stored as 124 in each band.
  EXPECT_EQ(pixel_bytes(*rgb), (Bytes{124, 124, 124}));
}

TEST(Enhance, EnhanceModeCheck) {
  struct Case {
    const char* mode;
    const char* without_flag;  // nullptr: accepted
    const char* with_flag;
  };
  // The flag changes the outcome only for "P", and there only the wording: the image is refused
  // either way. "1" and "PA" keep one message, and "RGB" and "I;16" pass with both settings.
  for (const Case& c : {Case{"1", "image has wrong mode", "image has wrong mode"},
                        Case{"PA", "image has wrong mode", "image has wrong mode"},
                        Case{"P", "image has wrong mode", "cannot filter palette images"},
                        Case{"RGB", nullptr, nullptr}, Case{"I;16", nullptr, nullptr}}) {
    // The "PA" case is created as "LA" and relabelled on the native record below. The comparison
    // goes through std::string so that it compares the text and not the pointers.
    const CoreImage image = CoreImage::create(c.mode == std::string("PA") ? "LA" : c.mode, 1, 1, 0).value();
    CoreImage probe = image;
    if (c.mode == std::string("PA")) probe.get_if<CoreImage::Native>()->mode = "PA";
    for (bool flag : {false, true}) {
      const char* expected = flag ? c.with_flag : c.without_flag;
      auto r = check_enhance_mode(probe, flag);
      // Stops here on a mismatch, so that the error is read below only when there is one.
      ASSERT_EQ(r.has_value(), expected == nullptr) << c.mode << flag;
      if (expected) {
        EXPECT_EQ(r.error().message(), expected);
      }
    }
  }
}

}  // namespace mavrel::ops
