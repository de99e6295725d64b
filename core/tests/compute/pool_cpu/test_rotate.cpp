// Cases are written as designated initialisers that name only what differs
// from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/rotate.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// The arguments of one rotation; the defaults describe a nearest turn by 0 degrees that keeps the
// canvas. fill is packed with the first channel in the low byte and alpha in the high one, so
// 0x80646464 is (100, 100, 100, 128). center and translate are x, y in pixels.
struct Turn {
  double angle = 0.0;
  ResampleFilter filter = ResampleFilter::Nearest;
  bool expand = false;
  OptionalColor fill;
  std::optional<std::array<double, 2>> center;
  std::optional<std::array<double, 2>> translate;
};

// mode separates images that share a storage type, such as "RGBA" from "RGBa" or "P" from "L".
// Without it the operation has only the storage type to go by.
ExecutorResult rotate(const DynamicImage& in, const Turn& t, ModeName mode = std::nullopt) {
  ImageOp::Rotate r;
  r.resample = t.filter;
  r.expand = t.expand;
  r.fillcolor = t.fill;
  // Derived from the filter so that the two fields cannot contradict each other.
  r.nearest = t.filter == ResampleFilter::Nearest;
  r.angle = t.angle;
  r.center = t.center;
  r.translate = t.translate;
  return op_geometry_rotate(in, ImageOp(r), mode);
}

// Throws instead of recording a failure, as there is no image to go on with; gtest reports the
// exception as a failure of the running test.
DynamicImage rotate_ok(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Any other storage gives an empty vector, so a comparison with expected samples fails instead of
// reading through a null pointer.
std::vector<std::uint16_t> samples16(const DynamicImage& im) {
  const auto* b = im.get_if<raster::L16Buffer>();
  if (b == nullptr) return {};
  return {b->samples().begin(), b->samples().end()};
}

// v must not hold more than w × h values, because std::copy does not check the end of the target.
// Fewer values leave the rest zero.
DynamicImage l16(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> v) {
  raster::L16Buffer b = raster::L16Buffer::zeroed(w, h);
  std::copy(v.begin(), v.end(), b.samples_mut().begin());
  return b;
}

// A four-byte "I" or "F" image from its values.
template <class T>
DynamicImage scalar_image(std::uint32_t w, std::uint32_t h, std::vector<T> v) {
  std::vector<std::uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes_image(4, w, h, bytes);
}
// i counts pixels, not bytes. Copying the four bytes out avoids reading a T through a pointer that
// may not be aligned for it.
template <class T>
T scalar_at(const DynamicImage& im, std::size_t i) {
  T v;
  std::memcpy(&v, im.as_bytes().data() + i * 4, 4);
  return v;
}

}  // namespace

TEST(PoolCpuRotate, RefusesAnotherKind) {
  auto r = op_geometry_rotate(zeroed(DynamicTag::ImageLuma8, 2, 2), ImageOp(ImageOp::Flip{}), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "expected Rotate op");
}

TEST(PoolCpuRotate, ExpandedSizesFollowTheRoundedMatrix) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 100, 50);
  // At 45 degrees the corners reach 53.03 either side of the centre (50, 25). In x that is -3.03
  // to 103.03, widened to -4 and 104, hence 108 and not the 107 that rounding up the plain extent
  // of 106.07 would give.
  for (auto [angle, w, h] : {std::tuple{45.0, 108u, 108u}, std::tuple{30.0, 112u, 94u}}) {
    for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear}) {
      const DynamicImage out = rotate_ok(rotate(in, {.angle = angle, .filter = f, .expand = true}));
      EXPECT_EQ(out.width(), w) << angle;
      EXPECT_EQ(out.height(), h) << angle;
    }
  }
  const RotateCoefficients k = rotate_coefficients(100, 50, 45.0, true, std::nullopt, std::nullopt);
  // The coefficients carry 15 decimals, and a and b differ in size in the last one. The exact
  // comparison pins that rounding, since the expanded size depends on it.
  EXPECT_EQ(k.a, 0.707106781186548);
  EXPECT_EQ(k.b, -0.707106781186547);
}

