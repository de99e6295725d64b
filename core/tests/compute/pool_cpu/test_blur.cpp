#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/blur_lines.hpp"
#include "ops/blur_radius.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

DynamicImage blur_ok(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

DynamicImage box_xy(const DynamicImage& in, float rx, float ry, std::uint32_t passes) {
  return blur_ok(op_filter_box_blur(in, ImageOp(ImageOp::BoxBlurXY{rx, ry, passes}), {}));
}

// One pass of one line, straight from the definition: the clamped window sum
// and the two clamped edge samples.
std::vector<std::uint32_t> reference_line(const std::vector<std::uint32_t>& v, const BoxAxis& a) {
  const auto n = static_cast<std::int64_t>(v.size());
  auto at = [&](std::int64_t p) { return v[static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, n - 1))]; };
  std::vector<std::uint32_t> out(v.size());
  const auto ri = static_cast<std::int64_t>(a.ri);
  for (std::int64_t x = 0; x < n; ++x) {
    std::uint32_t s = 0;
    for (std::int64_t p = x - ri; p <= x + ri; ++p) s += at(p);
    out[static_cast<std::size_t>(x)] = (a.w * s + a.e * (at(x - ri - 1) + at(x + ri + 1)) + (1u << 23)) >> 24;
  }
  return out;
}

std::vector<std::uint8_t> reference_blur(const DynamicImage& in, float rx, float ry, std::uint32_t passes) {
  const std::size_t c = in.channels();
  const std::size_t w = in.width();
  const std::size_t h = in.height();
  std::vector<std::uint32_t> img(in.as_bytes().begin(), in.as_bytes().end());
  const BoxAxis ax = box_axis(rx);
  const BoxAxis ay = box_axis(ry);
  for (std::uint32_t p = 0; p < passes; ++p) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::vector<std::uint32_t> line(w);
        for (std::size_t x = 0; x < w; ++x) line[x] = img[(y * w + x) * c + ch];
        line = reference_line(line, ax);
        for (std::size_t x = 0; x < w; ++x) img[(y * w + x) * c + ch] = line[x];
      }
    }
  }
  for (std::uint32_t p = 0; p < passes; ++p) {
    for (std::size_t x = 0; x < w * c; ++x) {
      std::vector<std::uint32_t> line(h);
      for (std::size_t y = 0; y < h; ++y) line[y] = img[y * w * c + x];
      line = reference_line(line, ay);
      for (std::size_t y = 0; y < h; ++y) img[y * w * c + x] = line[y];
    }
  }
  return {img.begin(), img.end()};
}

}  // namespace

TEST(PoolCpuBlur, AxisWeightsAndGaussianRadii) {
  const BoxAxis one = box_axis(1.0f);
  EXPECT_EQ(one.ri, 1u);
  EXPECT_EQ(one.w, 5'592'405u);
  EXPECT_EQ(one.e, 0u);
  const BoxAxis half = box_axis(1.5f);
  EXPECT_EQ(half.ri, 1u);
  EXPECT_EQ(half.w, 4'194'304u);
  EXPECT_EQ(half.e, 2'097'152u);
  EXPECT_EQ(mavrel::ops::gaussian_box_radius(1.0f), 0.25f);
  EXPECT_EQ(mavrel::ops::gaussian_box_radius(2.0f), 1.375f);
  EXPECT_EQ(mavrel::ops::gaussian_box_radius(3.0f), 2.4166667f);
  EXPECT_EQ(mavrel::ops::gaussian_box_radius(10.0f), 9.475f);
  EXPECT_EQ(mavrel::ops::gaussian_box_radius(-2.0f), 1.375f);
  // Radii beyond the largest box are clamped to it; NaN is no blur.
  EXPECT_EQ(box_axis(1e30f).ri, 8'388'607u);
  EXPECT_EQ(box_axis(std::numeric_limits<float>::quiet_NaN()).w, 1u << 24);
}

TEST(PoolCpuBlur, SpecifiedLines) {
  const DynamicImage row = bytes_image(1, 5, 1, {0, 0, 255, 0, 0});
  EXPECT_EQ(bytes_of(box_xy(row, 1.375f, 0.0f, 1)), (std::vector<std::uint8_t>{26, 68, 68, 68, 26}));
  EXPECT_EQ(bytes_of(blur_ok(op_filter_box_blur(row, ImageOp(ImageOp::BoxBlur{1}), {}))),
            (std::vector<std::uint8_t>{0, 85, 85, 85, 0}));
  // A one-pixel-wide image is not changed by the horizontal passes, nor a
  // one-pixel-high image by the vertical ones.
  const DynamicImage column = bytes_image(3, 1, 6, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 20, 30, 40, 50, 60, 70, 80});
  EXPECT_EQ(box_xy(column, 4.0f, 0.0f, 3), column);
  EXPECT_EQ(box_xy(row, 0.0f, 7.5f, 3), row);
}

