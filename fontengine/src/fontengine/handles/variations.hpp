#pragma once
// Variations through a face: an SFNT font with 'fvar' moves to other design
// coordinates or to a named instance, and a Type 1 multiple-master font to
// other design coordinates (blend coordinates and master weights). The
// cheapest road is taken: nothing when the coordinates did not change, the
// parsed tables re-instanced in place when the font allows it, else the font
// parsed again. Nothing cached under the old coordinates is used again: the
// face's glyph cache is emptied, re-instanced tables start with an empty
// glyph record cache, and the auto-hinter state and hinter cells are new.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fontengine/handles/face.hpp"

namespace mavrel::fontengine {

enum class CoordinateChange : std::uint8_t { Unchanged, Reinstanced, Rebuilt };

// `count` 16.16 design coordinates from `coords` (which holds `capacity`);
// 0 or a public error code.
std::uint32_t set_var_design_coordinates(FontFace& face, std::uint32_t count, const std::int32_t* coords,
                                         std::uint64_t capacity);

FontResult<CoordinateChange> apply_design_coordinates(FaceCore& core, std::span<const std::int32_t> coords);

// Type 1 multiple masters: the design values (a missing one is half the
// span of its axis map) to blend coordinates and master weights.
void set_mm_design_coordinates(FaceCore& core, std::span<const std::int64_t> design, bool mark_set);

struct MmVarAxis {
  const char* name = nullptr;  // the face's axis name (owned by the face)
  std::int32_t minimum = 0;    // 16.16
  std::int32_t def = 0;
  std::int32_t maximum = 0;
  std::uint32_t tag = 0;  // 'wght', 'wdth', 'ital', 'slnt', 'opsz', else 0xFFFFFFFF
  std::uint32_t name_id = 0xFFFFFFFF;
};

struct MmVarHeader {
  std::uint32_t num_axis = 0;
  std::uint32_t num_designs = 0;
  std::uint32_t num_named_styles = 0;
  MmVarAxis* axes = nullptr;
  const void* named_styles = nullptr;
};

// The axes of a Type 1 multiple-master face at its current weights; 0 or 6.
std::uint32_t mm_var(const FontFace& face, MmVarHeader* header, MmVarAxis* axes, std::uint64_t capacity);

// The axis tag of a Type 1 axis name.
std::uint32_t mm_axis_tag(std::string_view name);

}  // namespace mavrel::fontengine
