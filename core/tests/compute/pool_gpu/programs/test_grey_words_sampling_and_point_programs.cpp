// GPU programs held to the CPU executors' bytes: the grey-word programs of
// the 64-wide dispatch, sampling resizes, reduce, Sharpness on native LA and
// RGB, and the single-precision point programs.
#include <gtest/gtest.h>

#include "compute/pool_gpu/gpu_program_harness.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/run/bind_groups.hpp"

namespace gpu_differential_extra {

using namespace gpu_harness;
using mavrel::compute::ResampleFilter;
using Tags = std::vector<DynamicTag>;

// The default set of image tags; a test passes a shorter list when its program takes or yields
// only some of them.
const Tags ALL(std::begin(BYTE_TAGS), std::end(BYTE_TAGS));

// Adapts an operation whose parameters don't depend on the image to the maker that
// expect_same_as_cpu takes as its first argument. The returned function holds its own copy of op,
// so a temporary can be passed in.
std::function<ImageOp(const DynamicImage&)> fixed(ImageOp op) {
  return [op](const DynamicImage&) { return op; };
}

// A 64-wide program writing four grey samples a word over the CPU result's size.
DynamicImage grey_words(const DynamicImage& image, const ImageOp& op, std::uint32_t fourth = 0) {
  const std::uint32_t w = image.width(), h = image.height();
  // The source size and output size are the same here, so w and h go in twice. A refused grid
  // throws with its own text before anything is dispatched.
  const auto grid = mavrel::compute::pool_gpu::dispatch_grid(op.name(), w, h, w, h, {}, 65535);
  if (!grid) throw std::runtime_error(grid.error().text());
  // The second buffer is the output, which the trailing 1 names by its position in the list. It
  // holds one byte per pixel, rounded up to whole words: a 5 x 3 image has 15 samples and gets (15
  // + 3) / 4 = 4 words. Widening w first keeps the product out of 32-bit arithmetic.
  const Words out = run(public_of(op),
                        {{transport_words(image)}, {Words((std::size_t{w} * h + 3) / 4)},
                         {param_block(op, w, h, code_of(image.tag()), fourth, w, h), true}},
                        1, *grid);
  return image_of_packed_luma(out, w, h);
}

TEST(GpuDifferentialExtra, GreyWordPrograms) {
  expect_same_as_cpu(fixed(ImageOp::Grayscale{}), [](const DynamicImage& i, const ImageOp& op) { return grey_words(i, op); }, ALL, "Grayscale");
  for (std::uint8_t band : {0, 1, 2}) {
    expect_same_as_cpu(fixed(ImageOp::ExtractBand{band}), [](const DynamicImage& i, const ImageOp& op) { return grey_words(i, op); },
                       Tags{DynamicTag::ImageRgb8, DynamicTag::ImageRgba8}, "ExtractBand " + std::to_string(band));
  }
  // In LA the alpha is the second sample, so it is band 1 here, not band 3 as in a four-channel
  // image.
  expect_same_as_cpu(fixed(ImageOp::ExtractBand{1}), [](const DynamicImage& i, const ImageOp& op) { return grey_words(i, op); },
                     Tags{DynamicTag::ImageLumaA8}, "ExtractBand alpha of LA");
}

// Runs a program that writes one word per pixel and keeps the source's mode, since the output is
// read back under image.tag(). The output size goes to both the parameter block and the run, and
// the two must agree. Operations that change the mode can't use this helper.
DynamicImage sampled(const DynamicImage& image, const ImageOp& op, std::uint32_t out_w, std::uint32_t out_h) {
  const Words out = run_one_input(public_of(op), transport_words(image),
                                  param_block(op, image.width(), image.height(), code_of(image.tag()), 0, out_w, out_h),
                                  out_w, out_h);
  return image_of_words(out, out_w, out_h, image.tag());
}

TEST(GpuDifferentialExtra, NearestResizeAndReduce) {
  expect_same_as_cpu(
      [](const DynamicImage& image) {
        // Enlarges one axis while shrinking the other, at a ratio that isn't whole: 5 x 3 becomes
        // 11 x 1. The max keeps an image one pixel high from asking for height 0.
        return ImageOp(ImageOp::Resize{ResampleFilter::Nearest, image.width() * 2 + 1, std::max(1u, image.height() / 2)});
      },
      [](const DynamicImage& image, const ImageOp& op) {
        const auto& r = *op.get_if<ImageOp::Resize>();
        return sampled(image, op, r.width, r.height);
      },
      ALL, "Resize nearest");
  // The vertical factor is one more than the horizontal, so a program that mixed up the axes would
  // give different pixels. With f = 1 the columns stay as they are and only rows are reduced.
  for (std::uint32_t f : {1u, 2u, 3u}) {
    expect_same_as_cpu(
        fixed(ImageOp::Reduce{f, f + 1}),
        [](const DynamicImage& image, const ImageOp& op) {
          const auto& r = *op.get_if<ImageOp::Reduce>();
          // Rounds up, so a partial block at the right or bottom edge still yields a pixel: width
          // 5 with factor 2 gives (5 + 1) / 2 = 3 columns, the last from a single source column.
          return sampled(image, op, (image.width() + r.x_factor - 1) / r.x_factor,
                         (image.height() + r.y_factor - 1) / r.y_factor);
        },
        ALL, "Reduce " + std::to_string(f));
  }
}

TEST(GpuDifferentialExtra, NativeSharpnessLaAndRgb) {
  for (double f : {0.0, 2.0}) {
    expect_same_as_cpu(
        fixed(ImageOp::Sharpness{f}),
        [](const DynamicImage& image, const ImageOp& op) {
          const std::uint32_t w = image.width(), h = image.height();
          const auto bytes = image.as_bytes();
          const bool la = image.tag() == DynamicTag::ImageLumaA8;
          // The native programs read the image's own bytes packed tightly, not one word per pixel.
          // LA puts two pixels in a word and RGB four bytes in a word, both rounded up: 5 x 3
          // needs 8 words as LA and 12 as RGB. The words must start at zero because the loops
          // below OR into them.
          Words in(la ? (std::size_t{w} * h + 1) / 2 : (bytes.size() + 3) / 4, 0);
          if (la) {
            for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
              // Luma takes the low byte of a half word and alpha the high one; even pixels use the
              // lower half, odd pixels the upper. Pixel 3 with luma 0x10 and alpha 0xFF adds
              // 0xFF100000 to word 1. Widening to 32 bits unsigned comes before the shifts, so
              // alpha can reach the top bit without signed overflow.
              in[p / 2] |= (std::uint32_t{bytes[2 * p]} | std::uint32_t{bytes[2 * p + 1]} << 8) << (16 * (p % 2));
            }
          } else {
            // RGB pixels straddle words: pixel 1 is bytes 3 to 5, so its red is the top byte of
            // word 0 and its green and blue are the low bytes of word 1.
            for (std::size_t i = 0; i < bytes.size(); ++i) in[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
          }
          // Only the input is packed. The output has one word per pixel for both modes, which is
          // why it is sized w * h and read back with image_of_words.
          const Words out = run(internal(la ? "__internal_sharpness_la_native" : "__internal_sharpness_rgb_native"),
                                {{in}, {Words(std::size_t{w} * h)}, {param_block(op, w, h, la ? 1 : 2, 0, w, h), true}},
                                1, grid16(w, h));
          return image_of_words(out, w, h, image.tag());
        },
        Tags{DynamicTag::ImageLumaA8, DynamicTag::ImageRgb8}, "Sharpness native " + std::to_string(f));
  }
}

TEST(GpuDifferentialExtra, ConstantAndPutPixel) {
  expect_same_as_cpu(fixed(ImageOp::Constant{77}), [](const DynamicImage& image, const ImageOp& op) {
    const std::uint32_t w = image.width(), h = image.height();
    const auto grid = mavrel::compute::pool_gpu::dispatch_grid("Constant", w, h, w, h, {}, 65535);
    // No source is bound, so the output is buffer 0 and the mode word is 0. The image lends only
    // its size.
    const Words out = run(public_of(op), {{Words((std::size_t{w} * h + 3) / 4)}, {param_block(op, w, h, 0, 0, w, h), true}}, 0, *grid);
    return image_of_packed_luma(out, w, h);
  }, Tags{DynamicTag::ImageLuma8}, "Constant");
  expect_same_as_cpu(
      [](const DynamicImage& image) {
        ImageOp::PutPixel p;
        // Picks the middle column of the last row, (2, 2) in a 5 x 3 image. The four bytes of the
        // value all differ, so swapped channels would show.
        p.x = image.width() / 2;
        p.y = image.height() - 1;
        p.value = 0x80C04020u;
        return ImageOp(p);
      },
      [](const DynamicImage& image, const ImageOp& op) { return sampled(image, op, image.width(), image.height()); }, ALL,
      "PutPixel");
}

TEST(GpuDifferentialExtra, SinglePrecisionPointPrograms) {
  const GpuRun contrast = [](const DynamicImage& image, const ImageOp& op) {
    const std::uint32_t w = image.width(), h = image.height();
    // The midpoint is worked out on the host from the image and handed to the program as an extra
    // parameter word, which is why Contrast can't go through sampled.
    const auto mid = mavrel::compute::pool_gpu::contrast_midpoint_of(image, std::nullopt);
    if (!mid) throw std::runtime_error("no midpoint");
    const Words out = run_one_input(public_of(op), transport_words(image),
                                    param_block(op, w, h, code_of(image.tag()), 0, w, h, {*mid}), w, h);
    return image_of_words(out, w, h, image.tag());
  };
  // Factors whose products are exact in single precision; an inexact factor (1.1) differs on this
  // device, whose fma is not fused (the preflight refuses it).
  for (double f : {0.5, 1.25}) {
    // Both factors are short binary fractions, so their product with an 8-bit sample needs no
    // rounding: 255 * 1.25 = 318.75 is exact in single precision.
    expect_same_as_cpu(fixed(ImageOp::Contrast{f}), contrast, ALL, "Contrast " + std::to_string(f));
    expect_same_as_cpu(fixed(ImageOp::ColorSaturation{f}),
                       [](const DynamicImage& image, const ImageOp& op) { return sampled(image, op, image.width(), image.height()); },
                       ALL, "ColorSaturation " + std::to_string(f));
  }
}

TEST(GpuDifferentialExtra, ConvertBetweenByteModes) {
  using mavrel::image::ImageMode;
  // Ties a target mode to the tag its pixels are stored under. The two aren't one to one: CMYK
  // shares four-channel storage with RGBA, while YCbCr and HSV share three-channel storage with
  // RGB.
  struct Target {
    ImageMode mode;
    std::uint32_t code;  // target_mode word
    DynamicTag storage;
  };
  const Target targets[] = {{ImageMode::L, 0, DynamicTag::ImageLuma8},     {ImageMode::LA, 1, DynamicTag::ImageLumaA8},
                            {ImageMode::RGB, 2, DynamicTag::ImageRgb8},    {ImageMode::RGBA, 3, DynamicTag::ImageRgba8},
                            {ImageMode::CMYK, 4, DynamicTag::ImageRgba8},  {ImageMode::YCbCr, 5, DynamicTag::ImageRgb8},
                            {ImageMode::HSV, 6, DynamicTag::ImageRgb8}};
  for (const Target& t : targets) {
    ImageOp::Convert c;
    c.target = t.mode;
    expect_same_as_cpu(
        fixed(ImageOp(c)),
        [t](const DynamicImage& image, const ImageOp& op) {
          const std::uint32_t w = image.width(), h = image.height();
          const Words out = run_one_input(public_of(op), transport_words(image),
                                          param_block(op, w, h, code_of(image.tag()), 0, w, h), w, h);
          // Reads the result under the target's storage, not the source's tag, because the
          // conversion can change the channel count.
          return image_of_words(out, w, h, t.storage);
        },
        // LA to LA: the CPU writes alpha 255 where the program passes alpha (see the findings table).
        t.code == 1 ? Tags{DynamicTag::ImageLuma8, DynamicTag::ImageRgb8, DynamicTag::ImageRgba8} : ALL,
        "Convert to " + std::to_string(t.code));
  }
}

TEST(GpuDifferentialExtra, TwoImageCompositing) {
  // Builds a second image of the same tag and size as the first. The seed sets its pattern, so the
  // inputs of one operation can be given different contents.
  auto operand = [](const DynamicImage& image, std::uint32_t seed) {
    return pool_cpu_test::shared_native(pool_cpu_test::patterned(image.tag(), image.width(), image.height(), seed));
  };
  expect_same_as_cpu(
      [operand](const DynamicImage& image) { return ImageOp(ImageOp::BlendModule{0.5, operand(image, 31)}); },
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        // The result of pixels() is kept in a local while transport_words reads through it; the
        // two dereferences go through that result and the pointer it holds.
        auto other = op.get_if<ImageOp::BlendModule>()->image->pixels();
        const Words out = run(public_of(op),
                              {{transport_words(image)}, {transport_words(**other)}, {Words(std::size_t{w} * h)},
                               {param_block(op, w, h, code_of(image.tag()), 0, w, h), true}},
                              2, grid16(w, h));
        return image_of_words(out, w, h, image.tag());
      },
      ALL, "BlendModule 0.5");
  expect_same_as_cpu(
      [operand](const DynamicImage& image) {
        ImageOp::CompositeModule c;
        c.image = operand(image, 32);
        // The mask is single-channel luma whatever the tag of the two images.
        c.mask = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageLuma8, image.width(), image.height(), 33));
        return ImageOp(c);
      },
      [](const DynamicImage& image, const ImageOp& op) {
        const std::uint32_t w = image.width(), h = image.height();
        const auto& c = *op.get_if<ImageOp::CompositeModule>();
        auto other = c.image->pixels();
        auto mask = c.mask->pixels();
        // Three inputs come first, so the output is buffer 3. This program also takes the width
        // and height as extra parameter words after the common ones.
        const Words out = run(public_of(op),
                              {{transport_words(image)}, {transport_words(**other)}, {transport_words(**mask)},
                               {Words(std::size_t{w} * h)},
                               {param_block(op, w, h, code_of(image.tag()), 0, w, h, {w, h}), true}},
                              3, grid16(w, h));
        return image_of_words(out, w, h, image.tag());
      },
      ALL, "CompositeModule");
}