TEST(PoolCpuRotate, WholeTurnsCopyAndMinusNinetyIsTwoSeventy) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 7, 5);
  // Bicubic is asked for, but a whole turn has to return the exact pixels.
  for (double a : {0.0, 360.0, -360.0, 720.0}) {
    EXPECT_TRUE(rotate_ok(rotate(in, {.angle = a, .filter = ResampleFilter::Bicubic})) == in) << a;
  }
  // Quarter and half turns must equal the raster's own pixel permutations. A half turn keeps the
  // canvas size, so it needs no expand.
  const DynamicImage m90 = rotate_ok(rotate(in, {.angle = -90.0, .expand = true}));
  EXPECT_TRUE(m90 == rotate_ok(rotate(in, {.angle = 270.0, .expand = true})));
  EXPECT_TRUE(m90 == in.rotate270());
  EXPECT_TRUE(rotate_ok(rotate(in, {.angle = 90.0, .expand = true})) == in.rotate90());
  EXPECT_TRUE(rotate_ok(rotate(in, {.angle = 180.0})) == in.rotate180());
}

// A square turned by a quarter fits its own canvas exactly, so expand has nothing to change.
TEST(PoolCpuRotate, QuarterTurnOfASquareIgnoresExpand) {
  const DynamicImage in = patterned(DynamicTag::ImageLumaA8, 6, 6);
  const DynamicImage plain = rotate_ok(rotate(in, {.angle = 90.0}));
  EXPECT_TRUE(plain == rotate_ok(rotate(in, {.angle = 90.0, .expand = true})));
  EXPECT_TRUE(plain == in.rotate90());
}

TEST(PoolCpuRotate, QuarterTurnOfARectangleWithoutExpandKeepsTheSizeAndFills) {
  // 4 × 2 turned a quarter about its centre: the middle two columns hold
  // the turned content, the outer columns the fill.
  const DynamicImage in = bytes_image(1, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  const DynamicImage out = rotate_ok(rotate(in, {.angle = 90.0, .fill = 99u}));
  // The complete turn would be 4 8 / 3 7 / 2 6 / 1 5, two wide and four high. The canvas has only
  // two rows, so the middle pair 3 7 / 2 6 stays and the rest is cut off.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{99, 3, 7, 99, 99, 2, 6, 99}));
}

TEST(PoolCpuRotate, TranslationShiftsAndCentreDisablesShortcuts) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 20, 3);
  // An angle of 0 with a translation must not be treated as a plain copy. The content moves right,
  // so output column x shows source column x - 10.
  const DynamicImage out = rotate_ok(rotate(in, {.angle = 0.0, .fill = 7u, .translate = std::array{10.0, 0.0}}));
  const auto src = bytes_of(in);
  const auto dst = bytes_of(out);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      // The test x < 10 comes first, so the unsigned x - 10 is never evaluated below zero.
      EXPECT_EQ(dst[y * 20 + x], x < 10 ? 7 : src[y * 20 + x - 10]) << x << "," << y;
    }
  }
  // 180 degrees about the default centre given explicitly takes the general
  // turn, whose nearest samples agree with the permutation.
  const DynamicImage sq = patterned(DynamicTag::ImageRgb8, 9, 9);
  EXPECT_TRUE(rotate_ok(rotate(sq, {.angle = 180.0, .center = std::array{4.5, 4.5}})) == sq.rotate180());
}

TEST(PoolCpuRotate, BilinearTruncatesAndClampsAtTheEdge) {
  // Half a pixel to the right: output 1 lies midway between 0 and 255.
  const DynamicImage in = bytes_image(1, 2, 1, {0, 255});
  const DynamicImage out = rotate_ok(rotate(in, {.angle = 0.0, .filter = ResampleFilter::Bilinear,
                                          .translate = std::array{0.5, 0.0}}));
  // Output 0 samples at 0.5 - 0.5 = 0.0, still inside the image, and its missing left neighbour is
  // clamped to column 0 instead of being filled. Output 1 is 127.5, cut to 127.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0, 127}));
}

