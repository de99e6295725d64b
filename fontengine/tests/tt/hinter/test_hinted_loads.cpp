// Bytecode-hinted glyph loads of real fonts through glyph loading: every
// glyph of DejaVuSans and LiberationSans loads with the default flags, its
// advance on whole pixels, and hinting changes the outlines.
#include <gtest/gtest.h>

#include "api/load_support.hpp"

namespace mavrel::fontengine::testing {
namespace {

void every_glyph_loads_hinted(const std::string& rel, std::uint32_t ppem) {
  FaceTables face = open_system_sfnt(rel, ppem);
  ASSERT_TRUE(face.parsed_tables);
  const ParsedTables& t = *face.parsed_tables;
  ASSERT_FALSE(t.fpgm.empty());
  ASSERT_TRUE(t.cvt.has_value());
  int changed = 0;
  for (std::uint32_t g = 0; g < t.maxp.num_glyphs; ++g) {
    auto hinted = load(face, g, 0);
    ASSERT_TRUE(hinted.has_value()) << rel << " glyph " << g << ": " << hinted.error().display();
    EXPECT_EQ(hinted->metrics[4] % 64, 0) << rel << " glyph " << g;
    auto plain = load(face, g, load_flag::NoHinting);
    ASSERT_TRUE(plain.has_value());
    if (hinted->outline && plain->outline && hinted->outline->points.size() == plain->outline->points.size()) {
      for (std::size_t i = 0; i < hinted->outline->points.size(); ++i) {
        if (hinted->outline->points[i].y != plain->outline->points[i].y) {
          ++changed;
          break;
        }
      }
    }
  }
  // The font's programs move points of most glyphs.
  EXPECT_GT(changed, static_cast<int>(t.maxp.num_glyphs) / 2) << rel;
}

TEST(HintedLoads, EveryDejaVuSansGlyph) { every_glyph_loads_hinted("truetype/dejavu/DejaVuSans.ttf", 16); }
TEST(HintedLoads, EveryLiberationSansGlyph) {
  every_glyph_loads_hinted("truetype/liberation2/LiberationSans-Regular.ttf", 16);
}

TEST(HintedLoads, MonoAndPedanticLoads) {
  FaceTables face = open_system_sfnt("truetype/dejavu/DejaVuSans.ttf", 12);
  for (std::uint32_t g : {0u, 36u, 68u, 600u}) {
    for (LoadFlags f : {load_flag::TargetMono | load_flag::Render, load_flag::Pedantic | load_flag::Render,
                        load_flag::NoAutohint | load_flag::Render, load_flag::TargetLcd}) {
      auto r = load(face, g, f);
      ASSERT_TRUE(r.has_value()) << g << " " << f << ": " << r.error().display();
      EXPECT_EQ(r->metrics[4] % 64, 0);
    }
  }
  // The per-target instances are made once and kept.
  ASSERT_TRUE(face.hinter_cells[0]->hinter);
  ASSERT_TRUE(face.hinter_cells[1]->hinter);
  EXPECT_EQ(face.hinter_cells[1]->hinter->compat, 0);
  EXPECT_EQ(face.hinter_cells[0]->hinter->compat, 4);
}

// A glyph program that asks for a control value past the end of the table
// stops there: its glyph keeps the outline it had (here an unhinted box)
// instead of being placed from a value of 0, which put the box one ascender
// lower.
TEST(HintedLoads, ControlValuePastTheTableStopsTheGlyphProgram) {
  for (std::uint32_t ppem : {12u, 24u, 48u, 100u}) {
    FaceTables face = open_sfnt(made_font("cvt_past_table.ttf"), ppem);
    ASSERT_TRUE(face.parsed_tables);
    auto hinted = load(face, 1, 0);
    auto plain = load(face, 1, load_flag::NoHinting);
    ASSERT_TRUE(hinted.has_value()) << ppem << ": " << hinted.error().display();
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(hinted->outline && plain->outline);
    ASSERT_EQ(hinted->outline->points.size(), plain->outline->points.size());
    for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
      EXPECT_EQ(hinted->outline->points[i].y, plain->outline->points[i].y) << ppem << " point " << i;
    }
  }
  // In pedantic mode the same read is the load's error.
  FaceTables face = open_sfnt(made_font("cvt_past_table.ttf"), 24);
  auto pedantic = load(face, 1, load_flag::Pedantic);
  ASSERT_FALSE(pedantic.has_value());
  EXPECT_EQ(pedantic.error().display(), "Invalid TrueType bytecode point reference");
}

}  // namespace
}  // namespace mavrel::fontengine::testing
