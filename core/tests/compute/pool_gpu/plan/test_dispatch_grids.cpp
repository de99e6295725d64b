/*
 * Pins the host-side arithmetic that turns image sizes and adapter limits into workgroup grids,
 * byte counts and yes-or-no admissions. Limits are passed in as plain numbers, so one image can be
 * tried against a generous adapter and a tiny one. Refusals come in several forms: a result
 * carrying a message, an empty optional, a plan whose shape is Refused, or a plain false. Many
 * expected values sit in pairs on either side of a boundary, so a change of rounding or of a group
 * size breaks one of the two.
 */
#include "compute/pool_gpu/plan/dispatch_grids.hpp"

#include <gtest/gtest.h>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/plan/native_admission.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;

// Reduces a result to its message, so one comparison checks both that a dispatch was refused and
// for which reason.
std::string error_of(const CoreResult<WorkgroupGrid>& r) { return r ? "" : r.error().message(); }

TEST(GpuDispatchGrids, LimitChecks) {
  // The loop holds plain function pointers, so the five checks must keep one common signature. A
  // limit of 0 has its own message, reported even for a 1 × 1 image that needs a single group.
  for (auto check : {packed_luma_dispatch, packed_la_dispatch, packed_l_resize_dispatch,
                     check_channel_extraction_limits, grid16_dispatch}) {
    EXPECT_EQ(check(1, 1, 65535), (WorkgroupGrid{1, 1}));
    EXPECT_EQ(error_of(check(1, 1, 0)), "GPU adapter reports no compute workgroups per dimension");
  }
  // 4294967295 × 4 is 17,179,869,180 pixels, which at 1024 pixels a group rounds up to 16777216
  // groups. It is also exactly 4 × (2^32 − 1), the largest count accepted; one pixel more is
  // refused for indexing even though the adapter limit is as high as it can go.
  EXPECT_EQ(packed_luma_dispatch(4294967295u, 4, 4294967295u), (WorkgroupGrid{16777216, 1}));
  EXPECT_EQ(error_of(packed_luma_dispatch(5113, 3360037, 4294967295u)),
            "GPU packed-luma dimensions exceed shader indexing limits");  // 17,179,869,181 pixels
  // 65535 groups of 1024 pixels are filled exactly here. One more pixel would need group 65536, so
  // the next case fails on the adapter limit and not on indexing.
  EXPECT_EQ(packed_luma_dispatch(65535, 1024, 65535), (WorkgroupGrid{65535, 1}));  // 67,107,840 pixels
  EXPECT_EQ(error_of(packed_luma_dispatch(293, 229037, 65535)),
            "GPU packed-luma dispatch exceeds adapter workgroup limits");  // 67,107,841
  // A zero side is reported as a dimension error, although the adapter limit is ample.
  EXPECT_EQ(error_of(packed_luma_dispatch(0, 5, 65535)), "GPU packed-luma dimensions exceed shader indexing limits");
  // 65536 × 65536 is 2^32 pixels, one more than a 32-bit count can hold.
  EXPECT_EQ(error_of(packed_la_dispatch(65536, 65536, 65535)), "GPU packed-LA dimensions exceed shader indexing limits");
  // At 16 × 4 pixels a group across, 4194305 columns need 65537 groups, over the limit of 65535.
  EXPECT_EQ(error_of(packed_l_resize_dispatch(16 * 4 * 65536 + 1, 1, 65535)),
            "GPU packed-L resize exceeds adapter workgroup limits");
  // Groups cover 16 × 16 pixels and partial ones count in full: 1000 / 16 is 62.5, hence 63 on
  // both axes.
  EXPECT_EQ(check_channel_extraction_limits(1000, 1000, 65535), (WorkgroupGrid{63, 63}));
  // Unlike the packed checks, this grid does not refuse an empty image: it raises each axis to at
  // least one group.
  EXPECT_EQ(grid16_dispatch(0, 0, 65535), (WorkgroupGrid{1, 1}));
  // 70000 groups would be needed, and the grid is cut to the limit instead of being refused. A
  // caller cannot take a returned grid as proof that it covers the whole image.
  EXPECT_EQ(grid16_dispatch(16 * 70000, 1, 65535), (WorkgroupGrid{65535, 1}));
}

