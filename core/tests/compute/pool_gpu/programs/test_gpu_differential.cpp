// The GPU programs held to the CPU executors' bytes, family by family, on
// the transports each program declares (gpu_program_harness.hpp).
#include <gtest/gtest.h>

#include "compute/pool_gpu/gpu_program_harness.hpp"
#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/resample_coeffs.hpp"

namespace {

using namespace gpu_harness;
using mavrel::compute::ResampleFilter;
using mavrel::compute::TransposeMethod;
using Tags = std::vector<DynamicTag>;

// ALL is a copy of the harness's list of byte layouts, so a tag added there reaches each test that
// passes ALL. L_RGB serves the operations that are compared on those two layouts only.
const Tags ALL(std::begin(BYTE_TAGS), std::end(BYTE_TAGS));
const Tags L_RGB = {DynamicTag::ImageLuma8, DynamicTag::ImageRgb8};

// A public program of the one-input layout over the transport, output of the CPU result's size.
DynamicImage public_transport(const DynamicImage& image, const ImageOp& op, std::uint32_t out_w, std::uint32_t out_h,
                              bool head_is_output = false) {
  // The size at the head of the parameter block is normally the source's, while the transposes
  // expect the output's there. The output size is passed a second time at the end in both cases,
  // so for a program that keeps the size the flag makes no difference.
  const std::uint32_t code = code_of(image.tag());
  const std::uint32_t hw = head_is_output ? out_w : image.width();
  const std::uint32_t hh = head_is_output ? out_h : image.height();
  const Words out = run_one_input(public_of(op), transport_words(image), param_block(op, hw, hh, code, 0, out_w, out_h),
                                  out_w, out_h);
  // The words are read back under the source's tag, so this fits only operations that keep the
  // layout.
  return image_of_words(out, out_w, out_h, image.tag());
}

// Serves any one-input operation whose output has the source's size. The program is picked from
// the operation inside public_transport, so one runner does for many operations.
GpuRun same_size_public() {
  return [](const DynamicImage& image, const ImageOp& op) {
    return public_transport(image, op, image.width(), image.height());
  };
}

// expect_same_as_cpu wants a function that makes the operation from the image, because some
// operations depend on it. This adapts one that does not, and holds its own copy so that it may
// outlive the argument.
std::function<ImageOp(const DynamicImage&)> fixed(ImageOp op) {
  return [op](const DynamicImage&) { return op; };
}

TEST(GpuDifferential, PointPrograms) {
  expect_same_as_cpu(fixed(ImageOp::Invert{}), same_size_public(), ALL, "Invert");
  expect_same_as_cpu(fixed(ImageOp::Posterize{3}), same_size_public(), L_RGB, "Posterize 3");
  expect_same_as_cpu(fixed(ImageOp::Posterize{8}), same_size_public(), L_RGB, "Posterize 8");
  expect_same_as_cpu(fixed(ImageOp::Solarize{100}), same_size_public(), L_RGB, "Solarize 100");
  expect_same_as_cpu(fixed(ImageOp::Brightness{1.5}), same_size_public(), ALL, "Brightness 1.5");
  expect_same_as_cpu(fixed(ImageOp::Brightness{0.0}), same_size_public(), ALL, "Brightness 0");
}

TEST(GpuDifferential, FlipsAndTransposes) {
  expect_same_as_cpu(fixed(ImageOp::Flip{}), same_size_public(), ALL, "Flip");
  expect_same_as_cpu(fixed(ImageOp::Mirror{}), same_size_public(), ALL, "Mirror");
  for (int m = 0; m <= 6; ++m) {
    const auto method = static_cast<TransposeMethod>(m);
    // These four methods exchange width and height, so a 5 x 3 source gives a 3 x 5 output; 0, 1
    // and 3 keep the size. The numbers are the enumeration's values, so reordering it would break
    // this line.
    const bool swaps = m == 2 || m == 4 || m == 5 || m == 6;
    expect_same_as_cpu(
        fixed(ImageOp::Transpose{method}),
        [swaps](const DynamicImage& image, const ImageOp& op) {
          const std::uint32_t w = swaps ? image.height() : image.width();
          const std::uint32_t h = swaps ? image.width() : image.height();
          // The last argument puts the output's size at the head of the block. For a square image
          // both sizes agree, so only unequal sides would reveal a mix-up.
          return public_transport(image, op, w, h, true);
        },
        ALL, "Transpose " + std::to_string(m));
  }
}

TEST(GpuDifferential, TransposeRotate90ReadsTheSwappedSource) {
  // A 3 x 5 output of method 2 reads a 5 x 3 source.
  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 5, 3, 3);
  const ImageOp op = ImageOp::Transpose{TransposeMethod::Rotate90};
  const DynamicImage got = public_transport(image, op, 3, 5, true);
  const ImageOp ops[] = {op};
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
  ASSERT_TRUE(cpu);
  // Checks the CPU's own shape first, so that the byte comparison below is not between two results
  // that are wrong in the same way about width.
  EXPECT_EQ(cpu->width(), 3u);
  EXPECT_EQ(pool_cpu_test::bytes_of(got), pool_cpu_test::bytes_of(*cpu));
}

