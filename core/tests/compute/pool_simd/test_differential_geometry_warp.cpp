// The SIMD Rotate and Transform against the CPU back end: every layout the
// support test admits gives the same bytes at widths 1..70 and over the
// pool, for each road (identity, right angles, nearest and bilinear turns,
// affine, perspective, quadrilateral and mesh maps), and the values and
// counts of the cases that pin them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compute/pool_simd/ops/geometry_warp.hpp"
#include "compute/pool_simd/simd_geometry_fixtures.hpp"

namespace {

using namespace simd_geometry;
using mavrel::compute::ResampleFilter;
using mavrel::compute::TransformMethod;

// An exact, case-sensitive match on the whole label, so "L8/1" and "L8/L" are different layouts.
bool has(const Labels& l, const std::string& name) { return std::find(l.begin(), l.end(), name) != l.end(); }

// Builds a rotation whose optional parts stay unset unless given. An unset centre or translation
// is passed on as unset, not as zero.
ImageOp rotate(double angle, ResampleFilter f, bool expand, std::optional<std::uint32_t> fill = std::nullopt,
               std::optional<std::array<double, 2>> center = std::nullopt,
               std::optional<std::array<double, 2>> translate = std::nullopt) {
  ImageOp::Rotate r;
  r.resample = f;
  r.expand = expand;
  r.fillcolor = fill;
  // Derived from the filter, so the flag and r.resample cannot disagree in any op built here.
  r.nearest = f == ResampleFilter::Nearest;
  r.angle = angle;
  r.center = center;
  r.translate = translate;
  return ImageOp(r);
}

// The fill is packed with the first channel in the lowest byte. The default 0x80C83264 therefore
// means 100, 50, 200 with alpha 128.
ImageOp transform(TransformMethod method, ResampleFilter f, std::uint32_t w, std::uint32_t h, std::vector<double> data,
                  std::uint32_t fill = 0x80C83264u) {
  ImageOp::Transform t;
  t.resample = f;
  t.method = method;
  t.fillcolor = fill;
  t.width = w;
  t.height = h;
  // The coefficients sit behind a shared pointer to const, so copies of the op share one list that
  // none of them can change.
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return ImageOp(t);
}

// The two lists are spot checks, not the full support set. A layout named in neither may be
// admitted or refused, and if admitted it is still compared with the CPU.
struct WarpCase {
  std::string name;
  OpsFor ops;
  std::vector<std::string> must;      // layouts the support test must admit
  std::vector<std::string> must_not;  // and must refuse
};

// Builds the whole table anew on each call. The position of an entry is its test parameter and its
// name becomes part of the test name, so names must be unique and use only characters GoogleTest
// accepts.
std::vector<WarpCase> warp_cases() {
  const auto op = [](ImageOp o) { return fixed_ops({std::move(o)}); };
  // Wraps a maker that is called with the image under test, for ops that have to be built per
  // image rather than once.
  const auto by_size = [](auto make) {
    return OpsFor([make](const Layout&, const DynamicImage& im) { return std::vector<ImageOp>{make(im)}; });
  };
  // Bicubic is admitted at 0 degrees but refused at 30. The centre and translation cases use 90
  // and 360 degrees, so a road picked from the angle alone would lose the offset and differ from
  // the CPU. Affine data is six numbers, perspective and quadrilateral data eight. The mesh list
  // is two groups of twelve, a target box followed by eight corner values, and its second box runs
  // from -3 to 20 and down to 12, past the edges of the 16 by 9 output.
  return {
      {"Rotate0", op(rotate(0, ResampleFilter::Bicubic, false)), {"L8/P", "RGBA8/I"}, {"L16/I;16"}},
      {"Rotate180", op(rotate(180, ResampleFilter::Bilinear, false)), {"L16/I;16B", "RGB8/-", "RGBA8/F"}, {"RGB8/HSV"}},
      {"Rotate90Expand", op(rotate(90, ResampleFilter::Nearest, true)), {"L16/I;16", "LA8/PA"}, {}},
      {"Rotate270Square", by_size([](const DynamicImage&) { return rotate(270, ResampleFilter::Nearest, false); }),
       {}, {}},
      {"Rotate30Nearest", op(rotate(30, ResampleFilter::Nearest, true, 0x11223344u)), {"L16/I;16", "L8/1", "RGBA8/CMYK"},
       {"RGB8/YCbCr"}},
      {"Rotate30Bilinear", op(rotate(30, ResampleFilter::Bilinear, false, 0x80C83264u)), {"RGBA8/RGBA", "LA8/LA", "RGBA8/F", "RGBA8/I"},
       {"L16/I;16"}},
      {"Rotate45BilinearExpand", op(rotate(45, ResampleFilter::Bilinear, true)), {"RGB8/RGB"}, {}},
      {"Rotate90Centre", op(rotate(90, ResampleFilter::Nearest, false, std::nullopt, std::array<double, 2>{1.5, 2.0})),
       {"L8/L"}, {}},
      {"Rotate360Moved",
       op(rotate(360, ResampleFilter::Bilinear, false, std::nullopt, std::nullopt, std::array<double, 2>{1.0, 0.0})),
       {"RGB8/RGB"}, {}},
      {"Rotate30Bicubic", op(rotate(30, ResampleFilter::Bicubic, false)), {}, {"RGB8/RGB"}},
      {"AffineNearest",
       op(transform(TransformMethod::Affine, ResampleFilter::Nearest, 23, 9, {0.9, 0.3, -1.5, -0.2, 1.1, 0.7})),
       {"L8/P", "RGBA8/I", "L16/I;16B"}, {}},
      {"AffineNearestShift",
       op(transform(TransformMethod::Affine, ResampleFilter::Nearest, 17, 5, {1.0, 0.0, -0.6, 0.0, 1.0, 0.0})),
       {"RGB8/RGB"}, {}},
      {"AffineBilinear",
       op(transform(TransformMethod::Affine, ResampleFilter::Bilinear, 13, 7, {0.7, -0.4, 2.25, 0.35, 0.8, -1.0})),
       {"RGBA8/RGBA", "L16/I;16", "L16/I;16B", "RGB8/HSV"}, {"L8/P", "RGBA8/RGBX"}},
      {"Perspective",
       op(transform(TransformMethod::Perspective, ResampleFilter::Nearest, 19, 6,
                    {1.1, 0.2, -0.5, 0.1, 0.9, 0.3, 0.01, 0.02})),
       {"RGBA8/F"}, {"L16/I;16"}},
      {"Quad",
       op(transform(TransformMethod::Quad, ResampleFilter::Nearest, 15, 8, {0.5, 0.2, 0.1, 2.8, 6.9, 2.5, 7.5, 0.1})),
       {"LA8/PA"}, {}},
      {"Mesh",
       op(transform(TransformMethod::Mesh, ResampleFilter::Nearest, 16, 9,
                    {0, 0, 8, 5, 0.1, 0.1, 0.2, 2.9, 4.0, 3.0, 4.1, 0.0, -3, 4, 20, 12, 1, 1, 1, 3, 7, 3, 7, 1})),
       {"RGB8/YCbCr"}, {}},
      {"AffineBicubic",
       op(transform(TransformMethod::Affine, ResampleFilter::Bicubic, 13, 7, {1, 0, 0, 0, 1, 0})), {}, {"RGB8/RGB"}},
  };
}

// The parameter is an index into warp_cases(), not the case itself.
class SimdDifferentialGeometryWarp : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SimdDifferentialGeometryWarp, BytesAgreeWithTheCpuOnEveryAdmittedLayout) {
  const WarpCase c = warp_cases()[GetParam()];
  // What gets compared below comes from this list and not from c.must, so a layout the support
  // test starts to admit is swept without a change to the table.
  const Labels admitted = support_admits(c.ops);
  for (const auto& l : c.must) EXPECT_TRUE(has(admitted, l)) << c.name << " " << l;
  for (const auto& l : c.must_not) EXPECT_FALSE(has(admitted, l)) << c.name << " " << l;
  // A case refused on every layout has nothing to compare, and its must_not checks have already
  // run.
  if (admitted.empty()) return;
  EXPECT_TRUE(sweep(c.ops, layouts_named(admitted))) << c.name;
}

