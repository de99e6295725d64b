// The BDF reader on crafted files: the validation pass and its errors, the
// extraction of names, sizes, bounding box, properties and codes.
#include <gtest/gtest.h>

#include <string>

#include "font_files.hpp"
#include "fontengine/font/bdf.hpp"

namespace mavrel::fontengine {
namespace {

// Builds small BDF texts in memory, passes them to load_bdf and compares the description or the
// FontError that comes back. The helpers join a header, an optional properties block and glyph
// records, so a test can replace one part and keep the others valid. Validation ends at ENDFONT
// while extraction reads on, and the last test rests on that difference. The bitmap size limit is
// tested through whole files, the clamping of box sizes through parse_bbx_size as well.
const std::string kHeader = "STARTFONT 2.1\nFONT -Test-Font-Medium\nSIZE 12 75 75\nFONTBOUNDINGBOX 8 16 0 -4\n";

std::string glyph(const std::string& body) { return "STARTCHAR g\n" + body + "ENDCHAR\n"; }

// The count stays 1 however many glyphs are passed; Description puts three under it. Header,
// properties and glyphs must each end in a newline, or the next keyword would join their last
// line.
std::string font(const std::string& glyphs, const std::string& props = "", const std::string& header = kHeader) {
  return header + props + "CHARS 1\n" + glyphs + "ENDFONT\n";
}

// A box 8 pixels wide takes one byte a row, written as two hex digits, and the height of 2 asks
// for exactly the rows FF and 81.
const std::string kGlyphA = glyph("ENCODING 65\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 8 2 0 0\nBITMAP\nFF\n81\n");

TEST(Bdf, Description) {
  // Nine property lines stand under a declared count of 5; ENDPROPERTIES closes the block, not the
  // count. FOUNDRY appears twice, so eight entries remain and QUAD_WIDTH lands at index 4.
  const std::string props =
      "STARTPROPERTIES 5\nPIXEL_SIZE -16\nCHARSET_REGISTRY \"ISO8859\"\nCHARSET_ENCODING \"1\"\nFOUNDRY \"x\"\n"
      "FOUNDRY \"\"Test\"\"\nQUAD_WIDTH 8\nDEFAULT_CHAR 4294967296\nRESOLUTION_X\nWEIGHT_NAME 12\nENDPROPERTIES\n";
  const auto d = load_bdf(font(kGlyphA + glyph("ENCODING -1\nBBX 0 0 0 0\nBITMAP\n") + glyph("ENCODING 66\n"), props));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->family_name, "-Test-Font-Medium");
  EXPECT_EQ(d->cell_width, 8);
  EXPECT_EQ(d->cell_height, 16);
  EXPECT_EQ(d->cell_x_offset, 0);
  EXPECT_EQ(d->cell_y_offset, -4);
  // The sign of PIXEL_SIZE -16 is dropped, and the property wins over the 12 of the SIZE line.
  EXPECT_EQ(d->pixel_size, 16);
  EXPECT_EQ(d->glyph_count, 3);
  EXPECT_EQ(d->complete_glyph_count, 1);  // the second has no code, the third no BBX
  EXPECT_TRUE(d->unicode);
  // Glyph numbers start at 1 and count records without a code too: the -1 glyph takes number 2, so
  // code 66 maps to 3. A missing BBX does not keep a code out.
  EXPECT_EQ(d->codes, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{65, 1}, {66, 3}}));
  // Repeated names keep their first place and their last value; values are
  // typed by name.
  ASSERT_EQ(d->properties.size(), 8u);
  EXPECT_EQ(d->properties[3].name, "FOUNDRY");
  EXPECT_EQ(std::get<std::string>(d->properties[3].value), "Test");
  EXPECT_EQ(d->properties[3].text_z, "Test");
  EXPECT_EQ(std::get<std::int32_t>(d->properties[0].value), -16);
  EXPECT_EQ(std::get<std::int32_t>(d->properties[4].value), 8);
  EXPECT_EQ(std::get<std::uint32_t>(d->properties[5].value), 0u);  // low 32 bits of 2^32
  EXPECT_EQ(std::get<std::uint32_t>(d->properties[6].value), 0u);  // empty value
  EXPECT_EQ(std::get<std::string>(d->properties[7].value), "12");
}

