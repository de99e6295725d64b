// The SIMD resize family (Resize plain and boxed, Scale, Contain, Cover)
// against the CPU back end: the layouts the support test admits, the same
// bytes at widths 1..70 and over the pool for every filter, and the sizes,
// values and counts of the cases that pin the roads.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "compute/pool_simd/ops/geometry_resize.hpp"
#include "compute/pool_simd/simd_geometry_fixtures.hpp"

namespace {

using namespace simd_geometry;
using mavrel::compute::ResampleFilter;

// Plain resizes and Scale also take the four 16-bit grey modes.
const Labels& resize_set() {
  static const Labels l = joined(geometry_set(), {"L16/I;16", "L16/I;16B", "L16/I;16L", "L16/I;16N"});
  return l;
}
// A boxed resize takes no 16-bit grey and neither "HSV" nor "YCbCr". "I" is listed here, but
// resize_cases removes it for every filter except 0.
const Labels& box_set() {
  static const Labels l = {"L8/-",     "L8/1",    "L8/L",       "L8/P",       "LA8/-",      "LA8/LA",
                           "LA8/PA",   "RGB8/-",  "RGB8/RGB",   "RGBA8/-",    "RGBA8/RGBA", "RGBA8/RGBa",
                           "RGBA8/RGBX", "RGBA8/CMYK", "RGBA8/I", "RGBA8/F"};
  return l;
}
// Used for Contain and Cover, which differ from geometry_set by "RGBa" alone.
const Labels& pad_set() {
  static const Labels l = without(geometry_set(), {"RGBA8/RGBa"});
  return l;
}

// A case for the parameterised test; support must list the labels in the order the checks report
// them, since vectors are compared element by element.
struct ResizeCase {
  std::string name;
  OpsFor ops;
  Labels support;
};

ImageOp resize_to(ResampleFilter f, std::uint32_t w, std::uint32_t h) { return ImageOp(ImageOp::Resize{f, w, h}); }

// Six cases for each of six filters, then two that stand alone: 38 in all. Tests find a case by
// its index, so each call must give the same list.
std::vector<ResizeCase> resize_cases() {
  std::vector<ResizeCase> out;
  for (int f = 0; f <= 5; ++f) {
    const auto filter = static_cast<ResampleFilter>(f);
    const std::string n = std::to_string(f);
    out.push_back({"Grow" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The multiplication comes before the division, so growth is not lost to
                     // rounding: width 1 asks for 2 and width 70 for 106.
                     return std::vector<ImageOp>{resize_to(filter, im.width() * 3 / 2 + 1, im.height() + 2)};
                   },
                   resize_set()});
    out.push_back({"Shrink" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // Neither side can reach zero: width 1 asks for 1 and 70 for 24, and the
                     // height is halved rounding up.
                     return std::vector<ImageOp>{resize_to(filter, im.width() / 3 + 1, (im.height() + 1) / 2)};
                   },
                   resize_set()});
    out.push_back({"Box" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The edges fall on whole pixels only at some sizes: width 8 gives 1 to 7,
                     // width 10 gives 1.25 to 8.75. Most rasters therefore need part weights at
                     // the ends of the box.
                     const double w = im.width();
                     const double h = im.height();
                     return std::vector<ImageOp>{ImageOp(ImageOp::ResizeBoxed{
                         filter, im.width() / 2 + 3, im.height() + 1, {w * 0.125, 0.0, w * 0.875, h * 0.75}})};
                   },
                   f == 0 ? box_set() : without(box_set(), {"RGBA8/I"})});
    // The factor is fixed, so both sides depend on the rounding in scaled_size: width 1 becomes 2.
    out.push_back({"Scale" + n, fixed_ops({ImageOp(ImageOp::Scale{filter, 1.7})}), resize_set()});
    out.push_back({"Contain" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The tighter side decides the scale. Widths 1 and 2 are bound by the height,
                     // as 6 and 3.5 exceed 3; from width 3 on, the width binds (8 / 3).
                     return std::vector<ImageOp>{ImageOp(ImageOp::Contain{filter, im.width() + 5, im.height() * 3})};
                   },
                   pad_set()});
    out.push_back({"Cover" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // Here the height decides: its ratio is above one, while the width's is one
                     // at widths 1 and 2 and below one after that.
                     return std::vector<ImageOp>{ImageOp(ImageOp::Cover{filter, im.width() / 2 + 1, im.height() + 4})};
                   },
                   pad_set()});
  }
  // A whole-pixel box: the crop road for the layouts without straight alpha.
  out.push_back({"BoxCrop",
                 [](const Layout&, const DynamicImage& im) {
                   // The target is as wide as the box, so the scale is one: width 70 takes columns
                   // 1 to 69 into 68 pixels. Widths 1 and 2 have no column to spare and keep the
                   // whole raster.
                   const std::uint32_t w = im.width() > 2 ? im.width() - 2 : im.width();
                   const double x0 = im.width() > 2 ? 1.0 : 0.0;
                   return std::vector<ImageOp>{ImageOp(ImageOp::ResizeBoxed{
                       ResampleFilter::Bilinear, w, im.height(), {x0, 0.0, x0 + w, double(im.height())}})};
                 },
                 without(box_set(), {"RGBA8/I"})});
  out.push_back({"Same", [](const Layout&, const DynamicImage& im) {
                   // No side changes, so the filter must leave the bytes as they are.
                   return std::vector<ImageOp>{resize_to(ResampleFilter::Bicubic, im.width(), im.height())};
                 },
                 resize_set()});
  return out;
}

