// Paste, AlphaComposite, CompositeModule and BlendModule on the SIMD back
// end against the CPU back end: the layouts the support test admits, the
// same bytes on every one of them (boxes across the edges and off the image,
// every mask layout), the values and counts of single cases, and the
// refusals that leave the operation to the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_simd/ops/composite.hpp"
#include "compute/pool_simd/ops/paste.hpp"
#include "compute/pool_simd/simd_band_fixtures.hpp"
#include "compute/pool_simd/simd_harness.hpp"

namespace {

using namespace simd_harness;
using namespace simd_bands_test;
using mavrel::CoreError;
using mavrel::compute::ImageOp;
using mavrel::compute::SharedImage;
using Labels = std::vector<std::string>;

constexpr std::string_view NO_MASK = "";

// A mask of `mode` ("1", "L", "LA", "RGBA" or "RGBa") of w × h pixels.
SharedImage mask_image(std::string_view mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DynamicTag tag = DynamicTag::ImageLuma8;
  if (mode == "LA") tag = DynamicTag::ImageLumaA8;
  if (mode == "RGBA" || mode == "RGBa") tag = DynamicTag::ImageRgba8;
  DynamicImage pixels = random_raster(tag, w, h, seed);
  if (mode == "1") {
    // Bilevel masks hold 0 and 255 only.
    for (auto& b : pixels.as_bytes_mut()) b = b < 128 ? 0 : 255;
  }
  return pool_cpu_test::shared_native(std::move(pixels), std::string(mode));
}

bool alpha_mask(std::string_view mode) { return mode == "LA" || mode == "RGBA" || mode == "RGBa"; }

ImageOp paste_of(SharedImage source, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 SharedImage mask = nullptr, bool mask_alpha = false) {
  return ImageOp(ImageOp::Paste{mask_alpha, x, y, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                std::move(mask), std::move(source)});
}

// Pastes of a source in the image's layout through a mask of `mask_mode`
// (none when empty): across the top-left corner, inside, across the
// bottom-right corner and off the image.
OpsFor pastes_through(std::string_view mask_mode) {
  const std::string mask(mask_mode);
  return [mask](const Layout& layout, const DynamicImage& image) {
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    const std::uint32_t sw = w / 2 + 3;
    const std::uint32_t sh = h + 1;
    std::vector<ImageOp> ops;
    const std::int32_t places[][2] = {{-3, -1},
                                      {static_cast<std::int32_t>(w / 3), 0},
                                      {static_cast<std::int32_t>(w) - 2, static_cast<std::int32_t>(h) - 1},
                                      {static_cast<std::int32_t>(w) + 4, 0},
                                      {-static_cast<std::int32_t>(sw) - 1, -5}};
    std::uint32_t seed = 40;
    for (const auto& at : places) {
      SharedImage source = operand_image(random_raster(image.tag(), sw, sh, ++seed), layout);
      SharedImage m = mask.empty() ? nullptr : mask_image(mask, sw, sh, ++seed);
      ops.push_back(paste_of(std::move(source), at[0], at[1], sw, sh, std::move(m), alpha_mask(mask)));
    }
    return ops;
  };
}

// A source of another storage and mode pasted whole (the direct RGB/RGBA
// roads).
OpsFor paste_other(DynamicTag source_tag, std::string source_mode) {
  return [source_tag, source_mode](const Layout&, const DynamicImage& image) {
    const std::uint32_t sw = image.width() / 2 + 2;
    std::vector<ImageOp> ops;
    ops.push_back(paste_of(pool_cpu_test::shared_native(random_raster(source_tag, sw, 2, 5), source_mode), -1,
                           static_cast<std::int32_t>(image.height()) - 1, sw, 2));
    ops.push_back(paste_of(pool_cpu_test::shared_native(random_raster(source_tag, sw, 2, 6), source_mode),
                           static_cast<std::int32_t>(image.width() / 2), 0, sw, 2));
    return ops;
  };
}


const Labels& i16_labels() {
  static const Labels l = {"L16/-", "L16/I;16", "L16/I;16B", "L16/I;16L", "L16/I;16N"};
  return l;
}

Labels masked_labels() {
  Labels l = {"L8/-",     "L8/L",     "LA8/-",   "LA8/LA",     "LA8/PA",    "RGB8/-",
              "RGB8/RGB", "RGB8/HSV", "RGBA8/-", "RGBA8/RGBA", "RGBA8/CMYK"};
  for (const auto& s : i16_labels()) l.push_back(s);
  return l;
}

struct PasteCase {
  std::string name;
  OpsFor ops;
  Labels admitted;
};

std::vector<PasteCase> paste_cases() {
  Labels plain = band_write_labels();
  for (const auto& s : i16_labels()) plain.push_back(s);
  return {
      {"NoMask", pastes_through(NO_MASK), plain},
      {"Mask1", pastes_through("1"), masked_labels()},
      {"MaskL", pastes_through("L"), masked_labels()},
      {"MaskLA", pastes_through("LA"), masked_labels()},
      {"MaskRGBA", pastes_through("RGBA"), masked_labels()},
      {"MaskRGBa", pastes_through("RGBa"), masked_labels()},
      {"RgbaIntoRgb", paste_other(DynamicTag::ImageRgba8, "RGBA"), {"RGB8/-", "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA"}},
      {"RgbIntoRgba", paste_other(DynamicTag::ImageRgb8, "RGB"), {"RGB8/-", "RGB8/RGB", "RGBA8/RGBA"}},
  };
}

class SimdDifferentialPaste : public ::testing::TestWithParam<std::size_t> {};

// Boxes across the edges and off the image, every mask layout, on every
// admitted layout at widths 1..70 and once over the pool: the CPU's bytes
// (a 16-bit grey image blends whole samples through its mask).
TEST_P(SimdDifferentialPaste, SameBytesAsTheCpuOnEveryAdmittedLayout) {
  const PasteCase c = paste_cases()[GetParam()];
  Labels admitted;
  EXPECT_TRUE(sweep(c.ops, layouts(), {}, &admitted)) << c.name;
  EXPECT_EQ(admitted, c.admitted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialPaste, ::testing::Range<std::size_t>(0, paste_cases().size()),
                         [](const auto& info) { return paste_cases()[info.param].name; });



TEST(SimdPaste, ValuesAndCountsOfTheMaskedBlend) {
  // 200 over 100 through an "L" mask of 128.
  {
    const DynamicImage target = pool_cpu_test::grey_row(std::vector<std::uint8_t>(4, 100));
    const SharedImage source = pool_cpu_test::shared_native(pool_cpu_test::grey_row({200, 200}), "L");
    const SharedImage mask = pool_cpu_test::shared_native(pool_cpu_test::grey_row({128, 128}), "L");
    const Ran r = run_one(paste_of(source, 1, 0, 2, 1, mask), target, "L");
    EXPECT_EQ(pool_cpu_test::bytes_of(r.image), (std::vector<std::uint8_t>{100, 150, 150, 100}));
    EXPECT_EQ(r.entry.path, "vector");
  }
  struct Count {
    std::string name;
    DynamicTag tag;
    std::string mode;
    std::uint32_t w, h;  // the source, pasted at (1, 1) into a 9 × 6 image
    std::string mask;
    std::string path;
    std::uint64_t blocks, tail;
  };
  const Count counts[] = {
      {"RGBA, L mask, 5x3", DynamicTag::ImageRgba8, "RGBA", 5, 3, "L", "rgba-l-mask-vector", 6, 12},
      {"CMYK, L mask, 5x3", DynamicTag::ImageRgba8, "CMYK", 5, 3, "L", "vector", 6, 12},
      {"RGB, L mask, 5x1", DynamicTag::ImageRgb8, "RGB", 5, 1, "L", "vector", 2, 0},
      {"RGB, LA mask, 5x1", DynamicTag::ImageRgb8, "RGB", 5, 1, "LA", "vector", 2, 7},
      {"RGB, no mask, 7x2", DynamicTag::ImageRgb8, "RGB", 7, 2, "", "native-copy", 4, 10},
      {"I;16, L mask, 9x2 (8 columns inside)", DynamicTag::ImageLuma16, "I;16", 9, 2, "L", "vector", 2, 0},
      {"I;16, L mask, 3x5", DynamicTag::ImageLuma16, "I;16", 3, 5, "L", "vector", 5, 0},
      {"I;16, 1 mask, 9x2", DynamicTag::ImageLuma16, "I;16", 9, 2, "1", "vector", 0, 0},
      {"I;16B, no mask, 3x2", DynamicTag::ImageLuma16, "I;16B", 3, 2, "", "native-copy", 2, 0},
  };
  for (const Count& c : counts) {
    const DynamicImage target = random_raster(c.tag, 9, 6, 1);
    const SharedImage source = pool_cpu_test::shared_native(random_raster(c.tag, c.w, c.h, 2), c.mode);
    const SharedImage mask = c.mask.empty() ? nullptr : mask_image(c.mask, c.w, c.h, 3);
    const ImageOp op = paste_of(source, 1, 1, c.w, c.h, mask, alpha_mask(c.mask));
    const Ran r = run_one(op, target, c.mode);
    EXPECT_EQ(r.entry.path, c.path) << c.name;
    EXPECT_EQ(r.entry.vector_blocks, c.blocks) << c.name;
    EXPECT_EQ(r.entry.scalar_tail, c.tail) << c.name;
    EXPECT_TRUE(same_as_cpu(std::vector<ImageOp>{op}, target, c.mode)) << c.name;
  }
  // A box off the image: a copy, the label and no counts.
  {
    const DynamicImage target = random_raster(DynamicTag::ImageRgba8, 5, 5, 1);
    const SharedImage source = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 3, 3, 2), "RGBA");
    const Ran r = run_one(paste_of(source, 7, 0, 3, 3, mask_image("L", 3, 3, 4)), target, "RGBA");
    EXPECT_EQ(r.image, target);
    EXPECT_EQ(r.entry.path, "vector");
    EXPECT_EQ(r.entry.vector_blocks, 0u);
    EXPECT_EQ(r.entry.scalar_tail, 0u);
  }
}

