#pragma once
// Faces that do not come from an SFNT container, made to look like SFNT
// faces: the bitmap face builder (BDF, PCF) and the scalable face builder
// (the Type 1 family, PFR). No glyph images are decoded here.
#include <cstdint>
#include <memory>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/bdf.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/font/type1.hpp"

namespace mavrel::fontengine {

// Checks the face index (one face), makes a Unicode or Apple-Unicode format
// 12 character map from the description's codes and builds a bitmap-only
// face. `format` is Bdf or Pcf.
FontResult<FaceTables> build_bitmap_face(Bytes file, std::uint64_t face_index, float size,
                                         BitmapFontDescription description, FontFormat format);

// The shared tables of a scalable non-SFNT face. Never fails.
std::shared_ptr<ParsedTables> build_scalable_tables(Bytes file, float size, const Type1FontInfo& info,
                                                    std::uint16_t glyph_count, std::uint16_t units_per_em,
                                                    std::int32_t advance, std::int32_t max_advance);

// The face-index error of the single-face formats.
FontError single_face_index_error(std::uint64_t face_index);

// The tables every synthesised face starts from: the file's bytes, one long
// horizontal metric, empty names and character map, no optional table.
ParsedTables synthesized_tables(Bytes file, float size);

}  // namespace mavrel::fontengine
