// The native-layout admissions of a batch, decided on the host: the packed
// L, LA and RGB forms, the native programs, the forms without an upload and
// the exact "F" resize forms, and the device-limit checks of the packed forms.
#include "compute/pool_gpu/plan/batch_admissions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using raster::DynamicImage;
using raster::DynamicTag;
using pool_cpu_test::patterned;
using A = NativeLayoutAdmissions;

// The matrix shifts by half a pixel on both axes without scaling, and w and h are the output size.
// Nearest is only the default: one LA case passes Bilinear to show that the filter decides the
// admission.
ImageOp nearest_affine(std::uint32_t w, std::uint32_t h, F filter = F::Nearest) {
  return gpu_host_test::transform_op(TransformMethod::Affine, filter, w, h, {1, 0, 0.5, 0, 1, 0.5});
}

// One 256-entry table that inverts a byte. The RGB cases use the same table, so they differ from
// the L cases in the image alone.
ImageOp eval_op() {
  auto lut = std::make_shared<std::vector<std::uint8_t>>(256);
  for (int i = 0; i < 256; ++i) (*lut)[i] = static_cast<std::uint8_t>(255 - i);
  return ImageOp(ImageOp::Eval{lut});
}

// The bytes are a constant 7 because the cases turn on the mode and on how the length compares
// with the image's sample count.
ImageOp put_data(image::PixelMode mode, std::size_t bytes) {
  return ImageOp(ImageOp::PutData{mode, PutDataBuffer::from_vector(std::vector<std::uint8_t>(bytes, 7))});
}

// The floats are copied as raw bytes, four per sample, so a full frame for a 4×2 image is 8
// samples or 32 bytes.
ImageOp f_put_data(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return ImageOp(ImageOp::PutData{image::PixelMode::F, PutDataBuffer::from_vector(std::move(bytes))});
}

// NotApplicable and None are different codes. On RGB going to RGBA, the first is admitted as a
// plain Convert and the second counts as dithered and is not.
ImageOp convert(image::ImageMode target, DitherCode dither = DitherCode::NotApplicable) {
  return ImageOp(ImageOp::Convert{target, dither, nullptr});
}

// No fill colour and a centred position. The source is scaled to fit with its shape kept, so both
// sides decide whether it is resized: 5×3 into 5×6 stays 5×3, but into 10×10 it becomes 10×6.
ImageOp pad(std::uint32_t w, std::uint32_t h, F filter = F::Bilinear) {
  return ImageOp(ImageOp::Pad{filter, std::nullopt, w, h, {0.5, 0.5}});
}

// The weights add up to 16, the same as the divisor, so a flat area keeps its value.
ImageOp binomial3() { return ImageOp(ImageOp::Filter3x3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16.0f, 0.0f}); }

// The operations live only for this call. Tests that go on to apply_packed_device_limits keep
// their own vector, because that step needs the same operations again.
A admit(std::vector<ImageOp> ops, const DynamicImage& image, ModeName mode, AdmissionInputs inputs = {}) {
  return compute_native_layout_admissions(ops, image, mode, inputs);
}

