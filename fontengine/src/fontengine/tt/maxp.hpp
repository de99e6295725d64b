#pragma once
// The maximum profile 'maxp'.
#include <cstdint>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct MaxpValues {
  std::uint16_t num_glyphs = 0;
  std::uint16_t max_points = 0;
  std::uint16_t max_contours = 0;
  std::uint16_t max_twilight_points = 0;
  std::uint16_t max_storage = 0;
  std::uint16_t max_function_defs = 0;  // at least 64 in a version 1 table
  std::uint16_t max_instruction_defs = 0;
  std::uint16_t max_stack_elements = 0;
  std::uint16_t max_component_depth = 0;
  bool operator==(const MaxpValues&) const = default;
};

// `data` runs from the table's offset to the end of the file.
FontResult<MaxpValues> parse_maxp(Bytes data);

}  // namespace mavrel::fontengine
