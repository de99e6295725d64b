/*
 * Reduces the vertical header to the two fields a face keeps, and splits 'vmtx' into full metrics
 * for the first glyphs and lone bearings for the rest. The long metric count from parse_vhea is
 * what parse_vmtx needs to find that split.
 */
#include "fontengine/tt/vmtx.hpp"

namespace mavrel::fontengine {

FontResult<VerticalHeader> parse_vhea(Bytes table) {
  const auto h = parse_metrics_header(table, "vhea");
  if (!h) return std::unexpected(h.error());
  return VerticalHeader{h->advance_max, h->number_of_long_metrics};
}

std::optional<VerticalMetrics> parse_vmtx(const TableDirectory& dir, Bytes file, std::uint16_t num_glyphs,
                                          std::uint16_t num_long_ver_metrics) {
  const auto table = find_table(dir, file, make_tag("vmtx"));
  if (!table) return std::nullopt;
  VerticalMetrics out;
  const std::size_t h = num_long_ver_metrics;
  const std::size_t n = num_glyphs;
  // An unusable table ("vmtx: num_vmetrics out of range", "vmtx table too
  // short: ...") is kept present with empty lists.
  if (h == 0 || h > n) return out;
  // Ten glyphs with 3 long metrics need 12 + 14 = 26 bytes. The test above keeps n - h from
  // wrapping.
  if (table->size() < 4 * h + 2 * (n - h)) return out;
  out.long_metrics.resize(h);
  for (std::size_t i = 0; i < h; ++i) out.long_metrics[i] = {u16_at(*table, 4 * i), i16_at(*table, 4 * i + 2)};
  out.top_side_bearings.resize(n - h);
  // Entry i belongs to glyph h + i.
  for (std::size_t i = 0; i < n - h; ++i) out.top_side_bearings[i] = i16_at(*table, 4 * h + 2 * i);
  return out;
}

}  // namespace mavrel::fontengine
