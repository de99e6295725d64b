// More GPU programs held to the CPU executors' bytes: geometry copies,
// point tables on the transport and on packed layouts, convolutions,
// compositing and the native packed programs.
#include <gtest/gtest.h>

#include "compute/pool_gpu/gpu_program_harness.hpp"
#include "compute/pool_gpu/plan/params.hpp"

namespace {

using namespace gpu_harness;
using Tags = std::vector<DynamicTag>;

// The shared tag array is copied into a vector so that it can be passed like the short tag lists
// used by the packed cases.
const Tags EVERY_BYTE_TAG(std::begin(BYTE_TAGS), std::end(BYTE_TAGS));

// Runs a program that has one input image and keeps its tag. The output size is the caller's to
// give, since Crop and Expand change it, and it must agree with the op: it goes into the parameter
// block, sizes the run and shapes the image built from the result.
DynamicImage transport_program(const DynamicImage& image, const ImageOp& op, const GpuShaderVariant& v,
                               std::uint32_t out_w, std::uint32_t out_h, std::uint32_t fourth = 0) {
  const Words out = run_one_input(v, transport_words(image),
                                  param_block(op, image.width(), image.height(), code_of(image.tag()), fourth, out_w, out_h),
                                  out_w, out_h);
  return image_of_words(out, out_w, out_h, image.tag());
}

TEST(GpuDifferentialMore, CropsOffsetsAndBorders) {
  expect_same_as_cpu(
      [](const DynamicImage& image) {
        // The box starts a quarter of the way in and is half the image in size, but at least one
        // pixel. Width 5 gives columns 1 to 3 exclusive; width 1 gives 0 to 1, so the box is never
        // empty and stays inside the image.
        const std::uint32_t l = image.width() / 4, t = image.height() / 4;
        return ImageOp(ImageOp::Crop{l, t, l + std::max(1u, image.width() / 2), t + std::max(1u, image.height() / 2)});
      },
      [](const DynamicImage& image, const ImageOp& op) {
        const auto& c = *op.get_if<ImageOp::Crop>();
        return transport_program(image, op, public_of(op), c.right - c.left, c.lower - c.upper);
      },
      EVERY_BYTE_TAG, "Crop");
  // One negative and one positive horizontal shift, each with a vertical shift of -2, so both
  // signs are covered.
  for (std::int32_t dx : {-1, 3}) {
    expect_same_as_cpu(
        [dx](const DynamicImage&) { return ImageOp(ImageOp::Offset{dx, -2}); },
        [](const DynamicImage& image, const ImageOp& op) {
          return transport_program(image, op, public_of(op), image.width(), image.height());
        },
        EVERY_BYTE_TAG, "Offset " + std::to_string(dx));
  }
  // The four bytes of the fill all differ, so a swapped channel shows in the border. A border of 2
  // on each side adds 4 to both width and height.
  expect_same_as_cpu(
      [](const DynamicImage&) { return ImageOp(ImageOp::Expand{2, 0x80402010u}); },
      [](const DynamicImage& image, const ImageOp& op) {
        return transport_program(image, op, public_of(op), image.width() + 4, image.height() + 4);
      },
      EVERY_BYTE_TAG, "Expand");
}

// The Eval table as the transport program reads it: word v holds band k's result in byte k.
Words eval_table(const ImageOp& op, std::size_t bands) {
  // The table holds 256 entries per band, one band after another, and bands must be at least 1
  // because the clamp below subtracts one from an unsigned count.
  const auto& lut = *op.get_if<ImageOp::Eval>()->lut;
  Words t(256, 0);
  for (std::uint32_t v = 0; v < 256; ++v) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Bytes beyond the last band repeat it. One band fills all four bytes; with two, bytes 1 to
      // 3 all take band 1.
      const std::size_t band = std::min(k, bands - 1);
      // For example, value 5 in band 2 is read from entry 517 and lands in bits 16 to 23 of word
      // 5.
      t[v] |= std::uint32_t{lut[band * 256 + v]} << (8 * k);
    }
  }
  return t;
}

// The table is sized from the image's channel count, so every band gets its own 256 entries. The
// op shares ownership of it, which keeps it alive after this function returns.
std::function<ImageOp(const DynamicImage&)> eval_of_bands() {
  return [](const DynamicImage& image) {
    auto bytes = pool_cpu_test::pattern_bytes(256 * image.channels(), 77);
    return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))});
  };
}