// An affine nearest Transform: the host's 16.16 steps and fill word, the public program and the packed-L one.
ImageOp affine_nearest(const DynamicImage& image) {
  ImageOp::Transform t;
  t.resample = mavrel::compute::ResampleFilter::Nearest;
  t.method = mavrel::compute::TransformMethod::Affine;
  // The output is larger than the source and the mapping is skewed, so some pixels land inside the
  // source and others take the fill.
  t.width = image.width() + 3;
  t.height = image.height() + 1;
  t.fillcolor = 0x11223344u;
  // The first three numbers give the source x and the last three the source y, taken at pixel
  // centres. Output (0, 0) reads x = 0.375 + 0.125 - 1.5 = -1, outside, and takes the fill. Output
  // (3, 0) reads x = 1.25, y = 0.8125, which is source pixel (1, 0).
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{0.75, 0.25, -1.5, -0.125, 1.5, 0.5});
  return ImageOp(t);
}

// The public program's run of an affine nearest Transform.
DynamicImage public_affine_nearest(const DynamicImage& image, const ImageOp& op) {
  const auto& t = *op.get_if<ImageOp::Transform>();
  const std::uint32_t code = code_of(image.tag());
  const std::optional<std::string_view> mode = code == 1 ? std::optional<std::string_view>("LA") : std::nullopt;
  // The last argument is true for the two modes with alpha, LA (1) and RGBA (3). The step words
  // are computed on the host and go into the block as they are.
  const auto words = mavrel::compute::pool_gpu::transform_step_words(t, mode, code, code == 1 || code == 3);
  const Words params = mavrel::compute::pool_gpu::assemble_param_block(image.width(), image.height(), code, 0, words,
                                                                       t.width, t.height);
  const Words out = run_one_input(public_of(op), transport_words(image), params, t.width, t.height);
  return image_of_words(out, t.width, t.height, image.tag());
}