TEST(SimdPaste, DirectRoadsBetweenRgbAndRgba) {
  // "RGBA" into "RGB": the colours replace the target's, alpha dropped (even
  // 0); one block per group of four pixels of each row.
  {
    const DynamicImage target = random_raster(DynamicTag::ImageRgb8, 8, 4, 1);
    DynamicImage pixels = random_raster(DynamicTag::ImageRgba8, 6, 2, 2);
    for (std::size_t i = 3; i < pixels.as_bytes().size(); i += 4) pixels.as_bytes_mut()[i] = 0;
    const ImageOp op = paste_of(pool_cpu_test::shared_native(pixels.clone(), "RGBA"), 1, 1, 6, 2);
    const Ran r = run_one(op, target, std::nullopt);
    EXPECT_EQ(r.entry.path, "vector");
    EXPECT_EQ(r.entry.vector_blocks, 4u);
    const auto src = pixels.as_bytes();
    const auto out = r.image.as_bytes();
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 6; ++x) {
        for (std::uint32_t k = 0; k < 3; ++k) {
          EXPECT_EQ(out[((y + 1) * 8 + x + 1) * 3 + k], src[(y * 6 + x) * 4 + k]);
        }
      }
    }
  }
  // "RGB" into "RGBA": alpha 255 in the region; 5 × 2 counts 2 blocks, 2 tail.
  {
    const DynamicImage target = random_raster(DynamicTag::ImageRgba8, 8, 4, 1);
    const ImageOp op =
        paste_of(pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 5, 2, 2), "RGB"), 2, 1, 5, 2);
    const Ran r = run_one(op, target, "RGBA");
    EXPECT_EQ(r.entry.path, "vector-rgb-to-rgba-copy");
    EXPECT_EQ(r.entry.vector_blocks, 2u);
    EXPECT_EQ(r.entry.scalar_tail, 2u);
    EXPECT_EQ(r.image.as_bytes()[(1 * 8 + 2) * 4 + 3], 255);
    // Without a mode the direct road is not taken.
    EXPECT_FALSE(mavrel::compute::pool_simd::simd_supports_paste_rgb_into_rgba(DynamicTag::ImageRgba8,
                                                                                *op.get_if<ImageOp::Paste>(),
                                                                                std::nullopt));
  }
}

