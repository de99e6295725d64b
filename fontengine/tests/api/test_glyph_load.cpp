#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_kernels.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "api/load_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::load;
using testing::open_system_sfnt;
using testing::set_pixel_size;

constexpr const char* kDejaVu = "truetype/dejavu/DejaVuSans.ttf";

std::vector<std::pair<int, int>> xy(const FontOutline& o) {
  std::vector<std::pair<int, int>> out;
  for (const OutlinePoint& p : o.points) out.emplace_back(p.x, p.y);
  return out;
}

TEST(GlyphLoad, UnhintedTrueTypeGlyph) {
  FaceTables face = open_system_sfnt(kDejaVu, 12);
  auto a = load(face, 36, load_flag::NoHinting);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(a->outline.has_value());
  const std::vector<std::pair<int, int>> want{{263, 485}, {160, 207}, {366, 207}, {220, 560}, {306, 560}, {519, 0},
                                              {440, 0},   {389, 144}, {137, 144}, {86, 0},    {6, 0}};
  EXPECT_EQ(xy(*a->outline), want);
  EXPECT_EQ(a->outline->contours, (std::vector<std::int16_t>{2, 10}));
  EXPECT_EQ(a->advance[0], 525);
  EXPECT_EQ(a->advance[1], 0);
  EXPECT_EQ(a->format, GlyphFormat::Outline);
  EXPECT_EQ(a->rendered, 0);
  EXPECT_TRUE(a->render_outline.has_value());  // kept for a later render
  // Metrics as they are: the control box and the linear advance.
  EXPECT_EQ(a->metrics[0], 519 - 6);
  EXPECT_EQ(a->metrics[1], 560);
  EXPECT_EQ(a->metrics[2], 6);
  EXPECT_EQ(a->metrics[3], 560);
  EXPECT_EQ(a->cbox, (OutlineBox{6, 0, 519, 560}));
  // At 23 ppem an outline asks the mono rasterizer for high precision, at 24 not.
  set_pixel_size(face, 23);
  EXPECT_EQ(load(face, 36, load_flag::NoHinting)->outline->flags & outline_flag::HighPrecision, 0x100);
  set_pixel_size(face, 24);
  EXPECT_EQ(load(face, 36, load_flag::NoHinting)->outline->flags & outline_flag::HighPrecision, 0);
}

TEST(GlyphLoad, NoRecurseGivesTheUnassembledComposite) {
  FaceTables face = open_system_sfnt(kDejaVu, 12);
  GlyphTransform shear{1, 0x10000, 0x4000, 0, 0x10000, 64, 0};
  auto e = load_glyph(face, 171, load_flag::NoRecurse | load_flag::Render, shear);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(shear.present, 0);  // the transform is ignored
  EXPECT_EQ(e->format, GlyphFormat::Composite);
  ASSERT_EQ(e->subglyphs.size(), 2u);
  EXPECT_EQ(e->subglyphs[0].glyph, 72);
  EXPECT_EQ(e->subglyphs[0].argument1, 0);
  EXPECT_EQ(e->subglyphs[0].argument2, 0);
  EXPECT_EQ(e->subglyphs[1].glyph, 118);
  EXPECT_EQ(e->subglyphs[1].argument1, 139);
  EXPECT_EQ(e->subglyphs[1].argument2, 0);
  EXPECT_EQ(e->metrics[0], 1038);
  EXPECT_EQ(e->metrics[1], 1667);
  EXPECT_EQ(e->metrics[2], 113);
  EXPECT_EQ(e->metrics[3], 1638);
  EXPECT_EQ(e->metrics[4], 1260);
  EXPECT_FALSE(e->bitmap.has_value());
  // A simple glyph under NO_RECURSE is its font-unit outline.
  auto a = load(face, 36, load_flag::NoRecurse);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->format, GlyphFormat::Outline);
  EXPECT_EQ(a->metrics[4], 1401);
}

