/*
 * Checks generated 256 × 256 gradients and escape-time images, then the step that turns such a
 * raster into an image with a mode. Gradient values are compared at chosen points. Escape-time
 * images are compared at chosen points and, over a whole grid, with a scalar loop that applies the
 * rule point by point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "image/image.hpp"
#include "ops/generate.hpp"
#include "raster/buffer.hpp"

namespace mavrel::ops::generate {
namespace {

using raster::DynamicImage;

// Valid for one byte per pixel. The "F" and "I" gradients take four bytes per pixel and are read
// with memcpy instead.
std::uint8_t at(const DynamicImage& im, std::uint32_t x, std::uint32_t y) {
  return im.as_bytes()[std::size_t{y} * im.width() + x];
}

// The escape-time rule, one point at a time and without the shortcut.
std::uint8_t plain_point(double cr, double ci, std::int32_t quality) {
  double x = 0, y = 0;
  for (std::int64_t k = 1;; ++k) {
    const double ny = 2 * x * y + ci;
    const double nx = x * x - y * y + cr;
    // The escape test comes before the limit test, so an escape at step quality + 1 still gives a
    // value; swapping the two would turn it into 0.
    if (nx * nx + ny * ny > 100) return static_cast<std::uint8_t>((255 * k / quality) & 0xFF);
    if (k > quality) return 0;
    x = nx;
    y = ny;
  }
}

}  // namespace

TEST(GradientMode, Codes) {
  EXPECT_EQ(*check_gradient_mode("L"), 0);
  EXPECT_EQ(*check_gradient_mode("P"), 0);
  EXPECT_EQ(*check_gradient_mode("1"), 1);
  EXPECT_EQ(*check_gradient_mode("I"), 2);
  EXPECT_EQ(*check_gradient_mode("F"), 3);
  for (const char* bad : {"RGB", "LA", "l", ""}) {
    EXPECT_EQ(check_gradient_mode(bad).error().message(), "image has wrong mode") << bad;
  }
}

TEST(LinearGradient, RowValuesByMode) {
  const auto bilevel = linear_gradient_l8("1").value();
  EXPECT_EQ(bilevel.tag(), raster::DynamicTag::ImageLuma8);
  EXPECT_EQ(at(bilevel, 17, 0), 0);
  EXPECT_EQ(at(bilevel, 17, 1), 255);
  EXPECT_EQ(at(bilevel, 255, 255), 255);
  const auto l = linear_gradient_l8("L").value();
  EXPECT_EQ(at(l, 0, 200), 200);
  EXPECT_EQ(at(l, 255, 37), 37);
  const auto f = linear_gradient_l8("F").value();
  ASSERT_EQ(f.tag(), raster::DynamicTag::ImageRgba8);
  for (const std::uint32_t x : {0u, 129u, 255u}) {
    float v = 0;
    std::memcpy(&v, f.as_bytes().data() + 4 * (std::size_t{200} * 256 + x), 4);
    EXPECT_EQ(v, 200.0f);
  }
  const auto i = linear_gradient_l8("I").value();
  std::int32_t iv = 0;
  std::memcpy(&iv, i.as_bytes().data() + 4 * (std::size_t{99} * 256 + 3), 4);
  EXPECT_EQ(iv, 99);
  EXPECT_EQ(linear_gradient_l8("RGB").error().message(),
            "SIMD LinearGradient is unsupported for the validated image layout/parameters");
}

TEST(RadialGradient, Samples) {
  const auto r = radial_gradient_l8().value();
  // The samples agree with sqrt(2 * (dx² + dy²)) around (128, 128), truncated and capped at 255:
  // (127, 127) gives sqrt(4) = 2, (0, 128) gives 181.02 and the corner 256.
  EXPECT_EQ(at(r, 128, 128), 0);
  EXPECT_EQ(at(r, 127, 127), 2);
  EXPECT_EQ(at(r, 127, 128), 1);
  EXPECT_EQ(at(r, 0, 128), 181);
  EXPECT_EQ(at(r, 128, 0), 181);
  EXPECT_EQ(at(r, 255, 128), 179);
  EXPECT_EQ(at(r, 0, 0), 255);
}

TEST(Mandelbrot, EscapeValuesShortcutAndLimits) {
  const auto m = mandelbrot_l8(9, 9, {-2, -1.5, 1, 1.5}, 100).value();
  // Here c = (-2, -1.5). The squared lengths after the steps are 6.25, about 20.3 and over 500, so
  // it escapes at step 3: 255 * 3 / 100 = 7.
  EXPECT_EQ(at(m, 0, 0), 7);
  EXPECT_EQ(at(m, 8, 0), 7);
  EXPECT_EQ(at(m, 0, 8), 7);
  EXPECT_EQ(at(m, 8, 8), 7);
  // c = 0 sits in the main cardioid.
  const auto origin = mandelbrot_l8(3, 3, {-1, -1, 1, 1}, 100).value();
  EXPECT_EQ(at(origin, 1, 1), 0);
  // Escaping after the quality: 255 * 3 / 2 = 382 keeps its low 8 bits.
  EXPECT_EQ(at(mandelbrot_l8(9, 9, {-2, -1.5, 1, 1.5}, 2).value(), 0, 0), 382 - 256);
  EXPECT_EQ(mandelbrot_l8(20000, 20000, {-2, -1.5, 1, 1.5}, 100).error().message(),
            raster::pixel_limit_message(400000000));
  EXPECT_EQ(mandelbrot_l8(4, 4, {1, 0, 0, 1}, 100).error().message(),
            "SIMD Mandelbrot is unsupported for the validated image layout/parameters");
  // One column: every coordinate is not a number and the pixels are 0 at once.
  const auto column = mandelbrot_l8(1, 5, {-2, -1.5, 1, 1.5}, 1 << 30).value();
  // A single column divides the extent by w - 1 = 0, and 0 times infinity is not a number. Such a
  // point never compares as escaped, so plain iteration would run through all 2^30 steps.
  EXPECT_EQ(column.as_bytes()[2], 0);
}

TEST(Mandelbrot, EightPointStepsEqualThePlainRule) {
  const std::uint32_t w = 61, h = 37;  // eight-point blocks and a tail of 5
  const std::array<double, 4> extent = {-2.1, -1.3, 0.7, 1.3};
  for (const std::int32_t quality : {2, 17, 100, 300}) {
    const auto m = mandelbrot_l8(w, h, extent, quality).value();
    // Dividing by w - 1 puts the first and last columns on the extent's edges. The comparison is
    // exact, so the coordinates must come from the same double arithmetic as in the generator.
    const double dr = (extent[2] - extent[0]) / (w - 1);
    const double di = (extent[3] - extent[1]) / (h - 1);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        ASSERT_EQ(at(m, x, y), plain_point(x * dr + extent[0], y * di + extent[1], quality))
            << x << "," << y << " q=" << quality;
      }
    }
  }
}

TEST(ConvertGenerated, ModesOfTheResult) {
  const auto named = convert_generated_l8(linear_gradient_l8("1").value(), "1");
  EXPECT_EQ(image::image_mode_name(named).value(), "1");
  const auto f = convert_generated_l8(linear_gradient_l8("F").value(), "F");
  EXPECT_EQ(image::image_mode_name(f).value(), "F");
  const auto p = convert_generated_l8(linear_gradient_l8("P").value(), "P");
  ASSERT_NE(p.get_if<image::CoreImage::Indexed>(), nullptr);
  // The fallback holds one byte, so an absent palette would differ from the expected empty one.
  EXPECT_EQ(p.palette_bytes().value_or(image::Bytes{1}), image::Bytes{});
  EXPECT_EQ((*p.pixels())->as_bytes()[256 * 9], 9);
  const auto l = convert_generated_l8(radial_gradient_l8().value(), "L");
  EXPECT_EQ(l.get_if<image::CoreImage::Native>()->mode, std::nullopt);
}

}  // namespace mavrel::ops::generate
