// The PFR reader.
#include "fontengine/font/pfr.hpp"

#include <algorithm>

#include "fontengine/font/builders.hpp"
#include "fontengine/font/sfnt_face.hpp"

namespace mavrel::fontengine {

namespace {

// A cursor over big-endian bytes that answers nothing past the end.
struct PfrCursor {
  Bytes b;
  std::size_t p = 0;
  // Compares p with size minus n instead of adding n to p, so a position already beyond the end
  // gives false and nothing can wrap around.
  bool has(std::size_t n) const { return n <= b.size() && p <= b.size() - n; }
  // Does not check the bounds itself: a caller must already know that n bytes are left. The first
  // byte ends up highest, so 0x12 0x34 gives 0x1234.
  std::uint32_t take(std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | b[p + k];
    p += n;
    return v;
  }
};

using PfrResult = std::expected<PfrPhysicalFont, std::string>;

}  // namespace

// Walks the record front to back, because the flag byte and the counts read on the way decide
// where the next part begins. The character list is found only if the optional parts are stepped
// over exactly.
PfrResult load_pfr(Bytes b) {
  auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
  const std::size_t n = b.size();
  if (n <= 14) return fail("truncated PFR physical font");
  PfrPhysicalFont f;
  f.outline_resolution = u16_at(b, 2);
  f.metrics_resolution = u16_at(b, 4);
  if (f.outline_resolution == 0 || f.metrics_resolution == 0) return fail("invalid zero PFR resolution");
  f.bbox = {i16_at(b, 6), i16_at(b, 8), i16_at(b, 10), i16_at(b, 12)};
  const std::uint8_t flags = b[14];
  f.vertical = (flags & 0x01) != 0;
  f.proportional = (flags & 0x04) != 0;
  PfrCursor c{b, 15};
  std::int32_t standard_advance = 0;
  if (!f.proportional) {
    if (n <= 16) return fail("missing PFR standard advance");
    standard_advance = static_cast<std::int16_t>(c.take(2));
  }
  if (flags & 0x80) {
    if (!c.has(1)) return fail("missing PFR physical extra-item count");
    const std::uint32_t items = c.take(1);
    for (std::uint32_t i = 0; i < items; ++i) {
      if (!c.has(2)) return fail("truncated PFR physical extra item");
      const std::uint32_t size = c.take(1), type = c.take(1);
      if (!c.has(size)) return fail("PFR extra item outside physical font");
      // The end is fixed before the content is looked at. Resuming there steps over item types
      // that are not read and any bytes a kerning item leaves over.
      const std::size_t end = c.p + size;
      if (type == 4) {
        if (size < 4) return fail("truncated PFR kerning item");
        // This cursor's view stops at the item's end, so a pair count too large for the item fails
        // instead of reading into what follows.
        PfrCursor k{b.first(end), c.p};
        const std::uint32_t pairs = k.take(1);
        const std::int32_t base = static_cast<std::int16_t>(k.take(2));
        const std::uint32_t kflags = k.take(1);
        const std::size_t code_size = (kflags & 0x01) ? 2 : 1, adjust_size = (kflags & 0x02) ? 2 : 1;
        for (std::uint32_t j = 0; j < pairs; ++j) {
          if (!k.has(2 * code_size)) return fail("truncated PFR kerning pair");
          const auto first = static_cast<std::uint16_t>(k.take(code_size));
          const auto second = static_cast<std::uint16_t>(k.take(code_size));
          if (!k.has(adjust_size)) return fail("truncated PFR kerning adjustment");
          const std::uint32_t raw = k.take(adjust_size);
          // A two-byte adjustment is signed, a one-byte one is not. With a base of -100 the byte
          // 30 gives -70, so short entries can still express negative kerning.
          const std::int32_t adjust = adjust_size == 2 ? static_cast<std::int16_t>(raw) : static_cast<std::int32_t>(raw);
          f.kerning_pairs.push_back(PfrKerningPair{base + adjust, first, second});
        }
      }
      c.p = end;
    }
  }
  if (!c.has(3)) return fail("missing PFR auxiliary data size");
  const std::uint32_t aux = c.take(3);
  if (aux > n || c.p > n - aux || !PfrCursor{b, c.p + aux}.has(1)) return fail("missing PFR blue-value count");
  c.p += aux;
  const std::uint32_t blues = c.take(1);
  // One test covers the blue values, the six bytes skipped after them and the two-byte character
  // count. Three blue values need 2 * 3 + 6 + 2 = 14 bytes.
  if (!c.has(std::size_t{2} * blues + 6 + 2)) return fail("missing PFR character count");
  c.p += 2 * blues + 6;
  const std::uint32_t count = c.take(2);
  // open_pfr_face takes the largest advance without testing for an empty list, so a font with no
  // characters has to stop here.
  if (count == 0) return fail("PFR physical font has no characters");
  const std::size_t code_size = (flags & 0x02) ? 2 : 1;
  const std::size_t gps_size = (flags & 0x10) ? 2 : 1, gps_offset = (flags & 0x20) ? 3 : 2;
  f.advances.reserve(count);
  f.char_codes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!c.has(code_size)) return fail("truncated PFR character code");
    f.char_codes.push_back(static_cast<std::uint16_t>(c.take(code_size)));
    if (f.proportional) {
      if (!c.has(2)) return fail("truncated PFR character advance");
      f.advances.push_back(static_cast<std::int16_t>(c.take(2)));
    } else {
      // Without per-character advances the one advance is repeated, which keeps advances and
      // char_codes the same length and indexed alike.
      f.advances.push_back(standard_advance);
    }
    // These bytes are not kept, but their number must be right or the next code is read from the
    // wrong place. With flags 0x08, 0x10 and 0x20 set it is 1 + 2 + 3 = 6.
    const std::size_t rest = ((flags & 0x08) ? 1 : 0) + gps_size + gps_offset;
    if (!c.has(rest)) return fail("truncated PFR character descriptor");
    c.p += rest;
  }
  return f;
}

