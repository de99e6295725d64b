/*
 * Tests two ways of following a pipeline without running it. The planner carries a state of size,
 * storage and mode from one operation to the next and returns the first operation it refuses, or
 * null when it refuses none. The size planner works out the final dimensions alone, and separates
 * a size that cannot be planned from an error in reading the parent. Expected values are mostly
 * small sums of rounding and clipping, since those are what later stages rely on.
 */
#include "compute/engine/planner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "image/image.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute {
namespace {

using image::CoreImage;
using image::ImageMode;
using image::ImageSize;
using F = ResampleFilter;

CoreImage make(const char* mode, std::uint32_t w, std::uint32_t h) {
  auto img = CoreImage::create(mode, w, h, 0);
  if (!img) throw std::runtime_error(img.error().text());
  return std::move(*img);
}

// Pretends that a kernel exists for every operation, so a refusal can come only from the state or
// the operands. The result points into ops, which is why callers keep the vector in a named
// variable and compare addresses.
const ImageOp* plan(const raster::DynamicImage& raster, const std::vector<ImageOp>& ops,
                    std::optional<std::string_view> mode = std::nullopt) {
  const auto every_kernel = [](const ImageOp&) -> CoreResult<bool> { return true; };
  return plan_pipeline_with(every_kernel, raster, ops, mode);
}

ImageOp rotate(double angle, bool expand) {
  ImageOp::Rotate r;
  r.angle = angle;
  r.expand = expand;
  r.nearest = true;
  return r;
}

TEST(SimdPlanner, FollowsTheImageThroughThePipeline) {
  const raster::DynamicImage rgb = raster::from_pixel_rgb8(100, 100, 1, 2, 3);
  EXPECT_EQ(plan(rgb, {}), nullptr);

  // The second crop is judged on the 10 × 10 result of the first.
  const std::vector<ImageOp> crops = {ImageOp::Crop{0, 0, 10, 10}, ImageOp::Crop{5, 5, 20, 20}};
  EXPECT_EQ(plan(rgb, crops), &crops[1]);

  // The null operand makes BlendModule a reliable refusal, used here and again below to see
  // whether planning got that far.
  const std::vector<ImageOp> blend = {ImageOp::Invert{}, ImageOp::BlendModule{0.5, nullptr}};
  EXPECT_EQ(plan(rgb, blend), &blend[1]);

  // Converting to "I" leaves a storage the kernels do not take.
  ImageOp::Convert to_i;
  to_i.target = ImageMode::I;
  const std::vector<ImageOp> convert = {to_i, ImageOp::Invert{}};
  EXPECT_EQ(plan(rgb, convert), &convert[1]);

  // A CropBorder larger than the image is accepted, and planning stops.
  const std::vector<ImageOp> border = {ImageOp::CropBorder{60}, ImageOp::BlendModule{0.5, nullptr}};
  // A border of 60 takes 120 from a side of 100. The blend that follows would be refused if it
  // were looked at, so null shows that planning ended before it.
  EXPECT_EQ(plan(rgb, border), nullptr);

  // A resize changes the size the next operation sees.
  const std::vector<ImageOp> grow = {ImageOp::Resize{F::Nearest, 300, 300}, ImageOp::Crop{0, 0, 250, 250}};
  // The 250 × 250 crop fits only because the resize to 300 comes first; it would reach outside the
  // original 100 × 100.
  EXPECT_EQ(plan(rgb, grow), nullptr);

  // The mode is part of the state: "RGBa" to "L" is refused, "RGBX" to "L"
  // accepted, on the same storage.
  const raster::DynamicImage rgba = raster::from_pixel_rgba8(8, 8, 1, 2, 3, 4);
  ImageOp::Convert to_l;
  to_l.target = ImageMode::L;
  const std::vector<ImageOp> rgba_ops = {to_l};
  EXPECT_EQ(plan(rgba, rgba_ops, "RGBa"), &rgba_ops[0]);
  EXPECT_EQ(plan(rgba, rgba_ops, "RGBX"), nullptr);
}

TEST(SimdPlanner, AnOperationWithoutKernelOrWithARegistryErrorIsRefused) {
  const raster::DynamicImage l = raster::from_pixel_l8(8, 8, 1);
  const std::vector<ImageOp> ops = {ImageOp::Invert{}, ImageOp::Flip{}};
  const auto no_flip = [](const ImageOp& op) -> CoreResult<bool> { return op.kind() != ImageOpKind::Flip; };
  // The planner names the first operation lacking a kernel, not the start of the pipeline: Invert
  // passes and Flip is returned.
  EXPECT_EQ(plan_pipeline_with(no_flip, l, ops, std::nullopt), &ops[1]);
  const auto broken = [](const ImageOp&) -> CoreResult<bool> {
    return std::unexpected(CoreError::InternalError("registry build failed"));
  };
  // A registry failure is not reported as an error. It is treated like a missing kernel, so the
  // very first operation is refused.
  EXPECT_EQ(plan_pipeline_with(broken, l, ops, std::nullopt), &ops[0]);
}

TEST(SimdPlanner, StateAfterOperations) {
  const PlannerState rgb{30, 20, StorageClass::RGB8, std::nullopt};
  const auto after = [&](const ImageOp& op) { return planner_state_after(rgb, op); };

  const auto rotated = after(rotate(90, true));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->width, 20u);
  EXPECT_EQ(rotated->height, 30u);

