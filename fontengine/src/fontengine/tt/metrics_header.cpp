/*
 * Decodes the metrics header shared by both directions with one size check and then sequential
 * reads. The cursor advances with each read, so the order of the statements is the byte layout,
 * and moving one shifts the fields after it.
 */
#include "fontengine/tt/metrics_header.hpp"

#include <string>

namespace mavrel::fontengine {

FontResult<MetricsHeader> parse_metrics_header(Bytes table, const char (&tag)[5]) {
  if (table.size() < 36) return invalid_truetype_font(std::string(tag) + " table too short (need 36 bytes)");
  ByteCursor c(table);
  MetricsHeader m;
  m.version = c.u32();
  m.ascender = c.i16();
  m.descender = c.i16();
  m.line_gap = c.i16();
  m.advance_max = c.u16();
  m.min_side_bearing_1 = c.i16();
  m.min_side_bearing_2 = c.i16();
  m.max_extent = c.i16();
  m.caret_slope_rise = c.i16();
  m.caret_slope_run = c.i16();
  m.caret_offset = c.i16();
  for (std::int16_t& r : m.reserved) r = c.i16();
  m.metric_data_format = c.i16();
  m.number_of_long_metrics = c.u16();
  return m;
}

}  // namespace mavrel::fontengine
