#pragma once
// KVXfont bitmap fonts: the metrics format, the font record, the built-in
// font, Latin-1 text measuring, mask rendering, and loading a font from disk
// (metrics file plus a glyph image beside it, with a one-entry cache).
//
// A KVXfont metrics file, in order: the 8 bytes "KVXfont\n"; one more line,
// ignored; header lines, kept as `info`; the line "DATA\n"; 256 records of
// 20 bytes, record i for byte value i, each ten big-endian signed 16-bit
// values dx, dy, destination box x0 y0 x1 y1 (relative to the pen on the
// baseline, y down), source box x0 y0 x1 y1 (in the atlas, ends exclusive);
// anything after is ignored. The atlas is a "1" or "L" image.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/error.hpp"

namespace mavrel::font::kvxfont {

struct KvxGlyph {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t dst_x0 = 0;
  std::int32_t dst_y0 = 0;
  std::int32_t dst_x1 = 0;
  std::int32_t dst_y1 = 0;
  std::int32_t src_x0 = 0;
  std::int32_t src_y0 = 0;
  std::int32_t src_x1 = 0;
  std::int32_t src_y1 = 0;
  friend bool operator==(const KvxGlyph&, const KvxGlyph&) = default;
};

using GlyphTable = std::array<KvxGlyph, 256>;
using AtlasBytes = raster::Samples<std::uint8_t>;

// Atlas mode flags.
inline constexpr std::uint8_t ATLAS_MODE_1 = 0;
inline constexpr std::uint8_t ATLAS_MODE_L = 1;

// Longest text, in bytes or characters, that the measuring and rendering
// operations take.
inline constexpr std::size_t MAX_TEXT_LENGTH = 1'000'000;

// One bitmap font. Never changes after construction; copies share the glyph
// table, the atlas and the info lines.
struct KvxBitmapFont {
  std::optional<CoreError> pending_error;  // raised by rendering (an unreadable atlas)
  std::shared_ptr<const GlyphTable> glyphs;
  std::shared_ptr<const AtlasBytes> atlas;  // one byte a pixel, atlas_width bytes a row
  std::shared_ptr<const std::vector<std::string>> info;  // header lines with their line feeds
  std::int32_t atlas_width = 0;
  std::int32_t height = 0;    // largest dst_y1 - smallest dst_y0 (both from 0)
  std::int32_t baseline = 0;  // - smallest dst_y0
  std::uint8_t atlas_mode = ATLAS_MODE_1;

  // A font sharing this one's tables, with its own copy of the pending error.
  KvxBitmapFont clone() const { return *this; }

