/*
 * Checks how font errors turn into text and how numeric public error codes map to their messages.
 * A FontError pairs a kind with an optional text; display() gives the whole message, while fmt()
 * adds the same wording to a string the caller already has. The public table is separate: it is
 * sorted by code, has gaps, and a lookup gives an empty result for a code it does not hold. The
 * tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fontengine/error.hpp"
#include "fontengine/public_errors.hpp"

namespace mavrel::fontengine {
namespace {

TEST(FontErrorDisplay, TextVariantsWritePrefixThenText) {
  EXPECT_EQ(FontError::invalid_font_table("gvar axis count mismatch").display(),
            "Invalid font table: gvar axis count mismatch");
  // An empty text still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(FontError::invalid_argument("").display(), "Invalid argument: ");
  EXPECT_EQ(FontError::invalid_truetype_font("unknown sfVersion: 0x74727565").display(),
            "Invalid TrueType font: unknown sfVersion: 0x74727565");
  EXPECT_EQ(FontError(FontErrorKind::LocationsTableMissing).display(), "TrueType locations table is missing");
  EXPECT_EQ(FontError(FontErrorKind::BdfMissingStartchar).display(), "BDF glyph is missing STARTCHAR field");
}

TEST(FontErrorDisplay, EveryVariantHasItsMessage) {
  struct Case {
    FontErrorKind kind;
    const char* display;  // with the text "x" for the text-carrying variants
  };
  // Rows must stand in the order of the enum, because the loop below expects row i to hold the
  // kind whose value is i. A new kind needs its row at the matching position, not just at the end.
  const Case cases[] = {
      {FontErrorKind::InvalidTrueTypeFont, "Invalid TrueType font: x"},
      {FontErrorKind::LocationsTableMissing, "TrueType locations table is missing"},
      {FontErrorKind::InvalidFontTable, "Invalid font table: x"},
      {FontErrorKind::ArrayTooLarge, "Array allocation size too large"},
      {FontErrorKind::RasterizerOverflow, "Rasterizer buffer overflow"},
      {FontErrorKind::InvalidGlyphOutline, "Invalid glyph outline: x"},
      {FontErrorKind::BytecodeTooLong, "TrueType bytecode execution too long"},
      {FontErrorKind::ExecutionContextAlloc, "Could not allocate TrueType execution context"},
      {FontErrorKind::CodeRangeOverflow, "TrueType bytecode code range overflow"},
      {FontErrorKind::BytecodeBadArgument, "TrueType bytecode bad argument"},
      {FontErrorKind::BytecodeStackOverflow, "TrueType bytecode stack overflow"},
      {FontErrorKind::BytecodeTooFewArguments, "TrueType bytecode has too few arguments"},
      {FontErrorKind::BytecodeDivideByZero, "TrueType bytecode division by zero"},
      {FontErrorKind::BytecodeDebugOpcode, "TrueType bytecode DEBUG opcode"},
      {FontErrorKind::BytecodeEndfOutsideStream, "TrueType bytecode ENDF outside execution stream"},
      {FontErrorKind::InvalidOpcode, "Invalid TrueType bytecode opcode"},
      {FontErrorKind::DefinitionInGlyphProgram, "TrueType definition in glyph bytecode"},
      {FontErrorKind::CffStackOverflow, "CFF Type2 operand stack overflow"},
      {FontErrorKind::CffTooFewArguments, "CFF Type2 has too few arguments"},
      {FontErrorKind::CffDictStackUnderflow, "CFF DICT stack underflow"},
      {FontErrorKind::InvalidPointReference, "Invalid TrueType bytecode point reference"},
      {FontErrorKind::CannotRenderGlyph, "Cannot render glyph: x"},
      {FontErrorKind::Unimplemented, "Unimplemented feature: x"},
      {FontErrorKind::InvalidArgument, "Invalid argument: x"},
      {FontErrorKind::InvalidFileFormat, "Invalid file format: x"},
      {FontErrorKind::UnknownFileFormat, "Unknown file format: x"},
      {FontErrorKind::MissingEmbeddedBitmap, "Missing embedded bitmap"},
      {FontErrorKind::InvalidGlyphComposite, "Invalid glyph composite"},
      {FontErrorKind::InvalidPixelSize, "Invalid pixel size"},
      {FontErrorKind::BdfMissingStartfont, "BDF stream is missing STARTFONT"},
      {FontErrorKind::SfntNoTableRecords, "SFNT stream has no table records"},
      {FontErrorKind::PcfNoTableRecords, "PCF stream has no table records"},
      {FontErrorKind::BdfBitmapTooLarge, "BDF glyph bitmap is too large"},
      {FontErrorKind::BdfHeaderCorrupted, "BDF font header is corrupted"},
      {FontErrorKind::BdfGlyphsCorrupted, "BDF font glyphs are corrupted"},
      {FontErrorKind::BdfMissingBbx, "BDF glyph is missing BBX field"},
      {FontErrorKind::BdfMissingEncoding, "BDF glyph is missing ENCODING field"},
      {FontErrorKind::BdfMissingFont, "BDF header is missing FONT field"},
      {FontErrorKind::BdfMissingFontBoundingBox, "BDF header is missing FONTBOUNDINGBOX field"},
      {FontErrorKind::BdfMissingSize, "BDF header is missing SIZE field"},
      {FontErrorKind::BdfMissingStartchar, "BDF glyph is missing STARTCHAR field"},
  };
  // With the index check in the loop, this proves that each value from 0 to kFontErrorKindCount -
  // 1 has exactly one row.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kFontErrorKindCount));
  int text_variants = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
    // Every kind is given "x", also those that carry no text. Their expected messages contain no
    // "x", so the comparison also shows that the extra text is dropped.
    const FontError e(cases[i].kind, "x");
    EXPECT_EQ(e.display(), cases[i].display) << "variant " << i;
    if (font_error_carries_text(cases[i].kind)) ++text_variants;
  }
  // Eight rows above end in ": x". This compares only the number of kinds the predicate accepts;
  // the messages show which ones they are.
  EXPECT_EQ(text_variants, 8);
}

TEST(FontErrorDisplay, FmtAppendsToTheSink) {
  std::string sink = "[cmap] format 4 parse failed: ";
  // The sink already holds a log prefix, which must survive: fmt() adds to the end and does not
  // assign.
  FontError::invalid_truetype_font("cmap format 4: zero segments").fmt(sink);
  EXPECT_EQ(sink, "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: zero segments");
}

TEST(FontErrorValue, VariantsWithoutTextIgnoreAText) {
  const FontError e(FontErrorKind::ArrayTooLarge, "ignored");
  EXPECT_TRUE(e.text().empty());
  // The dropped text must not take part in equality either, whereas for a kind that keeps its text
  // two different texts make two different errors.
  EXPECT_EQ(e, FontError(FontErrorKind::ArrayTooLarge));
  EXPECT_NE(FontError::invalid_argument("a"), FontError::invalid_argument("b"));
}

TEST(PublicErrors, TableHoldsTheListInOrder) {
  const auto table = public_error_table();
  // A fatal check, so front() and back() below are not reached on an empty table. The codes run
  // from 0x01 to 0xBA, 186 possible values for 94 entries, so a code cannot serve as an index into
  // the table.
  ASSERT_EQ(table.size(), 94u);
  EXPECT_EQ(table.front().code, 0x01);
  EXPECT_EQ(table.back().code, 0xBA);
  std::set<int> codes;
  // Strictly rising neighbours rule out both disorder and duplicates; i starts at 1 because each
  // step looks back at i - 1.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code);
  for (const auto& e : table) codes.insert(e.code);
  EXPECT_EQ(codes.size(), table.size());
  // The three misses are a code below the first entry, one in a gap inside the range, and one just
  // past the last.
  EXPECT_FALSE(public_error_message(0).has_value());
  EXPECT_FALSE(public_error_message(0x0D).has_value());
  EXPECT_FALSE(public_error_message(0xBB).has_value());
}

TEST(PublicErrors, MessagesAsPublished) {
  const std::pair<int, const char*> cases[] = {
      {0x01, "cannot open resource"},
      {0x06, "invalid argument"},
      {0x10, "invalid glyph index"},
      {0x12, "unsupported glyph image format"},
      {0x13, "cannot render this glyph format"},
      {0x24, "invalid size handle"},
      {0x8E, "SFNT font table missing"},
      {0x96, "invalid character map (cmap) format"},
      {0xA2, "ignore"},
      {0xB0, "`STARTFONT' field missing"},
      {0xB8, "`BBX' too big"},
      {0xB9, "Font header corrupted or missing fields"},
      {0xBA, "Font glyphs corrupted or missing fields"},
  };
  for (const auto& [code, message] : cases) {
    // Fatal, because the next line dereferences the result. On failure the code is printed in
    // decimal, so 0x8E shows up as 142.
    ASSERT_TRUE(public_error_message(code).has_value()) << code;
    EXPECT_EQ(*public_error_message(code), message) << code;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
