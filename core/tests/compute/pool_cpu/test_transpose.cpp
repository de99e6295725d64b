/*
 * Checks that transposing an image, by flips, half turns and quarter turns, moves whole pixels to
 * the right place on each execution path. One function states which input pixel an output pixel
 * copies, and a plain loop over it builds the reference bytes. That reference is itself held
 * against hand-written 3 × 2 results, then used at sizes chosen to reach the serial, banded and
 * tiled code. The remaining tests cover empty images, allocation counts, refused methods, and the
 * image's own rotations and flips, which must agree with the same mapping.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/invariant.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

constexpr TransposeMethod ALL_METHODS[] = {TransposeMethod::FlipLeftRight, TransposeMethod::FlipTopBottom,
                                           TransposeMethod::Rotate90,      TransposeMethod::Rotate180,
                                           TransposeMethod::Rotate270,     TransposeMethod::Transpose,
                                           TransposeMethod::Transverse};

// True for the methods whose output is h × w instead of w × h.
bool swaps(TransposeMethod m) {
  return m == TransposeMethod::Rotate90 || m == TransposeMethod::Rotate270 || m == TransposeMethod::Transpose ||
         m == TransposeMethod::Transverse;
}

// The input pixel that output (x, y) copies, straight from the method table.
std::array<std::uint32_t, 2> source_of(TransposeMethod m, std::uint32_t w, std::uint32_t h, std::uint32_t x,
                                       std::uint32_t y) {
  // The mapping runs from output to input, so each output pixel is written exactly once. For
  // Rotate90 on a 3 × 2 image, output (0, 0) copies input (2, 0): the upper right pixel moves to
  // the upper left, a counterclockwise turn. The coordinates are unsigned, so w and h must be at
  // least 1.
  switch (m) {
    case TransposeMethod::FlipLeftRight: return {w - 1 - x, y};
    case TransposeMethod::FlipTopBottom: return {x, h - 1 - y};
    case TransposeMethod::Rotate90: return {w - 1 - y, x};
    case TransposeMethod::Rotate180: return {w - 1 - x, h - 1 - y};
    case TransposeMethod::Rotate270: return {y, h - 1 - x};
    case TransposeMethod::Transpose: return {y, x};
    case TransposeMethod::Transverse: return {w - 1 - y, h - 1 - x};
  }
  return {0, 0};
}

// Plain per-pixel reference over the raw bytes of any variant.
std::vector<std::uint8_t> transposed_reference(const DynamicImage& in, TransposeMethod m) {
  // Works on bytes per pixel alone, so one loop serves 8-bit, 16-bit and float images without
  // knowing their sample type.
  const std::uint32_t w = in.width();
  const std::uint32_t h = in.height();
  const std::uint32_t ow = swaps(m) ? h : w;
  const std::uint32_t oh = swaps(m) ? w : h;
  const std::size_t b = in.bytes_per_pixel();
  const auto src = in.as_bytes();
  std::vector<std::uint8_t> out(std::size_t{ow} * oh * b);
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      const auto [sx, sy] = source_of(m, w, h, x, y);
      // The output index uses the output width `ow` and the input index the input width `w`; for
      // quarter turns these differ. The widening to size_t comes before the product so that it
      // cannot wrap at 32 bits.
      std::memcpy(out.data() + (std::size_t{y} * ow + x) * b, src.data() + (std::size_t{sy} * w + sx) * b, b);
    }
  }
  return out;
}

// Turns an error result into an exception, which lets calls be nested and still fails the test.
DynamicImage transpose(const DynamicImage& in, TransposeMethod m) {
  auto r = op_geometry_transpose(in, ImageOp(ImageOp::Transpose{m}), std::nullopt);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

void expect_matches_reference(const DynamicImage& in, TransposeMethod m) {
  const DynamicImage out = transpose(in, m);
  // Tag and size are checked apart from the bytes, because a w × h and an h × w raster have the
  // same length and could hold equal bytes.
  EXPECT_EQ(out.tag(), in.tag());
  EXPECT_EQ(out.width(), swaps(m) ? in.height() : in.width());
  EXPECT_EQ(out.height(), swaps(m) ? in.width() : in.height());
  EXPECT_TRUE(bytes_of(out) == transposed_reference(in, m))
      << "method " << int(m) << " on " << in.width() << "x" << in.height() << " tag " << int(in.tag());
}

// 3 × 2 grey image 1 2 3 / 4 5 6, every pixel distinct.
DynamicImage grid_3x2(DynamicTag tag) {
  // Channel c of pixel number n holds n + 10 c, so pixel 1 in RGB is 1, 11, 21. No two samples of
  // the image are equal, which exposes a swapped channel as well as a misplaced pixel; the values
  // stay small enough for each sample type.
  DynamicImage image = zeroed(tag, 3, 2);
  image.visit([](auto& b) {
    using S = typename std::decay_t<decltype(b)>::Sample;
    constexpr std::size_t C = std::decay_t<decltype(b)>::CHANNELS;
    auto s = b.samples_mut();
    for (std::size_t p = 0; p < 6; ++p) {
      for (std::size_t c = 0; c < C; ++c) s[p * C + c] = static_cast<S>((p + 1) + 10 * c);
    }
  });
  return image;
}

}  // namespace

TEST(PoolCpuTranspose, SevenMethodsOnA3x2ImageFollowTheTable) {
  struct Expected {
    TransposeMethod method;
    std::uint32_t w, h;
    std::array<int, 6> grey;  // the pixel numbers, row-major
  };
  const Expected table[] = {
      {TransposeMethod::FlipLeftRight, 3, 2, {3, 2, 1, 6, 5, 4}},
      {TransposeMethod::FlipTopBottom, 3, 2, {4, 5, 6, 1, 2, 3}},
      {TransposeMethod::Rotate90, 2, 3, {3, 6, 2, 5, 1, 4}},
      {TransposeMethod::Rotate180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {TransposeMethod::Rotate270, 2, 3, {4, 1, 5, 2, 6, 3}},
      {TransposeMethod::Transpose, 2, 3, {1, 4, 2, 5, 3, 6}},
      {TransposeMethod::Transverse, 2, 3, {6, 3, 5, 2, 4, 1}},
  };
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = grid_3x2(tag);
    for (const auto& e : table) {
      const DynamicImage out = transpose(in, e.method);
      ASSERT_EQ(out.tag(), tag);
      ASSERT_EQ(out.width(), e.w);
      ASSERT_EQ(out.height(), e.h);
      for (std::size_t i = 0; i < 6; ++i) {
        // Channel c of pixel number p holds p + 10 c: whole pixels, channel order kept.
        const auto px = out.get_pixel(static_cast<std::uint32_t>(i % e.w), static_cast<std::uint32_t>(i / e.w));
        const DynamicImage one = grid_3x2(tag);
        // Turns a pixel number back into input coordinates: 5 gives column (5 - 1) % 3 = 1 and row
        // (5 - 1) / 3 = 1.
        const auto want = one.get_pixel(static_cast<std::uint32_t>((e.grey[i] - 1) % 3),
                                        static_cast<std::uint32_t>((e.grey[i] - 1) / 3));
        EXPECT_EQ(px, want) << "method " << int(e.method) << " tag " << int(tag) << " pixel " << i;
      }
      // Ties the reference function to the hand-written table, so the later tests can rely on it
      // at sizes nobody could write out.
      EXPECT_EQ(bytes_of(out), transposed_reference(in, e.method));
    }
  }
}

// A quarter turn is undone by the opposite one, while Transpose and Transverse undo themselves.
// The unequal sides 37 and 23 make the second call start from swapped dimensions, so mixing up
// width and height shows.
TEST(PoolCpuTranspose, InversePairsGiveTheInputBack) {
  for (DynamicTag tag : {DynamicTag::ImageRgb8, DynamicTag::ImageLuma16, DynamicTag::ImageRgba32F}) {
    const DynamicImage in = patterned(tag, 37, 23);
    EXPECT_EQ(transpose(transpose(in, TransposeMethod::Rotate90), TransposeMethod::Rotate270), in);
    EXPECT_EQ(transpose(transpose(in, TransposeMethod::Transpose), TransposeMethod::Transpose), in);
    EXPECT_EQ(transpose(transpose(in, TransposeMethod::Transverse), TransposeMethod::Transverse), in);
  }
}

TEST(PoolCpuTranspose, BandedAndTiledPathsEqualThePlainReference) {
  struct Size {
    std::uint32_t w, h;
  };
  // 613 × 449 (275,237 pixels, sides not multiples of 32) and 1024 × 256:
  // banded flips and tiled quarter turns. 32 × 8192 is tiled, 31 × 10000 is
  // the serial quarter turn although it is above the pixel threshold;
  // 512 × 512 flips in bands and 511 × 513 serially.
  const Size sizes[] = {{613, 449}, {1024, 256}, {32, 8192}, {31, 10000}, {512, 512}, {511, 513}, {4000, 70}};
  for (DynamicTag tag : BYTE_TAGS) {
    for (const Size s : sizes) {
      const DynamicImage in = patterned(tag, s.w, s.h, s.w + s.h);
      for (TransposeMethod m : ALL_METHODS) expect_matches_reference(in, m);
    }
  }
}

TEST(PoolCpuTranspose, PlainAndTiledQuarterTurnKernelsAgreeAtEveryEdge) {
  // The kernels called directly, whatever size the executor would pick them
  // for: partial bands and tiles on both sides.
  const TransposeMethod swapping[] = {TransposeMethod::Rotate90, TransposeMethod::Rotate270,
                                      TransposeMethod::Transpose, TransposeMethod::Transverse};
  for (DynamicTag tag : BYTE_TAGS) {
    // Sides of 33 and 65 leave one pixel after whole tiles of 32, 31 stops one short of a tile,
    // and 1 × 1 and 5 × 3 are smaller than a tile.
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 40u}, {33u, 65u}, {64u, 31u}, {5u, 3u}}) {
      const DynamicImage in = patterned(tag, w, h, w * h);
      const std::size_t b = in.bytes_per_pixel();
      for (TransposeMethod m : swapping) {
        // A quarter turn only reorders pixels, so the output needs exactly the input's byte count.
        std::vector<std::uint8_t> plain(in.as_bytes().size()), tiled(in.as_bytes().size());
        quarter_turn_copy(in.as_bytes(), plain, w, h, b, m);
        // The tiled kernel reports whether it finished, and its buffer is worth comparing only if
        // it did.
        ASSERT_TRUE(quarter_turn_copy_tiled(in.as_bytes(), tiled, w, h, b, m));
        EXPECT_EQ(plain, transposed_reference(in, m));
        EXPECT_EQ(tiled, plain);
      }
    }
  }
}

TEST(PoolCpuTranspose, DegenerateAndWideSampleImagesTakeThePerPixelPaths) {
  for (DynamicTag tag : ALL_TAGS) {
    for (TransposeMethod m : ALL_METHODS) {
      // With a side of 1 the reversed index w - 1 - x or h - 1 - y can only be 0, so an offset
      // that is one too large leaves the image at once.
      expect_matches_reference(patterned(tag, 1, 1), m);
      expect_matches_reference(patterned(tag, 1, 7), m);
      expect_matches_reference(patterned(tag, 9, 1), m);
      expect_matches_reference(patterned(tag, 5, 3), m);
    }
  }
  // A 1 × 1 image under ROTATE_90 comes back unchanged.
  const DynamicImage one = patterned(DynamicTag::ImageRgba8, 1, 1);
  EXPECT_EQ(transpose(one, TransposeMethod::Rotate90), one);
}

// The size has to be swapped even when there is nothing to copy: 0 × 5 becomes 5 × 0 under a
// quarter turn. The reversed index w - 1 - x would wrap around for w = 0, so no pixel may be
// visited.
TEST(PoolCpuTranspose, EmptyImagesGiveEmptyRastersOfTheOutputSize) {
  for (DynamicTag tag : {DynamicTag::ImageLuma8, DynamicTag::ImageRgb16, DynamicTag::ImageRgb32F}) {
    for (TransposeMethod m : ALL_METHODS) {
      const DynamicImage out = transpose(zeroed(tag, 0, 5), m);
      EXPECT_EQ(out.tag(), tag);
      EXPECT_EQ(out.width(), swaps(m) ? 5u : 0u);
      EXPECT_EQ(out.height(), swaps(m) ? 0u : 5u);
      EXPECT_EQ(out.sample_count(), 0u);
    }
  }
}

TEST(PoolCpuTranspose, ByteKernelsCountTheirOutputBuffer) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 10, 4);
  for (TransposeMethod m : ALL_METHODS) {
    auto c = counted([&] { transpose(rgb, m); });
    EXPECT_EQ(c.count, 1u);
    // One output buffer of 10 × 4 pixels × 3 bytes = 120 bytes, whichever method runs; a second
    // count would mean a temporary copy.
    EXPECT_EQ(c.bytes, 120u);
  }
  // The per-pixel paths count nothing.
  auto c = counted([&] { transpose(patterned(DynamicTag::ImageLuma16, 10, 4), TransposeMethod::Rotate90); });
  EXPECT_EQ(c.count, 0u);
}

// Called directly, the kernels treat a method that keeps the size as a broken precondition and
// throw. The square 64 × 64 input makes the buffer lengths right for any method, so the method
// alone can be the cause.
TEST(PoolCpuTranspose, QuarterTurnKernelsRefuseMethodsThatKeepTheSize) {
  std::vector<std::uint8_t> in(64 * 64), out(64 * 64);
  EXPECT_THROW(quarter_turn_copy(in, out, 64, 64, 1, TransposeMethod::Rotate180), InvariantFailure);
  EXPECT_THROW((void)quarter_turn_copy_tiled(in, out, 64, 64, 1, TransposeMethod::FlipLeftRight), InvariantFailure);
}

// The image's own rotation members must turn the same way as the executor's methods; rotate90 is
// therefore held against the mapping of Rotate90, and its sides 6 × 4 must come out as 4 × 6.
TEST(PoolCpuTranspose, RotationDriversOnEveryVariant) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 6, 4);
    const DynamicImage r90 = in.rotate90();
    const DynamicImage r180 = in.rotate180();
    const DynamicImage r270 = in.rotate270();
    EXPECT_EQ(r90.tag(), tag);
    EXPECT_EQ(bytes_of(r90), transposed_reference(in, TransposeMethod::Rotate90));
    EXPECT_EQ(bytes_of(r180), transposed_reference(in, TransposeMethod::Rotate180));
    EXPECT_EQ(bytes_of(r270), transposed_reference(in, TransposeMethod::Rotate270));
    EXPECT_EQ(r90.width(), 4u);
    EXPECT_EQ(r90.height(), 6u);
  }
}

// One call reverses the rows and the other the columns, so together they send output (x, y) to
// input (w - 1 - x, h - 1 - y), which is the half turn. The second call reads the first one's
// result, so that must be checked before it is dereferenced.
TEST(PoolCpuTranspose, FlipThenMirrorEqualsRotate180) {
  const ImageOp flip(ImageOp::Flip{});
  const ImageOp mirror(ImageOp::Mirror{});
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 7, 5);
    auto flipped = op_imageops_flip(in, flip, std::nullopt);
    ASSERT_TRUE(flipped);
    auto both = op_imageops_mirror(*flipped, mirror, std::nullopt);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, transpose(in, TransposeMethod::Rotate180));
  }
}