// Two-image channel operations: the second image of the raster's storage and size.
template <class P>
std::function<ImageOp(const DynamicImage&)> with_operand(P payload) {
  // The lambda is mutable because it fills in the image of its captured payload on each call. The
  // second image is made anew from the first one's tag and size, as the channel operations need a
  // pair of equal shape; whatever image the payload came with is replaced.
  return [payload](const DynamicImage& image) mutable {
    payload.image = pool_cpu_test::shared_native(pool_cpu_test::patterned(image.tag(), image.width(), image.height(), 91));
    return ImageOp(payload);
  };
}

// Binds first image, second image, output and parameters in that order and reads back binding 2.
// The operation must be one whose payload holds an image. The variant is passed separately, so a
// fused program can run with the parameters of just one of its operations.
DynamicImage two_input(const DynamicImage& image, const ImageOp& op, const GpuShaderVariant& variant) {
  const mavrel::compute::SharedImage* other = nullptr;
  std::visit([&](const auto& p) {
    // The requires test lets the visitor compile for payloads without an image member; for those
    // the pointer stays null.
    if constexpr (requires { p.image; }) other = &p.image;
  }, op.payload());
  // Fetching the pixels can fail, and throwing carries the error text out to the test, as this
  // helper has no result type for errors.
  auto second = (*other)->pixels();
  if (!second) throw std::runtime_error(second.error().text());
  const std::uint32_t w = image.width(), h = image.height();
  const Words out = run(variant,
                        {{transport_words(image)}, {transport_words(**second)}, {Words(std::size_t{w} * h)},
                         {param_block(op, w, h, code_of(image.tag()), 0, w, h), true}},
                        2, grid16(w, h));
  return image_of_words(out, w, h, image.tag());
}

TEST(GpuDifferential, ChannelOperations) {
  const GpuRun gpu = [](const DynamicImage& image, const ImageOp& op) { return two_input(image, op, public_of(op)); };
  expect_same_as_cpu(with_operand(ImageOp::Multiply{}), gpu, ALL, "Multiply");
  expect_same_as_cpu(with_operand(ImageOp::Screen{}), gpu, ALL, "Screen");
  expect_same_as_cpu(with_operand(ImageOp::Darker{}), gpu, ALL, "Darker");
  expect_same_as_cpu(with_operand(ImageOp::Lighter{}), gpu, ALL, "Lighter");
  expect_same_as_cpu(with_operand(ImageOp::Difference{}), gpu, ALL, "Difference");
  expect_same_as_cpu(with_operand(ImageOp::AddModulo{}), gpu, ALL, "AddModulo");
  expect_same_as_cpu(with_operand(ImageOp::SubtractModulo{}), gpu, ALL, "SubtractModulo");
  expect_same_as_cpu(with_operand(ImageOp::Overlay{}), gpu, ALL, "Overlay");
  expect_same_as_cpu(with_operand(ImageOp::HardLight{}), gpu, ALL, "HardLight");
  expect_same_as_cpu(with_operand(ImageOp::SoftLight{}), gpu, ALL, "SoftLight");
  // The null image is a placeholder that with_operand overwrites before the operation is used. The
  // scale and offset beside it are kept.
  expect_same_as_cpu(with_operand(ImageOp::Add{1.5, 10.0, nullptr}), gpu, ALL, "Add");
  expect_same_as_cpu(with_operand(ImageOp::Subtract{2.0, 5.0, nullptr}), gpu, ALL, "Subtract");
}

