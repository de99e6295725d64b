/*
 * Exercises the decision whether a batch of image operations keeps the GPU contract. The batch,
 * source image, mode name and a set of admission flags go into gpu_batch_contract_violation, which
 * answers with a reason text, or nullopt when nothing stands against the batch. Other tests call
 * narrower predicates and the corner arithmetic directly, often as accepted and refused pairs that
 * differ in one input. The mode name travels apart from the image because the same pixel storage
 * can be accepted under one mode and refused under another. Tests build their own images and share
 * just the small builders and the empty admission set.
 */
#include "compute/pool_gpu/plan/contract.hpp"

#include <gtest/gtest.h>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;
using Reason = std::optional<std::string_view>;

// Value-initialised, so no flag is set and a batch judged with it must be accepted on the plain
// rules alone.
constexpr TypedAdmissions NO_ADMISSIONS{};

// The box is x0, y0, x1, y1 in source pixels, held as doubles so that cases can sit just beside a
// float32 rounding step.
ImageOp boxed(F f, std::uint32_t w, std::uint32_t h, std::array<double, 4> box) {
  return ImageOp(ImageOp::ResizeBoxed{f, w, h, box});
}

// The centring pair stays at 0.5, 0.5, so Fit cases differ by filter, target size and bleed alone.
ImageOp fit(F f, std::uint32_t w, std::uint32_t h, double bleed = 0.0) {
  return ImageOp(ImageOp::Fit{f, w, h, bleed, {0.5, 0.5}});
}

// The six coefficients a, b, c, d, e, f map an output pixel back to the source: x = a*col + b*row
// + c and y = d*col + e*row + f. With c = 20 on a 10 pixel wide source each column lands outside,
// so the output is all fill.
ImageOp affine(F f, std::uint32_t w, std::uint32_t h, std::vector<double> data) {
  return gpu_host_test::transform_op(TransformMethod::Affine, f, w, h, std::move(data));
}

