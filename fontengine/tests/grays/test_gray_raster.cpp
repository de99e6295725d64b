#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <random>
#include <vector>

#include "fontengine/grays/gray_raster.hpp"
#include "raster_reference.hpp"

namespace mavrel::fontengine {
namespace {

using testing::make_outline;
using testing::P6;
using testing::rect;

// Renders an outline into a width × height gray view (pixel (0, 0) at the
// bottom-left of the outline's grid) and returns the bytes top row first.
FontResult<std::vector<std::uint8_t>> gray_render(const FontOutline& o, int width, int height, GrayCellPool& pool) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(width * height), 0);
  GrayTarget t;
  t.buffer = buf;
  t.rows = height;
  t.pitch = width;
  t.flags = o.flags;
  auto r = rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, GrayClip{0, width, 0, height});
  if (!r) return std::unexpected(r.error());
  return buf;
}

std::vector<std::uint8_t> gray_ok(const FontOutline& o, int width, int height) {
  GrayCellPool pool;
  auto r = gray_render(o, width, height, pool);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<std::uint8_t>{};
}

TEST(GrayRaster, UnitSquareIsFullAndHalfRectangleDependsOnWinding) {
  EXPECT_EQ(gray_ok(make_outline({rect(0, 0, 64, 64)}), 1, 1), std::vector<std::uint8_t>{255});
  EXPECT_EQ(gray_ok(make_outline({rect(0, 0, 64, 64, false)}), 1, 1), std::vector<std::uint8_t>{255});
  // A negative accumulation is complemented, not negated.
  EXPECT_EQ(gray_ok(make_outline({rect(0, 0, 32, 64, true)}), 1, 1), std::vector<std::uint8_t>{128});
  EXPECT_EQ(gray_ok(make_outline({rect(0, 0, 32, 64, false)}), 1, 1), std::vector<std::uint8_t>{127});
}

TEST(GrayRaster, FillRulesOnTwinSquares) {
  struct Case {
    bool second_clockwise;
    std::int32_t flags;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {true, 0, 255},
      {true, outline_flag::EvenOdd, 0},
      {false, 0, 0},
      {false, outline_flag::EvenOdd, 0},
  };
  for (const Case& c : cases) {
    const FontOutline o = make_outline({rect(0, 0, 64, 64), rect(0, 0, 64, 64, c.second_clockwise)}, c.flags);
    EXPECT_EQ(gray_ok(o, 1, 1), std::vector<std::uint8_t>{c.expected}) << c.second_clockwise << " " << c.flags;
  }
  // Even-odd inside a ring: the hole stays empty, the ring full.
  const FontOutline ring = make_outline({rect(0, 0, 192, 192), rect(64, 64, 128, 128)}, outline_flag::EvenOdd);
  const auto bytes = gray_ok(ring, 3, 3);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 255, 255, 255, 255}));
}

TEST(GrayRaster, MalformedContoursFail) {
  struct Case {
    std::vector<std::vector<P6>> contours;
    std::vector<std::int16_t> ends;  // replaces the contour ends when not empty
    const char* text;
  };
  const Case cases[] = {
      {{rect(0, 0, 64, 64), {}}, {3, 3}, "outline: contour end before start"},
      {{rect(0, 0, 64, 64)}, {-1}, "outline: contour end before start"},
      {{rect(0, 0, 64, 64)}, {4}, "outline: contour end beyond points"},
      {{{{0, 0, 2}, {64, 0}, {64, 64}}}, {}, "outline: contour starts with cubic"},
      {{{{0, 0}, {32, 64, 0}, {64, 64, 2}, {64, 0}}}, {}, "outline: expected conic tag"},
      {{{{0, 0}, {32, 64, 2}, {64, 0}}}, {}, "outline: bad cubic tag sequence"},
  };
  for (const Case& c : cases) {
    FontOutline o = make_outline(c.contours);
    if (!c.ends.empty()) {
      o.contours = c.ends;
      o.n_contours = static_cast<std::int32_t>(c.ends.size());
    }
    GrayCellPool pool;
    auto r = gray_render(o, 2, 2, pool);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), FontError::invalid_glyph_outline(c.text));
  }
  // A second control beyond the tag list fails the same way: without tags the
  // kind bytes cannot mark a cubic pair.
  const FontOutline untagged = make_outline({{{0, 0}, {32, 64, 2}, {40, 64, 2}, {64, 0}}}, 0, false);
  GrayCellPool pool;
  auto r = gray_render(untagged, 2, 2, pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FontError::invalid_glyph_outline("outline: bad cubic tag sequence"));
}

