/*
 * Checks the rule that a Fit of an "F" image with one repeated sample gives that sample back
 * everywhere. The admitted cases are also run through the CPU pipeline, and each output word must
 * equal the input sample. The refused cases each break one condition of the rule: filter, mode,
 * storage, number of operations, equality or kind of the samples, or target size.
 */
#include "compute/pool_gpu/proofs/uniform_fit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <stdexcept>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using F = ResampleFilter;
using gpu_host_test::float_image;
using gpu_host_test::words_of;

// The defaults mean no bleed and a centred crop, so a case names them only when it departs from
// them.
ImageOp fit(F f, std::uint32_t w, std::uint32_t h, double bleed = 0.0, std::array<double, 2> centering = {0.5, 0.5}) {
  return ImageOp(ImageOp::Fit{f, w, h, bleed, centering});
}

// The product is formed in size_t, so large sides do not wrap in 32 bits.
raster::DynamicImage uniform(std::uint32_t w, std::uint32_t h, float v) {
  return float_image(w, h, std::vector<float>(std::size_t{w} * h, v));
}

TEST(GpuUniformFitProof, AdmitsWhatTheCpuGivesBackAsTheSample) {
  // The samples include the largest float, where a sum slightly too large would become infinite, a
  // subnormal and zero. The whole-pixel case needs no resampling: 20 x 10 is cropped to its middle
  // ten columns, already the target size.
  const struct {
    const char* name;
    std::uint32_t w, h;
    float value;
    ImageOp op;
  } cases[] = {
      {"bilinear down", 11, 9, 1.5f, fit(F::Bilinear, 5, 5)},
      {"bicubic wide crop", 40, 7, -7.25f, fit(F::Bicubic, 9, 4)},
      {"lanczos up with bleed", 11, 9, 3.4028235e38f, fit(F::Lanczos, 30, 17, 0.1, {0.3, 0.5})},
      {"box down, 16-tap rows", 200, 3, 0.1f, fit(F::Box, 6, 2)},
      {"hamming, subnormal", 13, 29, 1e-40f, fit(F::Hamming, 7, 31, 0.25, {1.0, 0.0})},
      {"zero", 8, 8, 0.0f, fit(F::Lanczos, 3, 5)},
      {"whole-pixel crop", 20, 10, 2.0f, fit(F::Bilinear, 10, 10)},
      {"identity", 6, 4, 9.0f, fit(F::Bicubic, 6, 4)},
  };
  for (const auto& c : cases) {
    const auto image = uniform(c.w, c.h, c.value);
    const std::vector<ImageOp> ops{c.op};
    // A failed proof is reported without stopping, so the CPU result for the same case is still
    // checked.
    EXPECT_TRUE(f_uniform_fit_proof(ops, image, "F")) << c.name;
    // What the proof stands for: the CPU's Fit is the sample everywhere.
    auto cpu = pool_cpu::run_cpu_pipeline(ops, image, "F");
    ASSERT_TRUE(cpu.has_value()) << c.name;
    const auto& f = *c.op.get_if<ImageOp::Fit>();
    // The words are compared, so a zero with the wrong sign or a subnormal flushed to zero would
    // show.
    EXPECT_EQ(words_of(*cpu), std::vector<std::uint32_t>(std::size_t{f.width} * f.height,
                                                           std::bit_cast<std::uint32_t>(c.value)))
        << c.name;
  }
}

TEST(GpuUniformFitProof, Refusals) {
  const auto ones = uniform(11, 9, 1.0f);
  std::vector<float> varied(99, 1.0f);
  // The next float above 1, at row 3, column 7: the smallest difference that can be in the image.
  varied[40] = 1.0000001f;
  std::vector<float> one_nan(99, 1.0f);
  // The NaN sits at index 0, while the odd sample above sits in the middle.
  one_nan[0] = std::numeric_limits<float>::quiet_NaN();
  const auto inf = uniform(11, 9, std::numeric_limits<float>::infinity());
  const auto nan = float_image(11, 9, std::vector<float>(99, std::numeric_limits<float>::quiet_NaN()));
  // Every word is the same here and in the all-NaN and infinity images, so equal samples alone do
  // not earn the proof.
  const auto minus_zero = uniform(11, 9, -0.0f);
  const auto varied_image = float_image(11, 9, varied);
  const auto nan_image = float_image(11, 9, one_nan);
  const auto l8 = pool_cpu_test::zeroed(raster::DynamicTag::ImageLuma8, 11, 9);
  const struct {
    const char* name;
    // The rows hold references, so the images are named locals that outlive the table.
    const raster::DynamicImage& image;
    ModeName mode;
    // A list rather than one operation, so that the empty batch and the batch of two can be rows
    // as well.
    std::vector<ImageOp> ops;
  } cases[] = {
      {"nearest", ones, "F", {fit(F::Nearest, 5, 5)}},
      {"mode I", ones, "I", {fit(F::Bilinear, 5, 5)}},
      {"no mode", ones, std::nullopt, {fit(F::Bilinear, 5, 5)}},
      {"8-bit storage", l8, "F", {fit(F::Bilinear, 5, 5)}},
      {"a Resize", ones, "F", {ImageOp(ImageOp::Resize{F::Bilinear, 5, 5})}},
      {"two operations", ones, "F", {fit(F::Bilinear, 5, 5), fit(F::Bilinear, 4, 4)}},
      {"empty batch", ones, "F", {}},
      {"samples differ", varied_image, "F", {fit(F::Bilinear, 5, 5)}},
      {"one NaN", nan_image, "F", {fit(F::Bilinear, 5, 5)}},
      {"all NaN", nan, "F", {fit(F::Bilinear, 5, 5)}},
      {"infinity", inf, "F", {fit(F::Bilinear, 5, 5)}},
      {"-0", minus_zero, "F", {fit(F::Bilinear, 5, 5)}},
      {"zero width", ones, "F", {fit(F::Bilinear, 0, 5)}},
      {"zero height", ones, "F", {fit(F::Bilinear, 5, 0)}},
      {"target beyond the batch limit", ones, "F", {fit(F::Bilinear, 4097, 4096)}},
  };
  // The widest target, 4097 x 4096, has 16,781,312 pixels, one column of 4,096 more than 2^24.
  for (const auto& c : cases) EXPECT_FALSE(f_uniform_fit_proof(c.ops, c.image, c.mode)) << c.name;
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