// Pins the exact reason text per rule. Many rows have a near twin that passes, so a rule that
// grows too wide fails here as well as one that goes missing.
TEST(GpuContract, ReasonsTable) {
  const auto l100 = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 100, 20);
  // One row apart at the same width of 10: 1001 rows are refused for their pass order and 1000 are
  // accepted, which fixes the limit between them.
  const auto tall = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 10, 1001);
  const auto tall_ok = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 10, 1000);
  // One two-channel image serves the modes "LA", "La" and "PA". Under a bilinear box just "LA" is
  // refused, and "LA" passes again with Nearest.
  const auto la = pool_cpu_test::zeroed(DynamicTag::ImageLumaA8, 10, 10);
  // Also used under "RGBX" and "I", where the mode name and not the four-byte storage selects the
  // rule.
  const auto rgba = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 10, 10);
  // The sample vectors must match width times height: 100 for 10 x 10, 64 for 8 x 8 and 600 for 2
  // x 300.
  const auto l16 = gpu_host_test::luma16_image(10, 10, std::vector<std::uint16_t>(100, 7));
  const auto f_image = gpu_host_test::float_image(8, 8, std::vector<float>(64, 1.5f));
  const auto f_tall = gpu_host_test::float_image(2, 300, std::vector<float>(600, 1.5f));
  // Box edges are judged after rounding to float32. Near 100 the float32 step is about 7.6e-6, so
  // 100.000001 becomes exactly 100 and fits, while 100.01 stays above the width. On the low side
  // -1e-46 is under half the smallest subnormal and rounds to -0, but -1e-40 survives as a
  // negative value.
  const std::string_view bounds = "ResizeBoxed float32 bounds are outside the source image";
  // The image is held by reference, so the fixtures above have to outlive the table.
  const struct {
    const char* name;
    const raster::DynamicImage& image;
    ModeName mode;
    std::vector<ImageOp> ops;
    Reason expected;
  } cases[] = {
      {"empty batch", l100, "L", {}, std::nullopt},
      {"x1 rounds to the width", l100, "L", {boxed(F::Bilinear, 10, 10, {0, 0, 100.000001, 20})}, std::nullopt},
      {"x1 past the width", l100, "L", {boxed(F::Bilinear, 10, 10, {0, 0, 100.01, 20})}, bounds},
      {"x0 -0", l100, "L", {boxed(F::Bilinear, 10, 10, {-0.0, 0, 50, 20})}, std::nullopt},
      {"x0 -1e-46", l100, "L", {boxed(F::Bilinear, 10, 10, {-1e-46, 0, 50, 20})}, std::nullopt},
      {"x0 -1e-40", l100, "L", {boxed(F::Bilinear, 10, 10, {-1e-40, 0, 50, 20})}, bounds},
      {"tall boxed", tall, "L", {boxed(F::Bilinear, 5, 500, {0, 0, 10, 1001})},
       "ResizeBoxed requires Mavrel vertical-first pass order"},
      {"tall boxed at the limit", tall_ok, "L", {boxed(F::Bilinear, 5, 500, {0, 0, 10, 1000})}, std::nullopt},
      {"boxed LA", la, "LA", {boxed(F::Bilinear, 5, 5, {0, 0, 10, 10})},
       "ResizeBoxed straight-alpha pass dependency is not proven"},
      {"boxed La", la, "La", {boxed(F::Bilinear, 5, 5, {0, 0, 10, 10})}, std::nullopt},
      {"boxed PA", la, "PA", {boxed(F::Bilinear, 5, 5, {0, 0, 10, 10})}, std::nullopt},
      {"nearest boxed LA", la, "LA", {boxed(F::Nearest, 5, 5, {0, 0, 10, 10})}, std::nullopt},
      {"boxed I;16", l16, "I;16", {boxed(F::Bilinear, 5, 5, {0, 0, 10, 10})},
       "ResizeBoxed typed ordered arithmetic is not proven"},
      {"boxed zero target", l100, "L", {boxed(F::Bilinear, 0, 5, {0, 0, 10, 10})},
       "ResizeBoxed coefficient tables exceed the GPU contract"},
      {"Fit RGBA", rgba, "RGBA", {fit(F::Bicubic, 5, 5)}, "Fit boxed-resize layout or pass dependency is not proven"},
      {"Fit RGBX", rgba, "RGBX", {fit(F::Bicubic, 5, 5)}, std::nullopt},
      {"Fit RGBX bleed 0.7", rgba, "RGBX", {fit(F::Bicubic, 5, 5, 0.7)},
       "Fit boxed-resize layout or pass dependency is not proven"},
      {"Fit F bilinear", f_image, "F", {fit(F::Bilinear, 4, 4)},
       "Fit boxed-resize layout or pass dependency is not proven"},
      {"Fit F nearest smaller", f_image, "F", {fit(F::Nearest, 4, 4)}, std::nullopt},
      {"Rotate I;16", l16, "I;16", {ImageOp(ImageOp::Rotate{})}, "Rotate typed-sample arithmetic is not proven"},
      {"Rotate L", l100, "L", {ImageOp(ImageOp::Rotate{})}, std::nullopt},
      {"Transform RGBX all fill", rgba, "RGBX", {affine(F::Nearest, 6, 6, {1, 0, 20, 0, 1, 0})}, std::nullopt},
      {"Transform RGBX samples", rgba, "RGBX", {affine(F::Nearest, 6, 6, {1, 0, 0, 0, 1, 0})},
       "Transform typed-sample arithmetic is not proven"},
      {"Transform RGBX bilinear all fill", rgba, "RGBX", {affine(F::Bilinear, 6, 6, {1, 0, -30, 0, 1, 0})},
       std::nullopt},
      {"F tall resize", f_tall, "F", {ImageOp(ImageOp::Resize{F::Nearest, 1, 100})},
       "F Resize requires Mavrel vertical-first pass order"},
      {"F resize unproven", f_image, "F", {ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})},
       "Resize typed ordered arithmetic or coefficient storage is not proven"},
      {"I resize unproven", rgba, "I", {ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})},
       "Resize typed ordered arithmetic or coefficient storage is not proven"},
      {"I;16 resize proven", l16, "I;16", {ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})}, std::nullopt},
  };
  // EXPECT keeps the loop going after a mismatch, and the row name in the message tells which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_batch_contract_violation(c.ops, c.image, c.mode, NO_ADMISSIONS), c.expected) << c.name;
  }
  // With one of its admissions an "F" resize is proven; "I" needs the sixth.
  TypedAdmissions a1{};
  a1[0] = true;
  // The table above refuses this same batch under both modes without admissions, so a change of
  // answer here comes from the flags.
  const std::vector<ImageOp> resize{ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})};
  EXPECT_EQ(gpu_batch_contract_violation(resize, f_image, "F", a1), std::nullopt);
  // Any reason will do here, since the table already fixes the text.
  EXPECT_NE(gpu_batch_contract_violation(resize, rgba, "I", a1), std::nullopt);
  TypedAdmissions a6{};
  // Index 5 is the sixth flag. The set starts fresh, so the "I" resize passes without the first
  // flag that helped "F".
  a6[5] = true;
  EXPECT_EQ(gpu_batch_contract_violation(resize, rgba, "I", a6), std::nullopt);
}