TEST(GlyphLoad, ZeroPpemLoadsInFontUnits) {
  FaceTables face = open_system_sfnt(kDejaVu, 12);
  face.size_metrics.x_ppem = 0;
  auto a = load(face, 36, load_flag::Render);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_FALSE(a->bitmap.has_value());
  EXPECT_EQ(a->rendered, 0);
  EXPECT_EQ(a->metrics[4], 1401);  // font units
  FaceTables same = open_system_sfnt(kDejaVu, 12);
  auto unscaled = load(same, 36, load_flag::NoScale);
  ASSERT_TRUE(unscaled.has_value());
  EXPECT_EQ(xy(*a->outline), xy(*unscaled->outline));
  // SBITS_ONLY cannot be met without a size.
  auto sbits = load(face, 36, load_flag::SbitsOnly);
  ASSERT_FALSE(sbits.has_value());
  EXPECT_EQ(sbits.error(), FontError::invalid_argument("embedded bitmap strike not selected"));
}

TEST(GlyphLoad, RenderGeometryAt32Pixels) {
  FaceTables face = open_system_sfnt(kDejaVu, 32);
  struct Case {
    LoadFlags flags;
    std::uint32_t glyph;
    bool has_bitmap;
    int width, rows, pitch, left, top;
    PixelMode mode;
  };
  const Case cases[] = {
      {0, 36, true, 22, 24, 22, 0, 24, PixelMode::Gray},
      {load_flag::TargetMono, 36, true, 22, 23, 4, 0, 23, PixelMode::Mono},
      {load_flag::Monochrome, 36, true, 22, 23, 4, 0, 23, PixelMode::Mono},
      {load_flag::Monochrome | load_flag::TargetLight, 36, true, 22, 24, 22, 0, 24, PixelMode::Gray},
      {load_flag::TargetLcd, 36, true, 69, 24, 72, -1, 24, PixelMode::Lcd},
      {load_flag::TargetLcdV, 36, true, 22, 75, 22, 0, 24, PixelMode::LcdV},
      {0, 3, false, 0, 0, 0, 0, 0, PixelMode::Gray},
      {load_flag::TargetMono, 3, true, 1, 1, 2, 0, 1, PixelMode::Mono},
      {load_flag::TargetLcd, 3, false, 0, 0, 0, 0, 0, PixelMode::Lcd},
  };
  for (const Case& c : cases) {
    auto g = load(face, c.glyph, load_flag::NoHinting | load_flag::Render | c.flags);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_EQ(g->format, GlyphFormat::Bitmap);
    EXPECT_EQ(g->rendered, 1);
    EXPECT_FALSE(g->render_outline.has_value());
    EXPECT_TRUE(g->outline.has_value());
    ASSERT_EQ(g->bitmap.has_value(), c.has_bitmap) << c.flags << " " << c.glyph;
    if (!c.has_bitmap) {
      EXPECT_EQ(g->bitmap_left, 0);
      EXPECT_EQ(g->bitmap_top, 0);
      continue;
    }
    const GlyphBitmap& b = *g->bitmap;
    EXPECT_EQ(b.width, c.width) << c.flags;
    EXPECT_EQ(b.rows, c.rows) << c.flags;
    EXPECT_EQ(b.pitch, c.pitch) << c.flags;
    EXPECT_EQ(b.left, c.left) << c.flags;
    EXPECT_EQ(b.top, c.top) << c.flags;
    EXPECT_EQ(b.pixel_mode, c.mode) << c.flags;
    EXPECT_EQ(b.num_grays, 256);
    EXPECT_EQ(g->bitmap_left, b.left);
    EXPECT_EQ(g->bitmap_top, b.top);
    if (c.glyph == 3) {
      EXPECT_EQ(b.buffer, (std::vector<std::uint8_t>{0, 0}));
    }
  }
}

