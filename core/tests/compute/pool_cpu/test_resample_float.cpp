#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using raster::DynamicImage;

namespace {

// Nearest is left out because the references below sum weighted taps; its expected samples for
// resize_f and resize_i are written out by hand.
constexpr ResampleFilter FILTERS[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                                      ResampleFilter::Box, ResampleFilter::Hamming};

// The size in the message is 65536 × 4097 = 268500992, just one row of 65536 pixels above the
// limit of 268435456.
const std::string LIMIT_MESSAGE =
    "image size 268500992 exceeds MAX_PIXELS (268435456) \u2014 increase limit with CheckedDims::set_max_pixels()";

// Each sample occupies the four channel bytes of one RGBA8 pixel, in the host's byte order. The
// samples must number w × h, in row order.
template <class T>
DynamicImage sample_image(std::uint32_t w, std::uint32_t h, const std::vector<T>& samples) {
  static_assert(sizeof(T) == 4);
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  // An empty vector may hand out a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  auto buffer = raster::Rgba8Buffer::from_raw(w, h, {bytes.begin(), bytes.end()});
  EXPECT_TRUE(buffer.has_value());
  return DynamicImage(std::move(*buffer));
}

// Undoes sample_image. The image does not record the sample type, so T has to be the type that was
// packed.
template <class T>
std::vector<T> samples_of(const DynamicImage& image) {
  const auto b = image.as_bytes();
  std::vector<T> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// A failed resize is recorded as a test failure and replaced by a default image, so the caller's
// later comparisons run instead of dereferencing an error. The error text is read only when there
// is one.
DynamicImage resample_ok(CoreResult<DynamicImage> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().text());
  if (!r) return DynamicImage();
  return std::move(*r);
}

// Fractional values between about -300 and 306, the same on each run. Most products with the
// weights are inexact, so a different order of sums can show up in the last bits.
std::vector<float> wavy(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.731f) * 300.0f + static_cast<float>(i % 7);
  return v;
}

// Values reach 1e9, which fits int32 but lies far above 2^24, so a sum kept in single precision
// would lose low digits.
std::vector<std::int32_t> wavy_i(std::size_t n) {
  std::vector<std::int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(std::sin(static_cast<double>(i) * 0.37) * 1e9);
  return v;
}

ResampleKernel float_kernel(ResampleFilter f) {
  return f == ResampleFilter::Lanczos ? ResampleKernel{lanczos_filter_half_open, 3.0} : filter_kernel(f);
}

// --- References: the per-sample definitions ---

// Split sum: rounded products for the taps before the last multiple of 16,
// fused for the rest.
double split_sum(const std::vector<double>& w, std::size_t n, auto sample) {
  double acc = 0.0;
  // With n = 20, taps 0 to 15 add a product that was already rounded and taps 16 to 19 are fused.
  // Below 16 taps, (n / 16) * 16 is 0 and the result equals fused_sum.
  for (std::size_t k = 0; k < n; ++k) acc = k < (n / 16) * 16 ? acc + w[k] * sample(k) : std::fma(w[k], sample(k), acc);
  return acc;
}
double fused_sum(const std::vector<double>& w, std::size_t n, auto sample) {
  double acc = 0.0;
  for (std::size_t k = 0; k < n; ++k) acc = std::fma(w[k], sample(k), acc);
  return acc;
}

// rows is a parameter of its own because the vertical pass may already have run, leaving h rows
// instead of H. The sum stays in double and is narrowed to float once, at the end.
std::vector<float> ref_f_horizontal(const std::vector<float>& s, std::uint32_t W, std::uint32_t rows, std::uint32_t w,
                                    const ResizeCoefficients& t) {
  std::vector<float> out(std::size_t{w} * rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out[r * w + x] = static_cast<float>(
          split_sum(t.weights[x], t.counts[x], [&](std::size_t k) { return double{s[r * W + t.starts[x] + k]}; }));
    }
  }
  return out;
}

// width is the row length of the input at that stage: w after a horizontal pass, W when the
// vertical pass comes first. Tap k lies k whole rows below the start, hence the multiplication by
// width.
std::vector<float> ref_f_vertical(const std::vector<float>& s, std::uint32_t width, std::uint32_t h,
                                  const ResizeCoefficients& t) {
  std::vector<float> out(std::size_t{width} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      out[y * width + x] = static_cast<float>(
          fused_sum(t.weights[y], t.counts[y], [&](std::size_t k) { return double{s[(t.starts[y] + k) * width + x]}; }));
    }
  }
  return out;
}

