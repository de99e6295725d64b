/*
 * Rank, median, minimum and maximum filters run here on generated images, and their output is held
 * to slow references that visit each window position with its coordinates clamped to the image.
 * One reference sorts the window and takes a rank, the other folds it to its extreme. Some tests
 * go through the filter entry points, where image size, window and mode lead to different
 * strategies; others call the band and lane kernels directly, filling a frame first, then sizing
 * scratch from it where the kernel needs some, then covering the rows band by band. The random
 * generators have fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "compute/pool_cpu/ops/rank.hpp"
#include "compute/pool_cpu/ops/rank_median3.hpp"
#include "compute/pool_cpu/ops/rank_select.hpp"
#include "compute/pool_cpu/ops/rank_select_impl.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

// A failed filter becomes an exception carrying the error text, which ends the test with that
// message instead of a read from an empty result. The image is moved out of the result, not
// copied.
DynamicImage rank_ok(CoreResult<DynamicImage> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Every window gathered and sorted.
std::vector<std::uint8_t> reference(const DynamicImage& in, std::uint32_t size, std::uint32_t rank) {
  const auto b = bytes_of(in);
  const std::size_t c = in.channels();
  const int w = static_cast<int>(in.width());
  const int h = static_cast<int>(in.height());
  // Sizes are odd, so size 5 reaches 2 to each side and the window holds (2 * 2 + 1) squared = 25
  // values.
  const int half = static_cast<int>(size / 2);
  std::vector<std::uint8_t> out(b.size());
  std::vector<std::uint8_t> v;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        v.clear();
        for (int dy = -half; dy <= half; ++dy) {
          for (int dx = -half; dx <= half; ++dx) {
            // A position outside the image repeats the nearest edge sample and still counts as a
            // value. At the corner of a 3 x 3 window the corner sample is counted four times. The
            // clamp needs a width and height of at least 1.
            const int yy = std::clamp(y + dy, 0, h - 1);
            const int xx = std::clamp(x + dx, 0, w - 1);
            v.push_back(b[(static_cast<std::size_t>(yy) * w + xx) * c + ch]);
          }
        }
        std::sort(v.begin(), v.end());
        // A rank past the last value is taken as the maximum: rank 9 of a 3 x 3 window reads index
        // 8.
        out[(static_cast<std::size_t>(y) * w + x) * c + ch] = v[std::min<std::size_t>(rank, v.size() - 1)];
      }
    }
  }
  return out;
}

// The floats travel as the bytes of a four-channel image; the filter reads them as floats only
// when it is also given mode "F". v has to hold w * h values. memcpy keeps every bit, which the
// NaN test depends on.
DynamicImage float_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return bytes_image(4, w, h, std::move(b));
}

std::vector<float> floats(const DynamicImage& img) {
  std::vector<float> v(img.as_bytes().size() / 4);
  std::memcpy(v.data(), img.as_bytes().data(), v.size() * 4);
  return v;
}

}  // namespace

TEST(PoolCpuRank, MedianOfThreeAtTheBorderCountsClampedPositions) {
  const DynamicImage in = bytes_image(1, 3, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90});
  const DynamicImage out = rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{3}), {}));
  // The first output traces as follows: the clamped window at the corner holds 10 four times, 20
  // twice, 40 twice and 50 once, so the fifth value in order is 20. Next to it, 10, 20 and 30
  // count twice and 40, 50 and 60 once, which gives 30.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{20, 30, 30, 40, 50, 60, 70, 70, 80}));
  // A single bright pixel disappears.
  std::vector<std::uint8_t> dark(100, 3);
  // Index 55 is column 5 of row 5, away from the border, so each window holding it holds it once,
  // at the top of the order and far from the middle.
  dark[55] = 250;
  EXPECT_EQ(bytes_of(rank_ok(op_filter_median_filter(bytes_image(1, 10, 10, dark), ImageOp(ImageOp::MedianFilter{3}), {}))),
            std::vector<std::uint8_t>(100, 3));
}

TEST(PoolCpuRank, EveryStrategyMatchesSortedWindows) {
  struct Case {
    DynamicTag tag;
    std::uint32_t w, h, size, rank;
  };
  // The cases vary window size, rank, layout and width, with 512 and 513 as neighbouring widths.
  // Ranks 4, 12, 24 and 40 are the medians of sizes 3, 5, 7 and 9; 440 and 1680 are the last index
  // of sizes 21 and 41, so they act as maxima. In the 6 x 4 and 5 x 6 images the window is larger
  // than the image, so most of its values are repeated edges.
  const Case cases[] = {
      {DynamicTag::ImageLuma8, 45, 30, 3, 4},    {DynamicTag::ImageRgb8, 70, 9, 5, 12},
      {DynamicTag::ImageRgba8, 40, 41, 7, 30},   {DynamicTag::ImageLumaA8, 33, 20, 5, 3},
      {DynamicTag::ImageRgb8, 30, 25, 9, 40},    {DynamicTag::ImageLuma8, 20, 17, 11, 100},
      {DynamicTag::ImageRgb8, 6, 4, 7, 24},      {DynamicTag::ImageLuma8, 513, 4, 5, 24},
      {DynamicTag::ImageLuma8, 512, 4, 5, 0},    {DynamicTag::ImageRgb8, 40, 30, 3, 0},
      {DynamicTag::ImageRgba8, 37, 29, 21, 440}, {DynamicTag::ImageLuma8, 20, 30, 1, 0},
      {DynamicTag::ImageRgb8, 5, 6, 41, 1680},
  };
  for (const Case& t : cases) {
    const DynamicImage in = patterned(t.tag, t.w, t.h, t.w + t.size);
    const DynamicImage out = rank_ok(op_filter_rank_filter(in, ImageOp(ImageOp::RankFilter{t.size, t.rank}), {}));
    EXPECT_EQ(bytes_of(out), reference(in, t.size, t.rank)) << t.w << "x" << t.h << " size " << t.size;
    EXPECT_EQ(out.tag(), t.tag);
  }
  // Minimum and maximum, and a rank past the window behaving as the maximum.
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 600, 30, 4);
  // A maximum is the last rank, 5 * 5 - 1 = 24, and a minimum is rank 0 whatever the size.
  EXPECT_EQ(bytes_of(rank_ok(op_filter_max_filter(in, ImageOp(ImageOp::MaxFilter{5}), {}))), reference(in, 5, 24));
  EXPECT_EQ(bytes_of(rank_ok(op_filter_min_filter(in, ImageOp(ImageOp::MinFilter{17}), {}))), reference(in, 17, 0));
  EXPECT_EQ(bytes_of(rank_ok(op_filter_rank_filter(in, ImageOp(ImageOp::RankFilter{3, 9}), {}))), reference(in, 3, 8));
}

TEST(PoolCpuRank, FloatWindowsOrderNaNAsSpecified) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In a 3 x 3 image only the centre has a window without clamping, so it sees each of the nine
  // values once, in the order given. Index 4 is that centre.
  const auto centre = [&](std::vector<float> v) {
    return floats(rank_ok(op_filter_median_filter(float_image(3, 3, v), ImageOp(ImageOp::MedianFilter{3}), "F")))[4];
  };
  // The two calls hold the same nine values and differ in where the NaN stands, yet the results
  // are 4 and 3. The outcome thus depends on the order in which the window is gathered, and a
  // selection that visits the values in another order may break this even if it is right for
  // ordinary numbers.
  EXPECT_EQ(centre({nan, 5, 1, 2, 3, 4, 6, 7, 8}), 4.0f);
  EXPECT_EQ(centre({5, 1, nan, 2, 3, 4, 6, 7, 8}), 3.0f);
  // Size 1 keeps every bit, NaN payloads included.
  const float payload = std::bit_cast<float>(0x7FC01234u);
  const DynamicImage in = float_image(2, 2, {payload, -0.0f, 1.5f, -7.0f});
  // The whole images are compared here, since a comparison of floats couldn't show the point: NaN
  // is unequal to itself and -0.0 equals 0.0.
  EXPECT_EQ(rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{1}), "F")), in);
}

TEST(PoolCpuRank, LargeFloatWindowsSelectLikeASort) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  std::vector<float> v(23 * 19);
  for (auto& x : v) x = d(rng);
  const DynamicImage in = float_image(23, 19, v);
  // The ranks come out as 27 of 81, 56 of 169 and 867 of 2601, all away from the median. Size 51
  // reaches 25 to each side, so from any position it covers the whole 23 x 19 image.
  for (std::uint32_t size : {9u, 13u, 51u}) {
    const std::uint32_t rank = size * size / 3;
    const auto out = floats(rank_ok(op_filter_rank_filter(in, ImageOp(ImageOp::RankFilter{size, rank}), "F")));
    const int half = static_cast<int>(size / 2);
    // Sorting up to 2601 floats for each position is slow, so a grid of 20 positions is checked
    // per size. It includes rows 0 and 18 and column 0, where clamping matters most.
    for (int y = 0; y < 19; y += 6) {
      for (int x = 0; x < 23; x += 5) {
        std::vector<float> w;
        for (int dy = -half; dy <= half; ++dy) {
          for (int dx = -half; dx <= half; ++dx) {
            w.push_back(v[static_cast<std::size_t>(std::clamp(y + dy, 0, 18)) * 23 + std::clamp(x + dx, 0, 22)]);
          }
        }
        std::sort(w.begin(), w.end());
        EXPECT_EQ(out[static_cast<std::size_t>(y) * 23 + x], w[rank]) << size << " at " << x << "," << y;
      }
    }
  }
}

TEST(PoolCpuRank, ShortcutsErrorsAndStorages) {
  // 50 * 40 * 3 = 6000 bytes of one value: any rank of any window is that value, so the output
  // must equal the input.
  const DynamicImage flat = bytes_image(3, 50, 40, std::vector<std::uint8_t>(6000, 9));
  EXPECT_EQ(rank_ok(op_filter_median_filter(flat, ImageOp(ImageOp::MedianFilter{5}), {})), flat);
  // An image without columns has no window to take a value from, so an error is expected and not
  // an empty image.
  auto empty = op_filter_median_filter(zeroed(DynamicTag::ImageRgb8, 0, 3), ImageOp(ImageOp::MedianFilter{3}), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::DimensionError);
  // The entry point checks that the record is of its own kind; a minimum record given to the
  // maximum filter is refused, not run as either.
  auto wrong = op_filter_max_filter(flat, ImageOp(ImageOp::MinFilter{3}), {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected MaxFilter op");
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 8, 7);
    // Only the storage tag is checked here, to show that each storage is accepted and comes back
    // as itself.
    EXPECT_EQ(rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{3}), {})).tag(), tag);
  }
}

TEST(PoolCpuRank, VectorSelectionGivesTheSortedWindowsValue) {
  if (!has_avx2_select_lanes()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t values : {9u, 25u, 49u}) {
    // Rank 1 and rank values - 2 lie next to the extremes, and values / 2 is the median: 1, 4 and
    // 7 for nine values. The network is built for one pair of count and rank.
    for (std::size_t rank : {std::size_t{1}, values / 2, values - 2}) {
      const SelectNetwork net = select_network(values, rank);
      // lanes[v][l] is value v of window l, so one vector holds the same value of many windows and
      // a window is read down a column. The lanes are as long as the widest kernel needs, and the
      // narrower ones use the front part.
      std::vector<std::vector<std::uint8_t>> lanes(values, std::vector<std::uint8_t>(WIDE_SELECT_LANES));
      // Seven levels from 0 to 240 in steps of 40 make ties common, since 9, 25 or 49 values are
      // drawn from only seven.
      for (auto& l : lanes) for (auto& b : l) b = static_cast<std::uint8_t>(byte(rng) % 7 * 40);
      std::vector<const std::uint8_t*> in;
      for (auto& l : lanes) in.push_back(l.data());
      std::vector<std::uint8_t> expected;
      for (std::size_t l = 0; l < WIDE_SELECT_LANES; ++l) {
        std::vector<std::uint8_t> col;
        for (auto& v : lanes) col.push_back(v[l]);
        std::sort(col.begin(), col.end());
        expected.push_back(col[rank]);
      }
      const std::vector<std::uint8_t> narrow(expected.begin(), expected.begin() + SELECT_LANES);
      std::vector<std::uint8_t> out(SELECT_LANES);
      select_lanes_baseline(net, in.data(), out.data());
      EXPECT_EQ(out, narrow);
      select_lanes_avx2(net, in.data(), out.data());
      EXPECT_EQ(out, narrow);
      // The kernels below are fixed to the middle rank, so the other two ranks stop here.
      if (rank != values / 2) continue;
      // The straight-line medians.
      const auto pick = [&](auto m9, auto m25, auto m49) { return values == 9 ? m9 : values == 25 ? m25 : m49; };
      pick(median9_lanes_baseline, median25_lanes_baseline, median49_lanes_baseline)(net, in.data(), out.data());
      EXPECT_EQ(out, narrow);
      pick(median9_lanes_avx2, median25_lanes_avx2, median49_lanes_avx2)(net, in.data(), out.data());
      EXPECT_EQ(out, narrow);
      // These kernels write WIDE_SELECT_LANES bytes, so they need the longer output and the full
      // expected row. The check keeps their instructions off a CPU that lacks them.
      if (has_avx512_select_lanes()) {
        std::vector<std::uint8_t> wide(WIDE_SELECT_LANES);
        pick(median9_lanes_avx512, median25_lanes_avx512, median49_lanes_avx512)(net, in.data(), wide.data());
        EXPECT_EQ(wide, expected);
      }
    }
  }
}

TEST(PoolCpuRank, BlurAndRankFiltersCountTheirOutputBuffer) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 80, 70);
  const auto rank = counted([&] { rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{3}), {})); });
  EXPECT_EQ(rank.count, 1u);
  // One buffer of 80 * 70 * 3 = 16800 bytes, the size of the output: a second image-sized buffer
  // taken through the counted path would break this.
  EXPECT_EQ(rank.bytes, 80u * 70u * 3u);
  const DynamicImage f = float_image(9, 9, std::vector<float>(81, 0.5f));
  // A bit-identical "F" image comes back as a copy without a new buffer.
  EXPECT_EQ(counted([&] { rank_ok(op_filter_median_filter(f, ImageOp(ImageOp::MedianFilter{5}), "F")); }).count, 0u);
}

// ---------------------------------------------------------------------------
// Minimum and maximum filters of bytes, held to the rule itself: the
// extreme of the window with every position clamped to the image. The
// ctest run with one worker repeats these (core/CMakeLists.txt).

namespace {

// The fold starts from the centre sample, which is part of its own window, so no neutral start
// value is needed for any T. Nothing is sorted, which keeps this affordable on the large images
// below. The inputs hold no NaN, for which std::min and std::max would depend on the order of
// their arguments.
template <class T>
std::vector<T> clamped_extreme(const std::vector<T>& in, std::size_t c, int w, int h, int half, bool max) {
  std::vector<T> out(in.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        T best = in[(static_cast<std::size_t>(y) * w + x) * c + ch];
        for (int dy = -half; dy <= half; ++dy) {
          for (int dx = -half; dx <= half; ++dx) {
            const int yy = std::clamp(y + dy, 0, h - 1);
            const int xx = std::clamp(x + dx, 0, w - 1);
            const T v = in[(static_cast<std::size_t>(yy) * w + xx) * c + ch];
            best = max ? std::max(best, v) : std::min(best, v);
          }
        }
        out[(static_cast<std::size_t>(y) * w + x) * c + ch] = best;
      }
    }
  }
  return out;
}

// Random bytes: the full range, or a few levels so that windows hold ties.
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n, bool few_levels) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> v(n);
  // With few levels the bytes are 0, 85, 170 or 255, so both ends of the range are kept.
  for (auto& b : v) b = static_cast<std::uint8_t>(few_levels ? byte(rng) % 4 * 85 : byte(rng));
  return v;
}

struct ExtremeCase {
  std::size_t c;
  std::uint32_t w, h, size;
};

// Widths 1 to 70, each in one of the four byte layouts, with heights 1 to
// 9 and windows from one value to wider than the image, the direct kernels
// (up to 15 across) and the recurrence beyond.
std::vector<ExtremeCase> extreme_cases() {
  // Fourteen sizes, all odd. Size 1 leaves the image as it is, and 201 is wider than every width
  // used here.
  const std::uint32_t sizes[] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 23, 31, 41, 201};
  std::vector<ExtremeCase> cases;
  for (std::uint32_t w = 1; w <= 70; ++w) {
    // The two cases of a width always differ in channels, being two apart modulo 4, and in window
    // size. For w = 1 they are two channels, height 2, size 3, then four channels, height 6, size
    // 17.
    cases.push_back({w % 4 + 1, w, w % 9 + 1, sizes[w % 14]});
    cases.push_back({(w + 2) % 4 + 1, w, (w * 5) % 9 + 1, sizes[(w * 3 + 5) % 14]});
  }
  return cases;
}

}  // namespace

TEST(PoolCpuRankExtreme, FiltersMatchTheClampedWindow) {
  std::mt19937 rng(11);
  for (const ExtremeCase& t : extreme_cases()) {
    // Each third width gets few levels, so ties and full-range bytes both meet many of the layouts
    // and sizes.
    const auto src = random_bytes(rng, std::size_t{t.w} * t.h * t.c, t.w % 3 == 0);
    const DynamicImage in = bytes_image(t.c, t.w, t.h, src);
    const int half = static_cast<int>(t.size / 2);
    const auto min = rank_ok(op_filter_min_filter(in, ImageOp(ImageOp::MinFilter{t.size}), {}));
    const auto max = rank_ok(op_filter_max_filter(in, ImageOp(ImageOp::MaxFilter{t.size}), {}));
    const std::string label = std::to_string(t.w) + "x" + std::to_string(t.h) + "x" + std::to_string(t.c) + " size " +
                              std::to_string(t.size);
    EXPECT_EQ(bytes_of(min), clamped_extreme(src, t.c, int(t.w), int(t.h), half, false)) << label;
    EXPECT_EQ(bytes_of(max), clamped_extreme(src, t.c, int(t.w), int(t.h), half, true)) << label;
    EXPECT_EQ(min.tag(), in.tag());
  }
}

TEST(PoolCpuRankExtreme, EveryBuildMatchesTheClampedWindowInAnyBands) {
  std::mt19937 rng(12);
  struct Build {
    const char* name;
    ExtremeBandKernel min, max;
  };
  std::vector<Build> builds = {{"baseline", min_band_baseline, max_band_baseline}};
  // A build joins the list only if the CPU can run it; calling it elsewhere would stop the process
  // on an illegal instruction.
  if (has_avx2_select_lanes()) builds.push_back({"avx2", min_band_avx2, max_band_avx2});
  for (const ExtremeCase& t : extreme_cases()) {
    const auto src = random_bytes(rng, std::size_t{t.w} * t.h * t.c, t.w % 2 == 0);
    const int half = static_cast<int>(t.size / 2);
    ExtremeFrame f;
    f.src = src.data();
    f.width = t.w;
    f.height = t.h;
    f.channels = t.c;
    // The reach is cut to the image before the kernel sees it. With width 3 and size 201, half is
    // 100 but hx is 2, which already gets from either edge to the other. Going further only
    // repeats edge samples, and repeats can't move a minimum or maximum. For a median they would
    // count, so this cut doesn't carry over to other ranks.
    f.hx = std::min<std::size_t>(half, t.w - 1);
    f.hy = std::min<std::size_t>(half, t.h - 1);
    // The scratch size is asked for once the reach and dimensions are set. The same buffer then
    // serves every build and band without being cleared, so a kernel must not rely on what an
    // earlier call left in it.
    std::vector<std::uint8_t> scratch(extreme_scratch_bytes(f));
    for (const Build& b : builds) {
      for (const bool max : {false, true}) {
        // The fill is a marker: a row that no band writes keeps 0x5A and fails the comparison,
        // unless the right value happens to be the same.
        std::vector<std::uint8_t> out(src.size(), 0x5A);
        f.out = out.data();
        // Bands of random heights (odd and even starts, single rows).
        for (std::size_t y = 0; y < t.h;) {
          // A band takes one to four rows and is cut at the last row. A kernel therefore has to
          // read the rows above and below its band from the source, and write only its own rows.
          const std::size_t end = std::min<std::size_t>(t.h, y + 1 + rng() % 4);
          (max ? b.max : b.min)(f, y, end, scratch.data());
          y = end;
        }
        EXPECT_EQ(out, clamped_extreme(src, t.c, int(t.w), int(t.h), half, max))
            << b.name << (max ? " max " : " min ") << t.w << "x" << t.h << "x" << t.c << " size " << t.size;
      }
    }
  }
}

TEST(PoolCpuRankExtreme, LargeImagesOnThePoolMatchTheClampedWindow) {
  // Past the size from which rows run on the pool, and wide enough for
  // several lane vectors and a tail per row.
  std::mt19937 rng(13);
  const std::uint32_t w = 739;
  const std::uint32_t h = 371;
  for (const std::size_t c : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    const auto src = random_bytes(rng, std::size_t{w} * h * c, c == 1);
    const DynamicImage in = bytes_image(c, w, h, src);
    // The recurrence across (past 15 values) once, the direct kernels in
    // every layout.
    for (const std::uint32_t size : {5u, 17u}) {
      // Size 17 runs for one channel only, because the reference visits 289 positions for each
      // sample.
      if (size > 15 && c != 1) continue;
      const int half = static_cast<int>(size / 2);
      EXPECT_EQ(bytes_of(rank_ok(op_filter_min_filter(in, ImageOp(ImageOp::MinFilter{size}), {}))),
                clamped_extreme(src, c, int(w), int(h), half, false))
          << c << " channels, size " << size;
      EXPECT_EQ(bytes_of(rank_ok(op_filter_max_filter(in, ImageOp(ImageOp::MaxFilter{size}), {}))),
                clamped_extreme(src, c, int(w), int(h), half, true))
          << c << " channels, size " << size;
    }
  }
}

TEST(PoolCpuRankExtreme, NarrowTallAndWideShortImagesMatchTheClampedWindow) {
  // Columns of one to a few pixels (rows shorter than a lane vector) cut
  // into many bands on the pool, and rows of many lane vectors in images of
  // one to a few rows; windows wider and taller than the image among them.
  struct Case {
    std::size_t c;
    std::uint32_t w, h, size;
  };
  // The fields are channels, width, height and window size. The last case has a window of 17 rows
  // over an image of three, so its rows are mostly clamped.
  const Case cases[] = {{1, 1, 300'000, 7}, {2, 2, 140'000, 5}, {3, 3, 90'001, 3}, {4, 17, 16'411, 5},
                        {1, 300'000, 1, 7}, {2, 16'411, 17, 9}, {4, 65'600, 4, 9}, {1, 90'001, 3, 17}};
  std::mt19937 rng(15);
  for (const Case& t : cases) {
    const auto src = random_bytes(rng, std::size_t{t.w} * t.h * t.c, t.w % 2 == 1);
    const DynamicImage in = bytes_image(t.c, t.w, t.h, src);
    const int half = static_cast<int>(t.size / 2);
    const std::string label = std::to_string(t.w) + "x" + std::to_string(t.h) + "x" + std::to_string(t.c) + " size " +
                              std::to_string(t.size);
    EXPECT_EQ(bytes_of(rank_ok(op_filter_min_filter(in, ImageOp(ImageOp::MinFilter{t.size}), {}))),
              clamped_extreme(src, t.c, int(t.w), int(t.h), half, false))
        << label;
    EXPECT_EQ(bytes_of(rank_ok(op_filter_max_filter(in, ImageOp(ImageOp::MaxFilter{t.size}), {}))),
              clamped_extreme(src, t.c, int(t.w), int(t.h), half, true))
        << label;
  }
}

TEST(PoolCpuRankExtreme, FourByteModesMatchTheClampedWindow) {
  std::mt19937 rng(14);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  std::uniform_real_distribution<float> real(-1000.0f, 1000.0f);
  for (const std::uint32_t w : {1u, 2u, 9u, 31u, 70u}) {
    // Heights come out between 2 and 5, so a window of 15, reaching 7 up and down, is taller than
    // each of these images.
    const std::uint32_t h = w % 7 + 2;
    for (const std::uint32_t size : {3u, 5u, 9u, 15u}) {
      const int half = static_cast<int>(size / 2);
      std::vector<std::int32_t> iv(std::size_t{w} * h);
      // Values over the whole signed range catch a comparison of the wrong kind: taken as
      // unsigned, -1 would be the largest value instead of one below 0.
      for (auto& v : iv) v = any(rng);
      std::vector<float> fv(iv.size());
      for (auto& v : fv) v = real(rng);
      std::vector<std::uint8_t> ib(iv.size() * 4);
      std::memcpy(ib.data(), iv.data(), ib.size());
      const DynamicImage i_in = bytes_image(4, w, h, ib);
      const DynamicImage f_in = float_image(w, h, fv);
      for (const bool max : {false, true}) {
        // Both images have the same four-byte storage and only the mode string tells the filter
        // how to order it. Without it, four separate channels of bytes would be the other reading,
        // so the reference is given one channel of whole values.
        const auto run = [&](const DynamicImage& in, const char* mode) {
          return rank_ok(max ? op_filter_max_filter(in, ImageOp(ImageOp::MaxFilter{size}), mode)
                             : op_filter_min_filter(in, ImageOp(ImageOp::MinFilter{size}), mode));
        };
        const DynamicImage i_out = run(i_in, "I");
        std::vector<std::int32_t> got(iv.size());
        std::memcpy(got.data(), i_out.as_bytes().data(), got.size() * 4);
        EXPECT_EQ(got, clamped_extreme(iv, 1, int(w), int(h), half, max)) << "I " << w << " size " << size;
        EXPECT_EQ(floats(run(f_in, "F")), clamped_extreme(fv, 1, int(w), int(h), half, max))
            << "F " << w << " size " << size;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The median of 5 x 5 windows of bytes in bands, held to the sorted clamped
// window. The ctest run with one worker repeats these (core/CMakeLists.txt).

namespace {

// The kernel's networks in its order, on 64 windows of zeros and ones at a
// time (one bit each: the minimum is AND, the maximum OR).
template <const rank_select_detail::MergeNetwork& N>
void run_bits(std::uint64_t* v) {
  // The pairs must run in their listed order, as a later comparator works on what earlier ones
  // left on its wires.
  for (std::size_t i = 0; i < N.count; ++i) {
    // Both wires are read before either is written, since the results go back to the same two. For
    // a window with bits 1 and 0, the first wire gets 0 and the second 1, just as a minimum and
    // maximum would.
    const std::uint64_t a = v[N.pairs[2 * i]];
    const std::uint64_t b = v[N.pairs[2 * i + 1]];
    v[N.pairs[2 * i]] = a & b;
    v[N.pairs[2 * i + 1]] = a | b;
  }
}

// in[r * 5 + x]: the window's row r, column x.
std::uint64_t median_bits(const std::uint64_t* in) {
  using namespace rank_select_detail;
  // The selection goes in stages: sort the five rows, merge rows 1 with 2 and 3 with 4 into two
  // runs of ten, keep the middle six of those twenty, and take the median of these six and row 0.
  // Six are enough: the median has rank 12 of 25, and row 0 can supply none to five of the values
  // below it, so among the twenty it can only have rank 7 to 12. Dropping seven from each end
  // leaves eleven values, whose median is the one sought.
  std::uint64_t runs[5][5];
  for (std::size_t r = 0; r < 5; ++r) {
    std::uint64_t v[SORT_5.wires] = {};
    for (std::size_t x = 0; x < 5; ++x) v[x] = in[r * 5 + x];
    run_bits<SORT_5>(v);
    // A network doesn't leave its results in wire order; out[k] names the wire that holds rank k.
    for (std::size_t k = 0; k < 5; ++k) runs[r][k] = v[SORT_5.out[k]];
  }
  std::uint64_t pair[2][10];
  for (std::size_t p = 0; p < 2; ++p) {
    std::uint64_t v[MERGE_5_5.wires] = {};
    for (std::size_t k = 0; k < 5; ++k) {
      // For p = 0 these are rows 1 and 2, for p = 1 rows 3 and 4. The second run starts at wire
      // group, not right behind the first.
      v[k] = runs[1 + 2 * p][k];
      v[MERGE_5_5.group + k] = runs[2 + 2 * p][k];
    }
    run_bits<MERGE_5_5>(v);
    for (std::size_t k = 0; k < 10; ++k) pair[p][k] = v[MERGE_5_5.out[k]];
  }
  std::uint64_t t[MIDDLE_10_10.wires] = {};
  for (std::size_t k = 0; k < 10; ++k) {
    t[k] = pair[0][k];
    t[MIDDLE_10_10.group + k] = pair[1][k];
  }
  run_bits<MIDDLE_10_10>(t);
  std::uint64_t m[MEDIAN_6_5.wires] = {};
  for (std::size_t k = 0; k < 6; ++k) m[k] = t[MIDDLE_10_10.out[k]];
  // Row 0 has waited until now and enters as the second, already sorted input of the last network.
  for (std::size_t k = 0; k < 5; ++k) m[MEDIAN_6_5.group + k] = runs[0][k];
  run_bits<MEDIAN_6_5>(m);
  return m[MEDIAN_6_5.out[0]];
}

// Images whose windows are hard on a selection: random bytes, a few levels,
// one value, ramps across and down, a checkerboard of the extremes, and
// runs of equal values with single outliers.
std::vector<std::uint8_t> median_source(std::mt19937& rng, std::size_t kind, std::size_t c, std::uint32_t w,
                                        std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * c);
  std::uniform_int_distribution<int> byte(0, 255);
  // Drawn once per image, whether or not the kind uses it; kinds 2 and 6 take it as their common
  // value.
  const std::uint8_t level = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Index i counts samples, so i / c is the pixel. With three channels and width 10, sample 65
    // belongs to pixel 21, at x = 1 and y = 2.
    const std::size_t x = i / c % w;
    const std::size_t y = i / c / w;
    switch (kind % 7) {
      case 0: v[i] = static_cast<std::uint8_t>(byte(rng)); break;
      case 1: v[i] = static_cast<std::uint8_t>(byte(rng) % 3 * 127); break;
      case 2: v[i] = level; break;
      // The ramp wraps at 256: in the first channel x = 36 gives 252 and x = 37 gives 3, so long
      // rows also hold sharp steps. The channel number is added to tell the channels apart.
      case 3: v[i] = static_cast<std::uint8_t>(x * 7 + i % c); break;
      case 4: v[i] = static_cast<std::uint8_t>(255 - y * 11); break;
      case 5: v[i] = (x + y) % 2 == 0 ? 0 : 255; break;
      // Sixteen of the 256 byte values are multiples of 17, so about one sample in sixteen is an
      // outlier.
      default: v[i] = byte(rng) % 17 == 0 ? static_cast<std::uint8_t>(byte(rng)) : level; break;
    }
  }
  return v;
}

struct MedianCase {
  std::size_t c;
  std::uint32_t w, h;
};

// Widths 1 to 70 in every byte layout, heights 1 to 11, and rows of
// several tiles.
std::vector<MedianCase> median_cases() {
  std::vector<MedianCase> cases;
  for (std::uint32_t w = 1; w <= 70; ++w) {
    cases.push_back({w % 4 + 1, w, w % 11 + 1});
    cases.push_back({(w + 2) % 4 + 1, w, (w * 5) % 9 + 1});
  }
  for (const std::uint32_t w : {129u, 171u, 300u, 513u}) {
    // The heights are 5, 7, 9 and 11 for one to four channels, and each of these widths meets all
    // four layouts.
    for (std::size_t c = 1; c <= 4; ++c) cases.push_back({c, w, static_cast<std::uint32_t>(3 + c * 2)});
  }
  return cases;
}

}  // namespace

TEST(PoolCpuRankMedian, NetworksSelectTheMedianOfEveryWindowOfZerosAndOnes) {
  // A comparator network that selects the median of every window of zeros
  // and ones selects it of every window. Window value j < 6 runs through
  // the 64 bits of a word, the others through the words.
  std::uint64_t in[25];
  for (std::size_t j = 0; j < 6; ++j) {
    in[j] = 0;
    // Bit b of in[j] is bit j of b, so the 64 bit positions run through all combinations of the
    // first six values. At position 5, values 0 and 2 are one and the other four are zero.
    for (std::size_t b = 0; b < 64; ++b) in[j] |= std::uint64_t{(b >> j) & 1} << b;
  }
  // Mismatches are counted and checked once at the end, as the loops go through 2^25 = 33,554,432
  // windows and a check for each would be far too slow.
  std::size_t wrong = 0;
  for (std::uint32_t high = 0; high < (1u << 19); ++high) {
    // These nineteen values are the same for all 64 windows of a word, hence all ones or all
    // zeros.
    for (std::size_t j = 6; j < 25; ++j) in[j] = ((high >> (j - 6)) & 1) != 0 ? ~std::uint64_t{0} : 0;
    const std::uint64_t got = median_bits(in);
    for (std::size_t b = 0; b < 64; ++b) {
      const int ones = std::popcount(b) + std::popcount(high);
      // With 25 values the thirteenth is the median, so it is one exactly when at least thirteen
      // of them are.
      wrong += ((got >> b) & 1) != (ones >= 13 ? 1u : 0u);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(PoolCpuRankMedian, EveryBuildMatchesTheSortedWindowInAnyBands) {
  std::mt19937 rng(21);
  struct Build {
    const char* name;
    MedianBandKernel run;
  };
  std::vector<Build> builds = {{"baseline", median5_band_baseline}};
  if (has_avx2_select_lanes()) builds.push_back({"avx2", median5_band_avx2});
  std::size_t kind = 0;
  for (const MedianCase& t : median_cases()) {
    // kind runs on across the cases, so each case gets two neighbouring patterns and the seven
    // patterns move over the widths and layouts.
    for (std::size_t k = 0; k < 2; ++k, ++kind) {
      const auto src = median_source(rng, kind, t.c, t.w, t.h);
      const auto want = reference(bytes_image(t.c, t.w, t.h, src), 5, 12);
      // Unlike the frame of the extremes, this one is given no reach. The kernel handles a fixed 5
      // x 5 window and has to count repeated edge samples itself.
      MedianFrame f;
      f.src = src.data();
      f.width = t.w;
      f.height = t.h;
      f.channels = t.c;
      std::vector<std::uint8_t> scratch(median5_scratch_bytes(f));
      for (const Build& b : builds) {
        std::vector<std::uint8_t> out(src.size(), 0x5A);
        f.out = out.data();
        // Bands of random heights (odd and even starts, single rows).
        for (std::size_t y = 0; y < t.h;) {
          // A band has one to five rows, so some are shorter than the window and need rows from
          // both neighbouring bands.
          const std::size_t end = std::min<std::size_t>(t.h, y + 1 + rng() % 5);
          b.run(f, y, end, scratch.data());
          y = end;
        }
        EXPECT_EQ(out, want) << b.name << " " << t.w << "x" << t.h << "x" << t.c << " kind " << kind % 7;
      }
    }
  }
}

TEST(PoolCpuRankMedian, FiltersOnAndOffThePoolMatchTheSortedWindow) {
  std::mt19937 rng(22);
  // Small images run on the calling thread, the large ones (past the size
  // from which bands run on the pool) in bands over it.
  std::size_t kind = 0;
  for (const MedianCase& t : {MedianCase{1, 3, 2}, MedianCase{3, 45, 30}, MedianCase{2, 70, 9},
                              MedianCase{4, 17, 66}, MedianCase{1, 739, 371}, MedianCase{2, 701, 380},
                              MedianCase{3, 739, 371}, MedianCase{4, 530, 501}}) {
    // Two patterns per size, six apart, which modulo 7 means a pattern and the one before it.
    for (const std::size_t k : {std::size_t{0}, std::size_t{6}}) {
      const DynamicImage in = bytes_image(t.c, t.w, t.h, median_source(rng, kind + k, t.c, t.w, t.h));
      const auto want = reference(in, 5, 12);
      const DynamicImage median = rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{5}), {}));
      EXPECT_EQ(bytes_of(median), want) << t.w << "x" << t.h << "x" << t.c;
      EXPECT_EQ(median.tag(), in.tag());
      // Asking for rank 12 of a 5 x 5 window must give the same bytes as asking for its median.
      EXPECT_EQ(bytes_of(rank_ok(op_filter_rank_filter(in, ImageOp(ImageOp::RankFilter{5, 12}), {}))), want);
    }
    ++kind;
  }
}

TEST(PoolCpuRankMedian, NarrowTallAndWideShortImagesMatchTheSortedWindow) {
  // Columns of one to a few pixels (rows shorter than a lane vector, taken
  // sample by sample) cut into many bands on the pool, and rows of many
  // tiles in images of one to a few rows.
  std::mt19937 rng(23);
  std::size_t kind = 0;
  for (const MedianCase& t : {MedianCase{1, 1, 300'000}, MedianCase{2, 2, 140'000}, MedianCase{3, 3, 90'001},
                              MedianCase{4, 17, 16'411}, MedianCase{1, 300'000, 1}, MedianCase{2, 16'411, 17},
                              MedianCase{4, 65'600, 4}, MedianCase{3, 90'001, 3}}) {
    const DynamicImage in = bytes_image(t.c, t.w, t.h, median_source(rng, kind, t.c, t.w, t.h));
    EXPECT_EQ(bytes_of(rank_ok(op_filter_median_filter(in, ImageOp(ImageOp::MedianFilter{5}), {}))),
              reference(in, 5, 12))
        << t.w << "x" << t.h << "x" << t.c << " kind " << kind;
    // Steps of 3 modulo 7 visit patterns 0, 3, 6, 2, 5, 1, 4 and then 0 again, so eight images
    // cover all seven.
    kind += 3;
  }
}

TEST(PoolCpuRankMedian3, EveryTwinMatchesTheSortedWindowInAnyBands) {
  std::mt19937 rng(31);
  std::size_t kind = 0;
  for (const MedianCase& t : median_cases()) {
    for (std::size_t k = 0; k < 2; ++k, ++kind) {
      const auto src = median_source(rng, kind, t.c, t.w, t.h);
      const auto want = reference(bytes_image(t.c, t.w, t.h, src), 3, 4);
      MedianFrame f;
      f.src = src.data();
      f.width = t.w;
      f.height = t.h;
      f.channels = t.c;
      // Tiers above the detected one are left out because the CPU couldn't run them.
      for (int tier = 0; tier <= static_cast<int>(support::detected_tier()); ++tier) {
        const Median3Band band = median3_band_twins().at(static_cast<support::SimdTier>(tier));
        // A tier without a kernel of its own has a null entry here and is passed over.
        if (band == nullptr) continue;
        std::vector<std::uint8_t> out(src.size(), 0x5A);
        f.out = out.data();
        for (std::size_t y = 0; y < t.h;) {
          const std::size_t end = std::min<std::size_t>(t.h, y + 1 + rng() % 5);
          // This kernel takes no scratch buffer, so its only output is the rows from y up to end.
          band(f, y, end);
          y = end;
        }
        EXPECT_EQ(out, want) << support::tier_name(static_cast<support::SimdTier>(tier)) << " " << t.w << "x"
                             << t.h << "x" << t.c << " kind " << kind % 7;
      }
    }
  }
}

TEST(PoolCpuRankMedian3, FiltersOnThePoolMatchTheSortedWindowOnEveryTier) {
  // Images past the size from which bands run on the pool, columns and rows
  // of a few pixels cut into many bands, each on every tier; the tier the
  // filter reports is the twin's.
  std::mt19937 rng(32);
  std::size_t kind = 0;
  for (const MedianCase& t : {MedianCase{1, 739, 371}, MedianCase{3, 701, 380}, MedianCase{4, 530, 501},
                              MedianCase{1, 1, 300'000}, MedianCase{2, 3, 90'001}, MedianCase{1, 300'000, 1},
                              MedianCase{3, 90'001, 3}}) {
    const DynamicImage in = bytes_image(t.c, t.w, t.h, median_source(rng, kind, t.c, t.w, t.h));
    const auto want = reference(in, 3, 4);
    for (int tier = 0; tier <= static_cast<int>(support::detected_tier()); ++tier) {
      // The cap must last through the call of pick() below as well as the filter, since both
      // choose a tier under it. It ends with the loop's body.
      support::ScopedTierCap cap(static_cast<support::SimdTier>(tier));
      std::optional<support::SimdTier> ran;
      const DynamicImage median = rank_ok(rank_filter_impl(in, 3, 4, {}, &ran));
      EXPECT_EQ(bytes_of(median), want) << t.w << "x" << t.h << "x" << t.c << " tier " << tier;
      EXPECT_EQ(median.tag(), in.tag());
      ASSERT_TRUE(ran.has_value());
      // Compared with the table's choice and not with tier, because a tier without its own kernel
      // has to fall back to another one.
      EXPECT_EQ(*ran, median3_band_twins().pick().tier);
    }
    // The cap is gone by now, so this runs on the tier chosen without it and must still give the
    // same bytes.
    EXPECT_EQ(bytes_of(rank_ok(op_filter_rank_filter(in, ImageOp(ImageOp::RankFilter{3, 4}), {}))), want);
    kind += 3;
  }
  // Other strategies leave the tier alone.
  const DynamicImage small = bytes_image(1, 20, 20, median_source(rng, 0, 1, 20, 20));
  std::optional<support::SimdTier> untouched;
  // Rank 3 of nine values lies just below the median, which is rank 4, and the next call asks for
  // the median of a larger window. Neither goes to the 3 x 3 median kernel, so the optional must
  // stay empty after both.
  ASSERT_TRUE(rank_filter_impl(small, 3, 3, {}, &untouched));
  ASSERT_TRUE(rank_filter_impl(small, 5, 12, {}, &untouched));
  EXPECT_FALSE(untouched.has_value());
}
