/*
 * Feeds hand-built table bytes to the parsers of the smaller font tables and compares the decoded
 * values or the error text. ByteWriter chains append big-endian fields in table order, so the
 * sizes written so far give the offset of the next field. Tests then lengthen, cut or overwrite
 * the same buffer and parse it again to reach an edge case. parse_vmtx takes a table directory and
 * the file rather than bare bytes, so its test first wraps the data with build_sfnt and
 * read_offset_table. Some short inputs give defaults or fewer items and others an error; the
 * expectations fix which.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fontengine/tt/bdf_table.hpp"
#include "fontengine/tt/cvt.hpp"
#include "fontengine/tt/gasp.hpp"
#include "fontengine/tt/hdmx.hpp"
#include "fontengine/tt/kern.hpp"
#include "fontengine/tt/maxp.hpp"
#include "fontengine/tt/os2.hpp"
#include "fontengine/tt/svg.hpp"
#include "fontengine/tt/vmtx.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

TEST(Os2Table, LaterFieldsByLengthAlone) {
  // 77 bytes stop one short of the end of usWinDescent, which fails the parse.
  EXPECT_FALSE(parse_os2(std::vector<std::uint8_t>(77, 0)).has_value());
  ByteWriter w;
  // fsSelection lands at byte 62 and the typographic values start at 68, for 78 bytes in this
  // line. The version stays 0 throughout, yet later fields are read once their bytes are present.
  w.u16(0).i16(500).zeros(58).u16(0x80).zeros(4).i16(800).i16(-200).i16(90).u16(900).u16(300);
  w.u32(0x11223344).u32(0x55667788);
  ASSERT_EQ(w.size(), 86u);
  auto os2 = parse_os2(w.b);
  ASSERT_TRUE(os2.has_value());
  EXPECT_EQ(os2->xAvgCharWidth, 500);
  EXPECT_EQ(os2->fsSelection, 0x80);
  EXPECT_EQ(os2->sTypoLineGap, 90);
  EXPECT_EQ(os2->usWinDescent, 300);
  EXPECT_EQ(os2->ulCodePageRange1, 0x11223344u);
  EXPECT_EQ(os2->ulCodePageRange2, 0x55667788u);
  EXPECT_EQ(os2->sxHeight, 0);
  // Growing the table from 86 to 90 bytes brings in the two heights; usDefaultChar would start at
  // 90 and stays 0.
  w.i16(456).i16(700);
  os2 = parse_os2(w.b);
  EXPECT_EQ(os2->sxHeight, 456);
  EXPECT_EQ(os2->sCapHeight, 700);
  EXPECT_EQ(os2->usDefaultChar, 0);
}

TEST(MaxpTable, Versions) {
  // Five bytes cannot hold the version and the glyph count, and the result is a default
  // MaxpValues, not an error.
  EXPECT_EQ(parse_maxp(std::vector<std::uint8_t>(5, 0)).value(), MaxpValues{});
  auto m = parse_maxp(ByteWriter().u32(0x00005000).u16(42).b);
  EXPECT_EQ(m->num_glyphs, 42);
  EXPECT_EQ(m->max_points, 0);
  ByteWriter v1;
  // Fourteen 16-bit fields follow the four-byte version: 4 + 28 = 32 bytes. Leaving one out would
  // shift the fields after it.
  v1.u32(0x00010000).u16(7).u16(100).u16(10).u16(0).u16(0).u16(2).u16(30).u16(40).u16(10).u16(5).u16(600)
      .u16(0).u16(0).u16(3);
  ASSERT_EQ(v1.size(), 32u);
  m = parse_maxp(v1.b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->num_glyphs, 7);
  EXPECT_EQ(m->max_points, 100);
  EXPECT_EQ(m->max_twilight_points, 30);
  EXPECT_EQ(m->max_storage, 40);
  EXPECT_EQ(m->max_function_defs, 64);  // 10 is raised to 64
  EXPECT_EQ(m->max_instruction_defs, 5);
  EXPECT_EQ(m->max_stack_elements, 600);
  EXPECT_EQ(m->max_component_depth, 3);
  std::vector<std::uint8_t> short_v1(v1.b.begin(), v1.b.end() - 1);
  EXPECT_EQ(parse_maxp(short_v1).error().display(),
            "Invalid TrueType font: maxp version 1 table too short (need 32 bytes)");
}

// A format 0 kern subtable of pairs with the given coverage.
std::vector<std::uint8_t> kern_subtable(const std::vector<std::array<int, 3>>& pairs, std::uint16_t coverage = 1) {
  ByteWriter w;
  // The length covers the 14 header bytes and six per pair, so two pairs give 26. The three search
  // fields are 0, and the pairs must be found without them.
  w.u16(0).u16(14 + 6 * static_cast<std::uint32_t>(pairs.size())).u16(coverage).u16(static_cast<std::uint32_t>(pairs.size()))
      .u16(0).u16(0).u16(0);
  for (const auto& p : pairs) w.u16(p[0]).u16(p[1]).i16(p[2]);
  return w.b;
}

TEST(KernTable, SubtablesSortingAndDuplicates) {
  ByteWriter w;
  // The pair (5, 9) occurs three times. Coverage 3 sets the minimum bit, so the value 20 is left
  // out; of the two remaining values the earlier, -10, wins over 30.
  w.u16(0).u16(3).bytes(kern_subtable({{5, 9, -10}, {1, 2, 3}})).bytes(kern_subtable({{5, 9, 20}}, 0x0003))
      .bytes(kern_subtable({{5, 9, 30}, {0, 7, -1}}));
  auto k = parse_kern(w.b);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->pairs, (std::vector<KernPair>{{0, 7, -1}, {1, 2, 3}, {5, 9, -10}}));
  EXPECT_EQ(kern_pair_value(*k, 5, 9), -10);
  // Left and right are not interchangeable, and an absent pair has the value 0.
  EXPECT_EQ(kern_pair_value(*k, 9, 5), 0);
  // A subtable whose length field is 14 ends the walk.
  ByteWriter stop;
  auto first = kern_subtable({{1, 1, 1}});
  // Byte 3 is the low byte of the length, which was 14 + 6 = 20. The subtable's own pair is lost
  // as well as the next subtable.
  first[3] = 14;
  stop.u16(0).u16(2).bytes(first).bytes(kern_subtable({{2, 2, 2}}));
  EXPECT_TRUE(parse_kern(stop.b)->pairs.empty());
  EXPECT_FALSE(parse_kern(std::vector<std::uint8_t>(3, 0)).has_value());
  EXPECT_TRUE(parse_kern(ByteWriter().u16(0).u16(0).b)->pairs.empty());
  // Pairs that run past the table are not read.
  auto cut = w.b;
  // Keeps the table header, the subtable header, one pair and half of the second, while the pair
  // count still says 2.
  cut.resize(4 + 14 + 6 + 3);
  EXPECT_EQ(parse_kern(cut)->pairs.size(), 1u);
}

TEST(KernTable, LongListsSortStably) {
  std::vector<KernPair> pairs;
  // The 30 entries share 15 keys, two entries to a key, and the value tells them apart: 30 and 15
  // both have key (0, 0), and 30 must stay first.
  for (int i = 30; i > 0; --i) pairs.push_back({static_cast<std::uint16_t>(i % 3), static_cast<std::uint16_t>(i % 5), static_cast<std::int16_t>(i)});
  std::vector<KernPair> expected = pairs;
  std::stable_sort(expected.begin(), expected.end(), [](const KernPair& a, const KernPair& b) {
    return std::pair(a.left, a.right) < std::pair(b.left, b.right);
  });
  sort_kern_pairs(pairs);
  EXPECT_EQ(pairs, expected);
}

TEST(GaspTable, VersionsAndRanges) {
  auto g = parse_gasp(ByteWriter().u16(1).u16(2).u16(8).u16(2).u16(0xFFFF).u16(15).b);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->version, 1);
  EXPECT_EQ(g->ranges, (std::vector<GaspRange>{{8, 2}, {0xFFFF, 15}}));
  EXPECT_EQ(parse_gasp(ByteWriter().u16(2).u16(0).b).error().display(),
            "Invalid TrueType font: unsupported gasp table version 2");
  // Two ranges are claimed but four of their eight bytes are present.
  EXPECT_EQ(parse_gasp(ByteWriter().u16(0).u16(2).u16(8).u16(2).b).error().display(),
            "Invalid TrueType font: gasp ranges truncated");
  EXPECT_EQ(parse_gasp(std::vector<std::uint8_t>(3, 0)).error().display(), "Invalid TrueType font: gasp table too short");
}

TEST(VerticalMetrics, HeaderAndMetrics) {
  EXPECT_EQ(parse_vhea(std::vector<std::uint8_t>(30, 0)).error().display(),
            "Invalid TrueType font: vhea table too short (need 36 bytes)");
  auto vhea = parse_vhea(ByteWriter().zeros(10).u16(1200).zeros(22).u16(2).b);
  EXPECT_EQ(vhea->advance_height_max, 1200);
  EXPECT_EQ(vhea->num_long_ver_metrics, 2);
  // Two long metrics of four bytes, then a lone bearing for the third glyph: ten bytes.
  const auto vmtx = ByteWriter().u16(1000).i16(50).u16(1100).i16(60).i16(70).b;
  const auto file = testing::build_sfnt(std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{{"vmtx", vmtx}});
  const TableDirectory dir = *read_offset_table(file, 0);
  auto v = parse_vmtx(dir, file, 3, 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->long_metrics, (std::vector<LongVerMetric>{{1000, 50}, {1100, 60}}));
  EXPECT_EQ(v->top_side_bearings, (std::vector<std::int16_t>{70}));
  // No long metrics, more long metrics than glyphs, and four glyphs needing 12 of the 10 bytes:
  // these give an empty result, whereas a missing table is an error.
  for (auto [glyphs, longs] : {std::pair{3, 0}, std::pair{3, 4}, std::pair{4, 2}}) {
    v = parse_vmtx(dir, file, static_cast<std::uint16_t>(glyphs), static_cast<std::uint16_t>(longs));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->long_metrics.empty() && v->top_side_bearings.empty());
  }
  const auto other = testing::build_sfnt(std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{{"vhea", vmtx}});
  EXPECT_FALSE(parse_vmtx(*read_offset_table(other, 0), other, 3, 2).has_value());
}

TEST(HdmxTable, RecordsSortedStably) {
  // Three glyphs: records of (3 + 2) rounded up to 8 bytes.
  ByteWriter w;
  w.u16(0).u16(3).u32(8);
  // A record is the pixel size, the maximum width, one width per glyph and padding.
  w.u8(12).u8(9).u8(1).u8(2).u8(3).zeros(3);
  w.u8(9).u8(9).u8(4).u8(5).u8(6).zeros(3);
  w.u8(12).u8(9).u8(7).u8(8).u8(9).zeros(3);
  auto h = parse_hdmx(w.b, 3);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->records.size(), 3u);
  EXPECT_EQ(h->records[0].pixel_size, 9);
  EXPECT_EQ(h->records[1].widths, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(h->records[2].widths, (std::vector<std::uint8_t>{7, 8, 9}));
  // The last record keeps four of its eight bytes and is dropped whole.
  std::vector<std::uint8_t> fewer(w.b.begin(), w.b.end() - 4);
  EXPECT_EQ(parse_hdmx(fewer, 3)->records.size(), 2u);
  ByteWriter big = w;
  big.put_u32(4, 0xFFFF0008);  // the low 16 bits of a huge size
  EXPECT_EQ(parse_hdmx(big.b, 3)->records.size(), 3u);
  // Seven glyphs need at least 9 bytes per record, which the stated 8 cannot hold.
  EXPECT_EQ(parse_hdmx(w.b, 7).error().display(), "Invalid TrueType font: hdmx record size mismatch");
  ByteWriter zero = w;
  zero.put_u16(2, 0);
  EXPECT_EQ(parse_hdmx(zero.b, 3).error().display(), "Invalid TrueType font: hdmx record count out of range");
  EXPECT_EQ(parse_hdmx(std::vector<std::uint8_t>(7, 0), 3).error().display(), "Invalid TrueType font: hdmx table too short");
}

TEST(CvtTable, ValuesAreTimes64) {
  // 0xFFFE is -2 as a signed value, and -2 * 64 = -128.
  EXPECT_EQ(parse_cvt(std::vector<std::uint8_t>{0xFF, 0xFE})->values, (std::vector<std::int32_t>{-128}));
  EXPECT_TRUE(parse_cvt({})->values.empty());
  EXPECT_EQ(parse_cvt(std::vector<std::uint8_t>(3, 0)).error().display(),
            "Invalid TrueType font: cvt: table length must be even");
}

// Builds an SVG table in which document i covers glyphs 2i and 2i + 1. Short results are padded to
// 24 bytes, since the parser refuses 23.
std::vector<std::uint8_t> svg_table(const std::vector<std::vector<std::uint8_t>>& docs) {
  ByteWriter w;
  w.u16(0).u32(10).u32(0);
  const std::uint32_t n = static_cast<std::uint32_t>(docs.size());
  w.u16(n);
  // Document offsets count from the list at byte 10, not from the table start; with two documents
  // the first is at 2 + 24 = 26.
  std::uint32_t off = 2 + 12 * n;
  for (std::uint32_t i = 0; i < n; ++i) {
    w.u16(i * 2).u16(i * 2 + 1).u32(off).u32(static_cast<std::uint32_t>(docs[i].size()));
    off += static_cast<std::uint32_t>(docs[i].size());
  }
  for (const auto& d : docs) w.bytes(d);
  while (w.size() < 24) w.u8(0);
  return w.b;
}

TEST(SvgTable, DocumentsAndRefusals) {
  const std::vector<std::uint8_t> doc{'<', 's', 'v', 'g', '/', '>'};
  auto s = parse_svg(svg_table({doc, {'x'}}));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_EQ(s->documents.size(), 2u);
  EXPECT_EQ(s->documents[0].document, doc);
  EXPECT_EQ(s->documents[1].start_glyph, 2);
  EXPECT_EQ(s->documents[1].end_glyph, 3);
  std::vector<std::vector<std::uint8_t>> ten(10, doc);
  // These bytes open a gzip stream; one such document fails the whole table.
  ten[4] = {0x1F, 0x8B, 0x08, 0x00};
  EXPECT_EQ(parse_svg(svg_table(ten)).error().display(), "Invalid TrueType font: SVG: gzip-compressed document unsupported");
  auto past = svg_table({doc});
  // Byte 23 is the low byte of the first document's length, raised from 6 to 200 in a 30-byte
  // table.
  past[10 + 2 + 8 + 3] = 200;
  EXPECT_EQ(parse_svg(past).error().display(), "Invalid TrueType font: SVG: invalid table");
  EXPECT_EQ(parse_svg(std::vector<std::uint8_t>(23, 0)).error().display(), "Invalid TrueType font: SVG: invalid table");
  EXPECT_TRUE(parse_svg(svg_table({}))->documents.empty());
}

TEST(BdfPropertyTable, KeptItemsAndFailures) {
  // One strike of 13 ppem with three items: an atom, an integer (0x12) and
  // an item without bit 4 (skipped), then the string table.
  ByteWriter w;
  // The string table offset is the 8-byte header, the 4-byte strike header and three 10-byte
  // items: 42.
  w.u16(1).u16(1).u32(8 + 4 + 30).u16(13).u16(3);
  // Strings run to the next zero byte, and none follows "FOUNDRY", so the name at 0 reads on as
  // "FOUNDRYMavrel".
  w.u32(0).u16(0x10).u32(7);    // "FOUNDRY" = atom at 7 ("Mavrel")
  w.u32(14).u16(0x12).u32(10);  // "SIZE" = 10
  w.u32(19).u16(0x02).u32(5);   // "X" skipped
  w.bytes({'F', 'O', 'U', 'N', 'D', 'R', 'Y', 'M', 'a', 'v', 'r', 'e', 'l', 0, 'S', 'I', 'Z', 'E', 0, 'X', 0});
  // The atom's text runs from offset 7 ("Mavrel").
  auto t = parse_bdf_table(w.b);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->strikes.size(), 1u);
  EXPECT_EQ(t->strikes[0].ppem, 13);
  ASSERT_EQ(t->strikes[0].properties.size(), 2u);
  EXPECT_EQ(t->strikes[0].properties[0], (BdfProperty{"FOUNDRYMavrel", BdfAtom{"Mavrel"}}));
  EXPECT_EQ(t->strikes[0].properties[1], (BdfProperty{"SIZE", BdfInteger{10}}));
  // A name that is not UTF-8 fails the whole table, kept item or not.
  auto bad = w.b;
  // The second byte from the end is the 'X' that names the skipped item.
  bad[bad.size() - 2] = 0xFF;
  EXPECT_FALSE(parse_bdf_table(bad).has_value());
  auto v2 = w.b;
  v2[1] = 2;
  EXPECT_FALSE(parse_bdf_table(v2).has_value());
  EXPECT_TRUE(parse_bdf_table(ByteWriter().u16(1).u16(0).u32(8).u8(0).b)->strikes.empty());
}

}  // namespace
}  // namespace mavrel::fontengine