// The range and the name generator both call warp_cases(), so a new entry is picked up without
// touching a count here.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialGeometryWarp, ::testing::Range<std::size_t>(0, warp_cases().size()),
                         [](const auto& info) { return warp_cases()[info.param].name; });

// Pins results that can be worked out by hand, along with the path and group counts an op reports,
// which a byte comparison alone would not show.
TEST(SimdGeometryWarp, ValuesAndCounts) {
  // An affine shift by −0.6: output column 0 samples −0.1, outside.
  const DynamicImage grey = random_raster(DynamicTag::ImageLuma8, 8, 3, 5);
  GeoRun r = run_geo(transform(TransformMethod::Affine, ResampleFilter::Nearest, 8, 3, {1, 0, -0.6, 0, 1, 0}, 0x4D),
                     grey, Mode("L"));
  ASSERT_TRUE(r.result);
  const auto b = r.result->as_bytes();
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(b[y * 8], 0x4D);
    // Column 1 samples 1.5 - 0.6 = 0.9, which falls in source column 0, so the row appears one
    // pixel to the right behind the fill.
    EXPECT_EQ(b[y * 8 + 1], grey.as_bytes()[y * 8]);
  }
  // The image has three rows of eight pixels. The count expected below is one block per row, so a
  // row shorter than a full group still counts as one.
  EXPECT_EQ(r.entry.path, "vector");
  // No rotation or shear: the double-precision road, 16 pixels a group.
  EXPECT_EQ(r.entry.vector_blocks, 3u);
  // A square RGB quarter turn: groups of five pixels.
  r = run_geo(rotate(90, ResampleFilter::Bilinear, false), random_raster(DynamicTag::ImageRgb8, 12, 12, 2), Mode("RGB"));
  ASSERT_TRUE(r.result);
  // A quarter turn of a square only moves pixels, so the bilinear filter asked for has nothing to
  // blend and the copy path is reported.
  EXPECT_EQ(r.entry.path, "native-copy");
  // Each row of 12 pixels holds two groups of five, which covers ten pixels, and there are 12
  // rows.
  EXPECT_EQ(r.entry.vector_blocks, 2u * 12);
  // The two pixels left in each row, 12 - 10, are handled one at a time.
  EXPECT_EQ(r.entry.scalar_tail, 2u * 12);
  // A fill colour is used as given, partial alpha included.
  const DynamicImage rgba = random_raster(DynamicTag::ImageRgba8, 20, 10, 2);
  // With expand set the canvas grows to hold the turned image, so its top left corner lies outside
  // the source and shows the fill.
  r = run_geo(rotate(30, ResampleFilter::Bilinear, true, 0x80C83264u), rgba, Mode("RGBA"));
  ASSERT_TRUE(r.result);
  const auto corner = r.result->as_bytes();
  // The bytes of 0x80C83264 from the lowest up are 0x64, 0x32, 0xC8 and 0x80. Blue stays 200
  // although alpha is 128; multiplying by alpha would give about 100.
  EXPECT_EQ(std::vector<std::uint8_t>(corner.begin(), corner.begin() + 4), (std::vector<std::uint8_t>{100, 50, 200, 128}));
  std::vector<ImageOp> ops;
  ops.push_back(rotate(30, ResampleFilter::Bilinear, true, 0x80C83264u));
  EXPECT_TRUE(same_as_cpu(ops, rgba, Mode("RGBA")));
  // "I;16" affine maps keep whole samples.
  const DynamicImage wide = random_raster(DynamicTag::ImageLuma16, 21, 9, 4);
  for (auto f : {ResampleFilter::Nearest, ResampleFilter::Bilinear}) {
    std::vector<ImageOp> t;
    // The fill needs both bytes of a sample, and it does appear: the top right output pixel
    // samples row -0.25 * 16.5 + 0.9 * 0.5 + 2.0 = -1.675, above the image.
    t.push_back(transform(TransformMethod::Affine, f, 17, 11, {0.8, 0.3, 1.2, -0.25, 0.9, 2.0}, 0xBEEF));
    EXPECT_TRUE(same_as_cpu(t, wide, Mode("I;16")));
    // Same raster and op under the other 16-bit mode, so a mix-up of the two sample layouts would
    // show here.
    EXPECT_TRUE(same_as_cpu(t, wide, Mode("I;16B")));
  }
}

