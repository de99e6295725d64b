/*
 * Checks flips, crops and alpha conversion of DynamicImage against sample lists worked out by hand
 * or by a second formula. image_of wraps a sample list in a typed buffer, the operation under test
 * runs on it, and image_samples reads the result back through the buffer type it must still have.
 * Flip and crop inputs number their samples, so a misplaced pixel or channel shows in the failed
 * comparison. invariant_text turns an expected failure into its message, so that bad crops can be
 * compared as text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::raster {
namespace {

template <class B>
DynamicImage image_of(std::uint32_t w, std::uint32_t h, std::vector<typename B::Sample> s) {
  auto b = B::from_raw(w, h, {s.begin(), s.end()});
  // A refused buffer throws here, so a mistyped sample list ends the test instead of being
  // dereferenced.
  if (!b) throw std::runtime_error("bad test buffer");
  return DynamicImage(std::move(*b));
}

template <class B>
std::vector<typename B::Sample> image_samples(const DynamicImage& img) {
  // get_if gives null when the image holds another buffer type, so each read also checks that the
  // operation kept the variant.
  const B* b = img.get_if<B>();
  if (!b) throw std::runtime_error("unexpected variant");
  return {b->samples().begin(), b->samples().end()};
}

// Exceptions other than InvariantFailure pass through to the test runner.
std::string invariant_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvariantFailure& e) {
    return e.what();
  }
  // This text equals no expected message, so a call that fails to throw fails the comparison.
  return "<no invariant failure>";
}

TEST(RasterGeometry, FlipVertical) {
  const DynamicImage img = image_of<Rgb8Buffer>(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  const DynamicImage f = img.flipv();
  // A row is 3 pixels of 3 channels, 9 samples, so the second row (10 to 18) comes out first.
  EXPECT_EQ(image_samples<Rgb8Buffer>(f),
            (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(f.flipv(), img);
  const DynamicImage three = image_of<La16Buffer>(1, 3, {1, 2, 3, 4, 5, 6});
  // With an odd height the middle row, 3 and 4, stays where it is.
  EXPECT_EQ(image_samples<La16Buffer>(three.flipv()), (std::vector<std::uint16_t>{5, 6, 3, 4, 1, 2}));
  // Width 0 with height 5 holds no samples, yet the type and both dimensions must survive.
  const DynamicImage empty = DynamicImage(Rgba32FBuffer::zeroed(0, 5)).flipv();
  EXPECT_EQ(empty.tag(), DynamicTag::ImageRgba32F);
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_EQ(empty.height(), 5u);
  EXPECT_EQ(empty.sample_count(), 0u);
}

TEST(RasterGeometry, FlipHorizontal) {
  const DynamicImage narrow = image_of<Rgb8Buffer>(1, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(narrow.fliph(), narrow);
  const DynamicImage row = image_of<L16Buffer>(4, 1, {1, 2, 3, 4});
  EXPECT_EQ(image_samples<L16Buffer>(row.fliph()), (std::vector<std::uint16_t>{4, 3, 2, 1}));
  // Pixels move whole, channels keep their order.
  const DynamicImage rgba = image_of<Rgba32FBuffer>(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // Samples 1 to 4 and 5 to 8 are the two pixels of the first row; they trade places and each row
  // is mirrored by itself.
  EXPECT_EQ(image_samples<Rgba32FBuffer>(rgba.fliph()),
            (std::vector<float>{5, 6, 7, 8, 1, 2, 3, 4, 13, 14, 15, 16, 9, 10, 11, 12}));
  const DynamicImage empty = DynamicImage(La8Buffer::zeroed(4, 0)).fliph();
  EXPECT_EQ(empty.width(), 4u);
  EXPECT_EQ(empty.height(), 0u);
}

TEST(RasterGeometry, Crop) {
  // Each of the 36 samples holds its own index, so pixel (x, y) starts with the value 3 * (4 * y +
  // x); pixel (1, 1) starts with 15.
  std::vector<std::uint8_t> s(4 * 3 * 3);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  const DynamicImage img = image_of<Rgb8Buffer>(4, 3, s);
  // Pixel (i, j) of the result is source pixel (1 + i, 1 + j).
  EXPECT_EQ(image_samples<Rgb8Buffer>(img.crop(1, 1, 2, 2)),
            (std::vector<std::uint8_t>{15, 16, 17, 18, 19, 20, 27, 28, 29, 30, 31, 32}));
  EXPECT_EQ(image_samples<Rgb8Buffer>(img.crop(3, 2, 1, 1)), (std::vector<std::uint8_t>{33, 34, 35}));
  EXPECT_EQ(img.crop(0, 0, 4, 3), img);

  // An empty rectangle reads nothing, wherever it lies.
  for (auto [w, h] : {std::pair{0u, 3u}, std::pair{2u, 0u}}) {
    // Both offsets lie far outside the 4 by 3 source, so a bounds check made before the empty size
    // is noticed would fail here.
    const DynamicImage e = img.crop(100, 4000000000u, w, h);
    EXPECT_EQ(e.tag(), DynamicTag::ImageRgb8);
    EXPECT_EQ(e.width(), w);
    EXPECT_EQ(e.height(), h);
    EXPECT_EQ(e.sample_count(), 0u);
  }
}

TEST(RasterGeometry, CropOutsideTheImageIsAnInvariantFailure) {
  const DynamicImage img(Rgba16Buffer::zeroed(10, 10));
  struct Case {
    std::uint32_t x, y, w, h;
    std::string message;  // the first source pixel a row-major read would miss
  };
  // Rows are read left to right, top to bottom. From (9, 9) the next pixel is (10, 9), while from
  // (0, 9) the whole row fits and (0, 10) is the first miss. The widths of 4294967295 catch a
  // 32-bit sum: 5 + 4294967295 wraps to 4, which would look inside the image.
  const Case cases[] = {
      {9, 9, 2, 2, "Image index (10, 9) out of bounds (10, 10)"},
      {0, 9, 2, 2, "Image index (0, 10) out of bounds (10, 10)"},
      {10, 0, 1, 1, "Image index (10, 0) out of bounds (10, 10)"},
      {3, 12, 1, 1, "Image index (3, 12) out of bounds (10, 10)"},
      {5, 0, 4294967295u, 1, "Image index (10, 0) out of bounds (10, 10)"},
      {5, 5, 4294967295u, 4294967295u, "Image index (10, 5) out of bounds (10, 10)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invariant_text([&] { (void)img.crop(c.x, c.y, c.w, c.h); }), c.message);
  }
}

TEST(RasterAlpha, PremultiplyExamples) {
  struct Case {
    std::vector<std::uint8_t> in, out;
  };
  // Rounded to nearest: 200 * 3 / 255 is 2.35 and gives 2, 50 * 3 / 255 is 0.59 and gives 1.
  const Case cases[] = {
      {{200, 100, 50, 3}, {2, 1, 1, 3}},
      {{255, 255, 255, 128}, {128, 128, 128, 128}},
      {{255, 17, 90, 0}, {0, 0, 0, 0}},
      {{12, 34, 56, 255}, {12, 34, 56, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_samples<Rgba8Buffer>(premultiply_alpha(image_of<Rgba8Buffer>(1, 1, c.in))), c.out);
  }
  EXPECT_EQ(image_samples<La8Buffer>(premultiply_alpha(image_of<La8Buffer>(2, 1, {200, 3, 255, 128}))),
            (std::vector<std::uint8_t>{2, 3, 128, 128}));
}

TEST(RasterAlpha, PremultiplyEqualsTheDoubleFormulaForEveryPair) {
  // Every (sample, alpha) pair once, as grey+alpha pixels.
  std::vector<std::uint8_t> s(65536 * 2);
  // The low byte of i is the sample and the high byte the alpha, so i = 968 is sample 200 with
  // alpha 3.
  for (std::size_t i = 0; i < 65536; ++i) {
    s[2 * i] = static_cast<std::uint8_t>(i & 0xFF);
    s[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  const auto out = image_samples<La8Buffer>(premultiply_alpha(image_of<La8Buffer>(256, 256, s)));
  for (std::size_t i = 0; i < 65536; ++i) {
    const double q = s[2 * i + 1] / 255.0;
    // Adding 0.5 before the truncating cast rounds to nearest; sample and alpha 255 give 255.5,
    // which the next line caps.
    double t = s[2 * i] * q + 0.5;
    t = t < 0.0 ? 0.0 : (t > 255.0 ? 255.0 : t);
    // ASSERT stops at the first wrong pair, and the printed i tells which sample and alpha it was.
    ASSERT_EQ(out[2 * i], static_cast<std::uint8_t>(t)) << i;
    ASSERT_EQ(out[2 * i + 1], s[2 * i + 1]);
  }
}

TEST(RasterAlpha, UnpremultiplyExamples) {
  struct Case {
    std::vector<std::uint8_t> in, out;
  };
  // The quotient is sample * 255 / alpha, so 2 at alpha 3 gives 170 although premultiplying had
  // made that 2 from 200. Alpha 0 leaves the samples as they are, and 200 at alpha 100 would be
  // 510.
  const Case cases[] = {
      {{2, 1, 1, 3}, {170, 85, 85, 3}},  // not the inverse of premultiplying
      {{128, 128, 128, 128}, {255, 255, 255, 128}},
      {{9, 9, 9, 0}, {9, 9, 9, 0}},
      {{200, 0, 255, 100}, {255, 0, 255, 100}},  // capped at 255
      {{12, 34, 56, 255}, {12, 34, 56, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_samples<Rgba8Buffer>(unpremultiply_alpha(image_of<Rgba8Buffer>(1, 1, c.in))), c.out);
  }
  // Here the result is truncated, not rounded: 50 * 255 / 100 is 127.5 and gives 127.
  EXPECT_EQ(image_samples<La8Buffer>(unpremultiply_alpha(image_of<La8Buffer>(3, 1, {2, 3, 7, 0, 50, 100}))),
            (std::vector<std::uint8_t>{170, 3, 7, 0, 127, 100}));
}

TEST(RasterAlpha, OtherVariantsAreCopiedUnchanged) {
  // The same numbers as in the 8-bit example, so a conversion wrongly applied to 16-bit samples
  // would show.
  const DynamicImage wide = image_of<Rgba16Buffer>(1, 1, {200, 100, 50, 3});
  const DynamicImage flt = image_of<Rgba32FBuffer>(1, 1, {0.5f, 0.25f, 1.0f, 0.5f});
  const DynamicImage rgb = image_of<Rgb8Buffer>(1, 1, {200, 100, 50});
  for (const DynamicImage* img : {&wide, &flt, &rgb}) {
    const DynamicImage p = premultiply_alpha(*img);
    const DynamicImage u = unpremultiply_alpha(*img);
    EXPECT_EQ(p, *img);
    EXPECT_EQ(u, *img);
    // Equal contents in different storage: even an untouched result must own its copy.
    EXPECT_NE(p.as_bytes().data(), img->as_bytes().data());
  }
}

TEST(RasterAlpha, SourceIsNotModified) {
  // Work done in place would leave 2, 1, 1 in the colour samples after the first call.
  const DynamicImage src = image_of<Rgba8Buffer>(1, 1, {200, 100, 50, 3});
  (void)premultiply_alpha(src);
  (void)unpremultiply_alpha(src);
  EXPECT_EQ(image_samples<Rgba8Buffer>(src), (std::vector<std::uint8_t>{200, 100, 50, 3}));
}

}  // namespace
}  // namespace mavrel::raster