TEST(GlyphLoad, FaceFlags) {
  struct Case {
    const char* font;
    FaceFlags flags;
  };
  const Case cases[] = {
      {"truetype/dejavu/DejaVuSans.ttf", 0xA59},
      {"truetype/dejavu/DejaVuSansMono.ttf", 0xA1D},
      {"truetype/droid/DroidSansFallbackFull.ttf", 0x839},
      {"opentype/urw-base35/NimbusSans-Regular.otf", 0x219},
  };
  for (const Case& c : cases) {
    FaceTables face = open_system_sfnt(c.font, 12);
    EXPECT_EQ(face_flags(face), c.flags) << c.font;
  }
  FaceTables nimbus = testing::open_any(testing::made_font("NimbusSans-Regular.pfb"), 10);
  EXPECT_EQ(face_flags(nimbus), 0xA11u);
  FaceTables mono = testing::open_any(testing::made_font("NimbusMonoPS-Regular.pfb"), 10);
  EXPECT_EQ(face_flags(mono), 0xA15u);
  // Bitmap-only formats.
  FaceTables bdf;
  bdf.format.kind = FontFormat::Kind::Bdf;
  EXPECT_EQ(face_flags(bdf), face_flag::FixedSizes | face_flag::Horizontal);
}

TEST(GlyphLoad, Type1GlyphsScaleLikeTheirCharstrings) {
  FaceTables face = testing::open_any(testing::made_font("NimbusSans-Regular.pfb"), 10);
  auto a = load(face, 0, load_flag::NoHinting);  // 'A', the first glyph in file order
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_FALSE(a->outline->points.empty());
  EXPECT_EQ(a->outline->points[0].x, 303);
  EXPECT_EQ(a->outline->points[0].y, 140);
  EXPECT_EQ(a->advance[0], 427);
  // Grid fitting (every loader but the unhinted one) rounds the advance.
  auto fitted = load(face, 0, 0);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->advance[0] % 64, 0);
  EXPECT_EQ(fitted->metrics[2] % 64, 0);
  auto rendered = load(face, 0, load_flag::NoHinting | load_flag::Render);
  ASSERT_TRUE(rendered.has_value());
  ASSERT_TRUE(rendered->bitmap.has_value());
  EXPECT_GT(rendered->bitmap->width, 0);
}

TEST(GlyphLoad, CffOutlinesTakeReverseFillWhenGridFitted) {
  FaceTables face = open_system_sfnt("opentype/urw-base35/NimbusSans-Regular.otf", 12);
  std::uint32_t glyph = 1;
  while (load(face, glyph, load_flag::NoHinting)->outline->points.empty()) ++glyph;
  auto unhinted = load(face, glyph, load_flag::NoHinting);
  ASSERT_TRUE(unhinted.has_value()) << unhinted.error().display();
  EXPECT_EQ(unhinted->outline->flags & outline_flag::ReverseFill, 0);
  auto fitted = load(face, glyph, 0);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().display();
  EXPECT_EQ(fitted->outline->flags & outline_flag::ReverseFill, outline_flag::ReverseFill);
  EXPECT_EQ(fitted->advance[0] % 64, 0);  // grid-fitted metrics
  EXPECT_FALSE(unhinted->outline->tags.empty());
}

TEST(GlyphLoad, TransformMovesOutlinesAndAdvances) {
  FaceTables face = open_system_sfnt(kDejaVu, 12);
  auto plain = load(face, 36, load_flag::NoHinting);
  GlyphTransform t{1, 0x10000, 0, 0, 0x10000, 128, -64};  // a shift of (2, -1) pixels
  auto moved = load_glyph(face, 36, load_flag::NoHinting, t);
  ASSERT_TRUE(moved.has_value());
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    EXPECT_EQ(moved->outline->points[i].x, plain->outline->points[i].x + 128);
    EXPECT_EQ(moved->outline->points[i].y, plain->outline->points[i].y - 64);
  }
  EXPECT_EQ(moved->advance, plain->advance);  // the delta does not move the advance
  EXPECT_EQ(moved->cbox, (OutlineBox{6 + 128, -64, 519 + 128, 560 - 64}));
  EXPECT_EQ(moved->render_outline->left, plain->render_outline->left + 2);
  EXPECT_EQ(moved->render_outline->bottom, plain->render_outline->bottom - 1);
  // A 90° turn maps the advance (525, 0) to (0, 525).
  GlyphTransform turn{1, 0, -0x10000, 0x10000, 0, 0, 0};
  auto turned = load_glyph(face, 36, load_flag::NoHinting, turn);
  ASSERT_TRUE(turned.has_value());
  EXPECT_EQ(turned->advance[0], 0);
  EXPECT_EQ(turned->advance[1], 525);
  // The rendered bitmap of the turned glyph is the turned bitmap: 24 wide, 22 tall at 32 px.
  set_pixel_size(face, 32);
  GlyphTransform turn2 = turn;
  auto bitmap = load_glyph(face, 36, load_flag::NoHinting | load_flag::Render, turn2);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->bitmap->width, 24);
  EXPECT_EQ(bitmap->bitmap->rows, 22);
}

