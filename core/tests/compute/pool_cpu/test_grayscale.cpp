/*
 * Checks the executors that turn an image into grey and that map grey onto a colour ramp. The mode
 * string selects the conversion, so equal bytes can give different greys, and grey_of runs one
 * such conversion and returns its bytes for comparison. Colorize first reduces its input to grey
 * by the same idea, then looks each level up on the ramp.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/grayscale.hpp"
#include "ops/convert/convert_fixtures.hpp"

namespace {

using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using convert_test::bytes_image;
using convert_test::bytes_of;
using mavrel::CoreError;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

const ImageOp GRAYSCALE{ImageOp::Grayscale{}};

// A failed conversion is recorded with its error text and returns an empty vector, so the caller's
// comparison fails too and no missing result is dereferenced.
std::vector<std::uint8_t> grey_of(const DynamicImage& in, ModeName mode) {
  auto r = op_imageops_grayscale(in, GRAYSCALE, mode);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (!r) return {};
  EXPECT_EQ(r->tag(), DynamicTag::ImageLuma8);
  return bytes_of(*r);
}

TEST(GrayscaleExecutor, PathsByMode) {
  using V = std::vector<std::uint8_t>;
  // In mode "1" any non-zero byte counts as white. "YCbCr" takes its first byte as the grey. "F"
  // is cut, 254.9 to 254, and like "I" is clamped to 0 to 255.
  EXPECT_EQ(grey_of(bytes_image(1, 3, 1, {0, 1, 7}), "1"), (V{0, 255, 255}));
  EXPECT_EQ(grey_of(bytes_image(3, 1, 1, {90, 240, 110}), "YCbCr"), (V{90}));
  EXPECT_EQ(grey_of(convert_test::scalar_image<float>({254.9f, -3.0f}), "F"), (V{254, 0}));
  EXPECT_EQ(grey_of(convert_test::scalar_image<std::int32_t>({300, 12}), "I"), (V{255, 12}));
  // HSV (0, 255, 255) is pure red: (19595 × 255 + 32768) >> 16.
  EXPECT_EQ(grey_of(bytes_image(3, 1, 1, {0, 255, 255}), "HSV"), (V{76}));
  // Premultiplied (100, 50, 25) at alpha 128 is straight (199, 99, 49).
  EXPECT_EQ(grey_of(bytes_image(4, 1, 1, {100, 50, 25, 128}), "RGBa"), (V{123}));
  // Read as straight "RGBA", the same bytes ignore alpha and give 62.
  EXPECT_EQ(grey_of(bytes_image(4, 1, 1, {100, 50, 25, 128}), "RGBA"), (V{62}));
  // Grey-with-alpha in every mode but "La" takes the default path (its grey byte).
  for (ModeName m : {ModeName("LA"), ModeName("PA"), ModeName(std::nullopt)}) {
    EXPECT_EQ(grey_of(bytes_image(2, 1, 1, {33, 9}), m), (V{33}));
  }
  auto la = op_imageops_grayscale(bytes_image(2, 1, 1, {33, 9}), GRAYSCALE, "La");
  ASSERT_FALSE(la.has_value());
  EXPECT_EQ(la.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(la.error().message(), "conversion from La to L not supported");
}

TEST(GrayscaleExecutor, CmykPathUsesLumaWeightsAndCountsItsBuffer) {
  // The pixels are no ink, full black, full C, M and Y, and cyan alone. Cyan becomes RGB (0, 255,
  // 255), whose luma is 179.
  const DynamicImage cmyk = bytes_image(4, 4, 1, {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 0, 0});
  std::vector<std::uint8_t> out;
  auto counted = pool_cpu_test::counted([&] { out = grey_of(cmyk, "CMYK"); });
  EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 0, 0, 179}));
  // A single 4-byte buffer, one byte per pixel, leaves no room for an intermediate RGB image,
  // which would need 12.
  EXPECT_EQ(counted.count, 1u);
  EXPECT_EQ(counted.bytes, 4u);
  // Grey storage read as CMYK: (v, v, v, 255) is black.
  EXPECT_EQ(grey_of(bytes_image(1, 1, 1, {40}), "CMYK"), (std::vector<std::uint8_t>{0}));
}

TEST(ColorizeExecutor, MapsGreyThroughTheRamp) {
  // Level 100 lies 100/255 of the way from red to blue: red falls to 155 and blue rises to 100.
  const ImageOp op(ImageOp::Colorize{{255, 0, 0}, {0, 0, 255}, 0, 0, 255, std::nullopt});
  auto r = op_imageops_colorize(bytes_image(1, 3, 1, {0, 100, 255}), op, "L");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{255, 0, 0, 155, 0, 100, 0, 0, 255}));
  // An RGBA input is reduced to its grey, alpha ignored.
  auto a = op_imageops_colorize(bytes_image(4, 2, 1, {100, 100, 100, 0, 100, 100, 100, 255}), op, "RGBA");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*a), (std::vector<std::uint8_t>{155, 0, 100, 155, 0, 100}));
  // With a mid colour, the midpoint level takes it exactly.
  const ImageOp mid(ImageOp::Colorize{{0, 0, 0}, {255, 255, 255}, 0, 127, 255, std::array<std::uint8_t, 3>{9, 8, 7}});
  auto m = op_imageops_colorize(bytes_image(1, 1, 1, {127}), mid, std::nullopt);
  EXPECT_EQ(bytes_of(*m), (std::vector<std::uint8_t>{9, 8, 7}));
}

}  // namespace
