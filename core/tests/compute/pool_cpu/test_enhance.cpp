#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/enhance.hpp"
#include "ops/enhance.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

ImageOp brightness(double f) { return ImageOp(ImageOp::Brightness{f}); }
ImageOp saturation(double f) { return ImageOp(ImageOp::ColorSaturation{f}); }
ImageOp contrast(double f) { return ImageOp(ImageOp::Contrast{f}); }
ImageOp sharpness(double f) { return ImageOp(ImageOp::Sharpness{f}); }

struct PixelCase {
  std::size_t channels;
  std::vector<std::uint8_t> in;
  std::optional<std::string> mode;
  double factor;
  std::vector<std::uint8_t> expected;
};

void run_cases(CpuExecutor exec, ImageOp (*record)(double), const std::vector<PixelCase>& cases) {
  for (const PixelCase& c : cases) {
    const auto w = static_cast<std::uint32_t>(c.in.size() / c.channels);
    const DynamicImage in = bytes_image(c.channels, w, 1, c.in);
    ModeName mode;
    if (c.mode) mode = *c.mode;
    const DynamicImage out = ok_image(exec(in, record(c.factor), mode));
    EXPECT_EQ(bytes_of(out), c.expected) << (c.mode ? *c.mode : "-") << " factor " << c.factor;
    EXPECT_EQ(out.tag(), in.tag());
  }
}

// A 3 × 3 grey image: `centre` in the middle, `ring` around it.
DynamicImage centred(std::uint8_t centre, std::uint8_t ring) {
  std::vector<std::uint8_t> v(9, ring);
  v[4] = centre;
  return bytes_image(1, 3, 3, v);
}

}  // namespace

TEST(PoolCpuEnhance, BrightnessScalesColourSamplesAndKeepsAlpha) {
  run_cases(op_enhance_brightness, brightness,
            {
                {4, {200, 100, 50, 128}, std::nullopt, 2.0, {255, 200, 100, 128}},
                {4, {200, 100, 50, 128}, "CMYK", 2.0, {255, 200, 100, 255}},
                {1, {255, 1, 3, 128}, "L", 0.5, {127, 0, 1, 64}},
                {1, {255, 9}, std::nullopt, 0.125, {31, 1}},
                {2, {100, 77}, "LA", -1.0, {0, 77}},
                {4, {10, 20, 30, 40}, "RGBA", NaN, {0, 0, 0, 40}},
                {3, {10, 20, 30}, "HSV", 1.5, {15, 30, 45}},
                // Grey storage under another mode goes through RGB and back
                // to its first band.
                {1, {100, 200}, "1", 2.0, {200, 255}},
            });
}

TEST(PoolCpuEnhance, BrightnessAtOneIsACopyOnlyForTheEightBitStorages) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 4, 3);
  EXPECT_EQ(ok_image(op_enhance_brightness(rgb, brightness(1.0), std::nullopt)), rgb);
  // 16-bit grey keeps its samples at factor 1, those above 255 included.
  raster::L16Buffer l16 = raster::L16Buffer::zeroed(3, 1);
  l16.samples_mut()[0] = 200;
  l16.samples_mut()[1] = 255;
  l16.samples_mut()[2] = 60000;
  const DynamicImage grey16(std::move(l16));
  EXPECT_EQ(ok_image(op_enhance_brightness(grey16, brightness(1.0), "I;16")), grey16);
  // "I" data in RGBA storage is not among the copy modes: scaled, alpha kept.
  const DynamicImage i = bytes_image(4, 1, 1, {1, 2, 3, 4});
  EXPECT_EQ(bytes_of(ok_image(op_enhance_brightness(i, brightness(1.0), "I"))),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  const DynamicImage empty = zeroed(DynamicTag::ImageLumaA8, 0, 3);
  EXPECT_EQ(ok_image(op_enhance_brightness(empty, brightness(3.0), std::nullopt)), empty);
}