// A thumbnail may shrink the source by a whole factor before it resamples. True means unproven,
// which happens for "L" when the factor does not divide the source side evenly.
TEST(GpuContract, Thumbnails) {
  const auto thumb = [](std::uint32_t w, std::uint32_t h, F f = F::Bilinear) {
    return ImageOp(ImageOp::Thumbnail{f, w, h});
  };
  const auto l = [](std::uint32_t w, std::uint32_t h) { return pool_cpu_test::zeroed(DynamicTag::ImageLuma8, w, h); };
  // The source size is passed beside the image, so both must be given the same numbers.
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(50, 50), 101, 100, l(101, 100), "L"));  // factors 1 and 1
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(50, 50), 200, 100, l(200, 100), "L"));  // 200 divides by 2
  // The factor across is 2 again, but 201 / 2 leaves a remainder of 1, so the last reduced column
  // would cover a partial block.
  EXPECT_TRUE(thumbnail_contract_unproven(thumb(50, 50), 201, 100, l(201, 100), "L"));
  // The same uneven size is accepted with Nearest, so the filter is part of the verdict.
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(50, 50, F::Nearest), 201, 100, l(201, 100), "L"));
  // A zero target side counts as unproven.
  EXPECT_TRUE(thumbnail_contract_unproven(thumb(0, 50), 201, 100, l(201, 100), "L"));
  const auto rgba = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 201, 100);
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(50, 50), 201, 100, rgba, "RGBA"));  // straight alpha: no reduce
  // The bytes are those of the "RGBA" case; under "RGBX" the uneven 201 matters again.
  EXPECT_TRUE(thumbnail_contract_unproven(thumb(50, 50), 201, 100, rgba, "RGBX"));
  // "F": proven only for an all +0 image once it reduces.
  const auto zeros = gpu_host_test::float_image(200, 100, std::vector<float>(20000, 0.0f));
  // Same size and factor as the zero image, so the sample values alone make the difference between
  // the next two checks.
  const auto ones = gpu_host_test::float_image(200, 100, std::vector<float>(20000, 1.0f));
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(50, 50), 200, 100, zeros, "F"));
  EXPECT_TRUE(thumbnail_contract_unproven(thumb(50, 50), 200, 100, ones, "F"));
  EXPECT_FALSE(thumbnail_contract_unproven(thumb(150, 80), 200, 100, ones, "F"));  // no reduction
  EXPECT_TRUE(thumbnail_contract_unproven(thumb(50, 50), 200, 100, ones, "I"));
  // Shows that the predicate is wired into the batch check: the uneven 201 x 100 case comes back
  // as the thumbnail reason.
  const std::vector<ImageOp> batch{thumb(50, 50)};
  EXPECT_EQ(gpu_batch_contract_violation(batch, l(201, 100), "L", NO_ADMISSIONS),
            "Thumbnail reducing-gap or typed arithmetic is not proven");
}

