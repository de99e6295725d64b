/*
 * Scans small hand-made images for three results: the lowest and highest sample of a band, the
 * columns and rows that hold a non-empty pixel, and the smallest box around the non-empty pixels.
 * What counts as empty depends on the image mode, so the same bytes are read under several modes.
 * Helpers build the images and unwrap the results, throwing on an error. Two tests go beyond
 * hand-computed answers: one plants extremes at the end of a large image, the other compares RGB
 * boxes with a plain per-pixel loop.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "ops/array.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/extent.hpp"

namespace mavrel::ops::extent {
namespace {

using image::CoreImage;
using raster::DynamicImage;
using Pair = std::pair<std::int64_t, std::int64_t>;
using Box = std::optional<std::array<std::uint32_t, 4>>;
using Flags = std::vector<std::uint8_t>;

CoreImage raw_image(const char* mode, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
  auto im = array::from_raw_bytes(mode, w, h, std::span<const std::uint8_t>(bytes));
  if (!im) throw std::runtime_error(im.error().text());
  return std::move(*im);
}

Extrema extrema_of(const CoreImage& im) {
  auto e = image_extrema(im);
  if (!e) throw std::runtime_error(e.error().text());
  return std::move(*e);
}

Box bbox_of(const CoreImage& im, bool alpha_only) { return image_bbox(im, alpha_only).value(); }

}  // namespace

TEST(Extrema, ShapesByMode) {
  const Extrema l = extrema_of(raw_image("L", 2, 1, {7, 200}));
  EXPECT_EQ(l.kind, Extrema::Kind::IntPair);
  EXPECT_EQ(l.ints, (Pair{7, 200}));
  // The pixels are (1, 9, 5) and (3, 2, 4), so with a stride of three the bands span 1..3, 2..9
  // and 4..5.
  const Extrema rgb = extrema_of(raw_image("RGB", 2, 1, {1, 9, 5, 3, 2, 4}));
  EXPECT_EQ(rgb.kind, Extrema::Kind::Bands);
  EXPECT_EQ(rgb.bands, (std::vector<Pair>{{1, 3}, {2, 9}, {4, 5}}));
  // Extremes of 16-bit samples come back in 8-bit terms: alpha holds 65535 and 257, which become
  // 255 and 1.
  auto la16 = raster::La16Buffer::from_raw(2, 1, {0, 65535, 65535, 257});
  const Extrema la = extrema_of(convert_test::native(DynamicImage(std::move(*la16))));
  EXPECT_EQ(la.bands, (std::vector<Pair>{{0, 255}, {1, 255}}));
  EXPECT_EQ(extrema_of(convert_test::indexed(2, 1, {4, 9}, {})).ints, (Pair{4, 9}));

  std::vector<std::uint8_t> f(8);
  const float fv[] = {-1.5f, 2.25f};
  std::memcpy(f.data(), fv, 8);
  const Extrema fe = extrema_of(raw_image("F", 2, 1, f));
  EXPECT_EQ(fe.kind, Extrema::Kind::FloatPair);
  EXPECT_EQ(fe.floats, (std::pair<double, double>{-1.5, 2.25}));
  std::vector<std::uint8_t> i(8);
  const std::int32_t iv[] = {-70000, 12};
  std::memcpy(i.data(), iv, 8);
  EXPECT_EQ(extrema_of(raw_image("I", 2, 1, i)).ints, (Pair{-70000, 12}));
  // Samples are stored low byte first: 0x10, 0x27 is 0x2710 = 10000 and 0x05, 0x00 is 5.
  EXPECT_EQ(extrema_of(raw_image("I;16", 2, 1, {0x10, 0x27, 0x05, 0x00})).ints, (Pair{5, 10000}));
  EXPECT_EQ(image_extrema(raw_image("I;16B", 1, 1, {0, 1})).error().message(), "image has wrong mode");

  // Without pixels there are no extremes, and nones holds the band count, whether the width, the
  // height or both are zero.
  const Extrema none = extrema_of(raw_image("L", 0, 3, {}));
  EXPECT_EQ(none.kind, Extrema::Kind::Nones);
  EXPECT_EQ(none.nones, 1u);
  EXPECT_EQ(extrema_of(raw_image("RGB", 0, 0, {})).nones, 3u);
  EXPECT_EQ(extrema_of(raw_image("RGBA", 4, 0, {})).nones, 4u);
}

TEST(Extrema, EveryBandOfLargeImagesAtEveryOffset) {
  for (const std::size_t bands : {1u, 2u, 3u, 4u}) {
    const std::uint32_t w = 733, h = 401;
    auto bytes = pool_cpu_test::pattern_bytes(std::size_t{w} * h * bands, 3);
    // Keeps the background within 64..163, strictly inside the planted 0..3 and 250..253, so
    // missing one planted pixel changes the result.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(64 + b % 100);
    // Put each band's extremes near the end, past the vector blocks.
    const std::size_t n = bytes.size();
    for (std::size_t b = 0; b < bands; ++b) {
      // The last pixel takes the minimum and the one before it the maximum. The values differ by
      // band, so a scan that mixes up bands fails too.
      bytes[n - bands + b] = static_cast<std::uint8_t>(b);
      bytes[n - 2 * bands + b] = static_cast<std::uint8_t>(250 + b);
    }
    const char* mode = bands == 1 ? "L" : bands == 2 ? "LA" : bands == 3 ? "RGB" : "RGBA";
    const Extrema e = extrema_of(raw_image(mode, w, h, bytes));
    for (std::size_t b = 0; b < bands; ++b) {
      const Pair got = bands == 1 ? e.ints : e.bands[b];
      EXPECT_EQ(got, (Pair{b, 250 + b})) << bands << " " << b;
    }
  }
}

TEST(Projection, EmptyPixelsByMode) {
  auto p = image_projection(raw_image("L", 3, 2, {0, 0, 0, 0, 0, 9})).value();
  EXPECT_EQ(p.first, (Flags{0, 0, 1}));
  EXPECT_EQ(p.second, (Flags{0, 1}));
  // LAB's empty pixel is (0, 128, 128); YCbCr's is (0, 0, 0).
  const std::vector<std::uint8_t> px = {0, 128, 128, 0, 0, 0};
  EXPECT_EQ(image_projection(raw_image("LAB", 2, 1, px))->first, (Flags{0, 1}));
  EXPECT_EQ(image_projection(raw_image("YCbCr", 2, 1, px))->first, (Flags{1, 0}));
  // "F": only the sign bit set is empty.
  std::vector<std::uint8_t> f(12, 0);
  // Bytes 4..7 are the second sample; on a little-endian host byte 7 holds its sign bit.
  f[7] = 0x80;   // -0.0
  f[11] = 0x7F;  // a positive number
  EXPECT_EQ(image_projection(raw_image("F", 3, 1, f))->first, (Flags{0, 0, 1}));
  // Wider storages are looked at in their 8-bit form.
  auto rgb16 = raster::Rgb16Buffer::from_raw(2, 1, {0, 0, 100, 0, 0, 300});
  // 100 out of 65535 becomes 0 in 8 bits while 300 becomes 1, so the first pixel is empty and the
  // second is not.
  EXPECT_EQ(image_projection(convert_test::native(DynamicImage(std::move(*rgb16))))->first, (Flags{0, 1}));
  EXPECT_EQ(image_projection(raw_image("L", 0, 2, {}))->second, (Flags{0, 0}));
}

TEST(Bbox, AlphaOnlyAndModes) {
  // Colour everywhere, alpha 0 everywhere.
  const std::vector<std::uint8_t> rgba = {5, 5, 5, 0, 5, 5, 5, 0};
  EXPECT_EQ(bbox_of(raw_image("RGBA", 2, 1, rgba), true), Box{});
  // Right and bottom edges are exclusive: two columns and one row give (0, 0, 2, 1).
  EXPECT_EQ(bbox_of(raw_image("RGBA", 2, 1, rgba), false), (Box{{0, 0, 2, 1}}));
  EXPECT_EQ(bbox_of(raw_image("RGBX", 2, 1, rgba), true), (Box{{0, 0, 2, 1}}));
  EXPECT_EQ(bbox_of(raw_image("LA", 2, 1, {0, 0, 3, 0}), true), Box{});
  EXPECT_EQ(bbox_of(raw_image("LA", 2, 1, {0, 0, 3, 0}), false), (Box{{1, 0, 2, 1}}));
  // A palette image: index 0 is empty.
  std::vector<std::uint8_t> idx(8 * 8, 0);
  idx[5 * 8 + 3] = 2;
  EXPECT_EQ(bbox_of(convert_test::indexed(8, 8, idx, {}), true), (Box{{3, 5, 4, 6}}));
  EXPECT_EQ(bbox_of(convert_test::indexed(8, 8, std::vector<std::uint8_t>(64, 0), {}), true), Box{});
  EXPECT_EQ(bbox_of(raw_image("L", 0, 0, {}), true), Box{});
  // "I;16": the first `width` bytes of each row stand for the points.
  EXPECT_EQ(bbox_of(raw_image("I;16", 2, 2, {0, 0, 0, 0, 0, 0, 1, 0}), true), Box{});
  // Row 1 starts with the bytes 0, 1. The 1 is the high byte of the first pixel, but as byte 1 of
  // the row it marks x = 1.
  EXPECT_EQ(bbox_of(raw_image("I;16", 2, 2, {0, 0, 0, 0, 0, 1, 0, 0}), true), (Box{{1, 1, 2, 2}}));
}

TEST(Bbox, RgbRowScannerEqualsThePlainDefinition) {
  const std::uint32_t w = 37, h = 23;
  for (std::uint32_t seed = 1; seed < 40; ++seed) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 3, 0);
    // A pair of these bytes picks a pixel among the 851, and k % 3 picks the channel, so a point
    // may be set in green or blue alone.
    const auto r = pool_cpu_test::pattern_bytes(8, seed);
    // A few scattered points, and sometimes a full row.
    for (std::uint32_t k = 0; k < seed % 4; ++k) px[((r[2 * k] * 131 + r[2 * k + 1]) % (w * h)) * 3 + k % 3] = 1;
    if (seed % 5 == 0) std::fill(px.begin() + 3 * w * (seed % h), px.begin() + 3 * w * (seed % h + 1), 7);
    std::optional<std::array<std::uint32_t, 4>> expect;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = px.data() + 3 * (std::size_t{y} * w + x);
        if ((p[0] | p[1] | p[2]) == 0) continue;
        if (!expect) expect = std::array<std::uint32_t, 4>{x, y, x + 1, y + 1};
        auto& e = *expect;
        e = {std::min(e[0], x), std::min(e[1], y), std::max(e[2], x + 1), std::max(e[3], y + 1)};
      }
    }
    // Seeds such as 4 set neither points nor a row, so the expected box is absent; seed 20 has
    // just row 20, giving (0, 20, 37, 21).
    EXPECT_EQ(bbox_of(raw_image("RGB", w, h, px), true), expect) << seed;
  }
}

}  // namespace mavrel::ops::extent
