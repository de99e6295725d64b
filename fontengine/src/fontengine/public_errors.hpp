/*
 * Gives each failure the handle layer can report a fixed number and declares the way from a number
 * to its text. The constants serve code that raises or compares an error. The table pairs the same
 * codes, without zero, with their messages and is handed out as a span, so a caller reads it in
 * place and owns nothing. A lookup returns an empty optional for an unlisted number, which keeps
 * an unknown code apart from one whose message happens to be short or blank.
 */
#pragma once
// The font engine's public error list: the numeric codes the handle layer
// reports to its callers and the message of each, in their published order.
// Code 0 (no error) is not in the list.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mavrel::fontengine {

// The codes by name (Ok, 0, is no error).
namespace public_error {
// Zero is the success value, so a plain nonzero test tells failure from success. Having no table
// entry, it yields no message when looked up, and a caller that prints messages has to handle it
// first.
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t CannotOpenResource = 0x01;
inline constexpr std::uint32_t UnknownFileFormat = 0x02;
inline constexpr std::uint32_t BrokenFile = 0x03;
inline constexpr std::uint32_t InvalidVersion = 0x04;
inline constexpr std::uint32_t ModuleVersionTooLow = 0x05;
inline constexpr std::uint32_t InvalidArgument = 0x06;
inline constexpr std::uint32_t Unimplemented = 0x07;
inline constexpr std::uint32_t BrokenTable = 0x08;
inline constexpr std::uint32_t BrokenOffset = 0x09;
inline constexpr std::uint32_t ArrayTooLarge = 0x0A;
inline constexpr std::uint32_t MissingModule = 0x0B;
inline constexpr std::uint32_t MissingProperty = 0x0C;
// The numbers jump here from 0x0C to 0x10, and there are more jumps further down. A code is
// therefore not a position in the table: 0x10 is the thirteenth entry, at index 12, so an entry
// has to be found by its code field.
inline constexpr std::uint32_t InvalidGlyphIndex = 0x10;
inline constexpr std::uint32_t InvalidCharacterCode = 0x11;
inline constexpr std::uint32_t UnsupportedGlyphFormat = 0x12;
inline constexpr std::uint32_t CannotRender = 0x13;
inline constexpr std::uint32_t InvalidOutline = 0x14;
inline constexpr std::uint32_t InvalidCompositeGlyph = 0x15;
inline constexpr std::uint32_t TooManyHints = 0x16;
inline constexpr std::uint32_t InvalidPixelSize = 0x17;
inline constexpr std::uint32_t InvalidSvgDocument = 0x18;
// Nine codes, 0x20 to 0x28, split bad handles by kind, so a caller can tell which of its handles
// was rejected.
inline constexpr std::uint32_t InvalidObjectHandle = 0x20;
inline constexpr std::uint32_t InvalidLibraryHandle = 0x21;
inline constexpr std::uint32_t InvalidModuleHandle = 0x22;
inline constexpr std::uint32_t InvalidFaceHandle = 0x23;
inline constexpr std::uint32_t InvalidSizeHandle = 0x24;
inline constexpr std::uint32_t InvalidGlyphSlotHandle = 0x25;
inline constexpr std::uint32_t InvalidCharmapHandle = 0x26;
inline constexpr std::uint32_t InvalidCacheManagerHandle = 0x27;
inline constexpr std::uint32_t InvalidStreamHandle = 0x28;
inline constexpr std::uint32_t TooManyModules = 0x30;
inline constexpr std::uint32_t TooManyExtensions = 0x31;
inline constexpr std::uint32_t OutOfMemory = 0x40;
inline constexpr std::uint32_t UnlistedObject = 0x41;
inline constexpr std::uint32_t CannotOpenStream = 0x51;
inline constexpr std::uint32_t InvalidStreamSeek = 0x52;
inline constexpr std::uint32_t InvalidStreamSkip = 0x53;
inline constexpr std::uint32_t InvalidStreamRead = 0x54;
inline constexpr std::uint32_t InvalidStreamOperation = 0x55;
inline constexpr std::uint32_t InvalidFrameOperation = 0x56;
inline constexpr std::uint32_t NestedFrameAccess = 0x57;
inline constexpr std::uint32_t InvalidFrameRead = 0x58;
inline constexpr std::uint32_t RasterUninitialized = 0x60;
inline constexpr std::uint32_t RasterCorrupted = 0x61;
inline constexpr std::uint32_t RasterOverflow = 0x62;
inline constexpr std::uint32_t NegativeRasterHeight = 0x63;
inline constexpr std::uint32_t TooManyCaches = 0x70;
// From here to 0x9E the numbers run without a gap, 31 codes in all, with 0x90 following 0x8F.
inline constexpr std::uint32_t InvalidOpcode = 0x80;
inline constexpr std::uint32_t TooFewArguments = 0x81;
inline constexpr std::uint32_t StackOverflow = 0x82;
inline constexpr std::uint32_t CodeOverflow = 0x83;
// Separate from InvalidArgument (0x06): a test for one does not catch the other.
inline constexpr std::uint32_t BadArgument = 0x84;
inline constexpr std::uint32_t DivisionByZero = 0x85;
inline constexpr std::uint32_t InvalidReference = 0x86;
inline constexpr std::uint32_t FoundDebugOpcode = 0x87;
inline constexpr std::uint32_t EndfInExecutionStream = 0x88;
inline constexpr std::uint32_t NestedDefs = 0x89;
inline constexpr std::uint32_t InvalidCodeRange = 0x8A;
inline constexpr std::uint32_t ExecutionContextTooLong = 0x8B;
inline constexpr std::uint32_t TooManyFunctionDefinitions = 0x8C;
inline constexpr std::uint32_t TooManyInstructionDefinitions = 0x8D;
inline constexpr std::uint32_t TableMissing = 0x8E;
inline constexpr std::uint32_t HheaMissing = 0x8F;
inline constexpr std::uint32_t LocaMissing = 0x90;
inline constexpr std::uint32_t NameMissing = 0x91;
inline constexpr std::uint32_t CmapMissing = 0x92;
inline constexpr std::uint32_t HmtxMissing = 0x93;
inline constexpr std::uint32_t PostMissing = 0x94;
inline constexpr std::uint32_t InvalidHorizontalMetrics = 0x95;
inline constexpr std::uint32_t InvalidCmapFormat = 0x96;
inline constexpr std::uint32_t InvalidPpem = 0x97;
inline constexpr std::uint32_t InvalidVerticalMetrics = 0x98;
inline constexpr std::uint32_t CouldNotFindContext = 0x99;
inline constexpr std::uint32_t InvalidPostFormat = 0x9A;
inline constexpr std::uint32_t InvalidPost = 0x9B;
inline constexpr std::uint32_t DefinitionInGlyphProgram = 0x9C;
inline constexpr std::uint32_t MissingBitmap = 0x9D;
inline constexpr std::uint32_t SvgHooksMissing = 0x9E;
inline constexpr std::uint32_t OpcodeSyntaxError = 0xA0;
inline constexpr std::uint32_t ArgumentStackUnderflow = 0xA1;
// Despite its name this is an ordinary nonzero listed code, so a comparison with Ok counts it as a
// failure.
inline constexpr std::uint32_t Ignore = 0xA2;
inline constexpr std::uint32_t NoUnicodeGlyphName = 0xA3;
inline constexpr std::uint32_t GlyphTooBigForHinting = 0xA4;
inline constexpr std::uint32_t MissingStartfont = 0xB0;
inline constexpr std::uint32_t MissingFont = 0xB1;
inline constexpr std::uint32_t MissingSize = 0xB2;
inline constexpr std::uint32_t MissingFontBoundingBox = 0xB3;
inline constexpr std::uint32_t MissingChars = 0xB4;
inline constexpr std::uint32_t MissingStartchar = 0xB5;
inline constexpr std::uint32_t MissingEncoding = 0xB6;
inline constexpr std::uint32_t MissingBbx = 0xB7;
inline constexpr std::uint32_t BbxTooBig = 0xB8;
inline constexpr std::uint32_t HeaderCorrupted = 0xB9;
inline constexpr std::uint32_t GlyphsCorrupted = 0xBA;
}  // namespace public_error

// One row of the table. The code is narrower than the 32-bit constants, which is enough because
// the largest is 0xBA. The message is only a view, so the characters it points at must outlive
// every copy of the entry; string literals meet that.
struct PublicErrorEntry {
  std::uint16_t code;
  std::string_view message;
};

// All 94 entries, from 0x01 to 0xBA, in order.
std::span<const PublicErrorEntry> public_error_table();

// The message of a code, or nothing for a code that is not in the list.
std::optional<std::string_view> public_error_message(int code);

}  // namespace mavrel::fontengine
