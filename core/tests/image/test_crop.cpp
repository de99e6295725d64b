// The image-level crop: box checks, the lazy Crop of a box inside the image
// (computed through the Crop executor without copying the source), and the
// zero canvas of a box reaching outside.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/front/crop.hpp"
#include "image/image.hpp"
#include "image/front/transform_args.hpp"

using namespace mavrel;
using namespace mavrel::image;

namespace {

// Unwraps a result or throws its error text, so a failed setup ends the test with a message
// instead of reading a value that isn't there.
CoreImage ok(CoreResult<CoreImage> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Asking for pixels() makes a lazy image compute. The bytes are copied out, so the result outlives
// the pixel handle.
std::vector<std::uint8_t> crop_bytes(const CoreImage& im) {
  auto px = im.pixels();
  if (!px) throw std::runtime_error(px.error().text());
  auto s = (*px)->as_bytes();
  return {s.begin(), s.end()};
}

// Byte i holds i modulo 256, so a 5x5 image has 75 distinct bytes and a pixel read from the wrong
// place shows up.
CoreImage numbered_rgb(std::uint32_t w, std::uint32_t h) {
  CoreImage im = ok(CoreImage::create("RGB", w, h, 0));
  auto* n = im.get_if<CoreImage::Native>();
  // The record points to const pixels that other records may share, so a clone is edited and then
  // put in their place.
  raster::DynamicImage px = n->pixels->clone();
  auto b = px.as_bytes_mut();
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  n->pixels = std::make_shared<const raster::DynamicImage>(std::move(px));
  return im;
}

}  // namespace

TEST(ImageCrop, FloatsRoundHalfToEvenWithTheirErrors) {
  // Ties go to the even neighbour: 1.5 gives 2 but 0.5 gives 0.
  EXPECT_EQ(*float_to_int_checked(1.5), 2);
  EXPECT_EQ(*float_to_int_checked(0.5), 0);
  EXPECT_EQ(*float_to_int_checked(-1.5), -2);
  // 1e19 is above the largest signed 64-bit value, about 9.22e18.
  EXPECT_EQ(float_to_int_checked(1e19).error().message(), "Python int too large to convert to C long");
  EXPECT_EQ(float_to_int_checked(std::nan("")).error().message(), "cannot convert float NaN to integer");
  EXPECT_EQ(float_to_int_checked(-INFINITY).error().message(), "cannot convert float infinity to integer");
}

TEST(ImageCrop, BoxesReachingOutsideGetAZeroCanvas) {
  const CoreImage im = numbered_rgb(5, 5);
  const auto src = crop_bytes(im);
  // The 5x5 box starts two pixels up and left of the image, so source pixel (0, 0) lands at (2,
  // 2).
  const CoreImage out = ok(crop_image(im, {-2, -2, 3, 3}));
  const auto got = crop_bytes(out);
  ASSERT_EQ(got.size(), 75u);
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        // The test on x and y also keeps the unsigned subtractions from wrapping. For x = 3, y = 2
        // the source pixel is (1, 0), whose bytes start at 3.
        const std::uint8_t want = x >= 2 && y >= 2 ? src[((y - 2) * 5 + (x - 2)) * 3 + c] : 0;
        EXPECT_EQ(got[(y * 5 + x) * 3 + c], want) << x << "," << y;
      }
    }
  }
  // A box of zero width is allowed and keeps its height of 10, though the image has only 5 rows.
  EXPECT_EQ(ok(crop_image(im, {0, 0, 0, 10})).size()->height, 10u);
}

TEST(ImageCrop, ErrorsComeInOrder) {
  const CoreImage im = numbered_rgb(5, 5);
  EXPECT_EQ(crop_image(im, {0, 0, 20000, 20000}).error().message(),
            "Image size (400000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.");
  // The box is one pixel in size, so the pixel limit passes and the left edge, above 2147483647,
  // is what fails.
  EXPECT_EQ(crop_image(im, {2999999999, 0, 3000000000, 1}).error().message(), "signed integer is greater than maximum");
  // With left at 0 the area is 3000000000 pixels, and the size limit is reported before the
  // out-of-range right edge.
  EXPECT_EQ(crop_image(im, {0, 0, 3000000000, 1}).error().kind(), CoreError::Kind::DecompressionBombError);
  // 3 - 4 is -1, which no unsigned width can hold.
  EXPECT_EQ(crop_image(im, {4, 0, 3, 2}).error().message(), "crop width exceeds u32");
  // 1 minus the smallest 64-bit value does not fit in 64 bits, so the subtraction itself is
  // reported.
  EXPECT_EQ(crop_image(im, {std::numeric_limits<std::int64_t>::min(), 0, 1, 1}).error().message(),
            "crop width overflow");
  // The argument parser names the swapped sides, while crop_image reports the same box by its
  // width.
  EXPECT_EQ(parse_crop_box(im, std::array<std::int32_t, 4>{4, 0, 3, 2}).error().message(),
            "Coordinate 'right' is less than 'left'");
  EXPECT_EQ(parse_crop_box(im, std::array<std::int32_t, 4>{0, 5, 3, 2}).error().message(),
            "Coordinate 'lower' is less than 'upper'");
}

