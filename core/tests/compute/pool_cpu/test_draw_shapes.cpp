// Draw targets, lines, wide lines, polygon fills and ellipse rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/draw/draw_span.hpp"
#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "compute/pool_cpu/ops/draw/ellipse_ring.hpp"
#include "compute/pool_cpu/ops/draw/polygon_fill.hpp"
#include "draw_test_support.hpp"
#include "raster/dynamic.hpp"

using namespace mavrel;
using namespace mavrel::compute::pool_cpu::draw;
using namespace draw_test;
using raster::DynamicImage;
using raster::DynamicTag;

namespace {

// ---------------------------------------------------------------------------
// Targets

TEST(DrawTarget, StoragesWithoutADrawLayoutBecomeRgba) {
  const DynamicImage rgb16(raster::Rgb16Buffer::zeroed(2, 2));
  DrawTarget t = make_draw_target(rgb16, 0, "RGB;16");
  EXPECT_EQ(t.layout(), DrawLayout::Rgba8);
  EXPECT_EQ(std::move(t).into_image().tag(), DynamicTag::ImageRgba8);
  // A tag that convert_storage cannot produce from an Rgba8 source is skipped, so the loop asserts
  // just on storages that really have the tag under test.
  for (DynamicTag tag : {DynamicTag::ImageLumaA16, DynamicTag::ImageRgba16, DynamicTag::ImageRgb32F,
                         DynamicTag::ImageRgba32F}) {
    const DynamicImage other = raster::convert_storage(tag, DynamicImage(raster::Rgba8Buffer::zeroed(1, 1)));
    if (other.tag() != tag) continue;  // not every storage is reachable this way
    EXPECT_EQ(make_draw_target(other, 0, std::nullopt).layout(), DrawLayout::Rgba8);
  }
}

// Each case writes one ink to a single pixel twice, once through put_pixel and once through a
// one-pixel put_span. The raw bytes are checked against the table and the two images against each
// other.
TEST(DrawTarget, PixelRuleOfEveryLayout) {
  struct Case {
    DynamicImage image;
    std::uint8_t blend;
    const char* mode;
    std::uint32_t ink;
    std::vector<std::uint8_t> expected;
  };
  std::vector<Case> cases;
  // The first channel sits in the lowest ink byte and alpha in the highest. L takes 0x11, RGB the
  // three low bytes, and LA skips the middle two to take 0x11 and 0x44.
  cases.push_back({DynamicImage(raster::L8Buffer::zeroed(1, 1)), 0, "L", 0x44332211u, {0x11}});
  cases.push_back({DynamicImage(raster::La8Buffer::zeroed(1, 1)), 0, "LA", 0x44332211u, {0x11, 0x44}});
  cases.push_back({DynamicImage(raster::Rgb8Buffer::zeroed(1, 1)), 0, "RGB", 0x44332211u, {0x11, 0x22, 0x33}});
  cases.push_back({DynamicImage(raster::Rgba8Buffer::zeroed(1, 1)), 0, "RGBA", 0x44332211u, {0x11, 0x22, 0x33, 0x44}});
  // Blended RGB: alpha 0 keeps the pixel, 255 writes the ink, 128 mixes.
  cases.push_back({DynamicImage(raster::Rgb8Buffer::from_pixel(1, 1, {{9, 9, 9}})), 1, "RGB", 0x00FFFFFFu, {9, 9, 9}});
  // Alpha is the top byte, 0xFF, so the old 9s vanish and the low three bytes land in order: 0x1E,
  // 0x14, 0x0A.
  cases.push_back({DynamicImage(raster::Rgb8Buffer::from_pixel(1, 1, {{9, 9, 9}})), 1, "RGB", 0xFF0A141Eu,
                   {0x1E, 0x14, 0x0A}});
  // Alpha 0x80 is 128, and white at 128/255 over black gives 255 * 128 / 255 = 128 in each
  // channel.
  cases.push_back({DynamicImage(raster::Rgb8Buffer::zeroed(1, 1)), 1, "RGB", 0x80FFFFFFu, {128, 128, 128}});
  // 16-bit grey: the low 16 bits, swapped for "I;16B".
  cases.push_back({DynamicImage(raster::L16Buffer::zeroed(1, 1)), 0, "I;16", 0xFFFF1234u, {0x34, 0x12}});
  // The same ink as the case before: the low half 0x1234 is stored as 34 12 for "I;16" and as 12
  // 34 for "I;16B". The upper half 0xFFFF must leave no trace.
  cases.push_back({DynamicImage(raster::L16Buffer::zeroed(1, 1)), 0, "I;16B", 0xFFFF1234u, {0x12, 0x34}});
  for (Case& c : cases) {
    DrawTarget t = make_draw_target(c.image, c.blend, c.mode);
    t.put_pixel(0, 0, c.ink);
    const DynamicImage out = std::move(t).into_image();
    EXPECT_EQ(std::vector<std::uint8_t>(out.as_bytes().begin(), out.as_bytes().end()), c.expected) << c.mode;
    // A span writes each pixel exactly as put_pixel does.
    DrawTarget s = make_draw_target(c.image, c.blend, c.mode);
    // put_span takes the row first and then both end columns, the last one included, so 0, 0, 0 is
    // a single pixel.
    s.put_span(0, 0, 0, c.ink);
    EXPECT_EQ(std::move(s).into_image(), out) << c.mode;
  }
}

TEST(DrawTarget, SpansMatchPixelByPixelWritesInEveryLayout) {
  // Three rows with the drawing on the middle one: a span that spilled over either end of its row
  // would change a neighbouring row and fail the whole-image comparison.
  const DynamicImage sources[] = {
      DynamicImage(raster::L8Buffer::zeroed(40, 3)),   DynamicImage(raster::La8Buffer::zeroed(40, 3)),
      DynamicImage(raster::Rgb8Buffer::zeroed(40, 3)), DynamicImage(raster::Rgba8Buffer::zeroed(40, 3)),
      DynamicImage(raster::L16Buffer::zeroed(40, 3))};
  for (const DynamicImage& src : sources) {
    for (std::uint8_t flag : {0, 1}) {
      // Inclusive column pairs: the full row, a single pixel, a run inside the row and the
      // shortest run of two pixels.
      for (auto [x0, x1] : {std::pair{0u, 39u}, {3u, 3u}, {5u, 30u}, {17u, 18u}}) {
        DrawTarget a(src.clone(), flag);
        DrawTarget b(src.clone(), flag);
        // The ink's alpha byte is 0x80, so with flag 1 a blending layout has to mix, and the span
        // path must mix exactly as the pixel path does. Note the argument order: put_span takes
        // row then columns, put_pixel takes x then y.
        a.put_span(1, x0, x1, 0x80C0A050u);
        for (std::uint32_t x = x0; x <= x1; ++x) b.put_pixel(x, 1, 0x80C0A050u);
        EXPECT_EQ(std::move(a).into_image(), std::move(b).into_image()) << int(src.tag()) << " " << x0 << ".." << x1;
      }
    }
  }
}

TEST(DrawTarget, RowViewsWriteOnlyTheirRows) {
  // Views of rows [0, 3), [3, 7), [7, 9) each drawing the same shapes give
  // the whole target's pixels together; a view alone writes only its rows.
  auto draw = [](DrawTarget& t) {
    // The shapes are chosen to cross the band edges at rows 3 and 7 or to miss a band entirely.
    // For the view of rows 3 to 6, the pixel on row 8 and the span on row 0 must both be dropped.
    // The inks differ, so a wrong overlap order changes bytes.
    t.ellipse(-3, -2, 11, 9, 30, 200u);
    t.put_pixel(1, 8, 7u);
    t.put_span(0, 0, 4, 9u);
    t.polygon(std::vector<Point>{{0, 0}, {9, 4}, {2, 8}}, 50u, 60u, 2);
    t.rectangle(1, 1, 7, 6, std::nullopt, 90u, 2);
  };
  DrawTarget whole = grey_target(10, 9);
  draw(whole);
  DrawTarget banded = grey_target(10, 9);
  // The half-open ranges meet without gap or overlap, so each row is drawn by exactly one view.
  // The views write into the storage of banded, which is why the result is taken from banded
  // afterwards.
  for (auto [lo, hi] : {std::pair{0u, 3u}, {3u, 7u}, {7u, 9u}}) {
    DrawTarget view = banded.row_view(lo, hi);
    draw(view);
  }
  const PixelSet all = painted(std::move(whole));
  const DynamicImage b = std::move(banded).into_image();
  // painted gives positions without ink values and uses up its target, so the shapes are drawn
  // once more on a fresh target to compare every byte with the banded result.
  EXPECT_TRUE(std::ranges::equal(b.as_bytes(), [&] {
    DrawTarget again = grey_target(10, 9);
    draw(again);
    return std::move(again).into_image();
  }().as_bytes()));
  DrawTarget one = grey_target(10, 9);
  {
    // The inner scope ends the view before its parent target is moved into painted below.
    DrawTarget view = one.row_view(3, 7);
    draw(view);
    // A partial view must refuse visit_writer, whose callback receives a bare byte pointer, and
    // into_image, which would hand out an image the view covers just in part. Both calls have to
    // throw.
    EXPECT_THROW(view.visit_writer(1u, [](auto, std::size_t, std::uint8_t*) {}), InvariantFailure);
    EXPECT_THROW((void)std::move(view).into_image(), InvariantFailure);
  }
  PixelSet middle;
  for (auto p : all) {
    if (p.second >= 3 && p.second < 7) middle.insert(p);
  }
  // Guards the next comparison: two empty sets would be equal and prove nothing.
  EXPECT_FALSE(middle.empty());
  EXPECT_EQ(painted(std::move(one)), middle);
}

// Every span store writes n copies of the pixel and not a byte beside them.
TEST(DrawTarget, SpanStoresWriteExactlyTheSpansPixels) {
  for (std::size_t bpp : {1u, 2u, 3u, 4u}) {
    std::vector<std::uint8_t> block(SPAN_BLOCK_PIXELS * bpp);
    // Each channel gets its own value, 1, 51, 101, 151, so a store shifted by one byte shows up.
    // None of them equals the 0xEE filler.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(1 + i % bpp * 50);
    // Starting at n = 0 covers the empty span, which must leave the buffer untouched; stepping by
    // one covers every possible remainder after a wide store.
    for (std::size_t n = 0; n <= 300; ++n) {
      for (std::size_t offset = 0; offset < 4; ++offset) {
        // The span starts at most 3 bytes in, so at least 77 filler bytes remain behind it. A
        // store that runs past the end changes filler instead of leaving the buffer, and the
        // comparison catches it.
        std::vector<std::uint8_t> expected(n * bpp + 80, 0xEE);
        for (std::size_t i = 0; i < n * bpp; ++i) expected[offset + i] = block[i % bpp];
        std::vector<std::uint8_t> a(n * bpp + 80, 0xEE);
        fill_span_scalar(a.data() + offset, block.data(), n, bpp);
        ASSERT_EQ(a, expected) << "scalar, bpp " << bpp << " n " << n << " offset " << offset;
        // The AVX2 store is called directly, so it has to be guarded by the same query; on a
        // machine without those instructions the call would crash the test.
        if (span_stores_use_avx2()) {
          std::vector<std::uint8_t> b(n * bpp + 80, 0xEE);
          fill_span_avx2(b.data() + offset, block.data(), n, bpp);
          ASSERT_EQ(b, expected) << "AVX2, bpp " << bpp << " n " << n << " offset " << offset;
        }
      }
    }
  }
}

TEST(DrawTarget, TheInputImageIsNeverChanged) {
  const DynamicImage src(raster::L8Buffer::zeroed(4, 4));
  DrawTarget t = make_draw_target(src, 0, "L");
  t.rectangle(0, 0, 3, 3, 255u, std::nullopt, 1);
  // make_draw_target takes the source by const reference, and the filled rectangle must land in
  // storage of the target's own. A shared buffer would turn src white here.
  EXPECT_EQ(src, DynamicImage(raster::L8Buffer::zeroed(4, 4)));
}

// ---------------------------------------------------------------------------
// One-pixel lines

// The line as its plain step loop paints it, every step tested against the
// target: what the clipped walk must reproduce.
PixelSet line_reference(int x0, int y0, int x1, int y1, int w, int h) {
  PixelSet out;
  auto paint = [&](long long x, long long y) {
    if (x >= 0 && y >= 0 && x < w && y < h) out.insert({int(x), int(y)});
  };
  // Multiplying by 1LL widens before the subtraction, so end points far apart cannot overflow int.
  const long long dx = std::llabs(1LL * x1 - x0), dy = std::llabs(1LL * y1 - y0);
  const long long sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
  long long x = x0, y = y0;
  // This branch also takes the single point: dy is 0, the loop does not run, and the final paint
  // after the branches sets the pixel.
  if (x0 == x1) {
    for (long long i = 0; i < dy; ++i, y += sy) paint(x, y);
  } else if (y0 == y1) {
    for (long long i = 0; i < dx; ++i, x += sx) paint(x, y);
  } else if (dy < dx) {
    // The x-major walk. For (0,0) to (4,2), dx = 4 and dy = 2, e starts at 0: paint (0,0), step y,
    // e = -4; paint (1,1), e = 0; paint (2,1), step y, e = -4; paint (3,2). The end point (4,2)
    // follows after the loop.
    long long e = 2 * dy - dx;
    for (long long i = 0; i < dx; ++i) {
      paint(x, y);
      if (e >= 0) y += sy, e -= 2 * dx;
      e += 2 * dy;
      x += sx;
    }
  } else {
    // The y-major walk, which also takes dx = dy. For (0,0) to (3,3), e starts at 3 and returns to
    // 3 after each step, so x moves on every row and the line is a clean diagonal.
    long long e = 2 * dx - dy;
    for (long long i = 0; i < dy; ++i) {
      paint(x, y);
      if (e >= 0) x += sx, e -= 2 * dy;
      e += 2 * dx;
      y += sy;
    }
  }
  // The loops stop one step short and the end point is painted here, so it appears exactly once in
  // every branch.
  paint(x1, y1);
  return out;
}

TEST(DrawLines, OnePixelLinesPaintTheirStepPixels) {
  struct Case {
    int x0, y0, x1, y1;
    PixelSet expected;
  };
  // Direction matters: from (0,0) to (4,2) the line passes (1,1) and (3,2), while the reverse
  // passes (3,1) and (1,0). Swapping end points to simplify the walk would therefore change
  // pixels.
  const Case cases[] = {
      {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},  // dx = dy: the y-major branch
      {4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
      {2, 1, 2, 1, {{2, 1}}},
      {1, 3, 5, 3, {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}},
      {0, 4, 0, 1, {{0, 4}, {0, 3}, {0, 2}, {0, 1}}},
  };
  for (const Case& c : cases) {
    DrawTarget t = grey_target(8, 8);
    t.line(c.x0, c.y0, c.x1, c.y1, 255u, 1);
    EXPECT_EQ(painted(std::move(t)), c.expected) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    DrawTarget z = grey_target(8, 8);
    z.line(c.x0, c.y0, c.x1, c.y1, 255u, 0);  // width 0 is the one-pixel line too
    EXPECT_EQ(painted(std::move(z)), c.expected);
  }
}

TEST(DrawLines, ClippedLinesMatchTheFullStepLoop) {
  Lcg rng(7);
  for (int i = 0; i < 3000; ++i) {
    // End points reach 60 pixels beyond a 40 by 30 target, so the sample mixes lines that lie
    // inside, enter, leave, cross and miss it. The fixed seed makes a failing line reproducible.
    const int x0 = rng.in(-60, 100), y0 = rng.in(-60, 90), x1 = rng.in(-60, 100), y1 = rng.in(-60, 90);
    DrawTarget t = grey_target(40, 30);
    bresenham_line(t, x0, y0, x1, y1, 255u);
    ASSERT_EQ(painted(std::move(t)), line_reference(x0, y0, x1, y1, 40, 30))
        << x0 << "," << y0 << " " << x1 << "," << y1;
  }
}

TEST(DrawLines, RowViewsPaintTheLinesPixelsOfTheirRows) {
  // Lines of every direction, some reaching far past the target, drawn on
  // views of random rows: each view gets the whole line's pixels of its rows.
  Lcg rng(17);
  const int w = 40, h = 30;
  for (int i = 0; i < 3000; ++i) {
    // Every fourth line reaches 3000 pixels out, so the clipped walk must enter mid-line with the
    // error term it would have had after thousands of steps.
    const int reach = i % 4 == 0 ? 3000 : 60;
    const int x0 = rng.in(-reach, w + reach), y0 = rng.in(-reach, h + reach);
    const int x1 = rng.in(-reach, w + reach), y1 = rng.in(-reach, h + reach);
    const auto lo = static_cast<std::uint32_t>(rng.in(0, h - 1));
    // hi may equal lo, which gives an empty view; the expected set is then empty as well.
    const auto hi = static_cast<std::uint32_t>(rng.in(static_cast<int>(lo), h));
    DrawTarget t = grey_target(w, h);
    {
      DrawTarget view = t.row_view(lo, hi);
      bresenham_line(view, x0, y0, x1, y1, 255u);
    }
    PixelSet expected;
    for (const auto& p : line_reference(x0, y0, x1, y1, w, h)) {
      if (p.second >= static_cast<int>(lo) && p.second < static_cast<int>(hi)) expected.insert(p);
    }
    ASSERT_EQ(painted(std::move(t)), expected) << x0 << "," << y0 << " " << x1 << "," << y1 << " rows " << lo << ".." << hi;
  }
}

TEST(DrawLines, LinesNeverRepeatAPixelAndFarCoordinatesClip) {
  Lcg rng(11);
  for (int i = 0; i < 300; ++i) {
    // Half-transparent ink on a blending target makes a second write visible, because mixing twice
    // gives another value than mixing once. On a grey target a repeat would go unnoticed.
    DrawTarget t = blend_target(30, 20);
    t.line(rng.in(-40, 70), rng.in(-40, 60), rng.in(-40, 70), rng.in(-40, 60), HALF_RED, 1);
    EXPECT_TRUE(paint_counts(std::move(t)).repeated.empty());
  }
  // End points far outside: only the part inside is painted, at once.
  DrawTarget t = grey_target(10, 10);
  // A plain loop would take four billion steps here, so the walk must jump to the visible columns.
  // In rows, each entry is a row followed by its first and last column, both included.
  t.line(-2'000'000'000, 5, 2'000'000'000, 5, 255u, 1);
  EXPECT_EQ(painted(std::move(t)), rows({{5, 0, 9}}));
  DrawTarget d = grey_target(10, 10);
  // Each difference is 4294967294, beyond 32 bits, so the deltas need wider arithmetic. Both
  // coordinates stay equal along the line, which leaves (0,0) to (9,9): ten pixels.
  d.line(-2'147'483'647, -2'147'483'647, 2'147'483'647, 2'147'483'647, 255u, 1);
  EXPECT_EQ(painted(std::move(d)).size(), 10u);
}

// ---------------------------------------------------------------------------
// Wide lines

TEST(DrawLines, WideLineCornersAndDegenerateLines) {
  // A line of no length has no direction to be wide across, so there are no corners.
  EXPECT_FALSE(wide_line_corners(3, 3, 3, 3, 2).has_value());
  // An even width cannot be centred on a pixel row. Width 2 on row 0 gets its long sides at y = 1
  // and y = 0, and filling both border rows gives the two rows expected at the end of this test.
  const auto c = wide_line_corners(0, 0, 10, 0, 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)[0], (Point{0, 1}));
  EXPECT_EQ((*c)[1], (Point{10, 1}));
  EXPECT_EQ((*c)[2], (Point{10, 0}));
  EXPECT_EQ((*c)[3], (Point{0, 0}));

  DrawTarget one = grey_target(8, 8);
  // Without corners to fill, a wide line still paints its one point rather than vanishing.
  one.line(3, 3, 3, 3, 255u, 2);
  EXPECT_EQ(painted(std::move(one)), (PixelSet{{3, 3}}));
  DrawTarget wide = grey_target(12, 4);
  wide.line(0, 0, 10, 0, 255u, 2);
  EXPECT_EQ(painted(std::move(wide)), rows({{0, 0, 10}, {1, 0, 10}}));
}

TEST(DrawLines, WideLinesSpreadSymmetricallyAboutTheirAxis) {
  DrawTarget t = grey_target(20, 20);
  // An odd width splits evenly: width 5 about row 10 is two rows on each side, rows 8 to 12. The
  // columns stay 2 to 17, so the width adds nothing beyond the end points.
  t.line(2, 10, 17, 10, 255u, 5);
  EXPECT_EQ(painted(std::move(t)), rows({{8, 2, 17}, {9, 2, 17}, {10, 2, 17}, {11, 2, 17}, {12, 2, 17}}));
  DrawTarget v = grey_target(20, 20);
  v.line(10, 2, 10, 17, 255u, 3);
  PixelSet expected;
  for (int y = 2; y <= 17; ++y) expected.insert({{9, y}, {10, y}, {11, y}});
  EXPECT_EQ(painted(std::move(v)), expected);
}

// ---------------------------------------------------------------------------
// Polygon filling

std::vector<Point> pts(std::initializer_list<Point> list) { return list; }

TEST(DrawPolygons, TriangleApexIsOnePixel) {
  DrawTarget t = grey_target(12, 12);
  const auto tri = pts({{5, 0}, {10, 10}, {0, 10}});
  fill_polygon(tri, t, 255u);
  const PixelSet got = painted(std::move(t));
  PixelSet row0;
  for (const auto& p : got) {
    if (p.second == 0) row0.insert(p);
  }
  // Both slanted sides cross row 0 at x = 5, so the pair (5, 5) becomes a span of one pixel.
  EXPECT_EQ(row0, (PixelSet{{5, 0}}));
  for (int x = 0; x <= 10; ++x) EXPECT_TRUE(got.contains({x, 10})) << x;
}

TEST(DrawPolygons, ASquareFillsItsBoxAndClips) {
  DrawTarget t = grey_target(10, 10);
  // Border rows and columns belong to the fill: corners 2..6 by 2..5 give 5 columns on 4 rows, not
  // the 4 by 3 of a half-open box.
  const auto square = pts({{2, 2}, {6, 2}, {6, 5}, {2, 5}});
  fill_polygon(square, t, 255u);
  EXPECT_EQ(painted(std::move(t)), rows({{2, 2, 6}, {3, 2, 6}, {4, 2, 6}, {5, 2, 6}}));
  DrawTarget c = grey_target(4, 4);
  const auto big = pts({{-100, -100}, {100, -100}, {100, 100}, {-100, 100}});
  fill_polygon(big, c, 255u);
  EXPECT_EQ(painted(std::move(c)).size(), 16u);
}

TEST(DrawPolygons, CollinearHorizontalSidesFormOneEdge) {
  // Row 5 is painted by its horizontal edge and by the scan; were the two
  // collinear sides separate edges, their shared pixel x = 5 would be
  // painted a third time.
  DrawTarget t = blend_target(12, 12);
  const auto shape = pts({{0, 5}, {5, 5}, {9, 5}, {9, 9}, {0, 9}});
  fill_polygon(shape, t, HALF_RED);
  DynamicImage out = std::move(t).into_image();
  // Reads the first byte of a pixel, taking the image as 12 pixels a row with 3 bytes each.
  auto red = [&](int x, int y) { return out.as_bytes()[(std::size_t(y) * 12 + x) * 3]; };
  // Pixels blended equally often have the same red, so comparing x = 5 with both neighbours
  // detects an extra write without fixing how often the row is painted.
  EXPECT_EQ(red(5, 5), red(4, 5));
  EXPECT_EQ(red(5, 5), red(6, 5));
}

// The row scan as a plain loop over every side on every row, vertex rules
// everywhere: the oracle for the scan that lists the sides across each run
// of rows between side ends.
std::vector<std::array<std::int64_t, 3>> reference_polygon_rows(const std::vector<Point>& p, int w, int h) {
  // x0 and y0 are the side's first point in list order, which may be its lower end. ymin and ymax
  // are both included.
  struct E {
    std::int32_t x0, y0, ymin, ymax;
    float slope;
    // at turns each row into a float before subtracting, whereas from_start subtracts in integers
    // first. Both give the column where the side meets a row; from_start is used for the
    // neighbouring row in the vertex rule.
    float at(std::int64_t y) const { return (float(y) - float(y0)) * slope + float(x0); }
    float from_start(std::int64_t r) const { return float(x0) + slope * float(r - y0); }
  };
  std::vector<E> slanted;
  std::int64_t ymin_all = INT64_MAX, ymax_all = INT64_MIN;
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = p[i], b = p[(i + 1) % n];
    // A list that repeats its first point at the end is already closed, so the closing side would
    // have no length and is left out.
    if (i + 1 == n && a == b) break;
    ymin_all = std::min<std::int64_t>(ymin_all, std::min(a.y, b.y));
    ymax_all = std::max<std::int64_t>(ymax_all, std::max(a.y, b.y));
    // A horizontal side still counts towards the polygon's row range above, but it has no single
    // crossing and its slope would divide by zero.
    if (a.y == b.y) continue;
    slanted.push_back({a.x, a.y, std::min(a.y, b.y), std::max(a.y, b.y),
                       float(std::int64_t{b.x} - a.x) / float(std::int64_t{b.y} - a.y)});
  }
  std::vector<std::array<std::int64_t, 3>> out;
  // Row end gets the last-row treatment below. If the polygon reaches past the target, end is h, a
  // row that is not visited, and every visible row counts as an inner one.
  const std::int64_t end = std::min<std::int64_t>(h, ymax_all);
  for (std::int64_t y = std::max<std::int64_t>(ymin_all, 0); y <= std::min<std::int64_t>(end, h - 1); ++y) {
    std::vector<float> xs;
    for (std::size_t k = 0; k < slanted.size(); ++k) {
      const E& e = slanted[k];
      if (y < e.ymin || y > e.ymax) continue;
      float x = e.at(y);
      // A side ending above the last row is listed twice to keep pairs intact. Where one side ends
      // and the next begins at x = 3, with the far side at 9, the list is 3, 3, 3, 9: a one-pixel
      // span and the span 3 to 9. Listed once, it would leave three values and lose the far end.
      if (y < end && y == e.ymax) {
        xs.push_back(x);
        xs.push_back(x);
        continue;
      }
      // The vertex rule: when two slanted sides meet here and both lean the same way by more than
      // a column, the vertex is stretched towards them. For a top vertex at x = 10 whose sides are
      // at 7 and 8 one row down, this crossing moves to 9, and the span 9 to 10 joins the 7 to 8
      // below it.
      if ((y == e.ymax || y == e.ymin) && e.slope != 0.0f && k != 0) {
        for (std::size_t j = 0; j < k; ++j) {
          const E& o = slanted[j];
          if (!(o.ymin == y || o.ymax == y) || o.slope == 0.0f) continue;
          if (std::round(o.at(y)) != std::round(x)) continue;
          // The neighbouring row on which this side continues: upwards from its bottom end,
          // downwards from its top end.
          const std::int64_t row = y == e.ymax ? y - 1 : y + 1;
          // The other side does not reach that row, so it leaves the vertex in the opposite
          // direction and the two form no spike. The search goes on with the next earlier side.
          if (row < o.ymin || row > o.ymax) continue;
          const float xa = e.from_start(row), xb = o.from_start(row);
          if (x - xa > 1.0f && x - xb > 1.0f) {
            x = std::round(std::max(xa, xb)) + 1.0f;
          } else if (xa - x > 1.0f && xb - x > 1.0f) {
            x = std::round(std::min(xa, xb)) - 1.0f;
          }
          // The first earlier side that passes the checks settles the matter, even when neither
          // branch moved x.
          break;
        }
      }
      xs.push_back(x);
    }
    std::sort(xs.begin(), xs.end());
    // Sorted crossings are taken two by two as the left and right ends of a filled run, so the
    // parity kept above decides what is inside.
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      // The halves are added in double. For the float 0.49999997, adding 0.5 in single precision
      // rounds up to 1 and starts the span one column late; in double the sum stays below 1 and
      // floors to 0.
      const double a = xs[i], b = xs[i + 1];
      // A start on a half column rounds away from zero and a stop rounds towards it: 2.5 starts at
      // 3 but stops at 2, and -2.5 starts at -3 but stops at -2. A run from 2.5 to 2.5 thus gives
      // 3 to 2 and is dropped by the x0 <= x1 test.
      const std::int64_t start = a >= 0 ? std::int64_t(std::floor(a + 0.5)) : -std::int64_t(std::floor(0.5 - a));
      const std::int64_t stop = b >= 0 ? std::int64_t(std::ceil(b - 0.5)) : -std::int64_t(std::ceil(-0.5 - b));
      const std::int64_t x0 = std::max<std::int64_t>(start, 0), x1 = std::min<std::int64_t>(stop, w - 1);
      if (start < w && stop >= 0 && x0 <= x1) out.push_back({y, x0, x1});
    }
  }
  return out;
}