TEST(GlyphLoad, StoreRenderedBitmap) {
  LoadedGlyph g;
  g.format = GlyphFormat::Outline;
  GlyphBitmap b;
  b.buffer = {1, 2, 3};
  b.width = 3;
  b.rows = 1;
  b.pitch = 3;
  b.left = -2;
  b.top = 7;
  store_rendered_bitmap(g, b);
  EXPECT_EQ(g.format, GlyphFormat::Bitmap);
  EXPECT_EQ(g.rendered, 1);
  EXPECT_EQ(g.bitmap_left, -2);
  EXPECT_EQ(g.bitmap_top, 7);
  ASSERT_TRUE(g.bitmap.has_value());
  // An empty bitmap drops the previous one and leaves the offsets at 0.
  GlyphBitmap empty;
  empty.left = 5;
  store_rendered_bitmap(g, empty);
  EXPECT_FALSE(g.bitmap.has_value());
  EXPECT_EQ(g.bitmap_left, 0);
  EXPECT_EQ(g.bitmap_top, 0);
  EXPECT_EQ(g.format, GlyphFormat::Bitmap);
}

TEST(GlyphRecordCache, SharesGlyfRecordsAndNeverCachesCff) {
  FaceTables face = open_system_sfnt(kDejaVu, 12);
  ParsedTables& t = *face.parsed_tables;
  t.glyph_cache.map().clear();
  auto first = fetch_glyph_outline(t, 36);
  auto second = fetch_glyph_outline(t, 36);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());  // the same shared record
  EXPECT_EQ(t.glyph_cache.map().size(), 1u);
  auto fresh = load_glyph_record(t, 36);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ(**fresh, **first);
  // A failing read caches nothing (a glyph beyond loca).
  EXPECT_FALSE(fetch_glyph_outline(t, 65535).has_value());
  EXPECT_EQ(t.glyph_cache.map().count(65535), 0u);

  FaceTables cff = open_system_sfnt("opentype/urw-base35/NimbusSans-Regular.otf", 12);
  ParsedTables& c = *cff.parsed_tables;
  auto a = fetch_glyph_outline(c, 5);
  auto b = fetch_glyph_outline(c, 5);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(**a, **b);
  EXPECT_TRUE(c.glyph_cache.map().empty());
}

TEST(GlyphLoad, HintingRowsHint) {
  // Every row of the hinting choice loads a glyph and moves its outline: the
  // bytecode rows by the font's programs, the auto-hinter rows onto its zones.
  FaceTables face = open_system_sfnt(kDejaVu, 16);
  auto unhinted = load(face, 36, load_flag::NoHinting);
  auto hinted = load(face, 36, 0);
  ASSERT_TRUE(hinted.has_value());
  EXPECT_NE(xy(*hinted->outline), xy(*unhinted->outline));
  for (LoadFlags f : {load_flag::NoAutohint, load_flag::Pedantic, load_flag::TargetMono}) {
    auto g = load(face, 36, f | load_flag::Render);
    ASSERT_TRUE(g.has_value()) << f << " " << g.error().display();
    EXPECT_NE(xy(*g->outline), xy(*unhinted->outline)) << f;
    if (f != load_flag::TargetMono) {
      EXPECT_EQ(xy(*g->outline), xy(*hinted->outline)) << f;
    }
    EXPECT_TRUE(g->bitmap.has_value());
  }
  const LoadFlags autohinted[] = {load_flag::ForceAutohint, load_flag::ForceAutohint | load_flag::TargetLight,
                                  load_flag::TargetLight};
  for (LoadFlags f : autohinted) {
    auto g = load(face, 36, f | load_flag::Render);
    ASSERT_TRUE(g.has_value()) << f << " " << g.error().display();
    EXPECT_NE(xy(*g->outline), xy(*unhinted->outline)) << f;
    EXPECT_EQ(g->outline->points[4].y % 64, 0) << f;  // the apex on the cap-height zone
    EXPECT_TRUE(g->bitmap.has_value());
  }
}

}  // namespace
}  // namespace mavrel::fontengine

