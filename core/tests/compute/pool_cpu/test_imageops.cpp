/*
 * Checks the flip, mirror, invert, posterize and solarize operations of the CPU pool against rules
 * written out pixel by pixel or byte by byte. Small wrappers build the ImageOp, call the operation
 * and unwrap its result, so the tests can compare images directly. Inputs are patterned fixtures
 * or literal bytes. Flip, mirror and invert must keep the storage variant, while posterize and
 * solarize work on 8-bit data and may return a different one. Some images are sized around
 * PARALLEL_MIN_PIXELS, so both the serial and the pooled row loops are exercised.
 */
#include <gtest/gtest.h>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

DynamicImage imageops_ok(ExecutorResult r) {
  // A refused operation becomes an exception with the error's text, so the result is never
  // dereferenced when it holds no image.
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

DynamicImage flip(const DynamicImage& in, ModeName mode = std::nullopt) {
  return imageops_ok(op_imageops_flip(in, ImageOp(ImageOp::Flip{}), mode));
}
DynamicImage mirror(const DynamicImage& in) { return imageops_ok(op_imageops_mirror(in, ImageOp(ImageOp::Mirror{}), "RGB")); }
DynamicImage invert(const DynamicImage& in) { return imageops_ok(op_imageops_invert(in, ImageOp(ImageOp::Invert{}), {})); }
DynamicImage posterize(const DynamicImage& in, std::uint8_t bits) {
  return imageops_ok(op_imageops_posterize(in, ImageOp(ImageOp::Posterize{bits}), {}));
}
DynamicImage solarize(const DynamicImage& in, std::uint8_t threshold) {
  return imageops_ok(op_imageops_solarize(in, ImageOp(ImageOp::Solarize{threshold}), {}));
}

// Every byte value once per channel position.
DynamicImage all_levels(std::size_t channels) {
  std::vector<std::uint8_t> b(256 * channels);
  // The 37 shifts each channel's ramp, and the cast wraps it modulo 256, so each channel still
  // sees all 256 values. With three channels, byte 5 is pixel 1, channel 2, and holds 1 + 74 = 75.
  // Neighbouring channels differ, which exposes a mix-up between them.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i / channels + 37 * (i % channels));
  return bytes_image(channels, 256, 1, std::move(b));
}

}  // namespace

// --- Flip and mirror ---

TEST(PoolCpuImageops, FlipAndMirrorFollowTheirMappingOnEveryVariant) {
  for (DynamicTag tag : ALL_TAGS) {
    // Both sides are odd, so the middle row and the middle column must map to themselves.
    const DynamicImage in = patterned(tag, 7, 5);
    const DynamicImage f = flip(in);
    const DynamicImage m = mirror(in);
    ASSERT_EQ(f.tag(), tag);
    ASSERT_EQ(m.tag(), tag);
    for (std::uint32_t y = 0; y < 5; ++y) {
      for (std::uint32_t x = 0; x < 7; ++x) {
        // The last row index is 4 and the last column index is 6. Flip changes only y, and mirror
        // changes only x.
        EXPECT_EQ(f.get_pixel(x, y), in.get_pixel(x, 4 - y));
        EXPECT_EQ(m.get_pixel(x, y), in.get_pixel(6 - x, y));
      }
    }
    // Each mapping is its own inverse, so a second pass must restore the whole image, including
    // its size and variant.
    EXPECT_EQ(flip(f), in);
    EXPECT_EQ(mirror(m), in);
  }
}

TEST(PoolCpuImageops, MirrorKeepsTheByteOrderWithinEachPixel) {
  // 17 pixels per row: one 16-byte block and a tail for grey rows.
  for (std::size_t c = 1; c <= 4; ++c) {
    const std::uint32_t w = 17;
    std::vector<std::uint8_t> b(w * 2 * c);
    // The largest buffer has 17 × 2 × 4 = 136 bytes, so no value repeats and a misplaced byte
    // cannot match by chance.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    const DynamicImage out = mirror(bytes_image(c, w, 2, b));
    const auto o = out.as_bytes();
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < c; ++k) {
          // The pixel index is reversed but k is not. With three channels, output byte 1 (pixel 0,
          // channel 1) must be source byte 16 × 3 + 1 = 49.
          EXPECT_EQ(o[(y * w + x) * c + k], b[(y * w + (w - 1 - x)) * c + k]);
        }
      }
    }
  }
}

