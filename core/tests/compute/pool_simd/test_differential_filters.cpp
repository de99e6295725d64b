// The convolution, rank and blur filters of the SIMD back end against the
// CPU back end: the layouts the support test admits, the same bytes on every
// one of them (kernels, window sizes 1 to 15 and beyond, radii 0.5 to 20 and
// past the image), the values, labels and counts of single cases, and the
// refusals that send a record to the CPU back end.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_simd/ops/blur.hpp"
#include "compute/pool_simd/ops/filter.hpp"
#include "compute/pool_simd/ops/rank.hpp"
#include "compute/pool_simd/simd_harness.hpp"

namespace {

using namespace simd_harness;
using mavrel::CoreError;
using mavrel::compute::ImageOp;
using Labels = std::vector<std::string>;

// Wraps nine weights as a record. The scale divides the weighted sum and the offset is added
// afterwards: nine ones on samples of 100 with scale 9 and offset 10 give 900 / 9 + 10 = 110.
ImageOp f3(std::array<float, 9> k, float scale, float offset) { return ImageOp(ImageOp::Filter3x3{k, scale, offset}); }
ImageOp f5(std::array<float, 25> k, float scale, float offset) {
  return ImageOp(ImageOp::Filter5x5{k, scale, offset});
}
std::array<float, 25> f5_all(float v) {
  std::array<float, 25> k{};
  k.fill(v);
  return k;
}
// The outer product of 1 4 6 4 1 with itself. Each row factor sums to 16, so the 25 weights sum to
// 256, which is why the callers pass a scale of 256: a uniform image then keeps its values.
std::array<float, 25> f5_binomial() {
  static constexpr float B[5] = {1, 4, 6, 4, 1};
  std::array<float, 25> k{};
  for (std::size_t i = 0; i < 25; ++i) k[i] = B[i / 5] * B[i % 5];
  return k;
}
// Weights of both signs without symmetry, so a flipped or transposed kernel would change the
// result. i * 7 % 11 runs through 0 to 10, giving factors of -4 to 6: i = 0 gives -1.48 and i = 1
// gives 3 * 0.37 = 1.11.
std::array<float, 25> f5_mixed() {
  std::array<float, 25> k{};
  // The remainder is cast to int before 4 is taken off, since the unsigned subtraction would wrap
  // for remainders below 4.
  for (std::size_t i = 0; i < 25; ++i) k[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 4) * 0.37f;
  return k;
}

// Each label is storage, slash, mode, with "-" for no mode. The sweep test compares whole vectors,
// so the order here must be the order in which the sweep reports its layouts, not just the same
// set.
Labels filter_labels() {
  return {"L8/-",     "L8/1",     "L8/L",       "LA8/-",   "LA8/LA",     "LA8/PA",     "RGB8/-",     "RGB8/RGB",
          "RGB8/HSV", "RGB8/YCbCr", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX", "RGBA8/CMYK"};
}
// Takes the list by value, so the caller's list stays as it was. The extra label lands last, and
// that position matters to the ordered comparison.
Labels plus_label(Labels l, const std::string& extra) {
  l.push_back(extra);
  return l;
}
// Shorter than the list for the other filters: "PA", "HSV", "YCbCr" and "CMYK" are absent, so a
// blur on those modes is expected to be refused by the support test.
Labels blur_labels() {
  return {"L8/-",   "L8/L",    "LA8/-",      "LA8/LA",     "RGB8/-",
          "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA", "RGBA8/RGBa", "RGBA8/RGBX"};
}

// One row of the sweep. The name becomes part of a GoogleTest test name, so it must be unique and
// hold only letters, digits and underscores; a radius of 0.5 is therefore spelled "0Point5".
struct FilterCase {
  std::string name;
  ImageOp op;
  Labels admitted;
  SweepOptions options{};
};

std::vector<FilterCase> filter_cases() {
  // On four-byte storage the convolutions also take "I", one 32-bit integer per pixel, while the
  // rank filters also take "F", one float per pixel. Neither list has the other's extra label.
  const Labels conv = plus_label(filter_labels(), "RGBA8/I");
  const Labels rank_f = plus_label(filter_labels(), "RGBA8/F");
  // Height 1 has no interior row for either kernel size. Height 3 has one for 3 × 3 and none for 5
  // × 5, and height 6 has four and two, so both the copied and the computed rows are reached.
  const SweepOptions tall{.heights = {1, 3, 6}};
  // At height 4 a window of 7 or more crosses the top or bottom edge on every row, so even this
  // reduced sweep exercises the edge handling throughout.
  const SweepOptions small{.max_width = 24, .heights = {1, 4}};
  // Rank windows up to 9 expect the "F" label and wider ones do not: Max9 uses rank_f, Max11 the
  // plain list. A weight of 3e38 times a sample of 2 already passes the largest float, about
  // 3.4e38. A box radius of 4,000,000,000 fits an unsigned 32-bit integer, but twice that does
  // not, and 1e30 fits no 64-bit integer, so these rows would expose a radius that is not limited
  // to the image before integer arithmetic.
  std::vector<FilterCase> cases = {
      {"Filter3x3Mixed", f3({1, -2, 3, 0.5f, 4, -1.25f, 2, 0, 1}, 3.7f, 2.25f), conv, tall},
      {"Filter3x3Negative", f3({-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, -20), conv, tall},
      {"Filter3x3Binomial", f3({1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0), conv, tall},
      {"Filter3x3OnesScale9Offset10", f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 10), conv, tall},
      {"Filter3x3HugeWeights", f3({3e38f, -3e38f, 3e38f, 1, 1, 1, 1, 1, 1}, 1e-3f, 0), conv, small},
      {"Filter5x5Mixed", f5(f5_mixed(), 2.9f, -3.5f), conv, tall},
      {"Filter5x5Box", f5(f5_all(1), 25, 0), conv, tall},
      {"Filter5x5Binomial", f5(f5_binomial(), 256, 0), conv, tall},
      {"Filter5x5OnesOffset10", f5(f5_all(1), 25, 10), conv, tall},
      {"Median1", ImageOp(ImageOp::MedianFilter{1}), rank_f},
      {"Median3", ImageOp(ImageOp::MedianFilter{3}), rank_f},
      {"Median5", ImageOp(ImageOp::MedianFilter{5}), rank_f},
      {"Median7", ImageOp(ImageOp::MedianFilter{7}), rank_f, small},
      {"Median9", ImageOp(ImageOp::MedianFilter{9}), rank_f, small},
      {"Median15", ImageOp(ImageOp::MedianFilter{15}), filter_labels(), small},
      {"Rank3Of1", ImageOp(ImageOp::RankFilter{3, 1}), rank_f},
      {"Rank3Of0", ImageOp(ImageOp::RankFilter{3, 0}), rank_f},
      {"Rank5Of20", ImageOp(ImageOp::RankFilter{5, 20}), rank_f},
      {"Rank13Of100", ImageOp(ImageOp::RankFilter{13, 100}), filter_labels(), small},
      {"Max3", ImageOp(ImageOp::MaxFilter{3}), rank_f},
      {"Max9", ImageOp(ImageOp::MaxFilter{9}), rank_f},
      {"Max11", ImageOp(ImageOp::MaxFilter{11}), filter_labels()},
      {"Max101PastTheImage", ImageOp(ImageOp::MaxFilter{101}), filter_labels()},
      {"Min1", ImageOp(ImageOp::MinFilter{1}), rank_f},
      {"Min5", ImageOp(ImageOp::MinFilter{5}), rank_f},
      {"Min31", ImageOp(ImageOp::MinFilter{31}), filter_labels()},
      {"BoxBlur1", ImageOp(ImageOp::BoxBlur{1}), blur_labels()},
      {"BoxBlur2", ImageOp(ImageOp::BoxBlur{2}), blur_labels()},
      {"BoxBlur7", ImageOp(ImageOp::BoxBlur{7}), blur_labels()},
      {"BoxBlur20", ImageOp(ImageOp::BoxBlur{20}), blur_labels()},
      {"BoxBlurPastTheImage", ImageOp(ImageOp::BoxBlur{5000}), blur_labels()},
      {"BoxBlurHugeRadius", ImageOp(ImageOp::BoxBlur{4'000'000'000u}), blur_labels(), small},
      {"BoxBlurXYHalf", ImageOp(ImageOp::BoxBlurXY{0.5f, 0.5f, 1}), blur_labels()},
      {"BoxBlurXY1And2", ImageOp(ImageOp::BoxBlurXY{1, 2, 1}), blur_labels()},
      {"BoxBlurXY0And2", ImageOp(ImageOp::BoxBlurXY{0, 2, 1}), blur_labels()},
      {"BoxBlurXY1Point5TwoPasses", ImageOp(ImageOp::BoxBlurXY{1.5f, 1.5f, 2}), blur_labels()},
      {"BoxBlurXY20And0Point5", ImageOp(ImageOp::BoxBlurXY{20, 0.5f, 3}), blur_labels()},
      {"BoxBlurXYPastTheImage", ImageOp(ImageOp::BoxBlurXY{3e9f, 1e30f, 2}), blur_labels(), small},
      {"Gaussian0Point5", ImageOp(ImageOp::GaussianBlur{0.5f}), blur_labels()},
      {"Gaussian1", ImageOp(ImageOp::GaussianBlur{1}), blur_labels()},
      {"Gaussian1Point5", ImageOp(ImageOp::GaussianBlur{1.5f}), blur_labels()},
      {"Gaussian2", ImageOp(ImageOp::GaussianBlur{2}), blur_labels()},
      {"GaussianMinus2", ImageOp(ImageOp::GaussianBlur{-2}), blur_labels()},
      {"Gaussian2Point45", ImageOp(ImageOp::GaussianBlur{2.449f}), blur_labels()},
      {"Gaussian3", ImageOp(ImageOp::GaussianBlur{3}), blur_labels()},
      {"Gaussian7", ImageOp(ImageOp::GaussianBlur{7}), blur_labels()},
      {"Gaussian20", ImageOp(ImageOp::GaussianBlur{20}), blur_labels()},
      {"GaussianPastTheImage", ImageOp(ImageOp::GaussianBlur{1e12f}), blur_labels(), small},
  };
  return cases;
}

// The parameter is an index into filter_cases(), not the case itself, so the table can be rebuilt
// wherever a case or its name is needed.
class SimdDifferentialFilters : public ::testing::TestWithParam<std::size_t> {};

// Every layout the support test admits gives the CPU's bytes, at widths
// 1..70 (fewer for the large windows) and once over the pool.
TEST_P(SimdDifferentialFilters, SameBytesAsTheCpuOnEveryAdmittedLayout) {
  // The case must be copied: the vector is a temporary that is gone at the end of this statement,
  // and a reference into it would dangle.
  const FilterCase c = filter_cases()[GetParam()];
  Labels admitted;
  EXPECT_TRUE(sweep(std::vector<ImageOp>{c.op}, layouts(), c.options, &admitted)) << c.name;
  // The byte comparison covers admitted layouts only, so a layout that stopped being admitted
  // would drop out of it unnoticed. Comparing the collected labels with the expected list catches
  // that, and a newly admitted layout too.
  EXPECT_EQ(admitted, c.admitted) << c.name;
}

// The range ends at the size of the table, so a new row there becomes a test without a change
// here. The lambda turns the index back into the row's name.
INSTANTIATE_TEST_SUITE_P(Kinds, SimdDifferentialFilters, ::testing::Range<std::size_t>(0, filter_cases().size()),
                         [](const auto& info) { return filter_cases()[info.param].name; });

// A record on a raster through the SIMD batch executor, with the one
// telemetry entry it leaves.
struct FilterRun {
  DynamicImage image;
  EntryView entry;
};

// Calls the SIMD executor directly instead of going through routing, so the path and counts belong
// to that back end. Failures are thrown because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value; the uncaught exception fails the calling test.
FilterRun run_filter_once(const ImageOp& op, const DynamicImage& image, Mode mode = std::nullopt) {
  const std::vector<ImageOp> ops = {op};
  TelemetryOn on;
  // Clears what earlier runs recorded, so that the check for exactly one entry below speaks of
  // this run alone. The reset has to come before the pipeline call and the take after it.
  mavrel::compute::reset_operation_telemetry();
  auto out = mavrel::compute::pool_simd::run_simd_pipeline(ops, image, mode);
  if (!out) throw std::runtime_error(out.error().text());
  const auto entries = entries_of(mavrel::compute::take_pipeline_telemetry());
  if (entries.size() != 1) throw std::runtime_error("expected one telemetry entry");
  return {std::move(*out), entries[0]};
}

// Sets each sample of each channel to v, alpha included. The width is widened to size_t first, so
// the product of the dimensions is not formed in 32 bits.
DynamicImage flat_image(std::size_t channels, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return pool_cpu_test::bytes_image(channels, w, h, std::vector<std::uint8_t>(std::size_t{w} * h * channels, v));
}

TEST(SimdFilters, UniformImagesTakeTheShortcutsWithTheCpuValues) {
  // Ones, scale 9, offset 10 on 100: 110 inside, 100 on the border.
  for (std::size_t c : {1u, 3u}) {
    // The kernel changes a uniform image, so a plain copy would be wrong. At 100 pixels the
    // small-image shortcut applies, which shows as "scalar-control" with no vector blocks.
    const FilterRun r = run_filter_once(f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 10), flat_image(c, 10, 10, 100));
    EXPECT_EQ(r.entry.path, "scalar-control");
    EXPECT_EQ(r.entry.vector_blocks, 0u);
    const auto b = r.image.as_bytes();
    for (std::uint32_t y = 0; y < 10; ++y) {
      for (std::uint32_t x = 0; x < 10; ++x) {
        // A 3 × 3 window fits only from 1 to 8 in each direction of a 10 × 10 image. The frame of
        // one pixel around that keeps the source value.
        const bool inside = x >= 1 && x <= 8 && y >= 1 && y <= 8;
        for (std::size_t k = 0; k < c; ++k) ASSERT_EQ(b[(y * 10 + x) * c + k], inside ? 110 : 100) << x << "," << y;
      }
    }
    EXPECT_EQ(r.image, pool_cpu_test::ok_image(mavrel::compute::pool_cpu::run_cpu_pipeline(
                           std::vector<ImageOp>{f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 10)}, flat_image(c, 10, 10, 100),
                           std::nullopt)));
  }
  // The identity kernel on a uniform image: a copy (300 bytes: 18 blocks, 12).
  const FilterRun same = run_filter_once(f3({0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0), flat_image(3, 10, 10, 77));
  EXPECT_EQ(same.entry.path, "native-copy");
  EXPECT_EQ(same.entry.vector_blocks, 18u);
  EXPECT_EQ(same.entry.scalar_tail, 12u);
  EXPECT_EQ(same.image, flat_image(3, 10, 10, 77));
  // 4,097 pixels are past the shortcut: the vector path, same values.
  const FilterRun wide = run_filter_once(f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 10), flat_image(1, 4097, 1, 100));
  EXPECT_EQ(wide.entry.path, "native-copy");  // one row: the kernel does not fit
  // 241 × 17 is 4,097 pixels, one more than 64 × 64, and unlike the single row above it has an
  // interior, 239 × 15, for the kernel to work on.
  const FilterRun big = run_filter_once(f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 10), flat_image(1, 241, 17, 100));
  EXPECT_EQ(big.entry.path, "vector");
  // Fifteen interior rows, each of 239 samples: at eight a step that is 29.9, rounded up to 30.
  EXPECT_EQ(big.entry.vector_blocks, 15u * 30u);
  // Row 1, column 1: the first interior pixel, 100 + 10.
  EXPECT_EQ(big.image.as_bytes()[241 + 1], 110);
  // 5×5: ones over 25 with offset 10 changes a uniform image: the general path.
  const FilterRun g5 = run_filter_once(f5(f5_all(1), 25, 10), flat_image(1, 10, 10, 100));
  EXPECT_EQ(g5.entry.path, "vector");
  // The interior is 6 × 6, and the count equals one step for each of its six rows.
  EXPECT_EQ(g5.entry.vector_blocks, 6u);
  // Row 2, column 2 is the first pixel whose 5 × 5 window fits. Row 1, checked next, lies in the
  // frame of two pixels that keeps the source value.
  EXPECT_EQ(g5.image.as_bytes()[2 * 10 + 2], 110);
  EXPECT_EQ(g5.image.as_bytes()[1 * 10 + 2], 100);
  // The weights sum to the scale and the offset is 0, so a uniform image comes back unchanged. The
  // copy is expected even at 40,000 pixels, far past the size at which the 3 × 3 kernel with an
  // offset left its shortcut.
  const FilterRun id5 = run_filter_once(f5(f5_binomial(), 256, 0), flat_image(2, 200, 200, 9));
  EXPECT_EQ(id5.entry.path, "native-copy");
}

// Dividing by 25 never lands on a half, so the four sums sit just either side of one: 12 / 25 =
// 0.48 gives 0, 13 / 25 = 0.52 gives 1, 37 / 25 = 1.48 gives 1 and 38 / 25 = 1.52 gives 2.
TEST(SimdFilters, BoxKernelSumsRoundToTheNearest) {
  // The centre window of a 5 × 5 "L" image sums to S: 12, 13, 37, 38 give
  // 0, 1, 1, 2.
  const std::pair<std::uint8_t, std::uint8_t> sums[] = {{12, 0}, {13, 1}, {37, 1}, {38, 2}};
  for (const auto& [s, expected] : sums) {
    std::vector<std::uint8_t> b(25, 0);
    // One non-zero corner sample makes the window sum equal to s. Index 12, read below, is row 2,
    // column 2, the only pixel with a full window.
    b[0] = s;
    const FilterRun r = run_filter_once(f5(f5_all(1), 25, 0), pool_cpu_test::bytes_image(1, 5, 5, b));
    EXPECT_EQ(r.image.as_bytes()[12], expected) << int{s};
    EXPECT_EQ(r.entry.path, "vector");
    // The path is still "vector" though the single interior pixel is too few for a step: it is
    // counted in the tail instead.
    EXPECT_EQ(r.entry.vector_blocks, 0u);
    EXPECT_EQ(r.entry.scalar_tail, 1u);
  }
}

// Fixes the telemetry of one raster per row and also compares each image with the CPU's, so a
// change of step width or tail handling shows here even when the pixels stay right.
TEST(SimdFilters, CountsOfTheConvolutionRows) {
  struct Count {
    std::string name;
    ImageOp op;
    DynamicImage image;
    Mode mode;
    std::string path;
    std::uint64_t blocks;
    std::uint64_t tail;
  };
  const ImageOp mixed3 = f3({1, -2, 3, 0.5f, 4, -1.25f, 2, 0, 1}, 3.7f, 2.25f);
  const ImageOp mixed5 = f5(f5_mixed(), 2.9f, -3.5f);
  // Only interior pixels count. "L" at width 20 and height 5 has 3 rows of 18 samples, eight a
  // step rounded up, so 3 × 3 = 9 and no tail. The binomial at width 30 and height 6 has 2 rows of
  // 26: three steps of eight and two single pixels each, so 6 and 4. Where the kernel does not
  // fit, the counts are those of a copy in 16-byte blocks: 2 × 100 bytes are 12 blocks and 8
  // bytes. The "LA" and "PA" rows share one raster but differ in counts, so the mode alone selects
  // the path.
  Count counts[] = {
      // Interior columns 1..4 in one step of four, 5..7 one by one.
      {"3x3 I width 9", mixed3, random_raster(DynamicTag::ImageRgba8, 9, 6, 1), "I", "vector", 4, 12},
      {"3x3 RGBA width 5", mixed3, random_raster(DynamicTag::ImageRgba8, 5, 4, 2), std::nullopt, "vector", 4, 0},
      {"3x3 RGB width 10", mixed3, random_raster(DynamicTag::ImageRgb8, 10, 4, 3), std::nullopt, "vector", 6, 0},
      {"3x3 L width 20", mixed3, random_raster(DynamicTag::ImageLuma8, 20, 5, 4), std::nullopt, "vector", 9, 0},
      {"3x3 LA binomial", f3({1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0), random_raster(DynamicTag::ImageLumaA8, 19, 5, 5),
       "LA", "vector", 9, 0},
      {"3x3 2 x 100", mixed3, random_raster(DynamicTag::ImageLuma8, 2, 100, 6), std::nullopt, "native-copy", 12, 8},
      {"3x3 1 x 1 RGB", mixed3, random_raster(DynamicTag::ImageRgb8, 1, 1, 7), std::nullopt, "native-copy", 0, 3},
      {"5x5 I width 13", mixed5, random_raster(DynamicTag::ImageRgba8, 13, 7, 8), "I", "vector", 6, 0},
      {"5x5 RGBA width 7", mixed5, random_raster(DynamicTag::ImageRgba8, 7, 6, 9), std::nullopt, "vector", 4, 0},
      {"5x5 RGB width 14", mixed5, random_raster(DynamicTag::ImageRgb8, 14, 5, 10), std::nullopt, "vector", 6, 0},
      {"5x5 LA binomial", f5(f5_binomial(), 256, 0), random_raster(DynamicTag::ImageLumaA8, 23, 6, 11), "LA",
       "vector", 4, 6},
      {"5x5 PA binomial", f5(f5_binomial(), 256, 0), random_raster(DynamicTag::ImageLumaA8, 23, 6, 11), "PA",
       "vector", 10, 0},
      {"5x5 4 x 100", mixed5, random_raster(DynamicTag::ImageRgb8, 4, 100, 12), std::nullopt, "native-copy", 75, 0},
      // The exact twins: one step of eight and no tail at width 12; seven
      // pixels one by one at width 11.
      {"5x5 L box width 12", f5(f5_all(1), 25, 0), random_raster(DynamicTag::ImageLuma8, 12, 7, 13), std::nullopt,
       "vector", 3, 0},
      {"5x5 L box width 11", f5(f5_all(1), 25, 0), random_raster(DynamicTag::ImageLuma8, 11, 7, 14), "L", "vector", 0,
       21},
      {"5x5 L binomial width 30", f5(f5_binomial(), 256, 0), random_raster(DynamicTag::ImageLuma8, 30, 6, 15),
       std::nullopt, "vector", 6, 4},
  };
  for (Count& c : counts) {
    const FilterRun r = run_filter_once(c.op, c.image, c.mode);
    EXPECT_EQ(r.entry.path, c.path) << c.name;
    EXPECT_EQ(r.entry.vector_blocks, c.blocks) << c.name;
    EXPECT_EQ(r.entry.scalar_tail, c.tail) << c.name;
    // The CPU gets the same record, raster and mode, so the mode's reading of the bytes is the
    // same on both sides.
    auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(std::vector<ImageOp>{c.op}, c.image, c.mode);
    ASSERT_TRUE(cpu) << c.name;
    EXPECT_EQ(r.image, *cpu) << c.name;
  }
  // The exact twins' scalar reference counts every interior pixel.
  {
    const DynamicImage l = random_raster(DynamicTag::ImageLuma8, 30, 6, 15);
    const FilterRun vector = run_filter_once(f5(f5_binomial(), 256, 0), l, std::nullopt);
    // The vector run has to come before the cap. The cap lasts to the end of this block, which
    // keeps it away from the "I" check that follows.
    mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
    const FilterRun scalar = run_filter_once(f5(f5_binomial(), 256, 0), l, std::nullopt);
    EXPECT_EQ(scalar.image, vector.image);
    EXPECT_EQ(scalar.entry.path, "scalar");
    EXPECT_EQ(scalar.entry.vector_blocks, 0u);
    // Two interior rows of 26 pixels. The vector run splits the same 52 into 6 steps of eight and
    // 4 single pixels.
    EXPECT_EQ(scalar.entry.scalar_tail, 2u * 26u);
  }
  // A uniform "I" image the identity kernel keeps: a copy, "scalar-control".
  std::vector<std::uint8_t> words(4 * 36);
  for (std::size_t i = 0; i < 36; ++i) {
    // This is 2 to the power 23, which a float holds exactly, so a trip through single precision
    // would not change it.
    const std::int32_t v = 8'388'608;
    std::memcpy(words.data() + 4 * i, &v, 4);
  }
  std::array<float, 25> identity{};
  // Index 12 is the centre of the 25 weights, so with scale 1 and offset 0 each pixel maps to
  // itself.
  identity[12] = 1;
  const FilterRun keep = run_filter_once(f5(identity, 1, 0), pool_cpu_test::bytes_image(4, 6, 6, words), "I");
  EXPECT_EQ(keep.entry.path, "scalar-control");
  EXPECT_EQ(keep.image.as_bytes().size(), words.size());
  EXPECT_EQ(std::memcmp(keep.image.as_bytes().data(), words.data(), words.size()), 0);
}

TEST(SimdFilters, ConvolutionRefusals) {
  const ImageOp mixed3 = f3({1, -2, 3, 0.5f, 4, -1.25f, 2, 0, 1}, 3.7f, 2.25f);
  struct Refused {
    std::string name;
    ImageOp op;
    DynamicImage image;
    Mode mode;
  };
  // Each row pairs a storage with a mode that the convolutions do not take. "I" needs four bytes
  // per pixel, so it is refused on three-channel storage although it is admitted on four-channel
  // storage.
  Refused refused[] = {
      {"I;16", mixed3, random_raster(DynamicTag::ImageLuma16, 8, 8, 1), "I;16"},
      {"F", mixed3, random_raster(DynamicTag::ImageRgba8, 8, 8, 2), "F"},
      {"P", mixed3, random_raster(DynamicTag::ImageLuma8, 8, 8, 3), "P"},
      {"I in RGB storage", mixed3, random_raster(DynamicTag::ImageRgb8, 8, 8, 4), "I"},
      {"5x5 on float storage", f5(f5_mixed(), 1, 0), random_raster(DynamicTag::ImageRgb32F, 8, 8, 5), std::nullopt},
  };
  for (Refused& r : refused) {
    // Fetches the registered executor and calls it without asking the support test first, so the
    // executor's own refusal is what gets checked.
    auto fn = mavrel::compute::op_kind(r.op.kind()).simd;
    ASSERT_NE(fn, nullptr);
    auto out = fn(r.image, r.op, r.mode);
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::NotImplementedError) << r.name;
    const std::string name = r.op.kind() == mavrel::compute::ImageOpKind::Filter3x3 ? "Filter3x3" : "Filter5x5";
    EXPECT_EQ(out.error().message(), "SIMD " + name + " is unsupported for the validated image layout/parameters");
    // The support test must agree with the executor; if it said yes here, a record could be sent
    // to a back end that turns it down.
    EXPECT_FALSE(mavrel::compute::simd_supports_op(r.image, r.op, r.mode)) << r.name;
  }
  // The support test refuses what the weights make undefined.
  const DynamicImage l = random_raster(DynamicTag::ImageLuma8, 8, 8, 6);
  const float inf = std::numeric_limits<float>::infinity();
  // An infinite weight times a zero sample is NaN, and a scale of 0 would divide by zero. An
  // infinite offset, tried last, is admitted.
  EXPECT_FALSE(mavrel::compute::simd_supports_op(l, f3({1, 1, 1, 1, inf, 1, 1, 1, 1}, 9, 0), std::nullopt));
  EXPECT_FALSE(mavrel::compute::simd_supports_op(l, f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0), std::nullopt));
  EXPECT_TRUE(mavrel::compute::simd_supports_op(l, f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, inf), std::nullopt));
  // Another kind's record.
  auto wrong = mavrel::compute::pool_simd::simd_filter_5x5(l, mixed3, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected Filter5x5 op");
  // Negative "I" sums are stored as 0, large ones as 2,147,483,647.
  std::vector<std::uint8_t> words(4 * 25);
  for (std::size_t i = 0; i < 25; ++i) {
    const std::int32_t v = static_cast<std::int32_t>(i * 1000);
    std::memcpy(words.data() + 4 * i, &v, 4);
  }
  const DynamicImage i_image = pool_cpu_test::bytes_image(4, 5, 5, words);
  // The window around row 1, column 1 covers indices 0, 1, 2, 5, 6, 7, 10, 11 and 12, which sum to
  // 54, so 54,000. Divided by -1 that is negative and is stored as 0; divided by 1e-6 it is about
  // 5.4e10, past the 32-bit range, and is stored as the maximum.
  for (const auto& [scale, expected] : {std::pair{-1.0f, 0}, std::pair{1e-6f, 2'147'483'647}}) {
    const FilterRun r = run_filter_once(f3({1, 1, 1, 1, 1, 1, 1, 1, 1}, scale, 0), i_image, "I");
    std::int32_t v = 0;
    // Pixel 6 is row 1, column 1 of the five-wide image, at four bytes per pixel.
    std::memcpy(&v, r.image.as_bytes().data() + 4 * 6, 4);
    EXPECT_EQ(v, expected);
  }
}

TEST(SimdFilters, RankCountsLabelsAndRefusals) {
  struct Count {
    std::string name;
    ImageOp op;
    DynamicImage image;
    Mode mode;
    std::string path;
    std::uint64_t blocks;
  };
  // Byte rows take 16 samples of one channel a step, rounded up: 17 wide is 2 steps, 33 wide is 3,
  // 65 wide is 5. Floats take eight, so 9 wide is 2. The uniform copy still applies at 64 × 64,
  // 12,288 bytes in 768 blocks, but not at 65 × 64. Window 1 on zeros is a copy at 200 × 200 as
  // well.
  Count counts[] = {
      {"Max 3 RGBA 33 wide", ImageOp(ImageOp::MaxFilter{3}), random_raster(DynamicTag::ImageRgba8, 33, 5, 1),
       std::nullopt, "vector", 2 * 5 * 4 * 3},
      {"Median 3 17 wide", ImageOp(ImageOp::MedianFilter{3}), random_raster(DynamicTag::ImageLumaA8, 17, 3, 2), "LA",
       "vector", 3 * 2 * 2},
      {"Rank 9 of 80 F 9 wide", ImageOp(ImageOp::RankFilter{9, 80}), random_raster(DynamicTag::ImageRgba8, 9, 4, 3),
       "F", "vector", 4 * 2},
      {"Max 1 zero 200 x 200", ImageOp(ImageOp::MaxFilter{1}), flat_image(1, 200, 200, 0), std::nullopt, "native-copy",
       2500},
      {"Median uniform 64 x 64 RGB", ImageOp(ImageOp::MedianFilter{5}), flat_image(3, 64, 64, 5), std::nullopt,
       "native-copy", 768},
      {"Median uniform 65 x 64 RGB", ImageOp(ImageOp::MedianFilter{5}), flat_image(3, 65, 64, 5), std::nullopt,
       "vector", 64 * 3 * 5},
      {"Median uniform F", ImageOp(ImageOp::MedianFilter{3}), flat_image(4, 100, 100, 0x41), "F", "native-identity", 0},
  };
  for (Count& c : counts) {
    const FilterRun r = run_filter_once(c.op, c.image, c.mode);
    EXPECT_EQ(r.entry.path, c.path) << c.name;
    EXPECT_EQ(r.entry.vector_blocks, c.blocks) << c.name;
    auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(std::vector<ImageOp>{c.op}, c.image, c.mode);
    ASSERT_TRUE(cpu) << c.name;
    EXPECT_EQ(r.image, *cpu) << c.name;
  }
  const std::string rank_text = "SIMD MedianFilter/RankFilter is unsupported for the validated image layout/parameters";
  struct Refused {
    ImageOp op;
    DynamicImage image;
    Mode mode;
    std::string text;
  };
  const DynamicImage l = random_raster(DynamicTag::ImageLuma8, 12, 12, 4);
  const DynamicImage f = random_raster(DynamicTag::ImageRgba8, 12, 12, 5);
  // These mark the limits: a median window of 17 where the sweep admits 15, even windows, and a
  // rank outside the window, as 3 × 3 has ranks 0 to 8 and 9 × 9 has 0 to 80. 65,537 is odd, so
  // its size alone refuses it. On "F" the largest window is 9, and a maximum of 11 answers with
  // the text of the rank filters rather than its own.
  Refused refused[] = {
      {ImageOp(ImageOp::MedianFilter{17}), l.clone(), std::nullopt, rank_text},
      {ImageOp(ImageOp::MedianFilter{4}), l.clone(), std::nullopt, rank_text},
      {ImageOp(ImageOp::RankFilter{3, 9}), l.clone(), std::nullopt, rank_text},
      {ImageOp(ImageOp::MaxFilter{4}), l.clone(), std::nullopt,
       "SIMD MaxFilter is unsupported for the validated image layout/parameters"},
      {ImageOp(ImageOp::MinFilter{3}), l.clone(), "P", "SIMD MinFilter is unsupported for the validated image layout/parameters"},
      {ImageOp(ImageOp::MaxFilter{3}), f.clone(), "I", "SIMD MaxFilter is unsupported for the validated image layout/parameters"},
      {ImageOp(ImageOp::MaxFilter{11}), f.clone(), "F", rank_text},
      {ImageOp(ImageOp::RankFilter{9, 81}), f.clone(), "F", rank_text},
      {ImageOp(ImageOp::MedianFilter{3}), random_raster(DynamicTag::ImageLuma16, 8, 8, 6), std::nullopt, rank_text},
      {ImageOp(ImageOp::MaxFilter{65'537}), l.clone(), std::nullopt,
       "SIMD MaxFilter is unsupported for the validated image layout/parameters"},
  };
  for (Refused& r : refused) {
    auto out = mavrel::compute::op_kind(r.op.kind()).simd(r.image, r.op, r.mode);
    ASSERT_FALSE(out) << r.text;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::NotImplementedError);
    EXPECT_EQ(out.error().message(), r.text);
    EXPECT_FALSE(mavrel::compute::simd_supports_op(r.image, r.op, r.mode));
  }
  // The CPU's rank network: a window of 3 × 3 around (1, 1) of a 3 × 3 image
  // holding 9 8 7 / 6 5 4 / 3 2 1: rank 1 is 2 on "LA" (running pair) and on
  // "RGB" (sort).
  std::vector<std::uint8_t> la;
  std::vector<std::uint8_t> rgb;
  // Counts down from 9 and stops when v reaches 0, so the unsigned value never wraps. Each value
  // goes into all channels of its pixel, so any channel can be checked.
  for (std::uint8_t v = 9; v >= 1; --v) {
    la.insert(la.end(), {v, v});
    rgb.insert(rgb.end(), {v, v, v});
  }
  const FilterRun a = run_filter_once(ImageOp(ImageOp::RankFilter{3, 1}), pool_cpu_test::bytes_image(2, 3, 3, la), "LA");
  const FilterRun b = run_filter_once(ImageOp(ImageOp::RankFilter{3, 1}), pool_cpu_test::bytes_image(3, 3, 3, rgb), "RGB");
  // Ranks count from 0, so rank 1 of the values 1 to 9 is 2. The centre is pixel 4, which starts
  // at byte 8 with two channels and at byte 12 with three.
  EXPECT_EQ(a.image.as_bytes()[8], 2);
  EXPECT_EQ(b.image.as_bytes()[12], 2);
}

// Float windows with NaN, infinities and both zeros: the CPU's values.
TEST(SimdFilters, FloatWindowsWithNanAndSignedZerosGiveTheCpuValues) {
  // Two NaNs with different bits are included, the last one with its sign bit set and a payload,
  // so the comparison also depends on how windows holding several kinds of NaN are ordered.
  const float odd_values[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1.5f,
                            -2.0f, std::bit_cast<float>(0xFFC00001u)};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    // Seeds 1 to 6 give images from 8 × 5 to 23 × 10, so the window of 9 is taller than the
    // smallest of them.
    const std::uint32_t w = 5 + seed * 3;
    const std::uint32_t h = 4 + seed;
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
    std::uint32_t x = seed * 2654435761u;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      // Unsigned arithmetic wraps modulo 2 to the power 32, which makes the sequence the same on
      // each run. The index comes from the top byte, because the low bits of such a generator
      // repeat with short periods.
      x = x * 1664525u + 1013904223u;
      const float v = odd_values[(x >> 24) % std::size(odd_values)];
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    const DynamicImage image = pool_cpu_test::bytes_image(4, w, h, bytes);
    for (const ImageOp& op :
         {ImageOp(ImageOp::MedianFilter{3}), ImageOp(ImageOp::MedianFilter{9}), ImageOp(ImageOp::MinFilter{3}),
          ImageOp(ImageOp::MaxFilter{5}), ImageOp(ImageOp::RankFilter{5, 7}), ImageOp(ImageOp::RankFilter{7, 30})}) {
      EXPECT_TRUE(every_tier_same_as_scalar_cpu(std::vector<ImageOp>{op}, image, "F")) << seed;
    }
  }
  // The scalar twin's record counts every pixel.
  const DynamicImage f = random_raster(DynamicTag::ImageRgba8, 9, 4, 3);
  const FilterRun vector = run_filter_once(ImageOp(ImageOp::MedianFilter{5}), f, "F");
  EXPECT_EQ(vector.entry.path, "vector");
  // The vector run above must come first, since the cap holds from here to the end of the test.
  // The tail of 36 is then all 9 × 4 pixels, border included, unlike the convolutions.
  mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
  const FilterRun scalar = run_filter_once(ImageOp(ImageOp::MedianFilter{5}), f, "F");
  EXPECT_EQ(scalar.image, vector.image);
  EXPECT_EQ(scalar.entry.path, "scalar");
  EXPECT_EQ(scalar.entry.vector_blocks, 0u);
  EXPECT_EQ(scalar.entry.scalar_tail, 36u);
}

TEST(SimdFilters, BlurValuesCountsAndCopies) {
  // BoxBlur 1 of a 3 × 3 image with a 255 centre: 28 everywhere, on "L"
  // (grey radius-1 passes) and on "RGB" (RGB radius-1 passes).
  struct Count {
    std::string name;
    ImageOp op;
    DynamicImage image;
    Mode mode;
    std::string path;
    std::uint64_t blocks;
    std::uint64_t tail;
  };
  std::vector<std::uint8_t> grey(9, 0);
  // Pixel 4 is the centre of the 3 × 3 image; in the RGB raster its samples are bytes 12 to 14.
  grey[4] = 255;
  std::vector<std::uint8_t> rgb(27, 0);
  rgb[12] = rgb[13] = rgb[14] = 255;
  const DynamicImage g3 = pool_cpu_test::bytes_image(1, 3, 3, grey);
  const DynamicImage c3 = pool_cpu_test::bytes_image(3, 3, 3, rgb);
  // With whole radius n a general line splits into n + 1, the middle and n + 1 pixels, each part
  // rounded up to steps of eight. 65 wide with radius 3 is 4, 57, 4, so 1 + 8 + 1; 64 high is 4,
  // 56, 4, so 1 + 7 + 1. Copies here round the blocks up and record the remainder as well: 7 × 5
  // RGB is 105 bytes, so 7 blocks and a tail of 9, whereas the convolution copies count full
  // blocks only.
  Count counts[] = {
      {"BoxBlur 1 L 3 x 3", ImageOp(ImageOp::BoxBlur{1}), g3.clone(), std::nullopt, "vector", 9 + 3, 0},
      {"BoxBlur 1 RGB 3 x 3", ImageOp(ImageOp::BoxBlur{1}), c3.clone(), std::nullopt, "vector", 3, 27},
      {"BoxBlur 0", ImageOp(ImageOp::BoxBlur{0}), random_raster(DynamicTag::ImageRgb8, 7, 5, 1), std::nullopt,
       "native-copy", 7, 9},
      {"BoxBlurXY -0", ImageOp(ImageOp::BoxBlurXY{0.0f, -0.0f, 3}), random_raster(DynamicTag::ImageLuma8, 7, 5, 1),
       std::nullopt, "native-copy", 3, 3},
      // Rows: W = 20, n = 0: segments 1, 18, 1 → 5 steps per row; columns by
      // transposition: 20 lines of H = 6, n = 2: segments 3, 0, 3 → 2 per line.
      {"BoxBlurXY 0 2", ImageOp(ImageOp::BoxBlurXY{0, 2, 1}), random_raster(DynamicTag::ImageRgb8, 20, 6, 2),
       std::nullopt, "vector", 6 * 5 + 20 * 2, 0},
      // RGBA radius 1, two passes: rows 3 steps + 3 tail pixels, columns 4.
      {"BoxBlurXY 1.5 RGBA", ImageOp(ImageOp::BoxBlurXY{1.5f, 1.5f, 2}), random_raster(DynamicTag::ImageRgba8, 16, 5, 3),
       std::nullopt, "vector", 2 * 5 * 3 + 2 * 5 * 4, 2 * 5 * 4},
      // RGBa takes the general rows (segments 2, 12, 2) and the columns by
      // transposition (16 lines of 5: segments 2, 1, 2).
      {"BoxBlurXY 1.5 RGBa", ImageOp(ImageOp::BoxBlurXY{1.5f, 1.5f, 2}), random_raster(DynamicTag::ImageRgba8, 16, 5, 3),
       "RGBa", "vector", 2 * 5 * 4 + 2 * 16 * 3, 0},
      // Gaussian 2 on "L": box radius 1.375, six radius-1 passes.
      {"Gaussian 2 L", ImageOp(ImageOp::GaussianBlur{2}), random_raster(DynamicTag::ImageLuma8, 20, 4, 4), "L",
       "vector", 3 * 4 * 4 + 3 * 4 * 2, 0},
      {"Gaussian 2 LA", ImageOp(ImageOp::GaussianBlur{2}), random_raster(DynamicTag::ImageLumaA8, 20, 4, 4), "LA",
       "vector", 3 * 4 * 2 + 3 * 4 * 3, 3 * 4 * 4},
      {"Gaussian 2 RGB", ImageOp(ImageOp::GaussianBlur{2}), random_raster(DynamicTag::ImageRgb8, 10, 4, 5), "RGB",
       "vector", 3 * 4 * 1 + 3 * 4 * 2, 3 * 4 * 14},
      {"Gaussian 0", ImageOp(ImageOp::GaussianBlur{-0.0f}), random_raster(DynamicTag::ImageRgb8, 10, 4, 5), "RGB",
       "native-copy", 8, 8},
      {"Gaussian uniform 64 x 64", ImageOp(ImageOp::GaussianBlur{2}), flat_image(3, 64, 64, 9), std::nullopt,
       "native-copy", 768, 0},
      {"BoxBlur uniform 65 x 64", ImageOp(ImageOp::BoxBlur{3}), flat_image(1, 65, 64, 9), std::nullopt, "vector",
       64 * (1 + 8 + 1) + 65 * (1 + 7 + 1), 0},
  };
  for (Count& c : counts) {
    const FilterRun r = run_filter_once(c.op, c.image, c.mode);
    EXPECT_EQ(r.entry.path, c.path) << c.name;
    EXPECT_EQ(r.entry.vector_blocks, c.blocks) << c.name;
    EXPECT_EQ(r.entry.scalar_tail, c.tail) << c.name;
    auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(std::vector<ImageOp>{c.op}, c.image, c.mode);
    ASSERT_TRUE(cpu) << c.name;
    EXPECT_EQ(r.image, *cpu) << c.name;
  }
  for (const DynamicImage* image : {&g3, &c3}) {
    const FilterRun r = run_filter_once(ImageOp(ImageOp::BoxBlur{1}), *image);
    // Each window holds the 255 once among nine samples, and 255 / 9 = 28.3 is stored as 28, at
    // the corners as well as in the centre.
    for (std::uint8_t v : r.image.as_bytes()) EXPECT_EQ(v, 28);
  }
}

TEST(SimdFilters, BlurRefusals) {
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 9, 7, 1);
  const std::string box_text = "SIMD BoxBlur is unsupported for the validated image layout/parameters";
  const std::string gauss_text = "SIMD GaussianBlur is unsupported for the validated image layout/parameters";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Refused {
    ImageOp op;
    DynamicImage image;
    Mode mode;
    std::string text;
  };
  // Box radii must be finite and not negative, with at least one pass; large finite radii are
  // admitted in the sweep. A Gaussian radius of -2 is admitted there too, so the sign rule is for
  // the box alone. 1e-30 is not zero, so it does not become the copy that a radius of -0 becomes,
  // and it is refused.
  Refused refused[] = {
      {ImageOp(ImageOp::BoxBlurXY{-1, 1, 1}), rgb.clone(), std::nullopt, box_text},
      {ImageOp(ImageOp::BoxBlurXY{1, 1, 0}), rgb.clone(), std::nullopt, box_text},
      {ImageOp(ImageOp::BoxBlurXY{nan, 1, 1}), rgb.clone(), std::nullopt, box_text},
      {ImageOp(ImageOp::BoxBlurXY{1, std::numeric_limits<float>::infinity(), 1}), rgb.clone(), std::nullopt, box_text},
      {ImageOp(ImageOp::BoxBlur{2}), random_raster(DynamicTag::ImageLuma8, 9, 7, 2), "P", box_text},
      {ImageOp(ImageOp::BoxBlur{2}), random_raster(DynamicTag::ImageLuma8, 9, 7, 2), "1", box_text},
      {ImageOp(ImageOp::BoxBlur{2}), random_raster(DynamicTag::ImageLuma16, 9, 7, 3), std::nullopt, box_text},
      {ImageOp(ImageOp::GaussianBlur{1e-30f}), rgb.clone(), std::nullopt, gauss_text},
      {ImageOp(ImageOp::GaussianBlur{nan}), rgb.clone(), std::nullopt, gauss_text},
      {ImageOp(ImageOp::GaussianBlur{2}), rgb.clone(), "HSV", gauss_text},
      {ImageOp(ImageOp::GaussianBlur{2}), random_raster(DynamicTag::ImageRgba8, 9, 7, 4), "CMYK", gauss_text},
  };
  for (Refused& r : refused) {
    auto out = mavrel::compute::op_kind(r.op.kind()).simd(r.image, r.op, r.mode);
    ASSERT_FALSE(out) << r.text;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::NotImplementedError);
    EXPECT_EQ(out.error().message(), r.text);
    EXPECT_FALSE(mavrel::compute::simd_supports_op(r.image, r.op, r.mode));
  }
  // Another kind's record: after the layout on the box executor.
  auto wrong = mavrel::compute::pool_simd::simd_box_blur(rgb, ImageOp(ImageOp::GaussianBlur{2}), std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected BoxBlur op");
  // Both the layout and the kind are wrong here, which shows the order of the checks: the box
  // executor reports the layout. The Gaussian executor below gets the same storage and reports the
  // kind first.
  auto layout_first = mavrel::compute::pool_simd::simd_box_blur(random_raster(DynamicTag::ImageLuma16, 4, 4, 5),
                                                                ImageOp(ImageOp::GaussianBlur{2}), std::nullopt);
  ASSERT_FALSE(layout_first);
  EXPECT_EQ(layout_first.error().message(), box_text);
  auto wrong_g = mavrel::compute::pool_simd::simd_gaussian_blur(random_raster(DynamicTag::ImageLuma16, 4, 4, 5),
                                                                ImageOp(ImageOp::BoxBlur{2}), std::nullopt);
  ASSERT_FALSE(wrong_g);
  EXPECT_EQ(wrong_g.error().message(), "expected GaussianBlur op");
  // Refused records run on the CPU when routed automatically.
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::BoxBlurXY{-1, 1, 1})};
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, rgb, std::nullopt);
  ASSERT_TRUE(cpu);
  // The switch has to be in force before the route is chosen; otherwise the routed run would not
  // show what happens to a record that the SIMD back end refuses.
  SimdEnabled simd_on;
  auto route = mavrel::compute::route_pipeline(ops, std::nullopt);
  ASSERT_TRUE(route);
  auto routed = mavrel::compute::run_pipeline_on_backend(*route, ops, rgb, std::nullopt);
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, *cpu);
}

