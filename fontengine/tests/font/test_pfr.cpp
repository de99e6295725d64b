// The PFR reader on crafted files: the header, the logical font directory and
// records, and the physical font's metrics, codes and kerning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/pfr.hpp"
#include "bitmap_builder.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using namespace testing;

// Opens the default physical font and checks both what was parsed from it and what was derived for
// the shared face tables. The font has three characters but reports four glyphs, because glyph 0
// comes before them. The empty family name and the "PFR" PostScript name are the results for a
// file that supplies neither.
TEST(Pfr, OpensWithMetricsAndCodes) {
  const ByteVec file = pfr_file(pfr_physical({}));
  const auto face = open_pfr_face(Bytes(file), 0, 12.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  ASSERT_NE(face->pfr, nullptr);
  const PfrPhysicalFont& p = *face->pfr;
  EXPECT_EQ(p.char_codes, (std::vector<std::uint16_t>{'A', 'B', 'C'}));
  EXPECT_EQ(p.advances, (std::vector<std::int32_t>{600, 650, 700}));
  EXPECT_EQ(p.bbox, (std::array<std::int32_t, 4>{-100, -200, 900, 800}));
  EXPECT_TRUE(p.proportional);
  EXPECT_EQ(face->format.kind, FontFormat::Kind::Pfr);
  EXPECT_EQ(face->family_name, "");
  const ParsedTables& t = *face->parsed_tables;
  EXPECT_EQ(t.maxp.num_glyphs, 4);
  EXPECT_EQ(t.units_per_em, 2048);
  EXPECT_EQ(glyph_advance(t.hmtx, 0), 700);
  EXPECT_EQ(t.hhea.advance_width_max, 700);
  EXPECT_EQ(t.names->postscript_name, "PFR");
  EXPECT_EQ(face->size_metrics.y_ppem, 12);
}

// Without the proportional flag the characters carry no widths of their own, so all three take the
// standard advance of 500.
TEST(Pfr, StandardAdvanceAndKerning) {
  PfrPhysicalSpec s;
  s.flags = 0x80;  // not proportional, extra items
  s.extra_count = 2;
  // A kerning item (type 4): one pair 0x41 0x56 with adjustment byte 0xF0
  // under base -300; then an item of another type, skipped.
  s.extra_items = {6, 4, 1, 0xFE, 0xD4, 0, 0x41, 0x56};
  // The first byte here, 0xF0, ends the kerning pair. The base 0xFED4 is -300 and the adjustment
  // is 240, which gives the expected -60. The rest is a second item: size 2, type 9, then two
  // payload bytes.
  s.extra_items.insert(s.extra_items.end(), {0xF0, 2, 9, 7, 7});
  // An item's size counts the bytes after its type byte: count, two base bytes, flags, two codes
  // and the adjustment make 7. A smaller size would cut the pair short and misplace the next item.
  s.extra_items[0] = 7;
  const auto face = open_pfr_face(Bytes(pfr_file(pfr_physical(s))), 0, 12.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->pfr->advances, (std::vector<std::int32_t>{500, 500, 500}));
  EXPECT_EQ(face->parsed_tables->maxp.num_glyphs, 4);
  EXPECT_EQ(face->pfr->kerning_pairs, (std::vector<PfrKerningPair>{{-60, 0x41, 0x56}}));
}

TEST(Pfr, LogicalFontsAndTheirParts) {
  const ByteVec phys = pfr_physical({});
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 2)), 1, 12.0f).has_value());
  EXPECT_EQ(open_pfr_face(Bytes(pfr_file(phys, 2)), 2, 12.0f).error(),
            FontError::invalid_argument("PFR face index out of range"));
  // A stroke part with miter joins: one thickness byte and three miter bytes;
  // with the two-byte bit, two thickness bytes. A bold part and extra items.
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x04, {9, 1, 2, 3})), 0, 12.0f).has_value());
  // 0x0C is the miter case 0x04 plus the two-byte bit 0x08, hence the second thickness byte.
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x0C, {9, 9, 1, 2, 3})), 0, 12.0f).has_value());
  // With another join type no miter bytes follow, so a single thickness byte completes the stroke
  // part.
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x05, {9})), 0, 12.0f).has_value());
  // The two 7s belong to the bold part. Then comes the extra item list of bit 0x40: one item of
  // size 2 and type 0, holding 5 and 5.
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x30 | 0x40, {7, 7, 1, 2, 0, 5, 5})), 0, 12.0f).has_value());
  // Byte 41: a three-byte physical font size (0x00 0x40, high byte 0x01).
  ByteVec big = pfr_physical({});
  // 65600 is 65536 + 64. If the high byte were ignored, the physical font would be read as only 64
  // bytes.
  big.resize(65600, 0);
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(big, 1, 0, {}, true)), 0, 12.0f).has_value());
}

