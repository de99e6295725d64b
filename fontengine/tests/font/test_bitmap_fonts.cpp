// Every PCF font of xfonts-base, and the BDF file pcf2bdf makes of it, read
// by the PCF and BDF readers and opened as faces, against the values read from
// the BDF text by the test-font script (fontengine/tests/fonts/bitmap_fonts.py).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/bdf.hpp"
#include "fontengine/font/detect.hpp"
#include "fontengine/font/pcf.hpp"
#include "fontengine/tt/cmap.hpp"

namespace mavrel::fontengine {
namespace {

// Reads the fonts listed in two tab-separated dumps as PCF and as BDF, and compares both
// descriptions with the listed values. expected_fonts joins the dumps by font name,
// expect_description checks one block of columns, and code_hash reduces a whole code list to one
// number to compare. A second test opens a few of the same files as faces. Column positions carry
// the meaning, so split_tabs keeps empty fields: two tabs in a row yield an empty string between
// them, and an empty line yields one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (true) {
    const std::size_t t = line.find('\t', p);
    out.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
    if (t == std::string::npos) break;
    p = t + 1;
  }
  return out;
}

// Hashes the pairs in list order, by xor and then multiply as 64-bit FNV-1a does, wrapping modulo
// 2^64. The same pairs in another order give another value, so the check covers the order of the
// codes too.
std::uint64_t code_hash(const BitmapFontDescription& d) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const auto& [code, glyph] : d.codes) {
    // Shifts pick the bytes low one first, whatever the byte order of the machine: code 65 with
    // glyph 1 gives 41 00 00 00 01 00 in hex.
    const std::uint8_t bytes[6] = {std::uint8_t(code), std::uint8_t(code >> 8), std::uint8_t(code >> 16),
                                   std::uint8_t(code >> 24), std::uint8_t(glyph), std::uint8_t(glyph >> 8)};
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  }
  return h;
}

// Gives the three value kinds one text form, so that they compare with the dump's strings.
// std::get throws if the value is none of the three.
std::string value_text(const FontProperty& p) {
  if (const auto* s = std::get_if<std::string>(&p.value)) return *s;
  if (const auto* i = std::get_if<std::int32_t>(&p.value)) return std::to_string(*i);
  return std::to_string(std::get<std::uint32_t>(p.value));
}

struct Expected {
  // Column 0 is the font name, 1 to 11 hold the values for the BDF file and 12 to 21 those for the
  // PCF file.
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> properties;  // name, kind, value
};

std::map<std::string, Expected> expected_fonts() {
  std::map<std::string, Expected> fonts;
  std::istringstream lines(testing::reference_dump("xfonts-base.txt"));
  for (std::string line; std::getline(lines, line);) {
    auto f = split_tabs(line);
    // The key is read before the assignment takes over the vector, since std::move by itself moves
    // nothing.
    fonts[f[0]].fields = std::move(f);
  }
  std::istringstream props(testing::reference_dump("xfonts-base.props.txt"));
  for (std::string line; std::getline(props, line);) {
    auto f = split_tabs(line);
    // Entries keep the order of the dump, which the test later compares index by index. A name
    // found only in this dump would add a font and upset the count of 409.
    fonts[f[0]].properties.push_back({f[1], f[2], f[3]});
  }
  return fonts;
}

// The argument at is the first column of the block: 1 for BDF, 12 for PCF.
void expect_description(const BitmapFontDescription& d, const std::vector<std::string>& f, std::size_t at, bool bdf,
                        const std::string& where) {
  EXPECT_EQ(d.family_name, f[at]) << where;
  EXPECT_EQ(d.cell_width, std::stoi(f[at + 1])) << where;
  EXPECT_EQ(d.cell_height, std::stoi(f[at + 2])) << where;
  EXPECT_EQ(d.pixel_size, std::stoi(f[at + 3])) << where;
  EXPECT_EQ(d.cell_x_offset, std::stoi(f[at + 4])) << where;
  EXPECT_EQ(d.cell_y_offset, std::stoi(f[at + 5])) << where;
  // Only the low 16 bits of the count are compared, so 65537 glyphs would match a listed 1.
  EXPECT_EQ(static_cast<std::uint16_t>(d.glyph_count), std::stoi(f[at + 6])) << where;
  // The BDF block has one column more, the complete glyphs, so k advances as columns are used.
  // This works inside the macros because they evaluate each argument once.
  std::size_t k = at + 7;
  if (bdf) {
    EXPECT_EQ(static_cast<std::uint16_t>(d.complete_glyph_count), std::stoi(f[k++])) << where;
  } else {
    EXPECT_EQ(d.complete_glyph_count, d.glyph_count) << where;
  }
  EXPECT_EQ(d.unicode, f[k++] == "1") << where;
  EXPECT_EQ(d.codes.size(), std::stoul(f[k++])) << where;
  // A 64-bit hash can pass the signed range, hence std::stoull.
  EXPECT_EQ(code_hash(d), std::stoull(f[k])) << where;
}