  ImageOp::Convert to_hsv;
  to_hsv.target = ImageMode::HSV;
  const auto hsv = after(to_hsv);
  ASSERT_TRUE(hsv);
  // HSV shares the three-byte storage of RGB, so only the mode name can tell the two states apart.
  EXPECT_EQ(hsv->storage, StorageClass::RGB8);
  EXPECT_EQ(hsv->mode, "HSV");

  ImageOp::PutAlpha put_alpha{0, image::PixelMode::P};
  // The result has two channels although the state going in was RGB8.
  EXPECT_EQ(after(put_alpha)->storage, StorageClass::LA8);
  EXPECT_EQ(after(ImageOp::Grayscale{})->storage, StorageClass::L8);
  EXPECT_EQ(after(ImageOp::Reduce{4, 0})->width, 8u);  // ⌈30 / 4⌉
  // A factor of 0 leaves that axis alone, so the height stays at 20.
  EXPECT_EQ(after(ImageOp::Reduce{4, 0})->height, 20u);
  EXPECT_EQ(after(ImageOp::Expand{-1, 0}), std::nullopt);
  // Two borders of 11 take 22 from a height of 20, and no state can follow.
  EXPECT_EQ(after(ImageOp::CropBorder{11}), std::nullopt);
  EXPECT_EQ(after(ImageOp::Thumbnail{F::Nearest, 0, 10}), std::nullopt);

  // The new size, storage and mode come from the operand images, not from the 30 × 20 RGB state
  // going in.
  const auto composite = after(ImageOp::CompositeModule{
      false, std::make_shared<const CoreImage>(make("RGBA", 5, 6)), std::make_shared<const CoreImage>(make("L", 5, 6))});
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->storage, StorageClass::RGBA8);
  EXPECT_EQ(composite->width, 5u);
  EXPECT_EQ(composite->mode, "RGBA");
}

