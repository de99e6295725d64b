// Every twin of the double-precision resampling passes against the scalar
// twin, byte for byte: each sample kind, each filter's tables, widths with
// every tail, band tails, large factors, positions without taps and the
// samples where rounding and clamping decide.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "ops/resample_passes.hpp"
#include "support/buffers.hpp"
#include "support/pool.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::ops::resample;
using compute::ResampleFilter;
using compute::ResizeCoefficients;
using support::SimdTier;

// A named namespace: the test files of a batch share one anonymous one.
namespace resample_passes_test {

constexpr SampleKind KINDS[] = {SampleKind::F32, SampleKind::I32, SampleKind::U16, SampleKind::U16Swapped};
constexpr ResampleFilter FILTERS[] = {ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos,
                                      ResampleFilter::Box, ResampleFilter::Hamming};

const char* kind_name(SampleKind k) {
  switch (k) {
    case SampleKind::F32:
      return "F32";
    case SampleKind::I32:
      return "I32";
    case SampleKind::U16:
      return "U16";
    case SampleKind::U16Swapped:
      return "U16Swapped";
  }
  return "?";
}

// The vector tiers with a twin of their own that this processor runs.
template <class Fn>
std::vector<SimdTier> vector_tiers(const support::Twins<Fn>& twins) {
  std::vector<SimdTier> out;
  for (int t = 1; t <= static_cast<int>(support::detected_tier()); ++t) {
    if (twins.at(static_cast<SimdTier>(t)) != nullptr) out.push_back(static_cast<SimdTier>(t));
  }
  return out;
}

// `count` samples of the kind: mostly ordinary values, with the specials
// mixed in (canonical NaN, infinities, signed zeros, subnormals and the
// extremes of the range) when `specials` is set.
std::vector<std::uint8_t> samples(SampleKind kind, std::size_t count, std::uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  const std::size_t size = sample_bytes(kind);
  std::vector<std::uint8_t> out(count * size);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t r = rng();
    const bool special = specials && r % 7 == 0;
    std::uint8_t* p = out.data() + i * size;
    if (kind == SampleKind::F32) {
      static const float SPECIAL[] = {std::numeric_limits<float>::quiet_NaN(),  std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),  -0.0f,
                                      std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                      -std::numeric_limits<float>::max(),       1e-38f};
      float v = std::ldexp(static_cast<float>(static_cast<std::int32_t>(rng())) / 2147483648.0f,
                           static_cast<int>(rng() % 40) - 10);
      if (special) v = SPECIAL[(r >> 3) % 8];
      std::memcpy(p, &v, 4);
    } else if (kind == SampleKind::I32) {
      static const std::int32_t SPECIAL[] = {INT32_MIN, INT32_MAX, 0, -1, INT32_MAX - 1, INT32_MIN + 1};
      std::int32_t v = static_cast<std::int32_t>(rng()) >> (rng() % 24);
      if (special) v = SPECIAL[(r >> 3) % 6];
      std::memcpy(p, &v, 4);
    } else {
      static const std::uint16_t SPECIAL[] = {0, 65535, 1, 65534, 0x00ff, 0xff00};
      auto v = static_cast<std::uint16_t>(rng());
      if (special) v = SPECIAL[(r >> 3) % 6];
      std::memcpy(p, &v, 2);
    }
  }
  return out;
}

ResizeCoefficients filter_table(ResampleFilter f, std::uint32_t out, std::uint32_t in) {
  const auto k = compute::filter_kernel(f);
  return *compute::precompute_coefficients(out, in, k.weight, k.support);
}

// A table of `out` positions over `in` samples with uneven weights (some
// negative, not summing to 1), tap counts from 0 to `max_taps`, so that the
// split of the F32 horizontal sum at 16 taps and empty positions are met.
// With `alike`, every position takes max_taps taps (the twins' interleaved
// sums of outputs with equal counts).
ResizeCoefficients odd_table(std::uint32_t out, std::uint32_t in, std::uint32_t max_taps, std::uint32_t seed,
                             bool alike = false) {
  std::mt19937 rng(seed);
  ResizeCoefficients t;
  for (std::uint32_t j = 0; j < out; ++j) {
    const std::uint32_t n = std::min<std::uint32_t>(in, alike ? max_taps : rng() % (max_taps + 1));
    const std::uint32_t start = n == in ? 0 : rng() % (in - n + 1);
    t.starts.push_back(start);
    t.counts.push_back(n);
    std::vector<double> w(n);
    for (auto& x : w) x = std::ldexp(static_cast<double>(static_cast<std::int32_t>(rng())), -33);
    t.weights.push_back(std::move(w));
  }
  return t;
}