// Straight alpha is turned premultiplied, but the fill is the caller's
// colour: it was never premultiplied, so it is not un-premultiplied either
// ((100, 100, 100, 128) would otherwise come back as 199, 199, 199, 128).
TEST(PoolCpuRotate, StraightAlphaFillIsUsedAsGiven) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 4, 4);
  for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
    const DynamicImage out = rotate_ok(rotate(in, {.angle = 45.0, .filter = f, .fill = 0x80646464u}, std::string_view("RGBA")));
    const auto b = bytes_of(out);
    // The first pixel's centre lies 1.5 × √2 = 2.12 from the middle of the image. Turned by 45
    // degrees it falls beyond the half width of 2, so it shows only the fill.
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 4)), (std::vector<std::uint8_t>{100, 100, 100, 128}));
  }
  // Sampled pixels still come back straight: a half-transparent image turned
  // by a whole turn about a shifted centre keeps its colour.
  const DynamicImage half = bytes_image(4, 2, 2, {200, 10, 30, 128, 200, 10, 30, 128, 200, 10, 30, 128, 200, 10, 30, 128});
  const DynamicImage same =
      rotate_ok(rotate(half, {.angle = 0.0, .filter = ResampleFilter::Bilinear, .translate = std::array{0.25, 0.0}},
                std::string_view("RGBA")));
  const auto s = bytes_of(same);
  // Bytes 4 to 7 are the second pixel, mixed from two equal neighbours. The loss of one level
  // comes from the 8-bit premultiplied step: 200 × 128 / 255 gives 100, and 100 × 255 / 128 =
  // 199.2 is cut to 199.
  EXPECT_EQ((std::vector<std::uint8_t>(s.begin() + 4, s.begin() + 8)), (std::vector<std::uint8_t>{199, 9, 29, 128}));
  // With a premultiplied mode the fill stays as given.
  const DynamicImage pm = rotate_ok(rotate(in, {.angle = 45.0, .filter = ResampleFilter::Bilinear, .fill = 0x80646464u},
                                    std::string_view("RGBa")));
  const auto pb = bytes_of(pm);
  EXPECT_EQ((std::vector<std::uint8_t>(pb.begin(), pb.begin() + 4)), (std::vector<std::uint8_t>{100, 100, 100, 128}));
}

TEST(PoolCpuRotate, TwoChannelFillIsGreyAndAlphaOnEveryPath) {
  const DynamicImage in = patterned(DynamicTag::ImageLumaA8, 4, 4);
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bicubic}) {
    // (grey 50, alpha 255) as the builder packs it for "LA": 50, 50, 50, 255.
    const DynamicImage out = rotate_ok(rotate(in, {.angle = 45.0, .filter = f, .fill = 0xFF323232u}, std::string_view("LA")));
    EXPECT_EQ(bytes_of(out)[0], 50);
    // Alpha comes from the top byte of the packed fill. Taking the first two bytes in order would
    // give 50 here.
    EXPECT_EQ(bytes_of(out)[1], 255);
  }
}

TEST(PoolCpuRotate, PaletteAndBilevelImagesAreSampledNearest) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 9, 7);
  const DynamicImage nearest = rotate_ok(rotate(in, {.angle = 33.0}));
  // Palette entries are indices, and a blend of two indices names an unrelated colour, so the
  // requested filter is ignored for these modes.
  for (std::string_view mode : {"P", "1"}) {
    EXPECT_TRUE(rotate_ok(rotate(in, {.angle = 33.0, .filter = ResampleFilter::Bicubic}, mode)) == nearest) << mode;
  }
  // Shows that bicubic does change this image; otherwise the equalities above would prove nothing.
  EXPECT_FALSE(rotate_ok(rotate(in, {.angle = 33.0, .filter = ResampleFilter::Bicubic}, std::string_view("L"))) == nearest);
}