TEST(GrayRaster, ConicFlatteningFollowsItsDeviation) {
  EXPECT_EQ(gray_conic_lines(0), 1);
  EXPECT_EQ(gray_conic_lines(64), 1);
  EXPECT_EQ(gray_conic_lines(65), 2);
  EXPECT_EQ(gray_conic_lines(259), 2);
  EXPECT_EQ(gray_conic_lines(260), 4);
  EXPECT_EQ(gray_conic_lines(1039), 4);
  EXPECT_EQ(gray_conic_lines(1040), 8);

  // The arc is drawn as exactly those chords: a conic from (0, 0) over
  // (64, cy) to (128, 0) renders like the polyline through its points at
  // t = n / 2^k. Deviation in 1/256 pixel: 4 × 2 × cy.
  struct Case {
    std::int32_t cy;
    int lines;
  };
  for (const Case& c : {Case{8, 1}, Case{32, 2}, Case{40, 4}}) {
    const FontOutline arc = make_outline({{{0, 0}, {64, c.cy, 0}, {128, 0}}});
    std::vector<P6> poly{{0, 0}};
    for (int n = 1; n < c.lines; ++n) {
      // B(t) = (128 t, 2 cy t (1 - t)), exact in 26.6 for these cases.
      const int num = n, den = c.lines;
      poly.push_back({128 * num / den, 2 * c.cy * num * (den - num) / (den * den)});
    }
    poly.push_back({128, 0});
    const auto got = gray_ok(arc, 2, 1);
    EXPECT_EQ(got, gray_ok(make_outline({poly}), 2, 1)) << c.cy;
  }
  // One line fewer shows: at deviation 256 the single chord would leave the
  // pixels empty.
  const FontOutline arc = make_outline({{{0, 0}, {64, 32, 0}, {128, 0}}});
  EXPECT_NE(gray_ok(arc, 2, 1), std::vector<std::uint8_t>(2, 0));
}

TEST(GrayRaster, ConicOnlyContourStartsAtAMidpoint) {
  // Four off-curve points: a rounded square of four arcs through the
  // midpoints of its sides, each of deviation 256 (one pixel) drawn as two
  // chords, which lie within the conic flattening bound of the true arcs.
  const FontOutline o = make_outline({{{0, 128, 0}, {128, 128, 0}, {128, 0, 0}, {0, 0, 0}}});
  const auto got = gray_ok(o, 2, 2);
  const auto area = testing::exact_coverage(testing::flatten_reference(o), 2, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      EXPECT_NEAR(got[static_cast<std::size_t>((1 - y) * 2 + x)], testing::expected_gray(area[y * 2 + x]), 33.0);
    }
  }
  // The chords through the arcs' midpoints (1.75, 1.75) … cover 3/4 of each
  // pixel: 192, or 191 where the walk's truncated crossings fall short.
  for (std::uint8_t v : got) EXPECT_NEAR(v, 192, 1);
}

TEST(GrayRaster, CoverageLeftOfTheClipBoxFoldsIntoItsEdge) {
  // The square reaches a pixel left of the view: the pixels inside stay right.
  const FontOutline o = make_outline({rect(-96, 0, 96, 64)});
  EXPECT_EQ(gray_ok(o, 2, 1), (std::vector<std::uint8_t>{255, 128}));
  // Far to the left and above/below the view.
  const FontOutline far = make_outline({rect(-100000, -64, 32, 10000)});
  EXPECT_EQ(gray_ok(far, 2, 1), (std::vector<std::uint8_t>{128, 0}));
}

TEST(GrayRaster, PolygonsMatchTheirExactArea) {
  // Simple star-shaped polygons of random size and winding over an 8 × 8
  // view, reaching past its edges. A byte is the area times 256 rounded down
  // (less one for a counter-clockwise area), and every crossing of a pixel
  // edge is kept to 1/256 pixel rounded down: a pixel stays within 1 of its
  // exact value save where truncated crossings add up, never beyond 2.5.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> radius(20, 300), centre(0, 512), jitter(0, 0.5);
  GrayCellPool pool;
  int pixels = 0;
  double sum = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<P6> poly;
    const int n = 3 + round % 7;
    const double cx = centre(rng), cy = centre(rng);
    for (int k = 0; k < n; ++k) {
      const double angle = 6.283185307179586 * (k + jitter(rng)) / n, r = radius(rng);
      poly.push_back({static_cast<std::int32_t>(std::lround(cx + r * std::cos(angle))),
                      static_cast<std::int32_t>(std::lround(cy + r * std::sin(angle)))});
    }
    if (round % 2 == 1) std::reverse(poly.begin(), poly.end());
    FontOutline o = make_outline({poly});
    auto got = gray_render(o, 8, 8, pool);
    ASSERT_TRUE(got.has_value());
    const auto area = testing::exact_coverage(testing::flatten_reference(o), 8, 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const double want = testing::expected_gray(area[y * 8 + x]);
        const double diff = (*got)[static_cast<std::size_t>((7 - y) * 8 + x)] - want;
        ASSERT_LE(std::abs(diff), 2.5) << "round " << round << " pixel " << x << "," << y;
        if (want > 0 && want < 255) {
          ++pixels;
          sum += diff;
        }
      }
    }
  }
  // Rounding down costs half a unit on average, the truncated crossings a
  // little more; a fault in the cell walk would show as a larger bias.
  EXPECT_GT(sum / pixels, -1.0);
  EXPECT_LT(sum / pixels, -0.3);
}

