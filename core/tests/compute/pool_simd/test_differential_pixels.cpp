// The per-pixel executors of the SIMD back end against the CPU back end:
// which layouts the support test admits, and the same bytes on every one of
// them, at widths 1..70 and once over the pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compute/pool_simd/simd_harness.hpp"
#include "image/image.hpp"

namespace {

using namespace simd_harness;
using mavrel::compute::ImageOp;
using mavrel::compute::SharedBytes;
using mavrel::image::ImageMode;
using mavrel::image::PixelMode;
using Labels = std::vector<std::string>;

// These sets are compared with support_admits() as vectors, so the order of the labels matters as
// well as their presence. A new label has to go in at its place in the order of layouts().
const Labels INVERT_SET = {"L8/-",   "L8/1",     "L8/L",  "L8/P",      "LA8/-",     "LA8/LA",
                           "LA8/PA", "RGB8/-",   "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA", "RGBA8/CMYK"};
// Shared by Solarize and Posterize. It has no bilevel, palette, HSV, YCbCr or CMYK layouts.
const Labels STRICT_SET = {"L8/-",   "L8/L",    "LA8/-",   "LA8/LA", "RGB8/-",
                           "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX"};
// Brightness also takes HSV, YCbCr and CMYK, but not RGBa or RGBX.
const Labels ENHANCE_SET = {"L8/-",     "L8/L",     "LA8/-",       "LA8/LA",  "RGB8/-",
                            "RGB8/RGB", "RGB8/HSV", "RGB8/YCbCr", "RGBA8/-", "RGBA8/RGBA", "RGBA8/CMYK"};
// ENHANCE_SET without HSV and YCbCr; Contrast and ColorSaturation both use it.
const Labels SATURATION_SET = {"L8/-", "L8/L", "LA8/-", "LA8/LA", "RGB8/-", "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA",
                               "RGBA8/CMYK"};
// Differs from SATURATION_SET by one label, RGBA8/RGBX.
const Labels SHARPNESS_SET = {"L8/-",     "L8/L",    "LA8/-",      "LA8/LA",     "RGB8/-",
                              "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBX", "RGBA8/CMYK"};
const Labels GRAYSCALE_SET = {"L8/-",       "L8/L",    "LA8/-",      "LA8/LA",     "RGB8/-",    "RGB8/RGB",
                              "RGB8/YCbCr", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK"};
const Labels GEOMETRY_SET = {"L8/-",      "L8/1",       "L8/L",       "L8/P",       "LA8/-",      "LA8/LA",
                             "LA8/PA",    "RGB8/-",     "RGB8/RGB",   "RGB8/HSV",   "RGB8/YCbCr", "RGBA8/-",
                             "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK", "RGBA8/I",    "RGBA8/F"};
// The only one of these sets without any alpha or four-channel layout.
const Labels HISTOGRAM_SET = {"L8/-", "L8/L", "RGB8/-", "RGB8/RGB"};

// Keeps the order of the first list, which the vector comparisons depend on. A label to remove
// that is not in the list is ignored.
Labels minus(const Labels& all, const Labels& removed) {
  Labels out;
  for (const auto& l : all) {
    if (std::find(removed.begin(), removed.end(), l) == removed.end()) out.push_back(l);
  }
  return out;
}

// The expectation for an op admitted everywhere. It is built from layouts(), so a layout added
// there is expected at once.
std::vector<std::string> all_labels() {
  std::vector<std::string> out;
  for (const Layout& l : layouts()) out.push_back(l.label());
  return out;
}

SharedBytes bytes_of(std::vector<std::uint8_t> v) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(v)); }

// A table of 256 entries per band of the raster (a fixed scramble).
OpsFor eval_for_bands() {
  // The table length depends on the channel count, so the op must be built for each image and
  // cannot come from fixed_ops.
  return [](const Layout&, const DynamicImage& image) {
    std::vector<std::uint8_t> t(256 * image.channels());
    // 256 * 37 is a multiple of 256, so without the last term every band would repeat the same
    // table. With it entry 0 is 11 in the first band and 12 in the second, and reading the wrong
    // band shows up.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 37 + 11 + i / 256);
    return std::vector<ImageOp>{ImageOp(ImageOp::Eval{bytes_of(std::move(t))})};
  };
}

