#pragma once
// Font format detection: the bytes of one font file into one face, whatever
// the format, recognised by content in a fixed order (PCF, PFR, Windows FNT,
// BDF, CID-keyed Type 1, Type 42, Type 1), with SFNT assembly last.
#include <cstdint>
#include <optional>
#include <string_view>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// `face_index`: for SFNT files bits 16-30 may name a variation instance; the
// single-face formats take only 0. `file`, when given, holds exactly `data`
// in a shared buffer that an SFNT face borrows instead of copying.
FontResult<FaceTables> open_face_from_bytes(Bytes data, std::uint64_t face_index, float size,
                                            const TableBytes* file = nullptr);

// The first word of the first non-blank line (lines split at line feed and
// trimmed of Unicode white space); nothing when every line is blank.
std::optional<std::string_view> first_bdf_word(std::string_view text);

// True exactly for the 14 BDF keywords that may start a BDF file's first
// line: BBX, FONT, SIZE, CHARS, SWIDTH, DWIDTH, BITMAP, COMMENT, ENDCHAR,
// ENDFONT, ENCODING, STARTFONT, STARTCHAR, FONTBOUNDINGBOX.
bool is_bdf_keyword(std::string_view word);

}  // namespace mavrel::fontengine
