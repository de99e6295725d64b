// The SIMD filter executors on parameters far outside their ordinary range:
// window sizes up to 2^32 − 1, radii up to the largest float and past the
// image, weights that overflow to infinity, images of one pixel or one row.
// Each record is refused (and the CPU back end runs it) or gives the CPU's
// bytes; none reads outside the image (this file also runs under
// AddressSanitizer).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "raster/dynamic.hpp"

namespace {

using mavrel::CoreError;
using mavrel::compute::ImageOp;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using Mode = std::optional<std::string_view>;

// The SIMD executor's answer: a refusal starting "SIMD ", or the CPU's bytes.
::testing::AssertionResult refused_or_cpu(const ImageOp& op, const DynamicImage& image, Mode mode) {
  // Takes the executor straight from the op table without a support test in front, so its own
  // parameter checks have to catch the bad values.
  const auto fn = mavrel::compute::op_kind(op.kind()).simd;
  if (fn == nullptr) return ::testing::AssertionFailure() << "no SIMD executor";
  auto simd = fn(image, op, mode);
  const std::vector<ImageOp> ops = {op};
  // Run even when SIMD refuses, because an error from SIMD may still have to be matched against
  // the CPU's.
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, mode);
  if (!simd) {
    // Both the error kind and the prefix are required, so an unrelated error is not taken for a
    // refusal.
    if (simd.error().kind() == CoreError::Kind::NotImplementedError && simd.error().message().starts_with("SIMD ")) {
      return ::testing::AssertionSuccess();
    }
    // Input that both back ends reject also passes, provided the error kinds agree; the wording
    // may differ.
    if (!cpu && cpu.error().kind() == simd.error().kind()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "SIMD error " << simd.error().text();
  }
  // SIMD produced an image where the CPU reports an error, which counts as a disagreement.
  if (!cpu) return ::testing::AssertionFailure() << "CPU error " << cpu.error().text();
  if (!(*cpu == *simd)) return ::testing::AssertionFailure() << "bytes differ";
  return ::testing::AssertionSuccess();
}

TEST(SimdFiltersBadInput, HugeSizesRadiiAndWeights) {
  const float big = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  std::array<float, 9> k3{};
  // Any pixel value of 2 or more times 3e38 exceeds the largest float. The negative centre then
  // adds minus infinity to plus infinity, which gives NaN.
  k3.fill(3e38f);
  k3[4] = -3e38f;
  std::array<float, 25> k5{};
  k5.fill(-big);
  // The sizes sit around 32-bit overflow of the window area: 65535 squared still fits, 65537
  // squared wraps to 131073, and the largest value squared wraps to 1. Ranks 224 and 80 are the
  // last valid ones for windows of 225 and 81 pixels. 8388607.5 is the largest float with a
  // fraction, and 1e-45 rounds to the smallest positive float.
  const ImageOp ops[] = {
      ImageOp(ImageOp::MaxFilter{top}),
      ImageOp(ImageOp::MaxFilter{65'537}),
      ImageOp(ImageOp::MaxFilter{(1u << 31) + 1}),
      ImageOp(ImageOp::MinFilter{top}),
      ImageOp(ImageOp::MinFilter{65'535}),
      ImageOp(ImageOp::MedianFilter{top}),
      ImageOp(ImageOp::MedianFilter{0}),
      ImageOp(ImageOp::RankFilter{top, top - 1}),
      ImageOp(ImageOp::RankFilter{15, 224}),
      ImageOp(ImageOp::RankFilter{9, 80}),
      ImageOp(ImageOp::BoxBlur{top}),
      ImageOp(ImageOp::BoxBlurXY{big, big, 1}),
      ImageOp(ImageOp::BoxBlurXY{8'388'608.0f, 8'388'607.5f, 2}),
      ImageOp(ImageOp::BoxBlurXY{inf, 1, 1}),
      ImageOp(ImageOp::BoxBlurXY{nan, nan, 1}),
      ImageOp(ImageOp::BoxBlurXY{-big, 1, 1}),
      ImageOp(ImageOp::GaussianBlur{big}),
      ImageOp(ImageOp::GaussianBlur{-1e30f}),
      ImageOp(ImageOp::GaussianBlur{inf}),
      ImageOp(ImageOp::GaussianBlur{1e-45f}),
      ImageOp(ImageOp::Filter3x3{k3, 1e-38f, 0}),
      ImageOp(ImageOp::Filter3x3{k3, 1, nan}),
      ImageOp(ImageOp::Filter3x3{k3, 1, -inf}),
      ImageOp(ImageOp::Filter5x5{k5, 1e-30f, inf}),
      ImageOp(ImageOp::Filter5x5{k5, -big, 0}),
  };
  struct Shape {
    DynamicTag tag;
    std::uint32_t w;
    std::uint32_t h;
    Mode mode;
  };
  const Shape shapes[] = {
      {DynamicTag::ImageLuma8, 1, 1, std::nullopt}, {DynamicTag::ImageLuma8, 1, 50, "L"},
      {DynamicTag::ImageRgb8, 50, 1, std::nullopt}, {DynamicTag::ImageLumaA8, 9, 7, "LA"},
      {DynamicTag::ImageRgba8, 9, 7, "RGBA"},       {DynamicTag::ImageRgba8, 6, 5, "I"},
      {DynamicTag::ImageRgba8, 6, 5, "F"},          {DynamicTag::ImageRgb8, 0, 0, std::nullopt},
  };
  std::uint32_t seed = 1;
  for (const Shape& s : shapes) {
    // The seed is raised first, so each shape gets its own pattern, and all 25 ops then see the
    // same image.
    const DynamicImage image = pool_cpu_test::patterned(s.tag, s.w, s.h, ++seed);
    for (const ImageOp& op : ops) {
      // A failure does not stop the loops, so one run reports every failing pair of op and shape.
      EXPECT_TRUE(refused_or_cpu(op, image, s.mode))
          << mavrel::compute::op_kind_name(op.kind()) << " on " << s.w << "x" << s.h << " "
          << (s.mode ? std::string(*s.mode) : std::string("-"));
    }
  }
}

}  // namespace