TEST(ImageCrop, CropOfALazyImageSharesItsPixelsAndCopiesOnlyTheBox) {
  const CoreImage source = numbered_rgb(600, 500);
  const CoreImage lazy = source.apply_op(compute::ImageOp::Transpose{compute::TransposeMethod::Rotate180});
  // The rotation is computed before the crop is made, and this handle is kept to compare addresses
  // with the crop's parent below.
  auto computed = lazy.pixels();
  ASSERT_TRUE(computed);
  const CoreImage crop = ok(crop_image(lazy, {10, 20, 110, 70}));
  // The crop is pending over a record that shares the computed pixels: the
  // source was not copied.
  const auto* pending = crop.get_if<CoreImage::Pipeline>();
  ASSERT_NE(pending, nullptr);
  ASSERT_NE(pending->parent, nullptr);
  auto parent_pixels = pending->parent->pixels();
  ASSERT_TRUE(parent_pixels);
  // Equal addresses, not merely equal bytes, show that the parent holds the same buffer.
  EXPECT_EQ(parent_pixels->get(), computed->get());
  const auto box = crop_bytes(crop);
  ASSERT_EQ(box.size(), 100u * 50u * 3u);
  const auto all = crop_bytes(lazy);
  // The first cropped row is 100 pixels, or 300 bytes. In the source it starts at row 20, column
  // 10, which is byte (20 * 600 + 10) * 3 = 36030.
  EXPECT_EQ(std::vector<std::uint8_t>(box.begin(), box.begin() + 300),
            std::vector<std::uint8_t>(all.begin() + (20 * 600 + 10) * 3, all.begin() + (20 * 600 + 110) * 3));
}

TEST(TransformArgs, FillColoursPerMode) {
  const auto fill = [](const char* mode, FillArgument f) {
    return parse_fill_color(*CoreImage::create(mode, 1, 1, 0), f);
  };
  // Components are clamped to 0..255 and packed with the first in the lowest byte: 300 becomes FF,
  // -5 becomes 00 and 10 becomes 0A.
  EXPECT_EQ(fill("RGB", {std::vector<std::int64_t>{300, -5, 10}})->value, 0x000A00FFu);
  // Three components for a four-channel mode get an opaque alpha of FF in the top byte.
  EXPECT_EQ(fill("RGBA", {std::vector<std::int64_t>{300, -5, 10}})->value, 0xFF0A00FFu);
  EXPECT_EQ(fill("L", {std::int64_t{1000}})->value, 0xFFu);
  EXPECT_EQ(fill("I;16", {std::int64_t{1000}})->value, 0x03E8u);
  EXPECT_EQ(fill("I", {std::int64_t{1000}})->value, 0x03E8u);
  EXPECT_EQ(fill("P", {std::vector<std::int64_t>{1, 2, 3, 128}}).error().message(),
            "cannot add non-opaque RGBA color to RGB palette");
  // Colours for a palette image are not clamped, so 256 is an error here where RGB would take it
  // as 255.
  EXPECT_EQ(fill("P", {std::vector<std::int64_t>{1, 2, 256}}).error().message(), "bytes must be in range(0, 256)");
  EXPECT_EQ(*fill("P", {std::int64_t{7}}), (ParsedFill{0xFF000007u, true, 7}));
  EXPECT_EQ(*fill("P", {FillArgument::Absent{}}), (ParsedFill{0, true, 0}));
  EXPECT_EQ(fill("L", {0.5}).error().message(), "color must be int or single-element tuple");
  // An F fill carries the bit pattern of the 32-bit float: 0.5 is 0x3F000000.
  EXPECT_EQ(fill("F", {0.5})->value, 0x3F000000u);
  EXPECT_EQ(fill("LA", {std::vector<std::int64_t>{1, 2, 3}}).error().message(),
            "color must be int, or tuple of one or two elements");
  EXPECT_EQ(fill("RGB", {std::string("red")})->value, 0x000000FFu);
}

TEST(TransformArgs, RotateFilterAndMeshChecks) {
  const auto check = [](double angle, ResampleArg f) { return normalize_rotate_args(angle, f, {}); };
  // At angle 0 the filter is not rejected, although the same filter fails at angle 1.
  EXPECT_TRUE(check(0.0, std::int64_t{1}));
  EXPECT_EQ(check(1.0, std::int64_t{1}).error().message(),
            "Image.Resampling.LANCZOS (1) cannot be used. Use Image.Resampling.NEAREST (0), "
            "Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)");
  EXPECT_EQ(check(1.0, std::string("bilinear")).error().message(),
            "Unknown resampling filter (bilinear). Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or "
            "Image.Resampling.BICUBIC (3)");
  // The dereference tests the value held by the result, where the calls above test only for
  // success.
  EXPECT_TRUE(*normalize_rotate_args(1.0, std::int64_t{2}, {true, false, 2}));
  // The first number is the length of the mesh item. It must be 2, and only then is a box of three
  // numbers found to be too short.
  EXPECT_EQ(unpack_mesh_items({{3, {}, {}}}).error().message(), "too many values to unpack (expected 2)");
  EXPECT_EQ(unpack_mesh_items({{1, {}, {}}}).error().message(), "not enough values to unpack (expected 2, got 1)");
  EXPECT_EQ(unpack_mesh_items({{2, {1, 2, 3}, std::vector<double>(8)}}).error().message(), "tuple index out of range");
}