TEST(PoolCpuImageops, OneRowFlipsAndOneColumnMirrorsToItself) {
  const DynamicImage row = patterned(DynamicTag::ImageRgba8, 9, 1);
  const DynamicImage col = patterned(DynamicTag::ImageLumaA8, 1, 9);
  EXPECT_EQ(flip(row), row);
  EXPECT_EQ(mirror(col), col);
}

TEST(PoolCpuImageops, FlipGivesTheSamePixelsWhateverTheModeName) {
  const DynamicImage grey = patterned(DynamicTag::ImageLuma8, 6, 4);
  const DynamicImage want = flip(grey);
  // The names include palette, bilevel and 16-bit modes that do not describe Luma8 storage. Flip
  // must move stored rows without interpreting them.
  for (ModeName mode : {ModeName("L"), ModeName("P"), ModeName("1"), ModeName("I;16"), ModeName(std::nullopt)}) {
    EXPECT_EQ(flip(grey, mode), want);
  }
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 6, 4);
  EXPECT_EQ(flip(rgba, "CMYK"), flip(rgba, "RGBA"));
}

TEST(PoolCpuImageops, EmptyImagesFlipAndMirrorToEmptyImages) {
  for (DynamicTag tag : {DynamicTag::ImageLuma8, DynamicTag::ImageRgba8, DynamicTag::ImageRgb16}) {
    // Each pair has exactly one zero side, so the test covers images without columns as well as
    // images without rows.
    for (auto [w, h] : {std::pair{0u, 3u}, {3u, 0u}}) {
      const DynamicImage in = zeroed(tag, w, h);
      EXPECT_EQ(flip(in), in);
      EXPECT_EQ(mirror(in), in);
    }
  }
}

TEST(PoolCpuImageops, OnlyTheByteMirrorCountsItsBuffer) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 10, 3);
  auto m = counted([&] { mirror(rgb); });
  EXPECT_EQ(m.count, 1u);
  // 10 × 3 pixels of 3 bytes each make 90 bytes, so the single counted buffer is exactly the
  // output.
  EXPECT_EQ(m.bytes, 90u);
  EXPECT_EQ(counted([&] { flip(rgb); }).count, 0u);
  // The source is built inside the counted call too, so the zero count covers its construction as
  // well as the 16-bit mirror.
  EXPECT_EQ(counted([&] { mirror(patterned(DynamicTag::ImageRgb16, 10, 3)); }).count, 0u);
}

// --- Invert ---

TEST(PoolCpuImageops, InvertComplementsEverySampleAlphaIncluded) {
  // The two alpha values sit at the ends of the range, 0 and 255, and must swap like any other
  // sample.
  const DynamicImage rgba = bytes_image(4, 2, 1, {10, 20, 30, 0, 200, 100, 0, 255});
  const DynamicImage out = invert(rgba);
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{245, 235, 225, 255, 55, 155, 255, 0}));

  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 5, 3);
    const DynamicImage inv = invert(in);
    ASSERT_EQ(inv.tag(), tag);
    ASSERT_EQ(inv.width(), 5u);
    ASSERT_EQ(inv.height(), 3u);
    in.visit([&](const auto& b) {
      using B = std::decay_t<decltype(b)>;
      using S = typename B::Sample;
      // The tag assertion above must come first: it stops the test before get_if is asked for a
      // buffer type the result does not hold.
      const auto& o = *inv.get_if<B>();
      for (std::size_t i = 0; i < b.sample_count(); ++i) {
        if constexpr (std::is_same_v<S, float>) {
          // Exact float equality is intended, because the expected value comes from the same
          // single subtraction.
          EXPECT_EQ(o.samples()[i], 1.0f - b.samples()[i]);
        } else {
          // Narrow integers are promoted to int for the subtraction, so the cast brings the value
          // back to the sample type. For 16-bit samples, 1000 becomes 65535 - 1000 = 64535.
          EXPECT_EQ(o.samples()[i], static_cast<S>(std::numeric_limits<S>::max() - b.samples()[i]));
        }
      }
    });
    // Integer samples invert exactly back; float samples round.
    if (raster::sample_width(tag) < 4) {
      EXPECT_EQ(invert(inv), in);
    }
  }
}

