// The one-band images wider than a byte ("I;16" and its spellings in 16-bit
// storage, "I" and "F" as one value in the four bytes of an RGBA pixel)
// through the executors that once clipped them to 8 bits or worked on their
// bytes: every result keeps the input's storage and holds whole samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/chops_single.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/imageops_border.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/pool_cpu/ops/paste.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

using Values = std::vector<double>;

bool is_grey16(const std::string& mode) { return mode.starts_with("I;16"); }

// A w × h image of `mode` holding the values (cast to the mode's sample).
DynamicImage plane(const std::string& mode, std::uint32_t w, std::uint32_t h, const Values& v) {
  if (is_grey16(mode)) {
    raster::Samples<std::uint16_t> s(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) s[i] = static_cast<std::uint16_t>(v[i]);
    return DynamicImage(*raster::L16Buffer::from_raw(w, h, std::move(s)));
  }
  std::vector<std::uint8_t> bytes(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (mode == "I") {
      const auto x = static_cast<std::int32_t>(v[i]);
      std::memcpy(bytes.data() + 4 * i, &x, 4);
    } else {
      const auto x = static_cast<float>(v[i]);
      std::memcpy(bytes.data() + 4 * i, &x, 4);
    }
  }
  return bytes_image(4, w, h, std::move(bytes));
}

// The values of a result, which must be in the storage of `mode`.
Values values_of(const std::string& mode, const DynamicImage& image) {
  const DynamicTag want = is_grey16(mode) ? DynamicTag::ImageLuma16 : DynamicTag::ImageRgba8;
  EXPECT_EQ(image.tag(), want) << mode;
  if (image.tag() != want) return {};
  Values out;
  const auto b = image.as_bytes();
  const std::size_t size = is_grey16(mode) ? 2 : 4;
  for (std::size_t at = 0; at + size <= b.size(); at += size) {
    if (is_grey16(mode)) {
      std::uint16_t x;
      std::memcpy(&x, b.data() + at, 2);
      out.push_back(x);
    } else if (mode == "I") {
      std::int32_t x;
      std::memcpy(&x, b.data() + at, 4);
      out.push_back(x);
    } else {
      float x;
      std::memcpy(&x, b.data() + at, 4);
      out.push_back(x);
    }
  }
  return out;
}

DynamicImage run(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

constexpr double I_MAX = std::numeric_limits<std::int32_t>::max();
constexpr double I_MIN = std::numeric_limits<std::int32_t>::min();

}  // namespace

TEST(PoolCpuWideSamples, BrightnessScalesWholeSamples) {
  struct Case {
    std::string mode;
    double factor;
    Values in, want;
  };
  const float tenth = 0.1f;
  const std::vector<Case> cases = {
      {"I;16", 2.0, {300, 65000, 1000, 0}, {600, 65535, 2000, 0}},
      {"I;16B", 0.5, {301, 65000, 1000, 1}, {150, 32500, 500, 0}},
      {"I;16", 1.0, {300, 65000, 1000, 0}, {300, 65000, 1000, 0}},
      {"I", 2.0, {-70000, 2147483000, 1000000, 3}, {-140000, I_MAX, 2000000, 6}},
      {"I", 0.5, {-70001, I_MIN, 1000000, 3}, {-35000, -1073741824, 500000, 1}},
      {"F", 2.0, {-2.5, 1000.25, 3e9, tenth}, {-5.0, 2000.5, 6e9, static_cast<float>(double{tenth} * 2)}},
  };
  for (const Case& c : cases) {
    const DynamicImage out =
        run(op_enhance_brightness(plane(c.mode, 2, 2, c.in), ImageOp(ImageOp::Brightness{c.factor}), c.mode));
    EXPECT_EQ(values_of(c.mode, out), c.want) << c.mode << " × " << c.factor;
  }
}

TEST(PoolCpuWideSamples, SharpnessOfIAndFWorksOnValues) {
  // A 3 × 3 image: the centre against its 1 1 1 / 1 5 1 / 1 1 1 mean, the
  // edge pixels kept.
  struct Case {
    std::string mode;
    double factor, ring, centre, want;
  };
  const std::vector<Case> cases = {
      {"I", 2.0, 0, 1300000, 2100000},  // mean 500000
      {"I", 2.0, -13, 0, 8},            // mean ⌊-98 / 13⌋ = -8
      {"I", 3.0, 0, 1500000000, I_MAX},
      {"F", 2.0, 0, 1300, 2100},
      {"F", 0.5, 0, 1300, 900},
  };
  for (const Case& c : cases) {
    Values in(9, c.ring);
    in[4] = c.centre;
    Values want = in;
    want[4] = c.want;
    const DynamicImage out = run(op_enhance_sharpness(plane(c.mode, 3, 3, in), ImageOp(ImageOp::Sharpness{c.factor}),
                                                      c.mode));
    EXPECT_EQ(values_of(c.mode, out), want) << c.mode << " ring " << c.ring << " centre " << c.centre;
  }
}