// `out` positions of `taps` taps each, the first from `start` on and each
// `step` rows after the one before (overlapping where step < taps), with
// uneven weights: rows before `start` and after the last position are read
// by none.
ResizeCoefficients late_table(std::uint32_t out, std::uint32_t start, std::uint32_t step, std::uint32_t taps,
                              std::uint32_t seed) {
  std::mt19937 rng(seed);
  ResizeCoefficients t;
  for (std::uint32_t j = 0; j < out; ++j) {
    t.starts.push_back(start + j * step);
    t.counts.push_back(taps);
    std::vector<double> w(taps);
    for (auto& x : w) x = std::ldexp(static_cast<double>(static_cast<std::int32_t>(rng())), -36);
    t.weights.push_back(std::move(w));
  }
  return t;
}

struct Pass {
  std::vector<std::uint8_t> src;
  std::size_t src_stride = 0;
  std::uint32_t src_width = 0;
  std::uint32_t src_rows = 0;
};

Pass source(SampleKind kind, std::uint32_t width, std::uint32_t rows, std::uint32_t seed, bool specials) {
  Pass p;
  p.src_width = width;
  p.src_rows = rows;
  // A stride with slack past the row, so that reads past a row's end would
  // pick up other samples.
  p.src_stride = (std::size_t{width} + 3) * sample_bytes(kind);
  p.src = samples(kind, p.src_stride / sample_bytes(kind) * rows, seed, specials);
  return p;
}

std::vector<std::uint8_t> horizontal(HorizontalRows fn, SampleKind kind, const Pass& p, const PassTable& t,
                                     std::uint32_t width) {
  const std::size_t dst_stride = (std::size_t{width} + 1) * sample_bytes(kind);
  std::vector<std::uint8_t> dst(dst_stride * p.src_rows, 0xA5);
  HorizontalJob job{kind, p.src.data(), p.src_stride, p.src_width, dst.data(), dst_stride, width, &t};
  fn(job, 0, p.src_rows);
  return dst;
}

std::vector<std::uint8_t> vertical(VerticalRows fn, SampleKind kind, const Pass& p, const PassTable& t,
                                   std::uint32_t rows) {
  const std::size_t dst_stride = (std::size_t{p.src_width} + 1) * sample_bytes(kind);
  std::vector<std::uint8_t> dst(dst_stride * rows, 0xA5);
  VerticalJob job{kind, p.src.data(), p.src_stride, p.src_width, dst.data(), dst_stride, &t};
  fn(job, 0, rows);
  return dst;
}

struct Axis {
  std::uint32_t in;
  std::uint32_t out;
};

// Up and down by small and large factors, one-sample sides, and widths
// from 1 to 70 so that every twin meets every tail.
std::vector<Axis> axes() {
  std::vector<Axis> a = {{1, 1}, {1, 9}, {9, 1}, {70, 1}, {70, 3}, {3, 70}, {64, 17}, {17, 64}, {200, 7}, {5, 5}};
  for (std::uint32_t w = 1; w <= 70; w += 3) a.push_back({w + 11, w});
  return a;
}

TEST(ResamplePasses, HorizontalTwinsMatchTheScalarTwin) {
  const auto& twins = horizontal_twins();
  const auto tiers = vector_tiers(twins);
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 1;
  for (SampleKind kind : KINDS) {
    for (ResampleFilter f : FILTERS) {
      for (const Axis& ax : axes()) {
        // Rows 1 to 11 cover a partial band of every lane count.
        const std::uint32_t rows = 1 + seed % 11;
        ++seed;
        const Pass p = source(kind, ax.in, rows, seed, seed % 2 == 0);
        const ResizeCoefficients table = filter_table(f, ax.out, ax.in);
        const PassTable t = prepare_table(table, ax.out, ax.in);
        const auto want = horizontal(twins.scalar, kind, p, t, ax.out);
        for (SimdTier tier : tiers) {
          EXPECT_EQ(horizontal(twins.at(tier), kind, p, t, ax.out), want)
              << support::tier_name(tier) << " " << kind_name(kind) << " filter " << int(f) << " " << ax.in << "->"
              << ax.out << " rows " << rows;
        }
      }
    }
  }
}