TEST(PoolCpuBlur, PassesMatchTheDefinitionAcrossSizesRadiiAndChannels) {
  struct Case {
    DynamicTag tag;
    std::uint32_t w, h;
    float rx, ry;
    std::uint32_t passes;
  };
  const Case cases[] = {
      {DynamicTag::ImageRgb8, 37, 23, 1.375f, 2.4166667f, 3},  // serial
      {DynamicTag::ImageRgba8, 700, 400, 5.0f, 3.25f, 1},      // pool, strips with a partial one
      {DynamicTag::ImageLuma8, 530, 520, 9.475f, 9.475f, 3},   // pool by pixels
      {DynamicTag::ImageLumaA8, 9, 11, 30.0f, 0.6f, 2},        // radius beyond the image
      {DynamicTag::ImageRgb8, 300, 1000, 50.0f, 50.0f, 3},
  };
  for (const Case& t : cases) {
    const DynamicImage in = patterned(t.tag, t.w, t.h, t.w);
    EXPECT_EQ(bytes_of(box_xy(in, t.rx, t.ry, t.passes)), reference_blur(in, t.rx, t.ry, t.passes)) << t.w;
  }
  // GaussianBlur is three passes of its box radius on both axes.
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 40, 30);
  EXPECT_EQ(bytes_of(blur_ok(op_filter_gaussian_blur(in, ImageOp(ImageOp::GaussianBlur{2.0f}), {}))),
            reference_blur(in, 1.375f, 1.375f, 3));
  EXPECT_EQ(bytes_of(blur_ok(op_filter_gaussian_blur(in, ImageOp(ImageOp::GaussianBlur{-2.0f}), {}))),
            reference_blur(in, 1.375f, 1.375f, 3));
}

TEST(PoolCpuBlur, CopiesAndUnchangedImages) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 20, 10);
  EXPECT_EQ(blur_ok(op_filter_gaussian_blur(in, ImageOp(ImageOp::GaussianBlur{-0.0f}), {})), in);
  EXPECT_EQ(blur_ok(op_filter_box_blur(in, ImageOp(ImageOp::BoxBlur{0}), {})), in);
  EXPECT_EQ(box_xy(in, 0.0f, 0.0f, 3), in);
  EXPECT_EQ(box_xy(in, 3.0f, 3.0f, 0), in);
  const DynamicImage empty = zeroed(DynamicTag::ImageRgb8, 0, 5);
  EXPECT_EQ(box_xy(empty, 3.0f, 3.0f, 1), empty);
  // A large uniform image goes through the passes and stays as it was.
  const DynamicImage flat = bytes_image(3, 600, 500, std::vector<std::uint8_t>(600 * 500 * 3, 201));
  EXPECT_EQ(box_xy(flat, 7.3f, 2.0f, 3), flat);
  auto wrong = op_filter_box_blur(in, ImageOp(ImageOp::GaussianBlur{1.0f}), {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected BoxBlur op");
  auto wrong_g = op_filter_gaussian_blur(in, ImageOp(ImageOp::BoxBlur{1}), {});
  ASSERT_FALSE(wrong_g);
  EXPECT_EQ(wrong_g.error().text(), "expected GaussianBlur op");
}

TEST(PoolCpuBlur, WideStoragesAndIntegerImagesKeepTheirStorage) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage in = patterned(tag, 12, 9);
    const DynamicImage out = box_xy(in, 2.0f, 1.0f, 2);
    EXPECT_EQ(out.tag(), tag);
    EXPECT_EQ(out.width(), 12u);
  }
  // "I" samples blur as integers: a uniform image stays uniform.
  std::vector<std::uint8_t> b(64 * 64 * 4);
  const std::int32_t v = -123'456;
  for (std::size_t i = 0; i < b.size(); i += 4) std::memcpy(b.data() + i, &v, 4);
  const DynamicImage flat = bytes_image(4, 64, 64, b);
  EXPECT_EQ(blur_ok(op_filter_gaussian_blur(flat, ImageOp(ImageOp::GaussianBlur{3.0f}), "I")), flat);
}

