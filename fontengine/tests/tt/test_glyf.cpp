/*
 * Assembles glyf, loca and metrics data in memory and checks what the glyph loader, the component
 * parser, the offset rounding and the hhea and hmtx parsers make of them. Glyph builders produce
 * single records, tables_of joins them and derives loca, and load runs the loader with shared
 * metrics. A composite names its components by their position in the list given to tables_of, so
 * reordering that list changes what it draws. The failure tests cut or patch records at a chosen
 * byte and compare the exact error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fontengine/tt/glyf.hpp"
#include "fontengine/tt/gvar.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

// glyf and loca (long format) from whole glyph records.
struct GlyfTables {
  std::vector<std::uint8_t> glyf;
  std::vector<std::uint8_t> loca;
};

// Each loca entry is the start of a glyph and also the end of the one before, so n glyphs need n +
// 1 entries. Records are joined without padding, which works because long offsets count single
// bytes.
GlyfTables tables_of(const std::vector<std::vector<std::uint8_t>>& glyphs) {
  GlyfTables t;
  ByteWriter loca;
  for (const auto& g : glyphs) {
    loca.u32(static_cast<std::uint32_t>(t.glyf.size()));
    t.glyf.insert(t.glyf.end(), g.begin(), g.end());
  }
  // The closing entry gives the last glyph its end.
  loca.u32(static_cast<std::uint32_t>(t.glyf.size()));
  t.loca = loca.b;
  return t;
}

// A simple glyph of points (x, y, on) with the given contour ends, long deltas.
std::vector<std::uint8_t> simple_glyph(const std::vector<std::array<int, 3>>& pts, const std::vector<int>& ends,
                                       std::uint8_t extra_flags = 0) {
  ByteWriter w;
  // The bounding box is fixed and unrelated to the points, so a test can tell values read from the
  // header from values computed from the outline.
  w.i16(static_cast<std::int32_t>(ends.size())).i16(-5).i16(-6).i16(700).i16(800);
  for (int e : ends) w.u16(static_cast<std::uint32_t>(e));
  w.u16(2).u8(0xB0).u8(0x01);  // two instruction bytes
  // One flag byte per point, with neither short nor same bits, so both coordinates are stored as
  // 16-bit deltas. extra_flags goes on the first point alone.
  for (std::size_t i = 0; i < pts.size(); ++i) w.u8((pts[i][2] ? 1 : 0) | (i == 0 ? extra_flags : 0));
  // Coordinates are stored as differences from the previous point, the first from 0, with all x
  // deltas before the first y delta.
  int x = 0, y = 0;
  for (const auto& p : pts) {
    w.i16(p[0] - x);
    x = p[0];
  }
  for (const auto& p : pts) {
    w.i16(p[1] - y);
    y = p[1];
  }
  return w.b;
}

// One component record. a1 and a2 are an x/y offset when flags has 0x2, and otherwise point
// numbers: first in the outline gathered so far, then in the component. transform holds 0, 1, 2 or
// 4 factors, and their count selects the flag bit.
struct Component {
  std::uint16_t glyph;
  std::int32_t a1, a2;
  std::uint16_t flags;  // beyond ARG_1_AND_2_ARE_WORDS and MORE_COMPONENTS
  std::vector<double> transform;
};

// Writes a negative contour count, which marks a composite, then the components with 16-bit
// arguments. The 0x0020 bit on all but the last tells the parser to read on.
std::vector<std::uint8_t> composite_glyph(const std::vector<Component>& comps, std::vector<std::uint8_t> instructions = {}) {
  ByteWriter w;
  w.i16(-1).i16(1).i16(2).i16(3).i16(4);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const Component& c = comps[i];
    std::uint16_t flags = c.flags | 0x0001;
    if (i + 1 < comps.size()) flags |= 0x0020;
    // The instruction block comes once, after the last component, so the last record carries its
    // flag.
    if (i + 1 == comps.size() && !instructions.empty()) flags |= 0x0100;
    if (c.transform.size() == 1) flags |= 0x0008;
    if (c.transform.size() == 2) flags |= 0x0040;
    if (c.transform.size() == 4) flags |= 0x0080;
    w.u16(flags).u16(c.glyph).i16(c.a1).i16(c.a2);
    for (double v : c.transform) w.f2dot14(v);
  }
  if (!instructions.empty()) w.u16(static_cast<std::uint32_t>(instructions.size())).bytes(instructions);
  return w.b;
}

// A 36-byte record with the overlap bit 0x40 on its first point. The even size matters to the
// short loca test, which stores offsets divided by two.
const std::vector<std::uint8_t> kSquare =
    simple_glyph({{0, 0, 1}, {0, 100, 1}, {100, 100, 1}, {100, 0, 1}}, {3}, 0x40);
// Pairs of advance and left side bearing for glyphs 0 to 3, then bearings without an advance. The
// bearings all differ, so a test can tell whose metrics a composite took.
const HmtxMetrics kMetrics{{{500, 7}, {600, 8}, {700, 9}, {800, 10}}, {11, 12, 13, 14}};

// The 1 selects long loca offsets, matching what tables_of writes.
FontResult<GlyphRecord> load(const GlyfTables& t, std::uint16_t glyph, const GlyfLoadContext& ctx = {}) {
  return load_glyf_glyph(t.glyf, t.loca, 1, glyph, kMetrics, ctx);
}

TEST(GlyfSimple, DecodesPointsFlagsAndHeader) {
  const auto t = tables_of({kSquare});
  auto g = load(t, 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->contour_ends, (std::vector<std::uint16_t>{3}));
  ASSERT_EQ(g->points.size(), 4u);
  EXPECT_EQ(g->points[2], (GlyphPoint{100, 100, 1, 1}));
  // 0x41 is the on-curve bit 1 together with the overlap bit 0x40; the raw flag byte is kept.
  EXPECT_EQ(g->points[0].flag, 0x41);
  EXPECT_EQ(g->instructions, (std::vector<std::uint8_t>{0xB0, 0x01}));
  EXPECT_EQ(g->x_min, -5);
  EXPECT_EQ(g->header_x_min, -5);
  EXPECT_EQ(g->y_max, 800);
  EXPECT_EQ(g->lsb, 7);
  EXPECT_EQ(g->overlap_flag, 0x40u);
  EXPECT_EQ(g->contour_count, 1);
  EXPECT_EQ(g->composite, 0);
  EXPECT_FALSE(g->precise_points.has_value());
}

TEST(GlyfSimple, ShortAndRepeatedCoordinates) {
  // Three points: flags 0x3F (on, x short +, y short +, repeat 2).
  ByteWriter w;
  // A single flag byte with repeat count 2 serves three points. The x deltas 10, 20, 30 add up to
  // 10, 30, 60 and the y deltas 1, 2, 3 to 1, 3, 6.
  w.i16(1).zeros(8).u16(2).u16(0).u8(0x3F).u8(2).u8(10).u8(20).u8(30).u8(1).u8(2).u8(3);
  auto g = load(tables_of({w.b}), 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  ASSERT_EQ(g->points.size(), 3u);
  EXPECT_EQ(g->points[1], (GlyphPoint{30, 3, 0x3F, 1}));
  EXPECT_EQ(g->points[2], (GlyphPoint{60, 6, 0x3F, 1}));
  // x short negative (0x02 without 0x10) and x same (0x10 without 0x02).
  ByteWriter v;
  // The lone coordinate byte is 7, taken as -7 for the first point. The second point has the
  // same-x bit and reads nothing, so it stays at -7; 0x20 does the same for y on both points.
  v.i16(1).zeros(8).u16(1).u16(0).u8(0x02 | 0x20).u8(0x10 | 0x20).u8(7);
  g = load(tables_of({v.b}), 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->points[0].x, -7);
  EXPECT_EQ(g->points[1].x, -7);
}

TEST(GlyfSimple, Failures) {
  ByteWriter same_ends;
  same_ends.i16(2).zeros(8).u16(3).u16(3).u16(0);
  ByteWriter repeat;
  // Flag 0x09 asks for repetition, and 1 + 5 flags are more than the 4 points that end point 3
  // implies.
  repeat.i16(1).zeros(8).u16(3).u16(0).u8(0x09).u8(5);
  ByteWriter no_repeat_count;
  no_repeat_count.i16(1).zeros(8).u16(3).u16(0).u8(0x09);
  ByteWriter no_flags;
  no_flags.i16(1).zeros(8).u16(3).u16(0).u8(0x01);
  ByteWriter no_x;
  no_x.i16(1).zeros(8).u16(0).u16(0).u8(0x01);
  ByteWriter no_x_short;
  no_x_short.i16(1).zeros(8).u16(0).u16(0).u8(0x03);
  ByteWriter no_y;
  // 0x11 marks x as unchanged, so no x byte is read and the missing data is first noticed at y.
  // The 0x15 of the next record does the same for a short y.
  no_y.i16(1).zeros(8).u16(0).u16(0).u8(0x11);
  ByteWriter no_y_short;
  no_y_short.i16(1).zeros(8).u16(0).u16(0).u8(0x15);
  ByteWriter no_ends;
  no_ends.i16(3).zeros(8).u16(0);
  ByteWriter instructions;
  instructions.i16(1).zeros(8).u16(0).u16(9).u8(0);
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {std::vector<std::uint8_t>(9, 0), "glyf: glyph too short"},
      {no_ends.b, "glyf: end_pts overflow"},
      {same_ends.b, "glyf: contour endpoints are not strictly increasing"},
      {instructions.b, "glyf: simple instructions overflow"},
      {repeat.b, "glyf: repeat count exceeds point count"},
      {no_repeat_count.b, "glyf: repeat count overflow"},
      {no_flags.b, "glyf: flags overflow"},
      {no_x.b, "glyf: x long overflow"},
      {no_x_short.b, "glyf: x short overflow"},
      {no_y.b, "glyf: y long overflow"},
      {no_y_short.b, "glyf: y short overflow"},
  };
  // Each record is the only glyph of its table, so loca gives it exactly its own bytes and a read
  // past them must fail.
  for (const auto& [bytes, message] : cases) {
    auto g = load(tables_of({bytes}), 0);
    ASSERT_FALSE(g.has_value()) << message;
    EXPECT_EQ(g.error(), FontError::invalid_glyph_outline(message));
  }
}

TEST(GlyfLocation, RangesAndShortFormat) {
  // Short loca of 5 entries over two squares: glyphs 0..3; glyph 5 is out of range.
  std::vector<std::uint8_t> glyf = kSquare;
  glyf.insert(glyf.end(), kSquare.begin(), kSquare.end());
  const std::uint32_t half = static_cast<std::uint32_t>(kSquare.size() / 2);
  // Short entries are halved offsets: half is 18, so glyph 0 spans bytes 0 to 36 of 72. Glyph 1
  // runs from 36 to 36, glyph 2 from 36 back to 0, and glyph 3 from 0 to 272, far past the table.
  const auto loca = ByteWriter().u16(0).u16(half).u16(half).u16(0).u16(2 * half + 100).b;
  const GlyfLoadContext ctx;
  auto g = load_glyf_glyph(glyf, loca, 0, 0, kMetrics, ctx);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->points.size(), 4u);
  EXPECT_EQ(load_glyf_glyph(glyf, loca, 0, 1, kMetrics, ctx)->points.size(), 0u);   // start = end
  EXPECT_EQ(load_glyf_glyph(glyf, loca, 0, 2, kMetrics, ctx)->points.size(), 4u);   // end < start: to the end
  EXPECT_EQ(load_glyf_glyph(glyf, loca, 0, 3, kMetrics, ctx)->points.size(), 4u);   // the last glyph's end is clamped
  auto out = load_glyf_glyph(glyf, loca, 0, 5, kMetrics, ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Invalid argument: loca: glyph index out of range");
  // An end past the table for a glyph that is not the last: the empty glyph.
  const auto loca2 = ByteWriter().u16(0).u16(2 * half + 100).u16(2 * half + 100).u16(2 * half + 100).b;
  g = load_glyf_glyph(glyf, loca2, 0, 0, kMetrics, ctx);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, GlyphRecord{});
  // Inside a composite the same miss is an invalid composite.
  auto t = tables_of({kSquare, composite_glyph({{9, 0, 0, 0x2, {}}})});
  out = load(t, 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), FontError(FontErrorKind::InvalidGlyphComposite));
}

TEST(GlyfComposite, OffsetsTransformsAndMetrics) {
  const auto accent = simple_glyph({{10, 0, 1}, {20, 30, 0}}, {1});
  const auto t = tables_of({kSquare, accent,
                            composite_glyph({{0, 5, 6, 0x2 | 0x0400, {}}, {1, 200, 300, 0x2 | 0x0200, {}}}),
                            composite_glyph({{0, 0, 0, 0x2, {1.0, 0.5, 0.0, 1.0}}}),
                            composite_glyph({{0, 0, 0, 0x2, {0.5}}}), composite_glyph({{0, 0, 0, 0x2, {1.5, 0.25}}})});
  auto g = load(t, 2);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->composite, 1);
  // The accent's own contour end 1 is shifted by the four points already gathered, giving 5.
  EXPECT_EQ(g->contour_ends, (std::vector<std::uint16_t>{3, 5}));
  EXPECT_EQ(g->contour_count, 2);
  EXPECT_EQ(g->points[0], (GlyphPoint{5, 6, 0x41, 1}));
  // The accent's second point (20, 30) plus the offset (200, 300); it stays off the curve.
  EXPECT_EQ(g->points[5], (GlyphPoint{220, 330, 0x00, 0}));
  // xMin and the side bearing are the last component's; overlap the first's.
  EXPECT_EQ(g->x_min, -5);
  // 8 is the bearing of glyph 1, the accent. The composite's own entry in kMetrics would give 9.
  EXPECT_EQ(g->lsb, 8);
  // The header fields keep the composite's own box, so header_x_min is 1 while x_min comes from
  // the accent's header.
  EXPECT_EQ(g->header_x_min, 1);
  EXPECT_EQ(g->y_min, 2);
  EXPECT_EQ(g->overlap_flag, 0x40u);
  ASSERT_EQ(g->components.size(), 2u);
  EXPECT_EQ(g->components[1].use_my_metrics, 1);
  EXPECT_EQ(g->components[1].argument1, 200);

  // WE_HAVE_A_TWO_BY_TWO (1.0, 0.5, 0, 1.0): (100, 0) -> (100, 50), (0, 100) -> (0, 100).
  g = load(t, 3);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->components[0].xx, 0x10000);
  EXPECT_EQ(g->components[0].yx, 0x8000);
  EXPECT_EQ(g->components[0].xy, 0);
  // x = 1.0 * 100 + 0 * 0 = 100 and y = 0.5 * 100 + 1.0 * 0 = 50. Swapping the two middle factors
  // would leave y at 0.
  EXPECT_EQ(g->points[3].x, 100);
  EXPECT_EQ(g->points[3].y, 50);
  EXPECT_EQ(g->points[1].x, 0);
  EXPECT_EQ(g->points[1].y, 100);
  g = load(t, 4);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->points[2], (GlyphPoint{50, 50, 1, 1}));
  g = load(t, 5);
  ASSERT_TRUE(g.has_value());
  // With two factors, x and y scale separately: 100 * 1.5 = 150 and 100 * 0.25 = 25.
  EXPECT_EQ(g->points[2], (GlyphPoint{150, 25, 1, 1}));
}

TEST(GlyfComposite, PointMatching) {
  // The accent's point 0 onto the square's point 2 (100, 100).
  const auto accent = simple_glyph({{10, 0, 1}, {20, 30, 0}}, {1});
  auto t = tables_of({kSquare, accent, composite_glyph({{0, 0, 0, 0x2, {}}, {1, 2, 0, 0, {}}}),
                      composite_glyph({{0, 0, 0, 0x2, {}}, {1, 4, 0, 0, {}}}),
                      composite_glyph({{0, 0, 0, 0x2, {}}, {1, 2, 2, 0, {}}})});
  auto g = load(t, 2);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->points[4], (GlyphPoint{100, 100, 1, 1}));
  // Matching (10, 0) to (100, 100) shifts the whole component by (90, 100), so (20, 30) lands on
  // (110, 130).
  EXPECT_EQ(g->points[5], (GlyphPoint{110, 130, 0, 0}));
  // argument1 equal to the points gathered so far, or argument2 past the component's.
  for (std::uint16_t bad : {3, 4}) {
    auto out = load(t, bad);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), FontError(FontErrorKind::InvalidGlyphComposite));
  }
}

TEST(GlyfComposite, RecursionIsBounded) {
  // A composite that names itself fails at depth 101.
  auto t = tables_of({composite_glyph({{0, 0, 0, 0x2, {}}})});
  auto g = load(t, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Invalid glyph outline: glyf: composite recursion too deep");
  // A chain of 24 composites that each use the next one twice would expand
  // 2^24 components: the budget stops it.
  std::vector<std::vector<std::uint8_t>> glyphs;
  // The nesting here is 24 deep, well under the depth limit hit above, so the component budget is
  // what must stop it.
  for (std::uint16_t i = 0; i < 24; ++i) {
    glyphs.push_back(composite_glyph({{static_cast<std::uint16_t>(i + 1), 0, 0, 0x2, {}},
                                      {static_cast<std::uint16_t>(i + 1), 1, 1, 0x2, {}}}));
  }
  glyphs.push_back(simple_glyph({{0, 0, 1}}, {0}));
  t = tables_of(glyphs);
  g = load(t, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Invalid glyph outline: glyf: composite expands too many components");
  // Within the budget the same structure loads: 2^10 points.
  g = load(t, 14);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->points.size(), 1024u);
}

TEST(GlyfComposite, PointCountPastSixteenBitsIsRefused) {
  // One simple glyph of 40000 points (one contour), used twice.
  ByteWriter big;
  // End point 39999 declares 40000 points without a long record: the flags mark x and y as
  // unchanged, so no coordinate bytes follow.
  big.i16(1).zeros(8).u16(39999).u16(0);
  for (int i = 0; i < 40000; i += 256) {
    // The repeat byte holds at most 255, so one pair covers up to 256 points. 156 full runs make
    // 39936, and the last covers the other 64.
    const int run = std::min(256, 40000 - i);
    big.u8(0x31 | 0x08).u8(static_cast<std::uint32_t>(run - 1));
  }
  auto t = tables_of({big.b, composite_glyph({{0, 0, 0, 0x2, {}}, {0, 0, 0, 0x2, {}}})});
  // Shows that the big glyph loads alone, so the failure below comes from the sum, 80000, which
  // doesn't fit 16-bit point numbers.
  ASSERT_EQ(load(t, 0)->points.size(), 40000u);
  auto g = load(t, 1);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), FontErrorKind::InvalidGlyphOutline);
}

TEST(GlyfComposite, InstructionsKeptOnlyWhenAsked) {
  auto t = tables_of({kSquare, composite_glyph({{0, 0, 0, 0x2, {}}}, {0x01, 0x02, 0x03})});
  GlyfLoadContext ctx;
  EXPECT_TRUE(load(t, 1, ctx)->instructions.empty());
  ctx.keep_instructions = true;
  EXPECT_EQ(load(t, 1, ctx)->instructions, (std::vector<std::uint8_t>{1, 2, 3}));
  // A length that runs past the glyph.
  auto bytes = composite_glyph({{0, 0, 0, 0x2, {}}}, {0x01});
  // The record ends with a 2-byte length and one instruction, so this is the low byte of the
  // length: it now claims 9 bytes where 1 remains.
  bytes[bytes.size() - 2] = 9;
  t = tables_of({kSquare, bytes});
  auto g = load(t, 1, ctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Invalid glyph outline: glyf: composite instructions overflow");
  bytes = composite_glyph({{0, 0, 0, 0x2, {}}}, {0x01});
  // Drops the instruction and half of the length field, so the length itself can't be read.
  bytes.resize(bytes.size() - 2);
  t = tables_of({kSquare, bytes});
  g = load(t, 1, ctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Invalid glyph outline: glyf: composite instruction length overflow");
}

TEST(GlyfComposite, ComponentRecordFailures) {
  ByteWriter header_only;
  // Ends after the flags word, before the glyph index.
  header_only.i16(-1).zeros(8).u16(0x0020);
  ByteWriter short_component;
  // Word arguments need 4 bytes after the glyph index, and only 2 are there.
  short_component.i16(-1).zeros(8).u16(0x0001).u16(0).u16(0);
  for (const auto& [bytes, message] : {std::pair{header_only.b, "glyf: composite header overflow"},
                                       std::pair{short_component.b, "glyf: composite component overflow"}}) {
    auto g = load(tables_of({bytes}), 0);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), FontError::invalid_glyph_outline(message));
  }
  // Byte arguments: signed as x/y values, unsigned as point numbers.
  ByteWriter bytes_args;
  // Two components with the same argument bytes 0xFF and 0x80. The first has the 0x2 bit and reads
  // them as -1 and -128; the second lacks it and reads 255 and 128.
  bytes_args.i16(-1).zeros(8).u16(0x0002 | 0x0020).u16(0).u8(0xFF).u8(0x80).u16(0).u16(0).u8(0xFF).u8(0x80);
  auto parsed = parse_glyf_components(bytes_args.b);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->components[0].argument1, -1);
  EXPECT_EQ(parsed->components[0].argument2, -128);
  EXPECT_EQ(parsed->components[1].argument1, 255);
  EXPECT_EQ(parsed->components[1].argument2, 128);
  // The end offset is just past the last component, where an instruction length would start.
  EXPECT_EQ(parsed->end_offset, bytes_args.size());
}

TEST(GlyfScaling, PointsAndOffsetsRound) {
  const auto t = tables_of({simple_glyph({{3, -3, 1}, {-3, 3, 1}}, {1}), composite_glyph({{0, 3, -3, 0x2, {}}})});
  GlyfLoadContext ctx;
  ctx.scale_points = 1;
  // 0x8000 is one half in 16.16 fixed point, chosen so that the odd coordinates land on exact
  // halves and expose the rounding rule.
  ctx.x_scale = ctx.y_scale = 0x8000;
  auto g = load(t, 0, ctx);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->points[0].x, 2);  // 1.5 away from zero
  EXPECT_EQ(g->points[0].y, -2);
  ctx.fine_rounding = true;
  // Fine rounding goes through 1/64 units and rounds halves upward: 3 gives (96 + 32) >> 6 = 2,
  // but -3 gives -1 where plain rounding gives -2.
  g = load(t, 0, ctx);
  EXPECT_EQ(g->points[0].x, 2);
  EXPECT_EQ(g->points[1].x, -1);  // (R(-3 x 64 x 0x8000) + 32) >> 6 = (-96 + 32) >> 6
  ctx.fine_rounding = false;
  g = load(t, 1, ctx);
  ASSERT_TRUE(g.has_value());
  // The component's points and the offset are scaled and rounded separately and then added: 2 + 2
  // = 4, where scaling the sum 6 would give 3.
  EXPECT_EQ(g->points[0].x, 4);  // 2 + R(3 x 0x8000)
  EXPECT_EQ(g->points[0].y, -4);
}

TEST(GlyfScaling, GridFittedComponentOffsets) {
  GlyfComponent c;
  c.argument1 = 100;
  c.argument2 = -37;
  c.round_xy_to_grid = 1;
  GlyfLoadContext ctx;
  // The component's rounding bit has no effect until the context asks for grid fitting; both are
  // needed, as the last check shows from the other side.
  EXPECT_EQ(round_component_offset(c, ctx), (PointI32{100, -37}));
  ctx.grid_fit_offsets = true;
  ctx.offset_x_scale = ctx.offset_y_scale = 0x6000;  // 12 ppem at 2048 units (26.6: 0.375 per unit)
  // 100 units = 37.5 -> 38 -> 64 (one pixel) -> 64 / 0.375 = 170.67 -> 171;
  // -37 units = -13.875 -> -14 -> 0 -> 0.
  EXPECT_EQ(round_component_offset(c, ctx), (PointI32{171, 0}));
  c.round_xy_to_grid = 0;
  EXPECT_EQ(round_component_offset(c, ctx), (PointI32{100, -37}));
}

TEST(HorizontalMetrics, ParsingAndLookups) {
  EXPECT_EQ(parse_hhea(std::vector<std::uint8_t>(35, 0)).error().display(),
            "Invalid TrueType font: hhea table too short (need 36 bytes)");
  auto hhea = parse_hhea(testing::hhea_table(3, 900, -300, 40));
  ASSERT_TRUE(hhea.has_value());
  EXPECT_EQ(hhea->ascender, 900);
  EXPECT_EQ(hhea->descender, -300);
  EXPECT_EQ(hhea->line_gap, 40);
  EXPECT_EQ(hhea->advance_width_max, 600);
  EXPECT_EQ(hhea->number_of_hmetrics, 3);

  EXPECT_EQ(parse_hmtx(std::vector<std::uint8_t>(16, 0), 0, 4).error().display(),
            "Invalid TrueType font: hmtx: num_hmetrics out of range");
  EXPECT_EQ(parse_hmtx(std::vector<std::uint8_t>(16, 0), 5, 4).error().display(),
            "Invalid TrueType font: hmtx: num_hmetrics out of range");
  // Two full metrics take 8 bytes, and the bearings of the other two glyphs 4 more.
  EXPECT_EQ(parse_hmtx(std::vector<std::uint8_t>(11, 0), 2, 4).error().display(),
            "Invalid TrueType font: hmtx table too short: need 12 bytes, have 11");
  // Glyphs 0 and 1 have full metrics, and glyphs 2 and 3 just the bearings 3 and -4. The trailing
  // 99 lies past the 12 bytes needed and is tolerated.
  auto hmtx = parse_hmtx(ByteWriter().u16(500).i16(-1).u16(600).i16(2).i16(3).i16(-4).u16(99).b, 2, 4);
  ASSERT_TRUE(hmtx.has_value());
  EXPECT_EQ(glyph_advance(*hmtx, 1), 600);
  // Glyphs after the last full metric share its advance, so glyph 3 gets the 600 of glyph 1.
  EXPECT_EQ(glyph_advance(*hmtx, 3), 600);
  EXPECT_EQ(glyph_lsb(*hmtx, 0), -1);
  EXPECT_EQ(glyph_lsb(*hmtx, 3), -4);
  // A glyph past the table gets bearing 0, and empty metrics give advance 0, instead of an
  // out-of-range read.
  EXPECT_EQ(glyph_lsb(*hmtx, 4), 0);
  EXPECT_EQ(glyph_advance(HmtxMetrics{}, 0), 0);
}

}  // namespace
}  // namespace mavrel::fontengine
