// Cases are written as designated initialisers that name only what differs
// from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "compute/pool_cpu/ops/transform.hpp"
#include "pool_cpu_fixtures.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// Describes one call: `w` and `h` are the output size, and `data` holds the coefficients in the
// layout that `method` expects. An untouched value means affine, nearest and a fill of 0.
struct TransformParams {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TransformMethod method = TransformMethod::Affine;
  std::vector<double> data;
  ResampleFilter filter = ResampleFilter::Nearest;
  // Packed with the first channel in the lowest byte: 0x00090807 fills an RGB pixel with 7, 8, 9.
  OptionalColor fill = 0u;
  bool zero_outside = false;
  std::optional<std::uint8_t> level;
};

// Builds the op from scratch on each call and copies the coefficients into shared storage, so a
// test can change one field of its params and run them again.
ExecutorResult transform(const DynamicImage& in, const TransformParams& s, ModeName mode = std::nullopt) {
  ImageOp::Transform t;
  t.resample = s.filter;
  t.method = s.method;
  t.fillcolor = s.fill;
  t.fill = s.zero_outside ? 1 : 0;
  t.fill_level = s.level;
  t.width = s.w;
  t.height = s.h;
  t.data = std::make_shared<const std::vector<double>>(s.data);
  return op_effects_transform(in, ImageOp(t), mode);
}

// Throws on an error because gtest's ASSERT macros cannot be used in a function that returns a
// value; the exception fails the calling test with the error's text.
DynamicImage transform_ok(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Affine coefficients (a, b, c, d, e, f): the output point (x, y) reads the source at (a x + b y +
// c, d x + e y + f), with points taken at pixel centres.
const std::vector<double> IDENTITY = {1, 0, 0, 0, 1, 0};

// One mesh element: output box, then the quad (upper left, lower left,
// lower right, upper right).
std::vector<double> element(double bx0, double by0, double bx1, double by1, double sx0, double sx1, double sy0,
                            double sy1) {
  // Twelve numbers: four for the box, then four corner pairs. The source region is an upright
  // rectangle, sx0 to sx1 by sy0 to sy1.
  return {bx0, by0, bx1, by1, sx0, sy0, sx0, sy1, sx1, sy1, sx1, sy0};
}

// Lays each 32-bit value over the four bytes of one pixel, which is how the scalar modes store
// their samples. T must be four bytes wide and `v` must hold w × h values.
template <class T>
DynamicImage scalar_buffer(std::uint32_t w, std::uint32_t h, std::vector<T> v) {
  std::vector<std::uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes_image(4, w, h, bytes);
}
template <class T>
T scalar_sample(const DynamicImage& im, std::size_t i) {
  T v;
  // Copied out rather than read through a cast pointer, which would break the alignment and
  // aliasing rules.
  std::memcpy(&v, im.as_bytes().data() + i * 4, 4);
  return v;
}

// `v` must not hold more than w × h samples, since the copy is bounded by `v` and not by the
// buffer.
DynamicImage l16_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> v) {
  raster::L16Buffer b = raster::L16Buffer::zeroed(w, h);
  std::copy(v.begin(), v.end(), b.samples_mut().begin());
  return b;
}
// Only for images that hold an L16 buffer.
std::vector<std::uint16_t> samples16_of(const DynamicImage& im) {
  const auto& s = im.get_if<raster::L16Buffer>()->samples();
  return {s.begin(), s.end()};
}

}  // namespace

TEST(PoolCpuTransform, RefusesAnotherKind) {
  auto r = op_effects_transform(zeroed(DynamicTag::ImageLuma8, 2, 2), ImageOp(ImageOp::Flip{}), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "expected Transform op");
}

