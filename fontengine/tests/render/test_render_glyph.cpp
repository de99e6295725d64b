#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fontengine/render/mono.hpp"
#include "fontengine/render/render.hpp"
#include "raster_reference.hpp"

namespace mavrel::fontengine {
namespace {

using testing::make_outline;
using testing::P6;
using testing::rect;

// A render outline of one rectangle in whole pixels, box (0, 0, w, h).
RenderOutline pixel_rect(std::int32_t w, std::int32_t h, std::int32_t flags = 0) {
  RenderOutline ro;
  ro.outline = make_outline({rect(0, 0, w * 64, h * 64)}, flags);
  ro.outline.box = {0, 0, w, h};
  ro.top = h;
  return ro;
}

FontResult<GlyphBitmap> render(RenderOutline ro, RenderMode mode, RenderSizeCheck check = 0) {
  GrayCellPool pool;
  return render_glyph(std::move(ro), mode, check, pool);
}

bool overflows(const FontResult<GlyphBitmap>& r) {
  return !r.has_value() && r.error() == FontError(FontErrorKind::RasterizerOverflow);
}

TEST(RenderGlyph, NormalSizeCheckAgainstTenTimesThePpem) {
  const RenderSizeCheck check = render_size_check(12, 20);
  EXPECT_TRUE(render(pixel_rect(120, 1), RenderMode::Normal, check).has_value());
  EXPECT_TRUE(overflows(render(pixel_rect(121, 1), RenderMode::Normal, check)));
  EXPECT_TRUE(render(pixel_rect(1, 200), RenderMode::Normal, check).has_value());
  EXPECT_TRUE(overflows(render(pixel_rect(1, 201), RenderMode::Normal, check)));
  EXPECT_TRUE(render(pixel_rect(121, 1), RenderMode::Normal, 0).has_value());
  // The same limits hold in the other modes, on the glyph's pixel box.
  for (RenderMode mode : {RenderMode::Mono, RenderMode::Lcd, RenderMode::LcdV}) {
    EXPECT_TRUE(render(pixel_rect(120, 1), mode, check).has_value()) << int(mode);
    EXPECT_TRUE(overflows(render(pixel_rect(121, 1), mode, check))) << int(mode);
  }
}

TEST(RenderGlyph, PositionAndSideLimits) {
  struct Case {
    std::int32_t left, bottom, top, width;
    bool ok;
  };
  const Case cases[] = {
      {-16777216, 0, 1, 1, true},     {-16777217, 0, 1, 1, false},     {16777214, 0, 1, 1, true},
      {16777215, 0, 1, 1, false},     {0, -16777216, 1, 1, true},      {0, -16777217, 1, 1, false},
      {0, 0, 16777215, 1, true},      {0, 0, 16777216, 1, false},      {0, 0, 1, 65535, true},
      {0, 0, 1, 65536, false},
  };
  for (const Case& c : cases) {
    RenderOutline ro = pixel_rect(c.width, 1);
    ro.left = c.left;
    ro.bottom = c.bottom;
    ro.top = c.top;
    const auto r = render(ro, RenderMode::Normal);
    EXPECT_EQ(r.has_value(), c.ok) << c.left << " " << c.bottom << " " << c.top << " " << c.width;
    if (r) {
      EXPECT_EQ(r->left, c.left);
    }
  }
  // A box of negative size is refused, one of zero size gives an empty bitmap.
  RenderOutline negative = pixel_rect(2, 2);
  negative.outline.box = {0, 0, -1, 2};
  EXPECT_TRUE(overflows(render(negative, RenderMode::Normal)));
  RenderOutline flat = pixel_rect(2, 2);
  flat.outline.box = {0, 0, 2, 0};
  flat.left = 5;
  const auto empty = render(flat, RenderMode::Normal).value();
  EXPECT_EQ(empty, GlyphBitmap{});
  // A buffer beyond 2^28 bytes is refused before it is allocated.
  EXPECT_TRUE(overflows(render(pixel_rect(65535, 65535), RenderMode::Normal)));
  EXPECT_TRUE(overflows(render(pixel_rect(65535, 8192), RenderMode::Lcd)));
}

TEST(RenderGlyph, OverlapOutlinesAreSupersampled) {
  const auto full = render(pixel_rect(8191, 1, outline_flag::Overlap), RenderMode::Normal).value();
  ASSERT_EQ(full.buffer.size(), 8191u);
  for (std::uint8_t v : full.buffer) ASSERT_EQ(v, 255);  // 16 subpixels of 255 read 255, never 0
  EXPECT_TRUE(overflows(render(pixel_rect(8192, 1, outline_flag::Overlap), RenderMode::Normal)));
  EXPECT_TRUE(render(pixel_rect(8192, 1), RenderMode::Normal).has_value());

  // Half a pixel: 8 of 16 subpixels. Two overlapping contours count once.
  RenderOutline half;
  half.outline = make_outline({rect(0, 0, 32, 64), rect(0, 0, 32, 64)}, outline_flag::Overlap);
  half.outline.box = {0, 0, 1, 1};
  EXPECT_EQ(render(half, RenderMode::Normal).value().buffer, std::vector<std::uint8_t>{128});
  // Coordinates that cannot be multiplied by 4 are refused.
  RenderOutline far = pixel_rect(1, 1, outline_flag::Overlap);
  far.outline.points[0].x = 1 << 29;
  EXPECT_TRUE(overflows(render(far, RenderMode::Normal)));
}

TEST(RenderGlyph, EmptyOutlines) {
  RenderOutline empty;
  empty.left = 3;
  empty.top = 7;
  const GlyphBitmap normal = render(empty, RenderMode::Normal).value();
  EXPECT_EQ(normal.pixel_mode, PixelMode::Gray);
  EXPECT_EQ(normal.left, 3);
  EXPECT_EQ(normal.top, 7);
  EXPECT_TRUE(normal.buffer.empty());
  const GlyphBitmap mono = render(empty, RenderMode::Mono).value();
  GlyphBitmap one;
  one.buffer = {0, 0};
  one.width = 1;
  one.rows = 1;
  one.pitch = 2;
  one.top = 1;
  one.pixel_mode = PixelMode::Mono;
  EXPECT_EQ(mono, one);
  for (RenderMode mode : {RenderMode::Lcd, RenderMode::LcdV}) {
    const GlyphBitmap b = render(empty, mode).value();
    EXPECT_TRUE(b.buffer.empty());
    EXPECT_EQ(b.width, 0);
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.pixel_mode, mode == RenderMode::Lcd ? PixelMode::Lcd : PixelMode::LcdV);
  }
}

TEST(RenderGlyph, MonoGeometry) {
  // Pitch in whole 16-bit words.
  struct Case {
    std::int32_t width, pitch;
  };
  for (const Case& c : {Case{17, 4}, Case{16, 2}, Case{1, 2}, Case{32, 4}, Case{33, 6}}) {
    const GlyphBitmap b = render(pixel_rect(c.width, 2), RenderMode::Mono).value();
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.pitch, c.pitch) << c.width;
    EXPECT_EQ(b.buffer.size(), static_cast<std::size_t>(c.pitch * 2));
  }
  // A vertical hairline at x = 40 rounds to zero width: its left edge moves
  // one pixel left.
  RenderOutline hair;
  hair.outline = make_outline({{{40, 0}, {40, 256}}}, outline_flag::IncludeStubs);
  const GlyphBitmap h = render(hair, RenderMode::Mono).value();
  EXPECT_EQ(h.left, 0);
  EXPECT_EQ(h.width, 1);
  EXPECT_EQ(h.rows, 4);
  EXPECT_EQ(h.top, 4);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(h.buffer[static_cast<std::size_t>(r * 2)], 0x80) << r;  // drop-outs repaired
  // A horizontal hairline at y = 20: the sum is positive, the top moves up.
  RenderOutline flat;
  flat.outline = make_outline({{{0, 20}, {256, 20}}});
  flat.bottom = 3;
  const GlyphBitmap f = render(flat, RenderMode::Mono).value();
  EXPECT_EQ(f.rows, 1);
  EXPECT_EQ(f.top, 4);
  // Placement: left/bottom shift the box; the top argument is not used.
  RenderOutline placed = pixel_rect(3, 2);
  placed.left = -5;
  placed.bottom = 10;
  placed.top = 99;
  const GlyphBitmap p = render(placed, RenderMode::Mono).value();
  EXPECT_EQ(p.left, -5);
  EXPECT_EQ(p.top, 12);
  EXPECT_EQ(p.rows, 2);
}