TEST(GpuBatchAdmissions, TightPackingAndModeMatching) {
  // The byte length must be exactly width × height × channels, here 300 × 200 × 1 = 60,000. With
  // two channels the same buffer is half of the 120,000 bytes needed.
  EXPECT_TRUE(samples_tightly_packed(300, 200, 1, 60'000));
  EXPECT_FALSE(samples_tightly_packed(300, 200, 1, 60'002));  // two bytes after the samples
  EXPECT_FALSE(samples_tightly_packed(300, 200, 2, 60'000));
  // An image without pixels is refused even though its length of 0 matches the product.
  EXPECT_FALSE(samples_tightly_packed(0, 200, 1, 0));
  EXPECT_TRUE(samples_tightly_packed(16'384, 16'384, 1, 268'435'456));
  EXPECT_FALSE(samples_tightly_packed(16'385, 16'384, 1, 268'451'840));  // beyond 268,435,456 pixels
  // Multiplied in 32 bits these sides would wrap to 1 and slip under the pixel limit.
  EXPECT_FALSE(samples_tightly_packed(4'294'967'295u, 4'294'967'295u, 1, 0));
  EXPECT_TRUE(mode_matches_storage(DynamicTag::ImageLumaA8, std::nullopt));
  EXPECT_TRUE(mode_matches_storage(DynamicTag::ImageLumaA8, "LA"));
  // Several modes can share one storage type. An absent mode stands for the storage's own meaning,
  // but a named mode must match it: PA uses the same two bytes as LA, yet its first band holds
  // palette indices and not grey.
  EXPECT_FALSE(mode_matches_storage(DynamicTag::ImageLumaA8, "PA"));
  EXPECT_FALSE(mode_matches_storage(DynamicTag::ImageRgba8, "RGBX"));
  EXPECT_FALSE(mode_matches_storage(DynamicTag::ImageLuma16, "L"));
}

TEST(GpuBatchAdmissions, PackedLumaTransformOfA300x200Image) {
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 300, 200);
  EXPECT_TRUE(admit({nearest_affine(300, 200)}, l, std::nullopt).luma_packed_transform);
  // The output size is free. The mode must be L or absent, since P bytes are indices in the same
  // storage, and the Transform must be the only operation.
  EXPECT_TRUE(admit({nearest_affine(150, 90)}, l, "L").luma_packed_transform);
  EXPECT_FALSE(admit({nearest_affine(300, 200)}, l, "P").luma_packed_transform);
  EXPECT_FALSE(admit({nearest_affine(300, 200), ImageOp(ImageOp::Invert{})}, l, "L").luma_packed_transform);
  EXPECT_FALSE(admit({nearest_affine(300, 200)}, patterned(DynamicTag::ImageRgb8, 300, 200), std::nullopt)
                   .luma_packed_transform);
}

TEST(GpuBatchAdmissions, UniformFloatImage) {
  const std::vector<ImageOp> bilinear = {ImageOp(ImageOp::Resize{F::Bilinear, 7, 3})};
  std::vector<float> samples(5 * 4, 1.5f);
  // All 20 samples are equal and finite, so a weighted mean of them is the same 1.5 wherever the
  // filter lands.
  EXPECT_TRUE(admit(bilinear, gpu_host_test::float_image(5, 4, samples), "F").uniform_f);
  // Float storage alone is not enough; the mode F has to be named.
  EXPECT_FALSE(admit(bilinear, gpu_host_test::float_image(5, 4, samples), std::nullopt).uniform_f);
  EXPECT_FALSE(admit({ImageOp(ImageOp::Resize{F::Nearest, 7, 3})}, gpu_host_test::float_image(5, 4, samples), "F")
                   .uniform_f);
  EXPECT_TRUE(admit({pad(9, 9)}, gpu_host_test::float_image(5, 4, samples), "F").uniform_f);
  // A single different sample out of 20 ends the form.
  samples[13] = -0.0f;
  EXPECT_FALSE(admit(bilinear, gpu_host_test::float_image(5, 4, samples), "F").uniform_f);
  // Uniform but not finite: infinity is refused even when every sample holds it.
  std::vector<float> inf(4, INFINITY);
  EXPECT_FALSE(admit(bilinear, gpu_host_test::float_image(2, 2, inf), "F").uniform_f);
}

TEST(GpuBatchAdmissions, BoxHalvingChain) {
  const std::vector<float> samples = {0.0f, 0.25f, 4.0f, 0.25f, 4.0f, 0.0f, 0.25f, 0.25f};
  const DynamicImage image = gpu_host_test::float_image(4, 2, samples);
  // Halves the width only, so an output is the mean of two neighbours, for example (0 + 0.25) / 2
  // = 0.125.
  const ImageOp half_width(ImageOp::Resize{F::Box, 2, 2});
  EXPECT_TRUE(admit({half_width}, image, "F").f_box_halving_chain);
  // Halves both sides, and the first output becomes (0 + 0.25 + 4 + 0) / 4 = 1.0625.
  EXPECT_TRUE(admit({ImageOp(ImageOp::Resize{F::Box, 2, 1})}, image, "F").f_box_halving_chain);
  EXPECT_FALSE(admit({ImageOp(ImageOp::Resize{F::Bilinear, 2, 2})}, image, "F").f_box_halving_chain);
  // A width of 3 is neither the source's 4 nor half of it. Below, a second Resize ends the form
  // although 2×2 to 1×1 would halve again.
  EXPECT_FALSE(admit({ImageOp(ImageOp::Resize{F::Box, 3, 2})}, image, "F").f_box_halving_chain);
  EXPECT_FALSE(admit({half_width, ImageOp(ImageOp::Resize{F::Box, 1, 1})}, image, "F").f_box_halving_chain);
  // A full-frame PutData before the Resize obeys the same rule.
  EXPECT_TRUE(admit({f_put_data(std::vector<float>(8, 2.0f)), half_width}, image, "F").f_box_halving_chain);
  EXPECT_FALSE(admit({f_put_data(std::vector<float>(8, -2.0f)), half_width}, image, "F").f_box_halving_chain);
  // Each value is placed alone at index 5, so one sample decides for the whole image. Neither -0.0
  // nor NaN is less than zero in a comparison, so a plain test for negative samples would let both
  // through.
  for (float breaking : {1e-7f, -0.25f, -0.0f, NAN}) {
    std::vector<float> broken = samples;
    broken[5] = breaking;
    EXPECT_FALSE(admit({half_width}, gpu_host_test::float_image(4, 2, broken), "F").f_box_halving_chain) << breaking;
  }
}

TEST(GpuBatchAdmissions, ConstantNeedsNoUpload) {
  // A Constant gives the same output whatever the source holds, so the byte storages qualify, even
  // under CMYK. An operation after it ends the form.
  for (DynamicTag tag : pool_cpu_test::BYTE_TAGS) {
    EXPECT_TRUE(admit({ImageOp(ImageOp::Constant{9})}, patterned(tag, 5, 3), std::nullopt).output_only_constant);
  }
  EXPECT_TRUE(admit({ImageOp(ImageOp::Constant{9})}, patterned(DynamicTag::ImageRgba8, 5, 3), "CMYK").output_only_constant);
  EXPECT_FALSE(admit({ImageOp(ImageOp::Constant{9}), ImageOp(ImageOp::Invert{})}, patterned(DynamicTag::ImageLuma8, 5, 3),
                     std::nullopt)
                   .output_only_constant);
}

TEST(GpuBatchAdmissions, TheOtherForms) {
  // The 15 samples are what the L PutData lengths below are measured against: 10 is short but
  // accepted, 15 is a full frame and 16 is too long.
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 5, 3);
  const DynamicImage la = patterned(DynamicTag::ImageLumaA8, 5, 3);
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 5, 3);
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 5, 3);
  const DynamicImage l8x4 = patterned(DynamicTag::ImageLuma8, 8, 4);
  const DynamicImage l16 = gpu_host_test::luma16_image(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<ImageOp> cover = {ImageOp(ImageOp::Cover{F::Bilinear, 3, 3})};
  // The two Eval rows on RGB use the same table, image and mode. This flag alone separates a table
  // made by autocontrast, which is admitted, from a user's table, which is not.
  AdmissionInputs autocontrast;
  autocontrast.host_autocontrast = true;
  // The row's own operations hold a Resize, so the Cover it stands for is visible only through
  // original.
  AdmissionInputs covered;
  covered.original = cover;
  const struct {
    const char* what;
    // In the rank rows, rank 40 of a 9×9 window is the middle of 81 samples counted from 0, so it
    // passes like a median. Rank 2 of a 3×3 window is neither an end nor the middle, and it is
    // refused.
    std::vector<ImageOp> ops;
    const DynamicImage* image;
    ModeName mode;
    AdmissionInputs inputs;
    // A pointer to member lets one loop check a different flag in each row. Only the named flag is
    // compared, so whatever else a row admits goes unchecked.
    bool A::*flag;
    // In the Pad rows, an L source that keeps its size passes at a width of 5. Once it is resized,
    // a width of 8 passes, which fills whole four-byte words, and 10 does not. The LA row that
    // resizes is refused.
    bool expected;
  } cases[] = {
      {"two Evals on L", {eval_op(), eval_op()}, &l, std::nullopt, {}, &A::eval_only_l, true},
      {"Eval on RGB", {eval_op()}, &rgb, std::nullopt, {}, &A::eval_only_l, false},
      {"Eval on L", {eval_op()}, &l, "L", {}, &A::luma_packed_point, true},
      {"Equalize on L", {ImageOp(ImageOp::Equalize{})}, &l, std::nullopt, {}, &A::luma_packed_point, true},
      {"Equalize on P", {ImageOp(ImageOp::Equalize{})}, &l, "P", {}, &A::luma_packed_point, false},
      {"two Evals are no single point", {eval_op(), eval_op()}, &l, std::nullopt, {}, &A::luma_packed_point, false},
      {"short L PutData", {put_data(image::PixelMode::L, 10)}, &l, std::nullopt, {}, &A::luma_packed_put_data, true},
      {"short L PutData is not full", {put_data(image::PixelMode::L, 10)}, &l, "L", {},
       &A::luma_packed_put_data_full_frame, false},
      {"full L PutData", {put_data(image::PixelMode::L, 15)}, &l, "L", {}, &A::luma_packed_put_data_full_frame, true},
      {"long L PutData", {put_data(image::PixelMode::L, 16)}, &l, "L", {}, &A::luma_packed_put_data, false},
      {"RGB PutData on L", {put_data(image::PixelMode::RGB, 15)}, &l, "L", {}, &A::luma_packed_put_data, false},
      {"L PutData under 1", {put_data(image::PixelMode::L, 15)}, &l, "1", {}, &A::luma_packed_put_data, false},
      {"Median 3 on L", {ImageOp(ImageOp::MedianFilter{3})}, &l, "L", {}, &A::luma_packed_rank, true},
      {"Rank 3/2 on L", {ImageOp(ImageOp::RankFilter{3, 2})}, &l, "L", {}, &A::luma_packed_rank, false},
      {"Rank 9/40 on L", {ImageOp(ImageOp::RankFilter{9, 40})}, &l, std::nullopt, {}, &A::luma_packed_rank, true},
      {"Median 3 on LA", {ImageOp(ImageOp::MedianFilter{3})}, &la, "LA", {}, &A::luma_packed_rank, false},
      {"BoxBlur 1 on L", {ImageOp(ImageOp::BoxBlur{1})}, &l, std::nullopt, {}, &A::packed_filters, true},
      {"BoxBlur 2 on L", {ImageOp(ImageOp::BoxBlur{2})}, &l, std::nullopt, {}, &A::packed_filters, false},
      {"binomial on LA", {binomial3()}, &la, "LA", {}, &A::packed_filters, true},
      {"binomial on LA without mode", {binomial3()}, &la, std::nullopt, {}, &A::packed_filters, false},
      {"BoxBlur 1 on RGB", {ImageOp(ImageOp::BoxBlur{1})}, &rgb, std::nullopt, {}, &A::packed_rgb, true},
      {"Transform on RGB", {nearest_affine(4, 4)}, &rgb, "RGB", {}, &A::packed_rgb, true},
      {"Max 3 on RGB", {ImageOp(ImageOp::MaxFilter{3})}, &rgb, "RGB", {}, &A::packed_rgb, true},
      {"Max 5 on RGB", {ImageOp(ImageOp::MaxFilter{5})}, &rgb, "RGB", {}, &A::packed_rgb, false},
      {"plain Convert to RGBA", {convert(image::ImageMode::RGBA)}, &rgb, std::nullopt, {}, &A::packed_rgb, true},
      {"dithered Convert to RGBA", {convert(image::ImageMode::RGBA, DitherCode::None)}, &rgb, std::nullopt, {},
       &A::packed_rgb, false},
      {"user Eval on RGB", {eval_op()}, &rgb, std::nullopt, {}, &A::packed_rgb, false},
      {"autocontrast Eval on RGB", {eval_op()}, &rgb, std::nullopt, autocontrast, &A::packed_rgb, true},
      {"Equalize on HSV", {ImageOp(ImageOp::Equalize{})}, &rgb, "HSV", {}, &A::packed_rgb, false},
      {"nearest Transform on LA", {nearest_affine(4, 4)}, &la, "LA", {}, &A::la_packed_transform, true},
      {"bilinear Transform on LA", {nearest_affine(4, 4, F::Bilinear)}, &la, "LA", {}, &A::la_packed_transform, false},
      {"Pad keeping the L source", {pad(5, 6)}, &l, std::nullopt, {}, &A::luma_packed_pad, true},
      {"Pad of L into a width of 10", {pad(10, 10)}, &l, std::nullopt, {}, &A::luma_packed_pad, false},
      {"Pad of L into a width of 8", {pad(8, 8)}, &l, std::nullopt, {}, &A::luma_packed_pad, true},
      {"Pad of LA keeping the source", {pad(5, 5)}, &la, "LA", {}, &A::la_packed_pad, true},
      {"Pad of LA resizing it", {pad(10, 10)}, &la, "LA", {}, &A::la_packed_pad, false},
      {"L to RGBA", {convert(image::ImageMode::RGBA)}, &l, std::nullopt, {}, &A::l_to_rgba_convert, true},
      {"1 to RGBA", {convert(image::ImageMode::RGBA)}, &l, "1", {}, &A::l_to_rgba_convert, false},
      {"Colorize of P storage", {ImageOp(ImageOp::Colorize{})}, &l, "P", {}, &A::l_colorize, true},
      {"Colorize of RGB", {ImageOp(ImageOp::Colorize{})}, &rgb, std::nullopt, {}, &A::l_colorize, false},
      {"Cover of HSV", {ImageOp(ImageOp::Resize{F::Bilinear, 3, 3})}, &rgb, "HSV", covered, &A::tight_cover, true},
      {"Cover of RGBA", {ImageOp(ImageOp::Resize{F::Bilinear, 3, 3})}, &rgba, std::nullopt, covered, &A::tight_cover,
       false},
      {"Grayscale of YCbCr", {ImageOp(ImageOp::Grayscale{})}, &rgb, "YCbCr", {}, &A::native_grayscale_rgb, true},
      {"Grayscale of HSV", {ImageOp(ImageOp::Grayscale{})}, &rgb, "HSV", {}, &A::native_grayscale_rgb, false},
      {"Sharpness of L", {ImageOp(ImageOp::Sharpness{2.0})}, &l8x4, "L", {}, &A::native_l_sharpness, true},
      {"Sharpness of LA", {ImageOp(ImageOp::Sharpness{2.0})}, &la, "LA", {}, &A::native_la_sharpness, true},
      {"Sharpness of PA", {ImageOp(ImageOp::Sharpness{2.0})}, &la, "PA", {}, &A::native_la_sharpness, false},
      {"Sharpness of RGB", {ImageOp(ImageOp::Sharpness{2.0})}, &rgb, std::nullopt, {}, &A::native_rgb_sharpness, true},
      {"Reduce of RGB", {ImageOp(ImageOp::Reduce{2, 1})}, &rgb, "RGB", {}, &A::native_reduce_rgb, true},
      {"Reduce of RGBA", {ImageOp(ImageOp::Reduce{2, 1})}, &rgba, std::nullopt, {}, &A::native_reduce_rgb, false},
      {"Expand of RGB", {ImageOp(ImageOp::Expand{2, 0})}, &rgb, std::nullopt, {}, &A::native_expand, true},
      {"ExtractBand 1 of RGB", {ImageOp(ImageOp::ExtractBand{1})}, &rgb, std::nullopt, {}, &A::native_extract_band, true},
      {"ExtractBand 3 of RGB", {ImageOp(ImageOp::ExtractBand{3})}, &rgb, std::nullopt, {}, &A::native_extract_band, false},
      {"Crop of I;16", {ImageOp(ImageOp::Crop{0, 0, 2, 2})}, &l16, "I;16", {}, &A::native_luma16, true},
      {"Invert of I;16", {ImageOp(ImageOp::Invert{})}, &l16, "I;16", {}, &A::native_luma16, false},
      {"Convert of I;16 to L", {convert(image::ImageMode::L)}, &l16, "I;16", {}, &A::native_luma16_convert, true},
      {"Paste on I;16", {ImageOp(ImageOp::Paste{})}, &l16, "I;16", {}, &A::native_luma16_paste, true},
      {"Paste on L", {ImageOp(ImageOp::Paste{})}, &l, std::nullopt, {}, &A::native_luma16_paste, false},
  };
  for (const auto& c : cases) {
    const A a = compute_native_layout_admissions(c.ops, *c.image, c.mode, c.inputs);
    EXPECT_EQ(a.*(c.flag), c.expected) << c.what;
  }
  // The small values beside the flags.
  EXPECT_EQ(admit({ImageOp(ImageOp::Resize{F::Bilinear, 3, 3})}, rgb, "HSV", covered).tight_cover_bands, 3u);
  EXPECT_EQ(admit({ImageOp(ImageOp::Expand{2, 0})}, rgb, std::nullopt).native_expand_channels, 3u);
  const A band = admit({ImageOp(ImageOp::ExtractBand{1})}, rgb, std::nullopt);
  EXPECT_EQ(band.native_extract_band_channels, 3u);
  // One byte for each of the 5 × 3 pixels of the extracted band, while the channel count above is
  // that of the source.
  EXPECT_EQ(band.native_extract_band_bytes, 15u);
  // The sample layout code of the source.
  EXPECT_EQ(admit({ImageOp(ImageOp::Invert{})}, rgb, "YCbCr").sample_layout, 2u);
  // The mode takes part in the code, not just the storage: RGBA bytes under F give 8, and LA bytes
  // without a mode give 1.
  EXPECT_EQ(admit({ImageOp(ImageOp::Invert{})}, rgba, "F").sample_layout, 8u);
  EXPECT_EQ(admit({ImageOp(ImageOp::Invert{})}, la, std::nullopt).sample_layout, 1u);
  EXPECT_EQ(admit({ImageOp(ImageOp::Invert{})}, l16, "I;16B").sample_layout, 5u);
}

TEST(GpuBatchAdmissions, FloatResizeChains) {
  // Whole numbers this small are exact in a float, and so are their halves and quarters, which the
  // exact resize rows depend on.
  const std::vector<float> small = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const DynamicImage f4 = gpu_host_test::float_image(4, 4, small);
  // Box from 4 to 2 weighs two samples by 1/2, and bilinear from 4 to 8 uses 3/4 and 1/4, all
  // exact in binary. Bilinear from 4 to 2 reaches further: raw weights of 0.75, 0.75 and 0.25 add
  // up to 1.75 and normalise to 3/7, 3/7 and 1/7, which are not.
  const struct {
    const char* what;
    std::vector<ImageOp> ops;
    bool A::*flag;
    // For the box upscale no side may shrink: 8×4 keeps the height and passes, 8×3 does not. A Pad
    // into 8×10 scales the 4×4 source to 8×8 and counts as a resize, while one into 4×6 leaves the
    // source as it is and does not.
    bool expected;
  } cases[] = {
      {"box upscale", {ImageOp(ImageOp::Resize{F::Box, 8, 4})}, &A::f_box_upscale_chain, true},
      {"box upscale after a full PutData",
       {f_put_data(small), ImageOp(ImageOp::Resize{F::Box, 8, 5})},
       &A::f_box_upscale_chain,
       true},
      {"box shrinking one side", {ImageOp(ImageOp::Resize{F::Box, 8, 3})}, &A::f_box_upscale_chain, false},
      {"bilinear upscale", {ImageOp(ImageOp::Resize{F::Bilinear, 8, 8})}, &A::f_box_upscale_chain, false},
      {"short PutData", {f_put_data({1, 2}), ImageOp(ImageOp::Resize{F::Box, 8, 8})}, &A::f_box_upscale_chain, false},
      {"identity resize", {ImageOp(ImageOp::Resize{F::Lanczos, 4, 4})}, &A::f_identity_resize_chain, true},
      {"identity resize after a PutData",
       {f_put_data(small), ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})},
       &A::f_identity_resize_chain,
       true},
      {"two identity resizes",
       {ImageOp(ImageOp::Resize{F::Bilinear, 4, 4}), ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})},
       &A::f_identity_resize_chain,
       false},
      {"box 4x4 to 2x2 of small integers", {ImageOp(ImageOp::Resize{F::Box, 2, 2})}, &A::f_exact_resize, true},
      {"bilinear 4x4 to 8x8 of small integers", {ImageOp(ImageOp::Resize{F::Bilinear, 8, 8})}, &A::f_exact_resize,
       true},
      // Weights of 3/7 and 1/7 have no fixed-point form.
      {"bilinear 4x4 to 2x2", {ImageOp(ImageOp::Resize{F::Bilinear, 2, 2})}, &A::f_exact_resize, false},
      {"identity is no exact resize", {ImageOp(ImageOp::Resize{F::Bilinear, 4, 4})}, &A::f_exact_resize, false},
      {"wider and shorter at once", {ImageOp(ImageOp::Resize{F::Box, 8, 2})}, &A::f_exact_resize, false},
      {"nearest is no exact resize", {ImageOp(ImageOp::Resize{F::Nearest, 2, 2})}, &A::f_exact_resize, false},
      {"Pad as a resize", {pad(8, 10)}, &A::f_pad_as_resize, true},
      {"Pad keeping the size", {pad(4, 6)}, &A::f_pad_as_resize, false},
      {"nearest Pad", {pad(8, 10, F::Nearest)}, &A::f_pad_as_resize, false},
  };
  for (const auto& c : cases) {
    const A a = compute_native_layout_admissions(c.ops, f4, "F");
    EXPECT_EQ(a.*(c.flag), c.expected) << c.what;
    // None of the F forms exists without the mode.
    const A plain = compute_native_layout_admissions(c.ops, f4, std::nullopt);
    EXPECT_FALSE(plain.*(c.flag)) << c.what;
  }
  // A sample the fixed passes cannot take exactly (subnormal) breaks the single form.
  std::vector<float> subnormal = small;
  // 1e-40 lies below the smallest normal float, about 1.2e-38.
  subnormal[6] = 1e-40f;
  EXPECT_FALSE(admit({ImageOp(ImageOp::Resize{F::Box, 2, 2})}, gpu_host_test::float_image(4, 4, subnormal), "F")
                   .f_exact_resize);
  // Powers of two of one sign over several resizes.
  const std::vector<float> powers = {1, 2, 4, 0, 0.5f, 8, 1, 2, 4, 0.25f, 1, 1, 16, 2, 0, 1};
  const DynamicImage p4 = gpu_host_test::float_image(4, 4, powers);
  // The 2×2 result of the first Resize feeds the second, so the values in between have to stay
  // exact as well. Unlike the box halving form, this one accepts the second Resize.
  EXPECT_TRUE(admit({ImageOp(ImageOp::Resize{F::Box, 2, 2}), ImageOp(ImageOp::Resize{F::Box, 1, 1})}, p4, "F")
                  .f_exact_resize);
  std::vector<float> mixed = powers;
  // Takes the place of a zero. Its magnitude is still a power of two, so the sign is the only rule
  // it breaks.
  mixed[3] = -1.0f;
  EXPECT_FALSE(admit({ImageOp(ImageOp::Resize{F::Box, 2, 2}), ImageOp(ImageOp::Resize{F::Box, 1, 1})},
                     gpu_host_test::float_image(4, 4, mixed), "F")
                   .f_exact_resize);
}

