/*
 * Exercises histograms, entropy, per-band statistics and the scanners that find non-zero RGB rows.
 * Images are built from raw bytes in a named mode, and results are compared with small
 * hand-computed values or, for a large image, with a plain counting loop. Histograms are flat
 * arrays of 256 bins per band, so band b and value v sit at 256 × b + v. The statistics tests
 * cover both entry points, a ready histogram and an image, and pin what each reports when nothing
 * was counted.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "ops/analysis.hpp"
#include "ops/array.hpp"
#include "ops/convert/convert_fixtures.hpp"

namespace mavrel::ops::analysis {
namespace {

using image::CoreImage;
using raster::DynamicImage;

// Throws when the bytes are refused, so a broken fixture stops the test at its source instead of
// surfacing later as a wrong statistic.
CoreImage raw_of(const char* mode, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
  auto im = array::from_raw_bytes(mode, w, h, std::span<const std::uint8_t>(bytes));
  if (!im) throw std::runtime_error(im.error().text());
  return std::move(*im);
}

// Gives the values' in-memory bytes in host order. The factor 4 is the element size, so T must be
// a four-byte type such as float or std::int32_t; a wider one would be cut short.
template <class T>
std::vector<std::uint8_t> words(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Returns a copy, so the text does not depend on the temporary result that held the error.
std::string message_of(const CoreError& e) { return e.message(); }

// The statistics of one band, as a tuple-like record for comparisons.
struct Band {
  // lo and hi are histogram bins. A band with nothing counted has lo 255 and hi 0, an inverted
  // pair that no counted band can produce.
  std::int64_t count, median, lo, hi;
  double sum, sum2, mean, var;
};
Band band(const ImageStatValues& v, std::size_t b = 0) {
  return {v.count[b], v.median[b], v.extrema[b].first, v.extrema[b].second, v.sum[b], v.sum2[b], v.mean[b], v.var[b]};
}

}  // namespace

TEST(ImageHistogram, BandsOfTheStorages) {
  const auto l = image_histogram(raw_of("L", 2, 2, {0, 0, 255, 255}), nullptr).value();
  ASSERT_EQ(l.size(), 256u);
  EXPECT_EQ(l[0], 2u);
  EXPECT_EQ(l[255], 2u);
  EXPECT_EQ(image_histogram(raw_of("RGB", 1, 1, {1, 2, 3}), nullptr)->size(), 768u);
  EXPECT_EQ(image_histogram(raw_of("RGBA", 1, 1, {1, 2, 3, 4}), nullptr)->size(), 1024u);
  const auto rgb = image_histogram(raw_of("RGB", 2, 1, {1, 2, 3, 1, 9, 3}), nullptr).value();
  EXPECT_EQ(rgb[1], 2u);
  EXPECT_EQ(rgb[256 + 2], 1u);
  EXPECT_EQ(rgb[256 + 9], 1u);
  EXPECT_EQ(rgb[512 + 3], 2u);
  // A palette image counts its indices.
  const auto p = image_histogram(convert_test::indexed(2, 1, {5, 5}, {1, 2, 3}), nullptr).value();
  EXPECT_EQ(p.size(), 256u);
  EXPECT_EQ(p[5], 2u);
  // 16-bit RGBA counts four bands of its 8-bit form.
  auto rgba16 = raster::Rgba16Buffer::from_raw(1, 1, {65535, 0, 257, 65535});
  const auto w = image_histogram(convert_test::native(DynamicImage(std::move(*rgba16))), nullptr).value();
  ASSERT_EQ(w.size(), 1024u);
  EXPECT_EQ(w[255], 1u);
  EXPECT_EQ(w[256 + 0], 1u);
  EXPECT_EQ(w[512 + 1], 1u);
}

TEST(ImageHistogram, ScalarModesSpreadTheirRange) {
  // Equal samples leave a range of zero width, and then nothing is counted at all: the histogram
  // is all zeros, not one full bin.
  const auto same = image_histogram(raw_of("F", 2, 1, words<float>({3.5f, 3.5f})), nullptr).value();
  EXPECT_EQ(same, Histogram(256, 0));
  const auto f = image_histogram(raw_of("F", 2, 1, words<float>({0.0f, 1.0f})), nullptr).value();
  EXPECT_EQ(f[0], 1u);
  EXPECT_EQ(f[255], 1u);
  const auto i = image_histogram(raw_of("I", 2, 1, words<std::int32_t>({0, 10})), nullptr).value();
  EXPECT_EQ(i[0], 1u);
  EXPECT_EQ(i[255], 1u);
  // Bins are cut, not rounded: the middle value 1 of 0..2 gives 1 × 255 / 2 = 127.5 and lands in
  // bin 127.
  const auto i3 = image_histogram(raw_of("I", 3, 1, words<std::int32_t>({0, 1, 2})), nullptr).value();
  EXPECT_EQ(i3[0], 1u);
  EXPECT_EQ(i3[127], 1u);
  EXPECT_EQ(i3[255], 1u);
  // Infinite values spread into bin 0.
  const auto inf = image_histogram(raw_of("F", 2, 1, words<float>({0.0f, INFINITY})), nullptr).value();
  EXPECT_EQ(inf[0], 2u);
}

TEST(ImageHistogram, SixteenBitGreyCountsTheBytesOfTheFirstHalfOfEachRow) {
  // Samples 0x0102, 0x0304, 0x0506: the first three bytes are 02 01 04 in
  // little-endian order and 01 02 03 in big-endian order.
  std::vector<std::uint8_t> le = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05};
  // Three pixels hold six bytes, but the count stops after three, one per pixel of width. The high
  // byte of the second sample and both bytes of the third must therefore be absent.
  const auto little = image_histogram(raw_of("I;16", 3, 1, le), nullptr).value();
  EXPECT_EQ(little[1] + little[2] + little[4], 3u);
  EXPECT_EQ(little[3] + little[5] + little[6], 0u);
  const auto big = image_histogram(raw_of("I;16B", 3, 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), nullptr).value();
  EXPECT_EQ(big[1] + big[2] + big[3], 3u);
  EXPECT_EQ(big[4], 0u);
  // The mask pixel at the byte's position decides.
  const CoreImage mask = raw_of("L", 3, 1, {0, 1, 0});
  // The mask selects byte position 1, which holds 0x01, the high byte of the first sample and not
  // a byte of the second.
  const auto masked = image_histogram(raw_of("I;16", 3, 1, le), &mask).value();
  EXPECT_EQ(masked[1], 1u);
  EXPECT_EQ(masked[2] + masked[4], 0u);
}

TEST(ImageHistogram, MaskRulesAndErrors) {
  const CoreImage l = raw_of("L", 2, 2, {1, 2, 3, 4});
  const CoreImage mask = raw_of("1", 2, 2, {0x40, 0x80});  // (1, 0) and (0, 1)
  const auto h = image_histogram(l, &mask).value();
  EXPECT_EQ(h[2], 1u);
  EXPECT_EQ(h[3], 1u);
  EXPECT_EQ(h[1] + h[4], 0u);
  // The size matches here, so the mode is what gets refused. The 1 × 1 RGB mask below is wrong in
  // both ways and reports the size, which shows that sizes are compared first.
  const CoreImage rgb_mask = raw_of("RGB", 2, 2, std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ(message_of(image_histogram(l, &rgb_mask).error()), "bad transparency mask");
  const CoreImage small_rgb = raw_of("RGB", 1, 1, {1, 1, 1});
  EXPECT_EQ(message_of(image_histogram(l, &small_rgb).error()), "images do not match");
  // An "I" image refuses even a well-formed mask of the right size.
  const CoreImage i = raw_of("I", 2, 2, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(message_of(image_histogram(i, &mask).error()), "image has wrong mode");
  // Scalar modes need a smallest and largest sample to spread their bins, so an image without
  // pixels is an error rather than an empty histogram.
  EXPECT_EQ(message_of(image_histogram(raw_of("F", 0, 0, {}), nullptr).error()), "min/max not given");
  EXPECT_EQ(message_of(image_entropy(l, &small_rgb).error()), "images do not match");
}

TEST(ImageHistogram, LargeImagesCountLikeAPlainLoop) {
  const std::uint32_t w = 1031, h = 517;
  const auto bytes = pool_cpu_test::pattern_bytes(std::size_t{w} * h * 3, 7);
  std::vector<std::uint8_t> mask_bytes = pool_cpu_test::pattern_bytes(std::size_t{w} * h, 9);
  const CoreImage im = raw_of("RGB", w, h, bytes);
  const CoreImage mask = raw_of("L", w, h, mask_bytes);
  for (const bool masked : {false, true}) {
    Histogram expect(768, 0);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      // Any non-zero mask byte selects its pixel; the value is not a weight.
      if (masked && mask_bytes[i] == 0) continue;
      for (std::size_t b = 0; b < 3; ++b) ++expect[256 * b + bytes[3 * i + b]];
    }
    EXPECT_EQ(image_histogram(im, masked ? &mask : nullptr).value(), expect) << masked;
  }
}

TEST(ImageEntropy, HalvesOneColourAndEmptySelections) {
  EXPECT_EQ(image_entropy(raw_of("L", 2, 2, {0, 0, 255, 255}), nullptr).value(), 1.0);
  const double one = image_entropy(raw_of("L", 2, 2, {7, 7, 7, 7}), nullptr).value();
  EXPECT_EQ(one, 0.0);
  // One certain bin sums to 1 × log2(1) = 0, and negating that gives −0.0. The comparison above
  // treats both zeros as equal, so the sign has to be tested separately. An empty selection ends
  // in the same −0.0.
  EXPECT_TRUE(std::signbit(one));
  const CoreImage none = raw_of("L", 2, 2, {0, 0, 0, 0});
  const double empty = image_entropy(raw_of("L", 2, 2, {1, 2, 3, 4}), &none).value();
  EXPECT_TRUE(empty == 0.0 && std::signbit(empty));
  // Four equally likely bins over two bands: 2 bits.
  EXPECT_DOUBLE_EQ(image_entropy(raw_of("LA", 2, 1, {0, 0, 255, 255}), nullptr).value(), 2.0);
  // "I" storage counts its four bytes as four bands.
  EXPECT_DOUBLE_EQ(image_entropy(raw_of("I", 1, 1, {1, 2, 3, 4}), nullptr).value(), 2.0);
}

TEST(StatFromHistogram, BandsOfAHistogram) {
  const auto zeros = image_stat_from_histogram(std::vector<double>(256, 0.0));
  const Band z = band(zeros);
  EXPECT_EQ(z.count, 0);
  EXPECT_EQ(z.mean, 0.0);
  // The median is the first bin where the running count exceeds half the total. With a total of 0
  // that never happens, and the search ends at 255.
  EXPECT_EQ(z.median, 255);
  EXPECT_EQ(z.lo, 255);
  EXPECT_EQ(z.hi, 0);
  EXPECT_EQ(z.var, 0.0);

  std::vector<double> h(256, 0.0);
  h[10] = 1;
  h[20] = 3;
  // By hand: 10 + 3 × 20 = 70, 100 + 3 × 400 = 1300, and (1300 − 70² / 4) / 4 = 18.75. The running
  // count is 1 at bin 10 and 4 at bin 20, so only the latter passes half of 4.
  const Band s = band(image_stat_from_histogram(h));
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.sum, 70.0);
  EXPECT_EQ(s.sum2, 1300.0);
  EXPECT_EQ(s.mean, 17.5);
  EXPECT_EQ(s.median, 20);
  EXPECT_EQ(s.var, 18.75);
  EXPECT_EQ(s.lo, 10);
  EXPECT_EQ(s.hi, 20);

  // 300 entries are one full band and a partial one of 44 bins, which still counts as a band; 43
  // is its last bin.
  std::vector<double> two(300, 0.0);
  two[256 + 43] = 2;
  const auto t = image_stat_from_histogram(two);
  ASSERT_EQ(t.count.size(), 2u);
  EXPECT_EQ(t.count[1], 2);
  EXPECT_EQ(t.extrema[1], (std::pair<std::int64_t, std::int64_t>{43, 43}));
  EXPECT_TRUE(image_stat_from_histogram({}).count.empty());
}

TEST(ImageStat, UnmaskedMaskedAndScalarComputations) {
  const Band l = band(image_stat(raw_of("L", 4, 1, {0, 0, 255, 255}), nullptr).value());
  EXPECT_EQ(l.count, 4);
  EXPECT_EQ(l.sum, 510.0);
  EXPECT_EQ(l.sum2, 130050.0);
  EXPECT_EQ(l.mean, 127.5);
  // After bin 0 the running count is 2, equal to half of 4 but not above it, so the median moves
  // on to 255.
  EXPECT_EQ(l.median, 255);
  EXPECT_EQ(l.var, 16256.25);
  EXPECT_EQ(l.lo, 0);
  EXPECT_EQ(l.hi, 255);

  // An empty selection through the mask, and an image without pixels.
  const CoreImage none = raw_of("L", 2, 1, {0, 0});
  const Band masked = band(image_stat(raw_of("L", 2, 1, {5, 6}), &none).value());
  EXPECT_EQ(masked.count, 0);
  EXPECT_EQ(masked.median, 255);
  EXPECT_EQ(masked.lo, 255);
  EXPECT_EQ(masked.hi, 0);
  const Band empty = band(image_stat(raw_of("L", 0, 0, {}), nullptr).value());
  EXPECT_EQ(empty.count, 0);
  // An image without pixels reports median 0, unlike the masked-out selection above, which reports
  // 255.
  EXPECT_EQ(empty.median, 0);
  EXPECT_EQ(empty.lo, 255);

  // Equal float samples are not counted in the histogram, so the result looks like an empty
  // selection even though the image has two pixels.
  const Band flat = band(image_stat(raw_of("F", 2, 1, words<float>({1.5f, 1.5f})), nullptr).value());
  EXPECT_EQ(flat.count, 0);
  EXPECT_EQ(flat.median, 255);
  EXPECT_EQ(flat.lo, 255);
  EXPECT_EQ(flat.hi, 0);
  const Band i = band(image_stat(raw_of("I", 3, 1, words<std::int32_t>({0, 1000, 1000})), nullptr).value());
  // The figures describe the spread bins, not the samples: 1000 becomes bin 255, hence hi and
  // median are 255.
  EXPECT_EQ(i.count, 3);
  EXPECT_EQ(i.lo, 0);
  EXPECT_EQ(i.hi, 255);
  EXPECT_EQ(i.median, 255);
  EXPECT_EQ(message_of(image_stat(raw_of("I", 0, 0, {}), nullptr).error()), "min/max not given");
  EXPECT_EQ(message_of(image_stat(raw_of("I", 2, 1, std::vector<std::uint8_t>(8)), &none).error()),
            "image has wrong mode");
  // 16-bit RGB: three bands of its 8-bit form.
  auto rgb16 = raster::Rgb16Buffer::from_raw(1, 1, {65535, 257, 0});
  const auto s = image_stat(convert_test::native(DynamicImage(std::move(*rgb16))), nullptr).value();
  ASSERT_EQ(s.count.size(), 3u);
  EXPECT_EQ(s.extrema[0].first, 255);
  EXPECT_EQ(s.extrema[1].first, 1);
  EXPECT_EQ(s.extrema[2].first, 0);
}

TEST(RowScanners, FirstAndLastNonZeroRows) {
  // Rows: zero, (pixel 1 set), zero, (pixels 0 and 2 set), zero.
  std::vector<std::uint8_t> px(5 * 9, 0);
  px[9 + 4] = 1;
  px[27 + 0] = 2;
  px[27 + 8] = 3;
  // The cursor and the row counter advance together: a hit leaves both just past the row found, so
  // repeated calls walk through all non-zero rows. Passing one without the other would give wrong
  // row numbers.
  RgbRowCursor c{px.data(), px.size(), 9};
  std::size_t row = 0;
  auto a = first_nonzero_row_rgb(c, row);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->row, 1u);
  EXPECT_EQ(a->left, 1u);
  EXPECT_EQ(a->right, 1u);
  EXPECT_EQ(row, 2u);
  auto b = first_nonzero_row_rgb(c, row);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->row, 3u);
  EXPECT_EQ(b->left, 0u);
  EXPECT_EQ(b->right, 2u);
  EXPECT_FALSE(first_nonzero_row_rgb(c, row));

  RgbRowCursor whole{px.data(), px.size(), 9};
  EXPECT_EQ(last_nonzero_row_rgb(whole), std::optional<std::size_t>(3));
  // The backward scan drops the rows it passes and the hit itself: rows 4 and 3 go, leaving 45 −
  // 18 = 27 bytes, and the next call continues at row 2.
  EXPECT_EQ(whole.remaining, 27u);
  EXPECT_EQ(last_nonzero_row_rgb(whole), std::optional<std::size_t>(1));
  RgbRowCursor zero{px.data(), 9, 9};
  EXPECT_FALSE(last_nonzero_row_rgb(zero));
  // A row length of zero could never move the cursor, so it is rejected as a broken invariant.
  RgbRowCursor bad{px.data(), 9, 0};
  EXPECT_THROW(last_nonzero_row_rgb(bad), InvariantFailure);
}

}  // namespace mavrel::ops::analysis