// Values are narrowed to float between the passes, so swapping the passes can change the result's
// bits; tall selects vertical first. That branch runs both passes unconditionally, while the usual
// order skips the pass of an unchanged side.
std::vector<float> ref_resize_f(const std::vector<float>& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                std::uint32_t h, ResampleFilter f, bool tall) {
  const ResampleKernel k = float_kernel(f);
  const auto ht = precompute_coefficients(w, W, k.weight, k.support);
  const auto vt = precompute_coefficients(h, H, k.weight, k.support);
  if (tall) return ref_f_horizontal(ref_f_vertical(s, W, h, *vt), W, h, w, *ht);
  std::vector<float> inter = w == W ? s : ref_f_horizontal(s, W, H, w, *ht);
  return h == H ? inter : ref_f_vertical(inter, w, h, *vt);
}

// Halves go away from zero: 2.5 becomes trunc(3.0) = 3 and -2.5 becomes trunc(-3.0) = -3. NaN
// gives 0, and the clamp comes before the cast because converting a double outside the int32 range
// is undefined.
std::int32_t ref_round(double acc) {
  if (std::isnan(acc)) return 0;
  const double r = acc >= 0 ? std::trunc(acc + 0.5) : std::trunc(acc - 0.5);
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// The horizontal pass rounds and clamps to int32 before the vertical pass reads it, so an
// overshoot is cut off at the range ends midway. Both passes run even when a side keeps its
// length, which a box that covers part of the source relies on.
std::vector<std::int32_t> ref_resize_i_tables(const std::vector<std::int32_t>& s, std::uint32_t W, std::uint32_t H,
                                              std::uint32_t w, std::uint32_t h, const ResizeCoefficients& ht,
                                              const ResizeCoefficients& vt) {
  std::vector<std::int32_t> inter(std::size_t{w} * H), out(std::size_t{w} * h);
  for (std::uint32_t r = 0; r < H; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      inter[r * w + x] = ref_round(
          fused_sum(ht.weights[x], ht.counts[x], [&](std::size_t k) { return double(s[r * W + ht.starts[x] + k]); }));
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out[y * w + x] = ref_round(fused_sum(vt.weights[y], vt.counts[y],
                                           [&](std::size_t k) { return double(inter[(vt.starts[y] + k) * w + x]); }));
    }
  }
  return out;
}

std::vector<std::int32_t> ref_resize_i(const std::vector<std::int32_t>& s, std::uint32_t W, std::uint32_t H,
                                       std::uint32_t w, std::uint32_t h, ResampleFilter f) {
  const ResampleKernel k = float_kernel(f);
  return ref_resize_i_tables(s, W, H, w, h, *precompute_coefficients(w, W, k.weight, k.support),
                             *precompute_coefficients(h, H, k.weight, k.support));
}

// Comparing bytes tells -0.0 from 0.0 and accepts NaNs with equal bits; operator== on the vectors
// would do neither.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// resize_f

TEST(ResampleFloat, MatchesTheReference) {
  struct Case {
    std::uint32_t W, H, w, h;
  };
  // Includes horizontal tap lists longer than 16 (strong downscale), an
  // unchanged width (row copy) and an unchanged height (no vertical pass).
  const Case cases[] = {{37, 23, 11, 40}, {200, 9, 3, 4}, {12, 30, 12, 7}, {15, 8, 40, 8}, {1, 1, 3, 2}};
  for (ResampleFilter f : FILTERS) {
    for (const Case& c : cases) {
      const auto s = wavy(std::size_t{c.W} * c.H);
      const DynamicImage out = resample_ok(resize_f(sample_image(c.W, c.H, s), c.w, c.h, f));
      EXPECT_EQ(out.tag(), raster::DynamicTag::ImageRgba8);
      EXPECT_EQ(out.width(), c.w);
      // No source here is tall enough to put the vertical pass first, hence the false.
      EXPECT_TRUE(same_bits(samples_of<float>(out), ref_resize_f(s, c.W, c.H, c.w, c.h, f, false)))
          << static_cast<int>(f) << " " << c.W << "x" << c.H;
    }
  }
}

