// The PFR reader on crafted files: the header, the logical font directory and
// records, and the physical font's metrics, codes and kerning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/pfr.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteVec;

void be(ByteVec& out, std::uint32_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
}

using PfrChars = std::vector<std::pair<std::uint16_t, std::int16_t>>;

PfrChars three_chars() {
  PfrChars chars;
  chars.emplace_back('A', 600);
  chars.emplace_back('B', 650);
  chars.emplace_back('C', 700);
  return chars;
}

struct PhysicalSpec {
  std::uint8_t flags = 0x04;  // proportional, one-byte codes
  std::int16_t standard_advance = 500;
  PfrChars chars = three_chars();
  ByteVec extra_items;  // after the count byte; empty: no extra items
  std::uint8_t extra_count = 0;
};

ByteVec physical(const PhysicalSpec& s) {
  ByteVec p;
  be(p, 0, 2);
  be(p, 2048, 2);  // outline resolution
  be(p, 1000, 2);  // metrics resolution
  for (std::int16_t v : {std::int16_t{-100}, std::int16_t{-200}, std::int16_t{900}, std::int16_t{800}}) {
    be(p, static_cast<std::uint16_t>(v), 2);
  }
  p.push_back(s.flags);
  if (!(s.flags & 0x04)) be(p, static_cast<std::uint16_t>(s.standard_advance), 2);
  if (s.flags & 0x80) {
    p.push_back(s.extra_count);
    testing::append(p, s.extra_items);
  }
  be(p, 3, 3);  // auxiliary data
  testing::append(p, {1, 2, 3});
  p.push_back(2);  // blue values
  testing::append(p, {0, 0, 0, 0});
  testing::append(p, {0, 0, 0, 0, 0, 0});
  be(p, static_cast<std::uint32_t>(s.chars.size()), 2);
  for (const auto& [code, advance] : s.chars) {
    be(p, code, (s.flags & 0x02) ? 2 : 1);
    if (s.flags & 0x04) be(p, static_cast<std::uint16_t>(advance), 2);
    if (s.flags & 0x08) p.push_back(0);
    be(p, 0, (s.flags & 0x10) ? 2 : 1);
    be(p, 0, (s.flags & 0x20) ? 3 : 2);
  }
  return p;
}

// A file with the given logical fonts (each pointing at the physical font) in
// its directory; `logical_prefix` goes between a logical font's flags and its
// physical font size.
ByteVec pfr_file(const ByteVec& phys, int logical_fonts = 1, std::uint8_t logical_flags = 0,
                 const ByteVec& logical_prefix = {}, bool high_size = false) {
  ByteVec f(58, 0);
  std::memcpy(f.data(), "PFR0", 4);
  f[5] = 4;
  f[6] = 0x0D;
  f[7] = 0x0A;
  f[9] = 58;
  f[13] = 58;  // the logical font directory right after the header
  f[41] = high_size ? 1 : 0;
  const std::size_t logical_size = 12 + 1 + logical_prefix.size() + 5 + (high_size ? 1 : 0);
  const std::size_t directory_size = 2 + 5 * logical_fonts;
  const std::size_t physical_at = 58 + directory_size + logical_size * logical_fonts;
  be(f, logical_fonts, 2);
  for (int i = 0; i < logical_fonts; ++i) {
    be(f, static_cast<std::uint32_t>(logical_size), 2);
    be(f, static_cast<std::uint32_t>(58 + directory_size + logical_size * i), 3);
  }
  for (int i = 0; i < logical_fonts; ++i) {
    f.insert(f.end(), 12, 0);
    f.push_back(logical_flags);
    testing::append(f, logical_prefix);
    be(f, static_cast<std::uint32_t>(phys.size() & 0xFFFF), 2);
    be(f, static_cast<std::uint32_t>(physical_at), 3);
    if (high_size) f.push_back(std::uint8_t(phys.size() >> 16));
  }
  testing::append(f, phys);
  return f;
}

TEST(Pfr, OpensWithMetricsAndCodes) {
  const ByteVec file = pfr_file(physical({}));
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
  EXPECT_EQ(t.names.postscript_name, "PFR");
  EXPECT_EQ(face->size_metrics.y_ppem, 12);
}

