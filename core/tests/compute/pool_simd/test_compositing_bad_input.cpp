// Bad input to the SIMD compositing and band executors: masks and alpha
// bands shorter than the region, boxes far off the image, huge boxes and
// data. Each is refused by the SIMD back end or reaches the CPU's error,
// never a crash or a read outside a buffer (this file also runs in the
// sanitizer suite).
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_simd/simd_harness.hpp"

namespace {

using namespace simd_harness;
using mavrel::compute::ImageOp;
using mavrel::compute::PutDataBuffer;
using mavrel::compute::SharedImage;
using mavrel::image::PixelMode;

// The executor directly, then the routed run: a refusal or the CPU's result
// (either bytes or an error that is not a SIMD refusal).
void survives(const ImageOp& op, const DynamicImage& image, Mode mode, const std::string& name) {
  auto fn = mavrel::compute::op_kind(op.kind()).simd;
  ASSERT_NE(fn, nullptr) << name;
  auto direct = fn(image, op, mode);
  if (!direct) {
    EXPECT_TRUE(direct.error().message().starts_with("SIMD ")) << name << ": " << direct.error().text();
  }
  const std::vector<ImageOp> ops = {op};
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, mode);
  SimdEnabled simd_on;
  auto route = mavrel::compute::route_pipeline(ops, std::nullopt);
  ASSERT_TRUE(route) << name;
  auto routed = mavrel::compute::run_pipeline_on_backend(*route, ops, image, mode);
  ASSERT_EQ(routed.has_value(), cpu.has_value()) << name;
  if (routed) {
    EXPECT_EQ(*routed, *cpu) << name;
  } else {
    EXPECT_EQ(routed.error().message(), cpu.error().message()) << name;
  }
}

SharedImage grey(std::uint32_t w, std::uint32_t h, std::string mode = "L") {
  return pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma8, w, h, w * 31 + h), std::move(mode));
}

TEST(SimdCompositingBadInput, PastesAndComposites) {
  const DynamicImage target = random_raster(DynamicTag::ImageLuma8, 40, 20, 1);
  const SharedImage source = grey(16, 8);
  const std::int32_t far[][2] = {{INT_MIN, 0}, {INT_MAX, 0}, {0, INT_MIN}, {INT_MAX - 3, INT_MAX - 3}, {-15, -7}};
  for (const auto& at : far) {
    survives(ImageOp(ImageOp::Paste{false, at[0], at[1], 16, 8, grey(16, 8), source}), target, "L", "far box");
    survives(ImageOp(ImageOp::Paste{false, at[0], at[1], 16, 8, nullptr, source}), target, "L", "far box, no mask");
  }
  // Masks smaller than the region, of every layout.
  survives(ImageOp(ImageOp::Paste{false, 3, 2, 16, 8, grey(15, 8), source}), target, "L", "short L mask");
  survives(ImageOp(ImageOp::Paste{false, 3, 2, 16, 8, grey(16, 1, "1"), source}), target, "L", "short 1 mask");
  survives(ImageOp(ImageOp::Paste{true, 3, 2, 16, 8,
                                  pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLumaA8, 4, 4, 2), "LA"),
                                  source}),
           target, "L", "short LA mask");
  survives(ImageOp(ImageOp::Paste{true, 0, 0, 16, 8,
                                  pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 16, 7, 2), "RGBa"),
                                  source}),
           target, "L", "short RGBa mask");
  // Boxes that claim more than the source holds.
  survives(ImageOp(ImageOp::Paste{false, 0, 0, INT_MAX, INT_MAX, nullptr, source}), target, "L", "huge box");
  survives(ImageOp(ImageOp::Paste{false, 0, 0, 17, 8, grey(17, 8), source}), target, "L", "box wider than source");
  // A 16-bit target through a short mask.
  const DynamicImage i16 = random_raster(DynamicTag::ImageLuma16, 20, 6, 1);
  const SharedImage i16_source = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma16, 9, 4, 2), "I;16");
  survives(ImageOp(ImageOp::Paste{false, -2, 1, 9, 4, grey(8, 4), i16_source}), i16, "I;16", "I;16 short mask");
  survives(ImageOp(ImageOp::Paste{false, -2, 1, 9, 4, grey(9, 4), i16_source}), i16, "I;16B", "I;16B mask");
  // CompositeModule with short masks and operands of other sizes.
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 30, 9, 1);
  const SharedImage operand = pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 30, 9, 2), "RGB");
  survives(ImageOp(ImageOp::CompositeModule{false, operand, grey(29, 9)}), rgb, "RGB", "short composite mask");
  survives(ImageOp(ImageOp::CompositeModule{
               false, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgb8, 3, 40, 2), "RGB"), grey(30, 9)}),
           rgb, "RGB", "narrow tall operand");
  // AlphaComposite of other sizes.
  const DynamicImage rgba = random_raster(DynamicTag::ImageRgba8, 12, 5, 1);
  survives(ImageOp(ImageOp::AlphaComposite{
               {0, 0}, {0, 0}, pool_cpu_test::shared_native(random_raster(DynamicTag::ImageRgba8, 11, 5, 2), "RGBA")}),
           rgba, "RGBA", "smaller source");
}

TEST(SimdCompositingBadInput, BandWrites) {
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 24, 11, 1);
  // Alpha bands of other sizes and layouts.
  for (const auto& band : {random_raster(DynamicTag::ImageLuma8, 24, 10, 2), random_raster(DynamicTag::ImageLuma8, 1, 1, 2),
                           random_raster(DynamicTag::ImageLumaA8, 24, 11, 2),
                           random_raster(DynamicTag::ImageLuma8, 0, 0, 2)}) {
    survives(ImageOp(ImageOp::PutAlphaData{PixelMode::RGB, std::make_shared<const DynamicImage>(band.clone())}), rgb,
             "RGB", "alpha band");
  }
  // Data far longer or shorter than the image.
  survives(ImageOp(ImageOp::PutData{PixelMode::RGB,
                                    PutDataBuffer::from_vector(pool_cpu_test::pattern_bytes(24 * 11 * 3 * 5, 1))}),
           rgb, "RGB", "long data");
  survives(ImageOp(ImageOp::PutData{PixelMode::RGBA, PutDataBuffer::from_vector({1, 2, 3})}), rgb, "RGB",
           "data of another layout");
  // Merge bands of other sizes.
  auto list = std::make_shared<std::vector<mavrel::image::CoreImage>>();
  list->push_back(*grey(24, 11));
  list->push_back(*grey(23, 11));
  list->push_back(*grey(24, 11));
  const DynamicImage l = random_raster(DynamicTag::ImageLuma8, 24, 11, 1);
  survives(ImageOp(ImageOp::Merge{mavrel::image::ImageMode::RGB, list, "RGB"}), l, std::nullopt, "short band");
  survives(ImageOp(ImageOp::ExtractBand{255}), rgb, "RGB", "band past the layout");
}

}  // namespace