// The same op runs through three layouts: one word per pixel, four luma pixels per word, and
// tightly packed RGB bytes. Each has its own word count and dispatch size.
TEST(GpuDifferentialMore, PointTables) {
  expect_same_as_cpu(
      eval_of_bands(),
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        // The buffers are listed in binding order, and the 1 after them selects the second, the
        // output, to be read back.
        const Words out = run(public_of(op),
                              {{transport_words(image)}, {Words(std::size_t{w} * h)},
                               {param_block(op, w, h, code_of(image.tag()), 0, w, h), true},
                               {eval_table(op, image.channels())}},
                              1, grid16(w, h));
        return image_of_words(out, w, h, image.tag());
      },
      EVERY_BYTE_TAG, "Eval");
  expect_same_as_cpu(
      eval_of_bands(),
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        // Four pixels share a word, rounded up: 15 pixels need 4 words.
        const std::uint32_t words = (w * h + 3) / 4;
        // The program sees its input as a single row of words, so the first two values are the
        // word count and 1, while the real width and height go last.
        const Words params = mavrel::compute::pool_gpu::assemble_param_block(words, 1, 0, 0, {}, w, h);
        // One workgroup covers 256 words, so 300 words need two.
        const Words out = run(internal("__internal_point_luma_packed"),
                              {{packed_luma_words(image)}, {Words(words)}, {params, true}, {eval_table(op, 1)}}, 1,
                              {(words + 255) / 256, 1});
        return image_of_packed_luma(out, w, h);
      },
      Tags{DynamicTag::ImageLuma8}, "Eval packed L");
  expect_same_as_cpu(
      eval_of_bands(),
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        const auto bytes = image.as_bytes();
        Words in((bytes.size() + 3) / 4, 0);
        // Byte i goes to word i / 4, lowest byte first, with no padding between pixels. Byte 4,
        // the green of the second pixel, therefore opens word 1.
        for (std::size_t i = 0; i < bytes.size(); ++i) in[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
        const Words params = mavrel::compute::pool_gpu::assemble_param_block(w, h, 0, 0, {}, w, h);
        // Four RGB pixels fill exactly three words, so work is divided into groups of four and
        // each group starts on a word boundary. A workgroup takes 16 groups: 100 pixels make 25
        // groups and need two workgroups.
        const std::uint32_t groups = (w * h + 3) / 4;
        const Words out = run(internal("__internal_point_rgb_packed"),
                              {{in}, {Words(in.size())}, {params, true}, {eval_table(op, 3)}}, 1,
                              {(groups + 15) / 16, 1});
        // Only as many bytes as the image has are unpacked, which drops the padding in the last
        // word.
        std::vector<std::uint8_t> back(bytes.size());
        for (std::size_t i = 0; i < back.size(); ++i) back[i] = std::uint8_t(out[i / 4] >> (8 * (i % 4)));
        return pool_cpu_test::bytes_image(3, w, h, back);
      },
      Tags{DynamicTag::ImageRgb8}, "Eval packed RGB");
}

TEST(GpuDifferentialMore, Convolutions) {
  ImageOp::Filter3x3 smooth;
  // The weights add up to 16, equal to the scale, so a flat area keeps its value.
  smooth.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  smooth.scale = 16;
  smooth.offset = 0;
  ImageOp::Filter3x3 edge;
  // The weights add up to 0, so a flat area gives 0, while edges produce sums below 0 and above
  // 255 that both sides must clamp alike.
  edge.kernel = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
  edge.scale = 1;
  edge.offset = 0;
  ImageOp::Filter5x5 f5;
  // Each row of the kernel comes out as 0, 2, 4, 1, 3. It is not symmetric from left to right, so
  // a kernel applied mirrored would change the result. The weights total 50, which over a scale of
  // 32 also pushes bright areas past 255.
  for (std::size_t i = 0; i < 25; ++i) f5.kernel[i] = static_cast<float>((i * 7) % 5);
  // A scale whose quotients and products are exact: the sums do not depend on how the device
  // evaluates fma (an inexact kernel is not held to the CPU's bytes here; see the findings table).
  f5.scale = 32;
  f5.offset = 3;
  // The three kernels share this runner because a convolution keeps the image size.
  const GpuRun same = [](const DynamicImage& image, const ImageOp& op) {
    return transport_program(image, op, public_of(op), image.width(), image.height());
  };
  expect_same_as_cpu([smooth](const DynamicImage&) { return ImageOp(smooth); }, same, EVERY_BYTE_TAG, "Filter3x3 smooth");
  expect_same_as_cpu([edge](const DynamicImage&) { return ImageOp(edge); }, same, EVERY_BYTE_TAG, "Filter3x3 edge");
  expect_same_as_cpu([f5](const DynamicImage&) { return ImageOp(f5); }, same, EVERY_BYTE_TAG, "Filter5x5");
  expect_same_as_cpu(
      [f5](const DynamicImage&) { return ImageOp(f5); },
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        const std::uint32_t words = (w * h + 3) / 4;
        // The same kernel runs again on packed luma, where the output is sized in words and not in
        // pixels.
        const Words out = run(internal("__internal_filter_5x5_luma_packed"),
                              {{packed_luma_words(image)}, {Words(words)}, {param_block(op, w, h, 0, 0, w, h), true}}, 1,
                              {(words + 255) / 256, 1});
        return image_of_packed_luma(out, w, h);
      },
      Tags{DynamicTag::ImageLuma8}, "Filter5x5 packed L");
}