class SimdDifferentialGeometryResize : public ::testing::TestWithParam<std::size_t> {};

// The sweep covers the expected layouts only. A layout admitted by mistake shows in the
// support_admits comparison, one that falls out in either.
TEST_P(SimdDifferentialGeometryResize, SupportTestAndBytesAgreeWithTheCpu) {
  const ResizeCase c = resize_cases()[GetParam()];
  EXPECT_EQ(support_admits(c.ops), c.support) << c.name;
  std::vector<std::string> admitted;
  EXPECT_TRUE(sweep(c.ops, layouts_named(c.support), {}, &admitted)) << c.name;
  EXPECT_EQ(admitted, c.support) << c.name;
}

// The size of the list sets the exclusive upper end, and the case names replace the bare indices
// in the report.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialGeometryResize, ::testing::Range<std::size_t>(0, resize_cases().size()),
                         [](const auto& info) { return resize_cases()[info.param].name; });

TEST(SimdGeometryResize, SizeRules) {
  using namespace mavrel::compute::pool_simd;
  // Halves round to the even number: 3 × 0.5 = 1.5 and 5 × 0.5 = 2.5 both become 2.
  const auto s = scaled_size(3, 5, 0.5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 2u);
  EXPECT_EQ(s->height, 2u);
  // 4.5 goes down to 4 while 1.5 goes up to 2, which rounding halves up would not give.
  const auto s2 = scaled_size(3, 1, 1.5);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->width, 4u);
  EXPECT_EQ(s2->height, 2u);
  // 0.1 is refused because of the size: 4 × 0.1 = 0.4 rounds to 0, and an empty side is not a
  // valid target.
  for (double bad : {0.0, -1.0, 0.1, double(NAN), double(INFINITY)}) EXPECT_FALSE(scaled_size(4, 4, bad)) << bad;
  // Contain takes the smaller ratio, 100 / 400, so the whole image fits inside the target.
  const auto contain = contain_output_size(400, 200, 100, 100);
  ASSERT_TRUE(contain);
  EXPECT_EQ(contain->width, 100u);
  EXPECT_EQ(contain->height, 50u);
  // Cover takes the larger ratio, 100 / 200, so the result reaches the target on both sides and
  // exceeds it on one.
  const auto cover = cover_output_size(400, 200, 100, 100);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->width, 200u);
  EXPECT_EQ(cover->height, 100u);
  // When the aspect ratios agree, both target sides come back exactly.
  const auto same = contain_output_size(3, 2, 300, 200);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 300u);
  EXPECT_EQ(same->height, 200u);
  // Through the executors.
  const DynamicImage big = random_raster(DynamicTag::ImageRgb8, 400, 200, 3);
  auto c = run_geo(ImageOp(ImageOp::Contain{ResampleFilter::Bilinear, 100, 100}), big, Mode("RGB")).result;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width(), 100u);
  EXPECT_EQ(c->height(), 50u);
  auto v = run_geo(ImageOp(ImageOp::Cover{ResampleFilter::Bilinear, 100, 100}), big, Mode("RGB")).result;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->width(), 200u);
  EXPECT_EQ(v->height(), 100u);
  auto sc = run_geo(ImageOp(ImageOp::Scale{ResampleFilter::Bicubic, 0.5}), random_raster(DynamicTag::ImageRgb8, 3, 5, 1),
                    Mode("RGB"))
                .result;
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->width(), 2u);
  EXPECT_EQ(sc->height(), 2u);
}

