/*
 * Reads the maximum profile at two levels: read_maxp takes whatever fields are present, and
 * parse_maxp decides by version which of them to keep or whether to fail.
 */
#include "fontengine/tt/maxp.hpp"

#include <algorithm>

namespace mavrel::fontengine {

std::optional<MaxpValues> read_maxp(Bytes table) {
  if (table.size() < 6) return std::nullopt;
  ByteCursor c(table);
  MaxpValues m;
  m.version = c.u32();
  m.num_glyphs = c.u16();
  m.max_points = c.u16();
  m.max_contours = c.u16();
  m.max_composite_points = c.u16();
  m.max_composite_contours = c.u16();
  m.max_zones = c.u16();
  m.max_twilight_points = c.u16();
  m.max_storage = c.u16();
  m.max_function_defs = c.u16();
  m.max_instruction_defs = c.u16();
  m.max_stack_elements = c.u16();
  m.max_size_of_instructions = c.u16();
  m.max_component_elements = c.u16();
  m.max_component_depth = c.u16();
  if (m.version >= 0x00010000u) m.max_function_defs = std::max<std::uint16_t>(m.max_function_defs, 64);
  return m;
}

FontResult<MaxpValues> parse_maxp(Bytes data) {
  const std::optional<MaxpValues> m = read_maxp(data);
  if (!m) return MaxpValues{};
  // The data may run on past this table to the end of the file, so the later fields read for a
  // version 0.5 table can be a neighbour's bytes and are dropped.
  if (m->version < 0x00010000u) return MaxpValues{.version = m->version, .num_glyphs = m->num_glyphs};
  if (data.size() < 32) return invalid_truetype_font("maxp version 1 table too short (need 32 bytes)");
  return *m;
}

}  // namespace mavrel::fontengine
