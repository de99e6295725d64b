// Character mapping through the selected charmap and Type 1 glyph names,
// kerning, advances, glyph styles, size and charmap refreshes, and the
// outline copies of glyph loading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "face_support.hpp"
#include "fontengine/autohint/script_ranges.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_build.hpp"

namespace mavrel::fontengine {
namespace {

using testing::core_of;

// A cmap of one format 4 subtable (3, 1) and one format 12 subtable (3, 10),
// both mapping 'A' to 1 and 'B' to 2; the groups also map U+1F600 to 3 and
// U+1F601.. to 65535.., which wraps.
CmapTable two_subtables() {
  CmapTable c;
  CmapFormat4 f4;
  f4.end_codes = {'B', 0xFFFF};
  f4.start_codes = {'A', 0xFFFF};
  // The delta is added modulo 65536: 1 - 'A' is -64, stored as 65472, and 65 + 65472 = 65537 wraps
  // to glyph 1. The closing segment 0xFFFF with delta 1 wraps to glyph 0 in the same way.
  f4.id_deltas = {static_cast<std::uint16_t>(1 - 'A'), 1};
  f4.id_range_offsets = {0, 0};
  c.format4.push_back(f4);
  CmapFormat12 f12;
  f12.start_codes = {'A', 0x1F600, 0x1F601};
  f12.end_codes = {'B', 0x1F600, 0x1F610};
  f12.start_glyph_ids = {1, 3, 65535};
  c.format12.push_back(f12);
  // The order of the records matters to the tests: index 0 is the format 4 subtable and index 1
  // the format 12 one, and that index is what unicode_charmap holds.
  c.records = {{0, 0, 0, 3, 1, 4}, {2, 0, 0, 3, 10, 12}};
  return c;
}

// Builds a core by hand around a cmap. The selected value is the record index to map through, with
// -1 for none, and mapped glyph indices must stay below the given glyph count.
FaceCore mapped_core(CmapTable cmap, std::int64_t selected, std::uint16_t glyphs = 10) {
  ParsedTables t;
  t.cmap = std::move(cmap);
  t.maxp.num_glyphs = glyphs;
  FaceCore core = core_of(std::move(t));
  core.unicode_charmap = selected;
  return core;
}

TEST(CharToGlyph, ThroughTheSelectedCharmap) {
  const FaceCore f4 = mapped_core(two_subtables(), 0);
  const FaceCore f12 = mapped_core(two_subtables(), 1);
  EXPECT_EQ(char_to_glyph_index(f4, 'A'), 1);
  EXPECT_EQ(char_to_glyph_index(f4, 'B'), 2);
  EXPECT_EQ(char_to_glyph_index(f4, 0x1F600), 0);
  EXPECT_EQ(char_to_glyph_index(f12, 0x1F600), 3);
  // 65535 + 2 wraps to 1 in 16 bits, below the glyph count; 65535 is not.
  EXPECT_EQ(char_to_glyph_index(f12, 0x1F603), 1);
  EXPECT_EQ(char_to_glyph_index(f12, 0x1F601), 0);
  // -1 is no selection and 2 lies past the two records; both must give glyph 0 instead of being
  // used as an index into the record list.
  EXPECT_EQ(char_to_glyph_index(mapped_core(two_subtables(), -1), 'A'), 0);
  EXPECT_EQ(char_to_glyph_index(mapped_core(two_subtables(), 2), 'A'), 0);
  EXPECT_EQ(char_to_glyph_index(mapped_core(two_subtables(), 0, 2), 'B'), 0);  // past the glyph count
}

TEST(CharToGlyph, Type1GlyphNames) {
  struct Case {
    std::vector<std::string> names;
    std::uint32_t code;
    std::uint16_t glyph;
  };
  // A name matches up to its first dot, so "z.alt.sc" serves 'z' but "zz" does not. Hex digits in
  // "uni" and "u" names must be upper case and reach the end of the name: "uni00e9" and "u12G4"
  // give 0. Leading zeros and surrogate values are accepted, as in "u01F600" and "uniD83D". Code
  // 8725 is found under the name "fraction".
  const std::vector<Case> cases = {
      {{".notdef", "A.sc"}, 65, 1},
      {{".notdef", "A", "A.sc"}, 65, 1},
      {{".notdef", "uni00e9"}, 0xE9, 0},
      {{".notdef", "uni00E9"}, 0xE9, 1},
      {{".notdef", "u1F600"}, 0x1F600, 1},
      {{".notdef", "u01F600"}, 0x1F600, 1},
      {{".notdef", "uniD83D"}, 0xD83D, 1},
      {{".notdef", "space", "Tcommaaccent", "fraction"}, 8725, 3},
      {{".notdef", "z.alt.sc"}, 'z', 1},
      {{".notdef", "zz"}, 'z', 0},
      {{".notdef", "u12G4"}, 0x12, 0},
  };
  for (const Case& c : cases) {
    ParsedTables t;
    t.maxp.num_glyphs = static_cast<std::uint16_t>(c.names.size());
    FontFormat format;
    format.kind = FontFormat::Kind::Type1;
    FaceCore core = core_of(std::move(t), format);
    auto font = std::make_shared<Type1Font>();
    // The position in the list is the glyph index, which is why each row starts with ".notdef" at
    // 0.
    for (const std::string& n : c.names) font->glyphs.push_back({n, {}});
    core.type1 = font;
    core.unicode_charmap = 0;
    EXPECT_EQ(char_to_glyph_index(core, c.code), c.glyph) << c.names.back() << " " << c.code;
  }
}

TEST(Kerning, WholePixelsShrinkingAtSmallSizes) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  {
    auto core = face.core.borrow_mut();
    // Replaces the font's own kerning with two known pairs. With a scale of 0x10000, which is 1.0
    // in 16.16, font units pass unchanged into 26.6 pixels, so -100 and 57 can be compared with
    // multiples of 64.
    core->parsed_tables->kern = std::make_shared<const KernTable>(KernTable{{{1, 2, -100}, {3, 4, 57}}});
    core->size_metrics.x_scale = 0x10000;
  }
  struct Case {
    std::uint16_t ppem;
    std::uint32_t left, right;
    std::int32_t want;
  };
  // At 25 and 40 ppem the values are only rounded to whole pixels: -100 to -128 and 57 to 64. At
  // 24 and 12 they shrink first, so the first pair gives -64, and at 12 the second gives 0. The
  // swapped pair is unknown, and 0x10001 must not be cut to 16 bits, where it would match left
  // glyph 1.
  const std::vector<Case> cases = {{12, 1, 2, -64}, {25, 1, 2, -128}, {24, 1, 2, -64}, {12, 3, 4, 0},
                                   {40, 3, 4, 64},  {12, 2, 1, 0},    {12, 0x10001, 2, 0}};
  for (const Case& c : cases) {
    face.core.borrow_mut()->size_metrics.x_ppem = c.ppem;
    // Filled with 7 so that an expected 0 proves that kerning wrote the value.
    std::int32_t k[2] = {7, 7};
    kerning(face, c.left, c.right, k);
    EXPECT_EQ(k[0], c.want) << c.ppem << " " << c.left;
    EXPECT_EQ(k[1], 0);
  }
}

TEST(Advances, UnscaledAndScaled) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_EQ(testing::set_pixel_size(face, 16), SizeStatus::Ok);
  auto core = face.core.borrow();
  const ParsedTables& t = *core->parsed_tables;
  for (std::uint32_t g : {0u, 36u, 68u}) {
    auto adv = variable_glyph_advance(*core, g);
    ASSERT_TRUE(adv.has_value());
    EXPECT_EQ(*adv, glyph_advance(t.hmtx, g));
    // Font units times the 16.16 scale give 26.6 pixels, and the factor 1024 turns those into
    // 16.16. At 16 pixels and 2048 units per em the scale is 0x8000, so an advance of 2048 becomes
    // 2048 * 1024 / 2 = 0x100000, or 16.0 pixels.
    EXPECT_EQ(glyph_advance(*core, g), mul_fix(std::int64_t{*adv} * 1024, core->size_metrics.x_scale));
  }
  // Beyond the long metrics: the last one's advance.
  ParsedTables short_metrics;
  short_metrics.hmtx.edit().metrics = {{500, 0}, {700, 10}};
  short_metrics.maxp.num_glyphs = 4;
  const FaceCore plain = core_of(short_metrics);
  EXPECT_EQ(*variable_glyph_advance(plain, 3), 700);
  EXPECT_EQ(*variable_glyph_advance(plain, 0x10001), 700);
}

