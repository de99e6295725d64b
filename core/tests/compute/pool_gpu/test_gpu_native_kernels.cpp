// The native kernels on the real device against the CPU executor.
#include <gtest/gtest.h>

#include "compute/pool_gpu/coverage.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "native_kernel_harness.hpp"

namespace {

using native_harness::NativeCase;
using native_harness::NativeEntry;
using native_harness::NativeSize;
using native_harness::NATIVE_SIZES;
using native_harness::case_label;
using native_harness::expect_native_equals_cpu;
using mavrel::compute::pool_gpu::GpuAuxInputs;
using mavrel::compute::pool_gpu::GpuContext;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using mavrel::compute::ImageOp;
using mavrel::compute::pool_gpu::ModeName;
namespace pg = mavrel::compute::pool_gpu;

// The layout is read from the tag before the pixels are moved into shared ownership; the other
// order would read a moved-from image.
mavrel::image::CoreImage native_band(DynamicImage pixels, std::optional<std::string> mode = std::nullopt) {
  mavrel::image::CoreImage::Native n;
  n.layout = mavrel::image::layout_of(pixels.tag());
  n.mode = std::move(mode);
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return mavrel::image::CoreImage(std::move(n));
}

// NativeEntry points without auxiliary inputs.
template <class F>
NativeEntry plain_entry(F f) {
  // Adapts a kernel of four arguments to the harness signature by dropping the auxiliary span. The
  // kernel is captured by copy, so the entry can outlive the call that made it.
  return [f](GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs>, const DynamicImage& image,
             ModeName mode) { return f(ctx, ops, image, mode); };
}

TEST(GpuNativeCrop, MatchesCpuForEveryBoxShape) {
  std::uint32_t seed = 11;
  for (const NativeSize& s : NATIVE_SIZES) {
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, s.w, s.h, ++seed);
    // The boxes are the whole image, an inset, the last pixel and one full-height column. Right
    // and lower are exclusive: at width 8 the inset runs from 8 / 3 = 2 up to 8 - 2 = 6, four
    // columns.
    const ImageOp::Crop boxes[] = {{0, 0, s.w, s.h},
                                   {s.w / 3, s.h / 3, s.w - s.w / 4, s.h - s.h / 4},
                                   {s.w - 1, s.h - 1, s.w, s.h},
                                   {s.w / 2, 0, s.w / 2 + 1, s.h}};
    for (const auto& box : boxes) {
      // Boxes without area are left out, so both sides are compared on real output only.
      if (box.left >= box.right || box.upper >= box.lower) continue;
      // Runs each box without a mode name and again as RGB, since the kernel has to accept both.
      for (const char* mode : {"", "RGB"}) {
        NativeCase c{image.clone(), *mode ? std::optional<std::string>(mode) : std::nullopt, {ImageOp(box)}, {}};
        c.aux.resize(1);
        expect_native_equals_cpu(c, plain_entry(pg::try_native_crop_rgb),
                                 case_label("Crop", DynamicTag::ImageRgb8, s) + " box " + std::to_string(box.left) + "," +
                                     std::to_string(box.upper) + "," + std::to_string(box.right) + "," +
                                     std::to_string(box.lower));
      }
    }
  }
}

TEST(GpuNativeCrop, RefusesWhatItDoesNotHandle) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 4, 1);
  // The right edge is one column past the width of 8; the box ending exactly at 8 below must be
  // taken.
  const std::vector<ImageOp> beyond = {ImageOp(ImageOp::Crop{0, 0, 9, 4})};
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, beyond, rgb, std::nullopt).has_value());
  const std::vector<ImageOp> edge = {ImageOp(ImageOp::Crop{0, 0, 8, 4})};
  EXPECT_TRUE(pg::try_native_crop_rgb(*ctx, edge, rgb, std::nullopt).has_value());
  // The pixels have the same layout as in the accepted call, so the mode name alone causes this
  // refusal.
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, edge, rgb, std::string_view("HSV")).has_value());
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 8, 4, 1);
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, edge, rgba, std::nullopt).has_value());
}

TEST(GpuNativeCrop, RecordsOneDispatchAndItsResources) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 5, 3, 1);
  // The box holds 3 x 1 pixels, or 9 bytes, and the source 5 x 3 pixels, or 45 bytes. Neither is a
  // multiple of 4, so the padding becomes visible in the record.
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Crop{1, 1, 4, 2})};
  const bool was = mavrel::compute::set_pipeline_telemetry(true);
  // Takes the count once and drops it, so that dispatches of earlier tests do not add to the one
  // expected here.
  mavrel::compute::take_dispatch_count();
  auto got = pg::try_native_crop_rgb(*ctx, ops, rgb, std::nullopt);
  const auto dispatches = mavrel::compute::take_dispatch_count();
  const auto resource = mavrel::compute::take_resource_record();
  // The earlier setting is restored before the first assertion, since a failing ASSERT returns at
  // once and would leave telemetry switched on for later tests.
  mavrel::compute::set_pipeline_telemetry(was);
  // Checks both layers: that the kernel accepted the crop, and that it delivered an image.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(dispatches, 1u);
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->upload_bytes, 48u);  // 45 bytes of source, padded
  EXPECT_EQ(resource->readback_bytes, 12u);  // 9 bytes of output, padded
  EXPECT_EQ(resource->parameter_bytes, 48u);
  EXPECT_EQ(resource->full_frame_copy_count, 3u);
}

// Each band is drawn from its own seed, so swapped or repeated channels would differ from the CPU
// result.
TEST(GpuNativeMerge, MatchesCpu) {
  std::uint32_t seed = 3;
  for (const NativeSize& s : NATIVE_SIZES) {
    const DynamicImage first = pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed);
    std::vector<mavrel::image::CoreImage> bands;
    // The first plane is both band 0 and the image the operation is applied to, hence the clones.
    bands.push_back(native_band(first.clone()));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed)));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed)));
    ImageOp::Merge m;
    m.target = mavrel::image::ImageMode::RGB;
    m.bands = std::make_shared<const std::vector<mavrel::image::CoreImage>>(std::move(bands));
    m.mode = "RGB";
    NativeCase c{first.clone(), std::string("L"), {ImageOp(m)}, {}};
    c.aux.resize(1);
    expect_native_equals_cpu(c, plain_entry(pg::try_native_merge_rgb), case_label("Merge", DynamicTag::ImageLuma8, s));
  }
}

}  // namespace