TEST(DrawPolygons, RowScanMatchesTheSideBySideLoop) {
  // Polygons without horizontal sides (every span then comes from the row
  // scan), with vertices sharing rows and crossing sides.
  Lcg rng(31);
  for (int i = 0; i < 1500; ++i) {
    std::vector<Point> pts;
    const int n = rng.in(3, 10);
    for (int k = 0; k < n; ++k) {
      Point q{rng.in(-20, 80), rng.in(-20, 70)};
      if (k > 0 && i % 3 == 0) q.y = pts[static_cast<std::size_t>(rng.in(0, k - 1))].y;  // a shared vertex row
      pts.push_back(q);
    }
    bool horizontal = false;
    for (std::size_t k = 0; k < pts.size(); ++k) horizontal |= pts[k].y == pts[(k + 1) % pts.size()].y;
    // The reference lists nothing for horizontal sides, so a polygon with one, the closing side
    // included, is not comparable and is skipped.
    if (horizontal) continue;
    std::vector<std::array<std::int64_t, 3>> scan;
    // Spans are collected in the order they arrive, so the comparison also fixes their order and
    // their splitting, not merely the pixels they cover.
    fill_polygon_spans(pts, 64, 50, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
      scan.push_back({y, x0, x1});
    });
    ASSERT_EQ(scan, reference_polygon_rows(pts, 64, 50)) << "polygon " << i;
  }
}