// A unit step with offset 1: the last column reads x = width (width x 65536
// in 16.16), one past the source, and takes the fill as on the CPU.
TEST(GpuDifferentialExtra, AffineNearestOnePastTheEdgeTakesTheFill) {
  auto shifted = [](const DynamicImage& image) {
    ImageOp::Transform t;
    t.resample = mavrel::compute::ResampleFilter::Nearest;
    t.method = mavrel::compute::TransformMethod::Affine;
    t.width = image.width();
    t.height = image.height();
    t.fillcolor = 0x11223344u;
    // The offset of 0.5 adds to the pixel centre's 0.5, giving a whole step of 1. At width 5 the
    // last column reads 4.5 + 0.5 = 5, exactly the first position outside, so a bound check that
    // let x equal the width through would fail here.
    t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, 0.0, 0.5, 0.0, 1.0, 0.0});
    return ImageOp(t);
  };
  expect_same_as_cpu(shifted, public_affine_nearest, ALL, "Transform one past the edge");
  // On a 5 x 3 RGB image the last column is the fill's colour, the others the source shifted by one.
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 5, 3, 4);
  const DynamicImage out = public_affine_nearest(rgb, shifted(rgb));
  const auto in = pool_cpu_test::bytes_of(rgb);
  const auto got = pool_cpu_test::bytes_of(out);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(got[(y * 5 + x) * 3 + c], in[(y * 5 + x + 1) * 3 + c]);
    }
    // The fill word is read from its low byte up: 0x11223344 gives red 0x44, green 0x33 and blue
    // 0x22. The top byte, 0x11, has no place in RGB.
    EXPECT_EQ(got[(y * 5 + 4) * 3 + 0], 0x44);
    EXPECT_EQ(got[(y * 5 + 4) * 3 + 1], 0x33);
    EXPECT_EQ(got[(y * 5 + 4) * 3 + 2], 0x22);
  }
}

