/*
 * Makes a second set of face tables at other variation coordinates by copying an existing set and
 * replacing its coordinates, variation state and face index, without changing the source.
 */
#include "fontengine/font/sfnt_face.hpp"

namespace mavrel::fontengine {

std::shared_ptr<ParsedTables> reinstance_face_tables(const ParsedTables& tables, std::uint16_t base_face_index,
                                                     std::span<const std::int32_t> design,
                                                     std::vector<std::int16_t> normalized_f2dot14,
                                                     std::vector<std::int32_t> normalized, std::uint8_t nonzero) {
  ParsedTables copy(tables);  // the record cache and the self handle start empty
  copy.design_coords.assign(design.begin(), design.end());
  copy.normalized_f2dot14 = std::move(normalized_f2dot14);
  // Copied before the next line moves from it; in the other order blend_coords would take a
  // moved-from vector.
  copy.blend_coords = normalized;
  copy.normalized = std::move(normalized);
  copy.variations_active = nonzero;
  copy.face_index_arg = base_face_index;
  return share_parsed_tables(std::move(copy));
}

}  // namespace mavrel::fontengine
