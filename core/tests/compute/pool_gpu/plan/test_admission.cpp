/*
 * Checks the predicates that decide, from an operation's parameters and the image it would run on,
 * whether it may go to a GPU shader. The tests move from one operation's numeric limits, through
 * the proofs for filter kernels and the blur radius, to shader lookup, whole batches and the
 * recognisers of special native paths. Most cases come in pairs that sit on either side of a limit
 * or differ in one argument, so a failure points at one rule. The tests share no state and can run
 * in any order.
 */
#include "compute/pool_gpu/plan/admission.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicTag;

ImageOp filter3(std::array<float, 9> k, float scale, float offset) { return ImageOp(ImageOp::Filter3x3{k, scale, offset}); }

// Fixes the filter and the 5 by 5 target so that the box alone decides the verdict.
ImageOp boxed(std::array<double, 4> box) { return ImageOp(ImageOp::ResizeBoxed{F::Bilinear, 5, 5, box}); }

TEST(GpuAdmission, ParameterLimits) {
  // Many rows hold deliberately invalid operations, so constructing an ImageOp has to succeed and
  // leave the refusal to the predicate; a throwing constructor would end the test before any row
  // was checked. Rows bracket limits: Reduce accepts 64 and refuses 0 and 65, and Scale accepts
  // 1/65536 but not half of it. A rank filter of size 9 covers 81 samples, so 80 is its last
  // zero-based rank. For the perspective transforms, 1606 x 1607 = 2,580,842 pixels pass and 1607
  // x 1607 = 2,582,449 do not.
  const struct {
    ImageOp op;
    bool valid;
  } cases[] = {
      {ImageOp(ImageOp::Reduce{0, 1}), false},
      {ImageOp(ImageOp::Reduce{65, 1}), false},
      {ImageOp(ImageOp::Reduce{64, 1}), true},
      {ImageOp(ImageOp::MedianFilter{15}), true},
      {ImageOp(ImageOp::MedianFilter{16}), false},
      {ImageOp(ImageOp::MedianFilter{17}), false},
      {ImageOp(ImageOp::RankFilter{9, 80}), true},
      {ImageOp(ImageOp::Scale{F::Box, 1.0 / 65536}), true},
      {ImageOp(ImageOp::Scale{F::Box, 1.0 / 131072}), false},
      {ImageOp(ImageOp::Scale{F::Box, -1.0}), false},
      {ImageOp(ImageOp::Scale{F::Box, 0.0}), false},
      {ImageOp(ImageOp::Brightness{-1.0}), true},
      {ImageOp(ImageOp::Brightness{0.0005}), true},
      {ImageOp(ImageOp::Brightness{0.00399}), false},
      {ImageOp(ImageOp::Sharpness{1.0005}), false},
      {ImageOp(ImageOp::Sharpness{2.0}), true},
      {filter3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9.0f, 0.5f), false},
      {filter3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9.0f, 0.0f), true},
      {filter3({1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.0f, 0.0f), false},
      {boxed({0, 0, 1e39, 1}), false},  // finite as a double, infinite in single
      {boxed({0, 0, 1e38, 1}), true},
      {ImageOp(ImageOp::ResizeBoxed{F::Bilinear, 0, 5, {0, 0, 1, 1}}), false},
      {ImageOp(ImageOp::GaussianBlur{0.0f}), true},
      {ImageOp(ImageOp::GaussianBlur{1000.0f}), false},  // box radius beyond 64
      {ImageOp(ImageOp::GaussianBlur{INFINITY}), false},
      {ImageOp(ImageOp::BoxBlur{64}), true},
      {ImageOp(ImageOp::BoxBlur{65}), false},
      {ImageOp(ImageOp::BoxBlurXY{2.5f, 64.0f, 3}), true},
      {ImageOp(ImageOp::BoxBlurXY{2.5f, 64.0f, 4}), false},
      {ImageOp(ImageOp::Contrast{1e39}), false},
      {ImageOp(ImageOp::EffectNoise{std::nan("")}), false},
      {ImageOp(ImageOp::Posterize{0}), false},
      {ImageOp(ImageOp::EffectSpread{-1}), false},
      {ImageOp(ImageOp::AlphaComposite{{1, 0}, {0, 0}, nullptr}), false},
      {ImageOp(ImageOp::ExtractBand{4}), false},
      {gpu_host_test::transform_op(TransformMethod::Perspective, F::Bilinear, 1607, 1607, std::vector<double>(8, 0.0)),
       false},
      {gpu_host_test::transform_op(TransformMethod::Perspective, F::Bilinear, 1606, 1607, std::vector<double>(8, 0.0)),
       true},
      {gpu_host_test::transform_op(TransformMethod::Perspective, F::Lanczos, 16, 16, std::vector<double>(8, 0.0)),
       false},
      {gpu_host_test::transform_op(TransformMethod::Mesh, F::Nearest, 16, 16, std::vector<double>(13, 0.0)), false},
      {gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 16, 16, {1, 0, 0, 0, 1, 1e39}), false},
      {ImageOp(ImageOp::Invert{}), true},
  };
  // A non-fatal expectation lets the remaining rows run after a mismatch. The streamed name
  // identifies the operation but not the row, since several rows share one.
  for (const auto& c : cases) EXPECT_EQ(gpu_op_parameters_valid(c.op), c.valid) << c.op.name();
}