TEST(RenderGlyph, MonoPrecisionChoice) {
  EXPECT_EQ(&mono_precision_for(outline_flag::HighPrecision, 300, 10), &kMonoNormalPrecision);
  EXPECT_EQ(&mono_precision_for(outline_flag::HighPrecision, 200, 50), &kMonoHighPrecision);
  EXPECT_EQ(&mono_precision_for(outline_flag::HighPrecision, 200, 57), &kMonoHighPrecision);
  EXPECT_EQ(&mono_precision_for(outline_flag::HighPrecision, 200, 58), &kMonoNormalPrecision);
  EXPECT_EQ(&mono_precision_for(outline_flag::HighPrecision, 0, 256), &kMonoHighPrecision);
  EXPECT_EQ(&mono_precision_for(0, 10, 10), &kMonoNormalPrecision);
}

TEST(RenderGlyph, LcdGeometryAndCoverage) {
  // One pixel column: a third of a pixel of margin on both sides makes it
  // three pixels, nine subpixels, pitch 12.
  RenderOutline col = pixel_rect(1, 2);
  col.left = 4;
  const GlyphBitmap lcd = render(col, RenderMode::Lcd).value();
  EXPECT_EQ(lcd.width, 9);
  EXPECT_EQ(lcd.pitch, 12);
  EXPECT_EQ(lcd.rows, 2);
  EXPECT_EQ(lcd.left, 3);
  EXPECT_EQ(lcd.top, 2);
  EXPECT_EQ(lcd.pixel_mode, PixelMode::Lcd);
  const GlyphBitmap lcdv = render(col, RenderMode::LcdV).value();
  EXPECT_EQ(lcdv.width, 1);
  EXPECT_EQ(lcdv.pitch, 1);
  EXPECT_EQ(lcdv.rows, 3 * 4);
  EXPECT_EQ(lcdv.left, 4);
  EXPECT_EQ(lcdv.top, 3);

  // Every subpixel against the exact area of its shifted pass: Lcd pass k
  // moves the outline by (21, 0, -21)/64 pixel right, LcdV pass k by
  // (-21, 0, 21)/64 up.
  RenderOutline tri;
  tri.outline = make_outline({{{10, 5}, {150, 190}, {230, 40}}, {{40, 60, 1}, {90, 150, 0}, {120, 70, 1}}});
  tri.outline.box = {0, 0, 4, 3};
  tri.top = 3;
  const GlyphBitmap h = render(tri, RenderMode::Lcd).value();
  const GlyphBitmap v = render(tri, RenderMode::LcdV).value();
  const int x0 = (5 - 21) >> 6, y0 = 0;  // xMin 10 in the first pass, yMin 5
  const int hw = h.width / 3;
  for (int k = 0; k < 3; ++k) {
    const int s = 21 - 21 * k;
    const auto area = testing::exact_coverage(testing::flatten_reference(tri.outline, -64 * x0 + s, -64 * y0), hw, h.rows);
    for (int y = 0; y < h.rows; ++y) {
      for (int x = 0; x < hw; ++x) {
        EXPECT_NEAR(h.buffer[static_cast<std::size_t>((h.rows - 1 - y) * h.pitch + 3 * x + k)],
                    testing::expected_gray(area[y * hw + x]), 33.0)
            << "lcd pass " << k << " pixel " << x << "," << y;
      }
    }
    const int vy0 = (5 - 21) >> 6;
    const auto varea = testing::exact_coverage(testing::flatten_reference(tri.outline, -64 * 0, -64 * vy0 - s), v.width, v.rows / 3);
    const int H = v.rows / 3;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < v.width; ++x) {
        EXPECT_NEAR(v.buffer[static_cast<std::size_t>((3 * (H - 1 - y) + k) * v.pitch + x)],
                    testing::expected_gray(varea[y * v.width + x]), 33.0)
            << "lcdv pass " << k << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(RenderGlyph, MalformedOutlinesFailInEveryMode) {
  RenderOutline bad = pixel_rect(2, 2);
  bad.outline.tags[0] = 2;  // starts with a cubic control
  for (RenderMode mode : {RenderMode::Normal, RenderMode::Mono, RenderMode::Lcd, RenderMode::LcdV}) {
    const auto r = render(bad, mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FontError::invalid_glyph_outline("outline: contour starts with cubic")) << int(mode);
  }
}

}  // namespace
}  // namespace mavrel::fontengine
