/*
 * Checks the CPU executors for resizing, block-averaging reduction and thumbnails by comparing
 * exact output bytes. Expected bytes come from literals, from the integer formula in
 * reference_avg, or from chaining the lower-level reduce and box-resample calls in the order the
 * executor should use them. The mode string passed beside an image decides how its storage is
 * read: the same four bytes can be straight alpha, premultiplied alpha, padded colour, an int32 or
 * a float. Several tests therefore run one image under different modes. The thumbnail tests build
 * on reduction and resizing, so a change in either can show up there as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/engine/registry.hpp"
#include "ops/kvx_resize.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using pool_cpu_test::bytes_image;
using pool_cpu_test::bytes_of;
using pool_cpu_test::patterned;
using raster::DynamicImage;
using raster::DynamicTag;

namespace {

using Mode = std::optional<std::string_view>;

ImageOp resize_op(ResampleFilter f, std::uint32_t w, std::uint32_t h) { return ImageOp::Resize{f, w, h}; }
// The box is left, top, right, bottom in source pixels: {2, 3, 12, 8} covers columns 2 to 11 and
// rows 3 to 7.
ImageOp boxed_op(ResampleFilter f, std::uint32_t w, std::uint32_t h, std::array<double, 4> box) {
  return ImageOp::ResizeBoxed{f, w, h, box};
}

// An ImageRgba8 image whose pixels are the 32-bit values given.
template <class T>
DynamicImage scalar_raster(std::uint32_t w, std::uint32_t h, const std::vector<T>& values) {
  // T must be four bytes wide, because the buffer gets 4 bytes per value and is filled by one raw
  // copy. The values run row by row and keep the host's byte order, so an executor told "F" or "I"
  // reads the same numbers back.
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes_image(4, w, h, std::move(bytes));
}
// Undoes scalar_raster. The image's byte count must be a multiple of 4, since the vector's size is
// rounded down while the copy takes every byte. Copying, rather than casting the pointer, avoids
// any alignment demand on the image's storage.
template <class T>
std::vector<T> scalars_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<T> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// px holds one pixel and must have c bytes. The pixel count is computed in 64 bits so that w × h
// cannot wrap.
DynamicImage uniform(std::size_t c, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  std::vector<std::uint8_t> b;
  for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i) b.insert(b.end(), px.begin(), px.end());
  return bytes_image(c, w, h, std::move(b));
}

// Floats whose sums round differently in different orders.
std::vector<float> spread_floats(std::size_t n) {
  std::vector<float> v(n);
  // The fraction shrinks while the whole part grows by 1000 a step, so a float keeps fewer bits of
  // the fraction at higher indexes and the order of additions can change the last bits of a sum.
  for (std::size_t i = 0; i < n; ++i) v[i] = 1.0f / static_cast<float>(i + 3) + static_cast<float>(i * 1000);
  return v;
}

// The reciprocal block average, written out independently.
std::uint8_t reference_avg(std::uint64_t sum, std::uint64_t n) {
  // Adds half of n, then multiplies by 2^24 / n cut to an integer instead of dividing. A sum of 90
  // over 9 pixels gives 94 × 1864135 >> 24 = 10. The cut makes the factor slightly too small
  // unless n is a power of two, so results can fall below the rounded mean. n must not be 0.
  return static_cast<std::uint8_t>(((sum + n / 2) * ((std::uint64_t{1} << 24) / n)) >> 24);
}

}  // namespace

// Each executor accepts one kind of ImageOp record. A Flip has to come back as a ValueError naming
// the expected kind, and the source image must keep its bytes.
TEST(PoolCpuGeometry, ExecutorsRefuseRecordsOfAnotherKind) {
  const DynamicImage image = patterned(DynamicTag::ImageRgb8, 3, 3);
  const ImageOp other = ImageOp::Flip{};
  struct Case {
    CpuExecutor fn;
    const char* message;
  };
  for (const Case& c : {Case{op_geometry_resize, "expected Resize op"}, Case{op_geometry_reduce, "expected Reduce op"},
                        Case{op_geometry_thumbnail, "expected Thumbnail op"}}) {
    auto r = c.fn(image, other, std::nullopt);
    // The assertion has to come before error() is read, as there is an error to inspect only when
    // the call failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_EQ(bytes_of(image), bytes_of(patterned(DynamicTag::ImageRgb8, 3, 3)));
}

TEST(PoolCpuGeometry, RegistryRunsTheThreeExecutorsOnTheCpu) {
  auto registry = build_op_registry();
  ASSERT_TRUE(registry);
  for (const char* name : {"Resize", "Reduce", "Thumbnail"}) {
    auto it = registry->find(name);
    ASSERT_NE(it, registry->end()) << name;
    EXPECT_NE(it->second.cpu_fn, nullptr) << name;
  }
  // The loop above has already asserted that these names are present, so the lookups can be
  // dereferenced without another comparison with end().
  EXPECT_EQ(registry->find("Resize")->second.cpu_fn, &op_geometry_resize);
  EXPECT_EQ(registry->find("Reduce")->second.cpu_fn, &op_geometry_reduce);
  EXPECT_EQ(registry->find("Thumbnail")->second.cpu_fn, &op_geometry_thumbnail);
}

// Premultiplying loses precision, which makes the route visible: 100 at alpha 128 becomes 50, and
// 50 × 255 / 128 = 99.6 is cut to 99. With no mode, four-channel storage is treated as straight
// "RGBA". "RGBa" is filtered as it stands and keeps 100.
TEST(PoolCpuGeometry, StraightAlphaIsPremultipliedButRgbaPremultipliedIsNot) {
  const DynamicImage image = uniform(4, 1, 1, {100, 100, 100, 128});
  struct Case {
    Mode mode;
    std::uint8_t colour;
  };
  for (const Case& c : {Case{std::nullopt, 99}, Case{"RGBA", 99}, Case{"RGBa", 100}}) {
    // The height goes from 1 to 2 so that the resampler really runs; a resize to the same size
    // would only return a copy.
    auto r = op_geometry_resize(image, resize_op(ResampleFilter::Bilinear, 1, 2), c.mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{c.colour, c.colour, c.colour, 128, c.colour, c.colour,
                                                        c.colour, 128}));
  }
}

// Byte equality under a bicubic filter shows that an unchanged size skips the whole pipeline. For
// straight alpha even the premultiply round trip would alter pixels, as with 100 at alpha 128
// turning into 99.
TEST(PoolCpuGeometry, SameSizeResizeIsAByteIdenticalCopy) {
  for (DynamicTag tag : pool_cpu_test::BYTE_TAGS) {
    const DynamicImage image = patterned(tag, 7, 5);
    auto r = op_geometry_resize(image, resize_op(ResampleFilter::Bicubic, 7, 5), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag(), tag);
    EXPECT_EQ(bytes_of(*r), bytes_of(image));
  }
}

// Widening 2 columns to 7 puts the centre of output column 3 at 3.5 × 2 / 7 = 1.0, exactly on the
// border between the two source columns. Grey and "F" take the left source column there and "I"
// takes the right one, so the routes must not be merged without keeping this difference.
TEST(PoolCpuGeometry, NearestWideningPicksSourceColumnsByMode) {
  auto grey = op_geometry_resize(bytes_image(1, 2, 1, {10, 20}), resize_op(ResampleFilter::Nearest, 7, 1),
                                 std::nullopt);
  ASSERT_TRUE(grey);
  EXPECT_EQ(bytes_of(*grey), (std::vector<std::uint8_t>{10, 10, 10, 10, 20, 20, 20}));

  auto f = op_geometry_resize(scalar_raster<float>(2, 1, {1.5f, 2.5f}), resize_op(ResampleFilter::Nearest, 7, 1),
                              "F");
  ASSERT_TRUE(f);
  EXPECT_EQ(scalars_of<float>(*f)[3], 1.5f);
  auto i = op_geometry_resize(scalar_raster<std::int32_t>(2, 1, {-7, 9}), resize_op(ResampleFilter::Nearest, 7, 1),
                              "I");
  ASSERT_TRUE(i);
  EXPECT_EQ(scalars_of<std::int32_t>(*i)[3], 9);
}

// Bilinear weights would blend 0 and 255 into greys, but a mode "1" image may hold only the two
// extremes. The search for a 255 rules out an all-black result, which would pass the first check.
TEST(PoolCpuGeometry, BilevelResizeHoldsOnlyBlackAndWhite) {
  std::vector<std::uint8_t> b(25);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = (k % 3 == 0) ? 255 : 0;
  auto r = op_geometry_resize(bytes_image(1, 5, 5, b), resize_op(ResampleFilter::Bilinear, 8, 3), "1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), DynamicTag::ImageLuma8);
  const auto out = bytes_of(*r);
  EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t v) { return v == 0 || v == 255; }));
  EXPECT_TRUE(std::ranges::find(out, 255) != out.end());
}

// With a uniform source the filter weights cannot change the colour, so only the alpha round trip
// shows: 200 at alpha 100 becomes 78, and 78 × 255 / 100 = 198.9 is cut to 198.
TEST(PoolCpuGeometry, BoxedResizeOfUniformStraightAlpha) {
  const DynamicImage image = uniform(4, 20, 20, {200, 0, 0, 100});
  auto r = op_geometry_resize(image, boxed_op(ResampleFilter::Bilinear, 10, 5, {2, 3, 12, 8}), "RGBA");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width(), 10u);
  ASSERT_EQ(r->height(), 5u);
  EXPECT_EQ(bytes_of(*r), bytes_of(uniform(4, 10, 5, {198, 0, 0, 100})));
}

TEST(PoolCpuGeometry, TallBoxedShrinkResamplesHeightThenWidth) {
  // 10 × 1001 is tall (10 × 100 < 1001); the two-step result equals resizing
  // the height over the full width and then the width.
  const DynamicImage grey = patterned(DynamicTag::ImageLuma8, 10, 1001);
  const std::array<double, 4> box{1.0, 2.0, 9.0, 1000.0};
  auto r = op_geometry_resize(grey, boxed_op(ResampleFilter::Bicubic, 4, 500, box), std::nullopt);
  ASSERT_TRUE(r);
  // The first step takes rows 2 to 1000 but keeps all 10 columns, so the horizontal part of the
  // box is still in source coordinates for the second step.
  auto step1 = ops::kvx_resize::resize_u8_box(grey, 10, 500, 0, 2, 10, 1000, ResampleFilter::Bicubic, std::nullopt, 0);
  ASSERT_TRUE(step1);
  // The rows are already cropped and scaled to 500, so the box now spans the full height and cuts
  // only columns 1 to 9.
  auto step2 = ops::kvx_resize::resize_u8_box(*step1, 4, 500, 1, 0, 9, 500, ResampleFilter::Bicubic, std::nullopt, 0);
  ASSERT_TRUE(step2);
  EXPECT_EQ(bytes_of(*r), bytes_of(*step2));
  // The single-call result must differ. Otherwise the equality above would not show which of the
  // two routes the executor took.
  auto direct = ops::kvx_resize::resize_u8_box(grey, 4, 500, 1, 2, 9, 1000, ResampleFilter::Bicubic, std::nullopt, 0);
  ASSERT_TRUE(direct);
  EXPECT_NE(bytes_of(*r), bytes_of(*direct));

  // A uniform straight-alpha colour survives the premultiplied two steps;
  // "I" goes through the integer box resampler twice.
  auto rgba = op_geometry_resize(uniform(4, 10, 1001, {200, 0, 0, 100}),
                                 boxed_op(ResampleFilter::Bicubic, 5, 100, {0, 0, 10, 1001}), "RGBA");
  ASSERT_TRUE(rgba);
  EXPECT_EQ(bytes_of(*rgba), bytes_of(uniform(4, 5, 100, {198, 0, 0, 100})));
  // The constant -123456 is negative and does not fit in a byte, so treating the pixels as four
  // 8-bit channels could not pass for integer filtering by accident. The counts are 10 × 1001 =
  // 10010 values in and 5 × 100 = 500 out.
  auto ints = op_geometry_resize(scalar_raster<std::int32_t>(10, 1001, std::vector<std::int32_t>(10010, -123456)),
                                 boxed_op(ResampleFilter::Bilinear, 5, 100, {0, 0, 10, 1001}), "I");
  ASSERT_TRUE(ints);
  EXPECT_EQ(scalars_of<std::int32_t>(*ints), std::vector<std::int32_t>(500, -123456));
}

TEST(PoolCpuGeometry, WideStoragesComeBackInEightBits) {
  // Sixteen-bit input is accepted by the resize, but the result is 8-bit storage; reduce_image, by
  // contrast, keeps the wide storage.
  auto r = resize_by_mode(patterned(DynamicTag::ImageRgb16, 6, 4), 3, 2, ResampleFilter::Bilinear, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgb8);
  // "F" outside four-byte storage is filtered as bytes.
  auto f = resize_by_mode(patterned(DynamicTag::ImageRgb8, 6, 4), 3, 2, ResampleFilter::Bilinear, "F");
  ASSERT_TRUE(f);
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgb8);
}

TEST(PoolCpuGeometry, ResizeIntoACallerSliceMatchesThePaddedResize) {
  const DynamicImage image = bytes_image(4, 4, 1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 0});
  // The 0xEE fill makes untouched bytes recognisable. A 2 × 1 result needs 2 × 1 × 4 = 8 bytes.
  std::vector<std::uint8_t> dest(8, 0xEE);
  ASSERT_TRUE(resize_rgba8_into(image, 2, 1, ResampleFilter::Bilinear, dest));
  // The reference uses "RGBX", so the fourth byte is filtered as plain padding. The colours are
  // not weighted by it, even where it is 0 as in the last pixel.
  auto ref = ops::kvx_resize::resize_u8(image, 2, 1, ResampleFilter::Bilinear, std::string_view("RGBX"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(dest, bytes_of(*ref));

  // One byte too few must be refused before anything is written, so the slice still holds its fill
  // afterwards.
  std::vector<std::uint8_t> short_dest(7, 0xEE);
  EXPECT_FALSE(resize_rgba8_into(image, 2, 1, ResampleFilter::Bilinear, short_dest));
  EXPECT_EQ(short_dest, std::vector<std::uint8_t>(7, 0xEE));
  std::vector<std::uint8_t> rgb_dest(8, 0xEE);
  // Here the slice is large enough and the three-channel source is the reason for refusal; again
  // nothing may be written.
  EXPECT_FALSE(resize_rgba8_into(patterned(DynamicTag::ImageRgb8, 4, 1), 2, 1, ResampleFilter::Bilinear, rgb_dest));
  EXPECT_EQ(rgb_dest, std::vector<std::uint8_t>(8, 0xEE));
}

// ---------------------------------------------------------------------------
// Reduce

TEST(PoolCpuGeometry, ReduceByOneOrZeroIsACopy) {
  const DynamicImage image = patterned(DynamicTag::ImageRgba8, 5, 4);
  // A factor of 0 counts as 1 on its axis, so no division by zero arises. The copy is exact even
  // for straight alpha, whose round trip through premultiplication could change colours.
  for (auto [fx, fy] : {std::pair{1u, 1u}, {0u, 0u}, {0u, 1u}, {1u, 0u}}) {
    auto r = op_geometry_reduce(image, ImageOp::Reduce{fx, fy}, "RGBA");
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), bytes_of(image));
  }
}

// A side of 5 with factor 2 gives 3 blocks, the last one a single pixel wide. Edge blocks divide
// by the pixels they really hold: 4 inside, 2 along the right and bottom edges, 1 in the corner.
// Dividing by 4 throughout would darken the edges.
TEST(PoolCpuGeometry, ReduceAveragesEdgeBlocksOfTheirOwnSize) {
  std::vector<std::uint8_t> b(25);
  for (std::size_t k = 0; k < 25; ++k) b[k] = static_cast<std::uint8_t>(k * 10);
  auto r = op_geometry_reduce(bytes_image(1, 5, 5, b), ImageOp::Reduce{2, 2}, "L");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width(), 3u);
  ASSERT_EQ(r->height(), 3u);
  const auto px = [&](int x, int y) { return b[static_cast<std::size_t>(y * 5 + x)]; };
  const std::vector<std::uint8_t> expected = {
      reference_avg(px(0, 0) + px(1, 0) + px(0, 1) + px(1, 1), 4),
      reference_avg(px(2, 0) + px(3, 0) + px(2, 1) + px(3, 1), 4),
      reference_avg(px(4, 0) + px(4, 1), 2),
      reference_avg(px(0, 2) + px(1, 2) + px(0, 3) + px(1, 3), 4),
      reference_avg(px(2, 2) + px(3, 2) + px(2, 3) + px(3, 3), 4),
      reference_avg(px(4, 2) + px(4, 3), 2),
      reference_avg(px(0, 4) + px(1, 4), 2),
      reference_avg(px(2, 4) + px(3, 4), 2),
      px(4, 4)};
  EXPECT_EQ(bytes_of(*r), expected);
}

// With n = 3 the cut reciprocal is 5592405. The block {0, 1, 1} gives (2 + 1) × 5592405 =
// 16777215, one short of 2^24, so the shift yields 0 although the mean is 0.67. With n = 4 the
// reciprocal is exact and {0, 0, 1, 1} rounds up to 1.
TEST(PoolCpuGeometry, ReciprocalAverageIsNotExactRounding) {
  struct Case {
    std::vector<std::uint8_t> block;
    std::uint8_t expected;
  };
  for (const Case& c : {Case{{0, 1, 1}, 0}, Case{{1, 2, 2}, 1}, Case{{0, 0, 1, 1}, 1}}) {
    const auto n = static_cast<std::uint32_t>(c.block.size());
    // The block's length serves as both the image width and the horizontal factor, so the whole
    // row becomes one output pixel.
    auto r = reduce_image(bytes_image(1, n, 1, c.block), n, 1, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), std::vector<std::uint8_t>{c.expected});
  }
  // A factor larger than the image: one pixel, the average of all nine.
  auto all = reduce_image(bytes_image(1, 3, 3, {9, 9, 9, 9, 9, 9, 9, 9, 18}), 10, 10, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(bytes_of(*all), std::vector<std::uint8_t>{reference_avg(90, 9)});
}

TEST(PoolCpuGeometry, FactorsBeyondTheImageAverageTheWholeAxis) {
  // A factor beyond the image's side leaves one block along that axis: the
  // same result as the side plus one, however large the factor (block counts
  // such as 2^28 × 2^28 once overflowed the reciprocal's divisor). The side
  // itself is no reference: "F" sums a full block in another order.
  struct Source {
    DynamicImage image;
    Mode mode;
  };
  const Source sources[] = {
      {patterned(DynamicTag::ImageLuma8, 7, 5), "L"},      {patterned(DynamicTag::ImageLumaA8, 7, 5), "LA"},
      {patterned(DynamicTag::ImageRgb8, 7, 5), "RGB"},     {patterned(DynamicTag::ImageRgba8, 7, 5), "RGBA"},
      {patterned(DynamicTag::ImageRgba8, 7, 5), "RGBX"},   {patterned(DynamicTag::ImageRgba8, 7, 5), "CMYK"},
      {patterned(DynamicTag::ImageRgba8, 7, 5), "I"},      {patterned(DynamicTag::ImageRgba8, 7, 5), std::nullopt},
      {scalar_raster<float>(7, 5, spread_floats(35)), "F"},
      {patterned(DynamicTag::ImageLuma16, 7, 5), "I;16"}, {patterned(DynamicTag::ImageRgb32F, 7, 5), std::nullopt},
  };
  constexpr std::uint32_t MAX = 0xFFFFFFFF;
  const std::pair<std::uint32_t, std::uint32_t> factors[] = {
      {1u << 31, 1u << 31}, {1u << 28, 1u << 28}, {1u << 30, 1u << 26}, {MAX, MAX}, {1u << 31, 1},
      {1, 1u << 31},        {10, 10},             {7, 5},               {8, 2},     {MAX, 3}};
  for (const Source& s : sources) {
    for (auto [fx, fy] : factors) {
      // Factors are capped at the side plus one: on a 7 × 5 image {10, 10} is compared with {8,
      // 6}, and {MAX, 3} with {8, 3}. A factor that is already smaller, as in {7, 5}, stays as it
      // is.
      const std::uint32_t sx = std::min(fx, s.image.width() + 1);
      const std::uint32_t sy = std::min(fy, s.image.height() + 1);
      auto expected = op_geometry_reduce(s.image, ImageOp::Reduce{sx, sy}, s.mode);
      auto r = op_geometry_reduce(s.image, ImageOp::Reduce{fx, fy}, s.mode);
      ASSERT_TRUE(r && expected) << s.mode.value_or("-") << " " << fx << "x" << fy;
      EXPECT_EQ(r->width(), expected->width());
      EXPECT_EQ(r->height(), expected->height());
      EXPECT_EQ(bytes_of(*r), bytes_of(*expected)) << s.mode.value_or("-") << " " << fx << "x" << fy;
    }
  }
}

TEST(PoolCpuGeometry, ReduceWeightsStraightAlphaOnly) {
  // A fully transparent black pixel sits beside an opaque red one. Weighted by alpha, the black
  // adds nothing and red stays 255; averaged plainly, it pulls red down to (255 + 1) / 2 = 128.
  // Alpha averages to 128 in both cases.
  const DynamicImage image = bytes_image(4, 2, 1, {0, 0, 0, 0, 255, 0, 0, 255});
  struct Case {
    Mode mode;
    std::vector<std::uint8_t> expected;
  };
  for (const Case& c : {Case{std::nullopt, {255, 0, 0, 128}}, Case{"RGBA", {255, 0, 0, 128}},
                        Case{"RGBa", {128, 0, 0, 128}}, Case{"RGBX", {128, 0, 0, 128}}}) {
    auto r = op_geometry_reduce(image, ImageOp::Reduce{2, 1}, c.mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), c.expected);
  }
  const DynamicImage la = bytes_image(2, 2, 1, {0, 0, 255, 255});
  // Two-channel storage follows the same rule: only "LA" is weighted by alpha, while "La" and "PA"
  // average both bytes plainly.
  for (auto [mode, grey] : {std::pair<Mode, std::uint8_t>{"LA", 255}, {"La", 128}, {"PA", 128}}) {
    auto r = op_geometry_reduce(la, ImageOp::Reduce{2, 1}, mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{grey, 128}));
  }
}

TEST(PoolCpuGeometry, ScalarBlocksAverageInFloatingPoint) {
  // The means are -1.5 and 1.5, and the expected -2 and 2 show that the fraction is rounded, not
  // cut off towards zero.
  auto i = op_geometry_reduce(scalar_raster<std::int32_t>(4, 1, {-1, -2, 1, 2}), ImageOp::Reduce{2, 1}, "I");
  ASSERT_TRUE(i);
  EXPECT_EQ(scalars_of<std::int32_t>(*i), (std::vector<std::int32_t>{-2, 2}));

  auto f2 = op_geometry_reduce(scalar_raster<float>(2, 2, {1.0f, 2.0f, 3.0f, 4.5f}), ImageOp::Reduce{2, 2}, "F");
  ASSERT_TRUE(f2);
  EXPECT_EQ(scalars_of<float>(*f2), std::vector<float>{2.625f});
  // The full block sums to 7 and is multiplied by the double 1.0 / 3.0 before narrowing to float,
  // which the expected value repeats instead of dividing by 3. The edge block holds only 8 and 16
  // and averages to 12.
  auto f3 = op_geometry_reduce(scalar_raster<float>(5, 1, {1.0f, 2.0f, 4.0f, 8.0f, 16.0f}), ImageOp::Reduce{3, 1}, "F");
  ASSERT_TRUE(f3);
  EXPECT_EQ(scalars_of<float>(*f3), (std::vector<float>{static_cast<float>((1.0 / 3.0) * 7.0), 12.0f}));

  // The arguments after the image are the output width and height, then the two factors.
  // Three-byte pixels cannot hold a 32-bit scalar, so both functions return an error.
  auto wrong = reduce_f(patterned(DynamicTag::ImageRgb8, 2, 2), 1, 1, 2, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "F-mode thumbnail reduction requires four-byte scalar storage");
  auto wrong_i = reduce_i(patterned(DynamicTag::ImageRgb8, 2, 2), 1, 1, 2, 2);
  ASSERT_FALSE(wrong_i);
  EXPECT_EQ(wrong_i.error().text(), "I-mode thumbnail reduction requires four-byte scalar storage");
}

TEST(PoolCpuGeometry, ParallelReduceMatchesTheBlockReference) {
  // 520 × 520 pixels go through the pool; each output pixel is checked.
  const DynamicImage image = patterned(DynamicTag::ImageRgb8, 520, 520, 7);
  // 520 / 3 rounds up to 174 with a last block one column wide, while 520 / 4 is exactly 130. The
  // check thus covers short blocks on the right edge only.
  auto r = reduce_image(image, 3, 4, "RGB");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width(), 174u);
  ASSERT_EQ(r->height(), 130u);
  const auto src = image.as_bytes();
  const auto out = r->as_bytes();
  for (std::uint32_t y = 0; y < 130; ++y) {
    for (std::uint32_t x = 0; x < 174; ++x) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        std::uint64_t sum = 0, n = 0;
        for (std::uint32_t sy = y * 4; sy < std::min(y * 4 + 4, 520u); ++sy) {
          for (std::uint32_t sx = x * 3; sx < std::min(x * 3 + 3, 520u); ++sx, ++n) sum += src[(sy * 520 + sx) * 3 + ch];
        }
        ASSERT_EQ(out[(y * 174 + x) * 3 + ch], reference_avg(sum, n)) << x << "," << y;
      }
    }
  }
}

// Every pixel size and the factors whose blocks are summed by widths fixed
// at compile time (2, 3, 4) or known at run time, on sides that leave
// narrower blocks at the right and bottom edges, serially and on the pool.
TEST(PoolCpuGeometry, ReduceOfEveryPixelSizeAndFactorMatchesTheBlockReference) {
  struct Source {
    DynamicTag tag;
    const char* mode;  // plain averages: no straight alpha
    std::size_t c;
  };
  const Source sources[] = {{DynamicTag::ImageLuma8, "L", 1},
                            {DynamicTag::ImageLumaA8, "La", 2},
                            {DynamicTag::ImageRgb8, "RGB", 3},
                            {DynamicTag::ImageRgba8, "RGBX", 4}};
  const std::pair<std::uint32_t, std::uint32_t> factors[] = {{2, 2}, {2, 1}, {3, 2}, {4, 4}, {4, 3}, {5, 2}, {9, 7}};
  // 36 × 24 divides evenly by 2, 3 and 4, giving full blocks only for those factors, while 37 × 23
  // leaves remainders. 601 × 447 is the large case, with 268,647 pixels.
  const std::pair<std::uint32_t, std::uint32_t> sides[] = {{37, 23}, {36, 24}, {601, 447}};
  for (const Source& s : sources) {
    for (auto [w, h] : sides) {
      const DynamicImage image = patterned(s.tag, w, h, 3);
      const auto src = image.as_bytes();
      for (auto [fx, fy] : factors) {
        auto r = reduce_image(image, fx, fy, s.mode);
        ASSERT_TRUE(r);
        // Rounds up so that a partial block still gives a pixel: width 37 with factor 5 gives 41 /
        // 5 = 8, the last block holding columns 35 and 36.
        const std::uint32_t ow = (w + fx - 1) / fx;
        const std::uint32_t oh = (h + fy - 1) / fy;
        ASSERT_EQ(r->width(), ow);
        ASSERT_EQ(r->height(), oh);
        const auto out = r->as_bytes();
        for (std::uint32_t y = 0; y < oh; ++y) {
          for (std::uint32_t x = 0; x < ow; ++x) {
            for (std::size_t ch = 0; ch < s.c; ++ch) {
              std::uint64_t sum = 0, n = 0;
              // The limits stop at the image's edge and n counts the pixels really visited, so the
              // divisor matches a clipped block.
              for (std::uint32_t sy = y * fy; sy < std::min(y * fy + fy, h); ++sy) {
                for (std::uint32_t sx = x * fx; sx < std::min(x * fx + fx, w); ++sx, ++n) {
                  sum += src[(std::size_t{sy} * w + sx) * s.c + ch];
                }
              }
              ASSERT_EQ(out[(std::size_t{y} * ow + x) * s.c + ch], reference_avg(sum, n))
                  << s.mode << " " << w << "x" << h << " by " << fx << "x" << fy << " at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(PoolCpuGeometry, WideStorageReduceKeepsItsStorage) {
  auto r = reduce_image(patterned(DynamicTag::ImageRgba16, 5, 3), 2, 2, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), DynamicTag::ImageRgba16);
  EXPECT_EQ(r->width(), 3u);
  EXPECT_EQ(r->height(), 2u);
}

// ---------------------------------------------------------------------------
// Thumbnail

TEST(PoolCpuGeometry, ThumbnailPreReducesLargeSourcesFirst) {
  const DynamicImage image = patterned(DynamicTag::ImageRgb8, 1000, 800, 3);
  auto r = op_geometry_thumbnail(image, ImageOp::Thumbnail{ResampleFilter::Bicubic, 100, 80}, "RGB");
  ASSERT_TRUE(r);
  // The source is ten times the target on both axes, and half of that gives the factor 5.
  // Reduction leaves 200 × 160, still twice the target, for the bicubic filter to finish.
  auto reduced = reduce_image(image, 5, 5, "RGB");
  ASSERT_TRUE(reduced);
  ASSERT_EQ(reduced->width(), 200u);
  auto expected = ops::kvx_resize::resize_u8_box(*reduced, 100, 80, 0, 0, 200, 160, ResampleFilter::Bicubic,
                                                 std::string_view("RGB"), 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(bytes_of(*r), bytes_of(*expected));
}

TEST(PoolCpuGeometry, ThumbnailResamplesDirectlyWithoutAReducibleAxis) {
  // The source is eight times the target on both axes, so size alone would allow a factor of 4. It
  // is the filter or the mode that rules reduction out.
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 400, 40, 5);
  struct Case {
    ResampleFilter filter;
    Mode mode;
  };
  // Nearest, a "P" image and straight alpha are never pre-reduced.
  for (const Case& c : {Case{ResampleFilter::Nearest, "RGBa"}, Case{ResampleFilter::Bicubic, "P"},
                        Case{ResampleFilter::Bicubic, "RGBA"}}) {
    auto r = op_geometry_thumbnail(rgba, ImageOp::Thumbnail{c.filter, 50, 5}, c.mode);
    ASSERT_TRUE(r);
    // Palette indexes cannot be blended, so "P" is resampled with Nearest even though the request
    // says Bicubic.
    const ResampleFilter used = c.mode == Mode("P") ? ResampleFilter::Nearest : c.filter;
    auto direct = ops::kvx_resize::resize_u8(rgba, 50, 5, used, c.mode);
    ASSERT_TRUE(direct);
    EXPECT_EQ(bytes_of(*r), bytes_of(*direct));
  }
  // "RGBa" of the same size is pre-reduced, so it differs from a direct resize.
  auto pre = op_geometry_thumbnail(rgba, ImageOp::Thumbnail{ResampleFilter::Bicubic, 50, 5}, "RGBa");
  auto direct = ops::kvx_resize::resize_u8(rgba, 50, 5, ResampleFilter::Bicubic, std::string_view("RGBa"));
  ASSERT_TRUE(pre && direct);
  EXPECT_NE(bytes_of(*pre), bytes_of(*direct));
}

// Each axis is capped separately and the aspect ratio is not restored: 300 × 300 becomes 30 × 20,
// a plain copy here, and 10 × 300 becomes 10 × 20. A zero on either axis is an error, not an empty
// image.
TEST(PoolCpuGeometry, ThumbnailCapsTheTargetAtTheSourceSize) {
  const DynamicImage image = patterned(DynamicTag::ImageLuma8, 30, 20);
  auto same = op_geometry_thumbnail(image, ImageOp::Thumbnail{ResampleFilter::Bicubic, 300, 300}, "L");
  ASSERT_TRUE(same);
  EXPECT_EQ(bytes_of(*same), bytes_of(image));
  auto capped = op_geometry_thumbnail(image, ImageOp::Thumbnail{ResampleFilter::Bicubic, 10, 300}, "L");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->width(), 10u);
  EXPECT_EQ(capped->height(), 20u);
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}}) {
    auto r = op_geometry_thumbnail(image, ImageOp::Thumbnail{ResampleFilter::Bicubic, w, h}, "L");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "thumbnail size must be > 0");
  }
}

// A 40 × 8 source to 10 × 2 is four times the target on both axes, so the
// pre-reduction factor is trunc(4 × 0.5) = 2 (a reducing gap of 2), not 4:
// blocks of 2 × 2 give 20 × 4, and the window (0, 0, 20, 4) is resampled to
// the target in the image's own arithmetic ("I" by the integer box resampler,
// "F" by the float route of the box resampler).
TEST(PoolCpuGeometry, ThumbnailOfScalarImagesUsesTheirOwnArithmetic) {
  std::vector<std::int32_t> values(40 * 8);
  // The values run from -70000 to 249000, so they cross zero and exceed both 8 and 16 bits.
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<std::int32_t>(k) * 1000 - 70000;
  const DynamicImage ints = scalar_raster(40, 8, values);
  auto r = op_geometry_thumbnail(ints, ImageOp::Thumbnail{ResampleFilter::Bilinear, 10, 2}, "I");
  ASSERT_TRUE(r);
  auto reduced = reduce_i(ints, 20, 4, 2, 2);
  ASSERT_TRUE(reduced);
  auto expected = resize_i_box(*reduced, 10, 2, 0, 0, 20, 4, ResampleFilter::Bilinear);
  ASSERT_TRUE(expected);
  EXPECT_EQ(bytes_of(*r), bytes_of(*expected));

  std::vector<float> floats(40 * 8);
  for (std::size_t k = 0; k < floats.size(); ++k) floats[k] = static_cast<float>(k) * 0.37f - 40.0f;
  const DynamicImage fl = scalar_raster(40, 8, floats);
  auto rf = op_geometry_thumbnail(fl, ImageOp::Thumbnail{ResampleFilter::Bilinear, 10, 2}, "F");
  ASSERT_TRUE(rf);
  auto reduced_f = reduce_f(fl, 20, 4, 2, 2);
  ASSERT_TRUE(reduced_f);
  auto expected_f = ops::kvx_resize::resize_u8_box(*reduced_f, 10, 2, 0, 0, 20, 4, ResampleFilter::Bilinear,
                                                   std::string_view("F"), 0);
  ASSERT_TRUE(expected_f);
  EXPECT_EQ(bytes_of(*rf), bytes_of(*expected_f));
  // The float route keeps the values in range: a linear ramp stays inside
  // the source's extremes (raw bytes resampled as 8-bit channels would not).
  for (float v : scalars_of<float>(*rf)) {
    // Bilinear weights are never negative, so the output cannot leave the source's range of -40 to
    // 319 × 0.37 - 40 = 78.03; the extra 0.01 allows for float rounding.
    EXPECT_GE(v, -40.01f);
    EXPECT_LE(v, 319.0f * 0.37f - 40.0f + 0.01f);
  }
}
