#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fontengine/render/mono.hpp"
#include "raster_reference.hpp"

namespace mavrel::fontengine {
namespace {

using testing::make_outline;
using testing::P6;
using testing::rect;

// Runs the sweeps over a width × rows bitmap for an outline already placed
// with the bitmap's bottom-left corner at the origin; returns the rows top
// first as strings of '#' and '.'.
std::vector<std::string> mono_rows(const FontOutline& o, int width, int rows,
                                   const MonoPrecision& precision = kMonoNormalPrecision) {
  const int pitch = ((width + 15) >> 3) & ~1;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(pitch * rows), 0);
  const MonoTarget target{buf, width, rows, pitch};
  const std::uint8_t mode = mono_dropout_mode(o.flags);
  auto vertical = rasterize_mono(o, rows, precision, false, mode);
  EXPECT_TRUE(vertical.has_value());
  if (!vertical) return {};
  sweep_mono_vertical(*vertical, target, precision);
  if (!(o.flags & outline_flag::SinglePass)) {
    auto horizontal = rasterize_mono(o, width, precision, true, mode);
    EXPECT_TRUE(horizontal.has_value());
    if (!horizontal) return {};
    sweep_mono_horizontal(*horizontal, target, precision);
  }
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < width; ++c) line += (buf[static_cast<std::size_t>(r * pitch + c / 8)] & (0x80 >> (c % 8))) ? '#' : '.';
    out.push_back(line);
  }
  return out;
}

TEST(MonoRaster, ThinStemDropOutModes) {
  // A quarter-pixel stem between the centres of columns 0 and 1 (26.6 x 56
  // to 72, centres at 32 and 96), four rows tall: every row is a drop-out.
  struct Case {
    std::int32_t x0, x1;
    std::int32_t flags;
    const char* row;
  };
  const Case cases[] = {
      {56, 72, outline_flag::IncludeStubs, "#.."},                                // simple: left of the gap
      {60, 76, outline_flag::IncludeStubs, "#.."},                                // simple, stem nearer column 1
      {60, 76, outline_flag::IncludeStubs | outline_flag::SmartDropouts, ".#."},  // smart: nearest the middle
      {56, 72, outline_flag::IncludeStubs | outline_flag::SmartDropouts, "#.."},
      {56, 72, outline_flag::IncludeStubs | outline_flag::IgnoreDropouts, "..."},  // no drop-out control
  };
  for (const Case& c : cases) {
    const auto rows = mono_rows(make_outline({rect(c.x0, 0, c.x1, 256)}, c.flags), 3, 4);
    EXPECT_EQ(rows, std::vector<std::string>(4, c.row)) << c.x0 << " " << c.flags;
  }
  // The same stem at high precision is found the same way.
  const auto high = mono_rows(make_outline({rect(56, 0, 72, 256)}, outline_flag::IncludeStubs), 3, 4, kMonoHighPrecision);
  EXPECT_EQ(high, std::vector<std::string>(4, "#.."));
}

TEST(MonoRaster, StubsNeedAnOvershootOfHalfAPixel) {
  // A tip pointing up, based on the centre row 0 (y 32), apex above the
  // centre row 1 (y 96): on row 1 the tip is narrower than the gap between two
  // pixel centres. With stubs excluded it is repaired only when the apex
  // overshoots row 1 by half a pixel or more and the tip is at least half a
  // pixel wide there.
  struct Case {
    std::int32_t base_left, base_right, apex_y;  // 26.6; apex x 64
    bool repaired_excluding_stubs;
  };
  const Case cases[] = {
      {14, 114, 144, true},   // overshoot 48, width 43
      {14, 114, 112, false},  // overshoot 16
      {29, 99, 132, false},   // overshoot 36, width 25
  };
  for (const Case& c : cases) {
    const std::vector<P6> tip{{c.base_left, 32}, {64, c.apex_y}, {c.base_right, 32}};
    for (bool include : {false, true}) {
      const std::int32_t flags = outline_flag::SinglePass | (include ? outline_flag::IncludeStubs : 0);
      const auto rows = mono_rows(make_outline({tip}, flags), 2, 3);
      const bool repaired = rows[1] != "..";
      EXPECT_EQ(repaired, include || c.repaired_excluding_stubs) << c.apex_y << " include " << include;
      EXPECT_EQ(rows[2], "##");
    }
  }
}