TEST(PoolCpuEnhance, ColorSaturationMovesColoursAroundTheirGrey) {
  run_cases(op_enhance_color_saturation, saturation,
            {
                {3, {255, 0, 0}, std::nullopt, 0.0, {76, 76, 76}},
                {3, {200, 100, 50}, "RGB", 2.0, {255, 76, 0}},
                {4, {200, 100, 50, 9}, "RGBX", 0.0, {124, 124, 124, 255}},
                {4, {200, 100, 50, 9}, "RGBA", 0.0, {124, 124, 124, 9}},
                {4, {200, 100, 50, 9}, "RGBa", 0.5, {162, 112, 87, 9}},
                {4, {100, 50, 0, 20}, "CMYK", 0.0, {0, 0, 0, 75}},
                {1, {0, 17, 255}, "L", 3.0, {0, 17, 255}},
                {2, {17, 200}, "LA", -4.0, {17, 200}},
                // An infinite factor times a zero difference is not a number.
                {1, {17}, "L", std::numeric_limits<double>::infinity(), {0}},
            });
  auto r = op_enhance_color_saturation(zeroed(DynamicTag::ImageRgb16, 2, 2), saturation(0.5), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image has wrong mode");
}

TEST(PoolCpuEnhance, ColorSaturationGreyShortcutMatchesTheGeneralRule) {
  // Factor 0 on RGBA takes the grey shortcut; factor -0.0 under mode "RGBa"
  // the general rule with d = (L, L, L, A): the same bytes.
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 37, 5);
  EXPECT_EQ(ok_image(op_enhance_color_saturation(in, saturation(0.0), "RGBA")),
            ok_image(op_enhance_color_saturation(in, saturation(-0.0), "RGBa")));
}

TEST(PoolCpuEnhance, ContrastBlendsWithTheMeanGrey) {
  run_cases(op_enhance_contrast, contrast,
            {
                // Mean of 0 and 255 is 127.5, rounded up to 128.
                {1, {0, 255}, std::nullopt, 0.0, {128, 128}},
                {1, {200, 10, 90}, "L", 2.0, {255, 0, 80}},
                {1, {3, 250, 77}, "L", 1.0, {3, 250, 77}},
                {2, {0, 11, 255, 22}, "LA", 0.0, {128, 11, 128, 22}},
                {4, {255, 255, 255, 7, 0, 0, 0, 9}, "RGBA", 0.0, {128, 128, 128, 7, 128, 128, 128, 9}},
                {4, {255, 255, 255, 7, 0, 0, 0, 9}, "RGBX", 0.0, {128, 128, 128, 255, 128, 128, 128, 255}},
                {4, {0, 0, 0, 0, 0, 0, 0, 255}, "CMYK", 0.0, {0, 0, 0, 127, 0, 0, 0, 127}},
            });
}

