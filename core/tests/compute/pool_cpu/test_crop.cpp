#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "compute/pool_cpu/ops/crop.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

ImageOp crop_op(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
  return ImageOp(ImageOp::Crop{l, t, r, b});
}

ExecutorResult crop(const DynamicImage& in, std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
  return op_geometry_crop(in, crop_op(l, t, r, b), std::nullopt);
}

// The box copied pixel by pixel over the raw bytes of any variant.
std::vector<std::uint8_t> crop_reference(const DynamicImage& in, std::uint32_t l, std::uint32_t t, std::uint32_t r,
                                    std::uint32_t b) {
  const std::size_t bpp = in.bytes_per_pixel();
  const auto src = in.as_bytes();
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = t; y < b; ++y) {
    for (std::uint32_t x = l; x < r; ++x) {
      const auto* p = src.data() + (std::size_t{y} * in.width() + x) * bpp;
      out.insert(out.end(), p, p + bpp);
    }
  }
  return out;
}

void expect_crop(const DynamicImage& in, std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
  auto out = crop(in, l, t, r, b);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->tag(), in.tag());
  EXPECT_EQ(out->width(), r - l);
  EXPECT_EQ(out->height(), b - t);
  EXPECT_TRUE(bytes_of(*out) == crop_reference(in, l, t, r, b))
      << "tag " << int(in.tag()) << " box " << l << "," << t << "," << r << "," << b;
}

}  // namespace

TEST(PoolCpuCrop, EveryVariantKeepsItsStorageAndSamples) {
  struct Box {
    std::uint32_t l, t, r, b;
  };
  // An inner box, the whole image, one pixel at a corner, one full row and
  // one full column.
  const Box boxes[] = {{2, 1, 6, 4}, {0, 0, 7, 5}, {6, 4, 7, 5}, {0, 2, 7, 3}, {3, 0, 4, 5}};
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 7, 5, 11);
    for (const Box& box : boxes) expect_crop(in, box.l, box.t, box.r, box.b);
  }
}

TEST(PoolCpuCrop, WholeImageBoxIsAnIndependentEqualCopy) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 4, 3, 2);
    auto out = crop(in, 0, 0, 4, 3);
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == in);
    EXPECT_NE(out->as_bytes().data(), in.as_bytes().data());
  }
}

TEST(PoolCpuCrop, OnePixelBoxHoldsThatPixelWithAllItsChannels) {
  // RGBA keeps its four channels in order, LA both of its bytes.
  const DynamicImage rgba = bytes_image(4, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto px = crop(rgba, 1, 1, 2, 2);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(*px), (std::vector<std::uint8_t>{13, 14, 15, 16}));
  const DynamicImage la = bytes_image(2, 3, 1, {10, 20, 30, 40, 50, 60});
  auto mid = crop(la, 1, 0, 2, 1);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(*mid), (std::vector<std::uint8_t>{30, 40}));
}

TEST(PoolCpuCrop, ParallelThresholdIsFourMebibytesOfOutput) {
  // Exactly 4 MiB of RGBA output (parallel) and one grey row short of it
  // (serial), both from an offset box inside a larger source.
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 1030, 1027, 5);
  expect_crop(rgba, 3, 2, 3 + 1024, 2 + 1024);
  const DynamicImage grey = patterned(DynamicTag::ImageLuma8, 2050, 2049, 6);
  expect_crop(grey, 1, 2, 1 + 2048, 2 + 2047);
}

TEST(PoolCpuCrop, PoolCopyMatchesTheSerialCopyByteForByte) {
  // 700 × 600 RGB pixels: above the pixel threshold of the other row loops
  // but below the byte threshold, so the executor copies serially; the same
  // rows handed to the pool must give the same bytes.
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 720, 610, 9);
  auto serial = crop(in, 13, 7, 713, 607);
  ASSERT_TRUE(serial);
  std::vector<std::uint8_t> pooled(std::size_t{700} * 600 * 3, 0xAB);
  const CropCopyParams params{in.as_bytes(), std::size_t{720} * 3, 13, 7, 3, std::size_t{700} * 3};
  ASSERT_TRUE(crop_rows_parallel(pooled, 0, params));
  EXPECT_TRUE(pooled == bytes_of(*serial));

  // Rows counted from a later first row land on the matching source rows.
  std::vector<std::uint8_t> tail(std::size_t{700} * 100 * 3);
  ASSERT_TRUE(crop_rows_parallel(tail, 500, params));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes_of(*serial).begin() + std::size_t{700} * 500 * 3));
}