TEST(GpuAdmission, KernelProofs) {
  // Nine unit weights over a scale of 9 give a total gain of 1, a plain average that both proofs
  // accept.
  const std::array<float, 9> ones{1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_TRUE(filter_kernel_float_bound(ones, 9.0f, 0.0f));
  EXPECT_TRUE(filter_kernel_exact_rational(ones, 9.0f, 0.0f));  // with the denominator 9
  // A non-integral offset defeats both proofs.
  const std::array<float, 9> ninths{1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(filter_kernel_exact_rational(ninths, 9.0f, 0.5f));
  EXPECT_FALSE(filter_kernel_float_bound(ninths, 9.0f, 0.5f));
  // Weights summing past the 31-bit bound for every denominator.
  const std::array<float, 9> huge{1e7f, 1e7f, 1e7f, 1e7f, 1e7f, 1e7f, 1e7f, 1e7f, 1e7f};
  EXPECT_FALSE(filter_kernel_exact_rational(huge, 1.0f, 0.0f));
  // The two proofs are independent: the kernel just refused as an exact rational still passes the
  // floating-point bound, because its weights add up to only about 9e7.
  EXPECT_TRUE(filter_kernel_float_bound(huge, 1.0f, 0.0f));
  // Each weight is finite in single precision, but two of them add up to 6e38, above the largest
  // float of about 3.4e38. Checking weights one at a time would miss this.
  const std::array<float, 9> overflow{3e38f, 3e38f, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(filter_kernel_float_bound(overflow, 1.0f, 0.0f));
  // The weights sum to 16, so the scale must be 16 as well; the same weights over 15 are not
  // recognised.
  EXPECT_TRUE(is_binomial_3x3_kernel(std::array<float, 9>{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16.0f, 0.0f));
  EXPECT_FALSE(is_binomial_3x3_kernel(std::array<float, 9>{1, 2, 1, 2, 4, 2, 1, 2, 1}, 15.0f, 0.0f));
}

TEST(GpuAdmission, GaussianBoxRadius) {
  // Zero is a real result here and differs from the absent value expected for NaN and for 80.
  EXPECT_EQ(gaussian_effective_box_radius(0.0f), 0u);
  EXPECT_EQ(gaussian_effective_box_radius(3.0f), 2u);
  // The sign is ignored, so -3 gives the same radius as 3.
  EXPECT_EQ(gaussian_effective_box_radius(-3.0f), 2u);
  EXPECT_FALSE(gaussian_effective_box_radius(std::nanf("")));
  EXPECT_FALSE(gaussian_effective_box_radius(80.0f));
}

TEST(GpuAdmission, ShaderParameters) {
  EXPECT_FALSE(gpu_shader_parameters_valid(ImageOp(ImageOp::Convert{image::ImageMode::P, DitherCode::None, nullptr})));
  EXPECT_TRUE(
      gpu_shader_parameters_valid(ImageOp(ImageOp::Convert{image::ImageMode::F, DitherCode::NotApplicable, nullptr})));
  // The black point lies above the white point, a reversed range that must be refused.
  ImageOp::Colorize c{};
  c.blackpoint = 200;
  c.whitepoint = 100;
  EXPECT_FALSE(gpu_shader_parameters_valid(ImageOp(c)));
  // A 2 x 2 x 2 grid with 3 channels needs 8 x 3 = 24 values. The table is then swapped in place
  // and a new ImageOp built for each check, so only the table differs between the three verdicts.
  ImageOp::Color3DLut lut{{2, 2, 2}, 3, image::PixelMode::RGB, image::PixelMode::RGB,
                          gpu_host_test::shared_values(std::vector<double>(24, 0.5))};
  EXPECT_TRUE(gpu_shader_parameters_valid(ImageOp(lut)));
  lut.table = gpu_host_test::shared_values(std::vector<double>(23, 0.5));  // a short table
  EXPECT_FALSE(gpu_shader_parameters_valid(ImageOp(lut)));
  // The length is right again, so the refusal comes from the non-finite entries.
  lut.table = gpu_host_test::shared_values(std::vector<double>(24, INFINITY));
  EXPECT_FALSE(gpu_shader_parameters_valid(ImageOp(lut)));
  EXPECT_FALSE(gpu_shader_parameters_valid(ImageOp(ImageOp::PutAlpha{255, image::PixelMode::Bilevel})));
}

TEST(GpuAdmission, RegisteredShaders) {
  ImageOp::Merge lab;
  lab.target = image::ImageMode::RGB;
  lab.mode = "LAB";
  EXPECT_EQ(gpu_op_has_registered_shader(ImageOp(lab)), false);
  // Only the mode string changes from the refused merge; the target stays RGB in both, so the
  // lookup has to read the mode too.
  ImageOp::Merge rgb = lab;
  rgb.mode = "RGB";
  EXPECT_EQ(gpu_op_has_registered_shader(ImageOp(rgb)), true);  // "merge.wgsl"
  // ParameterLimits refuses this same brightness factor, and the lookup reports no shader for it
  // either.
  EXPECT_EQ(gpu_op_has_registered_shader(ImageOp(ImageOp::Brightness{0.00399})), false);
  EXPECT_EQ(gpu_op_has_registered_shader(ImageOp(ImageOp::Invert{})), true);
}

TEST(GpuAdmission, BatchParameterError) {
  const auto image = pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 4, 4);
  const ImageOp ok(ImageOp::Invert{});
  const ImageOp bad(ImageOp::Reduce{65, 1});
  // The valid operation comes first, so the check must go past it to find the bad one and name it
  // in the message.
  const std::vector<ImageOp> ops{ok, bad};
  const auto r = gpu_batch_parameter_error(ops, image, "RGB");
  // The fatal form stops the test here if the batch is accepted, because the next line reads an
  // error that would not exist.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GPU operation 'Reduce' exceeds the bounded shader safety limits");
  // An empty batch has nothing to refuse and succeeds.
  EXPECT_TRUE(gpu_batch_parameter_error({}, image, "RGB"));
  // A non-integral offset defeats every proof, on "I" as elsewhere; a bounded
  // kernel passes.
  const auto i_image = gpu_host_test::word_image(4, 4, std::vector<std::uint32_t>(16, 5));
  const std::vector<ImageOp> half{filter3({1, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0f, 0.5f)};
  EXPECT_FALSE(gpu_batch_parameter_error(half, i_image, "I"));
  // The offset is large but integral, and 2e9 stays below 2^31 - 1 = 2147483647. It differs from
  // the refused kernel in the offset alone.
  const std::vector<ImageOp> whole{filter3({1, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0f, 2e9f)};
  EXPECT_TRUE(gpu_batch_parameter_error(whole, i_image, "I"));
}

TEST(GpuAdmission, NativeRecognisers) {
  // The two luma images differ only in one dimension, 1023 against 1024, which is enough to change
  // the 5x5 filter verdict below.
  const auto l = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 1023, 2);
  const auto l4 = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 1024, 2);
  const auto la = pool_cpu_test::zeroed(DynamicTag::ImageLumaA8, 5, 5);
  const std::vector<ImageOp> rank1{ImageOp(ImageOp::RankFilter{3, 1})};
  // Size 9 gives 81 samples, so rank 40 is the middle one. The middle rank of size 3, which is 4
  // of 9, is refused below, so being a median is not what admits an operation.
  const std::vector<ImageOp> rank40{ImageOp(ImageOp::RankFilter{9, 40})};
  const std::vector<ImageOp> rank4{ImageOp(ImageOp::RankFilter{3, 4})};
  const std::vector<ImageOp> median5{ImageOp(ImageOp::MedianFilter{5})};
  EXPECT_TRUE(packed_l_order_statistic_admissible(rank1, l, "L"));
  EXPECT_TRUE(packed_l_order_statistic_admissible(rank40, l, std::nullopt));
  EXPECT_FALSE(packed_l_order_statistic_admissible(rank4, l, "L"));
  EXPECT_FALSE(packed_l_order_statistic_admissible(median5, l, "L"));
  // The pixels and the operation are those accepted above under "L"; the mode alone causes the
  // refusal.
  EXPECT_FALSE(packed_l_order_statistic_admissible(rank1, l, "P"));

  ImageOp::Filter5x5 k5{};
  k5.kernel.fill(1.0f);
  k5.scale = 25.0f;
  const std::vector<ImageOp> f5{ImageOp(k5)};
  EXPECT_FALSE(native_filter_admissible(f5, l, "L"));
  EXPECT_TRUE(native_filter_admissible(f5, l4, "L"));
  EXPECT_TRUE(native_filter_admissible(f5, la, "LA"));
  EXPECT_FALSE(native_filter_admissible(f5, la, std::nullopt));  // "LA" needs its mode
  // The image and mode were accepted for the 5x5 filter, so here the operation itself is what is
  // refused.
  const std::vector<ImageOp> xy{ImageOp(ImageOp::BoxBlurXY{1, 1, 1})};
  EXPECT_FALSE(native_filter_admissible(xy, la, "LA"));

  // The storage tag is not enough: RGB storage labelled "LAB" has no native layout. Where a layout
  // exists, the result matches the channel count, 4 for "CMYK" and 2 for "La".
  EXPECT_EQ(native_layout_for_mode(DynamicTag::ImageRgb8, "LAB"), std::nullopt);
  EXPECT_EQ(native_layout_for_mode(DynamicTag::ImageRgba8, "CMYK"), 4u);
  EXPECT_EQ(native_layout_for_mode(DynamicTag::ImageLumaA8, "La"), 2u);
  EXPECT_EQ(native_layout_for_mode(DynamicTag::ImageLuma16, std::nullopt), std::nullopt);

  // The target is a byte offset and a packed pair. With 5 pixels per row and 2 bytes per pixel,
  // column 2 of row 3 is pixel 3 x 5 + 2 = 17, hence byte 34. The lowest byte of the colour, 0xAA,
  // stays low and the highest, 0x7F, moves down beside it, giving 0x7FAA.
  const std::vector<ImageOp> pair{ImageOp(ImageOp::PutPixel{0, 2, 3, 0x7F0000AAu}), ImageOp(ImageOp::Sharpness{2.0})};
  EXPECT_EQ(la_putpixel_then_sharpness_target(pair, la, "LA"), (std::pair<std::uint64_t, std::uint16_t>{34, 0x7FAA}));
  // Columns run from 0 to 4, so column 5 is just outside. It must be refused, since the offset
  // formula would otherwise yield byte 10, the start of the next row.
  const std::vector<ImageOp> outside{ImageOp(ImageOp::PutPixel{0, 5, 0, 1}), ImageOp(ImageOp::Sharpness{2.0})};
  EXPECT_FALSE(la_putpixel_then_sharpness_target(outside, la, "LA"));
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
