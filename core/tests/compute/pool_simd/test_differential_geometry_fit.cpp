// The SIMD Reduce, Thumbnail, Fit and Pad against the CPU back end: the
// layouts the support test admits, the same bytes at widths 1..70 and over
// the pool, and the values and counts of the cases that pin their roads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/pool_simd/ops/geometry_fit.hpp"
#include "compute/pool_simd/simd_geometry_fixtures.hpp"

namespace {

using namespace simd_geometry;
using mavrel::compute::ResampleFilter;

// Labels are compared as ordered vectors, so they must stand in the order in which support_admits
// and sweep report them; the right names in another order fail. Unlike fit_set, this list has no
// "1", "P", "PA", "RGBa", "RGBX" or "F".
const Labels& reduce_set() {
  static const Labels l = {"L8/-",     "L8/L",       "LA8/-",   "LA8/LA",     "RGB8/-",
                           "RGB8/RGB", "RGB8/HSV",   "RGB8/YCbCr", "RGBA8/-", "RGBA8/RGBA", "RGBA8/CMYK"};
  return l;
}
// Fit leaves out "HSV" and "YCbCr", which Reduce takes, and "I", although it admits "F" on the
// same RGBA8 storage.
const Labels& fit_set() {
  static const Labels l = {"L8/-",   "L8/1",     "L8/L",    "L8/P",       "LA8/-",      "LA8/LA",
                           "LA8/PA", "RGB8/-",   "RGB8/RGB", "RGBA8/-",   "RGBA8/RGBA", "RGBA8/RGBa",
                           "RGBA8/RGBX", "RGBA8/CMYK", "RGBA8/F"};
  return l;
}

// One parameterised case. The ops are made per layout and raster, so a target can follow the size
// of the raster being swept.
struct FitCase {
  std::string name;
  OpsFor ops;
  // The exact layouts expected to run natively: one too many fails the test just as one missing
  // does.
  Labels support;
};

// Builds the list afresh on each call. Tests address it by index, so the order must be the same
// every time. Names become test name suffixes and must be unique and alphanumeric. The total is 6
// cases here, 5 for each of 5 filters, and 2 at the end: 33.
std::vector<FitCase> fit_cases() {
  // For ops that do not depend on the raster: the same record is used at every width.
  const auto op = [](auto payload) { return fixed_ops({ImageOp(payload)}); };
  std::vector<FitCase> out = {
      {"Reduce2x2", op(ImageOp::Reduce{2, 2}), reduce_set()},
      {"Reduce3x1", op(ImageOp::Reduce{3, 1}), reduce_set()},
      {"Reduce5x7", op(ImageOp::Reduce{5, 7}), reduce_set()},
      {"ReduceHuge", op(ImageOp::Reduce{1000, 1000}), reduce_set()},
      {"Reduce1x1", op(ImageOp::Reduce{1, 1}), geometry_set()},
      {"ThumbnailNearest", [](const Layout&, const DynamicImage& im) {
         // The + 1 keeps the target above zero where the division gives 0: width 1 asks for 1,
         // width 70 for 18.
         return std::vector<ImageOp>{ImageOp(ImageOp::Thumbnail{ResampleFilter::Nearest, im.width() / 4 + 1, im.height() / 3 + 1})};
       },
       geometry_set()},
  };
  // Nearest has its own cases outside this loop.
  for (int f = 1; f <= 5; ++f) {
    const auto filter = static_cast<ResampleFilter>(f);
    const std::string n = std::to_string(f);
    // The filter is captured by value because the callable outlives this pass of the loop.
    out.push_back({"Thumbnail" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The width shrinks by less than 6 and the height by less than 3, since the +
                     // 1 rounds the target up: width 12 asks for 3, width 70 for 12. "RGBa" and
                     // "RGBX" drop out, as they do from reduce_set.
                     return std::vector<ImageOp>{
                         ImageOp(ImageOp::Thumbnail{filter, im.width() / 6 + 1, im.height() / 3 + 1})};
                   },
                   without(geometry_set(), {"RGBA8/RGBa", "RGBA8/RGBX"})});
    out.push_back({"ThumbnailGrow" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The target is at least the source on both sides, so nothing shrinks, and
                     // "RGBa" and "RGBX" are admitted again.
                     return std::vector<ImageOp>{ImageOp(ImageOp::Thumbnail{filter, im.width() + 3, im.height()})};
                   },
                   geometry_set()});
    out.push_back({"Fit" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // One formula covers three situations: widths 1 and 2 grow, 3 and 4 stay as
                     // they are, and from 5 on the width shrinks (70 asks for 37). Centering away
                     // from the middle would show an offset taken from the wrong side.
                     return std::vector<ImageOp>{
                         ImageOp(ImageOp::Fit{filter, im.width() / 2 + 2, im.height() + 3, 0.05, {0.3, 0.8}})};
                   },
                   fit_set()});
    out.push_back({"Pad" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The target outgrows the source on both sides, so the filter enlarges the
                     // image before the fill goes around it.
                     return std::vector<ImageOp>{ImageOp(
                         ImageOp::Pad{filter, 0x80C83264u, im.width() + 7, im.height() * 2 + 1, {0.5, 0.25}})};
                   },
                   without(geometry_set(), {"RGBA8/RGBa"})});
    out.push_back({"PadWide" + n,
                   [filter](const Layout&, const DynamicImage& im) {
                     // The source already fills the height, so it keeps its size and 2 × width
                     // columns of fill go beside it, split unevenly by the 0.7. No colour is given
                     // here, which exercises the default fill.
                     return std::vector<ImageOp>{
                         ImageOp(ImageOp::Pad{filter, std::nullopt, im.width() * 3, im.height(), {0.7, 0.0}})};
                   },
                   without(geometry_set(), {"RGBA8/RGBa"})});
  }
  out.push_back({"FitNearest",
                 [](const Layout&, const DynamicImage& im) {
                   // One extra column and no bleed: nearly the source's own size, but still not a
                   // plain copy.
                   return std::vector<ImageOp>{
                       ImageOp(ImageOp::Fit{ResampleFilter::Nearest, im.width() + 1, im.height(), 0.0, {0.5, 0.5}})};
                 },
                 fit_set()});
  out.push_back({"PadNearestSame",
                 [](const Layout&, const DynamicImage& im) {
                   // The width matches, so the pixels are placed unscaled and the five extra rows
                   // are fill.
                   return std::vector<ImageOp>{
                       ImageOp(ImageOp::Pad{ResampleFilter::Nearest, 0x01020304u, im.width(), im.height() + 5, {0.5, 0.5}})};
                 },
                 without(geometry_set(), {"RGBA8/RGBa"})});
  return out;
}

