// The handle layer's numbering: public load flags to the engine's flags,
// and every engine error to its public code (each an entry of the public
// error list).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fontengine/handles/error_codes.hpp"
#include "fontengine/public_errors.hpp"

namespace mavrel::fontengine {
namespace {

// Each row gives one public flag word and what internal_load_flags must make of it. Rows with a
// single bit name the bit at fault when they fail; the combined rows pin flags that depend on each
// other.
TEST(LoadFlags, PublicBitsMapToInternalOnes) {
  struct Case {
    std::uint32_t public_flags;
    // A signed 64-bit field holds every 32-bit flag word and still leaves -1 free as the mark for
    // a refusal.
    std::int64_t internal;  // -1: refused with code 19
  };
  // The value in bits 16 to 19 is judged together with 0x4. Here 0x4 with 5 or 15 is refused,
  // while 5 without 0x4 is accepted and adds nothing. With 0x4 and the value 4 the result is 0x1 |
  // 0x20.
  const std::vector<Case> cases = {
      {0x1 | 0x2 | 0x4, 0x85},
      {0x4 | (5u << 16), -1},
      {0x4 | (15u << 16), -1},
      {5u << 16, 0},
      {0x800, 0},  // read by the face layer itself
      {0x8, 0x4000},
      {0x10, 0x100},
      {0x20, 0x2},
      {0x80, 0x8000},
      {0x400, 0x800},
      {0x1000, 0x400},
      {0x4000, 0x2000},
      {0x8000, 0x40},
      {0x100000, 0x20000},
      {1u << 16, 0x200},
      {2u << 16, 0x8},
      {3u << 16, 0x10},
      {0x4 | (4u << 16), 0x1 | 0x20},
      {0x40 | 0x100 | 0x200 | 0x2000 | 0x10000000, 0},  // dropped bits
  };
  for (const Case& c : cases) {
    const auto r = internal_load_flags(c.public_flags);
    // A refused word must come back as an error holding the public code, not as a flag word of 0,
    // which other rows expect as a valid result.
    if (c.internal < 0) {
      ASSERT_FALSE(r.has_value()) << std::hex << c.public_flags;
      EXPECT_EQ(r.error(), 19u);
    } else {
      ASSERT_TRUE(r.has_value()) << std::hex << c.public_flags;
      EXPECT_EQ(*r, static_cast<std::uint32_t>(c.internal)) << std::hex << c.public_flags;
    }
  }
}

// Checks the mapping from both sides. Each row compares error_code with a fixed number, and the
// kinds seen along the way are ticked off, so a new FontErrorKind counted in kFontErrorKindCount
// fails the test until a row is added for it.
TEST(ErrorCodes, EveryErrorHasItsCodeAndEveryCodeIsListed) {
  using K = FontErrorKind;
  struct Case {
    FontError error;
    std::uint32_t code;
  };
  // For errors built from text the kind alone does not settle the code: invalid_truetype_font
  // appears here with 85, 10, 3, 2, 6 and 147. The wording matters to the last character. "font
  // offset out of range" gives 10, but with " for face 2" after it 3; "glyf: simple instructions
  // overflow" gives 22, but 20 with a trailing space. Rewording a message where it is raised can
  // therefore change the public code.
  const std::vector<Case> cases = {
      {FontError::invalid_truetype_font("data too short for offset table (need 12 bytes)"), 85},
      {FontError::invalid_truetype_font("PCF stream operation: read past end"), 85},
      {FontError::invalid_truetype_font("PFR stream operation: x"), 85},
      {FontError::invalid_truetype_font("font offset out of range"), 10},
      {FontError::invalid_truetype_font("font offset out of range for face 2"), 3},
      {FontError::invalid_truetype_font("Windows FNT v3 header too short"), 3},
      {FontError::invalid_truetype_font("Windows FNT header too short"), 85},
      {FontError::invalid_truetype_font("TTC header too short"), 85},
      {FontError::invalid_truetype_font("unknown sfVersion 0x12345678"), 2},
      {FontError::invalid_truetype_font("head table too short"), 2},
      {FontError::invalid_truetype_font("hhea table too short (30 bytes)"), 2},
      {FontError::invalid_truetype_font("vhea table too short"), 2},
      {FontError::invalid_truetype_font("face index 3 out of range for 1 face(s)"), 6},
      {FontError::invalid_truetype_font("named instance 9 is unavailable"), 6},
      {FontError::invalid_truetype_font("gvar offset array out of range"), 85},
      {FontError::invalid_truetype_font("missing 'hmtx' table"), 147},
      {FontError::invalid_truetype_font("gvar table too short"), 85},
      {FontError::invalid_truetype_font("missing 'cmap' table"), 3},
      {FontError::invalid_glyph_outline("bytecode: nested FDEF/IDEF"), 137},
      {FontError::invalid_glyph_outline("bytecode: unterminated FDEF"), 131},
      {FontError::invalid_glyph_outline("bytecode: unterminated IDEF"), 131},
      {FontError::invalid_glyph_outline("bytecode: too many function definitions"), 140},
      {FontError::invalid_glyph_outline("bytecode: too many instruction definitions"), 141},
      {FontError::invalid_glyph_outline("glyf: composite header overflow"), 21},
      {FontError::invalid_glyph_outline("glyf: composite component overflow"), 21},
      {FontError::invalid_glyph_outline("glyf: composite recursion too deep"), 21},
      {FontError::invalid_glyph_outline("glyf: simple instructions overflow"), 22},
      {FontError::invalid_glyph_outline("glyf: simple instructions overflow "), 20},
      {FontError::invalid_glyph_outline("CFF: rlineto argument count"), 3},
      {FontError::invalid_glyph_outline("CFF: Type2 op 10 unsupported"), 3},
      {FontError::invalid_glyph_outline("outline: more than 32768 points"), 20},
      {FontError(K::LocationsTableMissing), 144},
      {FontError::invalid_font_table("gvar axis count mismatch"), 8},
      {FontError(K::ArrayTooLarge), 10},
      {FontError(K::RasterizerOverflow), 98},
      {FontError(K::BytecodeTooLong), 139},
      {FontError(K::ExecutionContextAlloc), 153},
      {FontError(K::CodeRangeOverflow), 131},
      {FontError(K::BytecodeBadArgument), 132},
      {FontError(K::BytecodeStackOverflow), 130},
      {FontError(K::BytecodeTooFewArguments), 129},
      {FontError(K::BytecodeDivideByZero), 133},
      {FontError(K::BytecodeDebugOpcode), 135},
      {FontError(K::BytecodeEndfOutsideStream), 136},
      {FontError(K::InvalidOpcode), 128},
      {FontError(K::DefinitionInGlyphProgram), 156},
      {FontError(K::CffStackOverflow), 3},
      {FontError(K::CffTooFewArguments), 3},
      {FontError(K::CffDictStackUnderflow), 161},
      {FontError(K::InvalidPointReference), 134},
      {FontError::cannot_render_glyph("x"), 19},
      {FontError::unimplemented("x"), 7},
      {FontError::invalid_argument("x"), 6},
      {FontError::invalid_file_format("x"), 3},
      {FontError::unknown_file_format("x"), 2},
      {FontError(K::MissingEmbeddedBitmap), 157},
      {FontError(K::InvalidGlyphComposite), 21},
      {FontError(K::InvalidPixelSize), 23},
      {FontError(K::BdfMissingStartfont), 85},
      {FontError(K::SfntNoTableRecords), 85},
      {FontError(K::PcfNoTableRecords), 85},
      {FontError(K::BdfBitmapTooLarge), 184},
      {FontError(K::BdfHeaderCorrupted), 185},
      {FontError(K::BdfGlyphsCorrupted), 186},
      {FontError(K::BdfMissingBbx), 183},
      {FontError(K::BdfMissingEncoding), 182},
      {FontError(K::BdfMissingFont), 177},
      {FontError(K::BdfMissingFontBoundingBox), 179},
      {FontError(K::BdfMissingSize), 178},
      {FontError(K::BdfMissingStartchar), 181},
  };
  // One flag per kind, indexed by the enumerator's value. That needs kinds numbered from 0 and
  // below kFontErrorKindCount, since operator[] on the vector does not check its index.
  std::vector<bool> kinds(kFontErrorKindCount, false);
  for (const Case& c : cases) {
    kinds[static_cast<std::size_t>(c.error.kind())] = true;
    const std::uint32_t code = error_code(c.error);
    EXPECT_EQ(code, c.code) << c.error.display();
    // A code unknown to public_error_message would reach a caller without a text. Only the
    // presence of a message is checked, not its words.
    EXPECT_TRUE(public_error_message(static_cast<int>(code)).has_value()) << c.error.display();
  }
  // Runs after the whole table, when a flag still false means that no row used that kind; the
  // number printed is the enumerator's value.
  for (int k = 0; k < kFontErrorKindCount; ++k) EXPECT_TRUE(kinds[static_cast<std::size_t>(k)]) << "kind " << k;
  // The codes the face layer produces itself are listed too.
  for (std::uint32_t code : {face_code::InvalidSizeHandle, face_code::InvalidPpem, face_code::DivisionByZero,
                             face_code::InvalidStreamOperation, face_code::InvalidPixelSize}) {
    EXPECT_TRUE(public_error_message(static_cast<int>(code)).has_value()) << code;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