TEST(GpuDifferential, LogicalAndBoundsTheWordsOfNativeBytes) {
  // Mode 9 with word_count 3: only the first three words are written.
  const Words a = {0x00FF00FFu, 0x01000100u, 0xFFFFFFFFu, 0x12345678u, 0xFFFFFFFFu};
  const Words b = {0x0000FFFFu, 0x01010000u, 0x00FF00FFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  const ImageOp op = ImageOp::LogicalAnd{};
  // The image is five words wide but the count is 3, so a program that went by the width would
  // also write the last two words.
  const Words params = mavrel::compute::pool_gpu::assemble_param_block(5, 1, 9, 3, {}, 5, 1);
  // The output starts with a marker and not zero, so an untouched word can be told from one
  // computed as zero. The fifth words are all ones in both inputs, so a stray write there would
  // show as 0xFFFFFFFF.
  Words out_init(5, 0xDEADBEEFu);
  const Words out = run(public_of(op), {{a}, {b}, {out_init}, {params, true}}, 2, {1, 1});
  // Each byte is taken as true when nonzero and comes out as 0xFF or 0. In the second word only
  // the top byte is nonzero in both inputs (0x01 and 0x01), which gives 0xFF000000, where a plain
  // bitwise and would give 0x01000000.
  EXPECT_EQ(out, (Words{0x000000FFu, 0xFF000000u, 0x00FF00FFu, 0xDEADBEEFu, 0xDEADBEEFu}));
}

TEST(GpuDifferential, FusedMultiplyScreen) {
  for (DynamicTag tag : BYTE_TAGS) {
    for (const Size& s : SIZES) {
      const DynamicImage image = pool_cpu_test::patterned(tag, s.w, s.h, 5);
      const auto other = pool_cpu_test::shared_native(pool_cpu_test::patterned(tag, s.w, s.h, 6));
      // Both operations share one second image, because the fused program has a single binding for
      // it. The CPU runs the two steps in order, so the one dispatch has to reproduce the rounding
      // of the product before the screen.
      const ImageOp ops[] = {ImageOp::Multiply{other}, ImageOp::Screen{other}};
      auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
      ASSERT_TRUE(cpu);
      const DynamicImage got = two_input(image, ops[0], internal("__internal_multiply_screen"));
      EXPECT_EQ(pool_cpu_test::bytes_of(got), pool_cpu_test::bytes_of(*cpu)) << int(tag) << " " << s.w << "x" << s.h;
    }
  }
  // a = 128, b = 128 gives 160.
  const auto other = pool_cpu_test::shared_native(pool_cpu_test::grey_row({128}));
  // The product is 128 * 128 / 255, about 64.25, so 64. The screen is then 255 - 191 * 127 / 255,
  // about 255 - 95.1, which gives 160.
  const DynamicImage got = two_input(pool_cpu_test::grey_row({128}), ImageOp::Multiply{other},
                                     internal("__internal_multiply_screen"));
  EXPECT_EQ(pool_cpu_test::bytes_of(got), (std::vector<std::uint8_t>{160}));
}

TEST(GpuDifferential, RankFilters) {
  expect_same_as_cpu(fixed(ImageOp::MedianFilter{3}), same_size_public(), ALL, "Median 3");
  expect_same_as_cpu(fixed(ImageOp::MinFilter{3}), same_size_public(), ALL, "Min 3");
  expect_same_as_cpu(fixed(ImageOp::MaxFilter{5}), same_size_public(), ALL, "Max 5");
  // Ranks count from 0, so rank 7 in a 5 x 5 window is the eighth smallest of 25 values.
  expect_same_as_cpu(fixed(ImageOp::RankFilter{5, 7}), same_size_public(), ALL, "Rank 5/7");
  // The same filter again through its internal 3 x 3 program. Input, output and parameters are
  // those of the public one, so only the shader differs.
  expect_same_as_cpu(
      fixed(ImageOp::MedianFilter{3}),
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        const Words out = run_one_input(internal("__internal_median_filter_3x3"), transport_words(image),
                                        param_block(op, w, h, code_of(image.tag()), 0, w, h), w, h);
        return image_of_words(out, w, h, image.tag());
      },
      ALL, "Median 3 transport variant");
}