TEST(GpuBatchAdmissions, PackedFormsAgainstTheDeviceLimits) {
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 64, 64);  // 1,024 words: 4 workgroups
  const DynamicImage la = patterned(DynamicTag::ImageLumaA8, 64, 64);
  {
    std::vector<ImageOp> ops = {eval_op()};
    // The limit check changes these flags in place, and its result is set only for a refusal. The
    // image's 4,096 bytes are 1,024 words, or 256 for each of the 4 workgroups, so a limit of 4
    // just fits and 3 does not.
    A a = admit(ops, l, std::nullopt);
    ASSERT_TRUE(a.luma_packed_point);
    EXPECT_FALSE(apply_packed_device_limits(a, ops, l, std::nullopt, 4));
    EXPECT_TRUE(a.luma_packed_point);
    EXPECT_FALSE(apply_packed_device_limits(a, ops, l, std::nullopt, 3));  // dropped, not refused
    EXPECT_FALSE(a.luma_packed_point);
  }
  {
    std::vector<ImageOp> ops = {put_data(image::PixelMode::L, 4096)};
    A a = admit(ops, l, std::nullopt);
    ASSERT_TRUE(a.luma_packed_put_data_full_frame);
    // Both PutData flags must fall together; a full-frame flag left standing would announce a form
    // that is no longer admitted.
    EXPECT_FALSE(apply_packed_device_limits(a, ops, l, std::nullopt, 3));
    EXPECT_FALSE(a.luma_packed_put_data);
    EXPECT_FALSE(a.luma_packed_put_data_full_frame);
  }
  // Unlike the point and PutData forms above, these are not quietly dropped when the limit is too
  // low: the call returns a refusal carrying the line that reports the move to the CPU.
  const struct {
    std::vector<ImageOp> ops;
    const DynamicImage* image;
    ModeName mode;
    std::string_view line;
  } refusals[] = {
      {{ImageOp(ImageOp::MedianFilter{3})}, &l, std::nullopt,
       "[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit"},
      {{ImageOp(ImageOp::GaussianBlur{1.0f})}, &l, std::nullopt,
       "[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit"},
      {{binomial3()}, &la, "LA", "[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit"},
      {{pad(64, 80)}, &l, std::nullopt, "[GPU] dispatch preflight routed packed-L Pad to CPU: adapter workgroup limit"},
      {{pad(64, 80)}, &la, "LA", "[GPU] dispatch preflight routed packed-LA Pad to CPU: adapter workgroup limit"},
  };
  for (const auto& r : refusals) {
    A a = compute_native_layout_admissions(r.ops, *r.image, r.mode);
    // The generous limit goes first and has to leave the flags untouched, because the same
    // admissions are then used for the call that must refuse.
    EXPECT_FALSE(apply_packed_device_limits(a, r.ops, *r.image, r.mode, 65535)) << r.line;
    const auto refused = apply_packed_device_limits(a, r.ops, *r.image, r.mode, 1);
    ASSERT_TRUE(refused) << r.line;
    EXPECT_EQ(refused->log_line, r.line);
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