TEST(PoolCpuEnhance, ContrastWithoutATableTakesTheBlendOfTheDegenerateImage) {
  const DynamicImage rgb = bytes_image(3, 2, 1, {0, 0, 0, 200, 200, 200});
  // 1e300 is infinite in single precision: the blend's own arithmetic, which
  // gives degenerate + factor × (image − degenerate) clamped.
  const DynamicImage far = ok_image(op_enhance_contrast(rgb, contrast(1e300), std::nullopt));
  EXPECT_EQ(far.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(far), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  // HSV has no degenerate pixel: the mean of its "L" conversion, converted
  // back; at factor 1 the image itself.
  const DynamicImage hsv = patterned(DynamicTag::ImageRgb8, 5, 4);
  EXPECT_EQ(ok_image(op_enhance_contrast(hsv, contrast(1.0), "HSV")), hsv);
  auto refused = op_enhance_contrast(bytes_image(4, 1, 1, {1, 2, 3, 4}), contrast(0.5), "RGBa");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conversion from L to RGBa not supported");
}

TEST(PoolCpuEnhance, SharpnessBlendsTheCentreWithItsSmoothedValue) {
  struct Case {
    std::uint8_t centre, ring;
    double factor;
    std::uint8_t expected;
  };
  for (const Case& c : {Case{255, 0, 0.0, 98}, Case{255, 0, 0.5, 176}, Case{255, 0, 2.0, 255},
                        Case{0, 100, 2.0, 0}, Case{0, 100, 0.0, 62}}) {
    const DynamicImage out = ok_image(op_enhance_sharpness(centred(c.centre, c.ring), sharpness(c.factor), "L"));
    std::vector<std::uint8_t> expected(9, c.ring);
    expected[4] = c.expected;
    EXPECT_EQ(bytes_of(out), expected) << int(c.centre) << " " << c.factor;
  }
  // Not a number: every processed sample, border ones included, is 0.
  EXPECT_EQ(bytes_of(ok_image(op_enhance_sharpness(centred(255, 9), sharpness(NaN), std::nullopt))),
            std::vector<std::uint8_t>(9, 0));
  // Narrower than three pixels: no interior, nothing changes.
  const DynamicImage thin = patterned(DynamicTag::ImageRgb8, 2, 7);
  EXPECT_EQ(ok_image(op_enhance_sharpness(thin, sharpness(3.0), std::nullopt)), thin);
}

TEST(PoolCpuEnhance, SharpnessKeepsAlphaAndProcessesTheFourthByteOfRgbxAndCmyk) {
  std::vector<std::uint8_t> px(9 * 4, 0);
  for (std::size_t i = 0; i < 9; ++i) px[4 * i + 3] = static_cast<std::uint8_t>(10 + i);
  px[4 * 4] = px[4 * 4 + 3] = 255;  // centre red 255, its fourth byte 255
  const DynamicImage in = bytes_image(4, 3, 3, px);
  const auto rgba = bytes_of(ok_image(op_enhance_sharpness(in, sharpness(0.0), "RGBA")));
  EXPECT_EQ(rgba[16], 98);
  EXPECT_EQ(rgba[19], 255);  // alpha kept
  const auto rgbx = bytes_of(ok_image(op_enhance_sharpness(in, sharpness(0.0), "RGBX")));
  EXPECT_EQ(rgbx[16], 98);
  EXPECT_EQ(rgbx[19], (10 + 11 + 12 + 13 + 15 + 16 + 17 + 18 + 5 * 255 + 6) / 13);
  EXPECT_EQ(bytes_of(ok_image(op_enhance_sharpness(in, sharpness(0.0), "CMYK"))), rgbx);
  // "La" storage goes the general way and still gets its own alpha back.
  const DynamicImage la = bytes_image(2, 3, 3, {0, 1, 0, 2, 0, 3, 0, 4, 255, 5, 0, 6, 0, 7, 0, 8, 0, 9});
  const DynamicImage out = ok_image(op_enhance_sharpness(la, sharpness(0.0), "La"));
  EXPECT_EQ(out.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 98, 5, 0, 6, 0, 7, 0, 8, 0, 9}));
}

TEST(PoolCpuEnhance, WideSamplesComeBackAsRgbExceptAtFactorOne) {
  const DynamicImage wide = patterned(DynamicTag::ImageRgba16, 4, 4);
  EXPECT_EQ(ok_image(op_enhance_sharpness(wide, sharpness(1.0), std::nullopt)), wide);
  const DynamicImage out = ok_image(op_enhance_sharpness(wide, sharpness(2.0), std::nullopt));
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
  // The border of the RGB form is the blend of each sample with itself.
  EXPECT_EQ(out.get_pixel(0, 0), DynamicImage(wide.to_rgb8()).get_pixel(0, 0));
}

