// The hinter driver and instance creation: what survives the font program
// and the control value program, the glyph run with its phantom points,
// shift, drop-out modes and tags, and a made font whose glyph program moves
// a point along x.
#include <gtest/gtest.h>

#include "tt/hinter/hinter_support.hpp"
#include "api/load_support.hpp"
#include "sfnt_builder.hpp"
#include "fontengine/outline/outline_build.hpp"

namespace mavrel::fontengine::testing {
namespace {

TEST(HinterCreation, WhatTheProgramsLeave) {
  // The font program sets the freedom vector to y and writes storage 1; the
  // control value program sets round state 3 (down to grid), a minimum
  // distance of 32 and reads the storage into storage 2.
  const Code fpgm = cat({{0x04}, pushb({1, 77}), {0x42}});
  const Code prep = cat({{0x7D}, pushb({32}), {0x1A}, pushb({2, 1}), {0x43, 0x42}});
  auto made = create_hinter({}, fpgm, prep, test_params());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(made->gs.free_x, 0x4000);
  EXPECT_EQ(made->gs.free_y, 0);
  EXPECT_EQ(made->gs.round_state, kRoundGrid);
  EXPECT_EQ(made->gs.min_distance, 32);
  EXPECT_EQ(made->storage[1], 77);
  EXPECT_EQ(made->storage[2], 77);
  EXPECT_EQ(made->compat, 4);
  // Instruct control bit 2 set by the control value program, or the mono
  // target, turn the compatibility mode off.
  made = create_hinter({}, {}, cat({pushb({4, 3}), {0x8E}}), test_params());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->compat, 0);
  HinterParams mono = test_params();
  mono.render_target = 1;
  made = create_hinter({}, {}, {}, mono);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->compat, 0);
}

TEST(HinterCreation, LimitsAndCvtScaling) {
  HinterParams p = test_params();
  p.max_storage = 0;
  auto made = create_hinter({}, {}, {}, p);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->storage.size(), 1u);
  // maxp counts beyond their 16-bit fields are refused before allocating.
  for (std::uint64_t HinterParams::*field : {&HinterParams::max_storage, &HinterParams::max_twilight_points,
                                             &HinterParams::max_stack_elements, &HinterParams::max_function_defs}) {
    HinterParams big = test_params();
    big.*field = 0x10000;
    auto r = create_hinter({}, {}, {}, big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Could not allocate TrueType execution context");
  }
  // The control values become pixels: 1000 units × 64 at a scale of 1/2.
  HinterParams half = test_params();
  half.cvt_scale = 0x8000;
  made = create_hinter(std::vector<std::int32_t>{1000 * 64}, {}, {}, half);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->cvt[0], 500);
  // A copy does not share what the copy writes.
  HinterState copy = clone_hinter_state(*made);
  copy.cvt[0] = 1;
  EXPECT_EQ(made->cvt[0], 500);
}

struct GlyphRun {
  std::vector<Vec2> points{{0, 0}, {0, 640}, {640, 640}, {640, 0}};
  std::vector<Vec2> unscaled{{0, 0}, {0, 640}, {640, 640}, {640, 0}};
  std::vector<std::uint8_t> tags{1, 1, 1, 1};
  std::vector<std::uint16_t> ends{3};
  PhantomInputs phantoms{.advance = 700, .pp1_x = 10, .pp1_x_scaled = 10, .top = 800, .bottom = -200};
};

FontResult<HintedOutline> run(GlyphRun& g, const HinterState& instance, const Code& code,
                              HinterParams p = test_params()) {
  return hint_glyph_outline(g.points, g.unscaled, g.tags, g.ends, g.phantoms, p, code, instance);
}

TEST(HinterDriver, CompatibilityKeepsTheAdvance) {
  // The glyph program moves the second phantom point (4 + 1 = 5) by one
  // pixel along x.
  const Code code = cat({{0x01}, pushb({5, 64}), {0x38}});
  HinterState s = instance();
  s.compat = 4;
  GlyphRun g;
  auto r = run(g, s, code);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pp1_x, 10);
  EXPECT_EQ(r->pp2_x, 710);
  EXPECT_EQ(r->advance, 700);
  EXPECT_EQ(g.points[0].x, -10);  // shifted by the unhinted first phantom x
  // With the mode off the move counts, and the shift is the rounded origin.
  s.compat = 0;
  GlyphRun g2;
  r = run(g2, s, code);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pp1_x, 0);
  EXPECT_EQ(r->pp2_x, 704 + 64);
  EXPECT_EQ(r->advance, 768);
  EXPECT_EQ(g2.points[0].x, 0);
}

TEST(HinterDriver, FailingProgramKeepsWhatRan) {
  HinterState s = instance();
  // Moves point 1 up by a pixel, then divides by zero.
  const Code code = cat({{0x00}, pushb({1, 64}), {0x38}, pushb({1, 0}), {0x62}});
  GlyphRun g;
  auto r = run(g, s, code);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(g.points[1].y, 704);
  HinterParams pedantic = test_params();
  pedantic.pedantic = 1;
  GlyphRun g2;
  r = run(g2, s, code, pedantic);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "TrueType bytecode division by zero");
}