// The pastes that run a twin: at every tier the bytes of the CPU on its
// scalar twins (short rows with tails, and an image over the pool's
// threshold); the scalar twin's record says "scalar" and counts every pixel
// (a byte of 8-bit layouts, a sample of "I;16") it handled.
TEST(SimdPaste, EveryTierAndTheScalarRecord) {
  struct Case {
    std::string name;
    DynamicTag target, source;
    std::string mode, source_mode, mask;
    std::uint64_t scalar_elements;  // of a 5 × 3 region
  };
  const Case cases[] = {
      {"RGBA into RGB", DynamicTag::ImageRgb8, DynamicTag::ImageRgba8, "RGB", "RGBA", "", 15},
      {"RGB into RGBA", DynamicTag::ImageRgba8, DynamicTag::ImageRgb8, "RGBA", "RGB", "", 15},
      {"RGB through L", DynamicTag::ImageRgb8, DynamicTag::ImageRgb8, "RGB", "RGB", "L", 45},
      {"RGBA through RGBa", DynamicTag::ImageRgba8, DynamicTag::ImageRgba8, "RGBA", "RGBA", "RGBa", 60},
      {"I;16 through L", DynamicTag::ImageLuma16, DynamicTag::ImageLuma16, "I;16", "I;16", "L", 15},
      {"I;16 through RGBa", DynamicTag::ImageLuma16, DynamicTag::ImageLuma16, "I;16", "I;16", "RGBa", 15},
      {"I;16 through 1", DynamicTag::ImageLuma16, DynamicTag::ImageLuma16, "I;16", "I;16", "1", 15},
  };
  for (const Case& c : cases) {
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{70, 3}, {700, 400}}) {
      const DynamicImage target = random_raster(c.target, w, h, 1);
      const std::uint32_t sw = w - 3, sh = h;
      const SharedImage source = pool_cpu_test::shared_native(random_raster(c.source, sw, sh, 2), c.source_mode);
      const SharedImage mask = c.mask.empty() ? nullptr : mask_image(c.mask, sw, sh, 3);
      const ImageOp op = paste_of(source, 5, -1, sw, sh, mask, alpha_mask(c.mask));
      EXPECT_TRUE(every_tier_same_as_scalar_cpu(std::vector<ImageOp>{op}, target, c.mode)) << c.name << " " << w;
    }
    const DynamicImage target = random_raster(c.target, 9, 6, 1);
    const SharedImage source = pool_cpu_test::shared_native(random_raster(c.source, 5, 3, 2), c.source_mode);
    const SharedImage mask = c.mask.empty() ? nullptr : mask_image(c.mask, 5, 3, 3);
    const ImageOp op = paste_of(source, 1, 1, 5, 3, mask, alpha_mask(c.mask));
    const Ran vector = run_one(op, target, c.mode);
    EXPECT_NE(vector.entry.path, "scalar") << c.name;
    mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
    const Ran scalar = run_one(op, target, c.mode);
    EXPECT_EQ(scalar.image, vector.image) << c.name;
    EXPECT_EQ(scalar.entry.path, "scalar") << c.name;
    EXPECT_EQ(scalar.entry.vector_blocks, 0u) << c.name;
    EXPECT_EQ(scalar.entry.scalar_tail, c.scalar_elements) << c.name;
  }
}

