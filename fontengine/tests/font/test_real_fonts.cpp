// Facts of Debian's fonts that the engine must read as they are.
#include <gtest/gtest.h>

#include "font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/kern.hpp"

namespace mavrel::fontengine {
namespace {

// Opens an installed font by its path under the system font directory. A failed open is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and an empty
// FaceTables comes back. Callers therefore check parsed_tables for null before they dereference
// it.
FaceTables open_system(const char* rel, std::uint64_t index = 0, float size = 12.0f) {
  const auto bytes = testing::system_font(rel);
  auto face = assemble_sfnt_face(bytes, index, size, 0, std::nullopt, 0);
  EXPECT_TRUE(face.has_value()) << rel << ": " << (face ? "" : face.error().display());
  return face ? std::move(*face) : FaceTables{};
}

TEST(RealFonts, DejaVuSans) {
  const FaceTables face = open_system("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_NE(face.parsed_tables, nullptr);
  const ParsedTables& t = *face.parsed_tables;
  EXPECT_EQ(t.maxp.num_glyphs, 6253);
  EXPECT_EQ(t.units_per_em, 2048);
  std::vector<std::array<int, 3>> records;
  // Platform, encoding and format are reduced to triples so that one comparison covers both the
  // records and their order.
  for (const CmapRecord& r : t.cmap->records) records.push_back({r.platform_id, r.encoding_id, r.format});
  EXPECT_EQ(records, (std::vector<std::array<int, 3>>{{0, 3, 4}, {0, 4, 12}, {1, 0, 6}, {3, 1, 4}, {3, 10, 12}}));
  ASSERT_EQ(face.unicode_charmap, 4);
  const CmapRecord& unicode = t.cmap->records[4];
  EXPECT_EQ(cmap_record_lookup(t.cmap, unicode, 0x41), 36u);
  EXPECT_EQ(cmap_record_lookup(t.cmap, unicode, 0xE9), 171u);
  EXPECT_EQ(cmap_record_lookup(t.cmap, unicode, 0x1F600), 5857u);
  // A code the font lacks may come back as no value or as glyph 0; both are accepted.
  EXPECT_EQ(cmap_record_lookup(t.cmap, unicode, 0x1D400).value_or(0), 0u);
  // The line metrics are whole pixels in 26.6 form: 768 is 12 pixels, -192 is -3, 896 is 14 and
  // 1408 is 22.
  EXPECT_EQ(face.size_metrics.ascender, 768);
  EXPECT_EQ(face.size_metrics.descender, -192);
  EXPECT_EQ(face.size_metrics.height, 896);
  EXPECT_EQ(face.size_metrics.max_advance, 1408);
  // 12 pixels are 768 units of 1/64, and 768 * 65536 / 2048 is 0x6000.
  EXPECT_EQ(face.size_metrics.x_scale, 0x6000);
  // At 10.5 points the ascender is still a whole number of pixels, 10 * 64.
  EXPECT_EQ(initial_size_metrics(10.5f, t).ascender, 640);
  EXPECT_EQ(face.family_name, "DejaVu Sans");
  EXPECT_EQ(face.style_name, "Book");
  EXPECT_EQ(t.names->postscript_name, "DejaVuSans");
  ASSERT_TRUE(t.kern != nullptr);
  EXPECT_EQ(t.kern->pairs.size(), 2727u);
  // Glyph 36 is the one that code 0x41 maps to above; the value is in font units, not scaled to
  // the size.
  EXPECT_EQ(kern_pair_value(*t.kern, 36, 57), -131);
  EXPECT_EQ(glyph_advance(t.hmtx, 6240), 1508);
}

TEST(RealFonts, InterVariable) {
  const FaceTables face = open_system("truetype/inter-vf/Inter-roman.var.ttf");
  ASSERT_NE(face.parsed_tables, nullptr);
  const ParsedTables& t = *face.parsed_tables;
  ASSERT_TRUE(t.fvar.has_value());
  ASSERT_EQ(t.fvar->axes.size(), 1u);
  EXPECT_EQ(tag_string(t.fvar->axes[0].tag), "wght");
  // Axis limits are 16.16 fixed point, hence the shift by 16.
  EXPECT_EQ(t.fvar->axes[0].min, 100 << 16);
  EXPECT_EQ(t.fvar->axes[0].default_value, 400 << 16);
  EXPECT_EQ(t.fvar->axes[0].max, 900 << 16);
  EXPECT_EQ(t.fvar->instances.size(), 9u);
  EXPECT_TRUE(t.gvar.has_value());
  // An empty status means the gvar table was read without a recorded error.
  EXPECT_FALSE(t.gvar_status.has_value());
  EXPECT_TRUE(t.hvar.has_value());
  // The last named instance (Black, 900) opens with its coordinates.
  const FaceTables black = open_system("truetype/inter-vf/Inter-roman.var.ttf", 9u << 16);
  ASSERT_NE(black.parsed_tables, nullptr);
  // The upper 16 bits of the index pick a named instance, counted from 1, so 9 is the last of the
  // nine. Its weight of 900 is the axis maximum, which normalizes to 1.0, or 0x10000.
  EXPECT_EQ(black.parsed_tables->design_coords, (std::vector<std::int32_t>{900 << 16}));
  EXPECT_EQ(black.parsed_tables->normalized, (std::vector<std::int32_t>{0x10000}));
}

TEST(RealFonts, ColourEmojiOpensWithItsStrike) {
  // Its glyphs come only from CBLC/CBDT (one strike of 109 ppem).
  const FaceTables face = open_system("truetype/noto/NotoColorEmoji.ttf", 0, 109.0f);
  ASSERT_NE(face.parsed_tables, nullptr);
  const ParsedTables& t = *face.parsed_tables;
  ASSERT_TRUE(t.sbit.has_value());
  EXPECT_TRUE(t.sbit->is_color);
  ASSERT_EQ(t.sbit->strikes.size(), 1u);
  EXPECT_EQ(t.sbit->strikes[0].ppem_x, 109);
  EXPECT_EQ(t.sbit->strikes[0].bit_depth, 32);
  EXPECT_TRUE(t.loca_bytes.empty());
  EXPECT_EQ(face.size_metrics.x_ppem, 109);
  // Only 109 ppem has a strike and there are no outlines to scale, so a request for 110 gives no
  // metrics.
  EXPECT_FALSE(char_size_metrics(110 * 64, 110 * 64, t).has_value());
  // Its images are PNG (format 17): refused per glyph, not per face.
  const std::uint32_t smile = cmap_record_lookup(t.cmap, t.cmap->records[face.unicode_charmap], 0x1F600).value_or(0);
  ASSERT_NE(smile, 0u);
  auto img = find_sbit_glyph_location(t.sbit->strikes[0], t.sbit->location_bytes, t.sbit->data_bytes,
                                      static_cast<std::uint16_t>(smile), 0);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().display(), "Invalid TrueType font: unsupported embedded bitmap image format 17");
}

// A broader sample, checked only for a usable Unicode character map (-1 would mean none) and for
// 12 points giving 12 pixels per em.
TEST(RealFonts, OtherFacesOpen) {
  for (const char* rel : {"truetype/liberation2/LiberationSans-Regular.ttf", "truetype/noto/NotoMono-Regular.ttf",
                          "truetype/droid/DroidSansFallbackFull.ttf", "truetype/dejavu/DejaVuSansMono.ttf"}) {
    const FaceTables face = open_system(rel);
    ASSERT_NE(face.parsed_tables, nullptr) << rel;
    EXPECT_GE(face.unicode_charmap, 0) << rel;
    EXPECT_EQ(face.size_metrics.x_ppem, 12) << rel;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