TEST(PoolCpuBlur, AvxLineKernelsGiveTheBaselineBytes) {
  if (!has_avx2_box_lines()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial) * 7 % 200;
    const std::size_t c = 1 + trial % 4;
    const BoxAxis a = box_axis(static_cast<float>(trial % 23) * 0.75f);
    std::vector<std::uint8_t> src(n * c);
    for (auto& v : src) v = static_cast<std::uint8_t>(byte(rng));
    std::vector<std::uint8_t> x(n * c), y(n * c);
    std::vector<std::uint32_t> prefix((n + 1) * c);
    box_row_baseline(src.data(), x.data(), n, c, a, prefix.data());
    box_row_avx2(src.data(), y.data(), n, c, a, prefix.data());
    ASSERT_EQ(x, y) << trial;
    const std::size_t lanes = 1 + static_cast<std::size_t>(trial) % 64;
    std::vector<std::uint8_t> col(n * 64);
    for (auto& v : col) v = static_cast<std::uint8_t>(byte(rng));
    std::vector<std::uint8_t> p(n * lanes), q(n * lanes);
    std::uint32_t sums[64];
    box_lanes_baseline(col.data(), 64, p.data(), lanes, n, lanes, a, sums);
    box_lanes_avx2(col.data(), 64, q.data(), lanes, n, lanes, a, sums);
    ASSERT_EQ(p, q) << trial;
  }
}

TEST(PoolCpuBlur, CountsItsWorkingBuffer) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 90, 50);
  const auto c = counted([&] { box_xy(in, 2.5f, 1.0f, 3); });
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(c.bytes, 90u * 50u * 4u);
  EXPECT_EQ(counted([&] { box_xy(in, 0.0f, 0.0f, 3); }).count, 0u);
}

// ---------------------------------------------------------------------------
// The blur of bytes in bands of rows, held to the definition above. The
// ctest run with one worker repeats these (core/CMakeLists.txt).

namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n, bool near_white) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(near_white ? 250 + byte(rng) % 6 : byte(rng));
  return v;
}

struct BandCase {
  std::size_t c;
  std::uint32_t w, h;
  float rx, ry;
  std::uint32_t passes;
};

// Widths 1 to 60 (rows shorter than a vector step, and steps with a tail),
// heights 1 to 23, in the four byte layouts; row radii of no pass, of one
// sample with edge weights, whole and fractional up to the directly summed
// windows and past them (prefix sums); column radii of no pass, directly
// summed and running windows, up to the band's reach; one to four passes.
std::vector<BandCase> band_cases() {
  const float rx[] = {0.0f, 0.25f, 1.0f, 1.375f, 2.4166667f, 5.0f, 7.5f, 9.475f, 20.0f};
  const float ry[] = {0.0f, 0.25f, 1.0f, 1.375f, 2.0f, 2.5f, 3.0f, 6.75f, 15.0f};
  std::vector<BandCase> cases;
  for (std::uint32_t w = 1; w <= 60; ++w) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t i = w * 3 + k;
      BandCase t{i % 4 + 1, w, (w * 7 + k * 5) % 23 + 1, rx[i % 9], ry[(i * 5 + k) % 9], i % 4 + 1};
      if (t.rx == 0.0f && t.ry == 0.0f) t.ry = 1.375f;
      // Keep the column windows within the band's reach.
      while (t.passes > 1 && t.passes * (box_axis(t.ry).ri + 1) > 32) --t.passes;
      cases.push_back(t);
    }
  }
  return cases;
}

}  // namespace

TEST(PoolCpuBlurBands, EveryBuildMatchesTheDefinitionInAnyBands) {
  std::mt19937 rng(21);
  struct Build {
    const char* name;
    BoxBandKernel kernel;
  };
  std::vector<Build> builds = {{"baseline", box_band_baseline}};
  if (has_avx2_box_lines()) builds.push_back({"avx2", box_band_avx2});
  for (const BandCase& t : band_cases()) {
    const auto src = random_bytes(rng, std::size_t{t.w} * t.h * t.c, t.w % 5 == 0);
    const auto want = reference_blur(bytes_image(t.c, t.w, t.h, src), t.rx, t.ry, t.passes);
    BoxBandFrame f;
    f.src = src.data();
    f.width = t.w;
    f.height = t.h;
    f.channels = t.c;
    f.ax = box_axis(t.rx);
    f.ay = box_axis(t.ry);
    f.passes = t.passes;
    std::vector<std::uint8_t> scratch(box_band_scratch_bytes(f));
    for (const Build& b : builds) {
      std::vector<std::uint8_t> out(src.size(), 0x5A);
      f.out = out.data();
      // Bands of random heights, single rows among them.
      for (std::size_t y = 0; y < t.h;) {
        const std::size_t end = std::min<std::size_t>(t.h, y + 1 + rng() % 5);
        b.kernel(f, y, end, scratch.data());
        y = end;
      }
      EXPECT_EQ(out, want) << b.name << " " << t.w << "x" << t.h << "x" << t.c << " rx " << t.rx << " ry " << t.ry
                           << " passes " << t.passes;
    }
  }
}

