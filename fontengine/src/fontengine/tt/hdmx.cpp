/*
 * Turns the device metrics bytes into records of one width per glyph, ordered by pixel size; a bad
 * header fails the parse, while a table cut short keeps the records that fit.
 */
#include "fontengine/tt/hdmx.hpp"

#include <algorithm>

namespace mavrel::fontengine {

FontResult<HdmxTable> parse_hdmx(Bytes t, std::uint16_t num_glyphs) {
  if (t.size() < 8) return invalid_truetype_font("hdmx table too short");
  const std::size_t count = u16_at(t, 2);
  if (count == 0 || count > 255) return invalid_truetype_font("hdmx record count out of range");
  std::uint64_t record_size = u32_at(t, 4);
  if (record_size >= 0xFFFF0000u) record_size &= 0xFFFF;
  // A record is two bytes plus one width per glyph, padded to a multiple of four: 10 glyphs give
  // 15 & ~3 = 12.
  const std::uint64_t expected = (std::uint64_t{num_glyphs} + 2 + 3) & ~std::uint64_t{3};
  if (record_size != expected) return invalid_truetype_font("hdmx record size mismatch");
  HdmxTable out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = 8 + record_size * i;
    if (!has_range(t, at, record_size)) break;
    const std::size_t a = static_cast<std::size_t>(at);
    HdmxRecord r;
    r.pixel_size = t[a];
    r.widths.assign(t.begin() + a + 2, t.begin() + a + 2 + num_glyphs);
    out.records.push_back(std::move(r));
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const HdmxRecord& a, const HdmxRecord& b) { return a.pixel_size < b.pixel_size; });
  return out;
}

}  // namespace mavrel::fontengine