// Geometry records on the device: kind 0 takes the fill, kind 2 stores 0, a
// nearest record copies the source word it names (RGB: byte 3 becomes 255).
TEST(GpuDifferentialExtra, TransformGeometryRecordKinds) {
  // None of the top bytes is 255, so a plain copy of a source word can't pass for a correct RGB
  // result.
  const Words input = {0xAA010203u, 0xBB040506u, 0xCC070809u};
  // One record of 13 words for each output pixel, so the records start at words 0, 13 and 26. The
  // first word is the kind; for a nearest record the second is the index of the source pixel.
  Words geometry(3 * 13, 0);
  geometry[0] = 0;                  // fill
  geometry[13] = 2;                 // zero
  geometry[26] = 1;                 // nearest
  geometry[27] = 1;                 // source pixel 1
  Words params(16, 0);
  params[0] = 3, params[1] = 1, params[2] = 2;  // width, height, RGB transport
  params[4] = 3, params[5] = 1;                 // output size
  params[12] = 0x11223344u;                     // fill colour
  // The output is filled beforehand with a marker, so a pixel the program skipped can't be
  // mistaken for the 0 that kind 2 must store.
  const Words out = run(internal("__internal_transform_geometry"),
                        {{input}, {geometry}, {Words(3, 0xDEADBEEFu)}, {params, true}}, 2, {1, 1});
  // The fill 0x11223344 and the source word 0xBB040506 both have their top byte replaced by 0xFF,
  // but the zero record clears the whole word, byte 3 included.
  EXPECT_EQ(out, (Words{0xFF223344u, 0u, 0xFF040506u}));
}

