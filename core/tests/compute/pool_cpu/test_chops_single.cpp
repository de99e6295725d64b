/*
 * Checks three single-image executors, constant, duplicate and invert, by calling each directly
 * with an op record and comparing the result's tag, size and bytes. Inputs come from the shared
 * fixtures, and ok_image unwraps a result that should succeed. Zero-width images go through the
 * constant and invert executors, and a final table feeds each executor a record it must refuse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/chops_single.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

TEST(PoolCpuChopsSingle, ConstantIsAGreyImageOfTheInputsSize) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 3, 2);
  // The output has one byte per pixel whatever the input layout: 3 x 2 RGB is 18 bytes in, 6 bytes
  // of value 7 out.
  const DynamicImage c = ok_image(op_chops_constant(rgb, ImageOp(ImageOp::Constant{7}), std::nullopt));
  EXPECT_EQ(c.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(c), std::vector<std::uint8_t>(6, 7));
  // With width 0 there are no bytes to fill, yet the height of 4 must survive and the 16-bit RGBA
  // input must still give 8-bit grey.
  const DynamicImage empty = ok_image(op_chops_constant(zeroed(DynamicTag::ImageRgba16, 0, 4),
                                                        ImageOp(ImageOp::Constant{9}), std::nullopt));
  EXPECT_EQ(empty.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(empty.height(), 4u);
  EXPECT_TRUE(empty.as_bytes().empty());
}

TEST(PoolCpuChopsSingle, DuplicateIsAnEqualImageInABufferOfItsOwn) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 5, 3);
    const DynamicImage d = ok_image(op_chops_duplicate(in, ImageOp(ImageOp::Duplicate{}), std::nullopt));
    EXPECT_EQ(d, in);
    // Equality alone would also hold for two images sharing storage, so the buffer addresses are
    // compared too.
    EXPECT_NE(d.as_bytes().data(), in.as_bytes().data());
  }
}

TEST(PoolCpuChopsSingle, InvertChopsComplementsEverySampleInTheInputsVariant) {
  const DynamicImage rgba = bytes_image(4, 1, 1, {10, 20, 30, 255});
  // Alpha is complemented like the colours: 255 - 10 = 245, and the opaque 255 becomes 0.
  EXPECT_EQ(bytes_of(ok_image(op_chops_invert_chops(rgba, ImageOp(ImageOp::InvertChops{}), std::nullopt))),
            (std::vector<std::uint8_t>{245, 235, 225, 0}));
  // Wide samples stay wide: 65535 - v and 1 - v, never their bytes relabelled.
  raster::L16Buffer l16 = raster::L16Buffer::zeroed(2, 1);
  l16.samples_mut()[0] = 1000;
  l16.samples_mut()[1] = 65535;
  const DynamicImage w = ok_image(op_chops_invert_chops(DynamicImage(std::move(l16)), ImageOp(ImageOp::InvertChops{}),
                                                        std::nullopt));
  // Must stop the test on a wrong tag, because the get_if pointers below are dereferenced without
  // a check.
  ASSERT_EQ(w.tag(), DynamicTag::ImageLuma16);
  EXPECT_EQ(w.get_if<raster::L16Buffer>()->samples()[0], 64535);
  EXPECT_EQ(w.get_if<raster::L16Buffer>()->samples()[1], 0);
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 3, 2);
    const DynamicImage out = ok_image(op_chops_invert_chops(in, ImageOp(ImageOp::InvertChops{}), std::nullopt));
    EXPECT_EQ(out.tag(), tag);
    EXPECT_EQ(out.as_bytes().size(), in.as_bytes().size());
  }
  const DynamicImage empty = zeroed(DynamicTag::ImageRgb8, 0, 2);
  EXPECT_EQ(ok_image(op_chops_invert_chops(empty, ImageOp(ImageOp::InvertChops{}), std::nullopt)), empty);
}

TEST(PoolCpuChopsSingle, WrongRecordsAreRefused) {
  const DynamicImage in = grey_row({1});
  struct Case {
    CpuExecutor exec;
    const char* message;
  };
  for (auto [exec, name] : {Case{op_chops_constant, "expected Constant op"},
                            Case{op_chops_duplicate, "expected Duplicate op"},
                            Case{op_chops_invert_chops, "expected InvertChops op"}}) {
    // Invert is a different record from InvertChops, so the third executor has to refuse it as
    // well.
    auto r = exec(in, ImageOp(ImageOp::Invert{}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), name);
  }
}