TEST(MonoRaster, DropOutPixelChoiceAtTheEdgeAndNextToSetPixels) {
  // Left of the bitmap: the other pixel is set instead.
  EXPECT_EQ(mono_rows(make_outline({rect(-8, 0, 8, 64)}, outline_flag::IncludeStubs), 2, 1),
            std::vector<std::string>{"#."});
  // A thin stem between columns 1 and 2 would set column 1 ...
  const std::vector<P6> stem = rect(112, 0, 128, 64);
  EXPECT_EQ(mono_rows(make_outline({stem}, outline_flag::IncludeStubs), 3, 1), std::vector<std::string>{".#."});
  // ... but not when column 2 is already set by a span on the same row.
  EXPECT_EQ(mono_rows(make_outline({stem, rect(150, 0, 170, 64)}, outline_flag::IncludeStubs), 3, 1),
            std::vector<std::string>{"..#"});
}

TEST(MonoRaster, HorizontalSweepSetsEdgesThroughPixelCentres) {
  // The triangle's base runs along the centre row of the bottom row and ends
  // exactly on the centre of column 1. The vertical sweep's crossing of the
  // slanted edge there falls one unit short; the horizontal sweep sets it.
  const std::vector<P6> tri{{64, 112}, {96, 32}, {0, 32}};
  EXPECT_EQ(mono_rows(make_outline({tri}, outline_flag::IgnoreDropouts | outline_flag::IncludeStubs), 3, 3)[2],
            "##.");
  EXPECT_EQ(mono_rows(make_outline({tri}, outline_flag::IgnoreDropouts | outline_flag::IncludeStubs |
                                              outline_flag::SinglePass),
                      3, 3)[2],
            "#..");
}

TEST(MonoRaster, JointOnAScanlineIsCountedOnce) {
  // A diamond starting at its left vertex, which lies on a scanline: the first
  // and the last run both ascend into that vertex.
  const FontOutline diamond = make_outline({{{0, 160}, {96, 288}, {192, 160}, {96, 32}}}, outline_flag::IncludeStubs);
  auto profiles = rasterize_mono(diamond, 5, kMonoNormalPrecision, false, mono_dropout_mode(diamond.flags));
  ASSERT_TRUE(profiles.has_value());
  int at_scanline_2 = 0;  // y 160 is the centre of row 2 (sweep units 128)
  for (const MonoProfile& p : *profiles) {
    if (!(p.flags & mono_flag::Ascending)) continue;
    for (std::size_t k = 0; k < p.crossings.size(); ++k) at_scanline_2 += p.start + static_cast<int>(k) == 2;
  }
  EXPECT_EQ(at_scanline_2, 1);
  EXPECT_EQ(mono_rows(diamond, 3, 5), (std::vector<std::string>{".#.", ".#.", "###", ".#.", ".#."}));
}

TEST(MonoRaster, MalformedContoursFail) {
  struct Case {
    FontOutline outline;
    const char* text;
  };
  FontOutline before = make_outline({rect(0, 0, 64, 64)});
  before.contours = {3, 2};
  before.n_contours = 2;
  FontOutline beyond = make_outline({rect(0, 0, 64, 64)});
  beyond.contours = {9};
  const Case cases[] = {
      {before, "outline: contour end before start"},
      {beyond, "outline: contour end beyond points"},
      {make_outline({{{0, 0, 2}, {64, 0}, {64, 64}}}), "outline: contour starts with cubic"},
      {make_outline({{{0, 0}, {32, 64, 0}, {64, 64, 2}, {64, 0}}}), "outline: expected conic tag"},
      {make_outline({{{0, 0}, {32, 64, 2}, {64, 0}}}), "outline: bad cubic tag sequence"},
  };
  for (const Case& c : cases) {
    auto r = rasterize_mono(c.outline, 4, kMonoNormalPrecision, false, 1);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), FontError::invalid_glyph_outline(c.text));
  }
}

// Winding number of the polyline shape at a point.
int winding_at(const testing::RefShape& s, double x, double y) {
  int w = 0;
  for (const auto& poly : s.contours) {
    for (std::size_t k = 0; k < poly.size(); ++k) {
      const auto& a = poly[k];
      const auto& b = poly[(k + 1) % poly.size()];
      if ((a.y <= y) != (b.y <= y)) {
        const double xc = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
        if (xc > x) w += b.y > a.y ? 1 : -1;
      }
    }
  }
  return w;
}

double distance_to_edges(const testing::RefShape& s, double x, double y) {
  double best = 1e300;
  for (const auto& poly : s.contours) {
    for (std::size_t k = 0; k < poly.size(); ++k) {
      const auto& a = poly[k];
      const auto& b = poly[(k + 1) % poly.size()];
      const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
      const double t = len2 > 0 ? std::clamp(((x - a.x) * dx + (y - a.y) * dy) / len2, 0.0, 1.0) : 0.0;
      best = std::min(best, std::hypot(a.x + t * dx - x, a.y + t * dy - y));
    }
  }
  return best;
}

