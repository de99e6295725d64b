#include "fontengine/tt/maxp.hpp"

#include <algorithm>

namespace mavrel::fontengine {

FontResult<MaxpValues> parse_maxp(Bytes data) {
  MaxpValues out;
  if (data.size() < 6) return out;
  out.num_glyphs = u16_at(data, 4);
  if (u32_at(data, 0) < 0x00010000u) return out;
  if (data.size() < 32) return invalid_truetype_font("maxp version 1 table too short (need 32 bytes)");
  out.max_points = u16_at(data, 6);
  out.max_contours = u16_at(data, 8);
  out.max_twilight_points = u16_at(data, 16);
  out.max_storage = u16_at(data, 18);
  out.max_function_defs = std::max<std::uint16_t>(u16_at(data, 20), 64);
  out.max_instruction_defs = u16_at(data, 22);
  out.max_stack_elements = u16_at(data, 24);
  out.max_component_depth = u16_at(data, 30);
  return out;
}

}  // namespace mavrel::fontengine
