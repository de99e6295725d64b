/*
 * Covers how an operation's second input is prepared before a GPU run: merge bands, colour tables,
 * operand images, draw canvases and the lab table each end up as one image beside the source.
 * Random effects take two steps, a description that draws nothing and a later draw in entry order.
 * Those tests compare the state of one shared generator, which is read and set under its lock. A
 * contrast midpoint is worked out ahead where the operations before it allow that.
 */
#include "compute/pool_gpu/plan/aux_inputs.hpp"

#include <gtest/gtest.h>

#include "compute/effect_rng.hpp"
#include "compute/pool_cpu/ops/effects_random.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using raster::DynamicTag;

// A function that returns a value cannot use ASSERT_TRUE, so a failed lock is reported and reads
// as 0. The lock ends with the call, which leaves the generator free for the code under test.
std::uint32_t rng_state() {
  auto lock = lock_effect_rng();
  EXPECT_TRUE(lock);
  return lock ? lock->state() : 0;
}

void set_rng_state(std::uint32_t s) {
  auto lock = lock_effect_rng();
  ASSERT_TRUE(lock);
  lock->set_state(s);
}

ImageOp merge_of(std::vector<image::CoreImage> records) {
  ImageOp::Merge m;
  m.target = image::ImageMode::RGB;
  m.mode = "RGB";
  m.bands = std::make_shared<const std::vector<image::CoreImage>>(std::move(records));
  return ImageOp(m);
}

TEST(GpuAuxInputs, MergeBands) {
  const auto grey = [](std::uint32_t w, std::uint32_t h, std::uint8_t base) {
    std::vector<std::uint8_t> v(std::size_t{w} * h);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(base + i);
    return *pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, w, h, v));
  };
  // The first band travels as the source itself, so a single band leaves nothing for the second
  // input. With three, bands two and three lie end to end in one row of 2 × 4 = 8 pixels.
  auto one = prepare_op_aux_inputs(merge_of({grey(2, 2, 0)}), 2, 2, nullptr);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->second);
  auto three = prepare_op_aux_inputs(merge_of({grey(2, 2, 0), grey(2, 2, 10), grey(2, 2, 20)}), 2, 2, nullptr);
  ASSERT_TRUE(three);
  ASSERT_TRUE(three->second);
  EXPECT_EQ(three->second->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(three->second->width(), 8u);
  EXPECT_EQ(pool_cpu_test::bytes_of(*three->second), (std::vector<std::uint8_t>{10, 11, 12, 13, 20, 21, 22, 23}));
  // Both bands hold six pixels, so comparing pixel counts would miss this; the sides themselves
  // must agree.
  auto mismatch = prepare_op_aux_inputs(merge_of({grey(2, 3, 0), grey(3, 2, 0)}), 2, 3, nullptr);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "GPU Merge band dimensions do not match");
  auto none = prepare_op_aux_inputs(merge_of({}), 2, 3, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "GPU Merge requires at least one band");
}

TEST(GpuAuxInputs, Color3DLutWords) {
  // Values are scaled by 16,320 and kept as 16-bit two's complement in the low half of the word,
  // so 1.0 gives 0x3FC0. 2.5 would be 40,800 and -3.0 would be -48,960, and both are clamped to
  // the 16-bit limits.
  const auto words = color3dlut_table_words(std::vector<double>{1.0, -1.0, 0.5, 2.5, -3.0, 0.0});
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0x3FC0, 0xC040, 0x1FE0, 0x7FFF, 0x8000, 0}));
  const auto nan = color3dlut_table_words(std::vector<double>{0.5, std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "GPU Color3DLut table contains a non-finite value");
  ImageOp::Color3DLut lut{{2, 1, 1}, 3, image::PixelMode::RGB, image::PixelMode::RGB,
                          gpu_host_test::shared_values({0, 0.5, 1, 1, 0.5, 0})};
  auto aux = prepare_op_aux_inputs(ImageOp(lut), 4, 4, nullptr);
  ASSERT_TRUE(aux && aux->second);
  EXPECT_EQ(aux->second->width(), 6u);
  EXPECT_EQ(gpu_host_test::words_of(*aux->second)[1], 0x1FE0u);
}

TEST(GpuAuxInputs, RandomMapsAreDrawnOnlyWhenAsked) {
  const std::uint32_t before = rng_state();
  auto noise = prepare_op_aux_inputs(ImageOp(ImageOp::EffectNoise{20.0}), 3, 2, nullptr);
  auto spread = prepare_op_aux_inputs(ImageOp(ImageOp::EffectSpread{3}), 3, 2, nullptr);
  ASSERT_TRUE(noise && spread);
  EXPECT_EQ(rng_state(), before);  // described, nothing drawn
  EXPECT_FALSE(noise->second);
  // The size is known before any pixel is drawn. The spread map is a single row with one index per
  // pixel, 3 × 2 = 6.
  EXPECT_EQ(second_info(*noise)->width, 3u);
  EXPECT_EQ(second_info(*spread)->width, 6u);
  std::vector<GpuAuxInputs> entries{std::move(*noise), std::move(*spread)};
  ASSERT_TRUE(draw_effect_maps(entries));
  EXPECT_FALSE(entries[0].pending);
  // The same draws as the CPU's, in the same order.
  set_rng_state(before);
  // Noise has to be drawn before spread, as in entries: both take from one stream, and the other
  // order would give different values.
  auto cpu_noise = pool_cpu::effect_noise(3, 2, 20.0);
  auto cpu_spread = pool_cpu::effect_spread(3, 2, 3);
  ASSERT_TRUE(cpu_noise && cpu_spread);
  const auto pixels = gpu_host_test::words_of(*entries[0].second);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(pixels[i], 0xFF000000u | (*cpu_noise)[i]);
  EXPECT_EQ(gpu_host_test::words_of(*entries[1].second), *cpu_spread);
}