// True means the fixed-point walk picks the same source pixel as the CPU for the whole output, so
// the GPU may replace it for these modes.
TEST(GpuContract, SpecialModeTransforms) {
  // "F": the fixed-point walk is checked against the CPU's choice pixel by
  // pixel, up to 1,048,576 output pixels.
  const auto f_image = gpu_host_test::float_image(64, 64, std::vector<float>(64 * 64, 2.0f));
  // 1024 x 1024 is exactly 1,048,576 pixels, the largest output still checked.
  EXPECT_TRUE(transform_special_mode_exact(affine(F::Nearest, 1024, 1024, {1, 0, 0, 0, 1, 0}), DynamicTag::ImageRgba8,
                                           "F", 64, 64));
  // One more column gives 1,049,600 pixels and is refused, although the identity mapping itself
  // would match.
  EXPECT_FALSE(transform_special_mode_exact(affine(F::Nearest, 1025, 1024, {1, 0, 0, 0, 1, 0}), DynamicTag::ImageRgba8,
                                            "F", 64, 64));
  // The output is tiny, so the refusal comes from the filter and not from the size limit.
  EXPECT_FALSE(transform_special_mode_exact(affine(F::Bilinear, 8, 8, {1, 0, 0, 0, 1, 0}), DynamicTag::ImageRgba8, "F",
                                            64, 64));
  // A rotation: the CPU walks the same fixed-point values.
  EXPECT_TRUE(transform_special_mode_exact(affine(F::Nearest, 16, 16, {0.8, -0.6, 8, 0.6, 0.8, 2}),
                                           DynamicTag::ImageLuma8, "P", 16, 16));
  // "I;16" samples at pixel centres on the CPU: a scale by 2 picks other
  // pixels than the fixed walk from c + ½.
  EXPECT_FALSE(transform_special_mode_exact(affine(F::Nearest, 8, 8, {2, 0, 0, 0, 2, 0}), DynamicTag::ImageLuma16,
                                            "I;16", 16, 16));
  // With scale 1 both rules agree: column 0 reads 0.5 + 3 = 3.5 from the centre and 3 + ½ from the
  // walk, both pixel 3. With scale 2 column 0 reads 1 from the centre but 0.5 from the walk, so
  // pixels 1 and 0 differ.
  EXPECT_TRUE(transform_special_mode_exact(affine(F::Nearest, 8, 8, {1, 0, 3, 0, 1, 2}), DynamicTag::ImageLuma16,
                                           "I;16", 16, 16));
  // 0.1 * 65536 = 6553.6 is no whole number, so the coefficient cannot be stored exactly.
  EXPECT_FALSE(transform_special_mode_exact(affine(F::Nearest, 8, 8, {1, 0, 0.1, 0, 1, 0}), DynamicTag::ImageLuma16,
                                            "I;16", 16, 16));  // not 16.16
  // Even an identity Nearest mapping is refused for "RGBX" here.
  EXPECT_FALSE(transform_special_mode_exact(affine(F::Nearest, 8, 8, {1, 0, 0, 0, 1, 0}), DynamicTag::ImageRgba8,
                                            "RGBX", 16, 16));
}

// These helpers find the smallest and largest source coordinate from the output corners, which is
// enough because an affine map reaches its extremes there.
TEST(GpuContract, CornerHelpers) {
  // Columns 0 and 3 at offset 0.5 give 0.5 + 5 = 5.5 and 3.5 + 5 = 8.5.
  EXPECT_EQ(transform_corner_bounds(1, 0, 5, 0.5, 4, 1), (std::array<double, 2>{5.5, 8.5}));
  // A coordinate that is not finite has no usable range, so the answer is nullopt.
  EXPECT_EQ(transform_corner_bounds(1, 0, INFINITY, 0.5, 4, 1), std::nullopt);
  EXPECT_EQ(transform_corner_bounds(1, 2, 0, 0, 0, 0), (std::array<double, 2>{0, 0}));  // zero sides count as 1
  const auto single = transform_corner_bounds_single(0.1, 0, 0, 0.5, 11, 1);
  // ASSERT stops the test before the optional is dereferenced.
  ASSERT_TRUE(single);
  // 0.1 has no exact float32 form, so the lower bound near 0.05 is compared with a little slack.
  EXPECT_LE((*single)[0], 0.0500001);
  // 1e39 is above the float32 maximum of about 3.4e38.
  EXPECT_FALSE(transform_corner_bounds_single(1e39, 0, 0, 0.5, 2, 2));
  // Start -10, steps 65536 and -1, size 3 x 5: the minimum is -10 - 4 = -14 and the maximum -10 +
  // 2 * 65536 = 131062.
  EXPECT_EQ(fixed_affine_corner_range(-10, 65536, -1, 3, 5), (std::array<__int128, 2>{-14, 131062}));
  EXPECT_FALSE(affine_coefficients_not_16_16({1, 0, 0.5, 0, 1, -3}));
  EXPECT_TRUE(affine_coefficients_not_16_16({1, 0, 0.1, 0, 1, 0}));
  // 40000 is whole, but 40000 * 65536 = 2,621,440,000 is beyond a signed 32-bit value.
  EXPECT_TRUE(affine_coefficients_not_16_16({1, 0, 40000, 0, 1, 0}));
}