// Widths 64 and 63 both fit in one group, so the grid alone cannot tell the two layouts apart;
// row_tiled is what separates them.
TEST(GpuDispatchGrids, Sharpness) {
  const auto tiled = sharpness_dispatch(64, 16, 65535);
  ASSERT_TRUE(tiled);
  EXPECT_EQ(tiled->grid, (WorkgroupGrid{1, 1}));
  EXPECT_TRUE(tiled->row_tiled);
  const auto square = sharpness_dispatch(63, 16, 65535);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->grid, (WorkgroupGrid{1, 1}));
  EXPECT_FALSE(square->row_tiled);
  EXPECT_EQ(sharpness_dispatch(0, 16, 65535).error().message(), "GPU Sharpness dimensions exceed shader indexing limits");
}

TEST(GpuDispatchGrids, Admissions) {
  // The box is left, top, right, bottom with exclusive far edges: left 3 and right 3 leave no
  // columns.
  EXPECT_EQ(plan_native_crop_rgb(10, 10, 3, 3, 3, 5, 65535, 1 << 20, 1 << 20), std::nullopt);  // empty box
  EXPECT_EQ(plan_native_crop_rgb(10, 10, 3, 3, 11, 5, 65535, 1 << 20, 1 << 20), std::nullopt);  // past the image
  // The box spans 5 × 3 pixels, so at three bytes each the output is 45 bytes, rounded up to 48 to
  // fill whole 32-bit words. The input is 10 × 10 × 3 = 300 bytes, which makes the 75 words.
  const auto plan = plan_native_crop_rgb(10, 10, 1, 2, 6, 5, 65535, 1 << 20, 1 << 20);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->in_bytes, 300u);
  EXPECT_EQ(plan->out_bytes, 45u);
  EXPECT_EQ(plan->out_bytes_rounded, 48u);
  EXPECT_EQ(plan->words, 75u);
  EXPECT_EQ(plan->workgroups, 1u);
  // The same valid box is refused because the 300 input bytes exceed the first byte limit of 100.
  EXPECT_EQ(plan_native_crop_rgb(10, 10, 1, 2, 6, 5, 65535, 100, 1 << 20), std::nullopt);  // a byte limit

  const ImageOp pad(ImageOp::Pad{F::Bilinear, std::nullopt, 100, 100, {0.5, 0.5}});
  EXPECT_TRUE(gpu_pad_fits_limits(pad, 100, 50, 65535));
  EXPECT_FALSE(gpu_pad_fits_limits(pad, 100, 50, 0));
  EXPECT_TRUE(gpu_pad_la_fits_limits(pad, 100, 50, 65535));
  // An operation that is not a Pad gets a plain no, even with ample limits.
  EXPECT_FALSE(gpu_pad_fits_limits(ImageOp(ImageOp::Invert{}), 100, 50, 65535));

  // Builds a band two rows high with one byte per pixel. Bands that differ only in mode name
  // therefore hold the same storage, which lets the cases below test the name alone.
  const auto band = [](std::uint32_t w, std::optional<std::string> mode = std::nullopt) {
    return *pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, w, 2), std::move(mode));
  };
  ImageOp::Merge merge;
  merge.target = image::ImageMode::RGB;
  merge.mode = "RGB";
  merge.bands = std::make_shared<const std::vector<image::CoreImage>>(std::vector{band(3), band(3), band(3)});
  const auto source = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 3, 2);
  EXPECT_TRUE(admit_native_rgb_merge(std::vector<ImageOp>{ImageOp(merge)}, source, "L"));
  // Same pixels, different name: palette indexes under "P" may not stand in for an "L" source.
  EXPECT_FALSE(admit_native_rgb_merge(std::vector<ImageOp>{ImageOp(merge)}, source, "P"));
  // A single band of mode "1" among three is enough to refuse the merge, although its size and
  // storage match the others.
  merge.bands = std::make_shared<const std::vector<image::CoreImage>>(std::vector{band(3), band(3, "1"), band(3)});
  EXPECT_FALSE(admit_native_rgb_merge(std::vector<ImageOp>{ImageOp(merge)}, source, "L"));
  EXPECT_FALSE(images_all_l_of_size(*merge.bands, 3, 2));
  // An empty list passes, so this predicate says nothing about how many bands there are.
  EXPECT_TRUE(images_all_l_of_size({}, 3, 2));
}