TEST(ResamplePasses, VerticalTwinsMatchTheScalarTwin) {
  const auto& twins = vertical_twins();
  const auto tiers = vector_tiers(twins);
  if (tiers.empty()) GTEST_SKIP() << "no vector twin runs here";
  std::uint32_t seed = 100;
  for (SampleKind kind : KINDS) {
    for (ResampleFilter f : FILTERS) {
      for (const Axis& ax : axes()) {
        // The axis is the rows; the width walks 1-70 too.
        const std::uint32_t width = 1 + seed % 70;
        ++seed;
        const Pass p = source(kind, width, ax.in, seed, seed % 2 == 0);
        const ResizeCoefficients table = filter_table(f, ax.out, ax.in);
        const PassTable t = prepare_table(table, ax.out, ax.in);
        const auto want = vertical(twins.scalar, kind, p, t, ax.out);
        for (SimdTier tier : tiers) {
          EXPECT_EQ(vertical(twins.at(tier), kind, p, t, ax.out), want)
              << support::tier_name(tier) << " " << kind_name(kind) << " filter " << int(f) << " " << ax.in << "->"
              << ax.out << " width " << width;
        }
      }
    }
  }
}

// Uneven weights where the result depends on every step being rounded as
// the scalar twin rounds it: long sums (past the F32 split at 16 taps),
// empty positions, sums past the clamps.
TEST(ResamplePasses, UnevenTablesMatchTheScalarTwin) {
  const auto& h = horizontal_twins();
  const auto& v = vertical_twins();
  std::uint32_t seed = 500;
  for (SampleKind kind : KINDS) {
    for (std::uint32_t max_taps : {3u, 16u, 17u, 40u}) {
      for (std::uint32_t width : {1u, 7u, 33u, 70u}) {
        const std::uint32_t in = 50;
        ++seed;
        const ResizeCoefficients table = odd_table(width, in, max_taps, seed, seed % 2 == 0);
        const PassTable t = prepare_table(table, width, in);
        const Pass hp = source(kind, in, 9, ++seed, true);
        const Pass vp = source(kind, width, in, ++seed, true);
        const auto want_h = horizontal(h.scalar, kind, hp, t, width);
        const auto want_v = vertical(v.scalar, kind, vp, t, width);
        for (SimdTier tier : vector_tiers(h)) {
          EXPECT_EQ(horizontal(h.at(tier), kind, hp, t, width), want_h)
              << support::tier_name(tier) << " " << kind_name(kind) << " taps " << max_taps << " width " << width;
        }
        for (SimdTier tier : vector_tiers(v)) {
          EXPECT_EQ(vertical(v.at(tier), kind, vp, t, width), want_v)
              << support::tier_name(tier) << " " << kind_name(kind) << " taps " << max_taps << " width " << width;
        }
      }
    }
  }
}