TEST(GpuPredicates, Cases) {
  // Four finite float samples; the mode passed along decides how each predicate reads them.
  const auto rgba = gpu_host_test::float_image(2, 2, {1, 2, 3, 4});
  ImageOp::Filter3x3 k{};
  // A single 1 in the centre of the 3 x 3 kernel, so the scale is the one thing changed between
  // the next two checks.
  k.kernel[4] = 1.0f;
  // Negative zero still compares equal to zero, and the batch is refused for it.
  k.scale = -0.0f;
  EXPECT_FALSE(i_convolution_bound_batch(std::vector<ImageOp>{ImageOp(k)}, rgba, "I"));
  k.scale = 1.0f;
  EXPECT_TRUE(i_convolution_bound_batch(std::vector<ImageOp>{ImageOp(k)}, rgba, "I"));
  // A batch without a convolution does not qualify either.
  EXPECT_FALSE(i_convolution_bound_batch(std::vector<ImageOp>{ImageOp(ImageOp::Invert{})}, rgba, "I"));
  EXPECT_TRUE(filter3x3_then_nearest_resize(
      std::vector<ImageOp>{ImageOp(k), ImageOp(ImageOp::Resize{F::Nearest, 3, 3})}, rgba, "I"));

  std::span<const std::uint8_t> none;
  const std::array<std::uint8_t, 2> pixel{1, 2};
  EXPECT_FALSE(any_pixel_differs(none, 2, pixel));
  const std::array<std::uint8_t, 6> bytes{1, 2, 1, 2, 1, 3};
  std::span<const std::uint8_t> rest = bytes;
  EXPECT_TRUE(any_pixel_differs(rest, 2, pixel));
  // The span is taken by reference and advanced while scanning. The differing pixel {1, 3} is the
  // last of three, so nothing is left.
  EXPECT_TRUE(rest.empty());
  // A new span is needed because the scan above used up the first one.
  std::span<const std::uint8_t> again = bytes;
  EXPECT_TRUE(any_pixel_differs(again, 3, pixel));  // another pixel size

  const auto big = pool_cpu_test::zeroed(DynamicTag::ImageRgba8, 1, 1);
  EXPECT_EQ(expand_byte_count_fits(std::vector<ImageOp>{ImageOp(ImageOp::Expand{1, 0})}, big, "RGBA"), 4u);
  // A fitting batch returns a number, 4 above, while the same pixel under "RGBX" returns nullopt.
  EXPECT_EQ(expand_byte_count_fits(std::vector<ImageOp>{ImageOp(ImageOp::Expand{1, 0})}, big, "RGBX"), std::nullopt);

  ImageOp::Paste masked{};
  // The mask being set is what turns a plain relocation into something else; Paste without one
  // passes below.
  masked.mask = std::make_shared<const image::CoreImage>(image::CoreImage::Native{});
  EXPECT_FALSE(relocation_only_batch(std::vector<ImageOp>{ImageOp(masked)}));
  EXPECT_TRUE(relocation_only_batch(std::vector<ImageOp>{ImageOp(ImageOp::Paste{}), ImageOp(ImageOp::Flip{})}));

  const auto l16 = gpu_host_test::luma16_image(4, 4, std::vector<std::uint16_t>(16, 1));
  const auto convert = [](image::ImageMode m) { return ImageOp(ImageOp::Convert{m, DitherCode::NotApplicable, nullptr}); };
  EXPECT_TRUE(i16_batch_admissible(std::vector<ImageOp>{ImageOp(ImageOp::Paste{})}, l16, "I;16"));
  EXPECT_TRUE(i16_batch_admissible(std::vector<ImageOp>{convert(image::ImageMode::RGBA)}, l16, "I;16"));
  // The conversion target matters: RGBA is admitted just above, CMYK is not.
  EXPECT_FALSE(i16_batch_admissible(std::vector<ImageOp>{convert(image::ImageMode::CMYK)}, l16, "I;16"));
  EXPECT_FALSE(i16_batch_admissible(std::vector<ImageOp>{convert(image::ImageMode::L), convert(image::ImageMode::L)},
                                    l16, "I;16"));
  // This predicate judges the set of operations and accepts two in a row, here a Nearest Cover and
  // a Mirror.
  EXPECT_TRUE(i16_op_set_admissible(
      std::vector<ImageOp>{ImageOp(ImageOp::Cover{F::Nearest, 2, 2}), ImageOp(ImageOp::Mirror{})}, l16, "I;16"));

  // One infinite sample is enough to refuse the median, so the predicate depends on the image's
  // values as well as on the operations.
  const auto inf = gpu_host_test::float_image(2, 1, {1.0f, INFINITY});
  EXPECT_FALSE(f_order_statistic_batch(std::vector<ImageOp>{ImageOp(ImageOp::MedianFilter{3})}, inf, "F"));
  EXPECT_TRUE(f_order_statistic_batch(std::vector<ImageOp>{ImageOp(ImageOp::MedianFilter{3})}, rgba, "F"));

  EXPECT_TRUE(cmyk_safe_batch(std::vector<ImageOp>{ImageOp(ImageOp::Resize{}), ImageOp(ImageOp::Brightness{1.5}),
                                                   ImageOp(ImageOp::Paste{})}));
  // Each refused operation stands alone in its batch, so no neighbour can be the cause.
  EXPECT_FALSE(cmyk_safe_batch(std::vector<ImageOp>{ImageOp(ImageOp::Invert{})}));
  EXPECT_FALSE(cmyk_safe_batch(std::vector<ImageOp>{convert(image::ImageMode::L)}));
  EXPECT_FALSE(cmyk_safe_batch(std::vector<ImageOp>{ImageOp(ImageOp::DrawPoint{})}));

  const auto rgb = pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 3, 3);
  EXPECT_TRUE(native_grayscale_admissible(std::vector<ImageOp>{ImageOp(ImageOp::Grayscale{})}, rgb, "YCbCr"));
  // Same three-channel storage as the "YCbCr" case; the mode name alone turns the answer.
  EXPECT_FALSE(native_grayscale_admissible(std::vector<ImageOp>{ImageOp(ImageOp::Grayscale{})}, rgb, "HSV"));
}

TEST(GpuPredicates, PaletteMerge) {
  // Returns the image by value, so the band outlives the temporary shared pointer it was read
  // from.
  const auto band = [](std::optional<std::string> mode) {
    return *pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 2, 2), std::move(mode));
  };
  const auto merge = [&](std::vector<image::CoreImage> bands) {
    ImageOp::Merge m;
    m.target = image::ImageMode::RGB;
    m.mode = "RGB";
    m.bands = std::make_shared<const std::vector<image::CoreImage>>(std::move(bands));
    return std::vector<ImageOp>{ImageOp(m)};
  };
  const auto image = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 2, 2);
  EXPECT_TRUE(palette_merge_admissible(merge({band("P"), band(std::nullopt), band("L")}), image, "P"));
  // A two-channel band among single-channel ones makes the merge inadmissible.
  auto la_band = *pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageLumaA8, 2, 2));
  EXPECT_FALSE(palette_merge_admissible(merge({band("P"), la_band, band("L")}), image, "P"));
  // The first band is still "P", but the image's own mode is now "L" and the merge is refused.
  EXPECT_FALSE(palette_merge_admissible(merge({band("P"), band("L"), band("L")}), image, "L"));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