TEST(GpuNativePlans, PackedPlans) {
  // 64 × 16 pixels at three bytes each give the 3072 transfer bytes, and they fill one group
  // exactly.
  const auto row = plan_packed_dispatch_sizes(64, 16, 65535, 1 << 30, 1 << 30, 1 << 28);
  EXPECT_EQ(row.shape, PackedShape::RowGrid);
  EXPECT_EQ(row.workgroups_x, 1u);
  EXPECT_EQ(row.workgroups_y, 1u);
  EXPECT_EQ(row.transfer_bytes, 3072u);
  // Flattened plans count pixels in one run: 68 × 17 is 1156, which needs two groups of 1024.
  const auto flat = plan_packed_dispatch_sizes(68, 17, 65535, 1 << 30, 1 << 30, 1 << 28);
  EXPECT_EQ(flat.shape, PackedShape::Flattened);
  EXPECT_EQ(flat.workgroups_x, 2u);
  EXPECT_EQ(flat.workgroups_y, 1u);
  EXPECT_EQ(plan_packed_dispatch_sizes(65, 16, 65535, 1 << 30, 1 << 30, 1 << 28).shape, PackedShape::Flattened);
  // Here 3072 bytes meet a limit of 100. The refusal is carried in the shape field, so callers
  // must test the shape before using the counts.
  EXPECT_EQ(plan_packed_dispatch_sizes(64, 16, 65535, 100, 1 << 30, 1 << 28).shape, PackedShape::Refused);
  EXPECT_EQ(plan_packed_dispatch_sizes(0, 16, 65535, 1 << 30, 1 << 30, 1 << 28).shape, PackedShape::Refused);
  // The argument is a pixel count, not a side: 1,048,576 / 1024 gives 1024 groups, and grid_width
  // is 16 times that.
  const auto luma = plan_packed_luma_dispatch(1'048'576, 65535);
  ASSERT_TRUE(luma);
  EXPECT_EQ(luma->workgroups_x, 1024u);
  EXPECT_EQ(luma->workgroups_y, 1u);
  EXPECT_EQ(luma->grid_width, 16384u);
  EXPECT_FALSE(plan_packed_luma_dispatch(0, 65535));

  const std::vector<ImageOp> nearest{ImageOp(ImageOp::Resize{F::Nearest, 10, 10})};
  const std::vector<ImageOp> bilinear{ImageOp(ImageOp::Resize{F::Bilinear, 10, 10})};
  EXPECT_FALSE(plan_packed_resize(nearest, true, 1, "I;16", 20, 65535, 1 << 30, 1 << 30, 1 << 28));
  EXPECT_FALSE(plan_packed_resize(bilinear, true, 1, "I;16", 20, 65535, 1 << 30, 1 << 30, 1 << 28));  // not "L"
  // Ten output pixels at one byte each take 2.5 words, and a row is padded to whole words, hence
  // 3.
  const auto packed = plan_packed_resize(bilinear, true, 1, "L", 20, 65535, 1 << 30, 1 << 30, 1 << 28);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->row_words, 3u);
  EXPECT_TRUE(plan_packed_resize(nearest, true, 2, std::nullopt, 20, 65535, 1 << 30, 1 << 30, 1 << 28));
}

