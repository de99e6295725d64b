/*
 * Builds cmap tables byte by byte, parses them with parse_cmap and checks the decoded records, the
 * glyph lookups and the logged warnings. The format builders each return one subtable, and cmap_of
 * puts a header and encoding records in front of them. A fault in the table's own header makes the
 * parse fail, whereas a bad subtable only costs its record and leaves one warning. Those warnings
 * reach the tests through a shared static list, filled while a CmapLogCapture is alive, so the
 * capture must exist before the parse under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fontengine/tt/cmap.hpp"
#include "sfnt_builder.hpp"
#include "support/log.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

// The list lives in a function-local static because the sink is a plain function with no object to
// write to. It keeps its lines after a capture ends.
std::vector<std::string>& cmap_log() {
  static std::vector<std::string> lines;
  return lines;
}

// Lines from other targets or at other levels are dropped, so the exact counts in the tests hold.
// The message is copied into a string because the view need not outlive the call.
void cmap_sink(std::string_view target, support::LogLevel level, std::string_view message) {
  if (level == support::LogLevel::Warn && target.find("cmap") != std::string_view::npos) {
    cmap_log().emplace_back(message);
  }
}

// Captures the cmap warnings of one parse.
struct CmapLogCapture {
  // Clears before installing the sink, so lines left by an earlier capture can't be counted.
  CmapLogCapture() {
    cmap_log().clear();
    support::set_log_sink(cmap_sink, support::LogLevel::Warn);
  }
  // Removes the sink instead of restoring an earlier one, so captures must not be nested: the end
  // of an inner one would silence the outer.
  ~CmapLogCapture() { support::set_log_sink(nullptr, support::LogLevel::Off); }
};

// A cmap table whose encoding records all point at their own subtable.
std::vector<std::uint8_t> cmap_of(const std::vector<std::pair<std::pair<int, int>, std::vector<std::uint8_t>>>& subs) {
  ByteWriter w;
  w.u16(0).u16(static_cast<std::uint32_t>(subs.size()));
  // The first subtable follows the 4-byte header and the 8-byte records: with two records it
  // starts at 20. The later loop must write the data in this same order or the offsets go wrong.
  std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(subs.size());
  for (const auto& [ids, data] : subs) {
    w.u16(ids.first).u16(ids.second).u32(offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& s : subs) w.bytes(s.second);
  return w.b;
}

// One format 4 segment as raw table values. delta is added modulo 65536, and a nonzero
// range_offset counts bytes from its own slot in the range offset array.
struct Segment {
  std::uint16_t start, end, delta, range_offset;
};

// Lays out the four parallel arrays, end codes first, with a pad word before the start codes. The
// length is 14 header bytes, 2 for the pad, 8 per segment and 2 per glyph, so one segment alone
// takes 24. Nothing is added or sorted: callers supply the terminal 0xFFFF segment themselves, and
// leave it out to provoke that error. Language is fixed at 7.
std::vector<std::uint8_t> format4(const std::vector<Segment>& segs, const std::vector<std::uint16_t>& glyphs = {}) {
  ByteWriter w;
  const std::uint32_t n = static_cast<std::uint32_t>(segs.size());
  w.u16(4).u16(16 + 8 * n + 2 * static_cast<std::uint32_t>(glyphs.size())).u16(7).u16(2 * n).u16(0).u16(0).u16(0);
  for (const Segment& s : segs) w.u16(s.end);
  w.u16(0);
  for (const Segment& s : segs) w.u16(s.start);
  for (const Segment& s : segs) w.u16(s.delta);
  for (const Segment& s : segs) w.u16(s.range_offset);
  for (std::uint16_t g : glyphs) w.u16(g);
  return w.b;
}

// Each group is start code, end code and glyph, after a 16-byte header with language 3. Format 13
// shares this layout, hence the parameter; the groups are written in the order given.
std::vector<std::uint8_t> format12(const std::vector<std::array<std::uint32_t, 3>>& groups, int format = 12) {
  ByteWriter w;
  w.u16(format).u16(0).u32(16 + 12 * static_cast<std::uint32_t>(groups.size())).u32(3)
      .u32(static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) w.u32(g[0]).u32(g[1]).u32(g[2]);
  return w.b;
}

TEST(CmapTable, WholeTableFailures) {
  EXPECT_EQ(parse_cmap(std::vector<std::uint8_t>{0, 0, 0}).error().display(),
            "Invalid TrueType font: cmap table too short");
  EXPECT_EQ(parse_cmap(std::vector<std::uint8_t>(19, 0)).has_value(), true);  // numTables 0
  std::vector<std::uint8_t> two(19, 0);
  // Two records need 4 + 2 * 8 = 20 bytes, one more than the table has.
  two[3] = 2;
  EXPECT_EQ(parse_cmap(two).error().display(), "Invalid TrueType font: cmap: encoding records overflow");
}

TEST(CmapTable, UnsupportedFormatIsLoggedAndSkipped) {
  CmapLogCapture capture;
  // A complete format 0 subtable, 6 header bytes and 256 glyph bytes, so the format alone is the
  // reason for skipping it.
  std::vector<std::uint8_t> f0 = ByteWriter().u16(0).u16(262).u16(0).b;
  f0.resize(262, 0);
  auto t = parse_cmap(cmap_of({{{1, 0}, f0}}));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->records.empty());
  EXPECT_TRUE(t->format4.empty() && t->format6.empty() && t->format12.empty() && t->format13.empty() &&
              t->format14.empty());
  ASSERT_EQ(cmap_log().size(), 1u);
  EXPECT_EQ(cmap_log()[0], "[cmap] unsupported format 0: ignoring charmap record");
}

TEST(CmapTable, BadSubtableIsDroppedAndTheOthersKept) {
  CmapLogCapture capture;
  // The last segment ends at 0xFFFE, one short of the required terminal code.
  const auto bad4 = format4({{0x20, 0xFFFE, 0, 0}});
  const auto good12 = format12({{0x41, 0x5A, 10}});
  auto t = parse_cmap(cmap_of({{{3, 1}, bad4}, {{3, 10}, good12}}));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->records.size(), 1u);
  EXPECT_EQ(t->records[0], (CmapRecord{2, 0, 3, 3, 10, 12}));
  ASSERT_EQ(cmap_log().size(), 1u);
  EXPECT_EQ(cmap_log()[0],
            "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: missing terminal segment");
}

TEST(CmapTable, RecordsSharingOneSubtableGetTwoCopies) {
  ByteWriter w;
  // Both records, (3, 1) and (0, 3), hold offset 20, the first byte after the two records.
  w.u16(0).u16(2).u16(3).u16(1).u32(20).u16(0).u16(3).u32(20);
  w.bytes(format4({{0x41, 0x41, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}}));
  auto t = parse_cmap(w.b);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->records.size(), 2u);
  EXPECT_EQ(t->records[0].index, 0u);
  EXPECT_EQ(t->records[1].index, 1u);
  EXPECT_EQ(t->records[1].platform_id, 0);
  EXPECT_EQ(t->records[0].language, 7u);
  EXPECT_EQ(t->format4.size(), 2u);
  // An encoding record pointing outside the table is skipped without a word.
  CmapLogCapture capture;
  // Byte 16 is the offset field of the second record: 4 for the header, 8 for the first record and
  // 4 for its two ids. The capture starts after the first parse, so it sees this one alone.
  w.put_u32(16, 4000);
  t = parse_cmap(w.b);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->records.size(), 1u);
  EXPECT_TRUE(cmap_log().empty());
}

TEST(CmapFormat4, SubtableChecks) {
  struct Case {
    std::vector<std::uint8_t> sub;
    std::string error;
  };
  // Byte 3 is the low byte of the length field. The subtable really has 24 bytes, so 200 claims
  // more than is there.
  std::vector<std::uint8_t> long_length = format4({{0xFFFF, 0xFFFF, 1, 0}});
  long_length[3] = 200;
  std::vector<std::uint8_t> tiny_length = format4({{0xFFFF, 0xFFFF, 1, 0}});
  tiny_length[3] = 6;
  std::vector<std::uint8_t> zero_segments = format4({{0xFFFF, 0xFFFF, 1, 0}});
  zero_segments[7] = 1;  // segCountX2 1: the odd bit is dropped
  std::vector<std::uint8_t> short_arrays = format4({{0xFFFF, 0xFFFF, 1, 0}});
  // 20 bytes cover the 14-byte header but not the arrays of one segment, which end at 24.
  short_arrays[3] = 20;
  // For the range offsets, the glyph index is range_offset / 2 + (code - start) + segment -
  // segment count. With two segments, offset 2 gives 1 + 0 + 0 - 2 = -1, which is before the glyph
  // array. Offset 4 is its first entry, but code 0x22 then needs entry 2 + 2 + 0 - 2 = 2 of an
  // array holding entries 0 and 1.
  const Case cases[] = {
      {ByteWriter().u16(4).u16(13).zeros(9).b, "cmap format 4: too short"},
      {long_length, "cmap format 4: length exceeds data"},
      {tiny_length, "cmap format 4: too short"},
      {zero_segments, "cmap format 4: zero segments"},
      {short_arrays, "cmap format 4: segment arrays exceed length"},
      {format4({{0x20, 0xFFFE, 0, 0}}), "cmap format 4: missing terminal segment"},
      {format4({{0x30, 0x20, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "cmap format 4: segment end precedes start"},
      {format4({{0x20, 0x21, 0, 2}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "cmap format 4: range offset precedes glyph array"},
      {format4({{0x20, 0x22, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {1, 2}), "cmap format 4: range offset exceeds glyph array"},
  };
  for (const Case& c : cases) {
    CmapLogCapture capture;
    auto t = parse_cmap(cmap_of({{{3, 1}, c.sub}}));
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->format4.empty()) << c.error;
    ASSERT_EQ(cmap_log().size(), 1u) << c.error;
    EXPECT_EQ(cmap_log()[0], "[cmap] format 4 parse failed: Invalid TrueType font: " + c.error);
  }
}

TEST(CmapFormat4, Lookups) {
  // A delta segment, a range-offset segment and the terminal one.
  const auto sub = format4({{0x20, 0x7E, 0xFFE3, 0}, {0x100, 0x102, 5, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {7, 0, 9});
  auto t = parse_cmap(cmap_of({{{3, 1}, sub}}));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->format4.size(), 1u);
  const CmapFormat4& f = t->format4[0];
  EXPECT_EQ(f.glyph_ids, (std::vector<std::uint16_t>{7, 0, 9}));
  // 0x41 + 0xFFE3 = 0x10024, which is cut to 16 bits.
  EXPECT_EQ(cmap4_segment_lookup(f, 0, 0x41), 0x24);
  EXPECT_EQ(cmap4_segment_lookup(f, 0, 0x1C), std::nullopt);  // below the start
  EXPECT_EQ(cmap_lookup(*t, 0x41), 0x24u);
  EXPECT_EQ(cmap_lookup(*t, 0x100), 12u);  // glyph_ids[1 + 0 + 2 - 3] = 7, + 5
  EXPECT_EQ(cmap_lookup(*t, 0x101), std::nullopt);  // a 0 entry maps nothing
  EXPECT_EQ(cmap_lookup(*t, 0x102), 14u);
  EXPECT_EQ(cmap_lookup(*t, 0x90), std::nullopt);  // in segment 1's range search, below its start
  EXPECT_EQ(cmap_lookup(*t, 0xFFFF), 0u);  // the terminal segment's delta 1 wraps to 0
  // The code must not be truncated to 16 bits, or it would find the glyph of 0x41.
  EXPECT_EQ(cmap_lookup(*t, 0x10041), std::nullopt);
  // code + idDelta = 0 mod 65536 is a found glyph 0.
  auto zero = parse_cmap(cmap_of({{{3, 1}, format4({{0x41, 0x41, (0x10000 - 0x41), 0}, {0xFFFF, 0xFFFF, 1, 0}})}}));
  ASSERT_TRUE(zero.has_value());
  // Glyph 0 as a result differs from nullopt: here a segment covers the code and the sum wraps to
  // 0.
  EXPECT_EQ(cmap_lookup(*zero, 0x41), 0u);
}

TEST(CmapFormat12, LookupsScanInOrder) {
  // Out of order: the group starting above the code ends the scan.
  const auto sub = format12({{0x41, 0x5A, 10}, {0x1F600, 0x1F64F, 500}, {0x30, 0x39, 1}});
  // Overlaps the format 12 groups at 0x41, where it would give 0x41 + 100 = 165, so the answer
  // shows which subtable was asked first.
  const auto f4 = format4({{0x30, 0x41, 100, 0}, {0xFFFF, 0xFFFF, 1, 0}});
  auto t = parse_cmap(cmap_of({{{3, 1}, f4}, {{3, 10}, sub}}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(cmap_lookup(*t, 0x1F601), 501u);
  EXPECT_EQ(cmap_lookup(*t, 0x42), 11u);
  EXPECT_EQ(cmap_lookup(*t, 0x41), 10u);           // format 12 answers first
  EXPECT_EQ(cmap_lookup(*t, 0x31), 0x31u + 100);   // no group covers it before the scan ends: format 4
  EXPECT_EQ(cmap_format12_lookup(t->format12[0], 0x31), std::nullopt);
  EXPECT_EQ(cmap_lookup(*t, 0x1F700), std::nullopt);  // above 0xFFFF only format 12 is asked
  const CmapRecord& rec12 = t->records[1];
  // Glyphs count up from the group's start: 10 + (0x5A - 0x41) = 35.
  EXPECT_EQ(cmap_record_lookup(*t, rec12, 0x5A), 35u);
  EXPECT_EQ(parse_cmap(cmap_of({{{3, 10}, std::vector<std::uint8_t>(15, 0)}}))->records.size(), 0u);
}

TEST(CmapFormats6And13, LookupsAndChecks) {
  ByteWriter f6;
  // First code 0x20 with three entries, 5, 0 and 7. The 0 leaves 0x21 unmapped, and 0x1F and 0x23
  // fall just outside the range.
  f6.u16(6).u16(16).u16(0).u16(0x20).u16(3).u16(5).u16(0).u16(7);
  auto t = parse_cmap(cmap_of({{{1, 0}, f6.b}, {{0, 6}, format12({{0x20, 0x7E, 3}, {0x7F, 0x80, 9}}, 13)}}));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->records.size(), 2u);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x20), 5u);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x21), std::nullopt);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x22), 7u);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x23), std::nullopt);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x1F), std::nullopt);
  // Format 13 gives the whole group one glyph; counted as in format 12 this would be 3 + 0x30 =
  // 51.
  EXPECT_EQ(cmap_record_lookup(*t, t->records[1], 0x50), 3u);
  EXPECT_EQ(cmap_record_lookup(*t, t->records[1], 0x80), 9u);
  EXPECT_EQ(cmap_lookup(*t, 0x50), std::nullopt);  // cmap_lookup never asks formats 6 and 13

  CmapLogCapture capture;
  // The second group starts at 0x7E, the last code of the first, and this overlap of one code
  // rejects the subtable.
  auto bad = parse_cmap(cmap_of({{{0, 6}, format12({{0x20, 0x7E, 3}, {0x7E, 0x80, 9}}, 13)}}));
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->format13.empty());
  ASSERT_EQ(cmap_log().size(), 1u);
  EXPECT_EQ(cmap_log()[0],
            "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: invalid or unordered groups");
}

std::vector<std::uint8_t> format14(const std::vector<std::uint32_t>& selectors) {
  ByteWriter w;
  const std::uint32_t n = static_cast<std::uint32_t>(selectors.size());
  // The header takes 10 bytes and each selector record 11, so two selectors put the tables at 32.
  // All the selectors point at the same default and non-default tables.
  const std::uint32_t tables_at = 10 + 11 * n;
  w.u16(14).u32(tables_at + 9 + 9).u32(n);
  for (std::uint32_t s : selectors) w.u24(s).u32(tables_at).u32(tables_at + 9);
  w.u32(1).u24(0x4E00).u8(2).u8(0);  // default: 0x4E00..0x4E02 (a pad byte ends it)
  w.u32(1).u24(0x4E08).u16(42).u16(0);
  return w.b;
}

TEST(CmapFormat14, SelectorsAndOrder) {
  auto t = parse_cmap(cmap_of({{{0, 5}, format14({0xFE00, 0xFE01})}}));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->format14.size(), 1u);
  ASSERT_EQ(t->records.size(), 1u);
  // Format 14 has no language field, so the record carries this marker value.
  EXPECT_EQ(t->records[0].language, 0xFFFFFFFFu);
  const auto& sel = t->format14[0].selectors;
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[1].selector, 0xFE01u);
  EXPECT_TRUE(sel[0].has_default && sel[0].has_non_default);
  EXPECT_EQ(sel[0].default_ranges, (std::vector<UnicodeRange>{{0x4E00, 0x4E02}}));
  EXPECT_EQ(sel[0].non_default, (std::vector<UvsMapping>{{0x4E08, 42}}));
  // A plain lookup carries no variation selector, so even a code in a default range finds nothing.
  EXPECT_EQ(cmap_record_lookup(*t, t->records[0], 0x4E00), std::nullopt);

  // Selectors must rise strictly from above 0: a repeated one and a lone 0 fail with the same
  // message.
  for (const auto& selectors : {std::vector<std::uint32_t>{0xFE00, 0xFE00}, std::vector<std::uint32_t>{0}}) {
    CmapLogCapture capture;
    auto bad = parse_cmap(cmap_of({{{0, 5}, format14(selectors)}}));
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->format14.empty());
    ASSERT_EQ(cmap_log().size(), 1u);
    EXPECT_EQ(cmap_log()[0],
              "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: variation selectors out of order");
  }
}

}  // namespace
}  // namespace mavrel::fontengine
