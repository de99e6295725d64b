#pragma once
// The maximum profile 'maxp'.
#include <cstdint>
#include <optional>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// Every field of the table, in table order (a version 0.5 table has the
// first two only).
struct MaxpValues {
  std::uint32_t version = 0;  // 16.16 as stored
  std::uint16_t num_glyphs = 0;
  std::uint16_t max_points = 0;
  std::uint16_t max_contours = 0;
  std::uint16_t max_composite_points = 0;
  std::uint16_t max_composite_contours = 0;
  std::uint16_t max_zones = 0;
  std::uint16_t max_twilight_points = 0;
  std::uint16_t max_storage = 0;
  std::uint16_t max_function_defs = 0;  // at least 64 in a version 1 table
  std::uint16_t max_instruction_defs = 0;
  std::uint16_t max_stack_elements = 0;
  std::uint16_t max_size_of_instructions = 0;
  std::uint16_t max_component_elements = 0;
  std::uint16_t max_component_depth = 0;
  bool operator==(const MaxpValues&) const = default;
};

// The fields that `table` holds, whatever its version; a field the table
// is too short for reads as 0. None for fewer than 6 bytes. A version 1
// table's maximum of function definitions is raised to 64.
std::optional<MaxpValues> read_maxp(Bytes table);

// What face assembly keeps, given everything from the table's offset to the
// end of the file: all 0 for fewer than 6 bytes; the version and glyph count
// alone for a version below 1.0; a version 1 table must hold 32 bytes.
FontResult<MaxpValues> parse_maxp(Bytes data);

}  // namespace mavrel::fontengine