TEST(GlyphStyles, LatinDigitsAndScriptOrder) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  const auto& styles = *face.glyph_styles;
  const std::uint16_t zero = char_to_glyph_index(face.core, '0');
  const std::uint16_t a = char_to_glyph_index(face.core, 'a');
  const std::uint16_t cyrillic = char_to_glyph_index(face.core, 0x0436);
  const std::uint16_t grave = char_to_glyph_index(face.core, 0x0300);
  // Glyph 0 means unmapped. Without this stop the checks below would compare the style of glyph 0
  // and hide the real cause.
  ASSERT_TRUE(zero && a && cyrillic && grave);
  EXPECT_EQ(styles[zero], 57 | 0x2000 | 0x8000);
  EXPECT_EQ(styles[a], 57 | 0x2000);
  EXPECT_EQ(styles[cyrillic], 22 | 0x2000);
  EXPECT_EQ(styles[grave], 57 | 0x2000 | 0x4000);  // a non-base character of its own style
  EXPECT_EQ(styles[0], 86);

  // A glyph reached from a Cyrillic and a Latin character keeps Cyrillic;
  // codes above the BMP come only from the groups.
  CmapTable c = two_subtables();
  c.format12[0].start_codes = {'A', 0x0410, 0x1D400};
  c.format12[0].end_codes = {'A', 0x0410, 0x1D400};
  // U+0410 and U+1D400 exist only in the groups, while record 0, the format 4 one, is selected.
  // Glyph 1 is reached from 'A' and from U+0410, and style 22 wins over 57.
  c.format12[0].start_glyph_ids = {1, 1, 4};
  const auto mixed = assign_glyph_styles(mapped_core(c, 0));
  ASSERT_EQ(mixed.size(), 10u);
  EXPECT_EQ(mixed[1], 22 | 0x2000);
  EXPECT_EQ(mixed[2], 57 | 0x2000);  // 'B' through format 4
  EXPECT_EQ(mixed[4], 57 | 0x2000);  // U+1D400 (mathematical bold A)
  EXPECT_EQ(mixed[3], 86);           // U+1F600 is in no script

  // Without a Unicode mapping every glyph falls back to style 86; digits
  // that the selected charmap reaches keep their bit.
  CmapTable digits;
  CmapFormat6 f6;
  f6.first_code = '0';
  f6.glyph_ids = {5};
  digits.format6.push_back(f6);
  digits.records = {{1, 0, 0, 1, 0, 6}};
  // The one record is platform 1, encoding 0, so it offers no Unicode mapping, yet '0' still
  // reaches glyph 5 through it.
  const auto bare = assign_glyph_styles(mapped_core(digits, 0));
  EXPECT_EQ(bare[5], 86 | 0x8000);
  EXPECT_EQ(bare[1], 86);
  EXPECT_TRUE(assign_glyph_styles(mapped_core(CmapTable{}, -1, 0)).empty());
}