// The parameter is an index into fit_cases, not the case itself.
class SimdDifferentialGeometryFit : public ::testing::TestWithParam<std::size_t> {};

// Checks support twice. The sweep is handed just the expected layouts, so its admitted list can
// reveal one that falls out but never an extra one; the comparison with support_admits has to
// catch that. EXPECT lets the later checks run after a failure.
TEST_P(SimdDifferentialGeometryFit, SupportTestAndBytesAgreeWithTheCpu) {
  const FitCase c = fit_cases()[GetParam()];
  EXPECT_EQ(support_admits(c.ops), c.support) << c.name;
  std::vector<std::string> admitted;
  EXPECT_TRUE(sweep(c.ops, layouts_named(c.support), {}, &admitted)) << c.name;
  EXPECT_EQ(admitted, c.support) << c.name;
}

// The range excludes its upper end and takes it from the list, so a new case is picked up without
// a change here.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialGeometryFit, ::testing::Range<std::size_t>(0, fit_cases().size()),
                         [](const auto& info) { return fit_cases()[info.param].name; });

TEST(SimdGeometryFit, ReduceValuesAndCounts) {
  // (2 + 1) × floor(2^24 / 3) >> 24 is 0, as on the CPU.
  GeoRun r = run_geo(ImageOp(ImageOp::Reduce{3, 1}), raster_of(DynamicTag::ImageLuma8, 3, 1, {0, 0, 2}), Mode("L"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->as_bytes()[0], 0);
  // Colour is weighted by alpha: the transparent black pixel adds nothing, so grey stays 255 where
  // a plain average would give 128. Alpha itself averages to (255 + 0 + 1) / 2 = 128.
  r = run_geo(ImageOp(ImageOp::Reduce{2, 1}), raster_of(DynamicTag::ImageLumaA8, 2, 1, {255, 255, 0, 0}), Mode("LA"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->as_bytes()[0], 255);
  EXPECT_EQ(r.result->as_bytes()[1], 128);
  // 20 × 4 by (2, 2): 10 × 2 outputs.
  r = run_geo(ImageOp(ImageOp::Reduce{2, 2}), raster_of(DynamicTag::ImageLuma8, 20, 4, std::vector<std::uint8_t>(80, 0)),
              Mode("L"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "vector");
  // A black raster is counted differently from a random one of the same size: 3 blocks and no tail
  // here, 2 and 4 below.
  EXPECT_EQ(r.entry.vector_blocks, 3u);
  EXPECT_EQ(r.entry.scalar_tail, 0u);
  r = run_geo(ImageOp(ImageOp::Reduce{2, 2}), random_raster(DynamicTag::ImageLuma8, 20, 4, 3), Mode("L"));
  ASSERT_TRUE(r.result);
  // Each of the two output rows holds ten pixels, one group of eight and two over, which makes 2
  // blocks and 4 tail pixels.
  EXPECT_EQ(r.entry.vector_blocks, 2u);
  EXPECT_EQ(r.entry.scalar_tail, 4u);
  // Layouts the averages do not take, and zero factors, are the CPU's.
  const DynamicImage p = random_raster(DynamicTag::ImageLuma8, 8, 8, 3);
  EXPECT_FALSE(mavrel::compute::simd_supports_op(p, ImageOp(ImageOp::Reduce{2, 2}), Mode("P")));
  EXPECT_FALSE(mavrel::compute::simd_supports_op(p, ImageOp(ImageOp::Reduce{0, 2}), Mode("L")));
  // The executor is called directly to show that it refuses by itself and does not depend on the
  // caller having asked simd_supports_op.
  auto refused = mavrel::compute::pool_simd::simd_reduce(p, ImageOp(ImageOp::Reduce{0, 2}), Mode("L"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SIMD Reduce is unsupported for the validated image layout/parameters");
}

TEST(SimdGeometryFit, ThumbnailReducesFromFourTimesTheTarget) {
  using namespace mavrel::compute::pool_simd;
  const ImageOp op(ImageOp::Thumbnail{ResampleFilter::Bicubic, 100, 100});
  const DynamicImage a = random_raster(DynamicTag::ImageLuma8, 399, 399, 4);
  GeoRun r = run_geo(op, a, Mode("L"));
  ASSERT_TRUE(r.result);
  // 399 is just under 4 × 100, so the filter runs over all 399 source rows in one stage.
  const ResizeCounts whole = driver_counts(100, 100, 399, false);
  EXPECT_EQ(r.entry.vector_blocks, whole.blocks);
  EXPECT_EQ(r.entry.scalar_tail, whole.tail);
  const DynamicImage b = random_raster(DynamicTag::ImageLuma8, 400, 400, 4);
  r = run_geo(op, b, Mode("L"));
  ASSERT_TRUE(r.result);
  // At 400 a Reduce by two comes first and leaves 200 × 200, still twice the target, for the
  // filter. The entry carries the sum of both stages.
  const ResizeCounts reduced = reduce_counts(200, 200);
  const ResizeCounts window = window_u8_counts(200, 200, 100, 100, {0, 0, 200, 200}, ResampleFilter::Bicubic);
  EXPECT_EQ(r.entry.vector_blocks, reduced.blocks + window.blocks);
  EXPECT_EQ(r.entry.scalar_tail, reduced.tail + window.tail);
  // The counts pin which road ran; this pins the bytes on both sides of the threshold.
  for (const DynamicImage* im : {&a, &b}) {
    std::vector<ImageOp> ops;
    ops.push_back(op);
    EXPECT_TRUE(same_as_cpu(ops, *im, Mode("L")));
  }
  // "I" sums without wrapping, as on the CPU: four 2^30 samples average to 2^30.
  std::vector<std::uint8_t> big;
  for (int i = 0; i < 64; ++i) {
    // Little-endian bytes of 0x40000000, which is 2^30.
    for (std::uint8_t byte : {0, 0, 0, 0x40}) big.push_back(byte);
  }
  const DynamicImage i = raster_of(DynamicTag::ImageRgba8, 8, 8, big);
  std::vector<ImageOp> ops;
  // 8 to 2 is exactly four times, so the Reduce stage runs. Its four samples sum to 2^32, which 32
  // bits would wrap to 0.
  ops.push_back(ImageOp(ImageOp::Thumbnail{ResampleFilter::Bilinear, 2, 2}));
  EXPECT_TRUE(same_as_cpu(ops, i, Mode("I")));
  r = run_geo(ops[0], i, Mode("I"));
  ASSERT_TRUE(r.result);
  // The top byte of the first sample: 0x40 for 2^30, but 0 had the sum wrapped.
  EXPECT_EQ(r.result->as_bytes()[3], 0x40);
}

TEST(SimdGeometryFit, PadAndFitRoads) {
  // Placed unchanged with rows of fill above and below: "RGBA" counts one
  // prepared fill row, other layouts nothing.
  const DynamicImage rgba = random_raster(DynamicTag::ImageRgba8, 10, 4, 1);
  const ImageOp pad(ImageOp::Pad{ResampleFilter::Bilinear, 0xFF0000FFu, 10, 9, {0.5, 0.5}});
  GeoRun r = run_geo(pad, rgba, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  // Nine rows less the four of the image leave five rows of fill, yet the counts cover just the
  // one that is prepared.
  EXPECT_EQ(r.entry.vector_blocks, 3u);
  EXPECT_EQ(r.entry.scalar_tail, 8u);
  std::vector<ImageOp> ops;
  ops.push_back(pad);
  EXPECT_TRUE(same_as_cpu(ops, rgba, Mode("RGBA")));
  r = run_geo(pad, rgba, Mode("RGBX"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.vector_blocks, 0u);
  // A fill colour is used as given.
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 4, 4, 1);
  // Centering 0 puts the 4-pixel image at the left edge, so fill starts at pixel 4, byte 12 of the
  // row.
  const ImageOp colour(ImageOp::Pad{ResampleFilter::Bilinear, 0x80C83264u, 8, 4, {0.0, 0.0}});
  r = run_geo(colour, rgb, Mode("RGB"));
  ASSERT_TRUE(r.result);
  const auto b = r.result->as_bytes();
  // Red is the lowest byte of the packed colour, then green, then blue. The top byte, 0x80, has no
  // place in an RGB raster.
  EXPECT_EQ(b[4 * 3 + 0], 0x64);
  EXPECT_EQ(b[4 * 3 + 1], 0x32);
  EXPECT_EQ(b[4 * 3 + 2], 0xC8);
  // Non-finite centering and bleed are refused; the CPU answers.
  const DynamicImage grey = random_raster(DynamicTag::ImageLuma8, 9, 9, 1);
  EXPECT_FALSE(mavrel::compute::simd_supports_op(
      grey, ImageOp(ImageOp::Pad{ResampleFilter::Bilinear, std::nullopt, 20, 9, {NAN, 0.5}}), Mode("L")));
  EXPECT_FALSE(mavrel::compute::simd_supports_op(
      grey, ImageOp(ImageOp::Fit{ResampleFilter::Bilinear, 4, 4, INFINITY, {0.5, 0.5}}), Mode("L")));
  // Fit to the source's own size with no bleed is the native copy.
  r = run_geo(ImageOp(ImageOp::Fit{ResampleFilter::Bilinear, 9, 9, 0.0, {0.5, 0.5}}), grey, Mode("L"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.entry.path, "native-copy");
  // 81 bytes are five blocks of sixteen and one byte. A partial block counts as a block and its
  // bytes also as tail, hence 6 and 1.
  EXPECT_EQ(r.entry.vector_blocks, 6u);
  EXPECT_EQ(r.entry.scalar_tail, 1u);
}

}  // namespace
