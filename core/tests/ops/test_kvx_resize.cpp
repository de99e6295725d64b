/*
 * Compares the resizers with slow, literal references that apply the coefficient tables tap by
 * tap, and expects identical output down to the last bit. Bytes go through a horizontal pass into
 * an 8-bit intermediate and then a vertical pass; straight alpha is multiplied in by the first and
 * divided out by the second. 16-bit grey follows the same two passes in doubles with an optional
 * byte swap, and "F" images carry floats in RGBA storage. Other tests fix the shortcuts (copy,
 * crop, zero source, skipped pass), the nearest positions, the pixel limit and the independence
 * from serial or pooled execution.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"
#include "ops/kvx_resize.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

using namespace mavrel;
using namespace mavrel::ops::kvx_resize;
using compute::FixedResizeCoefficients;
using compute::ResampleFilter;
using compute::ResizeCoefficients;
using raster::DynamicImage;
using raster::DynamicTag;

namespace {

// The filters that weigh several samples. Nearest is left out because its tests expect picked
// pixels rather than weighted sums; ALL_FILTERS adds it for the copy and crop rules, which hold
// for it as well.
constexpr ResampleFilter FILTERS[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                                      ResampleFilter::Box, ResampleFilter::Hamming};
constexpr ResampleFilter ALL_FILTERS[] = {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic,
                                          ResampleFilter::Lanczos, ResampleFilter::Box, ResampleFilter::Hamming};

// The tests that expect this text ask for 65536 × 4097 = 268500992 pixels, one row of 65536 more
// than the limit of 268435456 = 65536 × 4096.
const std::string LIMIT_MESSAGE =
    "image size 268500992 exceeds MAX_PIXELS (268435456) \u2014 increase limit with CheckedDims::set_max_pixels()";

// Depends on the seed alone, so a failing case can be repeated. Each step updates a 32-bit state
// that wraps, and the top byte of the state becomes the sample, since the low bits of such a
// generator repeat after short periods.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// Callers pass w * h * c bytes, and the channel count selects the 8-bit storage: 2 gives grey with
// alpha, 4 gives RGBA.
DynamicImage u8_image(std::size_t c, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
  auto image = raster::raw_bytes_to_image(w, h, {bytes.begin(), bytes.end()}, c, true);
  EXPECT_TRUE(image.has_value());
  return std::move(*image);
}

DynamicImage random_u8(std::size_t c, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  return u8_image(c, w, h, random_bytes(std::size_t{w} * h * c, seed));
}

std::vector<std::uint8_t> bytes_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  return {b.begin(), b.end()};
}

// Records a failure with the error's text and returns a default image, so the caller's comparison
// runs on something defined instead of dereferencing an error.
DynamicImage ok(CoreResult<DynamicImage> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().text());
  if (!r) return DynamicImage();
  return std::move(*r);
}

// --- Reference 8-bit resampler: the per-tap definition, nothing optimised ---

std::uint8_t to_byte(std::int64_t sum) {
  // Weights carry 22 fraction bits, so adding 2^21 rounds to nearest with halves going up: samples
  // 0 and 1 at weight 0.5 sum to 2^21, which becomes 2^22 and then 1. Negative sums leave before
  // the shift, and sums past 255 are capped, because filters with negative lobes reach beyond both
  // ends.
  const std::int64_t v = sum + (1 << 21);
  if (v < 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::int64_t>(v >> 22, 255));
}

// Horizontal pass over source rows first .. first + rows - 1.
std::vector<std::uint8_t> ref_horizontal(const std::vector<std::uint8_t>& src, std::uint32_t in_w,
                                         std::uint64_t first, std::uint32_t rows, std::size_t c,
                                         const FixedResizeCoefficients& t, std::uint32_t out_w, bool alpha) {
  // Starts at zero, so an output column without taps stays 0 in the intermediate.
  std::vector<std::uint8_t> inter(std::size_t{out_w} * rows * c, 0);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      if (t.counts[x] == 0) continue;
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::int64_t sum = 0;
        for (std::uint64_t k = 0; k < t.counts[x]; ++k) {
          // The weights of all positions lie in one flat array: offsets[x] is where the run of
          // column x begins, starts[x] is its first source column, and counts[x] is the length of
          // both.
          const std::size_t p = ((first + r) * in_w + t.starts[x] + k) * c;
          std::int64_t sample = src[p + ch];
          // Multiplies colour by its own pixel's alpha before weighting, so transparent pixels add
          // no colour. The division by 255 adds 127 first: colour 100 at alpha 128 gives (12800 +
          // 127) / 255 = 50. The last channel is alpha and is weighted as it is.
          if (alpha && ch + 1 < c) sample = (std::int64_t{src[p + c - 1]} * sample + 127) / 255;
          sum += sample * t.weights[t.offsets[x] + k];
        }
        // Rounding to a byte between the passes is part of the expected result. Keeping wider sums
        // here would change the final bytes.
        inter[(std::size_t{r} * out_w + x) * c + ch] = to_byte(sum);
      }
    }
  }
  return inter;
}

std::vector<std::uint8_t> ref_vertical(const std::vector<std::uint8_t>& inter, std::uint32_t out_w,
                                       std::uint32_t out_h, std::size_t c, const FixedResizeCoefficients& t,
                                       bool alpha) {
  std::vector<std::uint8_t> out(std::size_t{out_w} * out_h * c, 0);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint8_t px[4] = {};
      if (t.counts[y] != 0) {
        for (std::size_t ch = 0; ch < c; ++ch) {
          std::int64_t sum = 0;
          for (std::uint64_t k = 0; k < t.counts[y]; ++k) {
            // The taps of one output row are the same column in successive intermediate rows,
            // hence the stride of out_w pixels.
            sum += std::int64_t{inter[((t.starts[y] + k) * out_w + x) * c + ch]} * t.weights[t.offsets[y] + k];
          }
          px[ch] = to_byte(sum);
        }
      }
      // Uses the alpha after filtering, not that of a source pixel. At alpha 0 there is nothing to
      // divide by, and the colour stays as computed. The quotient is truncated and capped: 50 *
      // 255 / 128 gives 99, so a colour of 100 at alpha 128 does not survive the round trip.
      if (alpha && px[c - 1] != 0) {
        for (std::size_t ch = 0; ch + 1 < c; ++ch) px[ch] = static_cast<std::uint8_t>(std::min(px[ch] * 255 / px[c - 1], 255));
      }
      std::memcpy(&out[(std::size_t{y} * out_w + x) * c], px, c);
    }
  }
  return out;
}

std::vector<std::uint8_t> ref_resize_u8(const DynamicImage& src, std::uint32_t out_w, std::uint32_t out_h,
                                        ResampleFilter filter, bool alpha) {
  // The tables take the output size before the input size. Both passes run over the full source
  // here, even where the code under test may skip work.
  const auto h = compute::precompute_coefficients_fixed(out_w, src.width(), filter);
  const auto v = compute::precompute_coefficients_fixed(out_h, src.height(), filter);
  const std::size_t c = src.channels();
  const auto inter = ref_horizontal(bytes_of(src), src.width(), 0, src.height(), c, *h, out_w, alpha);
  return ref_vertical(inter, out_w, out_h, c, *v, alpha);
}

// Turns the counters on for one test. Taking them once at the start discards what earlier tests
// left, so exact counts can be expected, and the destructor turns telemetry off even when an
// ASSERT returns early.
struct TelemetryOn {
  TelemetryOn() {
    compute::set_pipeline_telemetry(true);
    compute::take_resize_coeff_cache_counters();
  }
  ~TelemetryOn() { compute::set_pipeline_telemetry(false); }
};

}  // namespace

// ---------------------------------------------------------------------------
// resize_u8

TEST(KvxResizeU8, MatchesTheReferenceForEveryFilterAndChannelCount) {
  struct Size {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // The sizes mix shrinking on one axis with growing on the other, a single output pixel, a single
  // source pixel that has to fill 6 × 4, and an unchanged width of 64 with a changed height, which
  // must not be taken for the same-size copy.
  const Size sizes[] = {{13, 7, 5, 11}, {40, 30, 97, 3}, {3, 50, 1, 1}, {1, 1, 6, 4}, {64, 9, 64, 20}};
  std::uint32_t seed = 1;
  for (std::size_t c = 1; c <= 4; ++c) {
    for (ResampleFilter f : FILTERS) {
      for (const Size& s : sizes) {
        const DynamicImage src = random_u8(c, s.in_w, s.in_h, seed++);
        for (std::optional<std::string_view> mode : {std::optional<std::string_view>{}, std::optional<std::string_view>{"RGBa"}}) {
          // Without a mode, two and four channels are treated as straight alpha. "RGBa" names
          // colour that is already multiplied, which turns the treatment off whatever the channel
          // count.
          const bool alpha = (c == 2 || c == 4) && !mode;
          const DynamicImage out = ok(resize_u8(src, s.out_w, s.out_h, f, mode));
          ASSERT_EQ(out.tag(), src.tag());
          ASSERT_EQ(out.width(), s.out_w);
          ASSERT_EQ(out.height(), s.out_h);
          ASSERT_EQ(bytes_of(out), ref_resize_u8(src, s.out_w, s.out_h, f, alpha))
              << "c=" << c << " filter=" << static_cast<int>(f) << " " << s.in_w << "x" << s.in_h << "->" << s.out_w
              << "x" << s.out_h << " alpha=" << alpha;
        }
      }
    }
  }
}

// At the same size the source comes back unfiltered for every filter, in its own storage. This
// includes 16-bit grey and float RGBA, which a real resize would filter as 16-bit or convert to 8
// bits, and RGBA colours, which would lose precision in the alpha round trip.
TEST(KvxResizeU8, SameSizeIsAByteIdenticalCopy) {
  std::vector<DynamicImage> images;
  images.push_back(random_u8(1, 9, 4, 11));
  images.push_back(random_u8(2, 9, 4, 12));
  images.push_back(random_u8(3, 9, 4, 13));
  images.push_back(random_u8(4, 9, 4, 14));
  images.push_back(DynamicImage(raster::from_pixel_l16(9, 4, 40000)));
  images.push_back(DynamicImage(raster::Rgba32FBuffer::zeroed(9, 4)));
  for (const DynamicImage& src : images) {
    for (ResampleFilter f : ALL_FILTERS) {
      const DynamicImage out = ok(resize_u8(src, 9, 4, f, std::nullopt));
      EXPECT_EQ(out.tag(), src.tag());
      EXPECT_TRUE(out == src) << static_cast<int>(src.tag()) << " " << static_cast<int>(f);
    }
  }
}

TEST(KvxResizeU8, StraightAlphaRoundTripOnlyChangesHeight) {
  struct Case {
    std::optional<std::string_view> mode;
    std::uint8_t colour;
  };
  // The source is one flat colour, so filtering alone would leave it at 100. Straight alpha takes
  // it to 50 and back to 50 * 255 / 128 = 99, even though the width does not change; the modes
  // without straight alpha keep 100.
  const Case cases[] = {{"RGBA", 99}, {std::nullopt, 99}, {"RGBa", 100}, {"RGBX", 100}, {"CMYK", 100}};
  const DynamicImage src(raster::from_pixel_rgba8(3, 1, 100, 100, 100, 128));
  for (const Case& c : cases) {
    const DynamicImage out = ok(resize_u8(src, 3, 2, ResampleFilter::Bilinear, c.mode));
    ASSERT_EQ(out.tag(), DynamicTag::ImageRgba8);
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) {
        const auto p = out.get_if<raster::Rgba8Buffer>()->get_pixel(x, y);
        EXPECT_EQ(p[0], c.colour) << c.mode.value_or("(none)");
        EXPECT_EQ(p[2], c.colour);
        EXPECT_EQ(p[3], 128);
      }
    }
  }
}

TEST(KvxResizeU8, StraightAlphaModes) {
  struct Case {
    DynamicTag tag;
    ResampleFilter filter;
    std::optional<std::string_view> mode;
    bool straight;
  };
  const Case cases[] = {
      {DynamicTag::ImageRgba8, ResampleFilter::Bilinear, std::nullopt, true},
      {DynamicTag::ImageRgba8, ResampleFilter::Bilinear, "RGBA", true},
      {DynamicTag::ImageLumaA8, ResampleFilter::Bilinear, "LA", true},
      {DynamicTag::ImageRgba8, ResampleFilter::Nearest, "RGBA", false},
      {DynamicTag::ImageRgb8, ResampleFilter::Bilinear, "RGB", false},
      {DynamicTag::ImageLuma8, ResampleFilter::Bilinear, std::nullopt, false},
      {DynamicTag::ImageLumaA8, ResampleFilter::Box, "La", false},
      {DynamicTag::ImageLumaA8, ResampleFilter::Box, "PA", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "RGBa", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "RGBX", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "CMYK", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "F", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "I", false},
      {DynamicTag::ImageRgba8, ResampleFilter::Box, "rgba", true},
      {DynamicTag::ImageRgba16, ResampleFilter::Box, std::nullopt, false},
  };
  // Straight alpha needs a filter other than Nearest, 8-bit storage with an alpha channel, and a
  // mode outside the excluded names. "F" and "I" use the four bytes for one number, so multiplying
  // by the fourth would destroy it. Names are matched exactly: lower-case "rgba" is not excluded
  // and counts as straight.
  for (const Case& c : cases) {
    EXPECT_EQ(straight_alpha(c.tag, c.filter, c.mode), c.straight) << c.mode.value_or("(none)");
  }
}

TEST(KvxResizeU8, ZeroSidesGiveAnEmptyRgbaImage) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  const Case cases[] = {{0, 10, 4, 4}, {10, 0, 4, 4}, {10, 10, 0, 5}, {10, 10, 5, 0}};
  // Either a source or an output side may be zero. The result is RGBA although the source is grey,
  // has the requested size, and is filled with zeros where it has pixels, as in 0 × 10 to 4 × 4.
  for (const Case& c : cases) {
    const DynamicImage src(raster::L8Buffer::zeroed(c.in_w, c.in_h));
    const DynamicImage out = ok(resize_u8(src, c.out_w, c.out_h, ResampleFilter::Bicubic, std::nullopt));
    EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
    const auto b = out.as_bytes();
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; }));
  }
}

TEST(KvxResizeU8, AllZeroSourceSkipsTheTables) {
  TelemetryOn on;
  for (std::size_t c = 1; c <= 4; ++c) {
    const DynamicImage src = u8_image(c, 17, 9, std::vector<std::uint8_t>(17 * 9 * c, 0));
    const DynamicImage out = ok(resize_u8(src, 5, 31, ResampleFilter::Lanczos, std::nullopt));
    EXPECT_EQ(out.tag(), src.tag());
    EXPECT_EQ(bytes_of(out), std::vector<std::uint8_t>(5 * 31 * c, 0));
  }
  // Neither a hit nor a miss: the zero result is made before any coefficient table is looked up.
  EXPECT_EQ(compute::take_resize_coeff_cache_counters(), (compute::ResizeCoeffCacheCounters{0, 0}));
  // A non-zero source does consult the caches.
  ok(resize_u8(random_u8(1, 17, 9, 3), 5, 31, ResampleFilter::Lanczos, std::nullopt));
  const auto counted = compute::take_resize_coeff_cache_counters();
  // One lookup for the horizontal table and one for the vertical. The sum is compared because an
  // earlier test may already have filled the cache.
  EXPECT_EQ(counted.hits + counted.misses, 2u);
}

TEST(KvxResizeU8, NearestTakesAccumulatedPixelCentres) {
  struct Case {
    std::uint32_t in, out;
    std::vector<std::uint8_t> picked;
  };
  // The first position is half the scale and each next one adds the scale; the floor picks the
  // pixel. For 3 to 2 the scale is 1.5, giving 0.75 and 2.25, so pixels 0 and 2. For 2 to 7 the
  // positions are 1/7, 3/7, 5/7 and then nominally 1, where the accumulated sum falls just short
  // and still picks pixel 0. Computing positions by multiplication could change that choice.
  const Case cases[] = {
      {2, 7, {0, 0, 0, 0, 1, 1, 1}},  // the fourth position is just below 1.0
      {3, 2, {0, 2}},
      {5, 5, {0, 1, 2, 3, 4}},
      {4, 1, {2}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> row(c.in);
    for (std::uint32_t i = 0; i < c.in; ++i) row[i] = static_cast<std::uint8_t>(i);
    // Columns, then rows, of a grey image; different sizes keep the copy
    // shortcut out of the way.
    const DynamicImage wide = u8_image(1, c.in, 1, row);
    EXPECT_EQ(bytes_of(ok(resize_u8(wide, c.out, 2, ResampleFilter::Nearest, std::nullopt))),
              [&] {
                // The single source row feeds both output rows, so the picked columns appear twice
                // in a row.
                auto v = c.picked;
                v.insert(v.end(), c.picked.begin(), c.picked.end());
                return v;
              }());
    const DynamicImage tall = u8_image(1, 1, c.in, row);
    EXPECT_EQ(bytes_of(ok(resize_u8(tall, 2, c.out, ResampleFilter::Nearest, std::nullopt))), [&] {
      std::vector<std::uint8_t> v;
      // In the tall image both output columns read the one source column, so each picked value is
      // doubled in place.
      for (auto p : c.picked) v.insert(v.end(), {p, p});
      return v;
    }());
  }
}

TEST(KvxResizeU8, NearestCopiesWholePixels) {
  const DynamicImage src = random_u8(4, 5, 3, 77);
  const DynamicImage out = ok(resize_u8(src, 2, 2, ResampleFilter::Nearest, "RGBA"));
  // scale 2.5 → columns 1, 3; scale 1.5 → rows 0, 2.
  const auto& s = *src.get_if<raster::Rgba8Buffer>();
  const auto& o = *out.get_if<raster::Rgba8Buffer>();
  // Column positions are 1.25 and 3.75, row positions 0.75 and 2.25. All four channels must come
  // from the same source pixel, with no alpha arithmetic in between.
  EXPECT_EQ(o.get_pixel(0, 0), s.get_pixel(1, 0));
  EXPECT_EQ(o.get_pixel(1, 0), s.get_pixel(3, 0));
  EXPECT_EQ(o.get_pixel(0, 1), s.get_pixel(1, 2));
  EXPECT_EQ(o.get_pixel(1, 1), s.get_pixel(3, 2));
}

TEST(KvxResizeU8, RoundingAndClamping) {
  // Box 2 → 1: weights 0.5 each; x.5 rounds up.
  struct Case {
    std::uint8_t a, b, expected;
  };
  // The averages 0.5, 1.5 and 254.5 become 1, 2 and 255. Truncation would give 0, 1 and 254, and
  // rounding halves to even would give 0 for the first.
  const Case cases[] = {{0, 1, 1}, {0, 3, 2}, {254, 255, 255}, {0, 0, 0}, {10, 20, 15}};
  for (const Case& c : cases) {
    const DynamicImage src = u8_image(1, 2, 1, {c.a, c.b});
    EXPECT_EQ(bytes_of(ok(resize_u8(src, 1, 1, ResampleFilter::Box, std::nullopt))),
              std::vector<std::uint8_t>{c.expected});
  }
  // A hard edge under Bicubic and Lanczos: the negative lobes undershoot below
  // 0 and overshoot above 255; both clamp.
  for (ResampleFilter f : {ResampleFilter::Bicubic, ResampleFilter::Lanczos}) {
    const DynamicImage edge = u8_image(1, 8, 1, {0, 0, 0, 0, 255, 255, 255, 255});
    const auto out = bytes_of(ok(resize_u8(edge, 29, 1, f, std::nullopt)));
    EXPECT_EQ(out, ref_resize_u8(edge, 29, 1, f, false));
    const auto h = compute::precompute_coefficients_fixed(29, 8, f);
    // Repeats the fixed-point sums without clamping to show that the edge really drives them past
    // both ends. Without this check the test could pass on a case that never needs the clamp.
    bool undershoot = false, overshoot = false;
    for (std::uint32_t x = 0; x < 29; ++x) {
      std::int64_t sum = 0;
      for (std::uint64_t k = 0; k < h->counts[x]; ++k) {
        sum += std::int64_t{bytes_of(edge)[h->starts[x] + k]} * h->weights[h->offsets[x] + k];
      }
      undershoot |= sum < 0;
      // The limit is 255.5 in 22-bit fixed point, the first sum that rounding would carry to 256.
      overshoot |= sum >= (std::int64_t{255} << 22) + (1 << 21);
    }
    EXPECT_TRUE(undershoot && overshoot);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 255);
  }
}

TEST(KvxResizeU8, WiderStoragesGoThroughTheirEightBitForm) {
  struct Case {
    DynamicImage src;
    DynamicTag result;
  };
  std::vector<Case> cases;
  {
    raster::Rgb16Buffer b = raster::Rgb16Buffer::zeroed(6, 5);
    // The products exceed 65535 for later samples and wrap, which spreads the values over the
    // 16-bit range.
    for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<std::uint16_t>(i * 2113);
    cases.push_back({DynamicImage(std::move(b)), DynamicTag::ImageRgb8});
  }
  {
    raster::La16Buffer b = raster::La16Buffer::zeroed(6, 5);
    for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<std::uint16_t>(i * 1171 + 9000);
    cases.push_back({DynamicImage(std::move(b)), DynamicTag::ImageLumaA8});
  }
  {
    raster::Rgba32FBuffer b = raster::Rgba32FBuffer::zeroed(6, 5);
    for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<float>(i % 7) / 6.0f;
    cases.push_back({DynamicImage(std::move(b)), DynamicTag::ImageRgba8});
  }
  {
    raster::Rgb32FBuffer b = raster::Rgb32FBuffer::zeroed(6, 5);
    for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<float>(i % 5) / 4.0f;
    cases.push_back({DynamicImage(std::move(b)), DynamicTag::ImageRgb8});
  }
  for (const Case& c : cases) {
    // For 8-bit RGBA the mode "RGBa" would turn straight alpha off. After a conversion from a
    // wider storage the result matches a resize without a mode, so the name given by the caller no
    // longer has a say.
    const DynamicImage out = ok(resize_u8(c.src, 4, 9, ResampleFilter::Bicubic, "RGBa"));
    EXPECT_EQ(out.tag(), c.result);
    // The same as resizing the 8-bit form with no mode (straight alpha on).
    DynamicImage eight = c.result == DynamicTag::ImageRgb8     ? DynamicImage(c.src.to_rgb8())
                         : c.result == DynamicTag::ImageRgba8 ? DynamicImage(c.src.to_rgba8())
                                                               : DynamicImage(c.src.to_luma_alpha8());
    EXPECT_TRUE(out == ok(resize_u8(eight, 4, 9, ResampleFilter::Bicubic, std::nullopt)));
  }
}

TEST(KvxResizeU8, SixteenBitGreyStaysSixteenBit) {
  raster::L16Buffer b = raster::L16Buffer::zeroed(7, 3);
  for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<std::uint16_t>(i * 3001);
  const DynamicImage src(std::move(b));
  // 16-bit grey is the wide storage that is not reduced to 8 bits: the call hands over to
  // resize_u16 with the same mode and no box.
  const DynamicImage out = ok(resize_u8(src, 3, 5, ResampleFilter::Hamming, "I;16"));
  EXPECT_EQ(out.tag(), DynamicTag::ImageLuma16);
  EXPECT_TRUE(out == ok(resize_u16(*src.get_if<raster::L16Buffer>(), 3, 5, ResampleFilter::Hamming, "I;16",
                                   std::nullopt)));
}

TEST(KvxResizeU8, OutputBeyondThePixelLimitIsRefused) {
  // The limit is checked ahead of the shortcut for empty sources, which would otherwise ask for an
  // output of that size, and it holds on the 16-bit route too.
  const DynamicImage sources[] = {random_u8(3, 2, 2, 1), DynamicImage(raster::L8Buffer::zeroed(0, 3)),
                                  DynamicImage(raster::from_pixel_l16(2, 2, 7))};
  for (const DynamicImage& src : sources) {
    const auto r = resize_u8(src, 65536, 4097, ResampleFilter::Bilinear, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(r.error().message(), LIMIT_MESSAGE);
  }
}

// ---------------------------------------------------------------------------
// Passes and kernels

TEST(KvxResizePasses, VerticalStrategiesGiveIdenticalBytes) {
  // Intermediates of 512 × 512 (transposed), 511 × 512 (rows in parallel)
  // and small ones, each also computed serially and by the reference.
  struct Case {
    std::uint32_t rows, out_w, out_h;
  };
  // The first two intermediates hold 262144 and 261632 pixels, one row of 512 apart, so they fall
  // on either side of the switch between strategies. The last two have a single row and a single
  // column, where splitting the work or transposing has the least to go by.
  const Case cases[] = {{512, 512, 300}, {511, 512, 300}, {600, 700, 1200}, {40, 30, 70}, {1, 600, 3}, {700, 1, 5}};
  std::uint32_t seed = 5;
  for (const Case& cs : cases) {
    for (std::size_t c : {3u, 4u}) {
      for (bool alpha : {false, true}) {
        const auto inter = random_bytes(std::size_t{cs.rows} * cs.out_w * c, seed++);
        const auto t = compute::precompute_coefficients_fixed(cs.out_h, cs.rows, ResampleFilter::Bicubic);
        std::vector<std::uint8_t> serial(std::size_t{cs.out_w} * cs.out_h * c, 0);
        std::vector<std::uint8_t> pooled(serial.size(), 0);
        auto pass = alpha ? resample_vertical_u8_unpremultiplied : resample_vertical_u8;
        // The last argument is the size from which the pool is used: UINT64_MAX keeps the pass on
        // the calling thread and 0 lets any size go to the pool. Both outputs must agree with each
        // other and with the reference, so a shared mistake is caught as well.
        ASSERT_TRUE(pass(inter, cs.rows, cs.out_w, cs.out_h, c, *t, serial, UINT64_MAX).has_value());
        ASSERT_TRUE(pass(inter, cs.rows, cs.out_w, cs.out_h, c, *t, pooled, 0).has_value());
        EXPECT_EQ(serial, pooled) << cs.rows << "x" << cs.out_w;
        EXPECT_EQ(pooled, ref_vertical(inter, cs.out_w, cs.out_h, c, *t, alpha)) << cs.rows << "x" << cs.out_w;
      }
    }
  }
}

TEST(KvxResizePasses, HorizontalPoolEqualsRowByRow) {
  // The sizes lie far apart, 10000 source pixels against 420000, so the horizontal pass meets both
  // light and heavy work while the expected bytes stay those of the single-row function.
  for (auto [in_w, in_h, out_w] : {std::tuple{100u, 100u, 37u}, std::tuple{700u, 600u, 1300u}}) {
    for (bool alpha : {false, true}) {
      const std::size_t c = 4;
      const auto src = random_bytes(std::size_t{in_w} * in_h * c, in_w + alpha);
      const auto t = compute::precompute_coefficients_fixed(out_w, in_w, ResampleFilter::Lanczos);
      std::vector<std::uint8_t> pooled(std::size_t{out_w} * in_h * c, 0);
      auto pass = alpha ? resample_horizontal_u8_premultiplied : resample_horizontal_u8;
      ASSERT_TRUE(pass(src, in_w, in_h, c, *t, out_w, pooled).has_value());
      std::vector<std::uint8_t> rows(pooled.size(), 0);
      const std::size_t src_len = std::size_t{in_w} * c, out_len = std::size_t{out_w} * c;
      for (std::uint32_t r = 0; r < in_h; ++r) {
        const auto s = std::span<const std::uint8_t>(src).subspan(r * src_len, src_len);
        // Each row gets exactly its own slice of source and output, so the row function works
        // without knowing its position in the image.
        const auto d = std::span<std::uint8_t>(rows).subspan(r * out_len, out_len);
        alpha ? resample_row_horizontal_u8_premultiplied(s, c, *t, out_w, d)
              : resample_row_horizontal_u8(s, c, *t, out_w, d);
      }
      EXPECT_EQ(pooled, rows);
      EXPECT_EQ(pooled, ref_horizontal(src, in_w, 0, in_h, c, *t, out_w, alpha));
    }
  }
}

namespace {

// The horizontal pass over two random rows of in_w pixels against the
// reference, plain and (two and four channels) premultiplied.
void expect_horizontal_pass_as_reference(std::size_t c, ResampleFilter f, std::uint32_t in_w, std::uint32_t out_w,
                                         std::uint32_t seed) {
  const std::uint32_t in_h = 2;
  const auto src = random_bytes(std::size_t{in_w} * in_h * c, seed);
  const auto t = compute::precompute_coefficients_fixed(out_w, in_w, f);
  for (bool alpha : {false, true}) {
    // Premultiplying needs an alpha channel, which just the two- and four-channel layouts have.
    if (alpha && c != 2 && c != 4) continue;
    std::vector<std::uint8_t> out(std::size_t{out_w} * in_h * c, 0);
    auto pass = alpha ? resample_horizontal_u8_premultiplied : resample_horizontal_u8;
    ASSERT_TRUE(pass(src, in_w, in_h, c, *t, out_w, out).has_value());
    ASSERT_EQ(out, ref_horizontal(src, in_w, 0, in_h, c, *t, out_w, alpha))
        << "c=" << c << " filter=" << static_cast<int>(f) << " " << in_w << "->" << out_w << " alpha=" << alpha;
  }
}

}  // namespace

TEST(KvxResizePasses, HorizontalPassMatchesTheReferenceAtEveryWidth) {
  // Source widths 1..70 onto narrower, wider and equal rows: runs padded to
  // one tap count, runs that end the line, and lines shorter than the taps.
  std::uint32_t seed = 90;
  for (std::size_t c : {1u, 2u, 3u, 4u}) {
    for (ResampleFilter f : FILTERS) {
      if (f == ResampleFilter::Nearest) continue;
      for (std::uint32_t in_w = 1; in_w <= 70; ++in_w) {
        // For in_w = 30 this gives 1, 11, 30 and 61 output columns: everything into one pixel,
        // about a third, the same width and just over double. For in_w = 1 the first three are the
        // same width of 1.
        for (std::uint32_t out_w : {1u, in_w / 3 + 1, in_w, 2 * in_w + 1}) {
          expect_horizontal_pass_as_reference(c, f, in_w, out_w, seed++);
        }
      }
    }
  }
}

TEST(KvxResizePasses, PowerOfTwoDownscalesMatchTheReference) {
  // Reductions by 2, 4 and 8: bilinear, whose interior outputs share one
  // dyadic weight vector (by 4 in eight taps, the stretch the AVX-512 kernel
  // keeps in registers), and the other filters, whose interiors share
  // vectors that are not; widths of whole multiples and a few pixels more,
  // and whole resizes.
  std::uint32_t seed = 700;
  for (std::size_t c : {1u, 2u, 3u, 4u}) {
    for (ResampleFilter f : FILTERS) {
      for (std::uint32_t factor : {2u, 4u, 8u}) {
        for (std::uint32_t out_w : {8u, 9u, 16u, 31u, 100u}) {
          for (std::uint32_t extra : {0u, 1u, 3u}) {
            // With extra = 0 the scale is exactly the factor, so interior outputs can share a
            // weight vector. A few more pixels, as in 403 to 100, shift the weights from one
            // output to the next, and a kernel that assumed sharing there would go wrong.
            expect_horizontal_pass_as_reference(c, f, factor * out_w + extra, out_w, seed++);
          }
        }
      }
    }
    // The height shrinks by exactly 4 (80 to 20), the width by slightly more (302 to 75), so the
    // two passes of one resize meet the shared and the varying weights.
    const DynamicImage src = random_u8(c, 4 * 75 + 2, 4 * 20, seed++);
    EXPECT_EQ(bytes_of(ok(resize_u8(src, 75, 20, ResampleFilter::Bilinear, std::nullopt))),
              ref_resize_u8(src, 75, 20, ResampleFilter::Bilinear, c == 2 || c == 4));
    // Rows of thousands of pixels, whose stretches run many rounds of four
    // steps, and a height that takes the banded passes.
    for (const std::uint32_t in_w : {4000u, 4003u}) {
      const DynamicImage wide = random_u8(c, in_w, 264, seed++);
      EXPECT_EQ(bytes_of(ok(resize_u8(wide, 1000, 66, ResampleFilter::Bilinear, std::nullopt))),
                ref_resize_u8(wide, 1000, 66, ResampleFilter::Bilinear, c == 2 || c == 4))
          << "c=" << c << " in_w=" << in_w;
    }
  }
}

TEST(KvxResizePasses, WholeResizeSerialAndPooledSizesMatchTheReference) {
  // Below and above PARALLEL_MIN_PIXELS, upscaling and downscaling.
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // Covers growing on both axes, shrinking on both axes, and a small source whose output is far
  // larger than its input, so the amount of work differs between the passes.
  const Case cases[] = {{120, 90, 200, 150}, {900, 700, 640, 480}, {300, 200, 1000, 900}};
  for (const Case& s : cases) {
    const DynamicImage src = random_u8(3, s.in_w, s.in_h, s.in_w);
    EXPECT_EQ(bytes_of(ok(resize_u8(src, s.out_w, s.out_h, ResampleFilter::Bicubic, std::nullopt))),
              ref_resize_u8(src, s.out_w, s.out_h, ResampleFilter::Bicubic, false));
  }
}

TEST(KvxResizePasses, LargeIntermediatesMatchTheReferenceForEveryChannelCount) {
  // Intermediates of at least PARALLEL_MIN_PIXELS pixels, whose vertical taps
  // are read column by column: every channel count, with and without straight
  // alpha, row counts that are no multiple of any block size, and the
  // smallest intermediate that takes the column-major route (512 × 512).
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
    ResampleFilter filter;
  };
  // An intermediate has in_h rows of out_w pixels. The third case gives 512 × 512 = 262144 and the
  // fourth 511 × 513 = 262143, a single pixel less, so the two straddle the boundary of the route.
  const Case cases[] = {{700, 523, 601, 41, ResampleFilter::Lanczos},
                        {257, 1031, 300, 1501, ResampleFilter::Bicubic},
                        {700, 512, 512, 97, ResampleFilter::Bilinear},
                        {700, 511, 513, 300, ResampleFilter::Hamming},
                        // Rows of 3000 pixels: the window of intermediate
                        // rows a band keeps moves on within the band.
                        {150, 1200, 3000, 1100, ResampleFilter::Bilinear},
                        // Few output rows from many source rows, each with
                        // over a hundred taps.
                        {90, 2400, 300, 20, ResampleFilter::Lanczos}};
  std::uint32_t seed = 77;
  for (std::size_t c = 1; c <= 4; ++c) {
    for (const Case& s : cases) {
      const DynamicImage src = random_u8(c, s.in_w, s.in_h, seed++);
      for (std::optional<std::string_view> mode : {std::optional<std::string_view>{}, std::optional<std::string_view>{"RGBa"}}) {
        const bool alpha = (c == 2 || c == 4) && !mode;
        if (!alpha && mode) continue;
        ASSERT_EQ(bytes_of(ok(resize_u8(src, s.out_w, s.out_h, s.filter, mode))),
                  ref_resize_u8(src, s.out_w, s.out_h, s.filter, alpha))
            << "c=" << c << " " << s.in_w << "x" << s.in_h << "->" << s.out_w << "x" << s.out_h << " alpha=" << alpha;
      }
    }
  }
}

TEST(KvxResizePasses, PixelKernelsAndTransposition) {
  const std::uint32_t rows = 6, out_w = 5, out_h = 4;
  const std::size_t c = 3;
  const auto inter = random_bytes(rows * out_w * c, 99);
  // Transposition makes each column contiguous, so pixel (x, r) moves from r * out_w + x to x *
  // rows + r. Channels stay together and keep their order.
  const auto tr = transpose_pixels_u8(inter, rows, out_w, c);
  ASSERT_TRUE(tr.has_value());
  ASSERT_EQ(tr->size(), inter.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        ASSERT_EQ((*tr)[(x * rows + r) * c + ch], inter[(r * out_w + x) * c + ch]);
      }
    }
  }
  const auto t = compute::precompute_coefficients_fixed(out_h, rows, ResampleFilter::Hamming);
  const auto expected = ref_vertical(inter, out_w, out_h, c, *t, false);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint32_t packed = 0;
      // The pixel kernels return up to four channels in one word, channel 0 in the lowest byte:
      // (1, 2, 3) becomes 0x030201. Unused bytes must be zero, as the whole word is compared.
      for (std::size_t ch = 0; ch < c; ++ch) packed |= std::uint32_t{expected[(y * out_w + x) * c + ch]} << (8 * ch);
      // The row-order and the transposed kernel read the same taps from different layouts, so both
      // have to reproduce the pixel of the full vertical pass.
      EXPECT_EQ(resample_pixel_vertical_u8(inter, x, out_w, c, *t, y), packed);
      EXPECT_EQ(resample_pixel_vertical_u8_transposed(*tr, rows, x, c, *t, y), packed);
    }
  }
}

TEST(KvxResizePasses, PositionsWithoutTapsKeepTheirBytes) {
  // A table written by hand: output 0 copies sample 0, output 1 has no taps, and output 2 copies
  // sample 1. The empty position takes no weight, so offsets 1 and 2 are equal.
  FixedResizeCoefficients t;
  t.starts = {0, 0, 1};
  t.counts = {1, 0, 1};
  t.offsets = {0, 1, 1};
  t.weights = {compute::FIXED_WEIGHT_ONE, compute::FIXED_WEIGHT_ONE};
  const std::vector<std::uint8_t> src = {10, 20};
  std::vector<std::uint8_t> row = {7, 7, 7};
  // The row is filled with 7 beforehand to show that the row function skips the middle position
  // instead of clearing it. Callers that want 0 there have to clear the row themselves.
  resample_row_horizontal_u8(src, 1, t, 3, row);
  EXPECT_EQ(row, (std::vector<std::uint8_t>{10, 7, 20}));
  // The vertical pass writes 0 for an output row without taps.
  std::vector<std::uint8_t> out = {9, 9, 9};
  ASSERT_TRUE(resample_vertical_u8(src, 2, 1, 3, 1, t, out, UINT64_MAX).has_value());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 0, 20}));
}

TEST(KvxResizePasses, UnpremultiplyLeavesZeroAlphaColourAsComputed) {
  // One tap of weight 1: the pixel passes through; alpha 0 keeps its colour.
  const auto t = compute::precompute_coefficients_fixed(1, 1, ResampleFilter::Box);
  struct Case {
    std::vector<std::uint8_t> in, out;
  };
  // At alpha 128 the colours 50, 60 and 70 become 99, 119 and 139, each truncated. At alpha 100
  // the colour 200 would become 510 and is capped at 255; such a colour above its alpha can arise
  // from filters that overshoot.
  const Case cases[] = {{{50, 60, 70, 0}, {50, 60, 70, 0}}, {{50, 60, 70, 128}, {99, 119, 139, 128}},
                        {{200, 0, 0, 100}, {255, 0, 0, 100}}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(4, 0);
    ASSERT_TRUE(resample_vertical_u8_unpremultiplied(c.in, 1, 1, 1, 4, *t, out, 0).has_value());
    EXPECT_EQ(out, c.out);
  }
}

TEST(KvxResizePasses, BrokenArgumentsAreInvariantFailures) {
  // Three outputs from four samples. The calls below break one size rule at a time, and the checks
  // have to throw instead of reading or writing beyond a buffer.
  const auto t = compute::precompute_coefficients_fixed(3, 4, ResampleFilter::Bilinear);
  const std::vector<std::uint8_t> src(4 * 5, 1);
  std::vector<std::uint8_t> row(3 * 5, 0);
  EXPECT_THROW(resample_row_horizontal_u8(src, 5, *t, 3, row), InvariantFailure);  // five channels
  std::vector<std::uint8_t> short_row(3 * 2 - 1, 0);
  // Three output pixels of two channels need 6 bytes; the row has 5.
  EXPECT_THROW(resample_row_horizontal_u8(std::span(src).first(8), 2, *t, 3, short_row), InvariantFailure);
  EXPECT_THROW(resample_row_horizontal_u8(std::span(src).first(6), 2, *t, 3, row), InvariantFailure);  // taps past the row
  std::vector<std::uint8_t> inter(3 * 2 * 2 - 1, 0);  // the last chunk shorter than a row
  EXPECT_THROW((void)resample_horizontal_u8(src, 4, 2, 2, *t, 3, inter), InvariantFailure);
  std::vector<std::uint8_t> out(2, 0);
  // Three output rows of one single-channel pixel need 3 bytes; the buffer has 2.
  EXPECT_THROW((void)resample_vertical_u8(src, 4, 1, 3, 1, *t, out, 0), InvariantFailure);  // output too short
}

// ---------------------------------------------------------------------------
// resize_u16

namespace {

std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

std::uint16_t ref_store16(double sum, bool swap) {
  // Rounds to nearest with halves away from zero, then clamps, then swaps. The order matters: the
  // clamp has to see the numeric value, and swapping first would scramble it. 512.5 becomes 513 =
  // 0x0201, stored swapped as 0x0102.
  const double r = sum >= 0 ? std::trunc(sum + 0.5) : std::trunc(sum - 0.5);
  const auto v = static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
  return swap ? swap16(v) : v;
}

std::vector<std::uint16_t> ref_resize_u16(const raster::L16Buffer& src, std::uint32_t out_w, std::uint32_t out_h,
                                          const ResizeCoefficients& h, const ResizeCoefficients& v, bool swap) {
  const std::uint32_t in_w = src.width(), in_h = src.height();
  auto word = [&](const std::vector<std::uint16_t>& b, std::size_t i) {
    // Samples are turned into numbers on reading, because weighting the stored words of a swapped
    // mode would mix up high and low bytes.
    return static_cast<double>(swap ? swap16(b[i]) : b[i]);
  };
  const std::vector<std::uint16_t> s(src.samples().begin(), src.samples().end());
  std::vector<std::uint16_t> inter(std::size_t{out_w} * in_h, 0), out(std::size_t{out_w} * out_h, 0);
  for (std::uint32_t r = 0; r < in_h; ++r) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      if (h.counts[x] == 0) continue;
      double sum = 0.0;
      // Taps are added one by one from the first. Floating-point sums depend on the order, and the
      // results are compared exactly.
      for (std::uint64_t k = 0; k < h.counts[x]; ++k) sum = sum + word(s, r * in_w + h.starts[x] + k) * h.weights[x][k];
      // The intermediate is rounded to 16 bits and kept in the mode's byte order, and word()
      // undoes the swap again in the vertical pass. Rounding twice is part of the expected result.
      inter[r * out_w + x] = ref_store16(sum, swap);
    }
  }
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      if (v.counts[y] == 0) continue;
      double sum = 0.0;
      for (std::uint64_t k = 0; k < v.counts[y]; ++k) sum = sum + word(inter, (v.starts[y] + k) * out_w + x) * v.weights[y][k];
      out[y * out_w + x] = ref_store16(sum, swap);
    }
  }
  return out;
}

raster::L16Buffer random_l16(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  raster::L16Buffer b = raster::L16Buffer::zeroed(w, h);
  const auto bytes = random_bytes(b.sample_count() * 2, seed);
  // Copies the random bytes over the samples, so they cover the whole 16-bit range in whatever
  // order the host stores them.
  std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

std::vector<std::uint16_t> words_of(const DynamicImage& image) {
  const auto* b = image.get_if<raster::L16Buffer>();
  EXPECT_NE(b, nullptr);
  if (!b) return {};
  return {b->samples().begin(), b->samples().end()};
}

}  // namespace

TEST(KvxResizeU16, MatchesTheReferenceWithAndWithoutBox) {
  std::uint32_t seed = 40;
  for (ResampleFilter f : FILTERS) {
    for (std::optional<std::string_view> mode : {std::optional<std::string_view>{"I;16"}, std::optional<std::string_view>{"I;16B"},
                                                 std::optional<std::string_view>{"I;16N"}, std::optional<std::string_view>{}}) {
      // "I;16B" and "I;16N" are the two modes treated as byte-swapped; "I;16" and no mode use the
      // words as stored.
      const bool swap = mode && (*mode == "I;16B" || *mode == "I;16N");
      const raster::L16Buffer src = random_l16(23, 17, seed++);
      const compute::ResampleKernel k = compute::filter_kernel(f);
      // Without a box the tables come from the filter's weight function and support over the full
      // source. With a box the per-output builder gets the edges of each axis, such as 1.25 and
      // 20.75 for the columns, so the two paths are checked against separately built tables.
      const auto h = compute::precompute_coefficients(9, 23, k.weight, k.support);
      const auto v = compute::precompute_coefficients(31, 17, k.weight, k.support);
      EXPECT_EQ(words_of(ok(resize_u16(src, 9, 31, f, mode, std::nullopt))), ref_resize_u16(src, 9, 31, *h, *v, swap));
      const ResizeBox box{1.25, 2.5, 20.75, 16.0};
      const auto bh = compute::precompute_coefficients_per_output(9, 23, box.x0, box.x1, f);
      const auto bv = compute::precompute_coefficients_per_output(31, 17, box.y0, box.y1, f);
      EXPECT_EQ(words_of(ok(resize_u16(src, 9, 31, f, mode, box))), ref_resize_u16(src, 9, 31, bh, bv, swap));
    }
  }
}

TEST(KvxResizeU16, ByteOrderOfBigEndianModes) {
  // 0x0102 is 258 as stored and 513 byte-swapped.
  struct Case {
    std::optional<std::string_view> mode;
    std::uint16_t expected;
  };
  const Case cases[] = {{"I;16", 130}, {"I;16L", 130}, {std::nullopt, 130}, {"I;16B", 0x0102}, {"I;16N", 0x0102}};
  raster::L16Buffer src = raster::L16Buffer::zeroed(2, 1);
  src.data()[0] = 0x0102;
  src.data()[1] = 0x0002;  // 2 as stored, 512 swapped
  for (const Case& c : cases) {
    // (258 + 2) / 2 = 130; (513 + 512) / 2 = 512.5 → 513 → stored swapped 0x0102.
    EXPECT_EQ(words_of(ok(resize_u16(src, 1, 1, ResampleFilter::Box, c.mode, std::nullopt))),
              std::vector<std::uint16_t>{c.expected})
        << c.mode.value_or("(none)");
  }
}

TEST(KvxResizeU16, OvershootClampsTo65535AndUndershootTo0) {
  raster::L16Buffer src = raster::L16Buffer::zeroed(8, 1);
  for (std::uint32_t x = 4; x < 8; ++x) src.data()[x] = 65535;
  const auto out = words_of(ok(resize_u16(src, 29, 1, ResampleFilter::Bicubic, std::nullopt, std::nullopt)));
  // The unclamped sums reach beyond both ends of the range.
  const auto h = compute::precompute_coefficients(29, 8, compute::bicubic_filter, 2.0);
  double lo = 0, hi = 0;
  for (std::uint32_t x = 0; x < 29; ++x) {
    double sum = 0;
    for (std::uint64_t k = 0; k < h->counts[x]; ++k) sum = sum + src.data()[h->starts[x] + k] * h->weights[x][k];
    lo = std::min(lo, sum);
    hi = std::max(hi, sum);
  }
  // Below -0.5 rounding gives -1 or less, so the lower clamp is really needed; the upper check
  // likewise asks for a sum past 65536, where a plain cast to 16 bits could no longer hold the
  // value.
  EXPECT_LT(lo, -0.5);
  EXPECT_GT(hi, 65536.0);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 65535);
  // Every overshooting sample is exactly 65535 (not 65280 + k).
  for (std::uint32_t x = 0; x < 29; ++x) {
    double sum = 0;
    for (std::uint64_t k = 0; k < h->counts[x]; ++k) sum = sum + src.data()[h->starts[x] + k] * h->weights[x][k];
    // From 65535.5 on, rounding reaches 65536 or more, one past the largest sample.
    if (sum >= 65535.5) {
      EXPECT_EQ(out[x], 65535) << x;
    }
  }
}

TEST(KvxResizeU16, NearestMapping) {
  raster::L16Buffer src = raster::L16Buffer::zeroed(4, 1);
  for (std::uint16_t x = 0; x < 4; ++x) src.data()[x] = static_cast<std::uint16_t>(1000 + x);
  struct Case {
    std::uint32_t out_w;
    std::optional<ResizeBox> box;
    std::vector<std::uint16_t> expected;
  };
  // Positions follow the rule of the 8-bit resizer, with the scale taken from the box: 4 columns
  // to 2 gives 1.0 and 3.0. The mode is "I;16B", yet the stored words are expected unchanged,
  // since picking a sample needs no arithmetic and therefore no swap.
  const Case cases[] = {
      {2, std::nullopt, {1001, 1003}},
      {7, ResizeBox{0.0, 0.0, 2.0, 1.0}, {1000, 1000, 1000, 1000, 1001, 1001, 1001}},
      // 1.99999999 is 2.0 in single precision: column 2, not 1.
      {1, ResizeBox{1.99999999, 0.0, 2.0, 1.0}, {1002}},
      {2, ResizeBox{0.0, 0.0, 4.0, 1.0}, {1001, 1003}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_of(ok(resize_u16(src, c.out_w, 1, ResampleFilter::Nearest, "I;16B", c.box))), c.expected);
  }
  // An empty source gives zeros of the output size.
  const auto empty = ok(resize_u16(raster::L16Buffer::zeroed(0, 5), 3, 3, ResampleFilter::Nearest, std::nullopt,
                                   std::nullopt));
  EXPECT_EQ(empty.tag(), DynamicTag::ImageLuma16);
  EXPECT_EQ(words_of(empty), std::vector<std::uint16_t>(9, 0));
}

TEST(KvxResizeU16, BothPassesRunAtTheSameSize) {
  // Same size with Bicubic still filters (no copy shortcut at this level):
  // the result equals the reference, not necessarily the source.
  const raster::L16Buffer src = random_l16(6, 6, 3);
  // The source is square, so a single table serves both axes.
  const auto t = compute::precompute_coefficients(6, 6, compute::bicubic_filter, 2.0);
  EXPECT_EQ(words_of(ok(resize_u16(src, 6, 6, ResampleFilter::Bicubic, std::nullopt, std::nullopt))),
            ref_resize_u16(src, 6, 6, *t, *t, false));
}

TEST(KvxResizeU16, OutputBeyondThePixelLimitIsRefused) {
  const auto r = resize_u16(raster::from_pixel_l16(2, 2, 9), 65536, 4097, ResampleFilter::Nearest, std::nullopt,
                            std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(r.error().message(), LIMIT_MESSAGE);
}

// ---------------------------------------------------------------------------
// resize_u8_box

namespace {

// The box path without the row trimming or pass skipping: both passes over
// the whole source with the box tables.
std::vector<std::uint8_t> ref_box_u8(const DynamicImage& src, std::uint32_t w, std::uint32_t h, ResizeBox b,
                                     ResampleFilter f, bool alpha) {
  // Builds both tables from the box edges but keeps their starts relative to the full image.
  // Running both passes over all rows is slower than the code under test and gives it an answer
  // that depends on neither trimming nor skipping.
  const compute::ResampleKernel k = compute::filter_kernel(f);
  const auto ht = compute::precompute_coefficients_box(w, src.width(), b.x0, b.x1, k.weight, k.support);
  const auto vt = compute::precompute_coefficients_box(h, src.height(), b.y0, b.y1, k.weight, k.support);
  const std::size_t c = src.channels();
  const auto inter = ref_horizontal(bytes_of(src), src.width(), 0, src.height(), c, ht, w, alpha);
  return ref_vertical(inter, w, h, c, vt, alpha);
}

// Unpacks the box and checks for success. The default threshold of 0 lets any size go to the pool;
// tests that want the calling thread pass UINT64_MAX.
DynamicImage box(const DynamicImage& src, std::uint32_t w, std::uint32_t h, ResizeBox b, ResampleFilter f,
                 std::optional<std::string_view> mode, std::uint64_t threshold = 0) {
  return ok(resize_u8_box(src, w, h, b.x0, b.y0, b.x1, b.y1, f, mode, threshold));
}

}  // namespace

TEST(KvxResizeBox, MatchesTheReference) {
  // The third box is 0.75 rows tall and the fourth 0.6 columns wide, lying wholly inside column
  // 12, so outputs are magnified from less than one source pixel. The second has whole edges and
  // the full height, but a size that no output here matches.
  const ResizeBox boxes[] = {{0.5, 1.25, 30.5, 19.75}, {3.0, 0.0, 11.0, 24.0}, {0.0, 7.5, 31.0, 8.25},
                             {12.3, 2.2, 12.9, 23.1}};
  std::uint32_t seed = 300;
  for (std::size_t c = 1; c <= 4; ++c) {
    for (ResampleFilter f : FILTERS) {
      for (const ResizeBox& b : boxes) {
        const DynamicImage src = random_u8(c, 31, 24, seed++);
        for (auto [w, h] : {std::pair{7u, 5u}, std::pair{40u, 33u}}) {
          const bool alpha = c == 2 || c == 4;
          EXPECT_EQ(bytes_of(box(src, w, h, b, f, std::nullopt)), ref_box_u8(src, w, h, b, f, alpha))
              << c << " " << static_cast<int>(f) << " " << b.x0 << "," << b.y0 << " " << w;
          EXPECT_EQ(bytes_of(box(src, w, h, b, f, std::nullopt, UINT64_MAX)), ref_box_u8(src, w, h, b, f, alpha));
        }
      }
    }
  }
}

TEST(KvxResizeBox, SkippedPassesCopyWithTheAlphaRoundTrip) {
  // Full width at the same width: no horizontal pass; full height at the
  // same height: no vertical pass.
  const DynamicImage src = random_u8(4, 12, 10, 8);
  // The box spans columns 0 to 12 at output width 12, so the horizontal pass has nothing to do;
  // only_h does the same for the ten rows.
  const ResizeBox only_v{0.0, 1.5, 12.0, 9.5};
  const ResizeBox only_h{0.5, 0.0, 11.5, 10.0};
  for (ResampleFilter f : FILTERS) {
    // The reference runs both passes, so the skipped one must still apply its half of the alpha
    // round trip. A plain copy would leave the colours unmultiplied before the division, or
    // multiplied at the end.
    EXPECT_EQ(bytes_of(box(src, 12, 4, only_v, f, "RGBA")), ref_box_u8(src, 12, 4, only_v, f, true));
    EXPECT_EQ(bytes_of(box(src, 5, 10, only_h, f, "RGBA")), ref_box_u8(src, 5, 10, only_h, f, true));
    EXPECT_EQ(bytes_of(box(src, 5, 10, only_h, f, "RGBX")), ref_box_u8(src, 5, 10, only_h, f, false));
  }
}

TEST(KvxResizeBox, WholeImageBoxAtTheSameSizeIsACopy) {
  std::vector<DynamicImage> images;
  images.push_back(random_u8(1, 6, 5, 1));
  images.push_back(random_u8(4, 6, 5, 2));
  images.push_back(DynamicImage(raster::from_pixel_l16(6, 5, 321)));
  images.push_back(DynamicImage(raster::Rgb16Buffer::zeroed(6, 5)));
  images.push_back(DynamicImage(raster::Rgba32FBuffer::zeroed(6, 5)));
  for (const DynamicImage& src : images) {
    for (ResampleFilter f : ALL_FILTERS) {
      // "F" is tried on storages of other kinds too: the copy must not depend on what the mode
      // says about the samples.
      for (std::optional<std::string_view> mode : {std::optional<std::string_view>{}, std::optional<std::string_view>{"F"}}) {
        const DynamicImage out = box(src, 6, 5, {0, 0, 6, 5}, f, mode);
        EXPECT_EQ(out.tag(), src.tag());
        EXPECT_TRUE(out == src);
      }
    }
  }
}

TEST(KvxResizeBox, ExactIntegralBoxIsACrop) {
  const DynamicImage rgb = random_u8(3, 20, 20, 4);
  const DynamicImage crop = rgb.crop(2, 3, 10, 5);
  // The box (2, 3) to (12, 8) has whole edges and is exactly 10 × 5, the output size, so no sample
  // needs weighting. Unlike the box, crop takes a width and height after its corner.
  for (ResampleFilter f : ALL_FILTERS) EXPECT_TRUE(box(rgb, 10, 5, {2, 3, 12, 8}, f, std::nullopt) == crop);

  // Straight alpha takes the full path and its round trip.
  const DynamicImage rgba(raster::from_pixel_rgba8(20, 20, 200, 0, 0, 100));
  const DynamicImage out = box(rgba, 10, 5, {2, 3, 12, 8}, ResampleFilter::Bilinear, std::nullopt);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      // (200 * 100 + 127) / 255 = 78 and 78 * 255 / 100 = 198, so straight alpha shows up as a
      // loss of 2 in red even though the box is a crop.
      EXPECT_EQ(out.get_if<raster::Rgba8Buffer>()->get_pixel(x, y), (raster::Rgba<std::uint8_t>{{198, 0, 0, 100}}));
    }
  }
  EXPECT_TRUE(box(rgba, 10, 5, {2, 3, 12, 8}, ResampleFilter::Bilinear, "RGBa") == rgba.crop(2, 3, 10, 5));
  // Nearest never has the alpha treatment: a crop.
  EXPECT_TRUE(box(rgba, 10, 5, {2, 3, 12, 8}, ResampleFilter::Nearest, std::nullopt) == rgba.crop(2, 3, 10, 5));
}

TEST(KvxResizeBox, WiderStoragesKeepTheirVariantOnlyForCopiesAndCrops) {
  raster::Rgb16Buffer b = raster::Rgb16Buffer::zeroed(8, 8);
  for (std::size_t i = 0; i < b.sample_count(); ++i) b.data()[i] = static_cast<std::uint16_t>(i * 997);
  const DynamicImage src(std::move(b));
  EXPECT_EQ(box(src, 3, 3, {0.5, 0.5, 7.5, 7.5}, ResampleFilter::Bilinear, std::nullopt).tag(), DynamicTag::ImageRgb8);
  // The box (1, 2) to (4, 5) matches the 3 × 3 output, so the 16-bit samples are cropped as they
  // are. The fractional box just before has to be filtered and ends up in 8 bits.
  const DynamicImage cropped = box(src, 3, 3, {1, 2, 4, 5}, ResampleFilter::Bilinear, std::nullopt);
  EXPECT_EQ(cropped.tag(), DynamicTag::ImageRgb16);
  EXPECT_TRUE(cropped == src.crop(1, 2, 3, 3));
  // A fractional box: the 8-bit form resized.
  EXPECT_TRUE(box(src, 3, 3, {0.5, 0.5, 7.5, 7.5}, ResampleFilter::Bilinear, std::nullopt) ==
              box(DynamicImage(src.to_rgb8()), 3, 3, {0.5, 0.5, 7.5, 7.5}, ResampleFilter::Bilinear, std::nullopt));
  // 16-bit grey goes to the 16-bit resampler with the box.
  const raster::L16Buffer grey = random_l16(8, 8, 6);
  const DynamicImage grey_image(grey.clone());
  EXPECT_TRUE(box(grey_image, 3, 3, {0.5, 0.5, 7.5, 7.5}, ResampleFilter::Hamming, "I;16B") ==
              ok(resize_u16(grey, 3, 3, ResampleFilter::Hamming, "I;16B", ResizeBox{0.5, 0.5, 7.5, 7.5})));
}

TEST(KvxResizeBox, AllZeroSources) {
  // Two source sizes, 40000 and 90000 pixels, with a fractional box and a filter with negative
  // lobes. The output keeps two 8-bit channels and must be zero in 13 * 7 * 2 = 182 bytes.
  for (std::uint32_t n : {200u, 300u}) {
    const DynamicImage src = u8_image(2, n, n, std::vector<std::uint8_t>(std::size_t{n} * n * 2, 0));
    const DynamicImage out = box(src, 13, 7, {1.5, 2.5, 150.0, 190.0}, ResampleFilter::Lanczos, std::nullopt);
    EXPECT_EQ(out.tag(), DynamicTag::ImageLumaA8);
    EXPECT_EQ(bytes_of(out), std::vector<std::uint8_t>(13 * 7 * 2, 0));
  }
}

TEST(KvxResizeBox, NearestPicksFlooredPositions) {
  const DynamicImage src = u8_image(1, 4, 1, {10, 11, 12, 13});
  struct Case {
    ResizeBox b;
    std::uint32_t w;
    std::vector<std::uint8_t> expected;
  };
  // Positions start at the box edge plus half the scale. For 0.5 to 3.5 over three outputs the
  // scale is 1 and they are 1.0, 2.0 and 3.0, so the samples are 11, 12 and 13.
  const Case cases[] = {
      {{0, 0, 4, 1}, 2, {11, 13}},  // positions 1.0 and 3.0
      {{0, 0, 2, 1}, 7, {10, 10, 10, 10, 11, 11, 11}},
      {{0.5, 0, 3.5, 1}, 3, {11, 12, 13}},
      {{0, 0, 4, 1}, 4, {10, 11, 12, 13}},  // no identity shortcut needed to get the source
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(box(src, c.w, 1, c.b, ResampleFilter::Nearest, std::nullopt)), c.expected);
  }
}

TEST(KvxResizeBox, ThresholdOnlyChoosesTheThread) {
  const DynamicImage src = random_u8(4, 64, 64, 21);
  const ResizeBox b{3.5, 1.5, 60.0, 62.0};
  // The outputs hold 600, 1600 and 350000 pixels, on both sides of the threshold of 1024 used
  // below. Moving work between threads must leave the bytes alone.
  for (auto [w, h] : {std::pair{20u, 30u}, std::pair{40u, 40u}, std::pair{700u, 500u}}) {
    const auto pooled = bytes_of(box(src, w, h, b, ResampleFilter::Bicubic, std::nullopt, 0));
    EXPECT_EQ(bytes_of(box(src, w, h, b, ResampleFilter::Bicubic, std::nullopt, 1024)), pooled);
    EXPECT_EQ(bytes_of(box(src, w, h, b, ResampleFilter::Bicubic, std::nullopt, UINT64_MAX)), pooled);
  }
}

TEST(KvxResizeBox, TallSourceSmallBox) {
  // Only the rows under the box are filtered horizontally; the result is the
  // one of the untrimmed computation.
  const DynamicImage src = random_u8(3, 10, 3000, 5);
  // Covers about 20 of the 3000 rows, far from the top. If rows are cut away, the vertical starts
  // have to be counted from the first row kept; an offset mistake there would read the wrong rows.
  const ResizeBox b{1.5, 1500.25, 9.0, 1520.75};
  for (ResampleFilter f : FILTERS) {
    EXPECT_EQ(bytes_of(box(src, 4, 9, b, f, std::nullopt)), ref_box_u8(src, 4, 9, b, f, false));
  }
}

TEST(KvxResizeBox, OutputBeyondThePixelLimitIsRefused) {
  const auto r = resize_u8_box(random_u8(1, 4, 4, 1), 65536, 4097, 0.5, 0.5, 3.5, 3.5, ResampleFilter::Bilinear,
                               std::nullopt, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(r.error().message(), LIMIT_MESSAGE);
}

// --- F path ---

namespace {

// Stores one float per pixel in the four bytes of an RGBA image, in the host's byte order. The
// channels have no meaning of their own; the mode "F" tells the resizer to read them as a number.
DynamicImage f_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return u8_image(4, w, h, std::move(bytes));
}

std::vector<float> floats_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// Horizontal split sum and vertical fused sum over per-output tables.
std::vector<float> ref_box_f(const std::vector<float>& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                             std::uint32_t h, ResizeBox b, ResampleFilter f) {
  // The box edges are narrowed to single precision before the tables are built. Edges that a float
  // cannot hold exactly would otherwise give slightly different weights and fail the bitwise
  // comparison.
  const float x0 = static_cast<float>(b.x0), x1 = static_cast<float>(b.x1);
  const float y0 = static_cast<float>(b.y0), y1 = static_cast<float>(b.y1);
  const auto ht = compute::precompute_coefficients_per_output(w, W, x0, x1, f);
  const auto vt = compute::precompute_coefficients_per_output(h, H, y0, y1, f);
  std::vector<float> inter(std::size_t{H} * w), out(std::size_t{w} * h);
  for (std::uint32_t r = 0; r < H; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t n = ht.counts[x];
      double acc = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double v = ht.weights[x][k], sv = s[r * W + ht.starts[x] + k];
        // Whole blocks of 16 taps multiply and then add, rounding twice; the remaining taps use a
        // fused step that rounds once. With n = 18, taps 0..15 are split and 16 and 17 are fused.
        // The two kinds of step can differ in the last bit, so this boundary is part of the
        // expected result.
        acc = k < (n / 16) * 16 ? acc + v * sv : std::fma(v, sv, acc);
      }
      // Accumulation is in double, but the intermediate keeps single precision.
      inter[r * w + x] = static_cast<float>(acc);
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double acc = 0.0;
      // The vertical sum is fused for every tap, with no split into blocks, so the two passes
      // cannot share one summing routine without changing bits.
      for (std::size_t k = 0; k < vt.counts[y]; ++k) acc = std::fma(vt.weights[y][k], double{inter[(vt.starts[y] + k) * w + x]}, acc);
      out[y * w + x] = static_cast<float>(acc);
    }
  }
  return out;
}

}  // namespace

TEST(KvxResizeBoxF, FilteredMatchesTheReference) {
  std::vector<float> s(40 * 30);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i) * 0.37f) * 1000.0f;
  const DynamicImage src = f_image(40, 30, s);
  const ResizeBox boxes[] = {{0.5, 1.5, 39.0, 29.5}, {2.25, 3.0, 37.5, 27.0}};
  for (ResampleFilter f : FILTERS) {
    for (const ResizeBox& b : boxes) {
      // 40 → 3 columns over a wide box: more than 16 taps per output.
      for (auto [w, h] : {std::pair{3u, 2u}, std::pair{57u, 41u}}) {
        const DynamicImage out = box(src, w, h, b, f, "F");
        EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
        const auto got = floats_of(out);
        const auto want = ref_box_f(s, 40, 30, w, h, b, f);
        ASSERT_EQ(got.size(), want.size());
        // Compares the raw bits, which is stricter than comparing floats: +0.0 and -0.0 would
        // count as different.
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4)) << static_cast<int>(f) << " " << w;
      }
    }
  }
}

TEST(KvxResizeBoxF, SimpleValuesAndSpecialSamples) {
  EXPECT_EQ(floats_of(box(f_image(2, 1, {1.0f, 3.0f}), 1, 1, {0, 0, 2, 1}, ResampleFilter::Box, "F")),
            std::vector<float>{2.0f});
  // -0.0 everywhere comes back as +0.0 (accumulators start at +0.0).
  const auto zeros = floats_of(box(f_image(3, 3, std::vector<float>(9, -0.0f)), 2, 2, {0, 0, 3, 3},
                                   ResampleFilter::Bilinear, "F"));
  // The sign bit has to be tested, since -0.0 == +0.0 holds and an ordinary comparison would not
  // tell them apart.
  for (float v : zeros) EXPECT_FALSE(std::signbit(v));
  // NaN and infinity pass through, nothing is clamped.
  const auto special = floats_of(box(f_image(4, 1, {std::nanf(""), 1.0f, 5e30f, 5e30f}), 2, 1, {0, 0, 4, 1},
                                     ResampleFilter::Box, "F"));
  // The first output averages NaN with 1 and the second averages two samples of 5e30, so a bad
  // sample spoils just the output whose taps include it.
  EXPECT_TRUE(std::isnan(special[0]));
  EXPECT_EQ(special[1], 5e30f);
}

TEST(KvxResizeBoxF, NearestIdentityAndMapping) {
  const DynamicImage src = f_image(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(box(src, 4, 2, {0, 0, 4, 2}, ResampleFilter::Nearest, "F") == src);
  // A shifted box whose pixel centres still land on their own pixels: a copy.
  EXPECT_TRUE(box(src, 4, 2, {0.1, 0.1, 4.0, 2.0}, ResampleFilter::Nearest, "F") == src);
  // Columns fall at 1.0 and 3.0 and the single row at 1.0, so the samples come from row 1: 6 and
  // 8.
  EXPECT_EQ(floats_of(box(src, 2, 1, {0, 0, 4, 2}, ResampleFilter::Nearest, "F")), (std::vector<float>{6, 8}));
  // Same size over a shifted box maps onto other pixels.
  EXPECT_EQ(floats_of(box(src, 4, 2, {0.0, 0.0, 2.0, 2.0}, ResampleFilter::Nearest, "F")),
            (std::vector<float>{1, 1, 2, 2, 5, 5, 6, 6}));
  // Zero sides give an empty image of the output size.
  const DynamicImage empty = box(src, 0, 3, {0, 0, 4, 2}, ResampleFilter::Bilinear, "F");
  EXPECT_EQ(empty.tag(), DynamicTag::ImageRgba8);
  // The non-zero side is kept even though the image holds no pixels.
  EXPECT_EQ(empty.height(), 3u);
}