TEST(Pfr, StandardAdvanceAndKerning) {
  PhysicalSpec s;
  s.flags = 0x80;  // not proportional, extra items
  s.extra_count = 2;
  // A kerning item (type 4): one pair 0x41 0x56 with adjustment byte 0xF0
  // under base -300; then an item of another type, skipped.
  s.extra_items = {6, 4, 1, 0xFE, 0xD4, 0, 0x41, 0x56};
  s.extra_items.insert(s.extra_items.end(), {0xF0, 2, 9, 7, 7});
  s.extra_items[0] = 7;
  const auto face = open_pfr_face(Bytes(pfr_file(physical(s))), 0, 12.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->pfr->advances, (std::vector<std::int32_t>{500, 500, 500}));
  EXPECT_EQ(face->parsed_tables->maxp.num_glyphs, 4);
  EXPECT_EQ(face->pfr->kerning_pairs, (std::vector<PfrKerningPair>{{-60, 0x41, 0x56}}));
}

TEST(Pfr, LogicalFontsAndTheirParts) {
  const ByteVec phys = physical({});
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 2)), 1, 12.0f).has_value());
  EXPECT_EQ(open_pfr_face(Bytes(pfr_file(phys, 2)), 2, 12.0f).error(),
            FontError::invalid_argument("PFR face index out of range"));
  // A stroke part with miter joins: one thickness byte and three miter bytes;
  // with the two-byte bit, two thickness bytes. A bold part and extra items.
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x04, {9, 1, 2, 3})), 0, 12.0f).has_value());
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x0C, {9, 9, 1, 2, 3})), 0, 12.0f).has_value());
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x05, {9})), 0, 12.0f).has_value());
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(phys, 1, 0x30 | 0x40, {7, 7, 1, 2, 0, 5, 5})), 0, 12.0f).has_value());
  // Byte 41: a three-byte physical font size (0x00 0x40, high byte 0x01).
  ByteVec big = physical({});
  big.resize(65600, 0);
  EXPECT_TRUE(open_pfr_face(Bytes(pfr_file(big, 1, 0, {}, true)), 0, 12.0f).has_value());
}

TEST(Pfr, Faults) {
  auto table = [](const char* t) { return FontError::invalid_font_table(t); };
  const ByteVec good = pfr_file(physical({}));
  struct Case {
    ByteVec file;
    FontError error;
  };
  ByteVec short_header(good.begin(), good.begin() + 57);
  ByteVec version = good;
  version[5] = 5;
  ByteVec directory = good;
  directory[13] = 0xFF;
  directory[12] = 0xFF;
  ByteVec entry = good;
  entry[58 + 3] = 0xFF;  // the logical font's offset
  PhysicalSpec past;
  ByteVec past_bytes = physical(past);
  ByteVec cut = pfr_file(ByteVec(past_bytes.begin(), past_bytes.end() - 1));
  PhysicalSpec none;
  none.chars.clear();
  PhysicalSpec bad_kern;
  bad_kern.flags = 0x84;
  bad_kern.extra_count = 1;
  bad_kern.extra_items = {3, 4, 1, 0, 0};
  PhysicalSpec bad_pair;
  bad_pair.flags = 0x84;
  bad_pair.extra_count = 1;
  bad_pair.extra_items = {5, 4, 1, 0, 0, 0, 0x41};
  ByteVec zero_res = physical({});
  zero_res[2] = zero_res[3] = 0;
  const Case cases[] = {
      {short_header, FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
      {version, FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
      {directory, table("truncated PFR logical directory")},
      {entry, table("PFR logical font outside stream")},
      {cut, table("truncated PFR character descriptor")},
      {pfr_file(physical(none)), table("PFR physical font has no characters")},
      {pfr_file(physical(bad_kern)), table("truncated PFR kerning item")},
      {pfr_file(physical(bad_pair)), table("truncated PFR kerning pair")},
      {pfr_file(zero_res), table("invalid zero PFR resolution")},
      {pfr_file(ByteVec(14, 1)), table("truncated PFR physical font")},
      {pfr_file(physical({}), 1, 0x40, {1, 9, 0}), table("PFR extra item outside table")},
  };
  for (const Case& c : cases) EXPECT_EQ(open_pfr_face(Bytes(c.file), 0, 12.0f).error(), c.error) << c.error.display();
  PhysicalSpec huge;
  huge.chars.clear();
  for (int i = 0; i < 65535; ++i) huge.chars.emplace_back(static_cast<std::uint16_t>(i), std::int16_t{1});
  EXPECT_EQ(open_pfr_face(Bytes(pfr_file(physical(huge), 1, 0, {}, true)), 0, 12.0f).error(),
            FontError::invalid_truetype_font("too many PFR glyphs"));
}

}  // namespace
}  // namespace mavrel::fontengine
