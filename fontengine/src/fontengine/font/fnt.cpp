// The Windows FNT reader.
#include "fontengine/font/fnt.hpp"

#include <algorithm>
#include <string>

#include "fontengine/font/builders.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// Both sizes count from the start of the resource: the last version 2 field is the byte at 117,
// and the last version 3 field is the 16 bytes at 132 to 147.
constexpr std::size_t kFntV2Header = 118;
constexpr std::size_t kFntV3Header = 148;

// Joins single bytes, low byte first, so the offset needs no alignment (weight sits at 83) and the
// host byte order does not matter. Bytes 34 12 in hex give 0x1234. There is no range check:
// callers must test the size first.
std::uint16_t fnt16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t fnt32(Bytes b, std::size_t at) { return std::uint32_t{fnt16(b, at)} | (std::uint32_t{fnt16(b, at + 2)} << 16); }

}  // namespace

// Copies fields from fixed offsets without validating them, so callers judge the values
// themselves. The fields are packed in the file, which is why some 16-bit and 32-bit ones start at
// odd offsets.
FntHeader read_fnt_header(Bytes d) {
  FntHeader h;
  h.version = fnt16(d, 0);
  h.file_size = fnt32(d, 2);
  std::copy_n(d.begin() + 6, 60, h.copyright.begin());
  h.type = fnt16(d, 66);
  h.points = fnt16(d, 68);
  h.vertical_resolution = fnt16(d, 70);
  h.horizontal_resolution = fnt16(d, 72);
  h.ascent = fnt16(d, 74);
  h.internal_leading = fnt16(d, 76);
  h.external_leading = fnt16(d, 78);
  h.italic = d[80];
  h.underline = d[81];
  h.strike_out = d[82];
  h.weight = fnt16(d, 83);
  h.charset = d[85];
  h.pixel_width = fnt16(d, 86);
  h.pixel_height = fnt16(d, 88);
  h.pitch_and_family = d[90];
  h.avg_width = fnt16(d, 91);
  h.max_width = fnt16(d, 93);
  h.first_char = d[95];
  h.last_char = d[96];
  h.default_char = d[97];
  h.break_char = d[98];
  h.width_bytes = fnt16(d, 99);
  h.device_offset = fnt32(d, 101);
  h.face_name_offset = fnt32(d, 105);
  h.bits_pointer = fnt32(d, 109);
  h.bits_offset = fnt32(d, 113);
  h.reserved = d[117];
  // A short version 3 resource keeps the zero defaults instead of being read past its end.
  if (h.version == 0x0300 && d.size() >= kFntV3Header) {
    h.flags = fnt32(d, 118);
    h.a_space = fnt16(d, 122);
    h.b_space = fnt16(d, 124);
    h.c_space = fnt16(d, 126);
    h.color_table_offset = fnt32(d, 128);
    std::copy_n(d.begin() + 132, 16, h.reserved1.begin());
  }
  return h;
}

// The version is not tested, so data accepted here can still be refused by load_windows_fnt.
bool looks_like_windows_fnt(Bytes d) {
  if (d.size() < kFntV2Header) return false;
  const std::uint32_t file_size = fnt32(d, 2);
  const std::uint32_t face_name = fnt32(d, 105);
  // Bytes after the declared size are tolerated, but the face name must begin after the version 2
  // header and before that size.
  return file_size >= kFntV2Header && file_size <= d.size() && face_name >= kFntV2Header && face_name < file_size &&
         (fnt16(d, 66) & 1) == 0 && fnt16(d, 88) != 0 && d[95] <= d[96];
}

// The checks run in dependency order: the length is proven before the version is read, and the
// version decides which header length applies.
FontResult<FaceTables> load_windows_fnt(Bytes file, std::uint64_t face_index, float size) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  const std::size_t length = file.size();
  if (length < kFntV2Header) return std::unexpected(FontError::invalid_truetype_font("Windows FNT header too short"));
  const std::uint16_t version = fnt16(file, 0);
  if (version != 0x0200 && version != 0x0300) {
    return std::unexpected(FontError::unknown_file_format("unsupported Windows FNT version"));
  }
  if (version == 0x0300 && length < kFntV3Header) {
    return std::unexpected(FontError::invalid_truetype_font("Windows FNT v3 header too short"));
  }
  const std::uint32_t file_size = fnt32(file, 2);
  if (file_size > length || file_size < (version == 0x0300 ? kFntV3Header : kFntV2Header)) {
    return std::unexpected(FontError::unknown_file_format("invalid Windows FNT file size"));
  }
  if (fnt16(file, 66) & 1) return std::unexpected(FontError::unknown_file_format("Windows FNT vector fonts are unsupported"));
  const FntHeader h = read_fnt_header(file);
  // Later steps rely on these tests: the name span holds at least one byte, the character range is
  // not reversed, and units_per_em is not 0.
  if (h.face_name_offset >= file_size || h.last_char < h.first_char || h.pixel_height == 0) {
    return std::unexpected(FontError::invalid_truetype_font("invalid Windows FNT face metadata"));
  }
  const Bytes name_bytes = file.subspan(h.face_name_offset, file_size - h.face_name_offset);
  // A name with no terminator is not an error; it then runs to the declared end of the resource.
  const auto zero = std::find(name_bytes.begin(), name_bytes.end(), std::uint8_t{0});
  const std::string face_name = utf8_lossy(name_bytes.first(static_cast<std::size_t>(zero - name_bytes.begin())));

  ParsedTables t = synthesized_tables(file, size);
  t.hmtx.edit().metrics[0] = LongHorMetric{std::max(h.avg_width, h.max_width), 0};
  t.names.edit().family = face_name;
  t.names.edit().style = "Regular";
  // With the pixel height as the em, one font unit is one pixel, so header metrics go into the
  // tables unscaled.
  t.units_per_em = h.pixel_height;
  t.x_min = 0;
  t.y_min = 0;
  t.x_max = static_cast<std::int16_t>(h.max_width);
  t.y_max = static_cast<std::int16_t>(h.pixel_height);
  // Bit 1 is the italic bit of macStyle in the SFNT head table.
  t.mac_style = h.italic != 0 ? 2 : 0;
  t.hhea.ascender = static_cast<std::int16_t>(h.ascent);
  // Zero or negative when the ascent fits in the cell: ascent 12 and height 16 give -4.
  t.hhea.descender = static_cast<std::int16_t>(h.ascent - h.pixel_height);
  t.hhea.line_gap = static_cast<std::int16_t>(h.external_leading);
  t.hhea.advance_width_max = h.max_width;
  // Both ends are included: characters 32 to 255 give 224 glyphs, and the largest possible range
  // gives 256.
  t.maxp.num_glyphs = static_cast<std::uint16_t>(h.last_char - h.first_char + 1);

  const std::uint8_t italic = h.italic != 0 ? 1 : 0;
  FaceTables face;
  // The tables are moved out of t here, so edits to t belong above this line; the steps below work
  // through the shared object.
  face.parsed_tables = share_parsed_tables(std::move(t));
  ParsedTables& shared = *face.parsed_tables;
  face.shared_state = new_face_shared_state(face.parsed_tables, italic);
  face.size_metrics = initial_size_metrics(size, shared);
  apply_size_to_scaler(shared, face.size_metrics);
  face.hinter_cells = new_face_state_cells();
  face.family_name = face_name;
  face.style_name = "Regular";
  face.format.kind = FontFormat::Kind::WindowsFnt;
  face.format.fnt = h;
  face.size = size;
  face.italic = italic;
  return face;
}

}  // namespace mavrel::fontengine