// At a width of 10 the order switches between 1000 and 1001 rows, so a height of exactly 100 times
// the width still goes horizontally first.
TEST(ResampleFloat, TallSourcesShrinkVerticallyFirst) {
  struct Case {
    std::uint32_t H;
    bool tall;
  };
  const Case cases[] = {{1001, true}, {1000, false}};
  for (const Case& c : cases) {
    const auto s = wavy(std::size_t{10} * c.H);
    for (ResampleFilter f : FILTERS) {
      const auto got = samples_of<float>(resample_ok(resize_f(sample_image(10, c.H, s), 5, 500, f)));
      EXPECT_TRUE(same_bits(got, ref_resize_f(s, 10, c.H, 5, 500, f, c.tall))) << c.H << " " << static_cast<int>(f);
    }
  }
}

TEST(ResampleFloat, NearestAccumulatesPositions) {
  // The step is 2 / 7 and the first position half a step. Column 3 would land on exactly 1.0, but
  // repeated addition in floating point leaves it just below, so it still takes source column 0;
  // resize_i differs here.
  const DynamicImage src = sample_image<float>(2, 1, {10.0f, 20.0f});
  EXPECT_EQ(samples_of<float>(resample_ok(resize_f(src, 7, 1, ResampleFilter::Nearest))),
            (std::vector<float>{10, 10, 10, 10, 20, 20, 20}));
  // With a step of 1.5 the rows fall at 0.75 and 2.25, that is source rows 0 and 2.
  const DynamicImage tall = sample_image<float>(1, 3, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(samples_of<float>(resample_ok(resize_f(tall, 1, 2, ResampleFilter::Nearest))), (std::vector<float>{1, 3}));
}

TEST(ResampleFloat, ConstantSourcesAndNegativeZero) {
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic,
                           ResampleFilter::Lanczos, ResampleFilter::Box, ResampleFilter::Hamming}) {
    // From 9 × 6, one size shrinks the width and grows the height, the other does the reverse.
    for (auto [w, h] : {std::pair{3u, 17u}, std::pair{40u, 2u}}) {
      const auto out = samples_of<float>(resample_ok(resize_f(sample_image(9, 6, std::vector<float>(54, 1.5f)), w, h, f)));
      EXPECT_EQ(out, std::vector<float>(std::size_t{w} * h, 1.5f));
    }
  }
  // A weighted sum starts from +0.0, and adding negative zeros to it leaves +0.0. A shortcut for
  // constant sources therefore must not hand back -0.0 unchanged.
  for (ResampleFilter f : FILTERS) {
    const auto out = samples_of<float>(resample_ok(resize_f(sample_image(4, 4, std::vector<float>(16, -0.0f)), 3, 5, f)));
    // Without this an empty result would pass the loop below.
    ASSERT_EQ(out.size(), 15u);
    for (float v : out) EXPECT_FALSE(std::signbit(v)) << static_cast<int>(f);
  }
}

TEST(ResampleFloat, NaNReachesEveryOutputThatTapsIt) {
  std::vector<float> s(8, 1.0f);
  s[0] = std::nanf("");
  // The table tells which outputs read sample 0: those whose tap list starts there. The others
  // must stay free of NaN.
  const auto ht = precompute_coefficients(3, 8, bilinear_filter, 1.0);
  const auto out = samples_of<float>(resample_ok(resize_f(sample_image(8, 1, s), 3, 1, ResampleFilter::Bilinear)));
  for (std::uint32_t x = 0; x < 3; ++x) {
    const bool taps_nan = ht->counts[x] > 0 && ht->starts[x] == 0;
    EXPECT_EQ(std::isnan(out[x]), taps_nan) << x;
  }
}