TEST(PoolCpuCrop, RowCopyRefusesToReadPastTheSource) {
  // A source one byte short of the last row the parameters ask for.
  std::vector<std::uint8_t> src(4 * 3 - 1, 7);
  const CropCopyParams params{src, 4, 0, 0, 1, 4};
  std::vector<std::uint8_t> out(4 * 3);
  auto r = crop_rows_parallel(out, 0, params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(r.error().message(), "crop row reads outside the source image");
}

TEST(PoolCpuCrop, OutputBufferIsCountedOnlyOnTheByteCopyPaths) {
  const DynamicImage small = patterned(DynamicTag::ImageLumaA8, 10, 10);
  auto c = counted([&] { ASSERT_TRUE(crop(small, 1, 2, 6, 9)); });
  EXPECT_EQ(c, (KernelBufferCounter{1, 5 * 7 * 2}));

  const DynamicImage large = patterned(DynamicTag::ImageRgba8, 1024, 1025);
  c = counted([&] { ASSERT_TRUE(crop(large, 0, 1, 1024, 1025)); });
  EXPECT_EQ(c, (KernelBufferCounter{1, 4'194'304}));

  for (DynamicTag tag : {DynamicTag::ImageLuma16, DynamicTag::ImageRgba32F}) {
    const DynamicImage wide = patterned(tag, 10, 10);
    c = counted([&] { ASSERT_TRUE(crop(wide, 1, 2, 6, 9)); });
    EXPECT_EQ(c, (KernelBufferCounter{0, 0}));
  }
}

TEST(PoolCpuCrop, MalformedRecordsFailWithoutAResult) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 8, 6);
  struct Case {
    ImageOp op;
    CoreError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {ImageOp(ImageOp::Flip{}), CoreError::Kind::ValueError, "expected Crop op"},
      // The width test comes first, even when the height is broken too.
      {crop_op(5, 4, 3, 2), CoreError::Kind::InternalError, "crop pipeline width underflow after normalization"},
      {crop_op(1, 4, 3, 2), CoreError::Kind::InternalError, "crop pipeline height underflow after normalization"},
      // Boxes that the image layer never hands over: past the right or bottom
      // edge, or starting outside the image.
      {crop_op(2, 1, 9, 3), CoreError::Kind::InternalError, "crop box (2, 1, 9, 3) lies outside the 8×6 image"},
      {crop_op(0, 5, 8, 7), CoreError::Kind::InternalError, "crop box (0, 5, 8, 7) lies outside the 8×6 image"},
      {crop_op(9, 7, 9, 7), CoreError::Kind::InternalError, "crop box (9, 7, 9, 7) lies outside the 8×6 image"},
      // An empty box of an 8-bit image fails the size check.
      {crop_op(3, 1, 3, 4), CoreError::Kind::DimensionError, "image dimensions cannot be zero: 0×3"},
      {crop_op(0, 2, 5, 2), CoreError::Kind::DimensionError, "image dimensions cannot be zero: 5×0"},
  };
  for (const Case& c : cases) {
    auto r = op_geometry_crop(in, c.op, std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(in == patterned(DynamicTag::ImageRgb8, 8, 6));
}

TEST(PoolCpuCrop, EmptyBoxOfAWideStorageIsAnEmptyImage) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb16, 8, 6);
  auto r = crop(in, 3, 1, 3, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgb16);
  EXPECT_EQ(r->width(), 0u);
  EXPECT_EQ(r->height(), 3u);
  EXPECT_TRUE(r->as_bytes().empty());
}

TEST(PoolCpuCrop, RegistryDispatchesCropToThisExecutor) {
  const DynamicImage in = bytes_image(1, 3, 2, {1, 2, 3, 4, 5, 6});
  auto r = run_cpu_op(crop_op(1, 0, 3, 2), in, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{2, 3, 5, 6}));
}