// Above the row-loop threshold the rows are split over the pool: every row of
// every variant must still hold the complement of its own source row.
TEST(PoolCpuImageops, InvertOfALargeImageMatchesRowForRow) {
  constexpr std::uint32_t w = 701;
  constexpr std::uint32_t h = 401;
  // The image has 281101 pixels. If the threshold is ever raised above that, the build fails here
  // instead of the test quietly running the serial path.
  static_assert(std::uint64_t{w} * h >= PARALLEL_MIN_PIXELS);
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, w, h, 7);
    const DynamicImage inv = invert(in);
    ASSERT_EQ(inv.tag(), tag);
    in.visit([&](const auto& b) {
      using B = std::decay_t<decltype(b)>;
      using S = typename B::Sample;
      const auto& o = *inv.get_if<B>();
      ASSERT_EQ(o.sample_count(), b.sample_count());
      // Mismatches are counted and checked once per variant, so a broken row loop gives one
      // message and not hundreds of thousands.
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < b.sample_count(); ++i) {
        if constexpr (std::is_same_v<S, float>) {
          wrong += o.samples()[i] != 1.0f - b.samples()[i];
        } else {
          wrong += o.samples()[i] != static_cast<S>(std::numeric_limits<S>::max() - b.samples()[i]);
        }
      }
      EXPECT_EQ(wrong, 0u) << static_cast<int>(tag);
    });
  }
}

// --- Posterize ---

TEST(PoolCpuImageops, PosterizeMaskForEveryBitCount) {
  // In this table the mask follows the count modulo 8: 0, 8 and 16 keep the whole byte, and 9
  // gives the mask of 1. From 1 to 8 the top bits are kept, so 3 gives 224, which is 11100000 in
  // binary.
  const std::pair<int, int> masks[] = {{0, 255}, {1, 128}, {2, 192}, {3, 224}, {4, 240}, {5, 248},
                                       {6, 252}, {7, 254}, {8, 255}, {9, 128}, {16, 255}};
  for (auto [bits, mask] : masks) EXPECT_EQ(posterize_mask(static_cast<std::uint8_t>(bits)), mask) << bits;
}

TEST(PoolCpuImageops, PosterizeKeepsTheTopBits) {
  const DynamicImage grey = all_levels(1);
  const DynamicImage one = posterize(grey, 1);
  // One bit leaves two levels, split at 128. The index equals the input value because a
  // one-channel ramp stores v at position v.
  for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(one.as_bytes()[v], v < 128 ? 0 : 128);
  const DynamicImage four = posterize(grey, 4);
  for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(four.as_bytes()[v], v & 0xF0);
}