// Radii 0 and 1 are the ones tested here; the decision table sends a BoxBlur of 2 on "L" to the
// unpacked program even when packed filters are admitted.
TEST(GpuDifferentialMore, PackedBlurs) {
  for (std::uint32_t r : {0u, 1u}) {
    expect_same_as_cpu(
        [r](const DynamicImage&) { return ImageOp(ImageOp::BoxBlur{r}); },
        [](const DynamicImage& image, const ImageOp& op) {
          const std::uint32_t w = image.width(), h = image.height();
          const std::uint32_t words = (w * h + 3) / 4;
          const Words params = param_block(op, w, h, 0, 0, w, h);
          Words cur = packed_luma_words(image);
          // The horizontal result becomes the vertical pass's input through cur, and both passes
          // use the same parameter block.
          for (const char* v : {"__internal_blur_h_luma_packed", "__internal_blur_v_luma_packed"}) {
            cur = run(internal(v), {{cur}, {Words(words)}, {params, true}}, 1, {(words + 255) / 256, 1});
          }
          return image_of_packed_luma(cur, w, h);
        },
        Tags{DynamicTag::ImageLuma8}, "BoxBlur packed L " + std::to_string(r));
  }
}

TEST(GpuDifferentialMore, AlphaCompositeInPlaceAndMirrored) {
  const Tags rgba = {DynamicTag::ImageRgba8};
  // The source has the base's size and tag but a different pattern number, so mixing up the two
  // inputs changes the result.
  auto make = [](const DynamicImage& image) {
    return ImageOp(ImageOp::AlphaComposite{
        {0, 0}, {0, 0}, pool_cpu_test::shared_native(pool_cpu_test::patterned(image.tag(), image.width(), image.height(), 55))});
  };
  expect_same_as_cpu(
      make,
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        auto src = op.get_if<ImageOp::AlphaComposite>()->image->pixels();
        const Words params = param_block(op, w, h, 3, 0, w, h, {});
        Words p = mavrel::compute::pool_gpu::assemble_param_block(w, h, 3, 0, {{w, h}}, w, h);
        // The source is bound first and the base second, and the base's buffer is the one read
        // back: the program composites in place, without a separate output.
        const Words out = run(public_of(op), {{transport_words(**src)}, {transport_words(image)}, {p, true}}, 1, grid16(w, h));
        return image_of_words(out, w, h, image.tag());
      },
      rgba, "AlphaComposite");
  // Fused with the Mirror that follows it.
  for (const Size& s : SIZES) {
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, s.w, s.h, 8);
    // The pair is checked in a loop of its own because the shared comparison takes one op per
    // image, while the CPU reference here has to run both in sequence.
    const ImageOp ops[] = {make(image), ImageOp::Mirror{}};
    auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, "RGBA");
    ASSERT_TRUE(cpu);
    auto src = ops[0].get_if<ImageOp::AlphaComposite>()->image->pixels();
    const Words p = mavrel::compute::pool_gpu::assemble_param_block(s.w, s.h, 3, 0, {{s.w, s.h}}, s.w, s.h);
    // The binding order differs from the unfused program: base, source, then a separate output,
    // read back as index 2. Mirroring writes each pixel to another column, so working in place
    // could overwrite pixels that are still to be read.
    const Words out = run(internal("__internal_alpha_composite_mirror"),
                          {{transport_words(image)}, {transport_words(**src)}, {Words(std::size_t{s.w} * s.h)}, {p, true}}, 2,
                          grid16(s.w, s.h));
    EXPECT_EQ(pool_cpu_test::bytes_of(image_of_words(out, s.w, s.h, DynamicTag::ImageRgba8)), pool_cpu_test::bytes_of(*cpu))
        << s.w << "x" << s.h;
  }
}

}  // namespace
