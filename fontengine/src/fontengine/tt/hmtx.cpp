/*
 * Reads the horizontal metrics in two steps: parse_hhea supplies the count of long metrics, which
 * parse_hmtx needs to split its table into advance/lsb pairs and the bare lsbs after them. The two
 * lookups then accept a glyph index of any size, since they fall back to the last pair's advance
 * or to 0 instead of failing.
 */
#include "fontengine/tt/hmtx.hpp"

#include <string>

namespace mavrel::fontengine {

FontResult<HheaMetrics> parse_hhea(Bytes table) {
  const auto h = parse_metrics_header(table, "hhea");
  if (!h) return std::unexpected(h.error());
  return HheaMetrics{h->ascender, h->descender, h->line_gap, h->advance_max, h->number_of_long_metrics};
}

FontResult<HmtxMetrics> parse_hmtx(Bytes table, std::uint16_t number_of_hmetrics, std::uint16_t num_glyphs) {
  const std::size_t h = number_of_hmetrics;
  const std::size_t n = num_glyphs;
  if (h == 0 || h > n) return invalid_truetype_font("hmtx: num_hmetrics out of range");
  // With 3 pairs and 5 glyphs this is 4 * 3 + 2 * 2 = 16 bytes. The check above guarantees h <= n,
  // without which n - h would wrap. Bytes beyond the need are ignored.
  const std::size_t need = 4 * h + 2 * (n - h);
  if (table.size() < need) {
    return invalid_truetype_font("hmtx table too short: need " + std::to_string(need) + " bytes, have " +
                                 std::to_string(table.size()));
  }
  HmtxMetrics out;
  out.metrics.resize(h);
  for (std::size_t i = 0; i < h; ++i) out.metrics[i] = {u16_at(table, 4 * i), i16_at(table, 4 * i + 2)};
  out.extra_lsbs.resize(n - h);
  for (std::size_t i = 0; i < n - h; ++i) out.extra_lsbs[i] = i16_at(table, 4 * h + 2 * i);
  return out;
}

std::uint16_t glyph_advance(const HmtxMetrics& hmtx, std::uint32_t glyph) {
  if (hmtx.metrics.empty()) return 0;
  if (glyph < hmtx.metrics.size()) return hmtx.metrics[glyph].advance;
  return hmtx.metrics.back().advance;
}

std::int16_t glyph_lsb(const HmtxMetrics& hmtx, std::uint32_t glyph) {
  if (glyph < hmtx.metrics.size()) return hmtx.metrics[glyph].lsb;
  const std::size_t extra = glyph - hmtx.metrics.size();
  if (extra < hmtx.extra_lsbs.size()) return hmtx.extra_lsbs[extra];
  return 0;
}

}  // namespace mavrel::fontengine