TEST(ResampleFloat, SameSizeAndZeroSides) {
  const DynamicImage src = sample_image(3, 2, wavy(6));
  EXPECT_TRUE(resample_ok(resize_f(src, 3, 2, ResampleFilter::Bicubic)) == src);
  struct Case {
    std::uint32_t W, H, w, h;
  };
  // The first two cases have an empty source but a 3 × 3 output, which must still come back with
  // its full 36 bytes. The last two ask for an empty output.
  const Case cases[] = {{0, 4, 3, 3}, {4, 0, 3, 3}, {4, 4, 0, 3}, {4, 4, 3, 0}};
  for (const Case& c : cases) {
    const DynamicImage in(raster::Rgba8Buffer::zeroed(c.W, c.H));
    for (auto fn : {resize_f, resize_i}) {
      const DynamicImage out = resample_ok(fn(in, c.w, c.h, ResampleFilter::Bilinear));
      EXPECT_EQ(out.tag(), raster::DynamicTag::ImageRgba8);
      EXPECT_EQ(out.width(), c.w);
      EXPECT_EQ(out.height(), c.h);
      EXPECT_EQ(out.as_bytes().size(), std::size_t{c.w} * c.h * 4);
    }
    const DynamicImage boxed = resample_ok(resize_i_box(in, c.w, c.h, 0, 0, 1, 1, ResampleFilter::Bilinear));
    EXPECT_EQ(boxed.width(), c.w);
    EXPECT_EQ(boxed.height(), c.h);
  }
}

TEST(ResampleFloat, WrongStorageIsRefused) {
  const DynamicImage grey(raster::from_pixel_l8(4, 4, 9));
  struct Case {
    CoreResult<DynamicImage> result;
    const char* message;
  };
  // The box call is refused although it asks for the whole 4 × 4 source at its own size, where
  // resize_i returns a copy.
  Case cases[] = {
      {resize_f(grey, 2, 2, ResampleFilter::Bilinear), "F-mode resize requires four-byte sample storage"},
      {resize_i(grey, 2, 2, ResampleFilter::Bilinear), "I-mode resize requires four-byte sample storage"},
      {resize_i_box(grey, 4, 4, 0, 0, 4, 4, ResampleFilter::Bilinear), "I-mode resize requires four-byte sample storage"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // Same size is a copy before the storage is looked at.
  EXPECT_TRUE(resample_ok(resize_i(grey, 4, 4, ResampleFilter::Bilinear)) == grey);
}

TEST(ResampleFloat, OutputsBeyondThePixelLimitAreRefused) {
  // The two samples differ, so these calls do not qualify for the constant shortcut, which gets
  // its own check at the end.
  const DynamicImage src = sample_image<float>(2, 1, {1.0f, 2.0f});
  // ASSERT_FALSE needs a function returning void and leaves only this lambda, so the remaining
  // calls are still checked after a failure.
  auto refused = [](const CoreResult<DynamicImage>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError);
    EXPECT_EQ(r.error().message(), LIMIT_MESSAGE);
  };
  refused(resize_f(src, 65536, 4097, ResampleFilter::Bilinear));
  refused(resize_i(src, 65536, 4097, ResampleFilter::Nearest));
  refused(resize_i_box(src, 65536, 4097, 0, 0, 2, 1, ResampleFilter::Bilinear));
  // The constant shortcut would allocate the output too.
  refused(resize_f(sample_image<float>(2, 1, {3.0f, 3.0f}), 65536, 4097, ResampleFilter::Bilinear));
}

// ---------------------------------------------------------------------------
// resize_i

TEST(ResampleInt, MatchesTheReference) {
  struct Case {
    std::uint32_t W, H, w, h;
  };
  // Two cases keep one side. The reference still runs that pass, so the result must be the same as
  // if a pass over an unchanged side had been made.
  const Case cases[] = {{37, 23, 11, 40}, {10, 10, 10, 5}, {60, 3, 7, 3}, {2, 2, 9, 9}};
  for (ResampleFilter f : FILTERS) {
    for (const Case& c : cases) {
      const auto s = wavy_i(std::size_t{c.W} * c.H);
      EXPECT_EQ(samples_of<std::int32_t>(resample_ok(resize_i(sample_image(c.W, c.H, s), c.w, c.h, f))),
                ref_resize_i(s, c.W, c.H, c.w, c.h, f))
          << static_cast<int>(f) << " " << c.W << "x" << c.H;
    }
  }
}

TEST(ResampleInt, NearestRecomputesEachPosition) {
  const DynamicImage src = sample_image<std::int32_t>(2, 1, {10, 20});
  // (3 + 0.5) × 2 / 7 = 1.0: column 3 comes from source column 1.
  EXPECT_EQ(samples_of<std::int32_t>(resample_ok(resize_i(src, 7, 1, ResampleFilter::Nearest))),
            (std::vector<std::int32_t>{10, 10, 10, 20, 20, 20, 20}));
  // Row 1 falls at (1 + 0.5) × 3 / 2 = 2.25, source row 2; the single source column fills both
  // output columns.
  const DynamicImage tall = sample_image<std::int32_t>(1, 3, {1, 2, 3});
  EXPECT_EQ(samples_of<std::int32_t>(resample_ok(resize_i(tall, 2, 2, ResampleFilter::Nearest))),
            (std::vector<std::int32_t>{1, 1, 3, 3}));
}

TEST(ResampleInt, RoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    std::vector<std::int32_t> in;
    std::int32_t expected;
  };
  // Box over two samples is their mean: -2.5 must give -3, and -0.5 must give -1 rather than 0.
  const Case cases[] = {{{-2, -3}, -3}, {{2, 3}, 3}, {{-1, 0}, -1}, {{0, 1}, 1}, {{7, 7}, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(samples_of<std::int32_t>(resample_ok(resize_i(sample_image(2, 1, c.in), 1, 1, ResampleFilter::Box))),
              std::vector<std::int32_t>{c.expected});
  }
  const std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // Bicubic weights go negative, so next to the jump from lo to hi the sums overshoot the int32
  // range at both ends and have to be clamped.
  const std::vector<std::int32_t> edge = {lo, lo, lo, hi, hi, hi};
  const auto out = samples_of<std::int32_t>(resample_ok(resize_i(sample_image(6, 1, edge), 23, 1, ResampleFilter::Bicubic)));
  EXPECT_EQ(out, ref_resize_i(edge, 6, 1, 23, 1, ResampleFilter::Bicubic));
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), lo);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), hi);
  // No wrap-around: the samples rise monotonically across the edge region.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_FALSE(out[i - 1] == hi && out[i] < 0) << i;
}