TEST(PoolCpuRotate, SixteenBitGreyKeepsItsSamplesWhenInterpolated) {
  // 258 is 0x0102 and 772 is 0x0304: both bytes matter, so a path that drops to 8 bits would show.
  const DynamicImage in = l16(2, 1, {258, 772});
  // This is the default centre, given explicitly so that the turn is really interpolated instead
  // of taking the copy for whole turns.
  const Turn identity{.angle = 0.0, .filter = ResampleFilter::Bilinear, .center = std::array{1.0, 0.5}};
  EXPECT_EQ(samples16(rotate_ok(rotate(in, identity, std::string_view("I;16")))), (std::vector<std::uint16_t>{258, 772}));
  const Turn half{.angle = 0.0, .filter = ResampleFilter::Bilinear, .translate = std::array{0.5, 0.0}};
  // Sample 1 lies midway: (258 + 772) / 2 = 515.
  EXPECT_EQ(samples16(rotate_ok(rotate(in, half, std::string_view("I;16")))), (std::vector<std::uint16_t>{258, 515}));
  // Nearest copies samples; outside samples are the fill's low 16 bits.
  const DynamicImage square = l16(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(samples16(rotate_ok(rotate(square, {.angle = 45.0, .fill = 0x1234u})))[4], 5);
  // A shift of 100 pixels moves the 3 × 3 image off its canvas, so all nine samples are fill.
  const DynamicImage away = rotate_ok(rotate(square, {.angle = 45.0, .fill = 0x1234u, .translate = std::array{100.0, 0.0}}));
  EXPECT_EQ(samples16(away), std::vector<std::uint16_t>(9, 0x1234));
}

TEST(PoolCpuRotate, ScalarModesInterpolateTheirValues) {
  const Turn half{.angle = 0.0, .filter = ResampleFilter::Bilinear, .translate = std::array{0.5, 0.0}};
  // Integer results are cut toward zero: 1.5 gives 1, and -1.5 gives -1 rather than -2. The F
  // image keeps 1.5.
  EXPECT_EQ(scalar_at<std::int32_t>(rotate_ok(rotate(scalar_image<std::int32_t>(2, 1, {1, 2}), half, std::string_view("I"))), 1), 1);
  EXPECT_EQ(scalar_at<std::int32_t>(rotate_ok(rotate(scalar_image<std::int32_t>(2, 1, {-1, -2}), half, std::string_view("I"))), 1),
            -1);
  EXPECT_EQ(scalar_at<float>(rotate_ok(rotate(scalar_image<float>(2, 1, {1.0f, 2.0f}), half, std::string_view("F"))), 1), 1.5f);
  // Outside pixels take the fill's 32 bits as the value.
  const Turn turned{.angle = 45.0, .filter = ResampleFilter::Bicubic, .fill = 0xFFFFFFFFu,
                    .translate = std::array{100.0, 0.0}};
  // The image is shifted out of view, and 0xFFFFFFFF read as an int32 is -1.
  EXPECT_EQ(scalar_at<std::int32_t>(rotate_ok(rotate(scalar_image<std::int32_t>(3, 3, std::vector<std::int32_t>(9, 5)), turned,
                                              std::string_view("I"))),
                                    0),
            -1);
}

TEST(PoolCpuRotate, ResampledTurnRefusesAnOversizedCanvas) {
  // A 1 × 65536 column turned by 45 degrees with expand needs 46342 × 46342
  // pixels, beyond the limit.
  const DynamicImage in = zeroed(DynamicTag::ImageLuma8, 1, 65536);
  // The source has only 65536 pixels, so the limit must be applied to the output canvas. Its pixel
  // count, 2147580964, is also just beyond a signed 32-bit integer.
  auto r = rotate(in, {.angle = 45.0, .expand = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
}

TEST(PoolCpuRotate, SerialAndParallelRowsAgree) {
  // 511 × 512 stays on the calling thread, 512 × 512 goes to the pool; the
  // shared top-left region is turned identically about the same centre.
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear}) {
    const DynamicImage big = patterned(DynamicTag::ImageRgb8, 512, 512, 3);
    const DynamicImage small = big.crop(0, 0, 511, 512);
    // The centre is given because the default ones would differ between the two widths, 256
    // against 255.5.
    const Turn t{.angle = 17.0, .filter = f, .center = std::array{200.0, 200.0}};
    const DynamicImage a = rotate_ok(rotate(big, t));
    const DynamicImage b = rotate_ok(rotate(small, t));
    // Rows far from the right edge see the same source pixels.
    for (std::size_t y = 0; y < 512; y += 37) {
      // The farthest source column read is about 200 + 99.5 × 0.956 + 281.5 × 0.292 = 378, well
      // short of column 511, which only the wider image has. Pixels are compared one by one
      // because the row lengths differ.
      for (std::size_t x = 0; x < 300; ++x) {
        ASSERT_EQ(std::memcmp(a.as_bytes().data() + (y * 512 + x) * 3, b.as_bytes().data() + (y * 511 + x) * 3, 3), 0)
            << x << "," << y;
      }
    }
  }
}

TEST(PoolCpuRotate, SixteenBitColourTurnsThroughItsEightBitForm) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb16, 5, 4);
  // An interpolated turn returns 8-bit storage, whereas the quarter turn below only moves pixels
  // and keeps all 16 bits.
  const DynamicImage out = rotate_ok(rotate(in, {.angle = 30.0, .filter = ResampleFilter::Bilinear}));
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(out.width(), 5u);
  EXPECT_TRUE(rotate_ok(rotate(in, {.angle = 90.0, .expand = true})) == in.rotate90());
}