TEST(GpuNativePlans, NativeTransforms) {
  // 0.8 and 0.6 form a true rotation, since their squares sum to 1. The output is 32 × 16, so one
  // channel takes 512 bytes and three take 1536.
  const std::vector<ImageOp> rotation{
      gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 32, 16, {0.8, -0.6, 8, 0.6, 0.8, 2})};
  const auto l = plan_native_transform_l(rotation, 65535, 1 << 30, 1 << 30, 1 << 28);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bytes, 512u);
  const auto rgb = plan_native_transform(rotation, 3, 65535, 1 << 30, 1 << 30, 1 << 28);
  EXPECT_EQ(rgb.shape, PackedShape::RowGrid);
  EXPECT_EQ(rgb.transfer_bytes, 1536u);
  // No rotation or shear: no fixed-point steps, no native plan.
  const std::vector<ImageOp> scale{
      gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 32, 16, {2, 0, 0, 0, 2, 0})};
  EXPECT_FALSE(plan_native_transform_l(scale, 65535, 1 << 30, 1 << 30, 1 << 28));
  // The one-channel planner says no with an empty optional, while this one returns a plan marked
  // Refused.
  EXPECT_EQ(plan_native_transform(scale, 2, 65535, 1 << 30, 1 << 30, 1 << 28).shape, PackedShape::Refused);
}

TEST(GpuNativePlans, WorkingCapacity) {
  const std::vector<ImageOp> invert{ImageOp(ImageOp::Invert{})};
  GpuAuxInputs none;
  // 4096 × 4096 is exactly the supported capacity, so the limit is inclusive.
  EXPECT_EQ(batch_working_capacity(invert, 4096, 4096, std::vector<GpuAuxInputs>{none}, "L"), 16'777'216u);
  GpuAuxInputs big;
  // One extra column, 4097 × 4096 = 16781312, goes over. Only the auxiliary image is that large,
  // so it must count towards the capacity as well as the main image.
  big.second = std::make_shared<const raster::DynamicImage>(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 4097, 4096));
  const auto over = batch_working_capacity(invert, 4096, 4096, std::vector<GpuAuxInputs>{big}, "L");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "GPU batch requires 16781312 pixels; supported capacity is 16777216");
  // Operations and auxiliary entries are matched by position, so an operation without inputs still
  // needs an empty entry.
  const auto counts = batch_working_capacity(std::vector<ImageOp>{invert[0], invert[0]}, 8, 8,
                                             std::vector<GpuAuxInputs>{none}, "L");
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message(), "GPU operation and auxiliary-image counts differ");
  // The right edge 4 lies left of the left edge 5, so no output width exists.
  const std::vector<ImageOp> crop{ImageOp(ImageOp::Crop{5, 0, 4, 1})};
  EXPECT_EQ(batch_working_capacity(crop, 8, 8, std::vector<GpuAuxInputs>{none}, "L").error().message(),
            "GPU operation 'Crop' has no safe output dimensions");
  // A resampling resize counts its intermediate (output width × input height).
  const std::vector<ImageOp> resize{ImageOp(ImageOp::Resize{F::Bilinear, 100, 2})};
  // 100 × 50 = 5000 outweighs both the input (500 pixels) and the output (200).
  EXPECT_EQ(batch_working_capacity(resize, 10, 50, std::vector<GpuAuxInputs>{none}, "L"), 5000u);
  // So do a boxed resize (nearest too, and however narrow its band) and a Fit.
  const std::vector<std::vector<ImageOp>> passes = {
      {ImageOp(ImageOp::ResizeBoxed{F::Nearest, 100, 2, {0.5, 1.25, 9.0, 2.5}})},
      {ImageOp(ImageOp::ResizeBoxed{F::Bicubic, 100, 2, {0.0, 0.0, 10.0, 50.0}})},
      {ImageOp(ImageOp::Fit{F::Nearest, 100, 2, 0.0, {0.5, 0.5}})},
  };
  for (const auto& ops : passes) {
    EXPECT_EQ(batch_working_capacity(ops, 10, 50, std::vector<GpuAuxInputs>{none}, "L"), 5000u) << ops[0].name();
  }
}

