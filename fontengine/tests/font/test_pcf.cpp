// The PCF reader on crafted files: the table of contents, the two error
// forms, each table's checks, and what the description takes from them.
#include <gtest/gtest.h>

#include <string>

#include "font_files.hpp"
#include "fontengine/font/pcf.hpp"
#include "bitmap_builder.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using namespace testing;

std::vector<PcfSpecTable> good_tables() {
  std::vector<std::uint16_t> cells;
  for (int c = 0x20; c <= 0x7E; ++c) cells.push_back(static_cast<std::uint16_t>(c == 0x7E ? 0xFFFF : c - 0x20));
  cells[3] = 200;  // at or above the glyph count: no code
  return {pcf_properties({{"FAMILY_NAME", true, "Fixed"}, {"CHARSET_REGISTRY", true, "ISO10646"},
                      {"CHARSET_ENCODING", true, "1"}, {"PIXEL_SIZE", false, "-13"}, {"FAMILY_NAME", true, "Again"}}),
          pcf_metrics(100, -1, 6, 6, 11, 2), pcf_accelerators(11, 3), pcf_bitmaps(100), pcf_encodings(0x20, 0x7E, 0, 0, cells)};
}

FontResult<BitmapFontDescription> load(const ByteVec& v) { return load_pcf(Bytes(v)); }

TEST(Pcf, Description) {
  const auto d = load(pcf_file(good_tables()));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->family_name, "Fixed");
  EXPECT_TRUE(d->unicode);
  ASSERT_EQ(d->properties.size(), 5u);  // repeated names are kept
  EXPECT_EQ(std::get<std::int32_t>(d->properties[3].value), -13);
  EXPECT_EQ(d->properties[4].text_z, "Again");
  EXPECT_EQ(d->cell_width, 7);    // rsb - lsb beats the width
  EXPECT_EQ(d->cell_height, 14);  // font ascent + descent
  EXPECT_EQ(d->pixel_size, 14);
  EXPECT_EQ(d->cell_x_offset, -1);
  EXPECT_EQ(d->cell_y_offset, -3);
  EXPECT_EQ(d->glyph_count, 100);
  EXPECT_EQ(d->complete_glyph_count, 100);
  // Codes 0x20 to 0x7D but 0x23 (index 200) and 0x7E (0xFFFF).
  ASSERT_EQ(d->codes.size(), 0x7E - 0x20 - 1u);
  EXPECT_EQ(d->codes.front(), (std::pair<std::uint32_t, std::uint16_t>{0x20, 1}));
  EXPECT_EQ(d->codes[3], (std::pair<std::uint32_t, std::uint16_t>{0x24, 5}));
}

TEST(Pcf, DirectoryFaults) {
  ByteVec eight = {1, 'f', 'c', 'p', 1, 0, 0, 0};
  EXPECT_EQ(load(eight).error(), FontError::invalid_truetype_font("PCF stream operation: truncated table directory"));
  eight[4] = 0;
  EXPECT_EQ(load(eight).error(), FontError(FontErrorKind::PcfNoTableRecords));
  EXPECT_EQ(load(ByteVec{1, 'f', 'c', 'p', 1}).error(), FontError::invalid_truetype_font("PCF stream operation: table count"));
  ByteVec outside = pcf_file(good_tables());
  outside[8 + 16 * 4 + 14] = 1;  // the encodings table's offset, 64 KiB on
  EXPECT_EQ(load(outside).error(), FontError::invalid_truetype_font("PCF stream operation: table outside stream"));
  ByteVec inside = pcf_file(good_tables());
  inside[8 + 12] = 9;  // the properties table inside the directory
  EXPECT_EQ(load(inside).error(), FontError::invalid_truetype_font("PCF stream operation: table outside stream"));
  // Touching tables are fine, one byte of overlap is not.
  ByteVec overlap = pcf_file(good_tables());
  overlap[8 + 8] += 1;  // the properties table one byte longer
  EXPECT_EQ(load(overlap).error(), FontError::invalid_truetype_font("PCF stream operation: overlapping tables"));
  // A table of a type this reader never reads may run past the end (as the
  // BDF accelerators table of xfonts-base's fonts does); one it reads may not.
  auto trailing = good_tables();
  trailing.push_back({0x100, ByteVec(72, 0)});
  ByteVec long_tail = pcf_file(trailing);
  long_tail[8 + 16 * 5 + 8] = 100;
  EXPECT_TRUE(load(long_tail).has_value());
  ByteVec long_encodings = pcf_file(good_tables());
  long_encodings[8 + 16 * 4 + 9] += 1;
  EXPECT_EQ(load(long_encodings).error(), FontError::invalid_truetype_font("PCF stream operation: table outside stream"));
  auto no_props = good_tables();
  no_props.erase(no_props.begin());
  EXPECT_EQ(load(pcf_file(no_props)).error(),
            FontError::invalid_truetype_font("PCF stream operation: required table missing"));
}