// A 3D table of (sides) with `channels` values per node: a bent identity.
ImageOp lut3d(PixelMode source, PixelMode target, std::uint32_t channels, std::array<std::uint32_t, 3> sides) {
  // The first axis varies fastest. A table of sides {5, 7, 3} has 105 nodes and, at three
  // channels, 315 values.
  auto table = std::make_shared<std::vector<double>>();
  for (std::uint32_t b = 0; b < sides[2]; ++b) {
    for (std::uint32_t g = 0; g < sides[1]; ++g) {
      for (std::uint32_t r = 0; r < sides[0]; ++r) {
        // Scales each index to 0..1. Every side must be at least 2, since a side of 1 would divide
        // zero by zero.
        const double x = r / double(sides[0] - 1), y = g / double(sides[1] - 1), z = b / double(sides[2] - 1);
        table->push_back(x * x);
        // Runs from -0.1 at y = 0 to 1.1 at y = 1, so both ends leave the 0..1 range and clamping
        // is exercised.
        table->push_back(1.2 * y - 0.1);
        // Mixes the first and third axes, so swapping them in the lookup changes more than one
        // output channel.
        table->push_back((x + z) / 2);
        // The value count per node must match `channels`, otherwise every later node would be read
        // from the wrong offset.
        if (channels == 4) table->push_back(1.0 - z);
      }
    }
  }
  return ImageOp(ImageOp::Color3DLut{sides, channels, source, target, std::move(table)});
}

// Unlike a spot check, `support` must match the support test exactly. A label in executor_refuses
// that is missing from `support` has no effect.
struct Case {
  std::string name;
  OpsFor ops;
  Labels support;           // the layouts the support test admits
  Labels executor_refuses;  // admitted, but refused by the executor (the CPU back end runs them)
};

// The position of an entry is its test parameter and its name ends up in the test name, so names
// must be unique.
std::vector<Case> cases() {
  const auto op = [](auto payload) { return fixed_ops({ImageOp(payload)}); };
  // Support depends mostly on the layout, refusal on the parameter. Contrast 1.7 and 1e39 expect
  // the same support, but 1e39 is beyond the largest float, about 3.4e38, and the executor turns
  // down every layout. Posterize to 3 bits runs on the four L and RGB layouts only, while 9 bits
  // is refused by the support test itself. The 3D tables mostly have unequal sides, so an axis
  // taken for another would read the wrong node.
  std::vector<Case> out = {
      {"Invert", op(ImageOp::Invert{}), INVERT_SET, {}},
      {"InvertChops", op(ImageOp::InvertChops{}), INVERT_SET, {}},
      {"Solarize100", op(ImageOp::Solarize{100}), STRICT_SET, {"RGBA8/RGBa", "RGBA8/RGBX"}},
      {"Solarize0", op(ImageOp::Solarize{0}), STRICT_SET, {"RGBA8/RGBa", "RGBA8/RGBX"}},
      {"Posterize3", op(ImageOp::Posterize{3}), STRICT_SET, minus(STRICT_SET, {"L8/-", "L8/L", "RGB8/-", "RGB8/RGB"})},
      {"Posterize9", op(ImageOp::Posterize{9}), {}, {}},
      {"Eval", eval_for_bands(),
       {"L8/-", "L8/1", "L8/L", "L8/P", "LA8/-", "LA8/LA", "RGB8/-", "RGB8/RGB", "RGB8/HSV", "RGB8/YCbCr", "RGBA8/-",
        "RGBA8/RGBA", "RGBA8/CMYK"},
       {}},
      {"Grayscale", op(ImageOp::Grayscale{}), GRAYSCALE_SET, {}},
      {"Colorize", op(ImageOp::Colorize{{10, 20, 200}, {250, 240, 5}, 20, 100, 230, std::nullopt}), {"L8/-", "L8/L"}, {}},
      {"ColorizeMid", op(ImageOp::Colorize{{255, 0, 0}, {0, 0, 255}, 0, 127, 255, {{0, 255, 0}}}), {"L8/-", "L8/L"}, {}},
      {"Brightness", op(ImageOp::Brightness{1.15}), ENHANCE_SET, {}},
      {"BrightnessHalf", op(ImageOp::Brightness{0.5}), ENHANCE_SET, {}},
      {"BrightnessOne", op(ImageOp::Brightness{1.0}), ENHANCE_SET, {}},
      {"Contrast", op(ImageOp::Contrast{1.7}), SATURATION_SET, {}},
      {"ContrastHuge", op(ImageOp::Contrast{1e39}), SATURATION_SET, SATURATION_SET},
      {"ColorSaturation", op(ImageOp::ColorSaturation{0.4}), SATURATION_SET, SATURATION_SET},
      {"Sharpness", op(ImageOp::Sharpness{2.5}), SHARPNESS_SET, {}},
      {"SharpnessZero", op(ImageOp::Sharpness{0.0}), SHARPNESS_SET, {}},
      {"SharpnessOne", op(ImageOp::Sharpness{1.0}), SHARPNESS_SET, {"RGBA8/CMYK"}},
      {"SharpnessHuge", op(ImageOp::Sharpness{1e39}), SHARPNESS_SET, SHARPNESS_SET},
      {"Autocontrast", op(ImageOp::Autocontrast{2.0, nullptr}), HISTOGRAM_SET, {}},
      {"Equalize", op(ImageOp::Equalize{}), HISTOGRAM_SET, {}},
      {"RemapPalette", op(ImageOp::RemapPalette{bytes_of({3, 0, 2, 1, 255, 7, 7})}), {"L8/-", "L8/L", "L8/P"}, {}},
      {"ConvertLab", op(ImageOp::ConvertLab{}), {"RGB8/-", "RGB8/RGB"}, {}},
      {"EffectNoise", op(ImageOp::EffectNoise{12.5}), all_labels(), {}},
      {"EffectSpread0", op(ImageOp::EffectSpread{0}), GEOMETRY_SET, {}},
      {"EffectSpread1", op(ImageOp::EffectSpread{1}), GEOMETRY_SET, {}},
      {"EffectSpread5", op(ImageOp::EffectSpread{5}), GEOMETRY_SET, {}},
      {"Color3DLutRgb", fixed_ops({lut3d(PixelMode::RGB, PixelMode::RGB, 3, {5, 7, 3})}), {"RGB8/-", "RGB8/RGB"}, {}},
      {"Color3DLutRgbToRgba", fixed_ops({lut3d(PixelMode::RGB, PixelMode::RGBA, 4, {2, 3, 4})}), {"RGB8/-", "RGB8/RGB"}, {}},
      {"Color3DLutRgba", fixed_ops({lut3d(PixelMode::RGBA, PixelMode::RGBA, 3, {9, 2, 17})}), {"RGBA8/-", "RGBA8/RGBA"}, {}},
      {"Color3DLutCmyk", fixed_ops({lut3d(PixelMode::CMYK, PixelMode::CMYK, 4, {3, 3, 3})}), {"RGBA8/-", "RGBA8/CMYK"}, {}},
  };
  return out;
}

