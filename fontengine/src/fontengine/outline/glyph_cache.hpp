#pragma once
// The glyph record cache: every outline consumer reads a glyph in font units
// through fetch_glyph_outline (cached per face) or load_glyph_record (read
// afresh). Both pick the reader by the face's outline tables (glyf with gvar
// deltas, CFF, CFF2) and hand back the record shared by reference count.
#include <cstdint>
#include <memory>

#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

using SharedGlyphRecord = std::shared_ptr<const GlyphRecord>;

// CFF glyphs are read every time and never cached; glyf and CFF2 glyphs are
// cached under their index on the first successful read (a failed read
// caches nothing). The cache is one face's, used on one thread: a re-entrant
// insert is a program fault.
FontResult<SharedGlyphRecord> fetch_glyph_outline(ParsedTables& tables, std::uint16_t glyph);

// The same reader without the cache.
FontResult<SharedGlyphRecord> load_glyph_record(const ParsedTables& tables, std::uint16_t glyph);

// True when any normalised variation coordinate is not 0.
bool variation_coords_active(const ParsedTables& tables);

}  // namespace mavrel::fontengine