DynamicImage packed_luma_program(const DynamicImage& image, const ImageOp& op, std::string_view variant,
                                 std::uint32_t fourth = 0) {
  const std::uint32_t w = image.width(), h = image.height();
  // Four pixels share a word and the last word may be partly filled: 13 x 11 = 143 pixels take 36
  // words. Each group handles 256 words, so a 64 x 64 image with 1024 words needs four groups.
  // Rows are not padded, so a row may begin in the middle of a word.
  const std::uint32_t words = (w * h + 3) / 4;
  const Words out = run(internal(variant),
                        {{packed_luma_words(image)}, {Words(words)}, {param_block(op, w, h, 0, fourth, w, h), true}}, 1,
                        {(words + 255) / 256, 1});
  return image_of_packed_luma(out, w, h);
}

TEST(GpuDifferential, PackedLumaRankFilters) {
  const Tags l = {DynamicTag::ImageLuma8};
  // A 9 x 9 window holds 81 values, so 0 and 80 are its ends and 40 is the median. Rank 100 lies
  // past the end and must still agree with the CPU.
  for (std::uint32_t rank : {0u, 1u, 40u, 80u, 100u}) {
    expect_same_as_cpu(fixed(ImageOp::RankFilter{9, rank}),
                       [](const DynamicImage& image, const ImageOp& op) {
                         return packed_luma_program(image, op, "__internal_rank_filter_9x9_luma_packed");
                       },
                       l, "Rank 9x9 packed " + std::to_string(rank));
  }
  // The row program serves widths that are a multiple of 4 (one word
  // column, several, a tall column), word columns at both edges included.
  for (const auto& [w, h] : {std::pair{4u, 1u}, {4u, 13u}, {8u, 9u}, {36u, 11u}, {64u, 64u}}) {
    // The seed follows from the size, so the images of different shapes do not repeat one pattern.
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, w, h, w + h);
    for (std::uint32_t rank : {0u, 17u, 40u, 80u, 100u}) {
      const ImageOp op = ImageOp::RankFilter{9, rank};
      const ImageOp ops[] = {op};
      const auto row = packed_luma_program(image, op, "__internal_rank_filter_9x9_luma_row_packed");
      EXPECT_EQ(pool_cpu_test::bytes_of(row),
                pool_cpu_test::bytes_of(*mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, std::nullopt)))
          << "Rank 9x9 row packed " << w << "x" << h << " rank " << rank;
    }
  }
  expect_same_as_cpu(fixed(ImageOp::MedianFilter{3}),
                     [](const DynamicImage& image, const ImageOp& op) {
                       return packed_luma_program(image, op, "__internal_median_filter_3x3_luma_packed");
                     },
                     l, "Median 3 packed");
  expect_same_as_cpu(fixed(ImageOp::RankFilter{3, 1}),
                     [](const DynamicImage& image, const ImageOp& op) {
                       return packed_luma_program(image, op, "__internal_rank_filter_3x3_luma_packed");
                     },
                     l, "Rank 3/1 packed");
  // 9 x 9 ranks 0, 80 and beyond 80 are the minimum, the maximum and the maximum.
  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 13, 11, 4);
  const auto min9 = packed_luma_program(image, ImageOp::RankFilter{9, 0}, "__internal_rank_filter_9x9_luma_packed");
  const auto max9 = packed_luma_program(image, ImageOp::RankFilter{9, 80}, "__internal_rank_filter_9x9_luma_packed");
  // 81 is the first rank past the last value, the closest case to the bound.
  const auto over = packed_luma_program(image, ImageOp::RankFilter{9, 81}, "__internal_rank_filter_9x9_luma_packed");
  const ImageOp mn[] = {ImageOp::MinFilter{9}};
  const ImageOp mx[] = {ImageOp::MaxFilter{9}};
  EXPECT_EQ(pool_cpu_test::bytes_of(min9), pool_cpu_test::bytes_of(*mavrel::compute::pool_cpu::run_cpu_pipeline(mn, image, std::nullopt)));
  EXPECT_EQ(pool_cpu_test::bytes_of(max9), pool_cpu_test::bytes_of(*mavrel::compute::pool_cpu::run_cpu_pipeline(mx, image, std::nullopt)));
  EXPECT_EQ(pool_cpu_test::bytes_of(over), pool_cpu_test::bytes_of(max9));
  // A 5-pixel image: lanes 1 to 3 of the second word are 0.
  const DynamicImage five = pool_cpu_test::grey_row({9, 8, 7, 6, 5});
  // Five pixels take two words, with only lane 0 of the second in use. The output starts as all
  // ones, so zeros in the other lanes show that the program cleared them and did not just leave
  // them alone.
  const Words out = run(internal("__internal_median_filter_3x3_luma_packed"),
                        {{packed_luma_words(five)}, {Words(2, 0xFFFFFFFFu)},
                         {param_block(ImageOp::MedianFilter{3}, 5, 1, 0, 0, 5, 1), true}},
                        1, {1, 1});
  // The mask leaves out lane 0, which holds the fifth pixel's result.
  EXPECT_EQ(out[1] & 0xFFFFFF00u, 0u);
}

