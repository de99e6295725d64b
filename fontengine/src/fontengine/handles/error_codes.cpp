#include "fontengine/handles/error_codes.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace mavrel::fontengine {
namespace {

// Public bit -> internal bit.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 12> kFlagMap = {{
    {0x1, 0x80},
    {0x2, 0x4},
    {0x4, 0x1},
    {0x8, 0x4000},
    {0x10, 0x100},
    {0x20, 0x2},
    {0x80, 0x8000},
    {0x400, 0x800},
    {0x1000, 0x400},
    {0x4000, 0x2000},
    {0x8000, 0x40},
    {0x100000, 0x20000},
}};

// Render targets 0-4 -> internal value.
constexpr std::array<std::uint32_t, 5> kTargets = {0, 0x200, 0x8, 0x10, 0x20};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::uint32_t invalid_font_code(std::string_view t) {
  if (starts_with(t, "data too short")) return 85;
  if (starts_with(t, "PCF stream operation:") || starts_with(t, "PFR stream operation:")) return 85;
  if (t == "font offset out of range") return 10;
  if (t == "Windows FNT v3 header too short") return 3;
  if (t == "Windows FNT header too short") return 85;
  if (starts_with(t, "TTC header too short")) return 85;
  if (starts_with(t, "unknown sfVersion")) return 2;
  if (starts_with(t, "head table too short") || starts_with(t, "hhea table too short") ||
      starts_with(t, "vhea table too short")) {
    return 2;
  }
  if (starts_with(t, "face index ") || starts_with(t, "named instance ")) return 6;
  if (t == "gvar offset array out of range") return 85;
  if (t == "missing 'hmtx' table") return 147;
  if (t == "gvar table too short") return 85;
  return 3;
}

std::uint32_t invalid_outline_code(std::string_view t) {
  if (t == "bytecode: nested FDEF/IDEF") return 137;
  if (t == "bytecode: unterminated FDEF" || t == "bytecode: unterminated IDEF") return 131;
  if (t == "bytecode: too many function definitions") return 140;
  if (t == "bytecode: too many instruction definitions") return 141;
  if (t == "glyf: composite header overflow" || t == "glyf: composite component overflow" ||
      t == "glyf: composite recursion too deep") {
    return 21;
  }
  if (t == "glyf: simple instructions overflow") return 22;
  if (t == "CFF: hmoveto argument count" || t == "CFF: vmoveto argument count" || t == "CFF: rmoveto argument count" ||
      t == "CFF: rlineto argument count" || t == "CFF: hvcurveto/vhcurveto argument count" ||
      t == "CFF: Type2 op 10 unsupported") {
    return 3;
  }
  return 20;
}

}  // namespace

std::expected<std::uint32_t, std::uint32_t> internal_load_flags(PublicLoadFlags flags) {
  std::uint32_t internal = 0;
  for (const auto& [pub, in] : kFlagMap) {
    if (flags & pub) internal |= in;
  }
  const std::uint32_t target = (flags >> 16) & 0xF;
  if (target < kTargets.size()) {
    internal |= kTargets[target];
  } else if (flags & public_load_flag::Render) {
    return std::unexpected(face_code::CannotRender);
  }
  return internal;
}

std::uint32_t error_code(FontError error) {
  using K = FontErrorKind;
  switch (error.kind()) {
    case K::InvalidTrueTypeFont: return invalid_font_code(error.text());
    case K::LocationsTableMissing: return 144;
    case K::InvalidFontTable: return 8;
    case K::ArrayTooLarge: return 10;
    case K::RasterizerOverflow: return 98;
    case K::InvalidGlyphOutline: return invalid_outline_code(error.text());
    case K::BytecodeTooLong: return 139;
    case K::ExecutionContextAlloc: return 153;
    case K::CodeRangeOverflow: return 131;
    case K::BytecodeBadArgument: return 132;
    case K::BytecodeStackOverflow: return 130;
    case K::BytecodeTooFewArguments: return 129;
    case K::BytecodeDivideByZero: return 133;
    case K::BytecodeDebugOpcode: return 135;
    case K::BytecodeEndfOutsideStream: return 136;
    case K::InvalidOpcode: return 128;
    case K::DefinitionInGlyphProgram: return 156;
    case K::CffStackOverflow: return 3;
    case K::CffTooFewArguments: return 3;
    case K::CffDictStackUnderflow: return 161;
    case K::InvalidPointReference: return 134;
    case K::CannotRenderGlyph: return 19;
    case K::Unimplemented: return 7;
    case K::InvalidArgument: return 6;
    case K::InvalidFileFormat: return 3;
    case K::UnknownFileFormat: return 2;
    case K::MissingEmbeddedBitmap: return 157;
    case K::InvalidGlyphComposite: return 21;
    case K::InvalidPixelSize: return 23;
    case K::BdfMissingStartfont: return 85;
    case K::SfntNoTableRecords: return 85;
    case K::PcfNoTableRecords: return 85;
    case K::BdfBitmapTooLarge: return 184;
    case K::BdfHeaderCorrupted: return 185;
    case K::BdfGlyphsCorrupted: return 186;
    case K::BdfMissingBbx: return 183;
    case K::BdfMissingEncoding: return 182;
    case K::BdfMissingFont: return 177;
    case K::BdfMissingFontBoundingBox: return 179;
    case K::BdfMissingSize: return 178;
    case K::BdfMissingStartchar: return 181;
  }
  return 3;
}

}  // namespace mavrel::fontengine