TEST(PoolCpuEnhance, SixteenBitGreyIsSharpenedInItsOwnSamples) {
  // A 3 × 3 "I;16" image: the centre against its 1 1 1 / 1 5 1 / 1 1 1 mean,
  // clamped to the 16-bit range; the border blended with itself.
  const auto grey16 = [](std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> v) {
    return DynamicImage(*raster::L16Buffer::from_raw(w, h, raster::Samples<std::uint16_t>(v.begin(), v.end())));
  };
  const auto samples = [](const DynamicImage& image) {
    const auto s = image.get_if<raster::L16Buffer>()->samples();
    return std::vector<std::uint16_t>(s.begin(), s.end());
  };
  struct Case {
    std::uint16_t centre, ring;
    double factor;
    std::uint16_t expected;
  };
  // s = (8 × ring + 5 × centre + 6) / 13: 385 for (1000, 0), 23077 for
  // (60000, 0), 1061 for (0, 1724).
  for (const Case& c : {Case{1000, 0, 0.0, 385}, Case{1000, 0, 0.5, 692}, Case{1000, 0, 2.0, 1615},
                        Case{60000, 0, 2.0, 65535}, Case{0, 1724, 2.0, 0}, Case{0, 1724, 0.0, 1061}}) {
    std::vector<std::uint16_t> v(9, c.ring);
    v[4] = c.centre;
    const DynamicImage out = ok_image(op_enhance_sharpness(grey16(3, 3, v), sharpness(c.factor), "I;16"));
    ASSERT_EQ(out.tag(), DynamicTag::ImageLuma16);
    v[4] = c.expected;
    EXPECT_EQ(samples(out), v) << c.centre << " " << c.ring << " " << c.factor;
  }
  // Not a number: every sample is 0, as in the byte rows.
  EXPECT_EQ(samples(ok_image(op_enhance_sharpness(grey16(3, 1, {7, 8, 9}), sharpness(NaN), "I;16"))),
            (std::vector<std::uint16_t>{0, 0, 0}));
  // Rows on the pool give the serial rows' samples.
  std::vector<std::uint16_t> big(512 * 512);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint16_t>((i * 40503u) >> 3);
  const std::vector<std::uint16_t> top(big.begin(), big.begin() + 512 * 511);
  const auto a = samples(ok_image(op_enhance_sharpness(grey16(512, 512, big), sharpness(1.7), "I;16")));
  const auto b = samples(ok_image(op_enhance_sharpness(grey16(512, 511, top), sharpness(1.7), "I;16")));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 512 * 510, a.begin()));
}

TEST(PoolCpuEnhance, RowParallelRunsGiveTheSerialBytes) {
  // 512 × 512 runs its rows on the pool, 512 × 511 serially: the rows both
  // share give the same bytes.
  for (DynamicTag tag : BYTE_TAGS) {
    const DynamicImage big = patterned(tag, 512, 512, 5);
    std::vector<std::uint8_t> top(big.as_bytes().begin(), big.as_bytes().begin() + 512 * 511 * big.channels());
    const DynamicImage small = bytes_image(big.channels(), 512, 511, top);
    const std::size_t keep = 512 * 510 * big.channels();  // the last row of the smaller image is its border
    const std::pair<CpuExecutor, ImageOp> runs[] = {{op_enhance_sharpness, sharpness(1.7)},
                                                    {op_enhance_color_saturation, saturation(1.3)},
                                                    {op_enhance_brightness, brightness(0.7)},
                                                    {op_enhance_contrast, contrast(1.0)}};
    for (const auto& [exec, op] : runs) {
      const auto a = bytes_of(ok_image(exec(big, op, std::nullopt)));
      const auto b = bytes_of(ok_image(exec(small, op, std::nullopt)));
      ASSERT_TRUE(std::equal(b.begin(), b.begin() + keep, a.begin())) << op.name();
    }
  }
}

TEST(PoolCpuEnhance, WrongRecordsAreRefused) {
  const DynamicImage in = grey_row({1});
  struct Case {
    CpuExecutor exec;
    const char* message;
  };
  for (const Case& c : {Case{op_enhance_brightness, "expected Brightness op"},
                        Case{op_enhance_color_saturation, "expected ColorSaturation op"},
                        Case{op_enhance_contrast, "expected Contrast op"},
                        Case{op_enhance_sharpness, "expected Sharpness op"}}) {
    auto r = c.exec(in, ImageOp(ImageOp::Invert{}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}
