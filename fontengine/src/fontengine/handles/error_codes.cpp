/*
 * Translates between the handle layer's public numbers and the engine's own values. On the way in,
 * internal_load_flags rebuilds a public flag word bit by bit from kFlagMap and adds the render
 * target's bits from kTargets. On the way out, error_code turns an engine error into a public
 * code, mostly from its kind alone. Two kinds cover several public codes, so for them the helpers
 * look at the message text, which makes the wording of those messages part of the contract. No
 * state is kept between calls.
 */
#include "fontengine/handles/error_codes.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "fontengine/api/load.hpp"

namespace mavrel::fontengine {
namespace {

// Public bit -> internal bit.
constexpr std::array<std::pair<PublicLoadFlags, LoadFlags>, 12> kFlagMap = {{
    {public_load_flag::NoScale, load_flag::NoScale},
    {public_load_flag::NoHinting, load_flag::NoHinting},
    {public_load_flag::Render, load_flag::Render},
    {public_load_flag::NoBitmap, load_flag::NoBitmap},
    {public_load_flag::VerticalLayout, load_flag::VerticalLayout},
    {public_load_flag::ForceAutohint, load_flag::ForceAutohint},
    {public_load_flag::Pedantic, load_flag::Pedantic},
    {public_load_flag::NoRecurse, load_flag::NoRecurse},
    {public_load_flag::Monochrome, load_flag::Monochrome},
    {public_load_flag::SbitsOnly, load_flag::SbitsOnly},
    {public_load_flag::NoAutohint, load_flag::NoAutohint},
    {public_load_flag::Color, load_flag::Color},
}};

// Render targets 0-4 (normal, light, mono, LCD, vertical LCD) -> internal
// bits.
constexpr std::array<LoadFlags, 5> kTargets = {0, load_flag::TargetLight, load_flag::TargetMono, load_flag::TargetLcd,
                                               load_flag::TargetLcdV};

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Rules with == need the whole message, while starts_with leaves its tail free. A message that
// fits no rule becomes BrokenFile, so rewording one at its origin changes the public code without
// a build error.
std::uint32_t invalid_font_code(std::string_view t) {
  if (starts_with(t, "data too short")) return public_error::InvalidStreamOperation;
  if (starts_with(t, "PCF stream operation:") || starts_with(t, "PFR stream operation:")) {
    return public_error::InvalidStreamOperation;
  }
  if (t == "font offset out of range") return public_error::ArrayTooLarge;
  if (t == "Windows FNT v3 header too short") return public_error::BrokenFile;
  if (t == "Windows FNT header too short") return public_error::InvalidStreamOperation;
  if (starts_with(t, "TTC header too short")) return public_error::InvalidStreamOperation;
  if (starts_with(t, "unknown sfVersion")) return public_error::UnknownFileFormat;
  // A short head, hhea or vhea table gives the same code that open_face returns when the directory
  // places one of these tables past the end of the data.
  if (starts_with(t, "head table too short") || starts_with(t, "hhea table too short") ||
      starts_with(t, "vhea table too short")) {
    return public_error::UnknownFileFormat;
  }
  if (starts_with(t, "face index ") || starts_with(t, "named instance ")) return public_error::InvalidArgument;
  if (t == "gvar offset array out of range") return public_error::InvalidStreamOperation;
  if (t == "missing 'hmtx' table") return public_error::HmtxMissing;
  if (t == "gvar table too short") return public_error::InvalidStreamOperation;
  return public_error::BrokenFile;
}

// Compares whole messages, so a text with anything appended falls through to InvalidOutline. The
// contour errors of rasterize_gray, such as "outline: contour end before start", have no rule here
// and end there too.
std::uint32_t invalid_outline_code(std::string_view t) {
  if (t == "bytecode: nested FDEF/IDEF") return public_error::NestedDefs;
  if (t == "bytecode: unterminated FDEF" || t == "bytecode: unterminated IDEF") return public_error::CodeOverflow;
  if (t == "bytecode: too many function definitions") return public_error::TooManyFunctionDefinitions;
  if (t == "bytecode: too many instruction definitions") return public_error::TooManyInstructionDefinitions;
  if (t == "glyf: composite header overflow" || t == "glyf: composite component overflow" ||
      t == "glyf: composite recursion too deep") {
    return public_error::InvalidCompositeGlyph;
  }
  if (t == "glyf: simple instructions overflow") return public_error::TooManyHints;
  // These charstring failures count as a broken file, like the CffStackOverflow and
  // CffTooFewArguments kinds in error_code, not as a bad outline.
  if (t == "CFF: hmoveto argument count" || t == "CFF: vmoveto argument count" || t == "CFF: rmoveto argument count" ||
      t == "CFF: rlineto argument count" || t == "CFF: hvcurveto/vhcurveto argument count" ||
      t == "CFF: Type2 op 10 unsupported") {
    return public_error::BrokenFile;
  }
  return public_error::InvalidOutline;
}

}  // namespace

// Public bits without a row in kFlagMap are dropped silently, IgnoreTransform among them. For
// example 0x30004 sets the internal Render bit in the loop, then yields target 3 and adds
// TargetLcd.
std::expected<std::uint32_t, std::uint32_t> internal_load_flags(PublicLoadFlags flags) {
  std::uint32_t internal = 0;
  for (const auto& [pub, in] : kFlagMap) {
    if (flags & pub) internal |= in;
  }
  // The mask keeps the neighbouring Color bit out: 0x100000 shifted down is 0x10, which leaves
  // target 0.
  const std::uint32_t target = (flags >> 16) & 0xF;
  // Targets 5 to 15 have no entry and matter only when rendering is asked for: 0x50004 fails with
  // CannotRender, while 0x50000 succeeds without target bits.
  if (target < kTargets.size()) {
    internal |= kTargets[target];
  } else if (flags & public_load_flag::Render) {
    return std::unexpected(public_error::CannotRender);
  }
  return internal;
}

std::uint32_t error_code(FontError error) {
  using K = FontErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a case; at run time such a kind reaches the BrokenFile after the switch.
  switch (error.kind()) {
    case K::InvalidTrueTypeFont: return invalid_font_code(error.text());
    case K::LocationsTableMissing: return public_error::LocaMissing;
    case K::InvalidFontTable: return public_error::BrokenTable;
    case K::ArrayTooLarge: return public_error::ArrayTooLarge;
    case K::RasterizerOverflow: return public_error::RasterOverflow;
    case K::InvalidGlyphOutline: return invalid_outline_code(error.text());
    case K::BytecodeTooLong: return public_error::ExecutionContextTooLong;
    case K::ExecutionContextAlloc: return public_error::CouldNotFindContext;
    case K::CodeRangeOverflow: return public_error::CodeOverflow;
    case K::BytecodeBadArgument: return public_error::BadArgument;
    case K::BytecodeStackOverflow: return public_error::StackOverflow;
    case K::BytecodeTooFewArguments: return public_error::TooFewArguments;
    case K::BytecodeDivideByZero: return public_error::DivisionByZero;
    case K::BytecodeDebugOpcode: return public_error::FoundDebugOpcode;
    case K::BytecodeEndfOutsideStream: return public_error::EndfInExecutionStream;
    case K::InvalidOpcode: return public_error::InvalidOpcode;
    case K::DefinitionInGlyphProgram: return public_error::DefinitionInGlyphProgram;
    // Overflow of the CFF stack is reported as a broken file; StackOverflow is used for the
    // bytecode kind.
    case K::CffStackOverflow: return public_error::BrokenFile;
    case K::CffTooFewArguments: return public_error::BrokenFile;
    case K::CffDictStackUnderflow: return public_error::ArgumentStackUnderflow;
    case K::InvalidPointReference: return public_error::InvalidReference;
    case K::CannotRenderGlyph: return public_error::CannotRender;
    case K::Unimplemented: return public_error::Unimplemented;
    case K::InvalidArgument: return public_error::InvalidArgument;
    case K::InvalidFileFormat: return public_error::BrokenFile;
    case K::UnknownFileFormat: return public_error::UnknownFileFormat;
    case K::MissingEmbeddedBitmap: return public_error::MissingBitmap;
    case K::InvalidGlyphComposite: return public_error::InvalidCompositeGlyph;
    case K::InvalidPixelSize: return public_error::InvalidPixelSize;
    case K::BdfMissingStartfont: return public_error::InvalidStreamOperation;
    case K::SfntNoTableRecords: return public_error::InvalidStreamOperation;
    case K::PcfNoTableRecords: return public_error::InvalidStreamOperation;
    case K::BdfBitmapTooLarge: return public_error::BbxTooBig;
    case K::BdfHeaderCorrupted: return public_error::HeaderCorrupted;
    case K::BdfGlyphsCorrupted: return public_error::GlyphsCorrupted;
    case K::BdfMissingBbx: return public_error::MissingBbx;
    case K::BdfMissingEncoding: return public_error::MissingEncoding;
    case K::BdfMissingFont: return public_error::MissingFont;
    case K::BdfMissingFontBoundingBox: return public_error::MissingFontBoundingBox;
    case K::BdfMissingSize: return public_error::MissingSize;
    case K::BdfMissingStartchar: return public_error::MissingStartchar;
  }
  return public_error::BrokenFile;
}

}  // namespace mavrel::fontengine