// Guards the shape of the script table. The array is sized by kScriptCount, so a script added
// without a row here is compared with {0, 0}, and a shifted entry shows up at its index.
TEST(GlyphStyles, ScriptTableShape) {
  // Script and non-base range counts per script, in the styles' order.
  constexpr std::pair<int, int> kCounts[kScriptCount] = {
      {1, 1}, {8, 21}, {2, 1}, {1, 1}, {2, 1}, {1, 6}, {1, 1}, {1, 3}, {3, 0}, {1, 0}, {2, 0}, {1, 1},
      {1, 0}, {6, 4}, {7, 8}, {1, 0}, {5, 1}, {2, 0}, {2, 0}, {2, 1}, {1, 0}, {2, 7}, {1, 6}, {1, 5},
      {2, 5}, {1, 1}, {1, 4}, {1, 0}, {1, 6}, {1, 3}, {3, 0}, {16, 0}, {35, 16}, {2, 0}, {1, 4}, {1, 0},
      {2, 2}, {4, 12}, {1, 2}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 2}, {1, 0}, {1, 3}, {2, 2},
      {2, 3}, {1, 5}, {1, 6}, {1, 0}, {1, 3}, {1, 0}, {1, 3}, {1, 6}, {1, 5}, {1, 9}, {39, 2}};
  const auto scripts = builtin_script_ranges();
  ASSERT_EQ(scripts.size(), kScriptCount);
  for (std::size_t s = 0; s < kScriptCount; ++s) {
    EXPECT_EQ(static_cast<int>(scripts[s].base.size()), kCounts[s].first) << "script " << s;
    EXPECT_EQ(static_cast<int>(scripts[s].non_base.size()), kCounts[s].second) << "script " << s;
    for (const ScriptRange& r : scripts[s].base) EXPECT_LE(r.first, r.last) << s;
    for (const ScriptRange& r : scripts[s].non_base) EXPECT_LE(r.first, r.last) << s;
  }
  EXPECT_EQ(scripts[32].base[0].first, 0x20u);
  EXPECT_EQ(scripts[58].base.back().last, 0x33479u);
  EXPECT_EQ(scripts[0].non_base[0].first, 0x1D944u);
}