TEST(DrawPolygons, RowScanMatchesTheSideBySideLoopFarOutsideAndOnHalfColumns) {
  // Vertices far beside the target (crossings of any size), and vertices
  // next to its left and right borders with small slopes (crossings on
  // -0.5, 0.5, width - 0.5 and the like, where the rounding turns).
  Lcg rng(7);
  const int w = 64, h = 50;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Point> pts;
    const int n = rng.in(3, 9);
    for (int k = 0; k < n; ++k) {
      Point q{};
      if (i % 2 == 0) {
        // Columns up to three million are still exact as floats, but a crossing between them keeps
        // few fractional bits. The scan must therefore compute it with the same float rounding as
        // the reference.
        q = {rng.in(-3000000, 3000000), rng.in(-40, 90)};
      } else {
        const int border = rng.in(0, 1) == 0 ? 0 : w;
        q = {border + rng.in(-3, 3), rng.in(-6, h + 6)};
      }
      pts.push_back(q);
    }
    bool horizontal = false;
    for (std::size_t k = 0; k < pts.size(); ++k) horizontal |= pts[k].y == pts[(k + 1) % pts.size()].y;
    if (horizontal) continue;
    std::vector<std::array<std::int64_t, 3>> scan;
    fill_polygon_spans(pts, w, h, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
      scan.push_back({y, x0, x1});
    });
    ASSERT_EQ(scan, reference_polygon_rows(pts, w, h)) << "polygon " << i;
  }
}