  // The advance width of UTF-8 text: pure ASCII is measured as bytes;
  // otherwise the characters are checked first (the first one above U+00FF
  // gives the latin-1 UnicodeEncodeError, more than 1,000,000 give ValueError
  // "too many characters in string"; the encoding error wins), then their
  // code points index the table, U+0000 ending the walk.
  static CoreResult<std::int32_t> getlength(const GlyphTable& glyphs, std::string_view utf8);
  // The advance width of bytes: more than 1,000,000 give ValueError "too many
  // characters in string"; a zero byte ends the walk; the sum of dx leaving
  // the i32 range gives DimensionError "KVXfont text width overflow".
  static CoreResult<std::int32_t> text_width(const GlyphTable& glyphs, std::span<const std::uint8_t> text);
};

// Builds a font from metrics bytes and an atlas of width x height bytes
// (consumed either way). Errors: SyntaxError "Not a KVXfont file" (shorter
// than 8 bytes or another magic); ValueError "descriptor table has wrong
// size" (no second line, no "DATA\n" line, fewer than 5,120 bytes after it);
// DimensionError "KVXfont bitmap width exceeds i32" / "... height exceeds
// i32". Glyph boxes are clamped to the atlas, moving the destination box
// with them.
CoreResult<KvxBitmapFont> parse_kvxfont(std::span<const std::uint8_t> metrics, std::uint8_t atlas_mode,
                                        std::uint32_t width, std::uint32_t height, AtlasBytes atlas,
                                        std::optional<CoreError> pending_error);

// An atlas whose pixels could not be read, but whose size is known: the font
// loads over a blank atlas and rendering reports `error`.
struct UnreadableAtlas {
  CoreError error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t atlas_mode = ATLAS_MODE_1;
};
using AtlasSource = std::variant<image::CoreImage, UnreadableAtlas>;

// A decoded atlas must have mode "1" or "L" (else TypeError "invalid font
// image mode"); its pixels become the atlas as 8-bit grey. An unreadable one
// must pass the size checks of CheckedDims (DimensionError).
CoreResult<KvxBitmapFont> load_kvxfont_with_image(std::span<const std::uint8_t> metrics, AtlasSource atlas);

// The built-in font, built once per process on first use: a copy sharing its
// tables, or a copy of the error its construction gave.
CoreResult<KvxBitmapFont> default_kvxfont();
// The construction itself (what default_kvxfont runs once).
CoreResult<KvxBitmapFont> load_default_bitmap_font();

// The embedded files of the built-in font: its 5,143 metrics bytes and its
// atlas as a 1,273-byte PNG file (798 x 20, 1-bit grey).
std::span<const std::uint8_t> default_bitmap_font_metrics();
std::span<const std::uint8_t> default_bitmap_font_atlas();

// --- Text ---

// Text as handed over by the binding: a str (as UTF-8) or bytes.
struct KvxText {
  bool is_str = false;
  std::string_view data;
};

// Bytes unchanged; a str's characters as Latin-1 bytes, the first one above
// U+00FF giving UnicodeEncodeError (encoding "latin-1", the whole text, its
// character position, reason "ordinal not in range(256)").
CoreResult<std::vector<std::uint8_t>> kvxfont_text_bytes(const KvxText& text);

CoreError kvxfont_text_width_overflow();
CoreError kvxfont_pen_x_overflow();
CoreError kvxfont_pen_y_overflow();

// The message of SystemError raised by mask rendering.
inline constexpr std::string_view GETMASK_SYSTEM_ERROR =
    "<method 'getmask' of 'KvxFont' objects> returned a result with an exception set";

// The mask of `text` (Latin-1 bytes): width = the advance sum, height = the
// font's height, glyph pixels copied from the atlas with the pen starting on
// the baseline. "1" atlases give a "1" image (ink 255), "L" atlases an "L"
// image. Errors, in order: the width's errors; ValueError "KVXfont text width
// is negative", "KVXfont height is negative"; an empty mask (width 0) is a
// 0 x height image; height 0 and glyph boxes whose two sides disagree give
// SystemError GETMASK_SYSTEM_ERROR; the pending error; the pixel limit; pen
// overflow. Rows that a vertical pen move takes outside the mask are skipped
// like columns.
CoreResult<image::CoreImage> render_kvxfont_mask(const KvxBitmapFont& font, std::span<const std::uint8_t> text);

// --- PBM helpers ---

// A PBM header number: an optional "+" and decimal digits, 1 to 4294967295.
// No token: ValueError "missing PBM <label>"; anything else ValueError
// "invalid PBM <label>".
CoreResult<std::uint32_t> parse_pbm_header_number(std::optional<std::span<const std::uint8_t>> token,
                                                  std::string_view label);

// A read position in a PBM file.
struct PbmCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};
struct PbmRaster {
  std::span<const std::uint8_t> rest;  // the bytes after the separator
  bool crlf = false;                   // the separator was a carriage return and a line feed
};
// Consumes the one whitespace byte after a binary PBM header (tab, line
// feed, form feed, carriage return, space; CR LF counts as one). At the end:
// IOError "image file is truncated (0 bytes not processed)"; another byte:
// ValueError "invalid PBM raster separator".
CoreResult<PbmRaster> pbm_expect_raster_separator(PbmCursor& cursor);

// The glyph image of a PBM file: mode "1", PBM black 0 and white 255; or the
// deferred outcome of a short binary raster after a CR LF separator; or none
// when the file gives no atlas.
std::optional<AtlasSource> decode_pbm_atlas(std::span<const std::uint8_t> file);

// --- Loading from disk ---

struct LoadedBitmapFont {
  KvxBitmapFont font;
  std::string file;  // the glyph image read
};

// Reads the metrics file at `path` and the first of `stem.png`, `stem.gif`,
// `stem.pbm` that gives a "1" or "L" atlas. Errors: the file system's error
// for the metrics (Io), the errors of parse_kvxfont, and OsError "cannot find
// glyph data file <stem>.{gif|pbm|png}". Small fonts (files of at most
// 131,072 bytes together, atlases of at most 65,536 pixels) are kept in a
// one-entry cache by content; the built-in font's files give a share of it.
CoreResult<LoadedBitmapFont> load_bitmap_font(const std::string& path);

// The path without the extension of its last component (what follows the
// last dot of the name, when that is not the name's first character; a
// trailing dot goes with an empty extension; ".." has none).
std::string bitmap_font_stem(std::string_view path);

}  // namespace mavrel::font::kvxfont