// A masked paste into "I;16" blends whole samples (as the CPU does), not
// the bytes of the samples.
TEST(SimdPaste, SixteenBitGreyBlendsWholeSamples) {
  for (const char* mode : {"I;16", "I;16B"}) {
    const std::vector<std::uint16_t> before = {0x1122, 0x3344, 0x5566, 0x7788};
    mavrel::raster::L16Buffer t = mavrel::raster::L16Buffer::zeroed(4, 1);
    mavrel::raster::L16Buffer s = mavrel::raster::L16Buffer::zeroed(2, 1);
    for (std::size_t i = 0; i < 4; ++i) t.data()[i] = before[i];
    s.data()[0] = 0xAABB;
    s.data()[1] = 0xCCDD;
    const DynamicImage target(std::move(t));
    const SharedImage source = pool_cpu_test::shared_native(DynamicImage(std::move(s)), std::string(mode));
    const SharedImage full = pool_cpu_test::shared_native(pool_cpu_test::grey_row({255, 128}), "L");
    const Ran r = run_one(paste_of(source, 2, 0, 2, 1, full), target, mode);
    const auto* out = r.image.get_if<mavrel::raster::L16Buffer>();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->data()[0], 0x1122) << mode;
    EXPECT_EQ(out->data()[1], 0x3344) << mode;
    EXPECT_EQ(out->data()[2], 0xAABB) << mode;
    EXPECT_EQ(out->data()[3], (0xCCDDu * 128u + 0x7788u * 127u + 127u) / 255u) << mode;
  }
}

