#pragma once
// FontError, the one error type of the font engine. Every fallible operation
// of the engine returns its result or a FontError: a plain value moved to the
// caller. Eight variants carry a text that names the table or unit it
// concerns ("gvar axis count mismatch"); the others are fixed sentences.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mavrel::fontengine {

// The ordinal is fixed: the handle layer's numeric codes dispatch on it.
enum class FontErrorKind : std::uint8_t {
  InvalidTrueTypeFont = 0,
  LocationsTableMissing = 1,
  InvalidFontTable = 2,
  ArrayTooLarge = 3,
  RasterizerOverflow = 4,
  InvalidGlyphOutline = 5,
  BytecodeTooLong = 6,
  ExecutionContextAlloc = 7,
  CodeRangeOverflow = 8,
  BytecodeBadArgument = 9,
  BytecodeStackOverflow = 10,
  BytecodeTooFewArguments = 11,
  BytecodeDivideByZero = 12,
  BytecodeDebugOpcode = 13,
  BytecodeEndfOutsideStream = 14,
  InvalidOpcode = 15,
  DefinitionInGlyphProgram = 16,
  CffStackOverflow = 17,
  CffTooFewArguments = 18,
  CffDictStackUnderflow = 19,
  InvalidPointReference = 20,
  CannotRenderGlyph = 21,
  Unimplemented = 22,
  InvalidArgument = 23,
  InvalidFileFormat = 24,
  UnknownFileFormat = 25,
  MissingEmbeddedBitmap = 26,
  InvalidGlyphComposite = 27,
  InvalidPixelSize = 28,
  BdfMissingStartfont = 29,
  SfntNoTableRecords = 30,
  PcfNoTableRecords = 31,
  BdfBitmapTooLarge = 32,
  BdfHeaderCorrupted = 33,
  BdfGlyphsCorrupted = 34,
  BdfMissingBbx = 35,
  BdfMissingEncoding = 36,
  BdfMissingFont = 37,
  BdfMissingFontBoundingBox = 38,
  BdfMissingSize = 39,
  BdfMissingStartchar = 40,
};

inline constexpr int kFontErrorKindCount = 41;

// True for the eight variants that carry a text.
bool font_error_carries_text(FontErrorKind kind);

// The fixed sentence of a variant without text, or the prefix (ending in ": ")
// of a text-carrying one.
std::string_view font_error_message(FontErrorKind kind);

class FontError {
 public:
  using Kind = FontErrorKind;

  explicit FontError(Kind kind) : kind_(kind) {}
  // The text is kept only for a text-carrying variant (others have none).
  FontError(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  // The variant's own text; empty for variants without one.
  const std::string& text() const { return text_; }

  // Writes the display text into `sink`: the fixed sentence, or the prefix
  // followed by the text unchanged.
  void fmt(std::string& sink) const;
  std::string display() const;

  bool operator==(const FontError&) const = default;

  // The text-carrying variants.
  static FontError invalid_truetype_font(std::string text) { return {Kind::InvalidTrueTypeFont, std::move(text)}; }
  static FontError invalid_font_table(std::string text) { return {Kind::InvalidFontTable, std::move(text)}; }
  static FontError invalid_glyph_outline(std::string text) { return {Kind::InvalidGlyphOutline, std::move(text)}; }
  static FontError cannot_render_glyph(std::string text) { return {Kind::CannotRenderGlyph, std::move(text)}; }
  static FontError unimplemented(std::string text) { return {Kind::Unimplemented, std::move(text)}; }
  static FontError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static FontError invalid_file_format(std::string text) { return {Kind::InvalidFileFormat, std::move(text)}; }
  static FontError unknown_file_format(std::string text) { return {Kind::UnknownFileFormat, std::move(text)}; }

 private:
  Kind kind_;
  std::string text_;
};

// Writes one owned string into a sink through the ordinary string display
// (the text-carrying variants use it for their text).
void fmt_display_str(std::string& sink, const std::string& text);

template <class T>
using FontResult = std::expected<T, FontError>;

// `return font_error(FontErrorKind::ArrayTooLarge);` inside a FontResult function.
inline std::unexpected<FontError> font_error(FontErrorKind kind) { return std::unexpected(FontError(kind)); }
inline std::unexpected<FontError> font_error(FontErrorKind kind, std::string text) {
  return std::unexpected(FontError(kind, std::move(text)));
}
inline std::unexpected<FontError> invalid_truetype_font(std::string text) {
  return std::unexpected(FontError::invalid_truetype_font(std::move(text)));
}
inline std::unexpected<FontError> invalid_font_table(std::string text) {
  return std::unexpected(FontError::invalid_font_table(std::move(text)));
}
inline std::unexpected<FontError> invalid_glyph_outline(std::string text) {
  return std::unexpected(FontError::invalid_glyph_outline(std::move(text)));
}

}  // namespace mavrel::fontengine