// The filters routed automatically: the SIMD back end runs them with no
// fallback.
TEST(SimdFilters, RoutedToTheSimdBackEnd) {
  // At 31 × 17 the image is larger than each window used below, so every record has interior
  // pixels as well as edges.
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 31, 17, 3);
  for (const ImageOp& op : {f3({1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0), f5(f5_mixed(), 3, 1),
                            ImageOp(ImageOp::MedianFilter{5}), ImageOp(ImageOp::MaxFilter{7}),
                            ImageOp(ImageOp::BoxBlurXY{2.5f, 1, 2}), ImageOp(ImageOp::GaussianBlur{2.5f})}) {
    EXPECT_TRUE(routed_same_as_cpu(std::vector<ImageOp>{op}, rgb, std::nullopt))
        << mavrel::compute::op_kind_name(op.kind());
  }
}

}  // namespace

// The 8-bit 3 × 3 median runs on its twins: every tier gives the scalar
// CPU's bytes in every byte layout, and the scalar twin's record counts every
// sample.
TEST(SimdFilters, ByteMedianOfThreeOnEveryTierAndTheScalarRecord) {
  struct Layout {
    DynamicTag tag;
    Mode mode;
  };
  // One layout for each channel count from 1 to 4, some with a mode and some without.
  const Layout layouts[] = {{DynamicTag::ImageLuma8, std::nullopt},
                            {DynamicTag::ImageLumaA8, "LA"},
                            {DynamicTag::ImageRgb8, std::nullopt},
                            {DynamicTag::ImageRgba8, "CMYK"}};
  std::uint32_t seed = 40;
  for (const Layout& l : layouts) {
    // 33 and 67 samples leave a rest of 1 and 3 after steps of 16, and the single-row and
    // single-column images have no pixel with a full 3 × 3 window.
    for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{70u, 1u}, std::pair{33u, 2u},
                               std::pair{67u, 13u}}) {
      // The seed advances for each raster, so no two combinations of layout and size share their
      // random data.
      const DynamicImage image = random_raster(l.tag, w, h, ++seed);
      // A 3 × 3 window has ranks 0 to 8, so rank 4 is the median: both records ask for the same
      // result by different kinds.
      for (const ImageOp& op : {ImageOp(ImageOp::MedianFilter{3}), ImageOp(ImageOp::RankFilter{3, 4})}) {
        EXPECT_TRUE(every_tier_same_as_scalar_cpu(std::vector<ImageOp>{op}, image, l.mode)) << w << "x" << h;
      }
    }
  }
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 20, 6, 3);
  const FilterRun vector = run_filter_once(ImageOp(ImageOp::MedianFilter{3}), rgb, std::nullopt);
  EXPECT_EQ(vector.entry.path, "vector");
  // Six rows of three channels, with 20 samples per channel row needing two steps of 16.
  EXPECT_EQ(vector.entry.vector_blocks, 6u * 3u * 2u);
  // Caps the tier for the rest of the test, so the vector run has to stand above it. The scalar
  // tail then counts 20 × 6 pixels times 3 channels, 360 samples.
  mavrel::support::ScopedTierCap cap(mavrel::support::SimdTier::Scalar);
  const FilterRun scalar = run_filter_once(ImageOp(ImageOp::MedianFilter{3}), rgb, std::nullopt);
  EXPECT_EQ(scalar.image, vector.image);
  EXPECT_EQ(scalar.entry.path, "scalar");
  EXPECT_EQ(scalar.entry.vector_blocks, 0u);
  EXPECT_EQ(scalar.entry.scalar_tail, 20u * 6u * 3u);
}
