/*
 * Checks how operation records become the 32-bit words that shaders read. Real numbers travel as
 * thousandths, as 16.16 fixed point, as 24-bit blur weights or as raw float bits, and negative
 * integers as two's complement. Scalar words are collected per operation, planner words depend on
 * mode and admissions, and assemble_param_block joins a four-word head, the kind words and the
 * trailing words. Word positions are a contract with the shader, so the tests compare whole lists
 * where they can. Values that cannot be carried often become 0, which is why separate exactness
 * flags exist.
 */
#include "compute/pool_gpu/plan/params.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using Words = std::vector<std::uint32_t>;

// Exact means that the bytes come out the same, not that the factor is a whole number of
// thousandths. 0.0005 counts as exact 0 because even 255 × 0.0005 stays below 1. The upper bound
// is 16843009, since 255 times it is exactly 2^32 − 1; the next thousandth would overflow 32 bits.
TEST(GpuParams, BrightnessMilliFactor) {
  const struct {
    double factor;
    MilliFactor expected;
  } cases[] = {
      {1.5, {true, 1500}},        {0.1234, {false, 123}},  // byte 219: 26 against the CPU's 27
      {0.0, {true, 0}},           {-1.0, {true, 0}},
      {0.0005, {true, 0}},        {0.00399, {false, 3}},   // byte 255: 0 against 1
      {16843.009, {true, 16843009}}, {16843.01, {false, 0}},
      {std::nan(""), {false, 0}}, {INFINITY, {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_brightness_milli_factor(c.factor), c.expected) << c.factor;
    const auto words = collect_op_scalar_params(ImageOp(ImageOp::Brightness{c.factor}));
    // An inexact factor is sent as 0, the same word as a true factor of 0, so the exact flag has
    // to be consulted before the word is used.
    EXPECT_EQ(words, (Words{c.expected.exact ? c.expected.milli : 0u})) << c.factor;
  }
}

TEST(GpuParams, SharpnessMilliFactor) {
  EXPECT_EQ(exact_sharpness_milli_factor(1.0), (MilliFactor{true, 1000}));
  EXPECT_EQ(exact_sharpness_milli_factor(2.0), (MilliFactor{true, 2000}));
  // Halfway between two thousandths the factor cannot be carried, and a negative one is refused
  // rather than clamped as for brightness. Negative zero still counts as zero.
  EXPECT_FALSE(exact_sharpness_milli_factor(1.0005).exact);
  EXPECT_FALSE(exact_sharpness_milli_factor(-0.5).exact);
  EXPECT_TRUE(exact_sharpness_milli_factor(-0.0).exact);
  EXPECT_FALSE(exact_sharpness_milli_factor(8420.505).exact);  // beyond the 31-bit blend
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Sharpness{1.0005})), Words{0});
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Sharpness{1.0})), Words{1000});
  // A second ask is answered from the memo with the same result.
  EXPECT_EQ(exact_sharpness_milli_factor(2.0), (MilliFactor{true, 2000}));
}

TEST(GpuParams, BlurWeights) {
  // BoxBlur: radius capped at 64, the CPU blur's weights (edge weight included).
  const auto box = collect_op_scalar_params(ImageOp(ImageOp::BoxBlur{100}));
  // Weights are fractions of 2^24. Radius 64 covers 129 whole taps of 130055, which sum to
  // 16777095; the missing 121 is halved, rounding down, to an edge weight of 60 on each side. The
  // three words are given once per axis.
  const pool_cpu::BoxAxis a64 = pool_cpu::box_axis(64.0f);
  EXPECT_EQ(box, (Words{64, 130055, a64.e, 64, 130055, a64.e}));
  EXPECT_EQ(a64.e, (16777216u - 129u * 130055u) / 2);
  // Radius 0 with the full weight 2^24 leaves pixels unchanged. A NaN radius falls back to the
  // same words.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::GaussianBlur{0.0f})), (Words{0, 16777216, 0, 0, 16777216, 0}));
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::GaussianBlur{std::nanf("")})),
            (Words{0, 16777216, 0, 0, 16777216, 0}));
  // Radius 3: the extended box 2.4166667 (two whole taps and an edge).
  const auto g = gaussian_box_blur_weights(3.0f);
  const pool_cpu::BoxAxis a = pool_cpu::box_axis(2.4166667f);
  EXPECT_EQ(g, (BlurAxisWords{2, a.w, a.e}));
  EXPECT_EQ(gaussian_box_blur_weights(1000.0f), (BlurAxisWords{0, 16777216, 0}));  // beyond 64
  // This helper refuses a radius outside 0 to 64 instead of capping it, and accepts negative zero.
  EXPECT_FALSE(box_blur_axis_weights(-1.0f));
  EXPECT_FALSE(box_blur_axis_weights(64.5f));
  EXPECT_TRUE(box_blur_axis_weights(-0.0f));
  // Here 70 is not capped at 64 as for BoxBlur: the axis gets the unchanged-pixel words. The other
  // axis is worked out on its own, with 1 as the whole part of 1.5.
  const auto xy = collect_op_scalar_params(ImageOp(ImageOp::BoxBlurXY{70.0f, 1.5f, 1}));
  EXPECT_EQ(Words(xy.begin(), xy.begin() + 3), (Words{0, 16777216, 0}));
  EXPECT_EQ(xy[3], 1u);
}

