/*
 * Turns a font error into its display text through one constant table indexed by the error kind's
 * ordinal. The constructor and the formatter both ask the same table whether a kind carries text,
 * so what is stored and what is printed agree. display() runs fmt() on a fresh string.
 */
#include "fontengine/error.hpp"

#include <array>

namespace mavrel::fontengine {
namespace {

struct KindRow {
  bool text;
  std::string_view message;
};

// Row order must follow the FontErrorKind ordinals: row 2 serves InvalidFontTable = 2. A surplus
// row fails to compile, but a forgotten one leaves the last row value-initialised, with no text
// and an empty message.
constexpr std::array<KindRow, kFontErrorKindCount> kKinds{{
    {true, "Invalid TrueType font: "},
    {false, "TrueType locations table is missing"},
    {true, "Invalid font table: "},
    {false, "Array allocation size too large"},
    {false, "Rasterizer buffer overflow"},
    {true, "Invalid glyph outline: "},
    {false, "TrueType bytecode execution too long"},
    {false, "Could not allocate TrueType execution context"},
    {false, "TrueType bytecode code range overflow"},
    {false, "TrueType bytecode bad argument"},
    {false, "TrueType bytecode stack overflow"},
    {false, "TrueType bytecode has too few arguments"},
    {false, "TrueType bytecode division by zero"},
    {false, "TrueType bytecode DEBUG opcode"},
    {false, "TrueType bytecode ENDF outside execution stream"},
    {false, "Invalid TrueType bytecode opcode"},
    {false, "TrueType definition in glyph bytecode"},
    {false, "CFF Type2 operand stack overflow"},
    {false, "CFF Type2 has too few arguments"},
    {false, "CFF DICT stack underflow"},
    {false, "Invalid TrueType bytecode point reference"},
    {true, "Cannot render glyph: "},
    {true, "Unimplemented feature: "},
    {true, "Invalid argument: "},
    {true, "Invalid file format: "},
    {true, "Unknown file format: "},
    {false, "Missing embedded bitmap"},
    {false, "Invalid glyph composite"},
    {false, "Invalid pixel size"},
    {false, "BDF stream is missing STARTFONT"},
    {false, "SFNT stream has no table records"},
    {false, "PCF stream has no table records"},
    {false, "BDF glyph bitmap is too large"},
    {false, "BDF font header is corrupted"},
    {false, "BDF font glyphs are corrupted"},
    {false, "BDF glyph is missing BBX field"},
    {false, "BDF glyph is missing ENCODING field"},
    {false, "BDF header is missing FONT field"},
    {false, "BDF header is missing FONTBOUNDINGBOX field"},
    {false, "BDF header is missing SIZE field"},
    {false, "BDF glyph is missing STARTCHAR field"},
}};

}  // namespace

bool font_error_carries_text(FontErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }

// The view points at a string literal, so it stays valid for the whole run. The kind must be a
// declared enumerator, as its ordinal is the index.
std::string_view font_error_message(FontErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].message; }

FontError::FontError(Kind kind, std::string text) : kind_(kind) {
  // Dropping the text of other kinds keeps text_ empty, so two errors of such a kind compare equal
  // under the defaulted operator==.
  if (font_error_carries_text(kind)) text_ = std::move(text);
}

void fmt_display_str(std::string& sink, const std::string& text) { sink += text; }

// Appends without clearing the sink. InvalidFontTable with "gvar axis count mismatch" adds
// "Invalid font table: gvar axis count mismatch"; the separator comes from the table's prefix.
void FontError::fmt(std::string& sink) const {
  sink += font_error_message(kind_);
  if (font_error_carries_text(kind_)) fmt_display_str(sink, text_);
}

std::string FontError::display() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace mavrel::fontengine