// The scalar twin's rules on a few sums worked by hand.
TEST(ResamplePasses, ScalarTwinRoundsAndClampsByKind) {
  ResizeCoefficients table;
  table.starts = {0, 0, 0};
  table.counts = {1, 2, 0};
  table.weights = {{1.5}, {1.0, 1.0}, {}};
  const PassTable t = prepare_table(table, 3, 2);
  struct Case {
    SampleKind kind;
    std::vector<double> in;    // the two samples
    std::vector<double> want;  // the three outputs
  };
  const Case cases[] = {
      // 1.5 × 3 = 4.5 rounds away from zero; the sum of two extremes clamps.
      {SampleKind::I32, {3, INT32_MAX}, {5, INT32_MAX, 0}},
      {SampleKind::I32, {-3, INT32_MIN}, {-5, INT32_MIN, 0}},
      {SampleKind::U16, {65535, 65535}, {65535, 65535, 0}},
      {SampleKind::U16, {1, 2}, {2, 3, 0}},
      {SampleKind::U16Swapped, {0x0100, 0x0200}, {0x0200, 0x0300, 0}},
      {SampleKind::F32, {0.25, 0x1p-30}, {0.375, 0.25, 0}},
  };
  for (const Case& c : cases) {
    const std::size_t size = sample_bytes(c.kind);
    std::vector<std::uint8_t> src(2 * size), dst(3 * size);
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.kind == SampleKind::F32) {
        const auto x = static_cast<float>(c.in[i]);
        std::memcpy(&src[i * 4], &x, 4);
      } else if (c.kind == SampleKind::I32) {
        const auto x = static_cast<std::int32_t>(c.in[i]);
        std::memcpy(&src[i * 4], &x, 4);
      } else {
        const auto x = static_cast<std::uint16_t>(c.in[i]);
        std::memcpy(&src[i * 2], &x, 2);
      }
    }
    HorizontalJob job{c.kind, src.data(), src.size(), 2, dst.data(), dst.size(), 3, &t};
    horizontal_rows_scalar(job, 0, 1);
    for (std::size_t i = 0; i < 3; ++i) {
      double got = 0;
      if (c.kind == SampleKind::F32) {
        float x;
        std::memcpy(&x, &dst[i * 4], 4);
        EXPECT_EQ(x, static_cast<float>(c.want[i])) << kind_name(c.kind) << " output " << i;
        continue;
      }
      if (c.kind == SampleKind::I32) {
        std::int32_t x;
        std::memcpy(&x, &dst[i * 4], 4);
        got = x;
      } else {
        std::uint16_t x;
        std::memcpy(&x, &dst[i * 2], 2);
        got = x;
      }
      EXPECT_EQ(got, c.want[i]) << kind_name(c.kind) << " output " << i;
    }
  }
}

// The drivers: a pass big enough for the pool gives the bytes of one
// scalar sweep, and the tier they return is the twin that ran.
TEST(ResamplePasses, DriversRunBandsOnThePoolWithTheBytesOfOneSweep) {
  const std::uint32_t in = 700, out = 523, rows = 613;  // > 262,144 outputs; rows not a multiple of 8
  for (SampleKind kind : {SampleKind::F32, SampleKind::U16Swapped}) {
    const Pass p = source(kind, in, rows, 9, true);
    const ResizeCoefficients table = filter_table(ResampleFilter::Bicubic, out, in);
    const PassTable t = prepare_table(table, out, in);
    const auto want = horizontal(horizontal_rows_scalar, kind, p, t, out);
    const std::size_t dst_stride = (std::size_t{out} + 1) * sample_bytes(kind);
    for (SimdTier cap : {SimdTier::Scalar, support::detected_tier()}) {
      support::ScopedTierCap scoped(cap);
      std::vector<std::uint8_t> dst(dst_stride * rows, 0xA5);
      HorizontalJob job{kind, p.src.data(), p.src_stride, in, dst.data(), dst_stride, out, &t};
      const auto ran = run_horizontal(job, rows);
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(*ran, horizontal_twins().pick().tier);
      if (cap == SimdTier::Scalar) {
        EXPECT_EQ(*ran, SimdTier::Scalar);
      }
      EXPECT_EQ(dst, want) << kind_name(kind) << " cap " << support::tier_name(cap);

      const ResizeCoefficients vtable = filter_table(ResampleFilter::Lanczos, out, rows);
      const PassTable vt = prepare_table(vtable, out, rows);
      const auto vwant = vertical(vertical_rows_scalar, kind, p, vt, out);
      const std::size_t vstride = (std::size_t{in} + 1) * sample_bytes(kind);
      std::vector<std::uint8_t> vdst(vstride * out, 0xA5);
      VerticalJob vjob{kind, p.src.data(), p.src_stride, in, vdst.data(), vstride, &vt};
      const auto vran = run_vertical(vjob, out);
      ASSERT_TRUE(vran.has_value());
      EXPECT_EQ(*vran, vertical_twins().pick().tier);
      EXPECT_EQ(vdst, vwant) << kind_name(kind) << " cap " << support::tier_name(cap);
    }
  }
}

// Both passes through the scalar twins and a whole intermediate frame.
std::vector<std::uint8_t> two_passes(SampleKind kind, const Pass& p, const PassTable& ht, std::uint32_t w,
                                     const PassTable& vt, std::uint32_t h) {
  Pass inter;
  inter.src = horizontal(horizontal_rows_scalar, kind, p, ht, w);
  inter.src_stride = (std::size_t{w} + 1) * sample_bytes(kind);
  inter.src_width = w;
  inter.src_rows = p.src_rows;
  return vertical(vertical_rows_scalar, kind, inter, vt, h);
}