TEST(GpuParams, AddSubtractTables) {
  // The table is indexed by the sum of two bytes, 0 to 510, so entry 511 is unreachable and stays
  // 0.
  const auto add = add_subtract_lut(1.0, 0.0, false);
  // Four entries share a word, lowest byte first: entry 255 is the top byte of word 63. The 512
  // entries thus fill 128 words.
  const auto byte = [&](const std::array<std::uint32_t, 128>& t, int i) { return (t[i / 4] >> (8 * (i % 4))) & 0xFF; };
  for (int i : {0, 1, 254, 255, 256, 510}) EXPECT_EQ(byte(add, i), static_cast<std::uint32_t>(std::min(i, 255))) << i;
  EXPECT_EQ(byte(add, 511), 0u);
  // For subtraction the index is the difference plus 255, which keeps it from going negative.
  // Entry 0 is −255 / 2 + 10, below zero and so clamped.
  const auto sub = add_subtract_lut(2.0, 10.0, true);
  EXPECT_EQ(byte(sub, 255), 10u);   // a − b = 0
  EXPECT_EQ(byte(sub, 0), 0u);      // clamped below
  EXPECT_EQ(byte(sub, 510), 137u);  // 255 / 2 + 10
  EXPECT_EQ(byte(add_subtract_lut(0.0, 0.0, false), 0), 0u);  // 0 / 0: NaN gives 0
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Add{1.0, 0.0, nullptr})).size(), 128u);
}

TEST(GpuParams, CollectedWords) {
  const auto f32 = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  ImageOp::Filter3x3 k;
  k.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  k.scale = 9.0f;
  k.offset = 2.5f;
  auto words = collect_op_scalar_params(ImageOp(k));
  ASSERT_EQ(words.size(), 11u);
  // The kernel is divided by the scale on the host, so the words already hold the final weights.
  EXPECT_EQ(words[0], f32(1.0f / 9.0f));
  EXPECT_EQ(words[9], 0u);  // a non-integral offset
  k.offset = -3.0f;
  // A whole offset is sent as a signed integer: −3 becomes 0xFFFFFFFD.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(k))[9], 0xFFFFFFFDu);

  ImageOp::Colorize c;
  c.black = {1, 2, 3};
  c.white = {250, 251, 252};
  c.blackpoint = 10;
  c.midpoint = 127;
  c.whitepoint = 200;
  // Colours are packed with red in the lowest byte and an opaque alpha on top. With no middle
  // colour given, the third word repeats the black one. The points follow as black, white, middle,
  // which is not the order in which they are set above.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(c)),
            (Words{0xFF030201u, 0xFFFCFBFAu, 0xFF030201u, 10, 200, 127, 0}));

  // The words are left, top, width and height. Width 4 − 5 wraps to 4294967295, so collecting does
  // not validate: a reversed box must be refused before its words are used.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Crop{5, 2, 4, 7})), (Words{5, 2, 4294967295u, 5}));
  // 16.16 fixed point: 0.5 × 65536 is 32768.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Scale{F::Box, 0.5})), Words{32768});
  // Centring is clamped to the range 0 to 1 before scaling, so 2.0 gives 65536 and −1.0 gives 0. A
  // missing fill becomes opaque black.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Pad{F::Box, std::nullopt, 9, 8, {2.0, -1.0}})),
            (Words{9, 8, 0xFF000000u, 65536, 0, 65536, 65536}));
  // 1e39 is beyond the largest float, about 3.4e38, and is sent as 0 rather than as infinity.
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Contrast{1e39})), Words{0});
  EXPECT_EQ(collect_op_scalar_params(ImageOp(ImageOp::Paste{true, -3, 4, -1, 6, nullptr, nullptr})),
            (Words{0, 6, 0xFFFFFFFDu, 4, 0, 1}));
  EXPECT_TRUE(collect_op_scalar_params(ImageOp(ImageOp::Invert{})).empty());
  EXPECT_TRUE(collect_op_scalar_params(ImageOp(ImageOp::EffectSpread{3})).empty());

  // A Transform with four coefficients: e and f are 0; a level fill is
  // (level, 0, 0, 255).
  auto t = gpu_host_test::transform_op(TransformMethod::Affine, F::Bilinear, 5, 6, {1.5, 2, 3, 4});
  // The level is written into the record held by the operation itself, so the call below sees it.
  t.get_if<ImageOp::Transform>()->fill_level = 7;
  words = collect_op_scalar_params(t);
  EXPECT_EQ(words, (Words{5, 6, f32(1.5f), f32(2), f32(3), f32(4), 0, 0, 0xFF000007u, 1}));
}