class SimdDifferentialPixels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SimdDifferentialPixels, SupportTestAndBytesAgreeWithTheCpu) {
  const Case c = cases()[GetParam()];
  // Exact equality, so a layout admitted beyond the expected set fails just like a missing one.
  EXPECT_EQ(support_admits(c.ops), c.support) << c.name;
  const Labels runs = minus(c.support, c.executor_refuses);
  // Reached by Posterize9, where nothing is supported, and by cases such as ContrastHuge, where
  // the executor refuses everything supported.
  if (runs.empty()) return;
  const std::vector<Layout> candidates = layouts_named(runs);
  std::vector<std::string> admitted;
  EXPECT_TRUE(sweep(c.ops, candidates, {}, &admitted)) << c.name;
  // The sweep reports back which layouts it ran. Comparing that with `runs` catches a layout that
  // was left out without a byte mismatch.
  EXPECT_EQ(admitted, runs) << c.name;
}

// Both the upper bound and the names come from cases(), so adding an entry there is enough to
// register its test.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialPixels, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return cases()[info.param].name; });

// Every mode conversion SIMD takes gives the CPU's bytes; the targets it
// never takes are refused on every layout.
TEST(SimdDifferentialConvert, EveryTargetOnEveryLayout) {
  // Walks the mode enumeration by number, so the test relies on the order of ImageMode: 0 to 8 may
  // be admitted, 9 and 10 must not be.
  for (int target = 0; target <= 10; ++target) {
    const auto ops = fixed_ops({convert_to(static_cast<ImageMode>(target))});
    const Labels admitted = support_admits(ops);
    if (target >= 9) {
      EXPECT_TRUE(admitted.empty()) << target;
      continue;
    }
    // One height instead of the sweep's default, with all admitted layouts still covered for each
    // target.
    EXPECT_TRUE(sweep(ops, layouts_named(admitted), {.heights = {2}})) << target;
  }
  // Spot checks of the rules.
  const Labels to_rgb = support_admits(fixed_ops({convert_to(ImageMode::RGB)}));
  for (const char* l : {"RGBA8/CMYK", "L16/I;16", "L16/I;16B", "LA8/LA", "RGBA8/RGBX"}) {
    EXPECT_NE(std::find(to_rgb.begin(), to_rgb.end(), l), to_rgb.end()) << l;
  }
  // The mode decides as much as the raster: L16 is refused without a mode, yet taken above as I;16
  // and I;16B.
  for (const char* l : {"RGB8/HSV", "RGB8/YCbCr", "L8/P", "LA8/PA", "RGBA8/I", "L16/-", "RGB16/-"}) {
    EXPECT_EQ(std::find(to_rgb.begin(), to_rgb.end(), l), to_rgb.end()) << l;
  }
  const Labels to_l = support_admits(fixed_ops({convert_to(ImageMode::L)}));
  // Conversion to L refuses RGBa, although the Grayscale op admits that same layout in
  // GRAYSCALE_SET.
  EXPECT_EQ(std::find(to_l.begin(), to_l.end(), "RGBA8/RGBa"), to_l.end());
  const Labels to_hsv = support_admits(fixed_ops({convert_to(ImageMode::HSV)}));
  EXPECT_NE(std::find(to_hsv.begin(), to_hsv.end(), "RGBA8/RGBX"), to_hsv.end());
  // I;16 converts to RGB but not to HSV, so the admitted sources differ from one target to the
  // next.
  EXPECT_EQ(std::find(to_hsv.begin(), to_hsv.end(), "L16/I;16"), to_hsv.end());
}

}  // namespace