TEST(DrawPolygons, RowScanRoundsCrossingsJustInsideHalfColumnsAsTheSideBySideLoop) {
  // Sides of slope ±1/dy and ±2/dy from columns 0 and 64 cross rows at
  // values like 0.49999997 and -0.49999997, where a half added or taken in
  // single precision would round onto the next column. The side is the
  // left end of a span in the first polygon and the right end in the second.
  const int w = 64, h = 300;
  for (int dy = 3; dy <= 250; ++dy) {
    for (int dx : {-2, -1, 1, 2}) {
      for (int x0 : {0, w}) {
        // The third vertex lies five rows below the second, so no side is horizontal. The lowest
        // is row 255 at most, within h = 300, so each polygon's last row is scanned too.
        const std::vector<std::vector<Point>> polys = {{{x0, 0}, {x0 + dx, dy}, {x0 + 40, dy + 5}},
                                                       {{x0, 0}, {x0 + dx, dy}, {x0 - 40, dy + 5}}};
        for (const auto& poly : polys) {
          std::vector<std::array<std::int64_t, 3>> scan;
          fill_polygon_spans(poly, w, h, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
            scan.push_back({y, a, b});
          });
          ASSERT_EQ(scan, reference_polygon_rows(poly, w, h)) << "dx " << dx << " dy " << dy << " x0 " << x0;
        }
      }
    }
  }
}