// Pad placement of a 2 x 1 RGB image at (1, 1) on a 4 x 3 canvas: byte 3 of
// every RGB word is 255, the fill around the placed pixels.
TEST(GpuDifferentialExtra, PadPlacementOfRgbSetsByteThree) {
  const Words input = {0x00102030u, 0x7F405060u};
  Words params(16, 0);
  params[0] = 2, params[1] = 1, params[2] = 2;        // source size, RGB transport
  params[4] = 2, params[5] = 1, params[6] = 3;        // placed size, channels
  params[8] = 4, params[9] = 3, params[10] = 0x00ABCDEFu;  // canvas, fill
  params[11] = 1, params[12] = 1;                     // offset
  const Words out = run(internal("__internal_pad_place"), {{input}, {Words(12, 0)}, {params, true}}, 1, {1, 1});
  // Each canvas word starts as the fill with its top byte set. The source pixels land at y * 4 +
  // x: (1, 1) is word 5 and (2, 1) is word 6.
  Words want(12, 0xFFABCDEFu);
  want[5] = 0xFF102030u;
  want[6] = 0xFF405060u;
  EXPECT_EQ(out, want);
}

TEST(GpuDifferentialExtra, AffineNearestTransform) {
  expect_same_as_cpu(
      affine_nearest,
      [](const DynamicImage& image, const ImageOp& op) {
        const auto& t = *op.get_if<ImageOp::Transform>();
        const std::uint32_t code = code_of(image.tag());
        // The planner hands the host the storage's mode name ("LA" packs its fill as L, L, L, A).
        const std::optional<std::string_view> mode = code == 1 ? std::optional<std::string_view>("LA") : std::nullopt;
        const auto words = mavrel::compute::pool_gpu::transform_step_words(t, mode, code, code == 1 || code == 3);
        const Words params = mavrel::compute::pool_gpu::assemble_param_block(image.width(), image.height(), code, 0,
                                                                             words, t.width, t.height);
        const Words out = run_one_input(public_of(op), transport_words(image), params, t.width, t.height);
        return image_of_words(out, t.width, t.height, image.tag());
      },
      ALL, "Transform affine nearest");
  expect_same_as_cpu(
      affine_nearest,
      [](const DynamicImage& image, const ImageOp& op) {
        const auto& t = *op.get_if<ImageOp::Transform>();
        // The packed program handles luma only, so there is no mode name, the code is 0 and the
        // alpha flag is off.
        const auto words = mavrel::compute::pool_gpu::transform_step_words(t, std::nullopt, 0, false);
        const Words params = mavrel::compute::pool_gpu::assemble_param_block(image.width(), image.height(), 0, 0, words,
                                                                             t.width, t.height);
        // Despite its name, this counts output words of four samples. A 5 x 3 source gives an 8 x
        // 4 output, so 32 samples in 8 words. The dispatch divides by 16 again, rounding up, so
        // one workgroup covers 16 words, or 64 samples.
        const std::uint32_t groups = (t.width * t.height + 3) / 4;
        const Words out = run(internal("__internal_transform_l_nearest_packed"),
                              {{packed_luma_words(image)}, {Words(groups)}, {params, true}}, 1, {(groups + 15) / 16, 1});
        return image_of_packed_luma(out, t.width, t.height);
      },
      Tags{DynamicTag::ImageLuma8}, "Transform affine nearest packed L");
}

