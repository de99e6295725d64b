/*
 * Parses the strikes of an 'sbix' table and works out why a glyph's image cannot be delivered. The
 * parser keeps a copy of the table, and the strike offsets index into that copy. The loader takes
 * the first strike of the exact ppem, follows references from glyph to glyph and ends each path
 * with an error, since no graphic type is decoded here.
 */
#include "fontengine/tt/sbix.hpp"

#include "support/invariant.hpp"

namespace mavrel::fontengine {

std::optional<SbixTable> parse_sbix(const TableDirectory& dir, Bytes file) {
  const auto t = find_table(dir, file, make_tag("sbix"));
  if (!t || t->size() < 8) return std::nullopt;
  SbixTable out;
  if (u16_at(*t, 0) == 0) return std::nullopt;
  out.flags = u16_at(*t, 2);
  if (out.flags != 1 && out.flags != 3) return std::nullopt;
  std::uint64_t count = u32_at(*t, 4);
  if (count > 0xFFFF) return std::nullopt;
  count = std::min<std::uint64_t>(count, (t->size() - 8) / 4);
  out.strikes.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t off = u32_at(*t, 8 + 4 * i);
    // The size is at least 8 here, so the subtraction cannot wrap; one strike without its 4 header
    // bytes rejects the whole table.
    if (off > t->size() - 4) return std::nullopt;
    out.strikes.push_back({off, u16_at(*t, off), u16_at(*t, off + 2)});
  }
  out.table_bytes.assign(t->begin(), t->end());
  return out;
}

FontError load_sbix_glyph(const SbixTable& sbix, std::uint16_t glyph, std::uint16_t glyph_count, std::uint16_t ppem) {
  const SbixStrike* strike = nullptr;
  for (const SbixStrike& s : sbix.strikes) {
    if (s.ppem == ppem) {
      strike = &s;
      break;
    }
  }
  invariant(strike != nullptr, "internal error: entered unreachable code: sbix glyph load requires a selected strike");
  const Bytes t(sbix.table_bytes);
  std::uint32_t g = glyph;
  for (int redirects = 0;; ++redirects) {
    // Inside the loop because the index read from a redirect needs the same test.
    if (g >= glyph_count) return FontError::invalid_argument("glyph index out of range");
    const std::uint64_t at = std::uint64_t{strike->offset} + 4 + 4ull * g;
    if (std::uint64_t{strike->offset} + 4ull * g + 16 > t.size()) {
      return FontError::invalid_file_format("sbix glyph range too short");
    }
    const std::uint64_t first = u32_at(t, static_cast<std::size_t>(at));
    const std::uint64_t next = u32_at(t, static_cast<std::size_t>(at + 4));
    // Equal offsets mean the glyph has no image, so this comes before the size test, which would
    // call it a format error.
    if (first == next) return FontError(FontErrorKind::MissingEmbeddedBitmap);
    const std::uint64_t start = std::uint64_t{strike->offset} + first;
    const std::uint64_t end = std::uint64_t{strike->offset} + next;
    if (next < first || next - first < 8 || end > t.size()) return FontError::invalid_file_format("sbix image range invalid");
    if (!has_range(t, start, 8)) return FontError::invalid_file_format("sbix image header missing");
    const std::uint32_t type = u32_at(t, static_cast<std::size_t>(start + 4));
    if (type == make_tag("png ")) return FontError::unimplemented("sbix PNG decoding is disabled in the pinned build");
    if (type == make_tag("jpg ") || type == make_tag("tiff") || type == make_tag("rgbl")) {
      return FontError::unknown_file_format("sbix graphic type requires an unavailable decoder");
    }
    if (type != make_tag("dupe") && type != make_tag("flip")) return FontError::unimplemented("unsupported sbix graphic type");
    if (!has_range(t, start + 8, 2)) return FontError(FontErrorKind::MissingEmbeddedBitmap);
    // Four redirects are followed; a fifth fails, which also ends a cycle of glyphs that refer to
    // each other.
    if (redirects == 4) return FontError::invalid_file_format("sbix duplicate/flip recursion too deep");
    g = u16_at(t, static_cast<std::size_t>(start + 8));
  }
}

}  // namespace mavrel::fontengine