TEST(GpuNativePlans, ChainLimitsAndSharpness) {
  const std::vector<ImageOp> wide{ImageOp(ImageOp::Resize{F::Bilinear, 16 * 65535 + 1, 1})};
  // A true answer here means a problem was found, the reverse of the admission checks. The width
  // needs 65536 groups of 16, one over 65535, and passes once the limit is 70000.
  EXPECT_TRUE(check_op_chain_workgroup_limits(wide, 10, 10, 65535, "L", false));
  EXPECT_FALSE(check_op_chain_workgroup_limits(wide, 10, 10, 70000, "L", false));
  // An empty chain is still checked for its starting size, and a zero side is reported.
  EXPECT_TRUE(check_op_chain_workgroup_limits({}, 0, 10, 65535, "L", false));
  const std::vector<ImageOp> crop{ImageOp(ImageOp::Crop{5, 0, 4, 1})};
  EXPECT_TRUE(check_op_chain_workgroup_limits(crop, 10, 10, 65535, "L", false));
  const std::vector<ImageOp> blur{ImageOp(ImageOp::GaussianBlur{2.0f})};
  // The width would take 70000 groups of 16, yet no problem is reported: going over the limit is
  // not an error for each kind of operation.
  EXPECT_FALSE(check_op_chain_workgroup_limits(blur, 16 * 70000, 1, 65535, "L", false));

  const auto la = pool_cpu_test::zeroed(DynamicTag::ImageLumaA8, 5, 5);
  // Sharpness need not stand alone: a PutPixel may come before it. The image's two-channel layout
  // then decides which of the two admissions accepts the pair.
  const std::vector<ImageOp> pair{ImageOp(ImageOp::PutPixel{0, 1, 1, 0}), ImageOp(ImageOp::Sharpness{2.0})};
  EXPECT_TRUE(admit_native_sharpness_la(pair, la, "LA"));
  EXPECT_FALSE(admit_native_sharpness_l(pair, la, "LA"));
  const std::vector<ImageOp> reduce{ImageOp(ImageOp::Reduce{2, 2})};
  EXPECT_TRUE(admit_native_reduce_rgb(reduce, pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 4, 4), "RGB"));
  EXPECT_FALSE(admit_native_reduce_rgb(reduce, pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 4, 4), "HSV"));
}

TEST(GpuNativeAdmission, ModeCodesAndBands) {
  // The mode name outranks the storage tag: ImageRgba8 gives 4, 3 or 8 depending on whether the
  // name is "CMYK", "RGBa" or "F". The tag decides when there is no name.
  const struct {
    DynamicTag tag;
    ModeName mode;
    std::uint32_t code;
  } cases[] = {
      {DynamicTag::ImageRgba8, "CMYK", 4},      {DynamicTag::ImageRgba8, "RGBa", 3},
      {DynamicTag::ImageLuma16, std::nullopt, 5}, {DynamicTag::ImageRgb32F, std::nullopt, 3},
      {DynamicTag::ImageLuma8, "P", 0},          {DynamicTag::ImageRgb8, "YCbCr", 2},
      {DynamicTag::ImageLuma16, "I;16N", 5},     {DynamicTag::ImageRgba8, "F", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(native_sample_layout_for_mode(c.tag, c.mode), c.code) << c.mode.value_or("-");

  const auto band = [](std::uint8_t b) { return std::vector<ImageOp>{ImageOp(ImageOp::ExtractBand{b})}; };
  const auto rgb = pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 3, 3);
  const auto rgba = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 3, 3);
  const auto l16 = gpu_host_test::luma16_image(3, 3, std::vector<std::uint16_t>(9, 0));
  // The second value is the channel count and is filled in on refusal too. Band 3 does not exist
  // among the three of "RGB", but does among the four of "RGBX".
  EXPECT_EQ(admit_native_extract_band(band(3), rgb, "RGB"), (std::pair<bool, std::uint32_t>{false, 3}));
  EXPECT_EQ(admit_native_extract_band(band(3), rgba, "RGBX"), (std::pair<bool, std::uint32_t>{true, 4}));
  EXPECT_FALSE(admit_native_extract_band(band(0), l16, "I;16").first);
  // Four stored bytes do not make four bands: under "I" even band 0 is refused.
  EXPECT_FALSE(admit_native_extract_band(band(0), rgba, "I").first);

  EXPECT_TRUE(summarize_ops({}).empty());
  const std::vector<ImageOp> ops{ImageOp(ImageOp::ResizeBoxed{}), ImageOp(ImageOp::Invert{})};
  // A boxed resize is listed under the same name as a plain one, so a summary cannot tell them
  // apart.
  EXPECT_EQ(summarize_ops(ops), (std::vector<std::string_view>{"Resize", "Invert"}));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