namespace mavrel::fontengine {
namespace {

TEST(OutlineRecords, ContourEndsNeverWrap) {
  // A record of 32,768 points converts; one more point cannot carry its
  // contour end in 16 signed bits and is refused before any rasterizer.
  for (std::size_t n : {std::size_t{32768}, std::size_t{32769}, std::size_t{65535}}) {
    GlyphRecord r;
    r.points.assign(n, GlyphPoint{0, 0, 1, 1});
    r.contour_ends = {static_cast<std::uint16_t>(n - 1)};
    r.contour_count = 1;
    auto o = outline_from_glyph_record(r, 0, OutlineBox{});
    auto ro = render_outline_from_glyph_record(r, 0, OutlineBox{});
    if (n <= 32768) {
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->contours.back(), 32767);
      EXPECT_TRUE(ro.has_value());
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error(), FontError::invalid_glyph_outline("outline: more than 32768 points"));
      EXPECT_FALSE(ro.has_value());
    }
  }
}

// The render form moves every point by the box's pixel-aligned corner,
// saturating at the 32-bit limits: outlines of every length (the points go
// four at a time, then one by one), and points the move would carry past a
// limit anywhere among them.
TEST(OutlineRecords, RenderFormMovesAndSaturates) {
  const std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  struct Case {
    OutlineBox box;
    std::vector<std::int32_t> far;  // coordinates put among ordinary ones
  };
  const Case cases[] = {
      {{100, -200, 900, 700}, {}},
      {{-2000, 64, 3000, 5000}, {kMax - 10, kMin + 10}},
      {{kMin + 100, -5, 0, 100}, {kMax, 1 << 30}},     // x - dx passes the top
      {{kMax - 1, kMax - 1, kMax, kMax}, {kMin, -1}},  // passes the bottom
  };
  for (const Case& c : cases) {
    for (std::size_t n : {1u, 3u, 4u, 5u, 8u, 11u, 40u}) {
      for (std::size_t at = 0; at < (c.far.empty() ? 1 : n); at += 3) {
        FontOutline o;
        for (std::size_t i = 0; i < n; ++i) {
          o.points.push_back({static_cast<std::int32_t>(37 * i) - 500, 1000 - static_cast<std::int32_t>(29 * i),
                              static_cast<std::uint8_t>(i % 3)});
        }
        if (!c.far.empty()) o.points[at] = {c.far[0], c.far[1], 1};
        o.box = c.box;
        const RenderOutline ro = render_outline_of(o);
        const std::int64_t dx = c.box[0] & ~63, dy = c.box[1] & ~63;
        for (std::size_t i = 0; i < n; ++i) {
          const OutlinePoint& p = o.points[i];
          EXPECT_EQ(ro.outline.points[i],
                    (OutlinePoint{saturate_i32(p.x - dx), saturate_i32(p.y - dy), p.kind}))
              << "box " << c.box[0] << " point " << i << " of " << n;
        }
      }
    }
  }
}