TEST(SimdPaste, RefusalsRunOnTheCpu) {
  const DynamicImage target = random_raster(DynamicTag::ImageLuma8, 6, 4, 1);
  const SharedImage source = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma8, 4, 2, 2), "L");
  struct Refusal {
    std::string name;
    ImageOp op;
    Mode mode;
    bool by_support_test = true;  // false: only the executor, which reads the mask's pixels, sees it
  };
  const Refusal refusals[] = {
      {"negative width", ImageOp(ImageOp::Paste{false, 0, 0, -4, 2, nullptr, source}), "L"},
      {"source of another mode",
       paste_of(pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 4, 2, 2), "RGB"), 0, 0, 4, 2), "L"},
      {"source of another size", paste_of(source, 0, 0, 3, 2), "L"},
      {"mask on a palette image", paste_of(source, 0, 0, 4, 2, mask_image("L", 4, 2, 3)), "P"},
      {"LA mask without its flag", paste_of(source, 0, 0, 4, 2, mask_image("LA", 4, 2, 3), false), "L"},
      {"L mask with the flag", paste_of(source, 0, 0, 4, 2, mask_image("L", 4, 2, 3), true), "L"},
      {"LA mask in RGBA storage",
       paste_of(source, 0, 0, 4, 2, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 4, 2, 3), "LA"),
                true),
       "L", false},
  };
  for (const Refusal& r : refusals) {
    expect_refused(mavrel::compute::pool_simd::simd_paste(target, r.op, r.mode), "Paste", r.name);
    if (r.by_support_test) {
      EXPECT_FALSE(mavrel::compute::simd_supports_op(target, r.op, r.mode)) << r.name;
    }
  }
  // A mask smaller than the region: refused here, ValueError "images do not
  // match" from the CPU (never a read past the mask).
  const ImageOp small_mask = paste_of(source, 1, 1, 4, 2, mask_image("L", 2, 1, 3));
  expect_refused(mavrel::compute::pool_simd::simd_paste(target, small_mask, "L"), "Paste", "small mask");
  const std::vector<ImageOp> ops = {small_mask};
  SimdEnabled simd_on;
  auto route = mavrel::compute::route_pipeline(ops, std::nullopt);
  ASSERT_TRUE(route);
  auto routed = mavrel::compute::run_pipeline_on_backend(*route, ops, target, "L");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(routed.error().message(), "images do not match");
  // A record of another kind.
  auto wrong = mavrel::compute::pool_simd::simd_paste(
      target, ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, source}), "L");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected Paste op");
}

// ---------------------------------------------------------------- AlphaComposite

OpsFor composite_over_like() {
  return [](const Layout& layout, const DynamicImage& image) {
    return std::vector<ImageOp>{ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, operand_like(layout, image)})};
  };
}

TEST(SimdDifferentialAlphaComposite, SameBytesAsTheCpuOnEveryAdmittedLayout) {
  Labels admitted;
  EXPECT_TRUE(sweep(composite_over_like(), layouts(), {}, &admitted));
  EXPECT_EQ(admitted, (Labels{"LA8/-", "LA8/LA", "RGBA8/-", "RGBA8/RGBA"}));
  // Flat regions: uniform pixels and uniform alphas, over the pool too.
  for (std::uint32_t w : {8u, 33u, 1024u}) {
    for (DynamicTag tag : {DynamicTag::ImageRgba8, DynamicTag::ImageLumaA8}) {
      DynamicImage image = random_raster(tag, w, 300, 3);
      DynamicImage over = random_raster(tag, w, 300, 4);
      const std::size_t c = tag == DynamicTag::ImageRgba8 ? 4 : 2;
      for (std::size_t i = 0; i < image.as_bytes().size(); ++i) {
        if (i % c == c - 1) {
          image.as_bytes_mut()[i] = 77;
          over.as_bytes_mut()[i] = static_cast<std::uint8_t>((i / (c * 64)) % 3 == 0 ? 0 : 130);
        } else if ((i / (c * 16)) % 2 == 0) {
          image.as_bytes_mut()[i] = 9;
          over.as_bytes_mut()[i] = 201;
        }
      }
      const std::vector<ImageOp> ops = {ImageOp(ImageOp::AlphaComposite{
          {0, 0}, {0, 0}, pool_cpu_test::shared_native(std::move(over))})};
      EXPECT_TRUE(same_as_cpu(ops, image, std::nullopt)) << w;
    }
  }
}

