// CFF and CFF2 glyphs of real and test-made fonts against the outlines
// fontTools' glyph sets draw (reference dumps written by
// fontengine/tests/fonts/postscript_fonts.py).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/sfnt.hpp"
#include "fontengine/tt/cff.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::RefGlyph;

// Returns the file stems, which name both the font and its reference dump. A missing directory
// makes the iterator throw, so the test fails and is not passed over.
std::vector<std::string> otf_fonts_in(const char* dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testing::system_font_path(dir))) {
    if (e.path().extension() == ".otf") names.push_back(e.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the order of comparison the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares one record with fontTools' drawing: the same contour ends and tags,
// and coordinates within `tolerance` font units (0 for exact 16.16 values).
void expect_record_matches(const GlyphRecord& r, const RefGlyph& ref, double tolerance, const std::string& where) {
  // A failed ASSERT leaves this helper alone, so the caller goes on to its next glyph. The size
  // checks must come before the loop, which indexes both point lists together.
  ASSERT_EQ(r.contour_ends, ref.ends) << where;
  ASSERT_EQ(r.points.size(), ref.points.size()) << where;
  // A glyph without an outline, such as a space, needs no fixed_points.
  if (r.points.empty()) return;
  ASSERT_TRUE(r.fixed_points.has_value()) << where;
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const PointI32 f = (*r.fixed_points)[i];
    ASSERT_EQ(r.points[i].flag, ref.points[i].tag) << where << " point " << i;
    // Tag 1 marks an on-curve point; other tags must give 0.
    ASSERT_EQ(r.points[i].on_curve, ref.points[i].tag == 1 ? 1 : 0) << where << " point " << i;
    // The integer coordinates are the floor of the 16.16 ones: -1.5 is stored as -0x18000, and the
    // shift gives -2.
    ASSERT_EQ(r.points[i].x, f.x >> 16) << where << " point " << i;
    ASSERT_EQ(r.points[i].y, f.y >> 16) << where << " point " << i;
    // Dividing a 32-bit value by 65536 is exact in a double, so a tolerance of 0 demands equality.
    ASSERT_NEAR(f.x / 65536.0, ref.points[i].x, tolerance) << where << " point " << i;
    ASSERT_NEAR(f.y / 65536.0, ref.points[i].y, tolerance) << where << " point " << i;
  }
}

// Opens the font as a face and compares every glyph and its hmtx advance.
void expect_cff_font_matches(const std::vector<std::uint8_t>& file, const std::string& label, std::size_t* glyphs) {
  const auto face = assemble_sfnt_face(Bytes(file), 0, 12.0f, 0, std::nullopt, 0);
  ASSERT_TRUE(face.has_value()) << label << ": " << face.error().display();
  const ParsedTables& tables = *face->parsed_tables;
  ASSERT_NE(tables.cff, nullptr) << label;
  const CffFont& font = *tables.cff;
  const auto refs = testing::parse_reference_outlines(testing::reference_dump(label + ".outlines.txt"));
  // The charstrings, the reference glyphs and maxp must agree on the number of glyphs.
  ASSERT_EQ(font.charstrings.size(), refs.size()) << label;
  EXPECT_EQ(tables.maxp.num_glyphs, refs.size()) << label;
  if (glyphs) *glyphs = refs.size();
  for (const RefGlyph& ref : refs) {
    const auto r = load_cff_glyph(font, static_cast<std::uint16_t>(ref.gid));
    const std::string where = label + " glyph " + std::to_string(ref.gid);
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().display();
    // A glyph without a reference drawing still has to load, but its outline and advance are not
    // compared.
    if (!ref.drawn) continue;
    expect_record_matches(*r, ref, 0.0, where);
    EXPECT_EQ(glyph_advance(tables.hmtx, static_cast<std::uint32_t>(ref.gid)), ref.advance) << where;
  }
}

TEST(CffFonts, UrwBase35GlyphsEqualFontTools) {
  const auto names = otf_fonts_in("opentype/urw-base35");
  ASSERT_EQ(names.size(), 35u);
  for (const std::string& name : names) {
    std::size_t glyphs = 0;
    expect_cff_font_matches(testing::system_font("opentype/urw-base35/" + name + ".otf"), name, &glyphs);
    // The comparison itself would also pass if font and dump shrank together; a fixed count for
    // one font rules that out.
    if (name == "NimbusSans-Regular") {
      EXPECT_EQ(glyphs, 855u);
    }
  }
}

TEST(CffFonts, CantarellGlyphsEqualFontTools) {
  const auto names = otf_fonts_in("opentype/cantarell");
  // With no fonts found the loop would pass without comparing anything.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    expect_cff_font_matches(testing::system_font("opentype/cantarell/" + name + ".otf"), name, nullptr);
  }
}