// A blur chain: n horizontal passes, then n vertical passes of the pair.
DynamicImage blur_chain(const DynamicImage& image, const ImageOp& op, std::uint64_t passes) {
  const std::uint32_t w = image.width(), h = image.height();
  // One parameter block serves each pass in both directions, because blurring does not change the
  // size.
  const Words params = param_block(op, w, h, code_of(image.tag()), 0, w, h);
  Words words = transport_words(image);
  // Each pass reads the words the one before it returned, so the buffers need no swapping here.
  // With zero passes the words would come back unchanged.
  for (std::uint64_t p = 0; p < passes; ++p) words = run_one_input(internal("__internal_blur_h"), words, params, w, h);
  for (std::uint64_t p = 0; p < passes; ++p) words = run_one_input(internal("__internal_blur_v"), words, params, w, h);
  return image_of_words(words, w, h, image.tag());
}

TEST(GpuDifferential, BlurChains) {
  // Radius 0 is the edge at which the window is the pixel alone.
  for (std::uint32_t r : {0u, 1u, 3u, 64u}) {  // above 64 the parameter admission refuses
    expect_same_as_cpu(fixed(ImageOp::BoxBlur{r}), [](const DynamicImage& i, const ImageOp& op) { return blur_chain(i, op, 1); },
                       ALL, "BoxBlur " + std::to_string(r));
  }
  for (float r : {0.5f, 2.0f, 7.25f}) {
    // A Gaussian blur is compared with three box passes in each direction, a box blur with one.
    // The pass count is given to blur_chain by the test, so it has to match what the CPU does for
    // the same operation.
    expect_same_as_cpu(fixed(ImageOp::GaussianBlur{r}),
                       [](const DynamicImage& i, const ImageOp& op) { return blur_chain(i, op, 3); }, ALL,
                       "GaussianBlur " + std::to_string(r));
  }
  // The radii differ between the axes, so a horizontal pass that took the vertical radius would
  // show. The third field is the number of passes and has to equal the 2 given to blur_chain.
  expect_same_as_cpu(fixed(ImageOp::BoxBlurXY{1.5f, 2.0f, 2}),
                     [](const DynamicImage& i, const ImageOp& op) { return blur_chain(i, op, 2); }, ALL, "BoxBlurXY");
}