TEST(HinterDriver, ScanModesAndTags) {
  HinterState s = instance();
  // SCANCTRL 0xFF (on), SCANTYPE 4, then touch point 2 in y (MDAP).
  const Code code = cat({pushw({0xFF}), {0x85}, pushb({4}), {0x8D, 0x00}, pushb({2}), {0x2E}});
  GlyphRun g;
  auto r = run(g, s, code);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outline_flags, 0x30);
  EXPECT_EQ(r->dropouts, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(r->tags[0], 1 | 4 | (4 << 5));
  EXPECT_EQ(r->tags[2], 1 | 0x10);  // touched in y
  // Without instructions: no scan-type mark, scan control off.
  GlyphRun g2;
  r = run(g2, s, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outline_flags, 0x08);
  EXPECT_EQ(r->dropouts, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(r->tags[0], 1);
}

TEST(HinterDriver, CompositeMeasuresInPixels) {
  HinterState s = instance();
  s.x_scale = s.y_scale = 0x8000;
  // MD[original] of points 2 and 0 along x pushes the distance, then WS 0.
  const Code code = cat({{0x01}, pushb({0, 2, 0}), {0x4A, 0x42}});
  HinterParams p = test_params();
  p.composite = 1;
  GlyphRun g;
  g.tags = {1 | 0x08, 1, 1, 1};  // an incoming touch bit, cleared first
  auto r = run(g, s, code, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.storage[0], 640);  // pixels, not font units × 1/2
  EXPECT_EQ(r->tags[0] & 0x18, 0);
}

// A font whose glyph 1 is a square filling the em (1024 units); its program
// moves point 0 (the bottom left corner) one pixel right.
std::vector<std::uint8_t> shpix_font() {
  return build_sfnt(hinted_square_tables(cat({{0x01}, pushb({0, 64}), {0x38}}), cat({pushb({0}), {0x2C, 0x2D}})));
}

TEST(HinterDriver, MadeFontShpixByTarget) {
  FaceTables face = open_sfnt(shpix_font(), 16);
  auto grey = load(face, 1, load_flag::Render);
  ASSERT_TRUE(grey.has_value()) << grey.error().display();
  ASSERT_TRUE(grey->bitmap);
  const GlyphBitmap& b = *grey->bitmap;
  ASSERT_EQ(b.width, 16u);
  ASSERT_EQ(b.rows, 16u);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(b.buffer[y * b.pitch + x], 255) << x << "," << y;
  }
  auto mono = load(face, 1, load_flag::Render | load_flag::TargetMono);
  ASSERT_TRUE(mono.has_value()) << mono.error().display();
  const GlyphBitmap& m = *mono->bitmap;
  ASSERT_EQ(m.rows, 16u);
  for (std::uint32_t y = 0; y < 16; ++y) {
    const bool set = (m.buffer[y * static_cast<std::uint32_t>(m.pitch)] & 0x80) != 0;
    EXPECT_EQ(set, y < 8) << "row " << y;
  }
}

// A face whose control value program fails: its creation error is kept for
// the size, so later loads fail at once with it and never run the programs
// again (a working program put in afterwards is not run); a new size makes
// the instance anew.
TEST(HinterDriver, FailedCreationIsKeptForTheSize) {
  FaceTables face = open_sfnt(build_sfnt(hinted_square_tables({}, cat({pushb({0}), {0x2C, 0x2D}}), {0x4F})), 16);
  const std::string debug = "TrueType bytecode DEBUG opcode";
  auto first = load(face, 1, load_flag::Render);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), debug);
  EXPECT_FALSE(face.hinter_cells[0]->hinter);
  face.parsed_tables->prep = std::vector<std::uint8_t>{0x01};
  for (LoadFlags f : {load_flag::Render, LoadFlags{0}}) {
    auto again = load(face, 1, f);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), debug);
  }
  // The other render targets have cells of their own.
  auto mono = load(face, 1, load_flag::Render | load_flag::TargetMono);
  EXPECT_TRUE(mono.has_value()) << mono.error().display();
  face.hinter_cells = new_face_state_cells();
  auto resized = load(face, 1, load_flag::Render);
  EXPECT_TRUE(resized.has_value()) << resized.error().display();
}

TEST(ScalerHelpers, HdmxAdvance) {
  HdmxTable hdmx;
  hdmx.records.push_back({0, {5, 6}});
  hdmx.records.push_back({12, {7, 8}});
  hdmx.records.push_back({255, {9}});
  EXPECT_FALSE(hdmx_advance(256, 0, hdmx).has_value());
  EXPECT_EQ(hdmx_advance(12, 1, hdmx), std::optional<std::uint8_t>(8));
  EXPECT_EQ(hdmx_advance(255, 0, hdmx), std::optional<std::uint8_t>(9));
  EXPECT_FALSE(hdmx_advance(255, 1, hdmx).has_value());
  EXPECT_FALSE(hdmx_advance(13, 0, hdmx).has_value());
  EXPECT_EQ(hdmx_advance(0, 0, hdmx), std::optional<std::uint8_t>(5));
}

}  // namespace
}  // namespace mavrel::fontengine::testing