TEST(FaceRefreshes, SizeAndCharmap) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  const SizeHandle handle = face.active_size;
  ASSERT_EQ(testing::set_pixel_size(face, 18), SizeStatus::Ok);
  EXPECT_EQ(face.active_size, handle);  // the same size, refreshed
  EXPECT_EQ(face.size_info.y_ppem, 18);
  EXPECT_EQ(face.size_info.x_scale, face.core.borrow()->size_metrics.x_scale);
  {
    auto list = face.sizes.borrow();
    ASSERT_EQ(list->sizes.size(), 1u);
    EXPECT_EQ(list->sizes[0].metrics.y_ppem, 18);
    EXPECT_EQ(list->sizes[0].shared_state, face.core.borrow()->shared_state);
  }
  face.core.borrow_mut()->unicode_charmap = -1;
  // The core is changed directly, so the public index follows only with this call. The index 99
  // further down lies past the charmap list and is reported as -1.
  face.update_charmap_index();
  EXPECT_EQ(face.charmap_index, -1);
  face.core.borrow_mut()->unicode_charmap = 0;
  face.update_charmap_index();
  EXPECT_EQ(face.charmap_index, 0);
  face.core.borrow_mut()->unicode_charmap = 99;
  face.update_charmap_index();
  EXPECT_EQ(face.charmap_index, -1);
  // Without an active size the refresh reports none.
  face.sizes.borrow_mut()->active.reset();
  face.update_size_info();
  EXPECT_EQ(face.active_size, 0u);
}

TEST(OutlineCopies, PixelOriginAndShift) {
  GlyphRecord r;
  r.contour_ends = {1};
  r.points = {{100, 200, 1, 1}, {-10, -70, 0, 0}};
  const OutlineBox box{-10, -70, 500, 700};
  // The box is widened to whole pixels of 64 units: floor(-10/64) = -1, floor(-70/64) = -2,
  // ceil(700/64) = 11 and ceil(500/64) = 8. The stored box is the size in pixels, 8 + 1 = 9 by 11
  // + 2 = 13, and the points move by 64 and 128 so that the lower left pixel lies at the origin.
  auto ro = render_outline_from_glyph_record(r, 0, box);
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(ro->left, -1);
  EXPECT_EQ(ro->bottom, -2);
  EXPECT_EQ(ro->top, 11);
  EXPECT_EQ(ro->outline.box, (std::array<std::int32_t, 4>{0, 0, 9, 13}));
  EXPECT_EQ(ro->outline.points[0].x, 100 + 64);
  EXPECT_EQ(ro->outline.points[0].y, 200 + 128);
  // The shift is subtracted from x, -10 - 30 = -40, and the given box is stored as it is.
  auto shifted = outline_from_glyph_record(r, 30, {1, 2, 3, 4});
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->points[1].x, -40);
  EXPECT_EQ(shifted->box, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(shifted->tags.empty());  // tags are kept only for CFF-style records
  GlyphRecord empty;
  empty.contour_ends = {};
  auto none = outline_from_glyph_record(empty, 0, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->points.empty());
}

}  // namespace
}  // namespace mavrel::fontengine