TEST(GpuDifferential, SharpnessPrograms) {
  for (double f : {0.0, 0.5, 2.0}) {
    expect_same_as_cpu(fixed(ImageOp::Sharpness{f}), same_size_public(), L_RGB, "Sharpness " + std::to_string(f));
    expect_same_as_cpu(fixed(ImageOp::Sharpness{f}),
                       [](const DynamicImage& image, const ImageOp& op) {
                         const std::uint32_t w = image.width(), h = image.height();
                         // Words are counted as in packed_luma_program, but a group of this
                         // program covers 16 of them and not 256: a 5 x 5 image has 7 words and
                         // needs one group. Using the other divisor would leave most of a larger
                         // image unwritten.
                         const std::uint32_t words = (w * h + 3) / 4;
                         const Words out = run(internal("__internal_sharpness_l_native"),
                                               {{packed_luma_words(image)}, {Words(words)},
                                                {param_block(op, w, h, 0, 0, w, h), true}},
                                               1, {(words + 15) / 16, 1});
                         return image_of_packed_luma(out, w, h);
                       },
                       Tags{DynamicTag::ImageLuma8}, "Sharpness native L " + std::to_string(f));
  }
  // Factor 0 on a 255 spike over 0: 98 at the spike, 20 beside it; factor 2: 255 and 0.
  std::vector<std::uint8_t> spike(25, 0);
  // Index 12 is row 2, column 2, the centre of the 5 x 5 image. Index 11 is the pixel to its left
  // and 7 the one above.
  spike[12] = 255;
  const DynamicImage image = pool_cpu_test::bytes_image(1, 5, 5, spike);
  const auto zero = public_transport(image, ImageOp::Sharpness{0.0}, 5, 5);
  // Factor 0 gives the smoothed image. The values fit a centre weight of 5 and neighbour weights
  // of 1 over 13: 255 * 5 / 13 is about 98.1 and 255 / 13 about 19.6, which rounds to 20.
  EXPECT_EQ(pool_cpu_test::bytes_of(zero)[12], 98);
  EXPECT_EQ(pool_cpu_test::bytes_of(zero)[11], 20);
  const auto two = public_transport(image, ImageOp::Sharpness{2.0}, 5, 5);
  // Factor 2 goes as far beyond the original as the smoothed image falls short of it: 2 * 255 - 98
  // = 412 is clamped to 255, and beside the spike 2 * 0 - 20 = -20 is clamped to 0.
  EXPECT_EQ(pool_cpu_test::bytes_of(two)[12], 255);
  EXPECT_EQ(pool_cpu_test::bytes_of(two)[7], 0);
}