TEST(GpuAuxInputs, SpreadOfDistanceZeroAndOne) {
  for (std::int32_t d : {0, 1}) {
    const std::uint32_t before = rng_state();
    auto aux = prepare_op_aux_inputs(ImageOp(ImageOp::EffectSpread{d}), 4, 3, nullptr);
    ASSERT_TRUE(aux);
    std::vector<GpuAuxInputs> entries{std::move(*aux)};
    ASSERT_TRUE(draw_effect_maps(entries));
    std::vector<std::uint32_t> identity(12);
    for (std::uint32_t i = 0; i < 12; ++i) identity[i] = i;
    EXPECT_EQ(gpu_host_test::words_of(*entries[0].second), identity);
    // Distance 1 moves no pixel here but still draws twice for each of the 12 pixels, hence the
    // jump by 24. Dropping those draws would shift the random effects that follow. The state is
    // widened first because the product can exceed 32 bits.
    const std::uint32_t expected =
        d == 0 ? before
               : static_cast<std::uint32_t>(std::uint64_t{before} * effect_rng_jump_factor(24) % EFFECT_RNG_MODULUS);
    EXPECT_EQ(rng_state(), expected) << d;
  }
}

TEST(GpuAuxInputs, OperandsCanvasAndLab) {
  const auto operand = pool_cpu_test::shared_native(pool_cpu_test::zeroed(DynamicTag::ImageRgb8, 2, 2));
  auto add = prepare_op_aux_inputs(ImageOp(ImageOp::Add{1.0, 0.0, operand}), 2, 2, nullptr);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->second, *operand->pixels());  // shared, not copied
  auto draw = prepare_op_aux_inputs(ImageOp(ImageOp::DrawPoint{}), 2, 2, nullptr);
  ASSERT_FALSE(draw);
  EXPECT_EQ(draw.error().message(), "GPU draw operation is missing its control canvas");
  const auto canvas = pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 3, 2);
  auto drawn = prepare_op_aux_inputs(ImageOp(ImageOp::DrawPoint{}), 3, 2, &canvas);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->second->tag(), DynamicTag::ImageRgba8);
  const auto lab = lab_table_image();
  EXPECT_EQ(lab->width(), 71'874u);
  // Compares pointers: a second call hands out the same table image, and ConvertLab below receives
  // that object too.
  EXPECT_EQ(lab, lab_table_image());
  EXPECT_EQ(gpu_host_test::words_of(*lab), lab_lookup_words());
  auto convert = prepare_op_aux_inputs(ImageOp(ImageOp::ConvertLab{}), 2, 2, nullptr);
  ASSERT_TRUE(convert);
  EXPECT_EQ(convert->second, lab);
}

TEST(GpuAuxInputs, ContrastMidpoint) {
  const auto grey = pool_cpu_test::bytes_image(1, 2, 2, {10, 20, 30, 40});
  const ImageOp contrast(ImageOp::Contrast{1.5});
  // The mean is 100 / 4 = 25. It can be known ahead when the source reaches the Contrast unchanged
  // or through one PutPixel like the first one below; the longer chains here give no value.
  EXPECT_EQ(contrast_midpoint(grey, std::vector<ImageOp>{contrast}, "L"), 25u);
  EXPECT_EQ(contrast_midpoint(grey, std::vector<ImageOp>{contrast, contrast}, "L"), std::nullopt);
  const ImageOp put(ImageOp::PutPixel{0, 0, 0, 250});
  EXPECT_EQ(contrast_midpoint(grey, std::vector<ImageOp>{put, contrast}, "L"), 85u);  // (250 + 90) / 4
  const ImageOp level(ImageOp::PutPixel{1, 0, 0, 250});
  EXPECT_EQ(contrast_midpoint(grey, std::vector<ImageOp>{level, contrast}, "L"), std::nullopt);
  EXPECT_EQ(contrast_midpoint(grey, std::vector<ImageOp>{put, put, contrast}, "L"), std::nullopt);
  EXPECT_EQ(contrast_midpoint_of(gpu_host_test::float_image(1, 1, {1.0f}), "F"), std::nullopt);
  // An image without pixels has no mean, so the answer is no value instead of a division by zero.
  EXPECT_EQ(contrast_midpoint_of(pool_cpu_test::zeroed(DynamicTag::ImageLuma8, 0, 0), "L"), std::nullopt);
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
