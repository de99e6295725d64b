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
#include "fontengine/font/detect.hpp"

namespace mavrel::fontengine::testing {

inline void set_pixel_size(FaceTables& face, std::uint32_t ppem) {
  const SizeMetrics m = pixel_size_metrics(ppem, ppem, *face.parsed_tables);
  apply_size_to_scaler(*face.parsed_tables, m);
  face.size_metrics = m;
  face.hinter_cells = new_face_state_cells();  // instances belong to one size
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

// Any font file opened by content (Type 1 and the other formats included).
inline FaceTables open_any(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem) {
  auto face = open_face_from_bytes(bytes, 0, 12.0f);
  EXPECT_TRUE(face.has_value()) << (face ? "" : face.error().display());
  if (!face) return {};
  set_pixel_size(*face, ppem);
  return std::move(*face);
}

inline FontResult<LoadedGlyph> load(FaceTables& face, std::uint32_t glyph, LoadFlags flags) {
  GlyphTransform none;
  return load_glyph(face, glyph, flags, none);
}

}  // namespace mavrel::fontengine::testing