TEST(PoolCpuTransform, IdentityCopiesWithEveryFilter) {
  for (DynamicTag tag : BYTE_TAGS) {
    const DynamicImage in = patterned(tag, 6, 5);
    for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
      // Modes with premultiplied or padding alpha keep it out of the
      // arithmetic, so bilinear and bicubic give the samples back exactly
      // (fractions 0).
      const ModeName mode = tag == DynamicTag::ImageRgba8   ? ModeName("RGBX")
                            : tag == DynamicTag::ImageLumaA8 ? ModeName("La")
                                                             : std::nullopt;
      // Output centre x + 0.5 maps to source centre x + 0.5, so no neighbour gets any weight and
      // the whole image must compare equal.
      EXPECT_TRUE(transform_ok(transform(in, {.w = 6, .h = 5, .data = IDENTITY, .filter = f}, mode)) == in)
          << int(tag) << " " << int(f);
    }
  }
}

// Centres decide which pixels are taken: output x = 0 reads 2 × 0.5 = 1.0, source column 1, and y
// = 0 likewise reads row 1. The columns are therefore 1, 3, 5, 7 of the second row, not 0, 2, 4, 6
// of the first.
TEST(PoolCpuTransform, ScaledAffineNearestTakesEveryOtherColumn) {
  const DynamicImage in = bytes_image(1, 8, 2, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17});
  const DynamicImage out = transform_ok(transform(in, {.w = 4, .h = 1, .data = {2, 0, 0, 0, 2, 0}}));
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{11, 13, 15, 17}));
}

// Only output pixel (0, 0) falls inside the 1 × 1 source; the other three take the fill.
TEST(PoolCpuTransform, LargerOutputGetsTheFillRightAndBelow) {
  const DynamicImage in = bytes_image(3, 1, 1, {1, 2, 3});
  const DynamicImage out = transform_ok(transform(in, {.w = 2, .h = 2, .data = IDENTITY, .fill = 0x00090807u}));
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{1, 2, 3, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
}

TEST(PoolCpuTransform, FixedPointRouteMatchesSixteenDotSixteen) {
  // (0, 1, 0, 1, 0, 0): output (x, y) shows source (y, x), every storage.
  for (DynamicTag tag : BYTE_TAGS) {
    const DynamicImage in = patterned(tag, 3, 2);
    const DynamicImage out = transform_ok(transform(in, {.w = 2, .h = 3, .data = {0, 1, 0, 1, 0, 0}}));
    const std::size_t b = in.bytes_per_pixel();
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 2; ++x) {
        // Output (x, y) is compared with the input pixel in row x, column y, hence x × 3 + y with
        // the input's width of 3.
        EXPECT_EQ(std::memcmp(out.as_bytes().data() + (y * 2 + x) * b, in.as_bytes().data() + (x * 3 + y) * b, b), 0);
      }
    }
  }
  // An empty output is refused on the fixed-point route only.
  const DynamicImage grey = patterned(DynamicTag::ImageLuma8, 3, 2);
  auto empty = transform(grey, {.w = 0, .h = 3, .data = {0, 1, 0, 1, 0, 0}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "image dimensions cannot be zero: 0×3");
  // The identity has no cross terms (b and d are 0), so it takes the other route, where a width of
  // 0 gives an empty image instead of an error.
  EXPECT_EQ(transform_ok(transform(grey, {.w = 0, .h = 3, .data = IDENTITY})).width(), 0u);
}

// Perspective takes eight numbers; the last two, g and h, form the denominator g x + h y + 1. With
// both 0 it is 1 everywhere, and the result must equal the affine one byte for byte.
TEST(PoolCpuTransform, PerspectiveWithoutDenominatorTermsIsAffine) {
  const std::vector<double> m = {0.9, 0.2, 1.5, -0.1, 1.1, 0.25};
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 9, 7);
  for (ResampleFilter f : {ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
    const DynamicImage affine = transform_ok(transform(in, {.w = 9, .h = 7, .data = m, .filter = f}));
    std::vector<double> p = m;
    p.push_back(0);
    p.push_back(0);
    EXPECT_TRUE(transform_ok(transform(in, {.w = 9, .h = 7, .method = TransformMethod::Perspective, .data = p, .filter = f})) ==
                affine);
  }
  // A zero denominator at the first pixel gives the fill there.
  const DynamicImage grey = bytes_image(1, 2, 1, {50, 60});
  // With g = -2 the denominator at the first centre is -2 × 0.5 + 1 = 0. No source point exists
  // there, so the pixel must get the fill 9 instead of a read at an infinite position.
  const DynamicImage out = transform_ok(transform(
      grey, {.w = 2, .h = 1, .method = TransformMethod::Perspective, .data = {1, 0, 0, 0, 1, 0, -2, 0}, .fill = 9u}));
  EXPECT_EQ(bytes_of(out)[0], 9);
}