TEST(PoolCpuWideSamples, MaskedBlendsMixWholeSamples) {
  // Foreground over background through the weights 0, 128, 255 and 64.
  struct Case {
    std::string mode;
    Values fg, bg, want;
  };
  const std::vector<Case> cases = {
      {"I;16", {65000, 300, 1000, 40000}, {0, 65535, 7, 1000}, {0, 32790, 1000, 10788}},
      {"I;16L", {65000, 300, 1000, 40000}, {0, 65535, 7, 1000}, {0, 32790, 1000, 10788}},
      {"I", {-1000000, I_MAX, 5, 70000}, {1000000, I_MIN, 9, -70000}, {1000000, 8421504, 5, -34863}},
      {"F",
       {1000.5, -3, 1e9, 2},
       {0, 3, -1e9, 10},
       {0, static_cast<float>(-3.0 / 255), 1e9, static_cast<float>((2.0 * 64 + 10.0 * 191) / 255)}},
  };
  const SharedImage mask = shared_native(bytes_image(1, 2, 2, {0, 128, 255, 64}), "L");
  for (const Case& c : cases) {
    const DynamicImage fg = plane(c.mode, 2, 2, c.fg);
    const DynamicImage bg = plane(c.mode, 2, 2, c.bg);
    const ImageOp over(ImageOp::CompositeModule{false, shared_native(bg.clone(), c.mode), mask});
    const DynamicImage composite = run(op_effects_composite_module(fg, over, c.mode));
    EXPECT_EQ(values_of(c.mode, composite), c.want) << "composite " << c.mode;
    ImageOp::Paste p;
    p.width = 2;
    p.height = 2;
    p.image = shared_native(fg.clone(), c.mode);
    p.mask = mask;
    const DynamicImage pasted = run(op_effects_paste(bg, ImageOp(std::move(p)), c.mode));
    EXPECT_EQ(values_of(c.mode, pasted), c.want) << "paste " << c.mode;
  }
}

TEST(PoolCpuWideSamples, SixteenBitGreyKeepsItsSamplesOnNewCanvases) {
  const Values in = {300, 65000, 1000, 7};
  for (const std::string mode : {"I;16", "I;16B", "I;16N"}) {
    // Expand by one with the fill 9: the input in the middle.
    const DynamicImage expanded =
        run(op_imageops_expand(plane(mode, 2, 2, in), ImageOp(ImageOp::Expand{1, 9}), mode));
    EXPECT_EQ(values_of(mode, expanded), (Values{9, 9, 9, 9, 9, 300, 65000, 9, 9, 1000, 7, 9, 9, 9, 9, 9})) << mode;
    // Pad to 2 × 4 (the image already has the contained size): a band of
    // the fill's grey above and below.
    const DynamicImage padded = run(op_imageops_pad(
        plane(mode, 2, 2, in), ImageOp(ImageOp::Pad{ResampleFilter::Bilinear, 5u, 2, 4, {0.5, 0.5}}), mode));
    EXPECT_EQ(values_of(mode, padded), (Values{5, 5, 300, 65000, 1000, 7, 5, 5})) << mode;
  }
}

TEST(PoolCpuWideSamples, InvertOfFloatSubtractsFrom255) {
  const Values in = {-2.5, 255, 1000.25, 0};
  const Values want = {257.5, 0, -745.25, 255};
  EXPECT_EQ(values_of("F", run(op_imageops_invert(plane("F", 2, 2, in), ImageOp(ImageOp::Invert{}), "F"))), want);
  EXPECT_EQ(values_of("F", run(op_chops_invert_chops(plane("F", 2, 2, in), ImageOp(ImageOp::InvertChops{}), "F"))),
            want);
  // "I" keeps the complement of its 32-bit values.
  EXPECT_EQ(values_of("I", run(op_imageops_invert(plane("I", 2, 1, {0, -1000}), ImageOp(ImageOp::Invert{}), "I"))),
            (Values{-1, 999}));
}

TEST(PoolCpuWideSamples, FitOfIResamplesValues) {
  // A 4 × 2 image of "I" values (both rows alike) fitted into 2 × 1 with the
  // box filter: each output the mean of a 2 × 2 block, carries across bytes
  // included.
  const DynamicImage in = plane("I", 4, 2, {255, 257, -300, 100, 255, 257, -300, 100});
  const DynamicImage out =
      run(op_imageops_fit(in, ImageOp(ImageOp::Fit{ResampleFilter::Box, 2, 1, 0.0, {0.5, 0.5}}), "I"));
  EXPECT_EQ(values_of("I", out), (Values{256, -100}));
}