TEST(SimdGeometryWarp, BadCoefficientsAngleAndSizesAreRefused) {
  using mavrel::compute::simd_supports_op;
  const DynamicImage im = random_raster(DynamicTag::ImageRgb8, 9, 7, 2);
  // Each value is tried as a coefficient, as the angle and as a centre coordinate, because every
  // one of them feeds the sampling positions.
  for (double bad : {double(NAN), double(INFINITY)}) {
    EXPECT_FALSE(simd_supports_op(im, transform(TransformMethod::Affine, ResampleFilter::Nearest, 4, 4, {1, 0, bad, 0, 1, 0}),
                                  Mode("RGB")));
    EXPECT_FALSE(simd_supports_op(im, rotate(bad, ResampleFilter::Nearest, true), Mode("RGB")));
    EXPECT_FALSE(simd_supports_op(
        im, rotate(30, ResampleFilter::Nearest, true, std::nullopt, std::array<double, 2>{bad, 1.0}), Mode("RGB")));
  }
  // A zero target width is refused even though the coefficients are a valid identity.
  EXPECT_FALSE(simd_supports_op(im, transform(TransformMethod::Affine, ResampleFilter::Nearest, 0, 4, {1, 0, 0, 0, 1, 0}),
                                Mode("RGB")));
  // Five coefficients where an affine map needs six.
  EXPECT_FALSE(simd_supports_op(im, transform(TransformMethod::Affine, ResampleFilter::Nearest, 4, 4, {1, 0, 0, 0, 1}),
                                Mode("RGB")));
  using namespace mavrel::compute::pool_simd;
  // From here the executors are called directly, without asking the support test first, so they
  // must refuse bad input themselves. Three numbers cannot form one mesh group of twelve.
  auto out = simd_transform(im, transform(TransformMethod::Mesh, ResampleFilter::Nearest, 4, 4, {1, 2, 3}), Mode("RGB"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "SIMD Transform is unsupported for the validated image layout/parameters");
  auto bicubic = simd_rotate(im, rotate(30, ResampleFilter::Bicubic, false), Mode("RGB"));
  ASSERT_FALSE(bicubic);
  EXPECT_EQ(bicubic.error().text(), "SIMD Rotate is unsupported for the validated image layout/parameters");
  // An op of another kind gets its own message, distinct from the one for unsupported parameters.
  auto wrong = simd_rotate(im, ImageOp(ImageOp::Flip{}), Mode("RGB"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected Rotate op");
  // A target beyond the pixel limit is the CPU's DimensionError, before any
  // allocation.
  auto huge = simd_transform(im, transform(TransformMethod::Affine, ResampleFilter::Nearest, 65536, 8192, {1, 0, 0, 0, 1, 0}),
                             Mode("RGB"));
  ASSERT_FALSE(huge);
  // 65536 * 8192 is 536870912, twice the limit. Only the part of the message that names the limit
  // is matched.
  EXPECT_NE(huge.error().text().find("exceeds MAX_PIXELS (268435456)"), std::string::npos) << huge.error().text();
}

}  // namespace

namespace {

// A geometry chain through automatic routing: the SIMD back end is chosen,
// runs every operation and gives the CPU's bytes.
TEST(SimdDifferentialGeometryChain, RoutedToSimdWithTheCpusBytes) {
  using namespace simd_geometry;
  // The ops run in this order, each on the result of the one before. The expanded turn makes 301
  // by 207 into roughly 365 by 330, and the quarter turn swaps those sides, so the crop lies well
  // inside its input.
  std::vector<ImageOp> ops;
  ops.push_back(ImageOp(ImageOp::Resize{ResampleFilter::Bicubic, 301, 207}));
  ops.push_back(rotate(30, ResampleFilter::Bilinear, true, 0x80C83264u));
  ops.push_back(ImageOp(ImageOp::Transpose{mavrel::compute::TransposeMethod::Rotate90}));
  ops.push_back(ImageOp(ImageOp::Crop{3, 5, 200, 150}));
  ops.push_back(ImageOp(ImageOp::Reduce{2, 3}));
  ops.push_back(ImageOp(ImageOp::Offset{7, -3}));
  // Three and four channels are both routed with no mode given.
  for (DynamicTag tag : {DynamicTag::ImageRgb8, DynamicTag::ImageRgba8}) {
    const DynamicImage im = random_raster(tag, 640, 480, 8);
    EXPECT_TRUE(routed_same_as_cpu(ops, im, std::nullopt)) << static_cast<int>(tag);
  }
}

}  // namespace