TEST(DrawPolygons, FewerThanTwoPointsFillNothing) {
  for (std::size_t n : {0u, 1u}) {
    DrawTarget t = grey_target(5, 5);
    const auto p = pts({{2, 2}});
    // The span covers the first n entries of a one-point list, which gives the empty and the
    // single-point polygon from the same data.
    fill_polygon(std::span<const Point>(p.data(), n), t, 255u);
    EXPECT_TRUE(painted(std::move(t)).empty());
  }
}

TEST(DrawPolygons, OutlinesOfWidthOneTraceEverySideAndEmptyListsDrawNothing) {
  DrawTarget t = grey_target(10, 10);
  t.polygon(pts({{1, 1}, {6, 1}, {6, 4}}), std::nullopt, 255u, 1);
  PixelSet expected = rows({{1, 1, 6}});
  for (int y = 1; y <= 4; ++y) expected.insert({6, y});
  DrawTarget ref = grey_target(10, 10);
  // The closing side runs from the last point to the first. It is drawn in that direction here
  // because reversing a slanted line can select other pixels.
  bresenham_line(ref, 6, 4, 1, 1, 255u);
  for (const auto& p : painted(std::move(ref))) expected.insert(p);
  EXPECT_EQ(painted(std::move(t)), expected);

  DrawTarget none = grey_target(4, 4);
  none.polygon({}, 255u, 255u, 3);
  EXPECT_TRUE(painted(std::move(none)).empty());
  // A single point follows the line rules in part: width 1 paints the point, while width 3 paints
  // nothing, unlike a wide line of no length.
  DrawTarget point = grey_target(4, 4);
  point.polygon(pts({{2, 2}}), std::nullopt, 255u, 1);
  EXPECT_EQ(painted(std::move(point)), (PixelSet{{2, 2}}));
  DrawTarget wide_point = grey_target(4, 4);
  wide_point.polygon(pts({{2, 2}}), std::nullopt, 255u, 3);
  EXPECT_TRUE(painted(std::move(wide_point)).empty());
}

TEST(DrawPolygons, WideOutlinesStayInsideTheFill) {
  Lcg rng(3);
  for (int i = 0; i < 60; ++i) {
    std::vector<Point> poly;
    const int n = rng.in(3, 7);
    for (int k = 0; k < n; ++k) poly.push_back({rng.in(-5, 35), rng.in(-5, 30)});
    DrawTarget fill = grey_target(30, 25);
    fill_polygon(poly, fill, 255u);
    const PixelSet inside = painted(std::move(fill));
    DrawTarget outline = grey_target(30, 25);
    outline.polygon(poly, std::nullopt, 255u, 3);
    const PixelSet drawn = painted(std::move(outline));
    for (const auto& p : drawn) ASSERT_TRUE(inside.contains(p)) << i << ": " << p.first << "," << p.second;
    // A thin polygon may leave a wide outline nothing to paint, so a visible outline is demanded
    // just where the fill has more than 40 pixels.
    if (inside.size() > 40) {
      EXPECT_FALSE(drawn.empty());
    }
  }
}