TEST(GpuDifferentialExtra, PasteWithAndWithoutMask) {
  for (bool masked : {false, true}) {
    expect_same_as_cpu(
        [masked](const DynamicImage& image) {
          ImageOp::Paste p;
          p.x = static_cast<std::int32_t>(image.width() / 3);
          // The patch starts one row above the image and is as tall as it, so its first row is
          // clipped and the image's last row stays uncovered. At 5 x 3 it covers columns 1 and 2,
          // and image rows 0 and 1 take patch rows 1 and 2.
          p.y = -1;
          // Keeps the patch at least one column wide when the image is a single pixel across.
          p.width = static_cast<std::int32_t>(std::max(1u, image.width() / 2));
          p.height = static_cast<std::int32_t>(image.height());
          p.image = pool_cpu_test::shared_native(
              pool_cpu_test::patterned(image.tag(), static_cast<std::uint32_t>(p.width), image.height(), 61));
          if (masked) {
            p.mask = pool_cpu_test::shared_native(
                pool_cpu_test::patterned(DynamicTag::ImageLuma8, static_cast<std::uint32_t>(p.width), image.height(), 62));
          }
          return ImageOp(p);
        },
        [](const DynamicImage& image, const ImageOp& op) {
          const std::uint32_t w = image.width(), h = image.height();
          const auto& p = *op.get_if<ImageOp::Paste>();
          auto src = p.image->pixels();
          // Without a mask a single zero word is still bound, so the list keeps its shape and the
          // output stays at buffer 3.
          Words mask(1, 0);
          if (p.mask) mask = transport_words(**p.mask->pixels());
          const Words out = run(public_of(op),
                                {{transport_words(image)}, {transport_words(**src)}, {mask}, {Words(std::size_t{w} * h)},
                                 {param_block(op, w, h, code_of(image.tag()), 0, w, h), true}},
                                3, grid16(w, h));
          return image_of_words(out, w, h, image.tag());
        },
        ALL, masked ? "Paste masked" : "Paste");
  }
}

}  // namespace gpu_differential_extra