TEST(MonoRaster, WithoutDropOutsAPixelIsSetExactlyWhenItsCentreIsInside) {
  // Random polygons and curved shapes, drop-out control off: a pixel is set
  // exactly when its centre lies inside (non-zero winding). Centres within a
  // hair of an edge are skipped: crossings are kept to the sweep's unit, and
  // the mono flattening stands for curve pieces up to half a pixel long by
  // their chords, so curves keep a wider margin (their control points lie
  // near their chords here, as in glyphs).
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> coord(-30, 16 * 64 + 30);
  std::uniform_real_distribution<double> bend(-0.35, 0.35);
  for (int round = 0; round < 300; ++round) {
    const int kind = round % 3;  // 0 polygon, 1 conic arcs, 2 cubic arcs
    std::vector<P6> corners;
    const int n = 3 + round % 5;
    for (int k = 0; k < n; ++k) corners.push_back({coord(rng), coord(rng), 1});
    std::vector<P6> pts;
    for (int k = 0; k < n; ++k) {
      const P6 a = corners[static_cast<std::size_t>(k)], b = corners[static_cast<std::size_t>((k + 1) % n)];
      pts.push_back(a);
      if (kind == 0 || k % 2 == 1) continue;
      auto control = [&](double t) {
        const double dx = b.x - a.x, dy = b.y - a.y, s = bend(rng);
        return P6{static_cast<std::int32_t>(std::lround(a.x + t * dx - s * dy)),
                  static_cast<std::int32_t>(std::lround(a.y + t * dy + s * dx)), static_cast<std::uint8_t>(kind == 1 ? 0 : 2)};
      };
      if (kind == 1) {
        pts.push_back(control(0.5));
      } else {
        pts.push_back(control(1.0 / 3));
        pts.push_back(control(2.0 / 3));
      }
    }
    const bool high = round % 2 == 1;
    const FontOutline o = make_outline({pts}, outline_flag::IgnoreDropouts | outline_flag::IncludeStubs);
    const auto rows = mono_rows(o, 16, 16, high ? kMonoHighPrecision : kMonoNormalPrecision);
    const auto shape = testing::flatten_reference(o);
    const double margin = kind == 0 ? 0.03 : 0.1;
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        const double x = c + 0.5, y = 15 - r + 0.5;
        if (distance_to_edges(shape, x, y) < margin) continue;
        EXPECT_EQ(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == '#', winding_at(shape, x, y) != 0)
            << "round " << round << " pixel " << c << "," << r;
      }
    }
  }
}

TEST(MonoRaster, CurvePiecesBulgingBeyondTheirEndsAreSplit) {
  // A conic whose ends lie half a pixel apart on either side of the centre
  // row (26.6 y 22 and 52 at x 40) with its control point eight pixels to the
  // right, closed by a line: it crosses the centre row near x = 234 + 32, so
  // columns 1 to 3 are inside. Measured by its ends alone the arc would be
  // drawn as its chord and leave the row empty.
  const FontOutline bulge = make_outline({{{40, 22}, {552, 37, 0}, {40, 52}}},
                                         outline_flag::IgnoreDropouts | outline_flag::IncludeStubs |
                                             outline_flag::SinglePass);
  EXPECT_EQ(mono_rows(bulge, 5, 1), std::vector<std::string>{".###."});
}

TEST(MonoRaster, ProfileListOperationsAreStable) {
  std::vector<MonoProfile> profiles(25);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    profiles[i].start = static_cast<std::int32_t>(i % 3);
    profiles[i].x = static_cast<std::int32_t>(i % 4);
  }
  for (std::size_t n : {std::size_t{5}, std::size_t{25}}) {  // insertion sort, then merge sort
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(n - 1 - i);
    sort_profiles_by_start(list, profiles);
    for (std::size_t k = 1; k < n; ++k) {
      const auto &a = profiles[list[k - 1]], &b = profiles[list[k]];
      ASSERT_TRUE(a.start < b.start || (a.start == b.start && list[k - 1] > list[k])) << n;
    }
    sort_profiles_by_x(list, profiles);
    for (std::size_t k = 1; k < n; ++k) ASSERT_LE(profiles[list[k - 1]].x, profiles[list[k]].x);
  }
  // Advancing: ascending profiles move up their crossings, descending ones
  // down; a profile whose height runs out leaves the list.
  std::vector<MonoProfile> two(2);
  two[0].crossings = {10, 40};
  two[0].height = 2;
  two[1].crossings = {30};
  two[1].height = 1;
  std::vector<std::size_t> list{0, 1};
  advance_profile_list(list, two, true);
  EXPECT_EQ(list, std::vector<std::size_t>{0});
  EXPECT_EQ(two[0].x, 40);
}

}  // namespace
}  // namespace mavrel::fontengine