TEST(SimdAlphaComposite, ValuesCountsAndRefusals) {
  // (0, 0, 0, 54) over (196, 196, 196, 8) in a block of unequal pixels.
  std::vector<std::uint8_t> under;
  std::vector<std::uint8_t> over;
  for (int i = 0; i < 8; ++i) {
    const auto k = static_cast<std::uint8_t>(i);
    under.insert(under.end(), {196, 196, 196, 8});
    over.insert(over.end(), {static_cast<std::uint8_t>(i == 0 ? 0 : 10 * k), 0, 0, static_cast<std::uint8_t>(54 + k)});
  }
  over[3] = 54;
  const DynamicImage target = pool_cpu_test::bytes_image(4, 8, 1, under);
  const SharedImage source = pool_cpu_test::shared_native(pool_cpu_test::bytes_image(4, 8, 1, over));
  const Ran r = run_one(ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, source}), target, "RGBA");
  EXPECT_EQ(std::vector<std::uint8_t>(r.image.as_bytes().begin(), r.image.as_bytes().begin() + 4),
            (std::vector<std::uint8_t>{21, 21, 21, 60}));
  EXPECT_EQ(r.entry.path, "vector");
  EXPECT_EQ(r.entry.vector_blocks, 1u);
  EXPECT_EQ(r.entry.scalar_tail, 0u);
  // 3 × 3: one block and one tail pixel.
  const DynamicImage nine = random_raster(DynamicTag::ImageRgba8, 3, 3, 1);
  const Ran n = run_one(ImageOp(ImageOp::AlphaComposite{
                            {0, 0}, {0, 0}, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 3, 3, 2))}),
                        nine, std::nullopt);
  EXPECT_EQ(n.entry.vector_blocks, 1u);
  EXPECT_EQ(n.entry.scalar_tail, 1u);
  // Seven pixels, a placement, "RGBa", sizes or layouts that differ: refused.
  const auto refused = [](const DynamicImage& image, const ImageOp& op, Mode mode, const std::string& name) {
    expect_refused(mavrel::compute::pool_simd::simd_alpha_composite(image, op, mode), "AlphaComposite", name);
  };
  const DynamicImage seven = random_raster(DynamicTag::ImageRgba8, 7, 1, 1);
  refused(seven,
          ImageOp(ImageOp::AlphaComposite{
              {0, 0}, {0, 0}, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 7, 1, 2))}),
          std::nullopt, "seven pixels");
  refused(nine, ImageOp(ImageOp::AlphaComposite{{0, 0}, {1, 0}, source}), std::nullopt, "placement");
  const SharedImage nine_over = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 3, 3, 2), "RGBa");
  refused(nine, ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, nine_over}), "RGBa", "RGBa");
  refused(nine, ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, source}), std::nullopt, "another size");
  refused(random_raster(DynamicTag::ImageLumaA8, 8, 1, 1), ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, source}),
          std::nullopt, "RGBA over LA");
}

// ---------------------------------------------------------------- CompositeModule

// The image over an operand (of its size, or `dw`, `dh` pixels larger) in
// its layout through a mask of its size.
OpsFor composite_through(std::string mask_mode, std::int32_t dw = 0, std::int32_t dh = 0) {
  return [=](const Layout& layout, const DynamicImage& image) {
    const auto ow = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::int64_t{image.width()} + dw));
    const auto oh = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::int64_t{image.height()} + dh));
    SharedImage operand = operand_image(random_raster(image.tag(), ow, oh, 71), layout);
    return std::vector<ImageOp>{ImageOp(ImageOp::CompositeModule{
        alpha_mask(mask_mode), std::move(operand), mask_image(mask_mode, image.width(), image.height(), 72)})};
  };
}

struct CompositeCase {
  std::string name;
  OpsFor ops;
};