// Four output pixels span source x from 0 to 2, a step of 0.5. The centres fall at 0.25, 0.75,
// 1.25 and 1.75, which are source pixels 0, 0, 1, 1.
TEST(PoolCpuTransform, QuadStretchesItsCornersOverTheOutput) {
  // The quad of the left half of a 4 × 1 source over a 4 × 1 output: each
  // source pixel twice.
  const DynamicImage in = bytes_image(1, 4, 1, {10, 20, 30, 40});
  const DynamicImage out =
      transform_ok(transform(in, {.w = 4, .h = 1, .method = TransformMethod::Quad, .data = {0, 0, 0, 1, 2, 1, 2, 0}}));
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{10, 10, 20, 20}));
}

TEST(PoolCpuTransform, MeshElementsOverwriteInOrder) {
  const DynamicImage in = bytes_image(1, 4, 1, {10, 20, 30, 40});
  std::vector<double> mesh = element(0, 0, 4, 1, 0, 4, 0, 1);
  const auto second = element(2, 0, 4, 1, 0, 2, 0, 1);  // pixels 2 and 3 show source 0 and 1
  mesh.insert(mesh.end(), second.begin(), second.end());
  const auto empty = element(3, 0, 3, 1, 0, 4, 0, 1);  // no width: changes nothing
  mesh.insert(mesh.end(), empty.begin(), empty.end());
  mesh.push_back(1.0);  // a remainder of fewer than 12 numbers is ignored
  const TransformParams params{.w = 6, .h = 1, .method = TransformMethod::Mesh, .data = mesh, .fill = 5u};
  // The first element writes 10 20 30 40 and the second replaces the last two with 10 20. Pixels 4
  // and 5 lie in no box and keep the fill.
  EXPECT_EQ(bytes_of(transform_ok(transform(in, params))), (std::vector<std::uint8_t>{10, 20, 10, 20, 5, 5}));

  // A later element whose points fall outside: zeros with the fill flag,
  // the earlier element's pixels otherwise.
  std::vector<double> outside = element(0, 0, 4, 1, 0, 4, 0, 1);
  // Source x from 10 to 12 lies beyond the 4-pixel source, so both pixels of this box have nothing
  // to read.
  const auto away = element(2, 0, 4, 1, 10, 12, 0, 1);
  outside.insert(outside.end(), away.begin(), away.end());
  TransformParams s2{.w = 4, .h = 1, .method = TransformMethod::Mesh, .data = outside, .fill = 5u};
  EXPECT_EQ(bytes_of(transform_ok(transform(in, s2))), (std::vector<std::uint8_t>{10, 20, 30, 40}));
  s2.zero_outside = true;
  EXPECT_EQ(bytes_of(transform_ok(transform(in, s2))), (std::vector<std::uint8_t>{10, 20, 0, 0}));

  // A box reaching left of the output is clipped, its quad evaluated from
  // the clipped corner.
  const TransformParams clipped{.w = 2, .h = 1, .method = TransformMethod::Mesh, .data = element(-2, 0, 2, 1, 0, 4, 0, 1)};
  // The step still comes from the unclipped width, 4 source pixels over 4 output pixels, but
  // counting starts at output 0. That gives source 0 and 1, not 2 and 3.
  EXPECT_EQ(bytes_of(transform_ok(transform(in, clipped))), (std::vector<std::uint8_t>{10, 20}));
  // The mesh route refuses an empty output.
  EXPECT_FALSE(transform(in, {.w = 0, .h = 1, .method = TransformMethod::Mesh, .data = mesh}));
}