TEST(GpuParams, TransformStepWords) {
  // Nearest affine: 16.16 words with the CPU's pixel-centre origin.
  const auto t = gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 4, 4, {2, 0.5, 10, 0, 1, -3});
  auto rec = *t.get_if<ImageOp::Transform>();
  rec.fillcolor.reset();
  const auto w = transform_step_words(rec, "L", 0, false);
  ASSERT_EQ(w.size(), 14u);
  EXPECT_EQ(w[2], 131072u);
  EXPECT_EQ(w[3], 32768u);
  // The origin is the source position of the first pixel's centre: 0.5 × 0.5 + 2 × 0.5 + 10 =
  // 11.25, or 737280 in 16.16.
  EXPECT_EQ(w[4], static_cast<std::uint32_t>((0.5 * 0.5 + (2 * 0.5 + 10)) * 65536));
  // The value is −2.5 × 65536 = −163840. It passes through a signed integer first because
  // converting a negative real straight to an unsigned type is undefined.
  EXPECT_EQ(w[7], static_cast<std::uint32_t>(static_cast<std::int32_t>((1 * 0.5 + (0 * 0.5 - 3)) * 65536)));
  EXPECT_EQ(w[8], 0xFF000000u);  // no fill: opaque
  // "I;16": origins c + ½, the fill as a swapped 16-bit value under "I;16B".
  auto i16 = rec;
  i16.fillcolor = 0x00003412u;
  const auto wi = transform_step_words(i16, "I;16B", 5, false);
  // Only half a pixel is added to 10 here, giving 10.5 where the "L" case above gave 11.25 from
  // the same coefficients.
  EXPECT_EQ(wi[4], static_cast<std::uint32_t>(10.5 * 65536));
  EXPECT_EQ(wi[8], 0x1234u);
  // "LA": grey spread over three bytes, the alpha from the second.
  auto la = rec;
  la.fillcolor = 0x0000C050u;
  EXPECT_EQ(transform_step_words(la, "LA", 1, false)[8], 0xC0505050u);
  // Filtered projective on "RGBA" premultiplies; on "1" the filter becomes 0.
  const auto p = gpu_host_test::transform_op(TransformMethod::Perspective, F::Bilinear, 4, 4, {1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(transform_step_words(*p.get_if<ImageOp::Transform>(), "RGBA", 3, false)[10], 1u);
  EXPECT_EQ(transform_step_words(*p.get_if<ImageOp::Transform>(), "1", 0, false)[9], 0u);
  const auto m = gpu_host_test::transform_op(TransformMethod::Mesh, F::Nearest, 4, 4, std::vector<double>(12, 1.0));
  // A mesh takes four words more than the 14 of the other transforms, which the 22-word total in
  // BlockLayout relies on.
  EXPECT_EQ(transform_step_words(*m.get_if<ImageOp::Transform>(), "L", 0, false).size(), 18u);
}

TEST(GpuParams, ControlCodes) {
  TypedResizeAdmissions none;
  EXPECT_EQ(resize_control_code(F::Nearest, "F", 8, none, false, 99), 7u);
  EXPECT_EQ(resize_control_code(F::Nearest, "L", 0, none, false, 99), 0u);
  // When no special route applies, the last argument comes back untouched; 99 is chosen so that it
  // cannot be mistaken for a real code.
  EXPECT_EQ(resize_control_code(F::Bilinear, "L", 0, none, false, 99), 99u);
  TypedResizeAdmissions a;
  a.f_double_tables = true;
  a.f_proven_exact = true;
  // With both F admissions set, the filter still picks the code: 13 for Box and 12 for Bilinear.
  EXPECT_EQ(resize_control_code(F::Box, "F", 8, a, true, 99), 13u);
  EXPECT_EQ(resize_control_code(F::Bilinear, "F", 8, a, true, 99), 12u);
  TypedResizeAdmissions typed;
  typed.typed_resize = true;
  EXPECT_EQ(resize_control_code(F::Bicubic, "I", 7, typed, false, 99), 11u);
  EXPECT_EQ(resize_control_code(F::Bicubic, std::nullopt, 5, typed, false, 99), 10u);
  TypedResizeAdmissions constant;
  constant.constant_f = true;
  constant.constant_sample = 0x3F800000u;
  // For a constant image the third word is the sample itself as float bits, 0x3F800000 being 1.0.
  // Without one, that word is derived from the layout code.
  EXPECT_EQ(resize_step_words(3, 4, 8, 2, constant), (std::array<std::uint32_t, 4>{3, 4, 0x3F800000u, 2}));
  EXPECT_EQ(resize_step_words(3, 4, 1, 0, none), (std::array<std::uint32_t, 4>{3, 4, 2, 0}));
  EXPECT_EQ(pad_control_code(F::Bilinear, "P", constant, 5), 5u);  // "P" counts as Nearest
  EXPECT_EQ(pad_control_code(F::Bilinear, "F", constant, 5), 2u);
}

TEST(GpuParams, PlannerWords) {
  // The cutoff is a percentage per side: 2% of 1000 pixels is 20, which leaves 980 as the upper
  // mark.
  EXPECT_EQ(autocontrast_step_words(2.0, 1000),
            (std::array<std::uint32_t, 4>{std::bit_cast<std::uint32_t>(2.0f), 20, 980, 1000}));
  EXPECT_EQ(autocontrast_step_words(0.0, 0), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  ImageOp::Color3DLut lut{{2, 33, 0}, 3, image::PixelMode::RGB, image::PixelMode::RGB, nullptr};
  const auto w = color3dlut_step_words(lut);
  // Each axis scales a byte to the last table index in steps of 2^−18: size 2 gives 1/255 ×
  // 262144, cut to 1028, and size 33 gives 32896. Size 0 must give 0, since 0 − 1 would wrap.
  EXPECT_EQ(w[4], static_cast<std::uint32_t>(1.0 / 255.0 * 262144.0));
  EXPECT_EQ(w[5], static_cast<std::uint32_t>(32.0 / 255.0 * 262144.0));
  EXPECT_EQ(w[6], 0u);
  EXPECT_EQ(step_mode_word(ImageOp(ImageOp::Reduce{2, 2}), 1, "PA"), 4u);
  EXPECT_EQ(step_mode_word(ImageOp(lut), 2, "RGB"), 2u);
}

TEST(GpuParams, BlockLayout) {
  const Words kind{7, 8};
  EXPECT_EQ(assemble_param_block(10, 20, 3, 1, kind, 5, 6), (Words{10, 20, 3, 1, 7, 8, 5, 6}));
  // Contrast reserves two words after the head although it collects one scalar, so the block size
  // cannot be taken from the scalar count alone.
  EXPECT_EQ(param_block_head_and_kind_words(ImageOp(ImageOp::Contrast{1.0})), 6u);
  EXPECT_EQ(param_block_head_and_kind_words(ImageOp(ImageOp::Invert{})), 4u);
  EXPECT_EQ(param_block_head_and_kind_words(
                gpu_host_test::transform_op(TransformMethod::Mesh, F::Nearest, 4, 4, std::vector<double>(12, 0.0))),
            22u);
  StepLayout l;
  l.paste_mask_mode = "RGBa";
  ImageOp::Paste p{};
  p.mask = std::make_shared<const image::CoreImage>(image::CoreImage::Native{});
  // The fourth word follows the mask's mode here, not the image's "I;16B".
  EXPECT_EQ(param_block_fourth_word(ImageOp(p), l, "I;16B"), 3u);
  // The layout is rebuilt for each case, so a flag set earlier cannot decide a later answer.
  l = StepLayout{};
  l.reads_native_rgb = true;
  EXPECT_EQ(param_block_fourth_word(ImageOp(ImageOp::Grayscale{}), l, "YCbCr"), 2u);
  l = StepLayout{};
  l.reads_packed_luma = true;
  l.width = 5;
  l.height = 3;
  // For packed luma the word is the pixel count, 5 × 3 = 15, instead of a mode code.
  EXPECT_EQ(param_block_fourth_word(ImageOp(ImageOp::PutData{}), l, std::nullopt), 15u);
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