TEST(GrayRaster, CurvesMatchTheirExactAreaWithinTheFlatteningBound) {
  // Conic arcs deviate at most 16/256 pixel per axis from their chords,
  // cubic arcs 32/256: at most 1/8 and 1/4 of a pixel's area in one pixel.
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::int32_t> coord(0, 16 * 64);
  GrayCellPool pool;
  for (int round = 0; round < 100; ++round) {
    const bool cubic = round % 2 == 1;
    std::vector<P6> pts;
    for (int k = 0; k < 3; ++k) {
      pts.push_back({coord(rng), coord(rng), 1});
      pts.push_back({coord(rng), coord(rng), static_cast<std::uint8_t>(cubic ? 2 : 0)});
      if (cubic) pts.push_back({coord(rng), coord(rng), 2});
    }
    FontOutline o = make_outline({pts});
    auto got = gray_render(o, 16, 16, pool);
    ASSERT_TRUE(got.has_value());
    const auto area = testing::exact_coverage(testing::flatten_reference(o), 16, 16);
    const double bound = cubic ? 65.0 : 33.0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const double want = testing::expected_gray(area[y * 16 + x]);
        const double g = (*got)[static_cast<std::size_t>((15 - y) * 16 + x)];
        ASSERT_NEAR(g, want, bound) << "round " << round << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(GrayRaster, ViewWritesOnlyItsOwnBytes) {
  // Stride 3 from offset 1 into a buffer shared with other passes: only every
  // third byte from 1 on is stored; bytes past the buffer are never written.
  std::vector<std::uint8_t> buf(7, 9);
  GrayTarget t;
  t.buffer = std::span<std::uint8_t>(buf);
  t.rows = 1;
  t.pitch = 9;
  t.stride = 3;
  t.start = 1;
  const FontOutline o = make_outline({rect(0, 0, 192, 64)});
  GrayCellPool pool;
  ASSERT_TRUE(rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, GrayClip{0, 3, 0, 1}).has_value());
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{9, 255, 9, 9, 255, 9, 9}));
}

TEST(GrayRaster, SpanSinkReceivesRunsInsteadOfTheBuffer) {
  std::vector<std::array<std::int32_t, 4>> runs;
  auto sink = [&](std::int32_t y, std::int32_t x, std::int32_t n, std::uint8_t v) { runs.push_back({y, x, n, v}); };
  GrayTarget t;
  t.rows = 2;
  t.pitch = 4;
  t.sink = GraySpanSink(sink);
  const FontOutline o = make_outline({rect(32, 0, 224, 64)});
  GrayCellPool pool;
  ASSERT_TRUE(rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, GrayClip{0, 4, 0, 2}).has_value());
  const std::vector<std::array<std::int32_t, 4>> want{{0, 0, 1, 128}, {0, 1, 2, 255}, {0, 3, 1, 128}};
  EXPECT_EQ(runs, want);
}

TEST(GrayRaster, PoolStoresAreReusedAcrossRuns) {
  GrayCellPool pool;
  // Into a buffer: the dense cells of the box (one column more for the
  // coverage left of it).
  const FontOutline big = make_outline({rect(0, 0, 64 * 20, 64 * 10)});
  ASSERT_TRUE(gray_render(big, 20, 10, pool).has_value());
  ASSERT_GE(pool.dense.size(), 21u * 10u);
  const std::size_t cells = pool.dense.size();
  // A smaller run zeroes what it uses and keeps the store.
  const FontOutline small = make_outline({rect(0, 0, 64, 64)});
  EXPECT_EQ(gray_render(small, 1, 1, pool).value(), std::vector<std::uint8_t>{255});
  EXPECT_EQ(pool.dense.size(), cells);
  EXPECT_EQ(gray_render(big, 20, 10, pool).value(), std::vector<std::uint8_t>(200, 255));

  // Through a span sink: one cell list per row, emptied and kept.
  std::int64_t covered = 0;
  auto sink = [&](std::int32_t, std::int32_t, std::int32_t n, std::uint8_t v) { covered += n * v; };
  GrayTarget t;
  t.rows = 10;
  t.pitch = 20;
  t.sink = GraySpanSink(sink);
  ASSERT_TRUE(rasterize_gray(pool, t, big.points, big.tags, big.contours, big.n_contours, GrayClip{0, 20, 0, 10}));
  ASSERT_GE(pool.rows.size(), 10u);
  const std::size_t capacity = pool.rows[0].capacity();
  t.rows = 1;
  t.pitch = 1;
  ASSERT_TRUE(rasterize_gray(pool, t, small.points, small.tags, small.contours, small.n_contours, GrayClip{0, 1, 0, 1}));
  EXPECT_EQ(pool.rows.size(), 10u);
  EXPECT_EQ(pool.rows[0].capacity(), capacity);
  EXPECT_EQ(covered, 201 * 255);
}

}  // namespace
}  // namespace mavrel::fontengine