TEST(XfontsBase, PcfAndBdfFilesReadAsTheirTextSays) {
  const auto expected = expected_fonts();
  // With an empty or shortened dump the loop would pass while checking little or nothing.
  ASSERT_EQ(expected.size(), 409u);
  for (const auto& [name, e] : expected) {
    const auto pcf_bytes = testing::read_font_file(testing::made_fonts_dir() / "pcf" / (name + ".pcf"));
    const auto pcf = load_pcf(Bytes(pcf_bytes));
    ASSERT_TRUE(pcf.has_value()) << name << ": " << pcf.error().display();
    expect_description(*pcf, e.fields, 12, false, name + " (PCF)");
    const auto bdf_bytes = testing::read_font_file(testing::made_fonts_dir() / "pcf" / (name + ".bdf"));
    // The view does not own the text, so bdf_bytes has to stay alive while it is read.
    const auto bdf = load_bdf(std::string_view(reinterpret_cast<const char*>(bdf_bytes.data()), bdf_bytes.size()));
    ASSERT_TRUE(bdf.has_value()) << name << ": " << bdf.error().display();
    expect_description(*bdf, e.fields, 1, true, name + " (BDF)");
    // Every property the BDF text lists, with its value as the BDF reader
    // types it by name.
    ASSERT_EQ(bdf->properties.size(), e.properties.size()) << name;
    for (std::size_t i = 0; i < e.properties.size(); ++i) {
      EXPECT_EQ(bdf->properties[i].name, e.properties[i][0]) << name;
      EXPECT_EQ(value_text(bdf->properties[i]), e.properties[i][2]) << name << " " << e.properties[i][0];
    }
    // The PCF file's properties with their stored kinds: the same as the BDF
    // text's, but for those pcf2bdf moves (FONT, to the FONT line), drops
    // (RESOLUTION) or adds (DEFAULT_CHAR, FONT_ASCENT, FONT_DESCENT).
    ASSERT_FALSE(pcf->properties.empty()) << name;
    for (const FontProperty& p : pcf->properties) {
      if (p.name == "FONT") {
        EXPECT_EQ(value_text(p), e.fields[1]) << name;
        continue;
      }
      const auto it = std::find_if(e.properties.begin(), e.properties.end(),
                                   [&](const std::vector<std::string>& q) { return q[0] == p.name; });
      if (it == e.properties.end()) {
        EXPECT_EQ(p.name, "RESOLUTION") << name;
        continue;
      }
      // Only the kind s stands for text; a property of another kind must hold one of the integer
      // types.
      EXPECT_EQ(std::holds_alternative<std::string>(p.value), (*it)[1] == "s") << name << " " << p.name;
      // BDF doubles the quotes inside a text value.
      std::string value = (*it)[2];
      // Erasing one quote and then stepping past the other keeps a pair from being folded twice:
      // four quotes in a row become two, not one.
      for (std::size_t q = 0; (q = value.find("\"\"", q)) != std::string::npos; ++q) value.erase(q, 1);
      EXPECT_EQ(value_text(p), value) << name << " " << p.name;
    }
    // The opposite direction: the loop above finds properties the text lacks, this one those the
    // PCF file lacks.
    for (const auto& q : e.properties) {
      const bool in_pcf = std::any_of(pcf->properties.begin(), pcf->properties.end(),
                                      [&](const FontProperty& p) { return p.name == q[0]; });
      if (!in_pcf) {
        EXPECT_TRUE(q[0] == "DEFAULT_CHAR" || q[0] == "FONT_ASCENT" || q[0] == "FONT_DESCENT") << name << " " << q[0];
      }
    }
  }
}

TEST(XfontsBase, FacesOpenThroughDetection) {
  // A sample of sizes and charsets: the face's names, character map and
  // properties.
  for (const char* name : {"6x13", "10x20-ISO8859-1", "12x13ja", "nil2", "cursor"}) {
    for (const char* ext : {".pcf", ".bdf"}) {
      const auto bytes = testing::read_font_file(testing::made_fonts_dir() / "pcf" / (std::string(name) + ext));
      const auto face = open_face_from_bytes(Bytes(bytes), 0, 12.0f);
      ASSERT_TRUE(face.has_value()) << name << ext << ": " << face.error().display();
      EXPECT_EQ(face->format.kind, std::string(ext) == ".pcf" ? FontFormat::Kind::Pcf : FontFormat::Kind::Bdf);
      EXPECT_FALSE(face->font_properties.empty()) << name << ext;
      const CmapTable& cmap = face->parsed_tables->cmap;
      // Both formats must yield exactly one format 12 subtable, which also makes the index 0 below
      // valid.
      ASSERT_EQ(cmap.format12.size(), 1u);
      EXPECT_FALSE(cmap.format12[0].start_codes.empty()) << name << ext;
      EXPECT_EQ(face->style_name, "Regular");
      // One font unit is one pixel vertically, whatever the requested size of 12 is.
      EXPECT_EQ(face->size_metrics.y_ppem, face->parsed_tables->units_per_em);
    }
  }
  // 6x13 is Unicode: 'A' is its 35th glyph (after char0 and 32 to 64), whose
  // face glyph index is its index + 1.
  const auto bytes = testing::read_font_file(testing::made_fonts_dir() / "pcf" / "6x13.pcf");
  const auto face = open_face_from_bytes(Bytes(bytes), 0, 12.0f);
  EXPECT_EQ(face->parsed_tables->cmap->records.at(0).platform_id, 3);
  EXPECT_EQ(cmap_lookup(face->parsed_tables->cmap, 'A'), 35u);
  EXPECT_EQ(face->family_name, "Fixed");
  // A bitmap file holds a single face, so 1 is already the first index out of range.
  EXPECT_EQ(open_face_from_bytes(Bytes(bytes), 1, 12.0f).error(),
            FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
}

}  // namespace
}  // namespace mavrel::fontengine
