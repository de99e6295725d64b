/*
 * Copies the documents of an SVG table into buffers of their own, with their glyph ranges, and
 * refuses the whole table at the first record that is out of bounds or gzip-compressed.
 */
#include "fontengine/tt/svg.hpp"

namespace mavrel::fontengine {

FontResult<SvgTable> parse_svg(Bytes t) {
  const auto invalid = [] { return invalid_truetype_font("SVG: invalid table"); };
  if (t.size() < 24) return invalid();
  const std::uint64_t list = u32_at(t, 2);
  // Fourteen bytes must follow the list offset: the 2-byte count and one 12-byte record. The size
  // test above keeps the subtraction from wrapping.
  if (list < 10 || list > t.size() - 14) return invalid();
  const std::size_t count = u16_at(t, static_cast<std::size_t>(list));
  if (!has_range(t, list, 2 + 12 * std::uint64_t{count})) return invalid();
  SvgTable out;
  out.version = u16_at(t, 0);
  out.documents.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = static_cast<std::size_t>(list) + 2 + 12 * i;
    // Document offsets count from the start of the list, not of the table.
    const std::uint64_t doc_off = list + u32_at(t, e + 4);
    const std::uint64_t doc_len = u32_at(t, e + 8);
    if (!has_range(t, doc_off, doc_len)) return invalid();
    const Bytes doc = t.subspan(static_cast<std::size_t>(doc_off), static_cast<std::size_t>(doc_len));
    if (doc.size() > 2 && doc[0] == 0x1F && doc[1] == 0x8B && doc[2] == 0x08) {
      return invalid_truetype_font("SVG: gzip-compressed document unsupported");
    }
    out.documents.push_back({std::vector<std::uint8_t>(doc.begin(), doc.end()), u16_at(t, e), u16_at(t, e + 2)});
  }
  return out;
}

}  // namespace mavrel::fontengine