TEST(DrawPolygons, AnOutlineMatchingTheFillIsNotDrawnAgain) {
  const auto tri = pts({{1, 1}, {10, 2}, {4, 9}});
  DrawTarget both = blend_target(12, 12);
  // With equal ink the fill already covers the outline. Drawing it again would blend the border
  // twice and darken or shift it, so the result must equal the fill alone.
  both.polygon(tri, HALF_RED, HALF_RED, 1);
  DrawTarget fill_only = blend_target(12, 12);
  fill_only.polygon(tri, HALF_RED, std::nullopt, 1);
  EXPECT_EQ(std::move(both).into_image(), std::move(fill_only).into_image());
  DrawTarget zero_width = blend_target(12, 12);
  // For a polygon outline width 0 means no outline, whereas line treats width 0 as a one-pixel
  // line.
  zero_width.polygon(tri, std::nullopt, HALF_RED, 0);
  EXPECT_TRUE(painted(std::move(zero_width)).empty());
}

// ---------------------------------------------------------------------------
// Ellipse rings

PixelSet ellipse_pixels(int x0, int y0, int x1, int y1, int w, std::uint32_t tw = 16, std::uint32_t th = 16) {
  // The box corners are both included, so x1 - x0 = 4 means five columns. The ring grows inwards
  // from the box by w pixels.
  DrawTarget t = grey_target(tw, th);
  t.ellipse(x0, y0, x1, y1, w, 255u);
  return painted(std::move(t));
}

TEST(DrawEllipses, SmallEllipsesPaintTheirExactPixels) {
  EXPECT_EQ(ellipse_pixels(0, 0, 0, 0, 1), (PixelSet{{0, 0}}));
  EXPECT_TRUE(ellipse_pixels(0, 0, 0, 0, 0).empty());
  // Width 8 is more than the box can hold, so no hole remains. The 5 by 5 box loses its four
  // corners, 25 - 4 = 21; at width 1 the 16 border pixels lose the same four and leave 12.
  const PixelSet filled = ellipse_pixels(0, 0, 4, 4, 8);
  EXPECT_EQ(filled, rows({{0, 1, 3}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 1, 3}}));
  EXPECT_EQ(filled.size(), 21u);
  const PixelSet ring = ellipse_pixels(0, 0, 4, 4, 1);
  EXPECT_EQ(ring, rows({{0, 1, 3}, {4, 1, 3}, {1, 0, 0}, {1, 4, 4}, {2, 0, 0}, {2, 4, 4}, {3, 0, 0}, {3, 4, 4}}));
  EXPECT_EQ(ring.size(), 12u);
  EXPECT_EQ(ellipse_pixels(0, 0, 5, 3, 1), rows({{0, 1, 4}, {3, 1, 4}, {1, 0, 0}, {1, 5, 5}, {2, 0, 0}, {2, 5, 5}}));
  EXPECT_EQ(ellipse_pixels(0, 0, 6, 2, 8), rows({{0, 1, 5}, {1, 0, 6}, {2, 1, 5}}));
  PixelSet moved;
  // The shape depends on the extents alone, so moving the box by (3, 5) must move each pixel by
  // the same amount.
  for (auto [x, y] : filled) moved.insert({x + 3, y + 5});
  EXPECT_EQ(ellipse_pixels(3, 5, 7, 9, 8), moved);
}

TEST(DrawEllipses, ReversedBoxesPaintNothing) {
  EXPECT_TRUE(ellipse_pixels(5, 0, 4, 4, 8).empty());
  EXPECT_TRUE(ellipse_pixels(0, 5, 4, 4, 8).empty());
  EXPECT_TRUE(ellipse_pixels(-2'147'483'647, 0, 2'147'483'647, 4, 1).empty());  // extent overflows
}

TEST(DrawEllipses, NoRingPaintsAPixelTwice) {
  Lcg rng(5);
  for (int i = 0; i < 400; ++i) {
    const int x0 = rng.in(-8, 20), y0 = rng.in(-8, 20);
    const int x1 = x0 + rng.in(0, 25), y1 = y0 + rng.in(0, 25);
    // Widths up to 14 on boxes as small as one pixel include rings whose hole has closed, where
    // the left and right spans meet in the middle and could overlap.
    const int w = rng.in(1, 14);
    DrawTarget t = blend_target(24, 24);
    t.ellipse(x0, y0, x1, y1, w, HALF_RED);
    const PaintCounts c = paint_counts(std::move(t));
    ASSERT_TRUE(c.repeated.empty()) << x0 << "," << y0 << " " << x1 << "," << y1 << " w " << w;
  }
}

TEST(DrawEllipses, RingsLieInsideTheFilledEllipseAndWideRingsFillIt) {
  Lcg rng(9);
  for (int i = 0; i < 200; ++i) {
    const int x1 = rng.in(0, 30), y1 = rng.in(0, 30);
    const PixelSet filled = ellipse_pixels(0, 0, x1, y1, x1 + y1, 32, 32);
    const int w = rng.in(1, 6);
    const PixelSet ring = ellipse_pixels(0, 0, x1, y1, w, 32, 32);
    for (const auto& p : ring) ASSERT_TRUE(filled.contains(p));
    // Every row of the filled ellipse is one run, symmetric about the centre.
    const int wider = std::max(x1, y1);
    // With m the longer extent and m > 2, a width of m shrinks the inner extents by 2m - 2, which
    // is more than m. No hole is left, and a still larger width changes nothing.
    EXPECT_EQ(ellipse_pixels(0, 0, x1, y1, wider, 32, 32), filled) << x1 << "x" << y1;
  }
}

TEST(DrawEllipses, RingSpansInDoubledCoordinates) {
  EllipseRing ring = ellipse_init(4, 4, 8);
  std::vector<RingSpan> spans;
  while (auto s = ellipse_next(ring)) spans.push_back(*s);
  // Each entry is first column, row, last column about the centre, in steps of 2. With extent 4 a
  // value v is pixel (v + 4) / 2: {-4, 0, 0} and {2, 0, 4} are pixels 0..2 and 3..4 of row 2, and
  // the spans with rows -4 and 4 give pixels 1..3 of rows 0 and 4.
  const std::vector<RingSpan> expected = {{-4, 0, 0}, {2, 0, 4},  {-4, -2, 0}, {2, -2, 4}, {-4, 2, 0},
                                          {2, 2, 4},  {-2, -4, 0}, {2, -4, 2}, {-2, 4, 0}, {2, 4, 2}};
  EXPECT_EQ(spans, expected);
  EllipseRing empty = ellipse_init(4, 4, 0);
  EXPECT_FALSE(ellipse_next(empty).has_value());
  EllipseRing negative = ellipse_init(-1, 4, 3);
  EXPECT_FALSE(ellipse_next(negative).has_value());
}

TEST(DrawEllipses, SixtyFourBitErrorTermsWalkLikeTheWideOnes) {
  for (auto [a, b] : {std::pair{32767, 32767}, {32767, 3}, {5, 32000}, {1000, 999}}) {
    EllipseQuarter fast = EllipseQuarter::make(a, b);
    EllipseQuarter wide = fast;
    ASSERT_TRUE(fast.small);
    // Clearing the flag on a copy forces the wide arithmetic on an ellipse that would pick the
    // 64-bit path, so both walks start from the same state.
    wide.small = false;
    for (;;) {
      const auto p = fast.next();
      const auto q = wide.next();
      // The comparison comes before the exit, so a walk that ends earlier than the other fails
      // instead of stopping the loop unnoticed.
      ASSERT_EQ(p, q) << a << "x" << b;
      if (!p) break;
    }
  }
  // One extent beyond 32767 is enough to leave the 64-bit path, even when the other is tiny.
  EXPECT_FALSE(EllipseQuarter::make(32768, 4).small);
}