std::vector<CompositeCase> composite_cases() {
  return {
      {"MaskL", composite_through("L")},          {"Mask1", composite_through("1")},
      {"MaskLA", composite_through("LA")},        {"MaskRGBA", composite_through("RGBA")},
      {"MaskRGBa", composite_through("RGBa")},    {"SmallerOperand", composite_through("L", -3, -1)},
      {"LargerOperand", composite_through("L", 5, 2)},
  };
}

class SimdDifferentialCompositeModule : public ::testing::TestWithParam<std::size_t> {};

// Every band-write layout, every mask layout, operands of the image's size
// and of other sizes (the result has the operand's size, the overlap
// composited): the CPU's bytes. An "RGBa" mask weighs by its alpha byte as
// the CPU does.
TEST_P(SimdDifferentialCompositeModule, SameBytesAsTheCpuOnEveryAdmittedLayout) {
  const CompositeCase c = composite_cases()[GetParam()];
  Labels admitted;
  EXPECT_TRUE(sweep(c.ops, layouts(), {}, &admitted)) << c.name;
  EXPECT_EQ(admitted, band_write_labels()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialCompositeModule,
                         ::testing::Range<std::size_t>(0, composite_cases().size()),
                         [](const auto& info) { return composite_cases()[info.param].name; });

TEST(SimdCompositeModule, ValuesCountsAndRefusals) {
  // 200 over 100 through 128 is 150; 255 takes the image, 0 the operand.
  const DynamicImage image = pool_cpu_test::bytes_image(3, 3, 1, std::vector<std::uint8_t>(9, 200));
  const SharedImage operand =
      pool_cpu_test::shared_native(pool_cpu_test::bytes_image(3, 3, 1, std::vector<std::uint8_t>(9, 100)), "RGB");
  const SharedImage mask = pool_cpu_test::shared_native(pool_cpu_test::grey_row({128, 255, 0}), "L");
  const Ran r = run_one(ImageOp(ImageOp::CompositeModule{false, operand, mask}), image, "RGB");
  EXPECT_EQ(pool_cpu_test::bytes_of(r.image), (std::vector<std::uint8_t>{150, 150, 150, 200, 200, 200, 100, 100, 100}));
  // A 10 × 10 "RGB" image: the operand's copy (19 blocks, 12 tail bytes),
  // then an "L"-mask blend of 30-byte rows (3 blocks each).
  const DynamicImage ten = random_raster(DynamicTag::ImageRgb8, 10, 10, 1);
  const Ran t = run_one(ImageOp(ImageOp::CompositeModule{
                            false, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 10, 10, 2), "RGB"),
                            mask_image("L", 10, 10, 3)}),
                        ten, "RGB");
  EXPECT_EQ(t.entry.path, "vector");
  EXPECT_EQ(t.entry.vector_blocks, 19u + 30u);
  EXPECT_EQ(t.entry.scalar_tail, 12u);
  {
    // The scalar twin's record: every blended byte, no copy counts.
    mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
    const Ran s = run_one(ImageOp(ImageOp::CompositeModule{
                              false, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 10, 10, 2), "RGB"),
                              mask_image("L", 10, 10, 3)}),
                          ten, "RGB");
    EXPECT_EQ(s.image, t.image);
    EXPECT_EQ(s.entry.path, "scalar");
    EXPECT_EQ(s.entry.vector_blocks, 0u);
    EXPECT_EQ(s.entry.scalar_tail, 300u);
  }
  // An "L" image counts only the blend.
  const Ran l = run_one(ImageOp(ImageOp::CompositeModule{
                            false, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma8, 20, 2, 2), "L"),
                            mask_image("L", 20, 2, 3)}),
                        random_raster(DynamicTag::ImageLuma8, 20, 2, 1), "L");
  EXPECT_EQ(l.entry.vector_blocks, 2u * 2u);
  EXPECT_EQ(l.entry.scalar_tail, 0u);
  struct Refusal {
    std::string name;
    ImageOp op;
  };
  const Refusal refusals[] = {
      {"operand of another mode",
       ImageOp(ImageOp::CompositeModule{
           false, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 3, 1, 2), "RGBA"), mask})},
      {"L mask with the alpha flag", ImageOp(ImageOp::CompositeModule{true, operand, mask})},
      {"RGBA mask without it",
       ImageOp(ImageOp::CompositeModule{false, operand, mask_image("RGBA", 3, 1, 4)})},
      {"mask of another size", ImageOp(ImageOp::CompositeModule{false, operand, mask_image("L", 2, 1, 4)})},
  };
  for (const Refusal& f : refusals) {
    expect_refused(mavrel::compute::pool_simd::simd_composite_module(image, f.op, "RGB"), "CompositeModule", f.name);
  }
}