TEST(GpuDifferential, BinomialLaSmoother) {
  ImageOp::Filter3x3 f;
  f.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  // The weights add up to 16, so a flat area keeps its value.
  f.scale = 16;
  f.offset = 0;
  const GpuRun gpu = [](const DynamicImage& image, const ImageOp& op) {
    const std::uint32_t w = image.width(), h = image.height();
    const auto bytes = image.as_bytes();
    // Two pixels of two bytes share a word, rounded up, so 25 pixels take 13 words. The words
    // start at zero because the loop below puts the bytes in with or.
    Words in((std::size_t{w} * h + 1) / 2, 0);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      // Luma goes into the low byte of a half and alpha into the one above; odd pixels take the
      // upper half. Pixel 3, for example, lands in bits 16 to 31 of word 1.
      in[p / 2] |= (std::uint32_t{bytes[2 * p]} | std::uint32_t{bytes[2 * p + 1]} << 8) << (16 * (p % 2));
    }
    const Words out = run(internal("__internal_filter_3x3_la_binomial_packed"),
                          {{in}, {Words(in.size())}, {param_block(op, w, h, 1, 0, w, h), true}}, 1,
                          {static_cast<std::uint32_t>((in.size() + 255) / 256), 1});
    std::vector<std::uint8_t> back(std::size_t{w} * h * 2);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      // The cast to a byte drops whatever lies above the wanted lane, so no mask is needed.
      back[2 * p] = std::uint8_t(out[p / 2] >> (16 * (p % 2)));
      back[2 * p + 1] = std::uint8_t(out[p / 2] >> (16 * (p % 2) + 8));
    }
    return pool_cpu_test::bytes_image(2, w, h, back);
  };
  expect_same_as_cpu(fixed(ImageOp(f)), gpu, Tags{DynamicTag::ImageLumaA8}, "binomial LA");
  // A 255 spike at the centre of 0: 64, 32 beside, 16 at the corners (alpha likewise).
  std::vector<std::uint8_t> spike(50, 0);
  // Pixel 12 is the centre, and at two bytes a pixel its luma and alpha are bytes 24 and 25.
  spike[24] = 255;
  spike[25] = 255;
  const DynamicImage out = gpu(pool_cpu_test::bytes_image(2, 5, 5, spike), ImageOp(f));
  const auto b = pool_cpu_test::bytes_of(out);
  // The weights 4, 2 and 1 over 16 give 63.75, 31.875 and 15.94, which round to 64, 32 and 16.
  // Byte 22 is the pixel to the left, 14 the one above and 12 the upper left corner.
  EXPECT_EQ(b[24], 64);
  EXPECT_EQ(b[25], 64);
  EXPECT_EQ(b[22], 32);
  EXPECT_EQ(b[14], 32);
  EXPECT_EQ(b[12], 16);
}

// A byte resize through the two passes with the CPU's own fixed-point tables.
DynamicImage resize_passes(const DynamicImage& image, const ImageOp& op) {
  // The payload is dereferenced at once, so the operation has to be a Resize.
  const auto& r = *op.get_if<ImageOp::Resize>();
  const std::uint32_t w = image.width(), h = image.height();
  const std::uint32_t code = code_of(image.tag());
  // The layout codes run from 0 to 3 in order of channel count, so one more than the code is the
  // number of channels. Codes 1 and 3 are the layouts with alpha.
  const std::uint32_t channels = code + 1;
  const bool alpha = code == 1 || code == 3;
  // The target size comes first and the source size second. One table is made from the widths for
  // the horizontal pass and one from the heights for the vertical pass.
  auto hx = mavrel::compute::pool_gpu::fixed_coefficient_words(*mavrel::compute::precompute_coefficients_fixed(r.width, w, r.resample));
  auto vy = mavrel::compute::pool_gpu::fixed_coefficient_words(*mavrel::compute::precompute_coefficients_fixed(r.height, h, r.resample));
  if (!hx || !vy) throw std::runtime_error("coefficient table refused");
  const std::vector<std::uint32_t> extra = {channels, alpha ? 1u : 0u};
  const Words hp = mavrel::compute::pool_gpu::assemble_param_block(w, h, code, 0, {{r.width, r.height, channels, alpha ? 1u : 0u}}, r.width, r.height);
  // This pass changes the width only, so its output is the new width by the old height and the
  // dispatch is sized to match. The table is bound after the parameters, at binding 3.
  const Words mid = run(internal("__internal_resize_h"),
                        {{transport_words(image)}, {Words(std::size_t{r.width} * h)}, {hp, true}, {*hx}}, 1,
                        {(r.width + 15) / 16, (h + 15) / 16});
  const Words vp = mavrel::compute::pool_gpu::assemble_param_block(w, h, code, 0, {{r.width, r.height, channels, alpha ? 1u : 0u}}, r.width, r.height);
  // Reads the intermediate image, which already has the target width, and brings the height to its
  // target. Running it first would need an intermediate of another size and would round in another
  // order.
  const Words out = run(internal("__internal_resize_v"),
                        {{mid}, {Words(std::size_t{r.width} * r.height)}, {vp, true}, {*vy}}, 1,
                        {(r.width + 15) / 16, (r.height + 15) / 16});
  return image_of_words(out, r.width, r.height, image.tag());
}