TEST(Pcf, TenOrMoreTablesReadOnlyNine) {
  // Twelve declared, the encodings table the tenth: not found.
  auto tables = good_tables();
  const PcfSpecTable enc = tables.back();
  tables.pop_back();
  for (int i = 0; i < 5; ++i) tables.push_back({64, ByteVec(16, 0)});
  tables.push_back(enc);
  tables.push_back({64, ByteVec(16, 0)});
  tables.push_back({64, ByteVec(16, 0)});
  ASSERT_EQ(tables.size(), 12u);
  EXPECT_EQ(load(pcf_file(tables)).error(), FontError::unknown_file_format("invalid PCF: required table missing"));
}

TEST(Pcf, PropertyFaultsUseTheFormOfTheirPlace) {
  const auto broken = pcf_properties({{"FAMILY_NAME", true, "x"}});
  auto bad = broken;
  bad.body[8] = 0x7F;  // the name offset beyond the string area
  auto tables = good_tables();
  tables[0] = bad;
  EXPECT_EQ(load(pcf_file(tables)).error(),
            FontError::invalid_truetype_font("PCF stream operation: property name offset"));
  std::rotate(tables.begin(), tables.begin() + 1, tables.end());  // now the last table
  EXPECT_EQ(load(pcf_file(tables)).error(), FontError::unknown_file_format("invalid PCF: property name offset"));
  struct Case {
    ByteVec body;
    const char* text;
  };
  ByteVec count = broken.body;
  count[4] = 200;
  ByteVec atom = pcf_properties({{"A", true, "b"}}).body;
  atom[13] = 0xFF;
  atom[14] = atom[15] = atom[16] = 0xFF;  // a negative atom offset
  ByteVec unterminated = broken.body;
  unterminated.back() = 'y';
  ByteVec strings = broken.body;
  strings[20] = 0x40;
  const Case cases[] = {
      {ByteVec{0, 0}, "properties format"},         {ByteVec{0, 0, 0, 0}, "property count"},
      {count, "property count"},                    {ByteVec{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "property string size"},
      {strings, "property string table"},           {atom, "property atom offset"},
      {unterminated, "property atom string"},
  };
  for (const Case& c : cases) {
    auto t = good_tables();
    t[0].body = c.body;
    EXPECT_EQ(load(pcf_file(t)).error(), FontError::invalid_truetype_font(std::string("PCF stream operation: ") + c.text))
        << c.text;
  }
  // A properties format of 0x100 or more: no properties, no error.
  auto ignored = good_tables();
  ignored[0] = pcf_properties({{"FAMILY_NAME", true, "Fixed"}}, 0x100);
  const auto d = load(pcf_file(ignored));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_TRUE(d->properties.empty());
  EXPECT_EQ(d->family_name, "PCF");
  EXPECT_FALSE(d->unicode);
  // An integer FAMILY_NAME is passed over.
  auto integer = good_tables();
  integer[0] = pcf_properties({{"FAMILY_NAME", false, "7"}});
  EXPECT_EQ(load(pcf_file(integer))->family_name, "PCF");
}

TEST(Pcf, AcceleratorsWithInkBoundsReadLikeFormatZero) {
  // The ink-bounds variant that nearly all of xfonts-base uses, in either
  // byte order.
  for (std::uint32_t format : {0x100u, 0x10Eu}) {
    auto tables = good_tables();
    tables[2] = pcf_accelerators(11, 3, format, 100);
    if (format & 4) {
      // Most significant byte first inside the table.
      std::swap(tables[2].body[12], tables[2].body[15]);
      std::swap(tables[2].body[13], tables[2].body[14]);
      std::swap(tables[2].body[16], tables[2].body[19]);
      std::swap(tables[2].body[17], tables[2].body[18]);
    }
    const auto d = load(pcf_file(tables));
    ASSERT_TRUE(d.has_value()) << format << ": " << d.error().display();
    EXPECT_EQ(d->cell_y_offset, -3);
  }
  auto tables = good_tables();
  tables[2] = pcf_accelerators(11, 3, 0x200);
  EXPECT_EQ(load(pcf_file(tables)).error(), FontError::unknown_file_format("invalid PCF: unsupported accelerators format"));
}

TEST(Pcf, TableFaults) {
  struct Case {
    std::size_t table;
    PcfSpecTable replacement;
    const char* text;
  };
  const Case cases[] = {
      {1, {4, ByteVec{0, 0}}, "metrics format"},
      {1, {4, ByteVec{0, 2, 0, 0}}, "unsupported metrics format"},
      {1, {4, ByteVec{0, 1, 0, 0, 0}}, "compressed metric count"},
      {1, {4, ByteVec{0, 0, 0, 0, 0}}, "metric count"},
      {1, pcf_metrics(0, 0, 0, 0, 0, 0), "metric count out of range"},
      {2, pcf_accelerators(1, 1, 0, 12), "font ascent"},
      {2, pcf_accelerators(1, 1, 0, 18), "font descent"},
      {2, pcf_accelerators(1, 1, 0, 47), "truncated accelerators"},
      {3, pcf_bitmaps(99), "bitmap and metric counts differ"},
      {3, {8, ByteVec{0, 1, 0, 0, 0, 0, 0, 0}}, "unsupported bitmaps format"},
      {3, {8, ByteVec{0, 0, 0, 0}}, "bitmap count"},
      {4, pcf_encodings(5, 4, 0, 0, {}), "encoding bounds"},
      {4, pcf_encodings(0, 1, 0, 256, {}), "encoding bounds"},
      {4, pcf_encodings(0, 1, 0, 0, {0}), "truncated encodings"},
      {4, {32, ByteVec{0, 0, 0, 0, 0}}, "first encoding column"},
      {4, {32, ByteVec{0, 0, 0, 0, 0, 0, 0, 0, 0}}, "first encoding row"},
  };
  for (const Case& c : cases) {
    auto t = good_tables();
    t[c.table] = c.replacement;
    EXPECT_EQ(load(pcf_file(t)).error(), FontError::unknown_file_format(std::string("invalid PCF: ") + c.text)) << c.text;
  }
  // Metrics whose last record lacks 4 bytes, or a whole record.
  auto t = good_tables();
  t[1].body.resize(t[1].body.size() - 4);
  EXPECT_EQ(load(pcf_file(t)).error(), FontError::unknown_file_format("invalid PCF: truncated metrics"));
  t[1].body.resize(t[1].body.size() - 8);
  EXPECT_EQ(load(pcf_file(t)).error(), FontError::unknown_file_format("invalid PCF: metric count out of range"));
}

TEST(Pcf, CompressedMetricsAndLargeCounts) {
  ByteVec body;
  pcf_put32(body, 0x100);
  pcf_put16(body, 3);
  for (int i = 0; i < 3; ++i) testing::append(body, {128 - 2, 128 + 5, 128 + 8, 128 + 9, 128 + 1});
  auto t = good_tables();
  t[1] = {4, body};
  t[3] = pcf_bitmaps(3);
  const auto d = load(pcf_file(t));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->cell_width, 8);
  EXPECT_EQ(d->cell_x_offset, -2);
  EXPECT_EQ(d->glyph_count, 3);
  // 70,000 metrics cap to 65,534 glyphs; the bitmap count caps the same way.
  auto big = good_tables();
  big[1] = pcf_metrics(70000, 0, 5, 5, 10, 2);
  big[3] = pcf_bitmaps(70000);
  const auto b = load(pcf_file(big));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(static_cast<std::uint16_t>(b->glyph_count), 65534);
}

}  // namespace
}  // namespace mavrel::fontengine