// The control box's AVX2 kernel gives the scalar kernel's box: point counts
// around its blocks of eight, coordinates of every size to the ends of the
// 32-bit range, an extreme point in each position of a block.
TEST(OutlineRecords, ControlBoxKernelsAgree) {
  if (!has_avx2_outline_kernels()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 41;
    std::vector<OutlinePoint> points(n);
    const int bits = 1 + static_cast<int>(rng() % 32);
    for (OutlinePoint& p : points) {
      p.x = static_cast<std::int32_t>(rng()) >> (32 - bits);
      p.y = static_cast<std::int32_t>(rng()) >> (32 - bits);
      p.kind = static_cast<std::uint8_t>(rng());
    }
    if (n != 0 && round % 3 == 0) {
      const std::int32_t extremes[] = {INT32_MIN, INT32_MAX};
      OutlinePoint& p = points[rng() % n];
      (rng() & 1 ? p.x : p.y) = extremes[rng() & 1];
    }
    const OutlineBox start = n == 0 ? OutlineBox{} : OutlineBox{points[0].x, points[0].y, points[0].x, points[0].y};
    const OutlineBox want = widen_control_box(points.data(), n, start);
    ASSERT_EQ(widen_control_box_avx2(points.data(), n, start), want) << "round " << round;
    if (n != 0) {
      ASSERT_EQ(outline_control_box(points), want);
    }
  }
}

// The render form's move of the points: the AVX2 kernel leaves the points
// and kinds the other kernel leaves and reports the same wraps, for moves
// that wrap nowhere, at one point (in each position of a block) or
// everywhere.
TEST(OutlineRecords, PointMoveKernelsAgree) {
  if (!has_avx2_outline_kernels()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = rng() % 41;
    std::vector<OutlinePoint> points(n);
    for (OutlinePoint& p : points) {
      p.x = static_cast<std::int32_t>(rng()) >> 8;
      p.y = static_cast<std::int32_t>(rng()) >> 8;
      p.kind = static_cast<std::uint8_t>(rng());
    }
    std::int32_t dx = static_cast<std::int32_t>(rng()) >> 9, dy = static_cast<std::int32_t>(rng()) >> 9;
    if (round % 4 == 1 && n != 0) (rng() & 1 ? points[rng() % n].x : points[rng() % n].y) = INT32_MIN + 5;
    if (round % 4 == 2) dx = rng() & 1 ? INT32_MAX : INT32_MIN;
    std::vector<OutlinePoint> a = points, b = points;
    const bool wrapped = shift_points_wrapping(a.data(), n, dx, dy);
    ASSERT_EQ(shift_points_wrapping_avx2(b.data(), n, dx, dy), wrapped) << "round " << round;
    ASSERT_EQ(b, a) << "round " << round;
  }
}

TEST(OutlineRecords, ExactBoxOfCurves) {
  // A conic whose control point rises above its ends: the exact box reaches
  // the arc's top (half way to the control point), the control box all of it.
  FontOutline o;
  o.points = {{0, 0, 1}, {64, 128, 0}, {128, 0, 1}};
  o.tags = {1, 0, 1};
  o.contours = {2};
  o.n_contours = 1;
  EXPECT_EQ(outline_control_box(o.points), (OutlineBox{0, 0, 128, 128}));
  EXPECT_EQ(outline_exact_box(o), (OutlineBox{0, 0, 128, 64}));
  // A cubic: the peak of 0, 96, 96, 0 is 72.
  FontOutline c;
  c.points = {{0, 0, 1}, {0, 96, 2}, {64, 96, 2}, {64, 0, 1}};
  c.tags = {1, 2, 2, 1};
  c.contours = {3};
  c.n_contours = 1;
  EXPECT_EQ(outline_exact_box(c), (OutlineBox{0, 0, 64, 72}));
  // A malformed contour (a lone cubic control) gives the control box.
  FontOutline bad = c;
  bad.tags = {1, 2, 1, 1};
  EXPECT_EQ(outline_exact_box(bad), outline_control_box(bad.points));
  // hdmx: only exact sizes below 256.
  HdmxTable h;
  h.records = {{12, {5, 6}}, {20, {7, 8}}};
  EXPECT_EQ(hdmx_advance(20, 1, h), std::optional<std::uint8_t>(8));
  EXPECT_EQ(hdmx_advance(13, 1, h), std::nullopt);
  EXPECT_EQ(hdmx_advance(12, 2, h), std::nullopt);
  EXPECT_EQ(hdmx_advance(256, 0, h), std::nullopt);
}

}  // namespace
}  // namespace mavrel::fontengine