TEST(PoolCpuBlurBands, LargeImagesOnThePoolMatchTheDefinition) {
  // Past the size from which bands run on the pool, with vector steps and a
  // tail in every row; the Gaussian and box blurs of the executors, and
  // column windows past the band's reach, which take the column strips.
  std::mt19937 rng(22);
  const std::uint32_t w = 613;
  const std::uint32_t h = 389;
  for (const std::size_t c : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    const DynamicImage in = bytes_image(c, w, h, random_bytes(rng, std::size_t{w} * h * c, false));
    EXPECT_EQ(bytes_of(blur_ok(op_filter_gaussian_blur(in, ImageOp(ImageOp::GaussianBlur{2.0f}), {}))),
              reference_blur(in, 1.375f, 1.375f, 3))
        << c << " channels, Gaussian 2";
    EXPECT_EQ(bytes_of(blur_ok(op_filter_box_blur(in, ImageOp(ImageOp::BoxBlur{5}), {}))),
              reference_blur(in, 5.0f, 5.0f, 1))
        << c << " channels, box 5";
    const float radii[][2] = {{2.5f, 7.25f}, {11.0f, 0.0f}, {0.0f, 4.5f}, {3.0f, 40.0f}};
    for (const auto& r : radii) {
      EXPECT_EQ(bytes_of(box_xy(in, r[0], r[1], 2)), reference_blur(in, r[0], r[1], 2))
          << c << " channels, " << r[0] << " x " << r[1];
    }
  }
  // Rows so wide that a band's scratch would be too large take the row
  // passes and column strips.
  const DynamicImage wide = bytes_image(3, 400'000, 3, random_bytes(rng, std::size_t{400'000} * 3 * 3, false));
  EXPECT_EQ(bytes_of(blur_ok(op_filter_gaussian_blur(wide, ImageOp(ImageOp::GaussianBlur{2.0f}), {}))),
            reference_blur(wide, 1.375f, 1.375f, 3));
}

TEST(PoolCpuBlurBands, NarrowTallAndWideShortImagesMatchTheDefinition) {
  // Shapes the square images above leave out, on and off the pool: columns
  // of one to a few pixels cut into many bands (rows shorter than a vector
  // step), two-byte pixels, and rows of many vector steps in images of one to
  // a few rows; row windows summed directly, in triples and by prefix sums,
  // column windows summed directly and running, one to three passes.
  struct Case {
    std::size_t c;
    std::uint32_t w, h;
    float rx, ry;
    std::uint32_t passes;
  };
  const Case cases[] = {
      {1, 1, 300'000, 1.375f, 1.375f, 3},     {2, 2, 140'000, 3.5f, 3.5f, 1},    {3, 3, 90'001, 1.5f, 9.25f, 1},
      {4, 17, 16'411, 20.0f, 2.0f, 1},        {2, 33, 8'000, 0.0f, 6.75f, 2},    {1, 300'000, 1, 5.0f, 5.0f, 1},
      {2, 16'411, 17, 7.5f, 1.0f, 3},         {4, 65'600, 4, 2.4166667f, 2.4166667f, 3},
      {3, 90'001, 3, 0.25f, 15.0f, 1},
  };
  std::mt19937 rng(23);
  for (const Case& t : cases) {
    const DynamicImage in = bytes_image(t.c, t.w, t.h, random_bytes(rng, std::size_t{t.w} * t.h * t.c, t.w % 2 == 0));
    EXPECT_EQ(bytes_of(box_xy(in, t.rx, t.ry, t.passes)), reference_blur(in, t.rx, t.ry, t.passes))
        << t.w << "x" << t.h << "x" << t.c << " rx " << t.rx << " ry " << t.ry << " passes " << t.passes;
  }
}