// The filled ellipse painted from the ring's spans, mapped to pixels as the
// target maps them (the path every ring width takes).
void paint_ring_spans(DrawTarget& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                      std::int32_t w, std::uint32_t ink) {
  const std::int32_t a = x1 - x0, b = y1 - y0;
  EllipseRing ring = ellipse_init(a, b, w);
  while (const auto s = ellipse_next(ring)) {
    // Row and columns have the parity of their extents, so each sum is even and the halving is
    // exact: with b = 4, row -4 gives 0 and row 2 gives 3. Widening to 64 bits first keeps far
    // boxes from overflowing.
    t.paint_span(std::int64_t{y0} + (std::int64_t{s->y} + b) / 2, std::int64_t{x0} + (std::int64_t{s->x0} + a) / 2,
                 std::int64_t{x0} + (std::int64_t{s->x1} + a) / 2, ink);
  }
}

TEST(DrawEllipses, FilledEllipsesPaintTheRingsSpansOnce) {
  // Filled ellipses take a row-run walk of their own: the same pixels as the
  // ring's spans, each painted once (a blending ink shows a repeat), clipped
  // on every side, and with extents up to the 64-bit walk's limit.
  Lcg rng(17);
  for (int i = 0; i < 600; ++i) {
    const int x0 = rng.in(-30, 40), y0 = rng.in(-30, 40);
    const int x1 = x0 + rng.in(0, 70), y1 = y0 + rng.in(0, 70);
    // A width of at least both extents together selects a filled ellipse, which is what the
    // separate walk handles.
    const int w = (x1 - x0) + (y1 - y0) + rng.in(0, 3);
    DrawTarget fast = blend_target(48, 40);
    fast.ellipse(x0, y0, x1, y1, w, HALF_RED);
    DrawTarget ref = blend_target(48, 40);
    paint_ring_spans(ref, x0, y0, x1, y1, w, HALF_RED);
    const auto got = std::move(fast).into_image();
    const auto want = std::move(ref).into_image();
    ASSERT_TRUE(std::ranges::equal(got.as_bytes(), want.as_bytes()))
        << x0 << "," << y0 << " " << x1 << "," << y1 << " w " << w;
  }
  for (auto [a, b] : {std::pair{32767, 32767}, {32767, 5}, {4, 30001}, {1999, 2000}}) {
    DrawTarget fast = grey_target(64, 64);
    // The box is shifted so that its centre falls near pixel (20, 30). The target then sees the
    // middle of a huge ellipse, or all rows of a flat one: b = 5 covers rows 28 to 33.
    fast.ellipse(-a / 2 + 20, -b / 2 + 30, -a / 2 + 20 + a, -b / 2 + 30 + b, a + b, 255u);
    DrawTarget ref = grey_target(64, 64);
    paint_ring_spans(ref, -a / 2 + 20, -b / 2 + 30, -a / 2 + 20 + a, -b / 2 + 30 + b, a + b, 255u);
    EXPECT_EQ(painted(std::move(fast)), painted(std::move(ref))) << a << "x" << b;
  }
}

// The walk of a quarter point by point with next(): the first and last
// point of every row.
struct QuarterRows {
  // Points as {x, y} in walking order, rows ascending; the points of one row lie next to each
  // other.
  std::vector<std::array<std::int32_t, 2>> points;
  std::vector<std::size_t> row_first;  // index into points, by row (parity rows only)
};
QuarterRows walk_rows(std::int32_t a, std::int32_t b) {
  QuarterRows out;
  EllipseQuarter q = EllipseQuarter::make(a, b);
  while (const auto p = q.next()) {
    // A change of y marks a new row, so row_first holds the index of each row's first point, and
    // the entry after it bounds the row.
    if (out.points.empty() || (*p)[1] != out.points.back()[1]) out.row_first.push_back(out.points.size());
    out.points.push_back(*p);
  }
  return out;
}

TEST(DrawEllipses, QuarterJumpsLandWhereTheWalkGoes) {
  // Skipping to a row gives the walk's first point of that row, running to
  // the row's end its last point, and the walk goes on from there as it
  // would have: for flat, tall, round and nearly straight quarters, from
  // the start and from points along the way.
  const std::pair<std::int32_t, std::int32_t> quarters[] = {
      {0, 0}, {1, 9},  {9, 1},   {2, 5000}, {5000, 2},    {3, 2},          {40, 41},       {41, 40}, {777, 23},
      {23, 777}, {30001, 29999}, {120000, 3}, {3, 120000}, {250000, 90000}, {90001, 250000}, {65536, 65536}};
  Lcg rng(29);
  for (const auto& [a, b] : quarters) {
    SCOPED_TRACE(std::to_string(a) + "x" + std::to_string(b));
    const QuarterRows walk = walk_rows(a, b);
    const std::size_t rows = walk.row_first.size();
    for (int trial = 0; trial < 60; ++trial) {
      // The first two trials take the last row, once from the start and once from a point along
      // the way, since that row has no successor to stop at. The others pick rows at random.
      const std::size_t row = trial < 2 ? rows - 1 : static_cast<std::size_t>(rng.next()) % rows;
      const std::int32_t y = walk.points[walk.row_first[row]][1];
      const std::size_t last = row + 1 < rows ? walk.row_first[row + 1] - 1 : walk.points.size() - 1;
      EllipseQuarter q = EllipseQuarter::make(a, b);
      std::size_t at = 0;  // index of q's current point in the walk, at most the row's last
      // Setting cx and cy places the quarter at a recorded point. This relies on the position
      // being all that changes along the walk, which the comparisons below confirm.
      if (trial % 2 == 1) {
        at = static_cast<std::size_t>(rng.next()) % (last + 1);
        q.cx = walk.points[at][0];
        q.cy = walk.points[at][1];
      }
      // Rows lie two apart, so y - 1 falls between two of them and must land on y just as y itself
      // does.
      q.skip_to_row(y - static_cast<std::int32_t>(rng.next() % 2));  // either parity
      // A skip does not go backwards: if the starting point is already inside the row, it stays
      // there instead of returning to the row's first point.
      const std::size_t first = std::max(at, walk.row_first[row]);
      ASSERT_FALSE(q.finished);
      ASSERT_EQ((std::array{q.cx, q.cy}), walk.points[first]) << "row " << y;
      q.run_to_row_end();
      ASSERT_EQ((std::array{q.cx, q.cy}), walk.points[last]) << "end of row " << y;
      // next returns the current point before moving on, so the first value read is the row's last
      // point again. Up to three more follow, crossing into the next row.
      for (std::size_t i = last; i < std::min(last + 4, walk.points.size()); ++i) ASSERT_EQ(q.next(), walk.points[i]);
    }
    EllipseQuarter beyond = EllipseQuarter::make(a, b);
    // The last row is b, so asking for b + 1 uses up the quarter. The sum is formed in 64 bits to
    // leave room for the largest extent.
    beyond.skip_to_row(std::int64_t{b} + 1);
    EXPECT_TRUE(beyond.finished);
    EXPECT_FALSE(beyond.next().has_value());
  }
}