// The banded driver gives the bytes of the two whole passes: reductions in
// many bands on the pool and on the calling thread, enlargements, large
// factors whose bands would share most rows (two whole passes through a frame
// of the rows read), and tables with empty positions and starts out of
// order; a reduction in bands makes no intermediate frame.
TEST(ResamplePasses, SeparableDriverGivesTheBytesOfTwoWholePasses) {
  enum class Vertical { Filter, Odd, Late };  // the filter's table, odd_table, late_table
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
    ResampleFilter filter;
    Vertical vertical;
  };
  const Case cases[] = {
      {1200, 900, 300, 225, ResampleFilter::Bilinear, Vertical::Filter},  // bands on the pool
      {90, 70, 23, 17, ResampleFilter::Lanczos, Vertical::Filter},        // calling thread
      {300, 260, 600, 520, ResampleFilter::Bicubic, Vertical::Filter},    // enlargement in bands
      {64, 900, 16, 40, ResampleFilter::Bilinear, Vertical::Filter},      // one band of every row
      {2200, 900, 1100, 10, ResampleFilter::Bilinear, Vertical::Filter},  // bands would share most rows
      {2200, 900, 1100, 10, ResampleFilter::Bilinear, Vertical::Late},    // likewise, rows 100 to 760 read
      {70, 200, 31, 150, ResampleFilter::Bilinear, Vertical::Odd},        // empty positions, starts out of order
      {4200, 140, 4100, 70, ResampleFilter::Bilinear, Vertical::Filter},  // scratch bands past a thread's own
      {1, 300, 1, 7, ResampleFilter::Box, Vertical::Filter},
      {5, 1, 3, 1, ResampleFilter::Hamming, Vertical::Filter},
  };
  std::uint32_t seed = 900;
  for (const Case& c : cases) {
    for (SampleKind kind : KINDS) {
      const Pass p = source(kind, c.in_w, c.in_h, ++seed, true);
      const ResizeCoefficients htable = filter_table(c.filter, c.out_w, c.in_w);
      const ResizeCoefficients vtable = c.vertical == Vertical::Odd    ? odd_table(c.out_h, c.in_h, 12, ++seed)
                                        : c.vertical == Vertical::Late ? late_table(c.out_h, 100, 40, 300, ++seed)
                                                                       : filter_table(c.filter, c.out_h, c.in_h);
      const PassTable ht = prepare_table(htable, c.out_w, c.in_w);
      const PassTable vt = prepare_table(vtable, c.out_h, c.in_h);
      const auto want = two_passes(kind, p, ht, c.out_w, vt, c.out_h);
      const std::size_t stride = (std::size_t{c.out_w} + 1) * sample_bytes(kind);
      for (SimdTier cap : {SimdTier::Scalar, support::detected_tier()}) {
        support::ScopedTierCap scoped(cap);
        std::vector<std::uint8_t> dst(stride * c.out_h, 0xA5);
        const HorizontalJob job{kind, p.src.data(), p.src_stride, c.in_w, nullptr, 0, c.out_w, &ht};
        const auto before = support::buffer_counters().large_allocations;
        const auto ran = run_separable(job, c.in_h, vt, dst.data(), stride, c.out_h);
        const auto frames = support::buffer_counters().large_allocations - before;
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(*ran, horizontal_twins().pick().tier);
        EXPECT_EQ(dst, want) << kind_name(kind) << " " << c.in_w << "x" << c.in_h << "->" << c.out_w << "x"
                             << c.out_h << " cap " << support::tier_name(cap);
        if (c.in_w == 1200) {
          EXPECT_EQ(frames, 0u) << "a reduction in bands made an intermediate frame";
        }
        if (c.in_w == 2200) {
          EXPECT_EQ(frames, 1u) << "bands sharing most rows did not take one intermediate frame";
        }
        if (c.in_w == 4200 && sample_bytes(kind) == 4) {
          EXPECT_GE(frames, 1u) << "bands past a thread's scratch did not take a buffer of their own";
        }
      }
    }
  }
}

}  // namespace resample_passes_test
