/*
 * Checks the rules that turn pixels of ten storage variants into 8-bit and 16-bit colour and grey,
 * both on whole images and on single samples. Small helpers build an image from listed or
 * patterned samples and copy results back into plain vectors, which are compared with a
 * hand-worked table or with a slower reference calculation. The table serves two tests, because
 * to_luma8 and convert_storage give different greys for the same pixel. Conversions leave their
 * source intact, while convert_storage consumes its image, so callers pass a fresh image or a
 * clone. The remaining tests cover size, layout, copying and byte access.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::raster {
namespace {

using Px8 = Rgba<std::uint8_t>;

// The length of s must be w × h × channels. Otherwise from_raw returns nothing and the throw ends
// the test at once, instead of letting it go on with a missing buffer.
template <class B>
B from_samples(std::uint32_t w, std::uint32_t h, std::vector<typename B::Sample> s) {
  auto b = B::from_raw(w, h, {s.begin(), s.end()});
  if (!b) throw std::runtime_error("bad test buffer");
  return std::move(*b);
}

// Copies into a plain vector, so that results can be compared directly with literal lists.
template <class B>
std::vector<typename B::Sample> samples_of(const B& b) {
  return {b.samples().begin(), b.samples().end()};
}

// One pixel per variant, chosen so that every rule of the conversion table
// shows: clamping versus scaling of 16-bit grey, the grey weights, float
// rounding, and alpha carried or defaulted.
DynamicImage sample_pixel(DynamicTag tag) {
  // Rgb16 and Rgba16 use 65535 for red to show full scale, and the float pixels carry 1.5 in blue
  // to show clamping above one. 1000 is the telling 16-bit grey: it clamps to 255 but scales to
  // (1000 + 128) / 257 = 4.
  switch (tag) {
    case DynamicTag::ImageLuma8: return from_samples<L8Buffer>(1, 1, {200});
    case DynamicTag::ImageLumaA8: return from_samples<La8Buffer>(1, 1, {200, 100});
    case DynamicTag::ImageRgb8: return from_samples<Rgb8Buffer>(1, 1, {200, 100, 50});
    case DynamicTag::ImageRgba8: return from_samples<Rgba8Buffer>(1, 1, {200, 100, 50, 100});
    case DynamicTag::ImageLuma16: return from_samples<L16Buffer>(1, 1, {1000});
    case DynamicTag::ImageLumaA16: return from_samples<La16Buffer>(1, 1, {1000, 40000});
    case DynamicTag::ImageRgb16: return from_samples<Rgb16Buffer>(1, 1, {65535, 1000, 30000});
    case DynamicTag::ImageRgba16: return from_samples<Rgba16Buffer>(1, 1, {65535, 1000, 30000, 40000});
    case DynamicTag::ImageRgb32F: return from_samples<Rgb32FBuffer>(1, 1, {0.5f, 0.25f, 1.5f});
    case DynamicTag::ImageRgba32F: return from_samples<Rgba32FBuffer>(1, 1, {0.5f, 0.25f, 1.5f, 0.75f});
  }
  return {};
}

// One row per variant, holding the result of each conversion of the matching sample_pixel.
// get_pixel has its own column because it differs from rgba8 for 16-bit grey without alpha.
struct Expected {
  DynamicTag tag;
  std::vector<std::uint8_t> rgba8, rgb8, luma8, luma_alpha8;
  // 8-bit sources reach 16 bits by multiplying their grey by 257, which maps 255 to 65535: 200
  // gives 51400, and the weighted grey 124 gives 31868.
  std::uint16_t luma16;
  std::vector<std::uint8_t> get_pixel;
};

// Worked by hand: Y8(200, 100, 50) = 124; Y16(65535, 1000, 30000) = 23602,
// scaled 92; Yf(0.5, 0.25, 1.5) = 0.467247..., 119 in 8 bits and 30621 in 16;
// scale 16→8 of 1000, 30000, 40000 = 4, 117, 156; float 0.75 → 191.
const Expected kTable[] = {
    {DynamicTag::ImageLuma8, {200, 200, 200, 255}, {200, 200, 200}, {200}, {200, 255}, 51400, {200, 200, 200, 255}},
    {DynamicTag::ImageLumaA8, {200, 200, 200, 100}, {200, 200, 200}, {200}, {200, 100}, 51400, {200, 200, 200, 100}},
    {DynamicTag::ImageRgb8, {200, 100, 50, 255}, {200, 100, 50}, {124}, {124, 255}, 31868, {200, 100, 50, 255}},
    {DynamicTag::ImageRgba8, {200, 100, 50, 100}, {200, 100, 50}, {124}, {124, 100}, 31868, {200, 100, 50, 100}},
    {DynamicTag::ImageLuma16, {255, 255, 255, 255}, {255, 255, 255}, {255}, {255, 255}, 1000, {4, 4, 4, 255}},
    {DynamicTag::ImageLumaA16, {4, 4, 4, 156}, {4, 4, 4}, {4}, {4, 156}, 1000, {4, 4, 4, 156}},
    {DynamicTag::ImageRgb16, {255, 4, 117, 255}, {255, 4, 117}, {92}, {92, 255}, 23602, {255, 4, 117, 255}},
    {DynamicTag::ImageRgba16, {255, 4, 117, 156}, {255, 4, 117}, {92}, {92, 156}, 23602, {255, 4, 117, 156}},
    {DynamicTag::ImageRgb32F, {128, 64, 255, 255}, {128, 64, 255}, {119}, {119, 255}, 30621, {128, 64, 255, 255}},
    {DynamicTag::ImageRgba32F, {128, 64, 255, 191}, {128, 64, 255}, {119}, {119, 191}, 30621, {128, 64, 255, 191}},
};

TEST(RasterDynamic, ConversionTable) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(static_cast<int>(e.tag));
    const DynamicImage img = sample_pixel(e.tag);
    // Stops the round if sample_pixel built another variant, since the expected values below would
    // then belong to a different pixel.
    ASSERT_EQ(img.tag(), e.tag);
    EXPECT_EQ(samples_of(img.to_rgba8()), e.rgba8);
    EXPECT_EQ(samples_of(img.to_rgb8()), e.rgb8);
    EXPECT_EQ(samples_of(img.to_luma8()), e.luma8);
    EXPECT_EQ(samples_of(img.to_luma_alpha8()), e.luma_alpha8);
    EXPECT_EQ(samples_of(img.to_luma16()), std::vector<std::uint16_t>{e.luma16});
    const Px8 p = img.get_pixel(0, 0);
    EXPECT_EQ((std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]}), e.get_pixel);
  }
}

// Storage conversion to grey takes the first RGBA sample instead of weighting the colours. For the
// Rgb16 row that is 255, where to_luma8 gives 92.
TEST(RasterDynamic, ConvertStorageTakesTheFirstSampleOfRgba8) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(static_cast<int>(e.tag));
    DynamicImage l = convert_storage(DynamicTag::ImageLuma8, sample_pixel(e.tag));
    ASSERT_EQ(l.tag(), DynamicTag::ImageLuma8);
    EXPECT_EQ(samples_of(*l.get_if<L8Buffer>()), std::vector<std::uint8_t>{e.rgba8[0]});
    DynamicImage la = convert_storage(DynamicTag::ImageLumaA8, sample_pixel(e.tag));
    ASSERT_EQ(la.tag(), DynamicTag::ImageLumaA8);
    // Alpha comes from the fourth RGBA sample, so a source without alpha ends up with 255.
    EXPECT_EQ(samples_of(*la.get_if<La8Buffer>()), (std::vector<std::uint8_t>{e.rgba8[0], e.rgba8[3]}));
    DynamicImage rgb = convert_storage(DynamicTag::ImageRgb8, sample_pixel(e.tag));
    EXPECT_EQ(samples_of(*rgb.get_if<Rgb8Buffer>()), e.rgb8);
    DynamicImage rgba = convert_storage(DynamicTag::ImageRgba8, sample_pixel(e.tag));
    EXPECT_EQ(samples_of(*rgba.get_if<Rgba8Buffer>()), e.rgba8);
  }
}

TEST(RasterDynamic, ConvertStorageMovesWithoutCopying) {
  // Same variant, and the 16-bit and float targets: the image comes back as it was.
  const DynamicTag targets[] = {DynamicTag::ImageRgb8,    DynamicTag::ImageLuma16, DynamicTag::ImageLumaA16,
                                DynamicTag::ImageRgb16,   DynamicTag::ImageRgba16, DynamicTag::ImageRgb32F,
                                DynamicTag::ImageRgba32F};
  for (auto target : targets) {
    // Built anew in each round, because convert_storage takes the image away.
    DynamicImage img(from_pixel_rgb8(3, 2, 200, 100, 50));
    const std::uint8_t* data = img.as_bytes().data();
    DynamicImage out = convert_storage(target, std::move(img));
    EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
    // An equal address shows that the allocation was handed through. Comparing contents would also
    // accept a copy.
    EXPECT_EQ(out.as_bytes().data(), data);
  }
  DynamicImage grey = convert_storage(DynamicTag::ImageLuma8, DynamicImage(from_pixel_rgb8(1, 1, 200, 100, 50)));
  EXPECT_EQ(grey.get_if<L8Buffer>()->samples()[0], 200);  // red, not the weighted grey
}

TEST(RasterDynamic, GreyFromRgb) {
  const std::vector<std::uint8_t> rgb{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30};
  DynamicImage img(from_samples<Rgb8Buffer>(5, 1, rgb));
  // The weights are 19595, 38470 and 7471 over 65536, and they add up to one, so white stays 255.
  // Pure red gives 255 × 19595 / 65536 = 76.2, so 76, and green gives 149.7, so 150.
  EXPECT_EQ(samples_of(img.to_luma8()), (std::vector<std::uint8_t>{76, 150, 29, 255, 18}));

  DynamicImage wide(from_samples<Rgb16Buffer>(3, 1, {65535, 0, 0, 65535, 65535, 65535, 1000, 2000, 3000}));
  // The 8-bit grey is the 16-bit grey scaled down with rounding: 1000, 2000, 3000 gives 1815, and
  // (1815 + 128) / 257 = 7.
  EXPECT_EQ(samples_of(wide.to_luma8()), (std::vector<std::uint8_t>{76, 255, 7}));
  EXPECT_EQ(samples_of(wide.to_luma16()), (std::vector<std::uint16_t>{19595, 65535, 1815}));
}

TEST(RasterDynamic, Grey16ClampsInConversionsButScalesInGetPixel) {
  DynamicImage img(from_pixel_l16(1, 1, 1000));
  EXPECT_EQ(samples_of(img.to_rgb8()), (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_EQ(img.get_pixel(0, 0), (Px8{{4, 4, 4, 255}}));
  // Below 256 clamping leaves the value alone. Scaling would have turned 200 into 1, so this tells
  // the two rules apart at the low end.
  DynamicImage small(from_pixel_l16(1, 1, 200));
  EXPECT_EQ(samples_of(small.to_luma8()), std::vector<std::uint8_t>{200});
  // With an alpha channel the same grey of 1000 is scaled rather than clamped, giving 4.
  DynamicImage with_alpha(from_samples<La16Buffer>(1, 1, {1000, 65535}));
  EXPECT_EQ(samples_of(with_alpha.to_luma8()), std::vector<std::uint8_t>{4});
}

TEST(RasterDynamic, SmallExamples) {
  EXPECT_EQ(samples_of(DynamicImage(from_pixel_l8(1, 1, 1)).to_luma16()), std::vector<std::uint16_t>{257});
  // 0.5 × 65535 = 32767.5, and the half rounds up.
  EXPECT_EQ(samples_of(DynamicImage(from_samples<Rgb32FBuffer>(1, 1, {0.5f, 0.5f, 0.5f})).to_luma16()),
            std::vector<std::uint16_t>{32768});
  EXPECT_EQ(samples_of(DynamicImage(from_pixel_la8(1, 1, 7, 9)).to_rgba8()),
            (std::vector<std::uint8_t>{7, 7, 7, 9}));
  // A fully transparent pixel keeps its colour.
  EXPECT_EQ(samples_of(DynamicImage(from_pixel_rgba8(1, 1, 1, 2, 3, 0)).to_rgb8()),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(RasterSampleRules, FloatTo8) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    std::uint8_t out;
  };
  // Values are clamped, scaled by 255 and rounded: 0.998 gives 254.49 and so 254, while 0.999
  // gives 254.745 and so 255. A NaN of either sign counts as full scale, not as zero.
  const Case cases[] = {{0.5f, 128},  {0.998f, 254}, {0.999f, 255}, {-0.3f, 0},  {1.0f, 255}, {nan, 255},
                        {-nan, 255},  {inf, 255},    {-inf, 0},     {0.0f, 0},   {-0.0f, 0},  {1.5f, 255},
                        {2.0f / 255.0f, 2}, {0.9999999f, 255}, {1e-30f, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_u8(c.v), c.out) << c.v;
  }
  EXPECT_EQ(f32_to_u16(0.5f), 32768);
  EXPECT_EQ(f32_to_u16(nan), 65535);
  EXPECT_EQ(f32_to_u16(1.0f), 65535);
  EXPECT_EQ(f32_to_u16(-1.0f), 0);
  // Alpha follows the same rule as the colours, including NaN to 255. The three-channel form on
  // the next line has no alpha to convert and adds 255.
  EXPECT_EQ(f32_to_u8_sample(Rgba<float>{{0.5f, 0.998f, 0.999f, nan}}), (Px8{{128, 254, 255, 255}}));
  EXPECT_EQ(rgb32f_pixel_to_rgba8(Rgb<float>{{0.5f, -1.0f, 0.25f}}), (Px8{{128, 0, 64, 255}}));
}

// Round half away from zero in double (exact for these products, which are
// computed in single precision first).
std::uint32_t reference_float_to_int(float v, float scale, std::uint32_t max) {
  // Written as a negated comparison so that NaN takes this branch together with values of one and
  // more. With v >= 1.0f a NaN would go on to the integer cast, which is undefined for it.
  if (!(v < 1.0f)) return max;
  const float x = std::max(v, 0.0f) * scale;
  const double fl = std::floor(static_cast<double>(x));
  // Subtracting the floor gives the exact fraction, so a half is recognised as such: 127.5 has
  // floor 127 and fraction 0.5 and becomes 128.
  return static_cast<std::uint32_t>(static_cast<double>(x) - fl >= 0.5 ? fl + 1 : fl);
}

TEST(RasterSampleRules, FloatRoundingNearEveryBoundary) {
  // Every float within 64 ulps of each rounding boundary k + 0.5, plus a
  // stride through all floats of [-0.01, 1.01].
  auto check = [](float v) {
    // The bit pattern is printed because neighbouring floats can look the same in decimal. Inside
    // the lambda a failed ASSERT leaves just this call, so the loops below carry on with the next
    // value.
    ASSERT_EQ(f32_to_u8(v), reference_float_to_int(v, 255.0f, 255)) << std::bit_cast<std::uint32_t>(v);
    ASSERT_EQ(f32_to_u16(v), reference_float_to_int(v, 65535.0f, 65535)) << std::bit_cast<std::uint32_t>(v);
  };
  for (int k = 0; k < 65535; ++k) {
    for (float scale : {255.0f, 65535.0f}) {
      // An 8-bit result has 255 boundaries, from 0.5 to 254.5, whereas the 16-bit scale uses the
      // whole range of k.
      if (scale == 255.0f && k >= 255) continue;
      // For k = 127 at scale 255 this is 127.5 / 255 = 0.5. The value is then moved 64 floats down
      // and walked 128 floats up, which covers both sides of the boundary.
      float v = static_cast<float>((k + 0.5) / scale);
      for (int i = 0; i < 64; ++i) v = std::nextafter(v, 0.0f);
      for (int i = 0; i < 128; ++i, v = std::nextafter(v, 2.0f)) check(v);
    }
  }
  // The extra nextafter moves on by one more float after each addition, so the walk is not a plain
  // multiple of the step. Starting below zero and ending above one brings both clamped ends in.
  for (float v = -0.01f; v < 1.01f; v = std::nextafter(v + 1.3e-6f, 2.0f)) check(v);
}

// Y16 in single precision with every product and sum rounded on its own, in
// this order, computed through double arithmetic rounded back to float (the
// double results of one float operation are exact, so rounding them once
// gives the single-precision result).
std::uint16_t reference_y16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  auto f = [](double x) { return static_cast<float>(x); };
  // These quotients are exact in double, and so is their product with a 16-bit sample. Each f() is
  // therefore the one place where rounding to single precision happens.
  const double wr = 19595.0 / 65536.0, wg = 38470.0 / 65536.0, wb = 7471.0 / 65536.0;
  const float pr = f(r * wr), pg = f(g * wg), pb = f(b * wb);
  // The nesting fixes the order as red plus green, then blue, then the half. Another order could
  // round differently and change the last unit of the result.
  const float t = f(double(f(double(f(double(pr) + pg)) + pb)) + 0.5);
  if (!(t > 0.0f)) return 0;
  // The cast truncates, which together with the added half rounds to nearest. For 1000, 2000, 3000
  // the sum is about 1815.5 and yields 1815.
  return t >= 65535.0f ? 65535 : static_cast<std::uint16_t>(t);
}

TEST(RasterSampleRules, Grey16MatchesSinglePrecisionReference) {
  // Whole-image conversion of a large image: all 65536 values in each
  // channel once against pseudo-random partners, plus the corners.
  constexpr std::uint32_t kW = 65536, kH = 8;
  std::vector<std::uint16_t> s(std::size_t{kW} * kH * 3);
  // A fixed start value gives the same pixels on each run, so a failure can be reproduced.
  std::uint32_t state = 12345;
  auto next = [&] {
    // The unsigned arithmetic wraps at 2^32 by design. The upper half is used because the low bits
    // of such a generator repeat after short cycles.
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint16_t>(state >> 16);
  };
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint16_t* p = &s[(std::size_t{y} * kW + x) * 3];
      p[0] = next();
      p[1] = next();
      p[2] = next();
      // The column number replaces one channel, so a row of 65536 pixels runs through each 16-bit
      // value: red in rows 0, 3 and 6, green in 1, 4 and 7, blue in 2 and 5.
      p[y % 3] = static_cast<std::uint16_t>(x);
      // Row 7 is overwritten with equal channels, which covers each neutral grey, black and white
      // included.
      if (y == 7) p[0] = p[1] = p[2] = static_cast<std::uint16_t>(x);
    }
  }
  // The samples are moved into the image below, so the reference needs its own copy of the input.
  const std::vector<std::uint16_t> copy = s;
  DynamicImage img(from_samples<Rgb16Buffer>(kW, kH, std::move(s)));
  const L16Buffer l16 = img.to_luma16();
  const L8Buffer l8 = img.to_luma8();
  for (std::size_t i = 0; i < std::size_t{kW} * kH; ++i) {
    const std::uint16_t want = reference_y16(copy[i * 3], copy[i * 3 + 1], copy[i * 3 + 2]);
    ASSERT_EQ(l16.samples()[i], want) << copy[i * 3] << "," << copy[i * 3 + 1] << "," << copy[i * 3 + 2];
    // The 8-bit grey is derived from the already rounded 16-bit grey, not from the colours again.
    // 23602 gives (23602 + 128) / 257 = 92.
    ASSERT_EQ(l8.samples()[i], (want + 128) / 257);
  }
  EXPECT_EQ(grey_y16(65535, 65535, 65535), 65535);
  EXPECT_EQ(grey_y16(0, 0, 0), 0);
}

TEST(RasterSampleRules, Grey8IntegerFormulaIsTheFloatFormula) {
  // For 8-bit input the single-precision computation is exact, so the
  // integer formula gives the same grey; check it for a cube of inputs.
  for (int r = 0; r < 256; r += 3) {
    for (int g = 0; g < 256; g += 5) {
      for (int b = 0; b < 256; ++b) {
        // Uses the library's own weights and adds in the order red, green, blue, half. For 200,
        // 100, 50 the weighted sum is about 124.2, and the truncated result is 124.
        const float t = ((r * LUMA_WR + g * LUMA_WG) + b * LUMA_WB) + 0.5f;
        ASSERT_EQ(grey_y8(r, g, b), static_cast<int>(t)) << r << "," << g << "," << b;
      }
    }
  }
}

// An image of the tag with the given size and distinct sample values.
DynamicImage patterned(DynamicTag tag, std::uint32_t w, std::uint32_t h) {
  const std::size_t n = std::size_t{w} * h * channel_count(tag);
  // The argument supplies both the sample type and the factor. 251 is prime, so the first 251
  // samples differ, starting 11, 48, 85. The largest, 250, becomes 65250 with factor 261, which
  // still fits 16 bits, and about 1.0 in the float images.
  auto fill = [n](auto scale) {
    std::vector<decltype(scale)> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<decltype(scale)>((i * 37 + 11) % 251) * scale;
    return v;
  };
  switch (tag) {
    case DynamicTag::ImageLuma8: return from_samples<L8Buffer>(w, h, fill(std::uint8_t{1}));
    case DynamicTag::ImageLumaA8: return from_samples<La8Buffer>(w, h, fill(std::uint8_t{1}));
    case DynamicTag::ImageRgb8: return from_samples<Rgb8Buffer>(w, h, fill(std::uint8_t{1}));
    case DynamicTag::ImageRgba8: return from_samples<Rgba8Buffer>(w, h, fill(std::uint8_t{1}));
    case DynamicTag::ImageLuma16: return from_samples<L16Buffer>(w, h, fill(std::uint16_t{261}));
    case DynamicTag::ImageLumaA16: return from_samples<La16Buffer>(w, h, fill(std::uint16_t{261}));
    case DynamicTag::ImageRgb16: return from_samples<Rgb16Buffer>(w, h, fill(std::uint16_t{261}));
    case DynamicTag::ImageRgba16: return from_samples<Rgba16Buffer>(w, h, fill(std::uint16_t{261}));
    case DynamicTag::ImageRgb32F: return from_samples<Rgb32FBuffer>(w, h, fill(1.0f / 250.0f));
    case DynamicTag::ImageRgba32F: return from_samples<Rgba32FBuffer>(w, h, fill(1.0f / 250.0f));
  }
  return {};
}

TEST(RasterDynamic, EveryConversionKeepsTheSize) {
  // Each kind of empty image is included, since a conversion could easily lose the non-zero side
  // of a 0 × 5 or 5 × 0 image.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 5}, {5, 0}, {3, 2}, {1, 7}};
  for (std::size_t t = 0; t < DYNAMIC_TAG_COUNT; ++t) {
    // Casting the loop index relies on the tags being numbered from zero without gaps.
    const auto tag = static_cast<DynamicTag>(t);
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::to_string(t) + " " + std::to_string(w) + "x" + std::to_string(h));
      const DynamicImage img = patterned(tag, w, h);
      const std::size_t px = std::size_t{w} * h;
      auto same_size = [&](const auto& b, std::size_t channels) {
        EXPECT_EQ(b.width(), w);
        EXPECT_EQ(b.height(), h);
        EXPECT_EQ(b.sample_count(), px * channels);
      };
      same_size(img.to_rgba8(), 4);
      same_size(img.to_rgb8(), 3);
      same_size(img.to_luma8(), 1);
      same_size(img.to_luma_alpha8(), 2);
      same_size(img.to_luma16(), 1);
      // These operations must keep the variant as well as the size, so the byte count can be
      // checked from the source tag.
      const DynamicImage derived[] = {img.clone(),
                                      img.flipv(),
                                      img.fliph(),
                                      img.crop(0, 0, w, h),
                                      premultiply_alpha(img),
                                      unpremultiply_alpha(img)};
      for (const auto& d : derived) {
        EXPECT_EQ(d.tag(), tag);
        same_size(d, channel_count(tag));
        EXPECT_EQ(d.as_bytes().size(), px * bytes_per_pixel(tag));
      }
      for (std::size_t target = 0; target < DYNAMIC_TAG_COUNT; ++target) {
        const DynamicImage c = convert_storage(static_cast<DynamicTag>(target), img.clone());
        // The channel count is read from the result, not from the target, because 16-bit and float
        // targets return the image in its original variant.
        same_size(c, c.channels());
        EXPECT_TRUE(validate_buffer(c));
      }
    }
  }
}

TEST(RasterDynamic, VariantProperties) {
  // Both lists follow the tag order, and each entry is channels times sample width: 4 × 4 = 16 for
  // the last. A reordered enumeration would make this test fail.
  const std::size_t bpp[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  const std::size_t width[] = {1, 1, 1, 1, 2, 2, 2, 2, 4, 4};
  for (std::size_t t = 0; t < DYNAMIC_TAG_COUNT; ++t) {
    const DynamicImage img = patterned(static_cast<DynamicTag>(t), 3, 2);
    EXPECT_EQ(static_cast<std::size_t>(img.tag()), t);
    EXPECT_EQ(img.bytes_per_pixel(), bpp[t]);
    EXPECT_EQ(img.sample_width(), width[t]);
    EXPECT_EQ(img.as_bytes().size(), 6 * bpp[t]);
  }
  EXPECT_EQ(DynamicImage(Rgba32FBuffer::zeroed(1, 1)).as_bytes().size(), 16u);
  EXPECT_EQ(DynamicImage().tag(), DynamicTag::ImageLuma8);
}

TEST(RasterDynamic, CloneAndOwnKindConversionsCopy) {
  const DynamicImage img = patterned(DynamicTag::ImageRgba8, 4, 3);
  const DynamicImage c = img.clone();
  EXPECT_EQ(c, img);
  EXPECT_NE(c.as_bytes().data(), img.as_bytes().data());
  // Even when the image already has the requested kind, the conversion returns a separate buffer,
  // unlike convert_storage, which hands the same one on.
  const Rgba8Buffer r = img.to_rgba8();
  EXPECT_EQ(r, *img.get_if<Rgba8Buffer>());
  EXPECT_NE(r.data(), img.get_if<Rgba8Buffer>()->data());
  const DynamicImage grey = patterned(DynamicTag::ImageLuma16, 4, 3);
  // For a 16-bit grey source the result must be identical, with no clamping or rescaling on the
  // way.
  EXPECT_EQ(grey.to_luma16(), *grey.get_if<L16Buffer>());
}

TEST(RasterDynamic, GetPixelIsBoundsChecked) {
  const DynamicImage img = patterned(DynamicTag::ImageRgb32F, 3, 2);
  try {
    (void)img.get_pixel(1, 2);
    FAIL() << "no invariant failure";
  } catch (const InvariantFailure& e) {
    // y = 2 is the first row past the end while x = 1 is valid. The message gives the index first
    // and then the size.
    EXPECT_STREQ(e.what(), "Image index (1, 2) out of bounds (3, 2)");
  }
}

TEST(RasterDynamic, ByteViews) {
  DynamicImage img(from_pixel_l16(2, 1, 0x1234));
  const auto bytes = img.as_bytes();
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x34);  // native little-endian order
  EXPECT_EQ(bytes[1], 0x12);
  // Byte 3 is the high byte of the second sample, so 0x1234 becomes 0xAB34. The byte view shares
  // the image's storage; on a big-endian machine these expectations would not hold.
  img.as_bytes_mut()[3] = 0xAB;
  EXPECT_EQ(img.get_if<L16Buffer>()->samples()[1], 0xAB34);
}

}  // namespace
}  // namespace mavrel::raster