// The ring of ellipse_next built from the quarters' next() alone, one point
// at a time: spans by the rule of the ring (the reference the jumps keep).
std::vector<RingSpan> reference_ring(std::int32_t a, std::int32_t b, std::int32_t w) {
  std::vector<RingSpan> out;
  if (a < 0 || b < 0 || w <= 0) return out;
  EllipseQuarter outer = EllipseQuarter::make(a, b);
  // The hole's extents are smaller by 2w - 2: width 1 gives 0, so both quarters are the same
  // curve, and width 7 gives 12. Above 2^30 the doubling would overflow, and the largest int
  // stands in, which closes the hole for all but the largest extent.
  const std::int32_t h = w > (1 << 30) ? 2147483647 : 2 * w - 2;
  // Once either extent would go negative there is no hole, and a default quarter takes the place
  // of the inner walk.
  EllipseQuarter inner = (a < h || b < h) ? EllipseQuarter{} : EllipseQuarter::make(a - h, b - h);
  // The column nearest the centre: 0 for an even extent, 1 for an odd one, where the centre lies
  // between two pixels.
  const std::int32_t leftmost = a % 2;
  // The extents were checked above, so the outer quarter has at least one point and can be
  // dereferenced.
  auto [pr, py] = *outer.next();
  std::int32_t pl = leftmost;
  for (bool finished = false; !finished;) {
    const std::int32_t y = py, r = pr;
    std::int32_t l = pl;
    // The first outer point of a row is its widest, so r is kept while the rest of the row is read
    // past. The point that opens the next row is held in pr and py for the next round.
    for (;;) {
      const auto p = outer.next();
      if (!p) {
        finished = true;
        break;
      }
      if ((*p)[1] > y) {
        pr = (*p)[0], py = (*p)[1];
        break;
      }
    }
    // The inner walk runs to its last point on this row, which gives l, the column nearest the
    // centre still painted. The point read beyond the row goes into pl and becomes the next row's
    // starting l; once the inner walk ends, l falls to the centre and the rows are solid.
    for (;;) {
      const auto p = inner.next();
      if (!p) {
        pl = leftmost;
        break;
      }
      if ((*p)[1] <= y) {
        l = (*p)[0];
      } else {
        pl = (*p)[0];
        break;
      }
    }
    // False when l and r are both 0: the row is the centre column alone, which the left span
    // already paints.
    const bool c = l > 0 || l < r;
    // With l = 0 the left span includes the centre, so the right one starts at the next column, 2.
    // For extents 4 by 4 with no hole, row 0 has r = 4 and gives {-4, 0, 0} and {2, 0, 4}.
    const std::int32_t x = l != 0 ? l : 2;
    out.push_back({-r, -y, -l});
    if (c) out.push_back({x, -y, r});
    // Row 0 is its own mirror image, so the lower spans are left out there; otherwise an even
    // extent would paint its middle row twice.
    if (y > 0) out.push_back({-r, y, -l});
    if (y > 0 && c) out.push_back({x, y, r});
  }
  return out;
}

TEST(DrawEllipses, RingsGiveTheSpansOfThePointByPointWalkAlsoWhenSkipped) {
  Lcg rng(31);
  std::vector<std::array<std::int32_t, 3>> rings = {{40, 40, 1}, {40, 40, 80}, {301, 50, 7}, {50, 301, 7},
                                                    {3, 9000, 2}, {9000, 3, 2}, {20000, 19999, 300}, {6, 6, 4}};
  for (int i = 0; i < 150; ++i) {
    const std::int32_t a = rng.in(0, i < 100 ? 60 : 4000), b = rng.in(0, i < 100 ? 60 : 4000);
    // Widths from 1 to about half the summed extents cover thin rings, thick ones and those whose
    // hole has closed.
    rings.push_back({a, b, rng.in(1, 1 + (a + b) / 2)});
  }
  for (const auto& [a, b, w] : rings) {
    SCOPED_TRACE(std::to_string(a) + "x" + std::to_string(b) + " w " + std::to_string(w));
    const std::vector<RingSpan> want = reference_ring(a, b, w);
    EllipseRing ring = ellipse_init(a, b, w);
    std::vector<RingSpan> got;
    while (const auto s = ellipse_next(ring)) got.push_back(*s);
    ASSERT_EQ(got, want);
    for (int trial = 0; trial < 4; ++trial) {
      // Values past b are included: skipping beyond the last row must leave no spans at all.
      const std::int32_t y = rng.in(0, b + 2);
      EllipseRing skipped = ellipse_init(a, b, w);
      ellipse_skip_rows(skipped, y);
      std::vector<RingSpan> rest;
      while (const auto s = ellipse_next(skipped)) rest.push_back(*s);
      std::vector<RingSpan> expected;
      for (const RingSpan& s : want) {
        // Skipping counts distance from the centre, so the upper and lower spans of a row
        // disappear together. The remaining ones keep their order.
        if (std::abs(s.y) >= y) expected.push_back(s);
      }
      ASSERT_EQ(rest, expected) << "from row " << y;
    }
  }
}

TEST(DrawEllipses, FirstRingRowsOfARowRange) {
  // Row |Y| paints pixel rows y0 + (b -+ |Y|) / 2.
  struct Case {
    // y0 is the top of the box, b its vertical extent, and [lo, hi) the pixel rows wanted. first
    // is the smallest |Y| that paints one of them, or empty when none does.
    std::int64_t y0;
    std::int32_t b;
    std::int64_t lo, hi;
    std::optional<std::int64_t> first;
  };
  // With y0 = 0 and b = 10, pixel row 7 needs (10 + 4) / 2, so the answer is 4, and row 0 needs
  // (10 - 10) / 2, so it is 10. An odd extent starts at 1: b = 11 reaches row 6 by (11 + 1) / 2.
  // An empty range or a box beside the range gives no row.
  const Case cases[] = {{0, 10, 0, 11, 0},       {0, 10, 5, 6, 0},        {0, 10, 7, 8, 4},  {0, 10, 0, 1, 10},
                        {0, 11, 0, 12, 1},       {0, 11, 6, 7, 1},        {-30, 10, 0, 5, std::nullopt},
                        {20, 10, 0, 20, std::nullopt}, {-5, 10, 0, 3, 0}, {-5, 10, 1, 3, 2}, {2, 3, 0, 100, 1}, {0, 0, 0, 1, 0},
                        {-2000000000, 2000000000, 0, 1, 2000000000}, {0, 10, 4, 4, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(first_ring_row(c.y0, c.b, c.lo, c.hi), c.first) << c.y0 << " " << c.b << " [" << c.lo << ", " << c.hi << ")";
  }
}

TEST(DrawEllipses, HugeEllipsesStayExactAndClipped) {
  // A circle of radius 10^6 about (0, 0): only the part in the target, and
  // its edge where the exact error terms put it.
  DrawTarget t = grey_target(8, 8);
  // The target sits at the centre of the circle, so all 8 * 8 = 64 pixels are inside. Extents of
  // two million are beyond the 64-bit walk.
  t.ellipse(-1'000'000, -1'000'000, 1'000'000, 1'000'000, 2'000'000, 255u);
  EXPECT_EQ(painted(std::move(t)).size(), 64u);
  DrawTarget ring = grey_target(8, 8);
  // At width 1 the curve runs about a million pixels away from the target, so nothing may be
  // painted.
  ring.ellipse(-1'000'000, -1'000'000, 1'000'000, 1'000'000, 1, 255u);
  EXPECT_TRUE(painted(std::move(ring)).empty());
}

}  // namespace
