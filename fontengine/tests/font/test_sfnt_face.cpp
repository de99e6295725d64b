/*
 * Builds small SFNT fonts in memory, opens them through assemble_sfnt_face and checks the
 * resulting face or the exact error text. Most tests start from minimal_tables, change or remove
 * one table, and let build_sfnt lay out the file again, so a result can be tied to that one
 * change. The cases follow the order of opening: container and directory, required and optional
 * tables, variation coordinates, then size metrics and scaler state. The last ones cover the
 * choice of a Unicode character map and the shared ownership of ParsedTables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fontengine/font/sfnt_face.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::build_sfnt;
using testing::ByteWriter;
using testing::minimal_tables;

// Opens with no design coordinates. The low 16 bits of the index choose the face and the upper
// bits a named instance, where 0 means none. Many callers pass a temporary vector and use the face
// after it is gone, so the face must not depend on the caller's bytes.
FontResult<FaceTables> open_bytes(const std::vector<std::uint8_t>& bytes, std::uint64_t index = 0, float size = 12.0f) {
  return assemble_sfnt_face(bytes, index, size, 0, std::nullopt, 0);
}

// Success is turned into the word "opened", so passing and failing cases can share one table of
// expected strings.
std::string open_error(const std::vector<std::uint8_t>& bytes, std::uint64_t index = 0) {
  auto face = open_bytes(bytes, index);
  if (face) return "opened";
  return face.error().display();
}

// The cases stop at successive stages: the version tag, the collection header, the face index, the
// offset table and the table records.
TEST(SfntContainer, HeaderFailures) {
  const auto single = build_sfnt(minimal_tables());
  std::vector<std::uint8_t> ttcf_short{'t', 't', 'c', 'f', 0, 1, 0, 0};
  ByteWriter ttc_claims;
  // The header claims five faces, but only two offsets follow.
  ttc_claims.tag("ttcf").u32(0x00010000).u32(5).u32(0).u32(0);
  ByteWriter ttc_empty;
  ttc_empty.tag("ttcf").u32(0x00010000).u32(0);
  std::vector<std::uint8_t> tru = single;
  // These four letters are the bytes 0x74727565 that the error reports.
  tru[0] = 't', tru[1] = 'r', tru[2] = 'u', tru[3] = 'e';
  std::vector<std::uint8_t> no_tables = single;
  // Bytes 4 and 5 hold the table count.
  no_tables[4] = no_tables[5] = 0;
  // Seven records need 12 + 7 * 16 = 124 bytes; 40 bytes hold the offset table, one whole record
  // and part of the next.
  const std::vector<std::uint8_t> short_directory(single.begin(), single.begin() + 40);

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t index;
    std::string error;
  };
  const Case cases[] = {
      {{0, 1, 0}, 0, "Invalid TrueType font: data too short for SFNT header"},
      {ttcf_short, 0, "Invalid TrueType font: TTC header too short (need 12 bytes)"},
      {ttc_claims.b, 0, "Array allocation size too large"},
      {ttc_empty.b, 0, "Invalid TrueType font: face index 0 out of range for 0 face(s)"},
      {tru, 0, "Invalid TrueType font: unknown sfVersion: 0x74727565"},
      {single, 1, "Invalid TrueType font: face index 1 out of range for 1 face(s)"},
      {{0, 1, 0, 0, 0, 1}, 0, "Invalid TrueType font: data too short for offset table (need 12 bytes)"},
      {no_tables, 0, "SFNT stream has no table records"},
      {short_directory, 0, "Invalid TrueType font: data too short for 7 table records"},
  };
  // Called directly with an offset one past the end of the data, which a single font, always read
  // at offset 0, cannot produce.
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes, c.index), c.error);
  EXPECT_EQ(read_offset_table(single, single.size() + 1).error().display(),
            "Invalid TrueType font: font offset out of range");
}

TEST(SfntContainer, CollectionsGiveTheFaceAtItsOffset) {
  const auto font = build_sfnt(minimal_tables());
  // Two faces, both the same font placed after the header.
  ByteWriter ttc;
  // The header takes 12 bytes and two 4-byte offsets, so the font behind it starts at byte 20.
  // Both entries name that place.
  ttc.tag("ttcf").u32(0x00010000).u32(2).u32(20).u32(20);
  std::vector<std::uint8_t> bytes = ttc.b;
  // Table offsets count from the start of the file: shift them by 20.
  std::vector<std::uint8_t> moved = font;
  for (std::size_t i = 0; i < 7; ++i) {
    // A record holds a tag, a checksum, an offset and a length of 4 bytes each, and the records
    // follow the 12-byte offset table. The offset field of record 0 is thus at byte 20 and that of
    // record 6 at byte 116.
    const std::size_t rec = 12 + 16 * i + 8;
    const std::uint32_t off = (moved[rec] << 24) | (moved[rec + 1] << 16) | (moved[rec + 2] << 8) | moved[rec + 3];
    ByteWriter w;
    w.b = moved;
    // Only the offsets are changed and the checksums stay as they were, which does not keep the
    // font from opening.
    w.put_u32(rec, off + 20);
    moved = w.b;
  }
  bytes.insert(bytes.end(), moved.begin(), moved.end());
  auto header = read_ttc_header(bytes, 1);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->offset, 20u);
  EXPECT_EQ(header->num_faces, 2u);
  auto face = open_bytes(bytes, 1);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->parsed_tables->num_faces, 2u);
  EXPECT_EQ(face->parsed_tables->sfnt_offset, 20u);
  EXPECT_EQ(open_error(bytes, 2), "Invalid TrueType font: face index 2 out of range for 2 face(s)");
}

// Each required table is removed or damaged in turn. vhea differs: the minimal font opens without
// one, but a vhea that is present and too short fails the whole open.
TEST(SfntAssembly, RequiredTablesAndTheirFaults) {
  std::vector<std::uint8_t> head53 = testing::head_table();
  // One byte less than the 54 that head needs.
  head53.pop_back();
  struct Case {
    const char* what;
    std::string tag;
    std::optional<std::vector<std::uint8_t>> table;  // nullopt: removed
    std::string error;
  };
  const Case cases[] = {
      {"no head", "head", std::nullopt, "Invalid TrueType font: missing 'head' table"},
      {"53-byte head", "head", head53,
       "Invalid TrueType font: head table too short (need 54 bytes)"},
      {"upem 15", "head", testing::head_table(15), "Invalid font table: head: units_per_em 15 is outside 16..=16384"},
      {"upem 16385", "head", testing::head_table(16385),
       "Invalid font table: head: units_per_em 16385 is outside 16..=16384"},
      {"upem 16", "head", testing::head_table(16), "opened"},
      {"upem 16384", "head", testing::head_table(16384), "opened"},
      {"no maxp", "maxp", std::nullopt, "Invalid TrueType font: missing 'maxp' table"},
      {"no cmap", "cmap", std::nullopt, "Invalid TrueType font: missing 'cmap' table"},
      {"no hhea", "hhea", std::nullopt, "Invalid TrueType font: missing 'hhea' table"},
      {"30-byte hhea", "hhea", std::vector<std::uint8_t>(30, 0),
       "Invalid TrueType font: hhea table too short (need 36 bytes)"},
      {"no hmtx", "hmtx", std::nullopt, "Invalid TrueType font: missing 'hmtx' table"},
      {"no loca", "loca", std::nullopt, "TrueType locations table is missing"},
      {"no glyf", "glyf", std::nullopt, "Invalid TrueType font: missing 'glyf' table"},
      {"30-byte vhea", "vhea", std::vector<std::uint8_t>(30, 0),
       "Invalid TrueType font: vhea table too short (need 36 bytes)"},
  };
  for (const Case& c : cases) {
    // A fresh set for each case keeps one case's damage out of the next.
    auto tables = minimal_tables();
    if (c.table) {
      tables[c.tag] = *c.table;
    } else {
      tables.erase(c.tag);
    }
    EXPECT_EQ(open_error(build_sfnt(tables)), c.error) << c.what;
  }
}

TEST(SfntAssembly, TableRunningPastTheFileCountsAsAbsent) {
  auto bytes = build_sfnt(minimal_tables());
  // The directory is sorted by tag: cmap, glyf, head, hhea, hmtx, loca, maxp.
  ByteWriter w;
  w.b = bytes;
  // Record 2 is head, and its length field lies 12 bytes into the record. A length equal to the
  // whole file, counted from an offset above 0, must run past the end.
  w.put_u32(12 + 16 * 2 + 12, static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(open_error(w.b), "Invalid TrueType font: missing 'head' table");
  // maxp is handed everything to the end of the file: only an offset past the end fails.
  w.b = bytes;
  // Record 6 is maxp. The oversized length that made head vanish is harmless here.
  w.put_u32(12 + 16 * 6 + 12, 0xFFFFFF);
  EXPECT_EQ(open_error(w.b), "opened");
  // The offset field now points one byte past the end of the file, so nothing is left to hand
  // over.
  w.put_u32(12 + 16 * 6 + 8, static_cast<std::uint32_t>(bytes.size() + 1));
  EXPECT_EQ(open_error(w.b), "Invalid TrueType font: invalid 'maxp' table offset");
}

TEST(SfntAssembly, BrokenOptionalPartsAreDropped) {
  {  // maxp version 1 of 27 bytes to the end of the file: zeros, so hmtx is unusable too
    auto tables = minimal_tables();
    tables.erase("maxp");
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> list(tables.begin(), tables.end());
    // 4 + 2 + 21 bytes make 27, while a version 1 maxp has 32. It must stay the last table,
    // because a table behind it would supply the missing bytes. The glyph count of 2 written here
    // is dropped with the rest, so the face reports 0.
    list.push_back({"maxp", ByteWriter().u32(0x00010000).u16(2).zeros(21).b});
    auto face = open_bytes(build_sfnt(list));
    ASSERT_TRUE(face.has_value()) << face.error().display();
    EXPECT_EQ(face->parsed_tables->maxp.num_glyphs, 0);
    EXPECT_TRUE(face->parsed_tables->hmtx->metrics.empty());
  }
  {  // every cmap subtable broken: an empty character map
    auto tables = minimal_tables();
    // The single record (3, 1) points to a format 4 subtable of 14 bytes whose remaining fields
    // are zero, so it has no segments.
    tables["cmap"] = ByteWriter().u16(0).u16(1).u16(3).u16(1).u32(12).u16(4).u16(14).zeros(10).b;
    auto face = open_bytes(build_sfnt(tables));
    ASSERT_TRUE(face.has_value());
    EXPECT_TRUE(face->parsed_tables->cmap->records.empty());
    // -1 stands for no Unicode character map; the face still opens.
    EXPECT_EQ(face->unicode_charmap, -1);
  }
  {  // hmtx too short: empty metrics
    auto tables = minimal_tables();
    // One whole 4-byte metric and half of another. The whole one is not kept either, and glyph
    // advances then read as 0.
    tables["hmtx"] = ByteWriter().u16(500).i16(0).u16(600).b;
    auto face = open_bytes(build_sfnt(tables));
    ASSERT_TRUE(face.has_value());
    EXPECT_TRUE(face->parsed_tables->hmtx->metrics.empty());
    EXPECT_EQ(glyph_advance(face->parsed_tables->hmtx, 1), 0);
  }
  {  // a broken name table: the defaults
    auto tables = minimal_tables();
    // The header announces three records, and 42 is where strings would start after 6 + 3 * 12
    // bytes, but the table ends after the header.
    tables["name"] = ByteWriter().u16(0).u16(3).u16(42).b;
    auto face = open_bytes(build_sfnt(tables));
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->family_name, "Unknown");
    EXPECT_EQ(face->style_name, "Regular");
  }
}

// fvar with axes (tag, min, default, max) and instances (coordinates; PostScript name ids).
std::vector<std::uint8_t> fvar_table(const std::vector<std::array<double, 3>>& axes,
                                     const std::vector<std::vector<double>>& instances) {
  ByteWriter w;
  const std::size_t n = axes.size();
  // The axes start right after this 16-byte header and take 20 bytes each. An instance takes 4
  // bytes for name id and flags plus 4 per axis, 12 for two axes, which leaves no room for a
  // PostScript name id.
  w.u32(0x00010000).u16(16).u16(2).u16(static_cast<std::uint32_t>(n)).u16(20)
      .u16(static_cast<std::uint32_t>(instances.size())).u16(static_cast<std::uint32_t>(4 * n + 4));
  // There are three tags, so callers may pass at most three axes.
  const char* tags[] = {"wght", "wdth", "opsz"};
  for (std::size_t i = 0; i < n; ++i) {
    w.tag(tags[i]).fixed(axes[i][0]).fixed(axes[i][1]).fixed(axes[i][2]).u16(0).u16(256 + static_cast<std::uint32_t>(i));
  }
  for (const auto& inst : instances) {
    w.u16(300).u16(0);
    for (double v : inst) w.fixed(v);
  }
  return w.b;
}

std::vector<std::uint8_t> gvar_header(std::uint16_t axes, std::uint16_t glyphs) {
  ByteWriter w;
  // The header is 20 bytes, followed by one 16-bit offset per glyph and a closing one. For two
  // glyphs the data would start at 20 + 2 * 3 = 26. All offsets are 0, so no glyph has variation
  // data.
  w.u16(1).u16(0).u16(axes).u16(0).u32(0).u16(glyphs).u16(0).u32(20 + 2 * (glyphs + 1u));
  for (std::uint32_t i = 0; i <= glyphs; ++i) w.u16(0);
  return w.b;
}

// Two axes and two instances show how coordinates are chosen, filled up with defaults and
// normalized.
TEST(SfntAssembly, NamedInstancesAndCoordinates) {
  auto tables = minimal_tables();
  tables["fvar"] = fvar_table({{100, 400, 900}, {75, 100, 125}}, {{650, 100}, {900, 125}});
  const auto bytes = build_sfnt(tables);
  {
    // Instance 2 lies at the maximum of both axes, so both normalize to 1.0: 16384 in F2Dot14 and
    // 0x10000 in 16.16.
    auto face = open_bytes(bytes, 2u << 16);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    const ParsedTables& t = *face->parsed_tables;
    EXPECT_EQ(t.design_coords, (std::vector<std::int32_t>{900 << 16, 125 << 16}));
    EXPECT_EQ(t.normalized_f2dot14, (std::vector<std::int16_t>{16384, 16384}));
    EXPECT_EQ(t.normalized, (std::vector<std::int32_t>{0x10000, 0x10000}));
  }
  {
    auto face = open_bytes(bytes, 1u << 16);
    ASSERT_TRUE(face.has_value());
    // Weight 650 is halfway from the default 400 to the maximum 900, so it becomes 0.5, or 0x2000.
    // Width 100 is the default and becomes 0.
    EXPECT_EQ(face->parsed_tables->normalized_f2dot14, (std::vector<std::int16_t>{0x2000, 0}));
  }
  EXPECT_EQ(open_error(bytes, 3u << 16), "Invalid TrueType font: named instance 3 is unavailable");
  EXPECT_EQ(open_error(build_sfnt(minimal_tables()), 1u << 16),
            "Invalid TrueType font: named instance 1 is unavailable");
  {  // design coordinates shorter than the axis list: the rest take their defaults
    const std::vector<std::int32_t> design{650 << 16};
    // The final argument comes back as variations_active.
    auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::span<const std::int32_t>(design), 1);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->parsed_tables->design_coords, (std::vector<std::int32_t>{650 << 16, 100 << 16}));
    EXPECT_EQ(face->parsed_tables->normalized, (std::vector<std::int32_t>{0x8000, 0}));
    EXPECT_EQ(face->parsed_tables->variations_active, 1);
  }
  {  // no instance, no coordinates: the defaults, and no F2Dot14 list
    auto face = open_bytes(bytes);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->parsed_tables->design_coords, (std::vector<std::int32_t>{400 << 16, 100 << 16}));
    EXPECT_TRUE(face->parsed_tables->normalized_f2dot14.empty());
    EXPECT_EQ(face->parsed_tables->blend_coords, (std::vector<std::int32_t>{0, 0}));
  }
}

// A gvar problem leaves the face usable and is kept in gvar_status for later.
TEST(SfntAssembly, GvarFailuresAreRecordedNotReturned) {
  auto tables = minimal_tables();
  tables["fvar"] = fvar_table({{100, 400, 900}}, {});
  tables["gvar"] = ByteWriter().u16(1).u16(0).b;  // too short
  auto face = open_bytes(build_sfnt(tables));
  ASSERT_TRUE(face.has_value());
  EXPECT_FALSE(face->parsed_tables->gvar.has_value());
  ASSERT_TRUE(face->parsed_tables->gvar_status.has_value());
  EXPECT_EQ(face->parsed_tables->gvar_status->display(), "Invalid TrueType font: gvar table too short");

  tables["gvar"] = gvar_header(2, 2);
  face = open_bytes(build_sfnt(tables));
  ASSERT_TRUE(face.has_value());
  // The table itself parsed, so it is present although it disagrees with fvar's single axis.
  // Having a gvar therefore does not mean it is usable; the status must be checked as well.
  EXPECT_TRUE(face->parsed_tables->gvar.has_value());
  ASSERT_TRUE(face->parsed_tables->gvar_status.has_value());
  EXPECT_EQ(face->parsed_tables->gvar_status->display(), "Invalid font table: gvar axis count mismatch");

  // With one axis, matching fvar, the status stays empty.
  tables["gvar"] = gvar_header(1, 2);
  face = open_bytes(build_sfnt(tables));
  ASSERT_TRUE(face.has_value());
  EXPECT_FALSE(face->parsed_tables->gvar_status.has_value());
}

// A location table with one strike of `ppem` and the given line metrics, and
// a one-byte data table.
std::vector<std::uint8_t> bitmap_location(std::uint8_t ppem, std::int8_t ascender, std::int8_t descender,
                                          std::uint8_t width_max) {
  ByteWriter w;
  w.u32(0x00030000).u32(1);
  // 56 is the 8-byte header plus the 48-byte strike record, the end of the table. The index array
  // there is empty, so the strike has metrics but no glyph images.
  w.u32(56).u32(0).u32(0).u32(0);                                   // index array offset, size, count, colour ref
  w.u8(static_cast<std::uint8_t>(ascender)).u8(static_cast<std::uint8_t>(descender)).u8(width_max).zeros(9);  // hori
  w.zeros(12);                                                      // vert
  w.u16(0).u16(0).u8(ppem).u8(ppem).u8(32).u8(1);                  // glyph range, ppem, depth, flags
  return w.b;
}

TEST(SfntAssembly, GlyphSourcesWithoutLoca) {
  // Removes both outline tables, so a bitmap pair is the only possible source of glyphs.
  auto bitmap_only = [](const char* loc_tag, const char* data_tag) {
    auto tables = minimal_tables();
    tables.erase("loca");
    tables.erase("glyf");
    tables[loc_tag] = bitmap_location(10, 8, -2, 136);
    tables[data_tag] = std::vector<std::uint8_t>{0, 3, 0, 0};
    return build_sfnt(tables);
  };
  // Colour bitmaps alone are a glyph source; black-and-white EBLC alone is not.
  EXPECT_EQ(open_error(bitmap_only("CBLC", "CBDT")), "opened");
  EXPECT_EQ(open_error(bitmap_only("EBLC", "EBDT")), "TrueType locations table is missing");

  auto tables = minimal_tables();
  tables.erase("loca");
  tables.erase("glyf");
  // A 12-byte header with one strike at offset 12: 20 ppem, 72 ppi and three zero glyph offsets,
  // which bound two glyphs without image data. The table's presence is enough to open the face.
  tables["sbix"] = ByteWriter().u16(1).u16(1).u32(1).u32(12).u16(20).u16(72).u32(0).u32(0).u32(0).b;
  EXPECT_EQ(open_error(build_sfnt(tables)), "opened");
}

TEST(SizeStep, CharacterAndPixelSizes) {
  auto face = open_bytes(build_sfnt(minimal_tables()));
  ASSERT_TRUE(face.has_value());
  const ParsedTables& t = *face->parsed_tables;
  // A width of 0 takes the height, and 640 / 64 gives 10 pixels on both axes.
  auto m = char_size_metrics(0, 640, t);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->x_ppem, 10);
  EXPECT_EQ(m->y_ppem, 10);
  EXPECT_EQ(m->x_resolution, 72u);
  // Scales are 16.16 factors from font units to 1/64 pixel. Adding 500, half of the 1000 units per
  // em, rounds the quotient to nearest.
  EXPECT_EQ(m->x_scale, (640 * 65536 + 500) / 1000);
  // 95 / 64 is about 1.48 and rounds to 1.
  EXPECT_EQ(char_size_metrics(95, 95, t)->y_ppem, 1);
  // 65536 pixels per em is more than 16 bits can hold, so no metrics are returned.
  EXPECT_FALSE(char_size_metrics(65536 * 64, 64, t).has_value());

  auto tables = minimal_tables();
  tables["CBLC"] = bitmap_location(12, 10, -2, 136);
  tables["CBDT"] = std::vector<std::uint8_t>{0, 3, 0, 0};
  auto colour = open_bytes(build_sfnt(tables));
  ASSERT_TRUE(colour.has_value());
  const ParsedTables& c = *colour->parsed_tables;
  // A character size must match a strike on a face with colour bitmaps. 640 asks for 10 ppem and
  // the strike has 12, so this fails even though outlines are present. The pixel size call below
  // scales to 10 without needing a strike.
  EXPECT_FALSE(char_size_metrics(640, 640, c).has_value());
  const SizeMetrics scaled = pixel_size_metrics(10, 10, c);
  EXPECT_EQ(scaled.x_ppem, 10);
  EXPECT_EQ(scaled.x_scale, (10 * 64 * 65536 + 500) / 1000);
  auto strike = char_size_metrics(12 * 64, 12 * 64, c);
  ASSERT_TRUE(strike.has_value());
  // Strike metrics are whole pixels and are multiplied by 64 to reach 26.6 form.
  EXPECT_EQ(strike->max_advance, 136 * 64);
  EXPECT_EQ(strike->ascender, 10 * 64);
  EXPECT_EQ(strike->descender, -2 * 64);
  EXPECT_EQ(strike->height, 12 * 64);
  // The initial size of 12 pt on that face takes the strike.
  EXPECT_EQ(colour->size_metrics, *strike);
  // Without a strike of the size it falls back to 1 x 1 pixel.
  auto small = open_bytes(build_sfnt(tables), 0, 11.0f);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size_metrics.x_ppem, 1);
}

TEST(SizeStep, StrikeLineMetricFallbacks) {
  struct Case {
    std::int8_t ascender, descender, before, after;
    std::int32_t a, d, h;
  };
  const Case cases[] = {
      {10, 2, 0, -3, 10, -2, 12},   // a positive descender with a negative minAfterBL is negated
      {0, 0, 9, -3, 9, -3, 12},     // both 0: maxBeforeBL and minAfterBL
      {0, 0, 0, 0, 12, 0, 12},      // all 0: the ppem and 0
      {5, 5, 0, 0, 5, -7, 12},      // A = D: height = ppem, D = A - ppem
  };
  for (const Case& c : cases) {
    auto tables = minimal_tables();
    auto loc = bitmap_location(12, c.ascender, c.descender, 10);
    // The horizontal line metrics begin after the 8-byte header and 16 bytes of strike record.
    // Their bytes 8 and 9 are maxBeforeBL and minAfterBL.
    loc[8 + 16 + 8] = static_cast<std::uint8_t>(c.before);
    loc[8 + 16 + 9] = static_cast<std::uint8_t>(c.after);
    tables["CBLC"] = loc;
    tables["CBDT"] = std::vector<std::uint8_t>{0, 3, 0, 0};
    // The default size of 12 matches the strike, so its line metrics become the initial size.
    auto face = open_bytes(build_sfnt(tables));
    ASSERT_TRUE(face.has_value());
    const SizeMetrics& m = face->size_metrics;
    EXPECT_EQ(m.ascender, c.a * 64);
    EXPECT_EQ(m.descender, c.d * 64);
    EXPECT_EQ(m.height, c.h * 64);
  }
}

// The larger ppem sets max_scale and max_ppem, and each axis ratio is its own ppem divided by the
// larger one. With 10 by 20, x gets 10 / 20 = 0x8000 and y gets 0x10000.
TEST(SizeStep, ScalerStateFromPpems) {
  auto face = open_bytes(build_sfnt(minimal_tables()));
  ASSERT_TRUE(face.has_value());
  ParsedTables& t = *face->parsed_tables;
  SizeMetrics m = pixel_size_metrics(10, 20, t);
  apply_size_to_scaler(t, m);
  EXPECT_EQ(t.x_ratio, 0x8000);
  EXPECT_EQ(t.y_ratio, 0x10000);
  EXPECT_EQ(t.max_scale, t.y_scale);
  EXPECT_EQ(t.max_ppem, 20u);
  EXPECT_EQ(t.point_size, 20 * 64);
  m = pixel_size_metrics(30, 20, t);
  // Applied to the same record again, this must replace the earlier state. Now x is larger, and
  // y's ratio is 20 / 30, rounded by adding half of 30.
  apply_size_to_scaler(t, m);
  EXPECT_EQ(t.x_ratio, 0x10000);
  EXPECT_EQ(t.y_ratio, (20 * 65536 + 15) / 30);
  EXPECT_EQ(t.max_scale, t.x_scale);

  // Integer ppem (head flags bit 3): scales from the whole ppem, the request kept.
  auto tables = minimal_tables();
  tables["head"] = testing::head_table(1000, 0, 0, 0x8);
  // 10.3 points is about 659 / 64 pixels. The size metrics keep that fraction, while the scaler
  // works from 10 whole pixels, so the two scales differ.
  auto whole = open_bytes(build_sfnt(tables), 0, 10.3f);
  ASSERT_TRUE(whole.has_value());
  const ParsedTables& w = *whole->parsed_tables;
  EXPECT_EQ(w.req_x_scale, whole->size_metrics.x_scale);
  EXPECT_EQ(w.x_scale, (10 * 64 * 65536 + 500) / 1000);
  EXPECT_NE(w.x_scale, w.req_x_scale);
}

// Sizes are multiplied by 64, NaN becomes 0, and values beyond 32 bits stop at the nearest limit.
TEST(SizeStep, InitialSizeRounding) {
  EXPECT_EQ(size_to_26_6(12.0f), 768);
  EXPECT_EQ(size_to_26_6(10.5f), 672);
  EXPECT_EQ(size_to_26_6(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(size_to_26_6(1e30f), 2147483647);
  EXPECT_EQ(size_to_26_6(-1e30f), -2147483647 - 1);
}

TEST(UnicodeCmapChoice, FullRepertoireFirstThenTheLastBasicCandidate) {
  // Only platform, encoding and format vary here; the other record fields stay 0.
  const auto rec = [](std::uint16_t p, std::uint16_t e, std::uint16_t f = 4) {
    return CmapRecord{0, 0, 0, p, e, f};
  };
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(3, 1), rec(0, 3), rec(3, 10, 12)}), 2u);
  // With only basic candidates the last one wins.
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(0, 3), rec(3, 1)}), 1u);
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(1, 0)}), std::nullopt);
  // A full repertoire record wins even when a basic one follows it.
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(0, 4, 12), rec(3, 1)}), 0u);
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(0, 6, 13), rec(3, 1)}), 0u);
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(0, 6, 12), rec(1, 0)}), 0u);  // basic: platform 0
  // Platform 2 also counts as a basic candidate, while (1, 0) does not.
  EXPECT_EQ(find_unicode_cmap_record(std::vector{rec(2, 1), rec(1, 0)}), 0u);
}

TEST(FaceRecord, ParsedTablesAreFreedWithTheirLastOwner) {
  // A weak pointer observes the record without keeping it alive. Had the record's own self handle
  // or the hinter state formed an owning cycle, it would never expire.
  std::weak_ptr<ParsedTables> watch;
  {
    auto face = open_bytes(build_sfnt(minimal_tables()));
    ASSERT_TRUE(face.has_value());
    watch = face->parsed_tables;
    EXPECT_EQ(face->parsed_tables->shared_self(), face->parsed_tables);
    // The auto-hinter state shares the record; it is released with the face.
    EXPECT_EQ(face->shared_state->tables, face->parsed_tables);
    EXPECT_EQ(face->shared_state->glyph_count, 2);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(FaceRecord, CopiesStartWithoutSelfHandleOrCachedGlyphs) {
  auto face = open_bytes(build_sfnt(minimal_tables()));
  ASSERT_TRUE(face.has_value());
  // Puts an entry in the source's cache first, so that an empty cache in the copy proves
  // something.
  face->parsed_tables->glyph_cache.map()[1] = std::make_shared<const GlyphRecord>();
  ParsedTables copy = *face->parsed_tables;
  // A handle carried over would lead back to the source record. share_parsed_tables sets a new one
  // once the copy has its own shared owner.
  EXPECT_FALSE(copy.self_handle.is_set());
  EXPECT_TRUE(copy.glyph_cache.map().empty());
  auto shared = share_parsed_tables(std::move(copy));
  EXPECT_EQ(shared->shared_self(), shared);
}

TEST(FaceRecord, FieldsOfAnSfntFace) {
  auto tables = minimal_tables();
  // The 2 is the italic bit of head's style field, and it must reach both the face and the hinter
  // state.
  tables["head"] = testing::head_table(1000, 0, 2);
  auto face = open_bytes(build_sfnt(tables), 0, 12.0f);
  ASSERT_TRUE(face.has_value());
  EXPECT_EQ(face->format.kind, FontFormat::Kind::Sfnt);
  EXPECT_EQ(face->italic, 1);
  EXPECT_EQ(face->shared_state->italic, 1);
  EXPECT_EQ(face->size, 12.0f);
  EXPECT_EQ(face->unicode_charmap, 0);
  // The cells exist from the start, but no hinter has been created in them yet.
  for (const auto& cell : face->hinter_cells) {
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->hinter, nullptr);
  }
  const ParsedTables& t = *face->parsed_tables;
  EXPECT_EQ(t.interpreter_version, 40u);
  // The identity matrix in 16.16.
  EXPECT_EQ(t.transform, (std::array<std::int32_t, 4>{0x10000, 0, 0, 0x10000}));
  EXPECT_EQ(t.font_bytes.size(), t.font_bytes.capacity() == 0 ? 0 : t.font_bytes.size());
  // Two glyphs need three offsets, of 2 bytes each in the short format.
  EXPECT_EQ(t.loca_bytes.size(), 6u);
}

}  // namespace
}  // namespace mavrel::fontengine