TEST(CffFonts, MadeFontsEqualFontTools) {
  // The whole path operator set with hints, masks and an accented
  // character; and a CID-keyed font whose glyphs use two Font DICTs with
  // their own local subroutines.
  expect_cff_font_matches(testing::made_font("cffops.otf"), "cffops", nullptr);
  expect_cff_font_matches(testing::made_font("cid-cff.otf"), "cid-cff", nullptr);
  const auto file = testing::made_font("cid-cff.otf");
  // Reads the raw table so that the CID data can be checked without a face. Tags have four
  // characters, hence the trailing space.
  const auto table = find_table(*read_offset_table(Bytes(file), 0), Bytes(file), make_tag("CFF "));
  const auto font = parse_cff(*table);
  ASSERT_TRUE(font->cid.has_value());
  EXPECT_EQ(font->cid->registry, "Adobe");
  EXPECT_EQ(font->cid->ordering, "Identity");
  // Glyph 1 has CID 4, so glyph indexes and CIDs differ in this font, and its Font DICT is the
  // second of the two.
  EXPECT_EQ(font->cid->cids.at(1), 4);
  EXPECT_EQ(font->private_fonts.size(), 2u);
  EXPECT_EQ(font->fd_select.at(1), 1);
}

TEST(CffFonts, Cff2GlyphsEqualFontToolsAtFourLocations) {
  // The dumps' locations (wght 100-400-900, wdth 50-100-200): the face's
  // normalised coordinates at them.
  const std::vector<std::vector<std::int32_t>> design = {{}, {650, 100}, {100, 150}, {250, 200}};
  // Each side of an axis default scales separately to 16384. Weight 650 is (650 - 400) / 500 =
  // 0.5, or 8192; weight 250 is (250 - 400) / 300 = -0.5, or -8192. The empty first entry stands
  // for the default location.
  const std::vector<std::vector<std::int16_t>> normalized = {{}, {8192, 0}, {-16384, 8192}, {-8192, 16384}};
  const auto file = testing::made_font("cff2.otf");
  // The index k also picks the dump file, so the order of the locations must match the dump
  // numbering.
  for (std::size_t k = 0; k < design.size(); ++k) {
    std::vector<std::int32_t> coords;
    // Design coordinates are passed as 16.16 values.
    for (std::int32_t v : design[k]) coords.push_back(v << 16);
    const auto face = assemble_sfnt_face(Bytes(file), 0, 12.0f, 0,
                                         coords.empty() ? std::nullopt : std::optional(std::span(coords)), 1);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    const ParsedTables& tables = *face->parsed_tables;
    ASSERT_NE(tables.cff2, nullptr);
    const Cff2Font& font = *tables.cff2;
    ASSERT_TRUE(font.vstore.has_value());
    if (!coords.empty()) {
      EXPECT_EQ(tables.normalized_f2dot14, normalized[k]);
    }
    const auto refs =
        testing::parse_reference_outlines(testing::reference_dump("cff2." + std::to_string(k) + ".outlines.txt"));
    ASSERT_EQ(font.charstrings.size(), refs.size());
    for (const RefGlyph& ref : refs) {
      // The normalised coordinates go in with each load, while the parsed font itself holds no
      // location.
      const auto r = load_cff2_glyph(font, static_cast<std::uint16_t>(ref.gid), tables.normalized_f2dot14);
      const std::string where = "cff2 location " + std::to_string(k) + " glyph " + std::to_string(ref.gid);
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().display();
      ASSERT_TRUE(ref.drawn) << where;
      // Interpolated coordinates may differ by 1/1024 of a unit, which is 64 steps of the 16.16
      // form.
      expect_record_matches(*r, ref, 1.0 / 1024, where);
    }
  }
}

}  // namespace
}  // namespace mavrel::fontengine