TEST(PoolCpuImageops, PosterizeWithEightBitsAndTheStorageOfItsResult) {
  const DynamicImage grey = all_levels(1);
  const DynamicImage rgb = all_levels(3);
  EXPECT_EQ(posterize(grey, 8), grey);
  EXPECT_EQ(posterize(rgb, 8), rgb);
  // RGBA goes through an RGB working copy: colour unchanged, alpha 255.
  const DynamicImage rgba = all_levels(4);
  const DynamicImage out = posterize(rgba, 8);
  ASSERT_EQ(out.tag(), DynamicTag::ImageRgba8);
  // Every fourth byte is alpha. The source alpha runs through all values, so the constant 255
  // shows that it was not carried over.
  for (std::size_t i = 0; i < 256 * 4; ++i) EXPECT_EQ(out.as_bytes()[i], i % 4 == 3 ? 255 : rgba.as_bytes()[i]);
  // 16-bit and float inputs come back in the RGB working variant.
  EXPECT_EQ(posterize(patterned(DynamicTag::ImageLuma16, 4, 4), 3).tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(posterize(patterned(DynamicTag::ImageRgba32F, 4, 4), 3).tag(), DynamicTag::ImageRgb8);
  const DynamicImage la = posterize(bytes_image(2, 1, 1, {77, 9}), 2);
  EXPECT_EQ(la.tag(), DynamicTag::ImageLumaA8);
  // Grey 77 masked with 192 is 64, and alpha 9 is replaced by 255.
  EXPECT_EQ(bytes_of(la), (std::vector<std::uint8_t>{64, 255}));
}

// --- Solarize ---

TEST(PoolCpuImageops, SolarizeInvertsAtAndAboveTheThreshold) {
  const DynamicImage grey = all_levels(1);
  // The list takes in both extremes: threshold 0 inverts the whole range, while 255 changes only
  // the value 255.
  for (int t : {0, 1, 127, 128, 200, 255}) {
    const DynamicImage out = solarize(grey, static_cast<std::uint8_t>(t));
    ASSERT_EQ(out.tag(), DynamicTag::ImageLuma8);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(out.as_bytes()[v], v >= t ? 255 - v : v) << t << " " << v;
  }
  const DynamicImage at128 = solarize(grey, 128);
  // Values 127 and 128 both end at 127, since 128 is inverted to 255 - 128 and 127 stays below the
  // threshold.
  EXPECT_EQ(at128.as_bytes()[128], 127);
  EXPECT_EQ(at128.as_bytes()[127], 127);
  const DynamicImage at255 = solarize(grey, 255);
  EXPECT_EQ(at255.as_bytes()[255], 0);
  EXPECT_EQ(at255.as_bytes()[254], 254);
}

TEST(PoolCpuImageops, SolarizeOfGreyAlphaSolarizesGreyAndGivesAlpha255) {
  const DynamicImage out = solarize(bytes_image(2, 2, 1, {200, 0, 100, 40}), 150);
  ASSERT_EQ(out.tag(), DynamicTag::ImageLumaA8);
  // Grey 200 reaches the threshold of 150 and becomes 55, while 100 stays. The alphas 0 and 40
  // both come back as 255.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{55, 255, 100, 255}));
  const DynamicImage rgb = solarize(all_levels(3), 100);
  EXPECT_EQ(rgb.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(solarize(patterned(DynamicTag::ImageRgb16, 3, 3), 9).tag(), DynamicTag::ImageRgb8);
}

TEST(PoolCpuImageops, RowLoopPathsGiveTheSameBytesSeriallyAndInParallel) {
  // 512 × 511 below the pixel threshold, 512 × 512 at it: the rows of the
  // larger image that the smaller one also has must match, and both must
  // equal the per-byte rule.
  for (DynamicTag tag : {DynamicTag::ImageLuma8, DynamicTag::ImageRgba8}) {
    const DynamicImage big = patterned(tag, 512, 512, 3);
    // Dropping one row gives 261632 pixels, just under the threshold, while the remaining source
    // rows stay identical to those of the large image.
    const DynamicImage small = big.crop(0, 0, 512, 511);
    for (int which = 0; which < 2; ++which) {
      const DynamicImage a = which == 0 ? posterize(small, 3) : solarize(small, 99);
      const DynamicImage b = which == 0 ? posterize(big, 3) : solarize(big, 99);
      EXPECT_EQ(b.crop(0, 0, 512, 511), a);
      const auto src = big.as_bytes();
      const auto out = b.as_bytes();
      const std::size_t c = big.channels();
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t v = src[i];
        // 0xE0 is the mask for three bits. For solarize with threshold 99, 98 stays 98 and 100
        // becomes 155.
        std::uint8_t want = which == 0 ? v & 0xE0 : (v >= 99 ? 255 - v : v);
        if (c == 4 && i % 4 == 3) want = 255;  // through the RGB copy
        ASSERT_EQ(out[i], want) << i;
      }
    }
  }
}
