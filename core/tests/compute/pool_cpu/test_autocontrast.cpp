/*
 * Checks autocontrast at two levels: autocontrast_lut, which builds a lookup table of 256 entries
 * per band, and op_imageops_autocontrast, which stretches a whole image. Small images have
 * expected bytes worked out by hand from the lowest and highest counted sample. Other cases
 * compare two routes to one result, such as a run with a mask that selects every pixel against a
 * run without one. Refusals are read from the returned error's kind and message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "compute/pool_cpu/ops/autocontrast.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

ImageOp autocontrast(double cutoff, SharedImage mask = nullptr) {
  return ImageOp(ImageOp::Autocontrast{cutoff, std::move(mask)});
}

// Turns a failed result into an exception that carries the error's text, so an unexpected refusal
// fails the test with its reason. Tests that expect a refusal call the op directly instead.
DynamicImage run(const DynamicImage& in, double cutoff, SharedImage mask = nullptr, ModeName mode = {}) {
  auto r = op_imageops_autocontrast(in, autocontrast(cutoff, std::move(mask)), mode);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace

TEST(PoolCpuAutocontrast, CutoffZeroStretchesTheSampleRange) {
  std::vector<std::uint8_t> v(241);
  std::iota(v.begin(), v.end(), std::uint8_t{10});  // 10 .. 250
  const DynamicImage in = grey_row(v);
  const auto out = bytes_of(run(in, 0.0));
  // The scale is 255 / (250 - 10) = 1.0625, applied to the distance from 10, so the ends land
  // exactly on 0 and 255.
  EXPECT_EQ(out[0], 0);    // 10
  EXPECT_EQ(out[1], 1);    // 11: 1.0625, truncated
  EXPECT_EQ(out[240], 255);  // 250
  // The range shortcut gives the table of the histogram path (a mask that
  // selects every pixel takes that path).
  const SharedImage all = shared_native(bytes_image(1, 241, 1, std::vector<std::uint8_t>(241, 1)));
  EXPECT_EQ(bytes_of(run(in, 0.0, all)), out);
}

TEST(PoolCpuAutocontrast, CutoffCutsTheRanksFromBothEnds) {
  std::vector<std::uint8_t> v(100);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  // 100 pixels: ranks 10 and 90, so lo = 10, hi = 90 and scale 255 / 80.
  const auto t = autocontrast_lut(grey_row(v), 10.0, nullptr);
  ASSERT_TRUE(t);
  // Samples outside lo..hi are clamped: 9 would give -3.1875 and 91 would give 81 × 3.1875 =
  // 258.19.
  EXPECT_EQ((*t)[9], 0);
  EXPECT_EQ((*t)[10], 0);
  EXPECT_EQ((*t)[50], 127);  // 40 × 3.1875 = 127.5
  EXPECT_EQ((*t)[90], 255);
  EXPECT_EQ((*t)[91], 255);
  // Cutoff 50 or more leaves every band as it is.
  const auto flat = autocontrast_lut(grey_row(v), 50.0, nullptr);
  ASSERT_TRUE(flat);
  // The two cuts together take the whole histogram, which leaves no range to stretch.
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*flat)[i], i);
}

TEST(PoolCpuAutocontrast, UnchangedForAConstantImageAndForAMaskThatSelectsNothing) {
  const DynamicImage flat = bytes_image(3, 4, 2, std::vector<std::uint8_t>(24, 77));
  // Lowest and highest sample are both 77, a range of zero that no scale can be derived from.
  EXPECT_EQ(run(flat, 0.0), flat);
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 4, 2);
  const SharedImage none = shared_native(bytes_image(1, 4, 2, std::vector<std::uint8_t>(8, 0)));
  EXPECT_EQ(run(in, 0.0, none), in);
}

TEST(PoolCpuAutocontrast, MaskCountsOnlyTheSelectedPixels) {
  // Selected: 50 and 150; the unselected 0 and 255 do not widen the range.
  const DynamicImage in = grey_row({0, 50, 150, 255});
  // The weights 9 and 1 count alike: a pixel is selected by a non-zero mask value, not in
  // proportion to it.
  const SharedImage mask = shared_native(bytes_image(1, 4, 1, {0, 9, 1, 0}));
  // The mask limits the counting, not the output. The unselected pixels also go through the table,
  // with scale 2.55: 0 gives -127.5, clamped to 0, and 255 gives 522.75, clamped to 255.
  EXPECT_EQ(bytes_of(run(in, 0.0, mask)), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  // A smaller mask counts only the pixels it covers: 0 and 50, scale 5.1,
  // and 50 × 5.1 falls just below 255 in double precision.
  const SharedImage small = shared_native(bytes_image(1, 2, 1, {1, 1}));
  EXPECT_EQ(bytes_of(run(in, 0.0, small)), (std::vector<std::uint8_t>{0, 254, 255, 255}));
}

TEST(PoolCpuAutocontrast, EveryBandStretchesOnItsOwnAlphaIncluded) {
  // Alpha 100..200: scale 2.55, and 200 × 2.55 - 255 truncates to 254.
  const DynamicImage in = bytes_image(4, 2, 1, {10, 0, 5, 100, 20, 255, 6, 200});
  EXPECT_EQ(bytes_of(run(in, 0.0)), (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 254}));
}

TEST(PoolCpuAutocontrast, ModesLaAndRgbaAreRefusedBeforeTheRecordCheck) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 3, 3);
  for (const char* mode : {"LA", "RGBA"}) {
    // The record is of the wrong kind on purpose: the mode's error must still win. The same record
    // under "RGB" below gets as far as the record's own error.
    auto r = op_imageops_autocontrast(in, ImageOp(ImageOp::Invert{}), mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::OsError);
    EXPECT_EQ(r.error().message(), std::string("not supported for mode ") + mode);
  }
  auto wrong = op_imageops_autocontrast(in, ImageOp(ImageOp::Invert{}), "RGB");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected Autocontrast op");
}

TEST(PoolCpuAutocontrast, EmptyImagesAreCopiedAndTheTableRefusesThem) {
  const DynamicImage empty = zeroed(DynamicTag::ImageRgb8, 0, 3);
  EXPECT_EQ(run(empty, 0.0), empty);
  auto t = autocontrast_lut(empty, 0.0, nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "image dimensions cannot be zero: 0\u00d73");
}

TEST(PoolCpuAutocontrast, WideSamplesAreStretchedInTheir8BitForm) {
  // The result is an 8-bit image of the 8-bit form's samples, never the raw
  // bytes of the wide storage under an 8-bit label.
  for (DynamicTag tag : {DynamicTag::ImageLuma16, DynamicTag::ImageLumaA16, DynamicTag::ImageRgb16,
                         DynamicTag::ImageRgba16, DynamicTag::ImageRgb32F, DynamicTag::ImageRgba32F}) {
    const DynamicImage in = patterned(tag, 5, 3);
    const DynamicImage out = run(in, 2.0);
    ASSERT_TRUE(is_8bit(out.tag()));
    EXPECT_EQ(out.channels(), in.channels());
    // One byte per sample; 16-bit storage passed through would give twice as many.
    EXPECT_EQ(out.as_bytes().size(), std::size_t{5} * 3 * in.channels());
    DynamicImage eight;
    switch (in.channels()) {
      case 1: eight = in.to_luma8(); break;
      case 2: eight = in.to_luma_alpha8(); break;
      case 3: eight = in.to_rgb8(); break;
      default: eight = in.to_rgba8(); break;
    }
    // Converting first and then stretching must equal the direct run, so the histogram has to be
    // counted on the 8-bit samples.
    EXPECT_EQ(out, run(eight, 2.0));
  }
}

TEST(PoolCpuAutocontrast, RowParallelRunMatchesTheTableAppliedPixelByPixel) {
  // 512 × 512 runs on the pool.
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 512, 512, 3);
  const auto table = autocontrast_lut(in, 1.5, nullptr);
  ASSERT_TRUE(table);
  const DynamicImage out = run(in, 1.5);
  const auto src = in.as_bytes();
  const auto dst = out.as_bytes();
  // The table holds its bands one after another. Byte 4 belongs to band 1, so a sample of 200
  // there reads entry 256 + 200 = 456.
  for (std::size_t i = 0; i < src.size(); ++i) ASSERT_EQ(dst[i], (*table)[256 * (i % 3) + src[i]]) << i;
}