// Follows the chain from file header to directory entry, logical font and physical font, then
// builds the face from what load_pfr returns. Both font records are tested against the file size
// before they are cut out.
FontResult<FaceTables> open_pfr_face(Bytes file, std::uint64_t face_index, float size) {
  auto table_error = [](const std::string& m) { return std::unexpected(FontError::invalid_font_table(m)); };
  if (file.size() < 58 || u16_at(file, 4) > 4 || file[6] != 0x0D || file[7] != 0x0A || u16_at(file, 8) < 58) {
    return std::unexpected(FontError::invalid_truetype_font("PFR stream operation: invalid PFR header"));
  }
  const bool high_size_byte = file[41] != 0;
  const std::size_t directory = u16_at(file, 12);
  PfrCursor c{file, directory};
  if (!c.has(2)) return table_error("truncated PFR logical directory");
  const std::uint32_t fonts = c.take(2);
  if (face_index >= fonts) return std::unexpected(FontError::invalid_argument("PFR face index out of range"));
  // Directory entries follow the two-byte count and take five bytes, a two-byte size and a
  // three-byte offset. Entry 2 starts 2 + 5 * 2 = 12 bytes into the directory.
  c.p = directory + 2 + 5 * static_cast<std::size_t>(face_index);
  if (!c.has(2)) return table_error("truncated PFR logical directory entry");
  const std::uint32_t logical_size = c.take(2);
  if (!c.has(3)) return table_error("invalid PFR logical font offset");
  const std::uint32_t logical_offset = c.take(3);
  if (std::uint64_t{logical_offset} + logical_size > file.size()) return table_error("PFR logical font outside stream");
  const Bytes logical = file.subspan(logical_offset, logical_size);
  if (logical.size() < 18) return table_error("truncated PFR logical font");
  const std::uint8_t flags = logical[12];
  PfrCursor l{logical, 13};
  // Optional fields are stepped over without a test here, as has() answers false later for a
  // position beyond the end. Flags 0x0C skip 2 + 3 = 5 bytes.
  if (flags & 0x04) l.p += ((flags & 0x08) ? 2 : 1) + ((flags & 0x03) == 0 ? 3 : 0);
  if (flags & 0x10) l.p += (flags & 0x20) ? 2 : 1;
  if (flags & 0x40) {
    if (!l.has(1)) return table_error("missing PFR extra-item count");
    const std::uint32_t items = l.take(1);
    for (std::uint32_t i = 0; i < items; ++i) {
      if (!l.has(2)) return table_error("truncated PFR extra item");
      const std::uint32_t item_size = l.take(1);
      l.take(1);
      if (!l.has(item_size)) return table_error("PFR extra item outside table");
      l.p += item_size;
    }
  }
  if (!l.has(2)) return table_error("truncated PFR physical font size");
  std::uint32_t physical_size = l.take(2);
  if (!l.has(3)) return table_error("invalid PFR physical font offset");
  const std::uint32_t physical_offset = l.take(3);
  if (high_size_byte) {
    if (!l.has(1)) return table_error("truncated high PFR physical font size");
    // The extra byte supplies bits 16 to 23: a size of 0x0100 with the byte 0x02 becomes 0x20100.
    physical_size |= l.take(1) << 16;
  }
  if (std::uint64_t{physical_offset} + physical_size > file.size()) {
    return table_error("PFR physical font outside stream");
  }
  auto physical = load_pfr(file.subspan(physical_offset, physical_size));
  if (!physical) return table_error(physical.error());
  // Glyph 0 is added to the characters, so 65534 of them is the most whose glyph count still fits
  // 16 bits.
  if (physical->char_codes.size() >= 65535) return std::unexpected(FontError::invalid_truetype_font("too many PFR glyphs"));
  const auto glyph_count = static_cast<std::uint16_t>(physical->char_codes.size() + 1);
  Type1FontInfo info;
  info.font_name = "PFR";
  info.font_bbox = physical->bbox;
  const std::int32_t max_advance = *std::max_element(physical->advances.begin(), physical->advances.end());

  FaceTables face;
  face.parsed_tables =
      build_scalable_tables(file, size, info, glyph_count, physical->outline_resolution, max_advance, max_advance);
  ParsedTables& shared = *face.parsed_tables;
  face.shared_state = new_face_shared_state(face.parsed_tables, 0);
  face.size_metrics = initial_size_metrics(size, shared);
  apply_size_to_scaler(shared, face.size_metrics);
  face.hinter_cells = new_face_state_cells();
  // The move comes after the last use of physical: its box, resolution, advances and code count
  // have been read above.
  face.pfr = std::make_shared<const PfrPhysicalFont>(std::move(*physical));
  face.format.kind = FontFormat::Kind::Pfr;
  face.size = size;
  return face;
}

}  // namespace mavrel::fontengine