TEST(PlannedSize, OfPipelines) {
  const CoreImage rgb = make("RGB", 30, 20);
  const CoreImage ten = make("L", 10, 10);
  // There are two levels of result: the outer one is an error, which fails the test, and the inner
  // optional is empty when the size cannot be planned.
  const auto planned = [](const CoreImage& parent, std::vector<ImageOp> ops) {
    auto size = compute_planned_size(parent, ops);
    EXPECT_TRUE(size.has_value());
    return size.value_or(std::nullopt);
  };
  const std::optional<ImageSize> none;

  EXPECT_EQ(planned(rgb, {}), (ImageSize{30, 20}));
  EXPECT_EQ(planned(rgb, {rotate(90, true)}), (ImageSize{20, 30}));
  // 450 degrees is a full turn plus 90, so the sides swap as they do for 90.
  EXPECT_EQ(planned(rgb, {rotate(450, true)}), (ImageSize{20, 30}));
  EXPECT_EQ(planned(rgb, {rotate(45, false)}), (ImageSize{30, 20}));
  // The diagonal of a 100 × 100 square is about 141.4, rounded up to 142.
  EXPECT_EQ(planned(make("L", 100, 100), {rotate(45, true)}), (ImageSize{142, 142}));
  // 10 × 0.01 is 0.1, but Scale keeps at least one pixel on each side. A negative factor has no
  // size.
  EXPECT_EQ(planned(ten, {ImageOp::Scale{F::Bilinear, 0.01}}), (ImageSize{1, 1}));
  EXPECT_EQ(planned(ten, {ImageOp::Scale{F::Bilinear, -1.0}}), none);
  EXPECT_EQ(planned(ten, {ImageOp::Paste{}}), none);
  EXPECT_EQ(planned(ten, {ImageOp::Fit{}}), none);
  EXPECT_EQ(planned(ten, {ImageOp::Crop{5, 0, 3, 4}}), none);
  EXPECT_EQ(planned(ten, {ImageOp::Crop{2, 1, 7, 4}, ImageOp::Transpose{TransposeMethod::Transverse}}),
            (ImageSize{3, 5}));
  // Each side is limited on its own: 10 stays under 20 and the other drops to 4. The aspect ratio
  // is not applied to this planned size.
  EXPECT_EQ(planned(ten, {ImageOp::Thumbnail{F::Bicubic, 20, 4}}), (ImageSize{10, 4}));
  // Partial blocks count: 10 / 3 and 10 / 4 round up to 4 and 3.
  EXPECT_EQ(planned(ten, {ImageOp::Reduce{3, 4}}), (ImageSize{4, 3}));
  EXPECT_EQ(planned(ten, {ImageOp::Expand{2, 0}}), (ImageSize{14, 14}));
  // A border of 5 on both sides uses up all 10 pixels, and 0 × 0 is still a valid plan. A border
  // of 6 would go negative and gives none.
  EXPECT_EQ(planned(ten, {ImageOp::CropBorder{5}}), (ImageSize{0, 0}));
  EXPECT_EQ(planned(ten, {ImageOp::CropBorder{6}}), none);
  // Covering needs the larger ratio, 200 / 300, so the width becomes 400 × 2 / 3 = 266.7, rounded
  // to 267.
  EXPECT_EQ(planned(make("L", 400, 300), {ImageOp::Cover{F::Bilinear, 200, 200}}), (ImageSize{267, 200}));
  EXPECT_EQ(planned(make("L", 1, 4000), {ImageOp::Cover{F::Bilinear, 10, 10}}), (ImageSize{10, 40000}));
  // The ratio 10 / 4000 shrinks the width of 1 to 0.0025, which rounds to 0. Contain has no
  // minimum of one pixel, unlike Scale.
  EXPECT_EQ(planned(make("L", 1, 4000), {ImageOp::Contain{F::Bilinear, 10, 10}}), (ImageSize{0, 10}));
  EXPECT_EQ(planned(make("L", 4000, 1), {ImageOp::Cover{F::Bilinear, 10, 10}}), (ImageSize{40000, 10}));
  EXPECT_EQ(planned(make("L", 0, 5), {ImageOp::Contain{F::Bilinear, 10, 10}}), none);
  EXPECT_EQ(planned(ten, {ImageOp::Pad{F::Bilinear, std::nullopt, 7, 3, {0.5, 0.5}}, ImageOp::Invert{}}),
            (ImageSize{7, 3}));

  // The parent's size error is passed on.
  CoreImage::Encoded e;
  // With neither a source nor header information there is no size to read, so even an empty
  // pipeline has to fail.
  e.cache = new_materialized_cache();
  const auto failed = compute_planned_size(CoreImage(std::move(e)), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "cannot load this image");
}

}  // namespace
}  // namespace mavrel::compute