// ---------------------------------------------------------------- BlendModule

// The image and an operand of its layout mixed by `alpha`.
OpsFor blend_with(double alpha) {
  return [alpha](const Layout& layout, const DynamicImage& image) {
    return std::vector<ImageOp>{ImageOp(ImageOp::BlendModule{alpha, operand_like(layout, image, 81)})};
  };
}

// Every colour layout, factors inside and outside [0, 1] (the clamped
// extrapolations) and the exact ends, at every vector tier: the bytes of
// the CPU's scalar twin. "LAB" keeps its signed a and b bytes and stays on
// the CPU.
TEST(SimdDifferentialBlendModule, SameBytesAsTheCpuOnEveryTier) {
  SweepOptions options;
  options.every_tier = true;
  for (double alpha : {0.0, 0.25, 0.5, 1.0, -0.75, 1.6}) {
    Labels admitted;
    EXPECT_TRUE(sweep(blend_with(alpha), layouts(), options, &admitted)) << alpha;
    EXPECT_EQ(admitted, colour_labels()) << alpha;
  }
}

TEST(SimdBlendModule, ValuesCountsAndRefusals) {
  // 200 and 100 mixed by a quarter: 200 + (100 - 200) / 4 = 175.
  const DynamicImage flat = pool_cpu_test::bytes_image(1, 21, 2, std::vector<std::uint8_t>(42, 200));
  const SharedImage hundred =
      pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, 21, 2, std::vector<std::uint8_t>(42, 100)), "L");
  const Ran r = run_one(ImageOp(ImageOp::BlendModule{0.25, hundred}), flat, "L");
  EXPECT_EQ(pool_cpu_test::bytes_of(r.image), std::vector<std::uint8_t>(42, 175));
  EXPECT_EQ(r.entry.path, "vector");
  EXPECT_EQ(r.entry.vector_blocks, 2u * 2u);
  EXPECT_EQ(r.entry.scalar_tail, 0u);
  {
    // The scalar twin counts every byte as its tail.
    mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
    const Ran s = run_one(ImageOp(ImageOp::BlendModule{0.25, hundred}), flat, "L");
    EXPECT_EQ(pool_cpu_test::bytes_of(s.image), std::vector<std::uint8_t>(42, 175));
    EXPECT_EQ(s.entry.path, "scalar");
    EXPECT_EQ(s.entry.scalar_tail, 42u);
  }

  const DynamicImage image = random_raster(DynamicTag::ImageRgb8, 9, 4, 1);
  const SharedImage other = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 9, 4, 2), "RGB");
  struct Refusal {
    std::string name;
    ImageOp op;
    Mode mode;
  };
  const Refusal refusals[] = {
      {"factor not a number", ImageOp(ImageOp::BlendModule{std::numeric_limits<double>::quiet_NaN(), other}), "RGB"},
      {"infinite factor", ImageOp(ImageOp::BlendModule{std::numeric_limits<double>::infinity(), other}), "RGB"},
      {"LAB operand",
       ImageOp(ImageOp::BlendModule{
           0.5, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 9, 4, 2), "LAB")}),
       "RGB"},
      {"LAB image", ImageOp(ImageOp::BlendModule{0.5, other}), "LAB"},
      {"operand of another size",
       ImageOp(ImageOp::BlendModule{
           0.5, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 8, 4, 2), "RGB")}),
       "RGB"},
      {"operand of another storage",
       ImageOp(ImageOp::BlendModule{
           0.5, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 9, 4, 2), "RGBA")}),
       "RGB"},
  };
  for (const Refusal& f : refusals) {
    expect_refused(mavrel::compute::pool_simd::simd_blend_module(image, f.op, *f.mode), "BlendModule", f.name);
    EXPECT_FALSE(mavrel::compute::simd_supports_op(image, f.op, f.mode)) << f.name;
  }
  auto wrong = mavrel::compute::pool_simd::simd_blend_module(image, ImageOp(ImageOp::Darker{other}), "RGB");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected BlendModule op");
}

}  // namespace