TEST(PoolCpuTransform, StraightAlphaIsInterpolatedPremultiplied) {
  // A transparent red neighbour does not bleed into the opaque grey.
  const DynamicImage in = bytes_image(4, 2, 1, {255, 0, 0, 0, 100, 100, 100, 255});
  // The offset 0.5 puts the sample halfway between the two pixels. Premultiplied, the red pixel
  // counts as 0, so the blend is colour 50 and alpha 127, and 50 × 255 / 127 gives back 100.
  // Blending straight values would give a red of 177.
  const DynamicImage out =
      transform_ok(transform(in, {.w = 1, .h = 1, .data = {1, 0, 0.5, 0, 1, 0}, .filter = ResampleFilter::Bilinear}));
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{100, 100, 100, 127}));
  // The fill is the caller's colour as given, never un-premultiplied.
  const DynamicImage la = patterned(DynamicTag::ImageLumaA8, 2, 2);
  // The offset 50 lies outside the 2-pixel source. The fill 0x80C8 is grey 0xC8 = 200 with alpha
  // 0x80 = 128; dividing by that alpha would push the grey to 255.
  const DynamicImage filled = transform_ok(transform(
      la, {.w = 1, .h = 1, .data = {1, 0, 50, 0, 1, 0}, .filter = ResampleFilter::Bilinear, .fill = 0x80C8u},
      std::string_view("LA")));
  EXPECT_EQ(bytes_of(filled), (std::vector<std::uint8_t>{200, 128}));
}

TEST(PoolCpuTransform, PaletteIndexFillAndNearestPaletteAffine) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 4, 4);
  // The offset 10 is past the width of 4, so both pixels are outside and take the palette index
  // instead of the default fill 0.
  const DynamicImage out = transform_ok(transform(in, {.w = 2, .h = 1, .data = {1, 0, 10, 0, 1, 0}, .level = 7}));
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{7, 7}));
  const TransformParams shifted{.w = 4, .h = 4, .data = {1, 0, 0.6, 0, 1, 0.2}, .filter = ResampleFilter::Bilinear};
  TransformParams nearest = shifted;
  nearest.filter = ResampleFilter::Nearest;
  // Palette indices cannot be averaged, so in mode "P" a bilinear request must give what nearest
  // gives.
  EXPECT_TRUE(transform_ok(transform(in, shifted, std::string_view("P"))) == transform_ok(transform(in, nearest)));
}

