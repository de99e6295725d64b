/*
 * Checks histogram equalization at two levels: equalize_lut(), which builds a table of 256 entries
 * per band, and the executor, which maps samples through such tables. The inputs are built so that
 * their counts can be worked out by hand. What decides a case is the number of counted pixels
 * outside the highest occupied bin, divided by 255 in whole numbers: a step of 0 leaves the
 * samples as they are.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/equalize.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// A null mask selects the plain record, any other the masked one, so both records run through the
// same executor.
CoreResult<DynamicImage> equalize(const DynamicImage& in, SharedImage mask = nullptr, ModeName mode = {}) {
  if (mask) return op_imageops_equalize(in, ImageOp(ImageOp::EqualizeMasked{std::move(mask)}), mode);
  return op_imageops_equalize(in, ImageOp(ImageOp::Equalize{}), mode);
}

}  // namespace

TEST(PoolCpuEqualize, CumulativeCountsBecomeTheTable) {
  // Every value 0 to 254 twice: 508 pixels outside the top bin, step 1,
  // start 0; entry i is the count of the pixels below i, capped at 255.
  std::vector<std::uint8_t> v;
  for (int i = 0; i < 255; ++i) v.insert(v.end(), 2, static_cast<std::uint8_t>(i));
  const auto table = equalize_lut(grey_row(v), 1, nullptr);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)[0], 0);
  EXPECT_EQ((*table)[1], 2);
  EXPECT_EQ((*table)[100], 200);
  EXPECT_EQ((*table)[127], 254);
  // Below 128 lie 128 values of two pixels each, 256 in all, the first count that needs the cap.
  EXPECT_EQ((*table)[128], 255);
  EXPECT_EQ(bytes_of(ok_image(equalize(grey_row({0, 1, 100})))), (std::vector<std::uint8_t>{0, 1, 100}));  // few pixels
}

TEST(PoolCpuEqualize, SparseAndSingleValueImagesKeepTheirSamples) {
  EXPECT_EQ(bytes_of(ok_image(equalize(grey_row(std::vector<std::uint8_t>(400, 9))))), std::vector<std::uint8_t>(400, 9));
  std::vector<std::uint8_t> v(300, 0);
  v.insert(v.end(), 10, 255);
  // The 300 zeros lie outside the top bin, so the step is 1 and the table is not the identity: 0
  // maps to a count of 0, and 255 to a count of 300 capped at 255.
  const auto out = bytes_of(ok_image(equalize(grey_row(v))));
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 255);
  // Fewer than 255 pixels outside the highest bin: unchanged.
  std::vector<std::uint8_t> w(254, 3);
  // The 1000 pixels are the top bin and do not count; 254 / 255 is 0 in whole numbers.
  w.insert(w.end(), 1000, 200);
  EXPECT_EQ(bytes_of(ok_image(equalize(grey_row(w)))), w);
}

TEST(PoolCpuEqualize, RgbBandsEqualizeApartAndOtherVariantsGoThroughRgb) {
  std::vector<std::uint8_t> v;
  // The bands keep 597, 515 and 594 pixels outside their top bins, so each has step 2 and a table
  // of its own.
  for (int i = 0; i < 600; ++i) {
    v.push_back(static_cast<std::uint8_t>(i % 200));
    v.push_back(static_cast<std::uint8_t>(i % 7));
    v.push_back(static_cast<std::uint8_t>(255 - i % 100));
  }
  const DynamicImage rgb = bytes_image(3, 600, 1, v);
  const auto table = equalize_lut(rgb, 3, nullptr);
  ASSERT_TRUE(table);
  const DynamicImage out = ok_image(equalize(rgb));
  // The table holds the three bands one after the other, 256 entries each.
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(out.as_bytes()[i], (*table)[256 * (i % 3) + v[i]]);

  // RGBA without a mode: alpha comes back 255; 16-bit comes back as RGB.
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 40, 20);
  const DynamicImage a = ok_image(equalize(rgba));
  EXPECT_EQ(a.tag(), DynamicTag::ImageRgba8);
  for (std::size_t i = 3; i < a.as_bytes().size(); i += 4) ASSERT_EQ(a.as_bytes()[i], 255);
  EXPECT_EQ(ok_image(equalize(patterned(DynamicTag::ImageLuma16, 40, 20))).tag(), DynamicTag::ImageRgb8);
}

TEST(PoolCpuEqualize, MaskCountsOnlyTheSelectedPixels) {
  // 400 pixels: the first 300 selected (values 0..2 in turn), the rest 250.
  std::vector<std::uint8_t> v, m;
  for (int i = 0; i < 400; ++i) {
    v.push_back(i < 300 ? static_cast<std::uint8_t>(i % 3) : 250);
    // A mask value of 1 is enough to select a pixel.
    m.push_back(i < 300 ? 1 : 0);
  }
  const DynamicImage in = grey_row(v);
  const DynamicImage mask_pixels = grey_row(m);
  const auto table = equalize_lut(in, 1, &mask_pixels);
  ASSERT_TRUE(table);
  // Counts 100, 100, 100: total - last = 200 < 255, the identity.
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*table)[i], i);
  EXPECT_EQ(bytes_of(ok_image(equalize(in, shared_native(grey_row(m))))), v);
  // Unmasked the 250s count and the table changes.
  EXPECT_NE(bytes_of(ok_image(equalize(in))), v);
}

TEST(PoolCpuEqualize, MaskOfAnotherSizeOrStorageDoesNotMatch) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 4, 4);
  // One mask has the wrong height, the other the right size but two channels.
  for (SharedImage mask : {shared_native(patterned(DynamicTag::ImageLuma8, 4, 3)),
                           shared_native(patterned(DynamicTag::ImageLumaA8, 4, 4))}) {
    auto r = equalize(in, mask);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), "images do not match");
  }
}

TEST(PoolCpuEqualize, ModesAndRecordsAreChecked) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 3, 3);
  // The record is wrong here too, yet the mode is reported: it is checked first. With mode "RGB"
  // below, the record error comes through.
  auto r = op_imageops_equalize(in, ImageOp(ImageOp::Invert{}), "RGBA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not supported for mode RGBA");
  auto la = equalize(patterned(DynamicTag::ImageLumaA8, 3, 3), nullptr, "LA");
  ASSERT_FALSE(la);
  EXPECT_EQ(la.error().kind(), CoreError::Kind::OsError);
  auto wrong = op_imageops_equalize(in, ImageOp(ImageOp::Invert{}), "RGB");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected Equalize op");
}
