/*
 * Reads the font header in one forward pass, so the order of the reads is the table's layout and
 * must not change.
 */
#include "fontengine/tt/head.hpp"

namespace mavrel::fontengine {

FontResult<HeadTable> parse_head(Bytes table) {
  // The reads below add up to exactly 54 bytes, so this one check covers them all.
  if (table.size() < 54) return invalid_truetype_font("head table too short (need 54 bytes)");
  ByteCursor c(table);
  HeadTable h;
  h.version = c.u32();
  h.font_revision = c.u32();
  h.checksum_adjustment = c.u32();
  h.magic_number = c.u32();
  h.flags = c.u16();
  h.units_per_em = c.u16();
  h.created = c.i64();
  h.modified = c.i64();
  h.x_min = c.i16();
  h.y_min = c.i16();
  h.x_max = c.i16();
  h.y_max = c.i16();
  h.mac_style = c.u16();
  h.lowest_rec_ppem = c.u16();
  h.font_direction_hint = c.i16();
  h.index_to_loc_format = c.i16();
  h.glyph_data_format = c.i16();
  return h;
}

}  // namespace mavrel::fontengine