TEST(PoolCpuTransform, ScalarModesTruncateOrKeepTheirValues) {
  // One output pixel halfway between the first two samples, so linear weights are 0.5 each.
  const TransformParams half{.w = 1, .h = 1, .data = {1, 0, 0.5, 0, 1, 0}, .filter = ResampleFilter::Bilinear};
  EXPECT_EQ(scalar_sample<std::int32_t>(transform_ok(transform(scalar_buffer<std::int32_t>(2, 1, {1, 2}), half, std::string_view("I"))), 0), 1);
  // The mean -1.5 goes toward zero to -1; rounding down would give -2.
  EXPECT_EQ(scalar_sample<std::int32_t>(transform_ok(transform(scalar_buffer<std::int32_t>(2, 1, {-1, -2}), half, std::string_view("I"))), 0),
            -1);
  EXPECT_EQ(scalar_sample<float>(transform_ok(transform(scalar_buffer<float>(2, 1, {1.0f, 2.0f}), half, std::string_view("F"))), 0),
            1.5f);
  // Cubic overshoot saturates for "I" and is kept for "F".
  const TransformParams cubic{.w = 1, .h = 1, .data = {1, 0, 1.5, 0, 1, 0}, .filter = ResampleFilter::Bicubic};
  // The overshoot passes the largest 32-bit integer, and converting such a value without a clamp
  // is undefined in C++.
  EXPECT_EQ(scalar_sample<std::int32_t>(transform_ok(transform(scalar_buffer<std::int32_t>(4, 1, {0, 2147483647, 2147483647, 0}), cubic,
                                                 std::string_view("I"))),
                                    0),
            2147483647);
  EXPECT_GT(scalar_sample<float>(transform_ok(transform(scalar_buffer<float>(4, 1, {0, 1, 1, 0}), cubic, std::string_view("F"))), 0),
            1.0f);
  // Nearest copies the four bytes whole.
  const DynamicImage ints = scalar_buffer<std::int32_t>(2, 1, {-7, 123456789});
  // 123456789 has no exact single-precision value, so a detour through float would show up here.
  EXPECT_TRUE(transform_ok(transform(ints, {.w = 2, .h = 1, .data = IDENTITY}, std::string_view("I"))) == ints);
  // Scalar routes need four-byte storage.
  auto wrong = transform(zeroed(DynamicTag::ImageLuma8, 2, 2), half, std::string_view("F"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "F affine transform requires four-byte storage");
}

// No bytes may be mixed across the two halves of a sample: interpolation has to work on whole
// 16-bit values.
TEST(PoolCpuTransform, SixteenBitGreyKeepsItsSamples) {
  const DynamicImage in = l16_image(2, 1, {0x1234, 0x5678});
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
    EXPECT_EQ(samples16_of(transform_ok(transform(in, {.w = 2, .h = 1, .data = IDENTITY, .filter = f}, std::string_view("I;16")))),
              (std::vector<std::uint16_t>{0x1234, 0x5678}));
  }
  const DynamicImage half = transform_ok(transform(
      in, {.w = 2, .h = 1, .data = {1, 0, 0.5, 0, 1, 0}, .filter = ResampleFilter::Bilinear, .fill = 0xABCDu}));
  // The first pixel is the mean of both samples, 0x3456. The second samples at 1.5 + 0.5 = 2.0,
  // which is already outside a width of 2, so it takes the low 16 bits of the fill.
  EXPECT_EQ(samples16_of(half), (std::vector<std::uint16_t>{(0x1234 + 0x5678) / 2, 0xABCD}));
}

TEST(PoolCpuTransform, OversizedOutputsAreRefusedBeforeAllocating) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 2, 2);
  // 70000 × 70000 × 3 is 14.7 billion bytes; the refusal must come back as an error value, not as
  // a failed allocation.
  auto r = transform(in, {.w = 70000, .h = 70000, .data = IDENTITY, .filter = ResampleFilter::Bilinear});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
  // The pixel count just fits in 64 bits, but three bytes for each pixel overflow it, so the size
  // calculation itself has to notice.
  auto big = transform(in, {.w = 4294967295u, .h = 4294967295u, .data = IDENTITY});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "image dimensions are too large");
}

TEST(PoolCpuTransform, SerialAndParallelRowsAgree) {
  // 512 × 512 goes to the pool, 511 × 512 stays serial; both show the same
  // source region in their shared columns.
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 300, 300, 5);
  const std::vector<double> m = {0.5, 0.1, 3, -0.1, 0.5, 40};
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
    const DynamicImage a = transform_ok(transform(in, {.w = 512, .h = 512, .data = m, .filter = f}));
    const DynamicImage b = transform_ok(transform(in, {.w = 511, .h = 512, .data = m, .filter = f}));
    for (std::size_t y = 0; y < 512; ++y) {
      // The strides differ, 512 × 3 against 511 × 3 bytes, so rows are compared one by one over
      // the 511 columns both images have.
      ASSERT_EQ(std::memcmp(a.as_bytes().data() + y * 512 * 3, b.as_bytes().data() + y * 511 * 3, 511 * 3), 0) << y;
    }
  }
}
