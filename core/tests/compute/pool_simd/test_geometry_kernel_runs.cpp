// The geometry executors' telemetry names the twin that ran: with the
// kernels capped to their scalar twins the record says "scalar", counts every
// output sample as done one by one and no vector block; on the processor's
// widest twins it keeps the executor's path and its block counts. The bytes
// are the CPU executor's either way.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compute/pool_simd/simd_geometry_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace simd_geometry;
using mavrel::compute::ResampleFilter;
using mavrel::compute::TransformMethod;
using mavrel::compute::TransposeMethod;
namespace support = mavrel::support;

// A named namespace: the test files of a batch share one anonymous one.
namespace geometry_kernel_runs_test {

ImageOp resize(ResampleFilter f, std::uint32_t w, std::uint32_t h) {
  ImageOp::Resize r;
  r.resample = f;
  r.width = w;
  r.height = h;
  return ImageOp(r);
}

ImageOp rotate_nearest(double angle) {
  ImageOp::Rotate r;
  r.resample = ResampleFilter::Nearest;
  r.nearest = true;
  r.angle = angle;
  return ImageOp(r);
}

ImageOp perspective(std::uint32_t w, std::uint32_t h) {
  ImageOp::Transform t;
  t.resample = ResampleFilter::Nearest;
  t.method = TransformMethod::Perspective;
  t.fillcolor = 0;
  t.width = w;
  t.height = h;
  // The coefficients sit behind a shared pointer to const, so the list outlives this function and
  // cannot be changed through the record.
  t.data =
      std::make_shared<const std::vector<double>>(std::vector<double>{1.1, 0.1, -2.0, 0.05, 0.9, 1.5, 0.001, 0.002});
  return ImageOp(t);
}

ImageOp thumbnail(std::uint32_t w, std::uint32_t h) {
  ImageOp::Thumbnail t;
  t.resample = ResampleFilter::Bilinear;
  t.width = w;
  t.height = h;
  return ImageOp(t);
}

struct KernelCase {
  const char* name;
  ImageOp op;
  DynamicTag tag;
  const char* mode;
  std::uint32_t w, h;
  const char* vector_path;  // the path when the vector twins run
};

// The widths, counted in pixels, are not multiples of 16, so a row such as 37 L pixels leaves 5
// over after two blocks of 16.
std::vector<KernelCase> kernel_cases() {
  return {
      {"nearest x2 L", resize(ResampleFilter::Nearest, 74, 18), DynamicTag::ImageLuma8, "L", 37, 9, "vector"},
      {"nearest 1/4 RGB", resize(ResampleFilter::Nearest, 10, 5), DynamicTag::ImageRgb8, "RGB", 41, 20, "vector"},
      {"F bilinear", resize(ResampleFilter::Bilinear, 23, 9), DynamicTag::ImageRgba8, "F", 40, 17, "vector"},
      {"I bicubic", resize(ResampleFilter::Bicubic, 50, 30), DynamicTag::ImageRgba8, "I", 33, 21, "vector"},
      {"I;16 bilinear", resize(ResampleFilter::Bilinear, 19, 40), DynamicTag::ImageLuma16, "I;16", 38, 13, "vector"},
      {"Reduce L", ImageOp(ImageOp::Reduce{2, 2}), DynamicTag::ImageLuma8, "L", 70, 9, "vector"},
      {"Reduce RGBA", ImageOp(ImageOp::Reduce{3, 2}), DynamicTag::ImageRgba8, "RGBA", 40, 7, "vector"},
      {"Thumbnail F", thumbnail(9, 4), DynamicTag::ImageRgba8, "F", 70, 31, "vector"},
      {"Thumbnail I", thumbnail(8, 5), DynamicTag::ImageRgba8, "I", 50, 33, "vector"},
      {"TRANSPOSE RGB", ImageOp(ImageOp::Transpose{TransposeMethod::Transpose}), DynamicTag::ImageRgb8, "RGB", 37, 21,
       "native-copy"},
      {"ROTATE_90 I;16", ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}), DynamicTag::ImageLuma16, "I;16", 30,
       17, "native-copy"},
      {"Mirror LA", ImageOp(ImageOp::Mirror{}), DynamicTag::ImageLumaA8, "LA", 45, 6, "native-copy"},
      {"Rotate 30 nearest RGBA", rotate_nearest(30.0), DynamicTag::ImageRgba8, "RGBA", 40, 25, "vector"},
      {"perspective nearest L", perspective(44, 30), DynamicTag::ImageLuma8, "L", 40, 25, "vector"},
  };
}

TEST(SimdGeometryKernelRuns, ScalarTwinsReportScalar) {
  // The cap has to be a named object: a temporary would end with this statement and the loop would
  // run uncapped.
  const support::ScopedTierCap scalar(support::SimdTier::Scalar);
  for (const KernelCase& c : kernel_cases()) {
    const DynamicImage image = random_raster(c.tag, c.w, c.h, 3);
    const GeoRun run = run_geo(c.op, image, Mode(c.mode));
    // The checks below read the result, so a failed run must stop the test here.
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().text();
    EXPECT_EQ(run.entry.path, "scalar") << c.name;
    EXPECT_EQ(run.entry.vector_blocks, 0u) << c.name;
    // The tail is measured against the output, not the input: the first case must count 74 * 18 =
    // 1332 samples, not 37 * 9 = 333.
    EXPECT_EQ(run.entry.scalar_tail, run.result->sample_count()) << c.name;
    // The comparison is made while the cap still holds. The span views the one operation in place,
    // which is valid because the loop keeps the list alive.
    EXPECT_TRUE(same_as_cpu(std::span<const ImageOp>(&c.op, 1), image, Mode(c.mode))) << c.name;
  }
}

TEST(SimdGeometryKernelRuns, VectorTwinsReportTheirPath) {
  // Without a vector twin the records would say "scalar", and the path and block checks below
  // would fail for no fault of the kernels.
  if (support::detected_tier() == support::SimdTier::Scalar) GTEST_SKIP() << "no vector twin runs here";
  for (const KernelCase& c : kernel_cases()) {
    const DynamicImage image = random_raster(c.tag, c.w, c.h, 3);
    const GeoRun run = run_geo(c.op, image, Mode(c.mode));
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().text();
    EXPECT_EQ(run.entry.path, c.vector_path) << c.name;
    // Just a lower bound, since the number of blocks depends on the vector width of the twin the
    // processor gets.
    EXPECT_GT(run.entry.vector_blocks, 0u) << c.name;
    EXPECT_TRUE(same_as_cpu(std::span<const ImageOp>(&c.op, 1), image, Mode(c.mode))) << c.name;
  }
}

}  // namespace geometry_kernel_runs_test