TEST(Bdf, CharsetAndPixelSize) {
  struct Case {
    std::string props;
    bool unicode;
    std::int16_t pixel;
  };
  // The registry matches in lower case as well, but the encoding must be IRV in capitals. ISO10646
  // is Unicode under whatever encoding, and an empty registry is not. A PIXEL_SIZE of 0 falls back
  // to the 12 of the SIZE line, and 99999 is held to 32767, the largest 16-bit signed value.
  const Case cases[] = {
      {"", false, 12},
      {"STARTPROPERTIES 2\nCHARSET_REGISTRY \"iso646.1991\"\nCHARSET_ENCODING \"irv\"\nENDPROPERTIES\n", false, 12},
      {"STARTPROPERTIES 2\nCHARSET_REGISTRY \"iso646.1991\"\nCHARSET_ENCODING \"IRV\"\nENDPROPERTIES\n", true, 12},
      {"STARTPROPERTIES 2\nCHARSET_REGISTRY \"ISO10646\"\nCHARSET_ENCODING \"anything\"\nENDPROPERTIES\n", true, 12},
      {"STARTPROPERTIES 2\nCHARSET_REGISTRY \"\"\nCHARSET_ENCODING \"1\"\nENDPROPERTIES\n", false, 12},
      {"STARTPROPERTIES 1\nPIXEL_SIZE 0\nENDPROPERTIES\n", false, 12},
      {"STARTPROPERTIES 1\nPIXEL_SIZE 99999\nENDPROPERTIES\n", false, 32767},
  };
  for (const Case& c : cases) {
    const auto d = load_bdf(font(kGlyphA, c.props));
    ASSERT_TRUE(d.has_value()) << c.props;
    EXPECT_EQ(d->unicode, c.unicode) << c.props;
    EXPECT_EQ(d->pixel_size, c.pixel) << c.props;
  }
  // No SIZE number: the pixel size is at least 1.
  const auto small = load_bdf(font(kGlyphA, "", "STARTFONT 2.1\nFONT x\nSIZE x 75 75\nFONTBOUNDINGBOX 8 16 0 -4\n"));
  EXPECT_EQ(small->pixel_size, 1);
}

TEST(Bdf, BoundingBoxLinesAndTheLastOneDecides) {
  // The second box has a height of 40000, which does not fit 16 signed bits. The width then reads
  // as 0, neither the 9 beside it nor the 8 of the earlier line, so a bad last line does not fall
  // back to a good one.
  const std::string two = "STARTFONT 2.1\nFONT x\nSIZE 12 75 75\nFONTBOUNDINGBOX 8 16 0 -4\nFONTBOUNDINGBOX 9 40000 0 0\n";
  EXPECT_EQ(load_bdf(font(kGlyphA, "", two))->cell_width, 0);
  const std::string plus = "STARTFONT 2.1\nFONT x\nSIZE 12 75 75\nFONTBOUNDINGBOX +8 16 -1 -4\n";
  const auto d = load_bdf(font(kGlyphA, "", plus));
  EXPECT_EQ(std::make_tuple(d->cell_width, d->cell_height, d->cell_x_offset, d->cell_y_offset),
            std::make_tuple(8, 16, -1, -4));
}