TEST(SimdGeometryResize, RoadsAndTheirCounts) {
  // The separable passes: 13 = one group of eight and five tail pixels per
  // row, over 30 source rows and 10 output rows.
  GeoRun r = run_geo(resize_to(ResampleFilter::Bilinear, 13, 10), random_raster(DynamicTag::ImageLuma8, 20, 30, 2),
                     Mode("L"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "vector");
  // 30 + 10 rows with one group each are 40 blocks, and with five pixels over in each row 200 tail
  // pixels.
  EXPECT_EQ(r.entry.vector_blocks, 40u);
  EXPECT_EQ(r.entry.scalar_tail, 200u);
  // A black source is a zero fill: 12 bytes stay below a block.
  const DynamicImage black = raster_of(DynamicTag::ImageRgba8, 2, 2, std::vector<std::uint8_t>(16, 0));
  r = run_geo(resize_to(ResampleFilter::Bicubic, 1, 3), black, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "native-zero-fill");
  EXPECT_EQ(r.entry.vector_blocks, 0u);
  EXPECT_EQ(r.entry.scalar_tail, 12u);
  // The same black source, but 100 × 100 × 4 = 40000 bytes are exactly 2500 blocks of sixteen.
  // Once there are blocks to write, the path reads "vector".
  r = run_geo(resize_to(ResampleFilter::Lanczos, 100, 100), black, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "vector");
  EXPECT_EQ(r.entry.vector_blocks, 2500u);
  // Nearest: 10-pixel RGB rows to 7 pixels, one block of five and two tail
  // pixels per row.
  r = run_geo(resize_to(ResampleFilter::Nearest, 7, 4), random_raster(DynamicTag::ImageRgb8, 10, 3, 2), Mode("RGB"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.vector_blocks, 4u);
  EXPECT_EQ(r.entry.scalar_tail, 8u);
  // Same size: the native copy.
  r = run_geo(resize_to(ResampleFilter::Bicubic, 5, 3), random_raster(DynamicTag::ImageRgb8, 5, 3, 2), Mode("RGB"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "native-copy");
  // 45 bytes are two full blocks and 13 bytes; the partial block is counted in both numbers.
  EXPECT_EQ(r.entry.vector_blocks, 3u);
  EXPECT_EQ(r.entry.scalar_tail, 13u);
  // Contain counts padded driver blocks: 13 wide is two groups per row.
  r = run_geo(ImageOp(ImageOp::Contain{ResampleFilter::Bilinear, 13, 100}), random_raster(DynamicTag::ImageLuma8, 20, 30, 2),
              Mode("L"));
  ASSERT_TRUE(r.result);
  // The width binds: 30 × 13 / 20 = 19.5, which becomes 20.
  EXPECT_EQ(r.result->height(), 20u);
  // Two groups of eight cover 13 pixels, for 20 output rows and 30 source rows. The padding takes
  // in the five pixels that were tail in the plain resize above.
  EXPECT_EQ(r.entry.vector_blocks, 2u * (20 + 30));
  EXPECT_EQ(r.entry.scalar_tail, 0u);
  // A whole-pixel box on RGBA: nearest (and RGBa) crop, a filter resamples.
  const DynamicImage rgba = random_raster(DynamicTag::ImageRgba8, 120, 80, 6);
  // 100 × 50 pixels, the same as the target of the three runs, so the scale is one in each.
  const std::array<double, 4> box = {10, 20, 110, 70};
  r = run_geo(ImageOp(ImageOp::ResizeBoxed{ResampleFilter::Nearest, 100, 50, box}), rgba, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "native-crop");
  r = run_geo(ImageOp(ImageOp::ResizeBoxed{ResampleFilter::Bicubic, 100, 50, box}), rgba, Mode("RGBa"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "native-crop");
  r = run_geo(ImageOp(ImageOp::ResizeBoxed{ResampleFilter::Bicubic, 100, 50, box}), rgba, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "vector");
  std::vector<ImageOp> ops;
  // The filter road on straight alpha has to give the CPU's bytes even at a scale of one.
  ops.push_back(ImageOp(ImageOp::ResizeBoxed{ResampleFilter::Bicubic, 100, 50, box}));
  EXPECT_TRUE(same_as_cpu(ops, rgba, Mode("RGBA")));
  // "I" resizes count groups of eight over both passes.
  r = run_geo(resize_to(ResampleFilter::Bilinear, 20, 3), random_raster(DynamicTag::ImageRgba8, 10, 4, 2), Mode("I"));
  ASSERT_TRUE(r.result);
  // 20 pixels need three groups of eight, over 4 source rows and 3 output rows: 3 × 7 = 21.
  EXPECT_EQ(r.entry.vector_blocks, 21u);
}

// Writes each value low byte first by shifting, so the raster bytes do not depend on the host. The
// results are read back in host order, which agrees on a little-endian machine.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(SimdGeometryResize, ScalarValues) {
  // "F": weights 0.5 and 0.5 give 1.5 exactly.
  const DynamicImage f = raster_of(DynamicTag::ImageRgba8, 2, 1,
                                   le32({std::bit_cast<std::uint32_t>(1.0f), std::bit_cast<std::uint32_t>(2.0f)}));
  GeoRun r = run_geo(resize_to(ResampleFilter::Bilinear, 1, 1), f, Mode("F"));
  ASSERT_TRUE(r.result);
  float v = 0;
  // Copied out because a byte buffer may not be read through a float pointer.
  std::memcpy(&v, r.result->as_bytes().data(), 4);
  EXPECT_EQ(v, 1.5f);
  // "I": halves go away from zero.
  const DynamicImage i = raster_of(DynamicTag::ImageRgba8, 2, 1, le32({std::uint32_t(-1), std::uint32_t(-2)}));
  r = run_geo(resize_to(ResampleFilter::Box, 1, 1), i, Mode("I"));
  ASSERT_TRUE(r.result);
  std::int32_t iv = 0;
  std::memcpy(&iv, r.result->as_bytes().data(), 4);
  // The mean is -1.5. Adding 0.5 and cutting off the fraction would give -1.
  EXPECT_EQ(iv, -2);
  // 16-bit grey: stored samples 1 and 2.
  const DynamicImage g = raster_of(DynamicTag::ImageLuma16, 2, 1, {1, 0, 2, 0});
  // The same bytes mean different samples. "I;16" reads 1 and 2, whose mean 1.5 becomes 2. "I;16B"
  // reads 256 and 512, whose mean 384 is 0x0180, stored as 01 80 and read back here as 0x8001.
  for (const auto& [mode, expected] : {std::pair<const char*, std::uint16_t>{"I;16", 0x0002}, {"I;16B", 0x8001}}) {
    r = run_geo(resize_to(ResampleFilter::Box, 1, 1), g, Mode(mode));
    ASSERT_TRUE(r.result) << mode;
    std::uint16_t s = 0;
    std::memcpy(&s, r.result->as_bytes().data(), 2);
    EXPECT_EQ(s, expected) << mode;
    std::vector<ImageOp> ops;
    ops.push_back(resize_to(ResampleFilter::Box, 1, 1));
    EXPECT_TRUE(same_as_cpu(ops, g, Mode(mode))) << mode;
  }
}

TEST(SimdGeometryResize, BadInputIsRefusedOrTheCpusError) {
  using namespace mavrel::compute::pool_simd;
  const DynamicImage im = random_raster(DynamicTag::ImageRgb8, 9, 7, 2);
  const std::string refusal = "SIMD Resize is unsupported for the validated image layout/parameters";
  // On a 9 × 7 raster: a right edge that is not a number, a negative left edge, one past the
  // width, one before the left edge, and an infinite one.
  for (const auto& box : std::vector<std::array<double, 4>>{{0, 0, NAN, 7}, {-1, 0, 4, 4}, {0, 0, 10, 7}, {5, 0, 4, 7},
                                                             {0, 0, INFINITY, 7}}) {
    auto out = simd_resize(im, ImageOp(ImageOp::ResizeBoxed{ResampleFilter::Bilinear, 4, 4, box}), Mode("RGB"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), refusal);
  }
  // An empty target is refused with the same text as a bad box.
  auto zero = simd_resize(im, resize_to(ResampleFilter::Bilinear, 0, 4), Mode("RGB"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), refusal);
  auto scale = simd_scale(im, ImageOp(ImageOp::Scale{ResampleFilter::Bilinear, NAN}), Mode("RGB"));
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().text(), "SIMD Scale is unsupported for the validated image layout/parameters");
  // A record of another kind has its own message, which tells a wrong call from an unsupported
  // size or layout.
  auto wrong = simd_resize(im, ImageOp(ImageOp::Flip{}), Mode("RGB"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected Resize op");
  // A target beyond the pixel limit: the CPU's DimensionError, before any
  // allocation.
  auto huge = simd_resize(im, resize_to(ResampleFilter::Nearest, 65536, 8192), Mode("RGB"));
  ASSERT_FALSE(huge);
  // Only this part of the message is pinned; the rest of the wording may differ.
  EXPECT_NE(huge.error().text().find("exceeds MAX_PIXELS (268435456)"), std::string::npos) << huge.error().text();
  // A sample count that disagrees with the size is refused.
  DynamicImage empty = random_raster(DynamicTag::ImageLuma16, 0, 2, 1);
  EXPECT_FALSE(mavrel::compute::simd_supports_op(empty, resize_to(ResampleFilter::Nearest, 4, 4), Mode("L")));
}

}  // namespace