// Each case damages one place of an otherwise good file, so the expected error names the check
// that place reaches.
TEST(Pfr, Faults) {
  auto table = [](const char* t) { return FontError::invalid_font_table(t); };
  const ByteVec good = pfr_file(pfr_physical({}));
  struct Case {
    ByteVec file;
    FontError error;
  };
  // The logical directory starts at byte 58, so 57 bytes leave the header one byte short.
  ByteVec short_header(good.begin(), good.begin() + 57);
  ByteVec version = good;
  version[5] = 5;
  ByteVec directory = good;
  directory[13] = 0xFF;
  directory[12] = 0xFF;
  ByteVec entry = good;
  entry[58 + 3] = 0xFF;  // the logical font's offset
  PfrPhysicalSpec past;
  ByteVec past_bytes = pfr_physical(past);
  // The character descriptors end this physical font, so losing the last byte cuts the final one.
  ByteVec cut = pfr_file(ByteVec(past_bytes.begin(), past_bytes.end() - 1));
  PfrPhysicalSpec none;
  none.chars.clear();
  PfrPhysicalSpec bad_kern;
  bad_kern.flags = 0x84;
  bad_kern.extra_count = 1;
  // A kerning item opens with four bytes: count, two of base, flags. A size of 3 leaves out the
  // flags.
  bad_kern.extra_items = {3, 4, 1, 0, 0};
  PfrPhysicalSpec bad_pair;
  bad_pair.flags = 0x84;
  bad_pair.extra_count = 1;
  // Five bytes hold the four-byte opening and just one of the pair's three bytes.
  bad_pair.extra_items = {5, 4, 1, 0, 0, 0, 0x41};
  ByteVec zero_res = pfr_physical({});
  zero_res[2] = zero_res[3] = 0;
  const Case cases[] = {
      {short_header, FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
      {version, FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
      {directory, table("truncated PFR logical directory")},
      {entry, table("PFR logical font outside stream")},
      {cut, table("truncated PFR character descriptor")},
      {pfr_file(pfr_physical(none)), table("PFR physical font has no characters")},
      {pfr_file(pfr_physical(bad_kern)), table("truncated PFR kerning item")},
      {pfr_file(pfr_physical(bad_pair)), table("truncated PFR kerning pair")},
      {pfr_file(zero_res), table("invalid zero PFR resolution")},
      {pfr_file(ByteVec(14, 1)), table("truncated PFR physical font")},
      {pfr_file(pfr_physical({}), 1, 0x40, {1, 9, 0}), table("PFR extra item outside table")},
  };
  for (const Case& c : cases) EXPECT_EQ(open_pfr_face(Bytes(c.file), 0, 12.0f).error(), c.error) << c.error.display();
  PfrPhysicalSpec huge;
  huge.chars.clear();
  // 65535 characters plus glyph 0 make 65536 glyphs, one more than a 16-bit count can hold.
  for (int i = 0; i < 65535; ++i) huge.chars.emplace_back(static_cast<std::uint16_t>(i), std::int16_t{1});
  EXPECT_EQ(open_pfr_face(Bytes(pfr_file(pfr_physical(huge), 1, 0, {}, true)), 0, 12.0f).error(),
            FontError::invalid_truetype_font("too many PFR glyphs"));
}

}  // namespace
}  // namespace mavrel::fontengine