TEST(GpuDifferential, ByteResizePasses) {
  for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                           ResampleFilter::Box, ResampleFilter::Hamming}) {
    expect_same_as_cpu(
        [f](const DynamicImage& image) {
          // Most widths shrink while the height grows, so one run covers both directions of
          // scaling: a 64 x 64 source becomes 33 x 129. Unequal factors also show up a swap of the
          // two tables.
          return ImageOp(ImageOp::Resize{f, std::max(1u, image.width() / 2 + 1), image.height() * 2 + 1});
        },
        resize_passes, ALL, "Resize filter " + std::to_string(static_cast<int>(f)));
  }
  // Half-way: two pixels 0 and 1 averaged into one rounds up.
  const DynamicImage two = pool_cpu_test::grey_row({0, 1});
  const DynamicImage got = resize_passes(two, ImageOp::Resize{ResampleFilter::Box, 1, 1});
  EXPECT_EQ(pool_cpu_test::bytes_of(got), (std::vector<std::uint8_t>{1}));
}

TEST(GpuDifferential, AutocontrastTableFromTheHistogram) {
  // lo 10, hi 20: 15 maps to 127, 20 and 21 to 255, 10 to 0.
  Words histogram(1024, 0);
  histogram[10] = 1;
  histogram[20] = 1;
  const Words params = mavrel::compute::pool_gpu::assemble_param_block(2, 1, 0, 0, {{0, 0, 1, 2}}, 2, 1);
  const Words lut = run(internal("__internal_autocontrast_lut"), {{histogram}, {Words(256)}, {params, true}}, 1, {1, 1});
  // The span from 10 to 20 is stretched to 0 to 255, so 15 gives 5 * 255 / 10 = 127.5 and is cut
  // to 127, not rounded. Values outside the span are clamped, which the checks for 21 and 5 cover.
  EXPECT_EQ(lut[15] & 0xFF, 127u);
  EXPECT_EQ(lut[20] & 0xFF, 255u);
  EXPECT_EQ(lut[21] & 0xFF, 255u);
  EXPECT_EQ(lut[10] & 0xFF, 0u);
  EXPECT_EQ(lut[5] & 0xFF, 0u);
  // The top byte of the same entry is 255 while the low byte is 127, so an entry is not one value
  // repeated over its four lanes.
  EXPECT_EQ(lut[15] >> 24, 255u);
}

// The Equalize chain on the transport: gather, table, remap.
DynamicImage equalize_chain(const DynamicImage& image, const ImageOp&) {
  const std::uint32_t w = image.width(), h = image.height();
  const std::uint32_t code = code_of(image.tag());
  const Words head = mavrel::compute::pool_gpu::assemble_param_block(w, h, code, 0, {}, w, h);
  const Words pixels = transport_words(image);
  // One group for each 4096 pixels, rounded up and capped at 256: 4096 pixels need one group and
  // 4097 need two. The dispatch below raises the count to at least one.
  const std::uint32_t groups = std::min<std::uint32_t>((w * h + 4095) / 4096, 256);
  // Binding 1 only gets a single zero word to fill the second input of this program's layout; the
  // histogram is written to binding 2, which is the one read back.
  const Words histogram = run(internal("__internal_equalize_histogram"),
                              {{pixels}, {Words(1)}, {Words(1024)}, {head, true}}, 2, {std::max(groups, 1u), 1});
  // Turns the 1024 counters into 256 table entries in a single group, with the same parameter
  // block as the gather.
  const Words lut = run(internal("__internal_equalize_lut"), {{histogram}, {Words(256)}, {head, true}}, 1, {1, 1});
  // The remap goes back to the original pixels and looks them up in the table, so it depends on
  // the two steps before it only through lut.
  const Words out = run(internal("__internal_histogram_remap"),
                        {{pixels}, {Words(std::size_t{w} * h)}, {head, true}, {lut}}, 1, grid16(w, h));
  return image_of_words(out, w, h, image.tag());
}

TEST(GpuDifferential, EqualizeChain) {
  expect_same_as_cpu(fixed(ImageOp::Equalize{}), equalize_chain, L_RGB, "Equalize");
}

}  // namespace