TEST(Bdf, BitmapRowsAndSizes) {
  // A zero-width bitmap is valid; a row after it is not.
  EXPECT_TRUE(load_bdf(font(glyph("ENCODING 1\nBBX 0 8 0 0\nBITMAP\n"))).has_value());
  EXPECT_EQ(load_bdf(font(glyph("ENCODING 1\nBBX 0 8 0 0\nBITMAP\nFF\n"))).error(),
            FontError::invalid_file_format("BDF bitmap row follows a zero-sized bitmap"));
  // Too few rows: the next non-empty lines are taken as rows, whatever they
  // hold; here ENDCHAR and the next line are rows, and validation resumes
  // inside the same glyph.
  EXPECT_TRUE(load_bdf(font(glyph("ENCODING 1\nBBX 8 3 0 0\nBITMAP\nFF\n\n") + "ENCODING 2\nBBX 8 1 0 0\nBITMAP\n00\nENDCHAR\n"))
                  .has_value());
  struct Case {
    std::string size_line;
    std::string bbx;
    bool ok;
  };
  // The size is bytes per row times height and must stay below 65536. At one bit a pixel, 16
  // pixels are 2 bytes: 2 * 32767 = 65534 passes, 2 * 32768 fails. The height 70000 is first held
  // to 65535, so one byte a row still passes. The fourth SIZE number is the bits per pixel: with
  // 8, 16 * 4096 = 65536 fails and 16 * 4095 passes. A depth of 3 counts as 4, since 6 * 8192
  // would fit but 8 * 8192 does not. The oversized number must count as at least 8.
  const Case cases[] = {
      {"SIZE 12 75 75", "BBX 16 32767 0 0", true},   {"SIZE 12 75 75", "BBX 16 32768 0 0", false},
      {"SIZE 12 75 75", "BBX 8 70000 0 0", true},    {"SIZE 12 75 75 8", "BBX 16 4096 0 0", false},
      {"SIZE 12 75 75 8", "BBX 16 4095 0 0", true},  {"SIZE 12 75 75 2", "BBX 16 16384 0 0", false},
      {"SIZE 12 75 75 3", "BBX 16 8192 0 0", false}, {"SIZE 12 75 75 99999999999999999999", "BBX 16 4096 0 0", false},
  };
  for (const Case& c : cases) {
    const std::string header = "STARTFONT 2.1\nFONT x\n" + c.size_line + "\nFONTBOUNDINGBOX 8 16 0 -4\n";
    // No BITMAP: only the size check of BBX is at stake.
    const auto d = load_bdf(header + "CHARS 1\nSTARTCHAR g\nENCODING 1\n" + c.bbx + "\nENDCHAR\nENDFONT\n");
    if (c.ok) {
      EXPECT_TRUE(d.has_value()) << c.size_line << " " << c.bbx;
    } else {
      EXPECT_EQ(d.error(), FontError(FontErrorKind::BdfBitmapTooLarge)) << c.size_line << " " << c.bbx;
    }
  }
  EXPECT_EQ(parse_bbx_size("BBX 16 70000"), (std::pair<std::uint16_t, std::uint16_t>{16, 65535}));
  // The width 65530 comes back as 65535, which fits rounding up to whole bytes (65536) and then
  // holding to 16 bits. The height stops at the first character that is not a digit.
  EXPECT_EQ(parse_bbx_size("BBX 65530 7x"), (std::pair<std::uint16_t, std::uint16_t>{65535, 7}));
  EXPECT_EQ(parse_bbx_size("BBX -5"), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

TEST(Bdf, StructureErrors) {
  struct Case {
    std::string text;
    FontError error;
  };
  // The header is checked when CHARS arrives, in the order FONT, SIZE, FONTBOUNDINGBOX, so the
  // first case lacks three lines and reports only FONT. A BITMAP outside a glyph reports the
  // missing ENCODING, not the missing STARTCHAR. A CHARS line after ENDFONT comes too late to
  // complete the header.
  const Case cases[] = {
      {"STARTFONT 2.1\nCHARS 1\n", FontError(FontErrorKind::BdfMissingFont)},
      {"STARTFONT 2.1\nFONT x\nCHARS 1\n", FontError(FontErrorKind::BdfMissingSize)},
      {"STARTFONT 2.1\nFONT x\nSIZE 1 1 1\nCHARS 1\n", FontError(FontErrorKind::BdfMissingFontBoundingBox)},
      {kHeader + "STARTCHAR a\n", FontError::invalid_file_format("BDF STARTCHAR appeared before CHARS")},
      {kHeader + "CHARS 1\nSTARTCHAR a\nSTARTCHAR b\n", FontError(FontErrorKind::BdfMissingStartchar)},
      {kHeader + "CHARS 1\nENCODING 1\n", FontError(FontErrorKind::BdfMissingStartchar)},
      {kHeader + "CHARS 1\nSTARTCHAR a\nBBX 1 1 0 0\n", FontError(FontErrorKind::BdfMissingEncoding)},
      {kHeader + "CHARS 1\nBITMAP\n", FontError(FontErrorKind::BdfMissingEncoding)},
      {kHeader + "CHARS 1\nSTARTCHAR a\nENCODING 1\nBITMAP\n", FontError(FontErrorKind::BdfMissingBbx)},
      {kHeader + "CHARS 1\nSTARTCHAR a\nENDFONT\n", FontError(FontErrorKind::BdfGlyphsCorrupted)},
      {kHeader + "CHARS 1\nSTARTCHAR a\n", FontError(FontErrorKind::BdfGlyphsCorrupted)},
      {kHeader, FontError(FontErrorKind::BdfHeaderCorrupted)},
      {kHeader + "ENDFONT\nCHARS 1\n", FontError(FontErrorKind::BdfHeaderCorrupted)},
  };
  for (const Case& c : cases) EXPECT_EQ(load_bdf(c.text).error(), c.error) << c.text;
}

TEST(Bdf, ExtractionAfterEndfontAndUnclosedProperties) {
  // Lines after ENDFONT are not validated but still read; the CHARS count is
  // never checked.
  const auto d = load_bdf(font(kGlyphA) + "STARTCHAR z\nENCODING 90\nBBX 1 1 0 0\nENDCHAR\nBITMAP\n");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->glyph_count, 2);
  EXPECT_EQ(d->complete_glyph_count, 2);
  EXPECT_EQ(d->codes.back(), (std::pair<std::uint32_t, std::uint16_t>{90, 2}));
  // A properties block that never ends turns every later line into a property.
  const auto open = load_bdf(font(kGlyphA, "STARTPROPERTIES 1\nFOO 1\n"));
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->codes.empty());
  EXPECT_EQ(open->glyph_count, 1);  // no STARTCHAR counted: at least 1
  // Even the closing line of the file has become a property, with its keyword as the name.
  EXPECT_EQ(open->properties.back().name, "ENDFONT");
}

}  // namespace
}  // namespace mavrel::fontengine
