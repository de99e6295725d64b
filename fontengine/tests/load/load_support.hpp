#pragma once
// Faces for the glyph loading tests: an SFNT font opened from bytes at a
// pixel size, and a Type 1 face put together from a parsed font program.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "fontengine/api/load.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/type1.hpp"

namespace mavrel::fontengine::testing {

inline void set_pixel_size(FaceTables& face, std::uint32_t ppem) {
  const SizeMetrics m = pixel_size_metrics(ppem, ppem, *face.parsed_tables);
  apply_size_to_scaler(*face.parsed_tables, m);
  face.size_metrics = m;
}

inline FaceTables open_sfnt(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem) {
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  EXPECT_TRUE(face.has_value()) << (face ? "" : face.error().display());
  if (!face) return {};
  set_pixel_size(*face, ppem);
  return std::move(*face);
}

inline FaceTables open_system_sfnt(const std::string& rel, std::uint32_t ppem) {
  return open_sfnt(system_font(rel), ppem);
}

// A Type 1 face as the face builder makes it for glyph loading: the font
// program, and tables carrying the scales of `ppem` for its em of 1000.
inline FaceTables type1_face(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem) {
  FaceTables face;
  auto program = parse_type1_program(bytes);
  EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
  if (!program) return face;
  face.format.kind = FontFormat::Kind::Type1;
  face.type1 = std::make_shared<const Type1Font>(std::move(program->font));
  ParsedTables t;
  t.units_per_em = 1000;
  const std::int32_t scale = static_cast<std::int32_t>((std::int64_t{ppem} * 64 * 65536 + 500) / 1000);
  t.x_scale = t.y_scale = t.req_x_scale = t.req_y_scale = scale;
  face.parsed_tables = share_parsed_tables(std::move(t));
  face.size_metrics.x_ppem = face.size_metrics.y_ppem = static_cast<std::uint16_t>(ppem);
  face.size_metrics.x_scale = face.size_metrics.y_scale = scale;
  return face;
}

inline FontResult<LoadedGlyph> load(FaceTables& face, std::uint32_t glyph, LoadFlags flags) {
  GlyphTransform none;
  return load_glyph(face, glyph, flags, none);
}

}  // namespace mavrel::fontengine::testing