TEST(ResampleInt, OutputBuffersAreCountedAsHostBuffers) {
  set_pipeline_telemetry(true);
  // Taking the counter also resets it, so this drops whatever was counted before.
  take_kernel_buffer_counter();
  const DynamicImage src = sample_image(5, 4, wavy_i(20));
  resample_ok(resize_i(src, 3, 2, ResampleFilter::Nearest));
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{1, 3 * 2 * 4}));
  // Two passes run here, yet only the 84-byte output is counted, not the intermediate rows.
  resample_ok(resize_i(src, 3, 7, ResampleFilter::Hamming));
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{1, 3 * 7 * 4}));
  // The F resize leaves this counter untouched.
  resample_ok(resize_f(sample_image(5, 4, wavy(20)), 3, 7, ResampleFilter::Hamming));
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{0, 0}));
  // The switch is global to the process, so it is turned off again for the tests that follow.
  set_pipeline_telemetry(false);
}

TEST(ResampleIntBox, MatchesTheReference) {
  struct Box {
    double x0, y0, x1, y1;
  };
  const Box boxes[] = {{0.5, 1.25, 20.0, 13.5}, {0, 0, 21, 14}, {3.3, 2.2, 9.9, 4.4}};
  for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic,
                           ResampleFilter::Lanczos, ResampleFilter::Box, ResampleFilter::Hamming}) {
    for (const Box& b : boxes) {
      const auto s = wavy_i(21 * 14);
      // One output has the size of the source. With a box covering only part of it that is still a
      // real resample, so equal sizes alone must not lead to a copy.
      for (auto [w, h] : {std::pair{21u, 14u}, std::pair{5u, 30u}}) {
        // The starts are positions in the full source, not relative to the box: the reference adds
        // them to the row offset without x0.
        const auto ht = precompute_coefficients_per_output(w, 21, b.x0, b.x1, f);
        const auto vt = precompute_coefficients_per_output(h, 14, b.y0, b.y1, f);
        EXPECT_EQ(samples_of<std::int32_t>(resample_ok(resize_i_box(sample_image(21, 14, s), w, h, b.x0, b.y0, b.x1, b.y1, f))),
                  ref_resize_i_tables(s, 21, 14, w, h, ht, vt))
            << static_cast<int>(f) << " " << b.x0 << " " << w;
      }
    }
  }
}
