// The non-SFNT face builders: bitmap faces (BDF, PCF) and the shared tables
// of scalable faces (the Type 1 family, PFR).
#include "fontengine/font/builders.hpp"

#include <algorithm>
#include <string>

#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/record_sort.hpp"

namespace mavrel::fontengine {

namespace {

// Keeps the low 16 bits, so 65537 becomes 1; face_sat16 below stops at the type's limits instead,
// so 40000 becomes 32767.
constexpr std::uint16_t face_low16(std::int32_t v) { return static_cast<std::uint16_t>(v); }
constexpr std::int16_t face_low16s(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
constexpr std::int16_t face_sat16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

// The character map of a bitmap face: one format 12 subtable with one group
// per code.
CmapTable bitmap_face_cmap(const BitmapFontDescription& d) {
  std::vector<KeyedRecord> entries;
  entries.reserve(d.codes.size());
  for (const auto& [code, glyph] : d.codes) {
    // A code mapped to glyph 0 gets no group, so the map lists only codes with a nonzero glyph.
    if (glyph != 0) entries.push_back(KeyedRecord{code, glyph});
  }
  // Short lists keep the file order of equal codes; longer ones are sorted
  // without that promise.
  if (entries.size() <= 20) {
    insertion_sort_u32_key(entries);
  } else {
    std::sort(entries.begin(), entries.end(), [](const KeyedRecord& a, const KeyedRecord& b) { return a.key < b.key; });
  }
  CmapFormat12 sub;
  sub.platform_id = d.unicode ? 3 : 0;
  sub.encoding_id = d.unicode ? 1 : 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Sorting has put equal codes side by side, and the first one wins: 65 to 3, 65 to 7, 66 to 4
    // leaves 65 to 3 and 66 to 4. A second group for a code would break the ascending,
    // non-overlapping groups that format 12 requires.
    if (i > 0 && entries[i].key == entries[i - 1].key) continue;
    sub.start_codes.push_back(entries[i].key);
    sub.end_codes.push_back(entries[i].key);
    sub.start_glyph_ids.push_back(entries[i].value);
  }
  CmapTable cmap;
  cmap.records.push_back(CmapRecord{static_cast<std::uint64_t>(CmapKind::Format12), 0, 0, sub.platform_id,
                                    sub.encoding_id, 0});
  cmap.format12.push_back(std::move(sub));
  return cmap;
}

}  // namespace

FontError single_face_index_error(std::uint64_t face_index) {
  return FontError::invalid_truetype_font("face index " + std::to_string(face_index) + " out of range for 1 face(s)");
}

ParsedTables synthesized_tables(Bytes file, float size) {
  ParsedTables t;
  t.font_bytes.assign(file.begin(), file.end());
  // Both builders overwrite metrics[0], so the one entry must exist. It matches number_of_hmetrics
  // below; by the hmtx rules the last long metric's advance serves all later glyphs too.
  t.hmtx.edit().metrics.assign(1, LongHorMetric{});
  t.names = NameTable{};
  t.names.edit().format = 0;
  t.interpreter_version = 40;
  t.size = size;
  t.hhea.number_of_hmetrics = 1;
  return t;
}

FontResult<FaceTables> build_bitmap_face(Bytes file, std::uint64_t face_index, float size,
                                         BitmapFontDescription d, FontFormat format) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  ParsedTables t = synthesized_tables(file, size);
  t.cmap = bitmap_face_cmap(d);
  // At least 1 each, as both feed the size computation and the height becomes the units per EM,
  // which makes one design unit one pixel at the font's own size.
  const std::int32_t width = std::max<std::int32_t>(d.cell_width, 1);
  const std::int32_t height = std::max<std::int32_t>(d.cell_height, 1);
  t.hmtx.edit().metrics[0] = LongHorMetric{face_low16(width), d.cell_x_offset};
  t.names.edit().family = d.family_name;
  t.names.edit().style = "Regular";
  t.units_per_em = face_low16(height);
  t.x_min = d.cell_x_offset;
  t.y_min = d.cell_y_offset;
  // The sum is made in 32 bits and then saturated: offset -2 and width 10 give 8, while offset 0
  // and width 40000 give 32767.
  t.x_max = face_sat16(d.cell_x_offset + width);
  t.y_max = face_sat16(d.cell_y_offset + height);
  t.mac_style = 0;
  t.lowest_rec_ppem = d.complete_glyph_count == 0 ? face_low16(std::max<std::int32_t>(d.pixel_size, 1)) : 0;
  t.hhea.ascender = t.y_max;
  t.hhea.descender = d.cell_y_offset;
  t.hhea.line_gap = 0;
  t.hhea.advance_width_max = face_low16(width);
  // A count of 95 gives 96. The count -1 needs its own case, since adding one would yield a face
  // of 0 glyphs.
  t.maxp.num_glyphs = d.glyph_count == -1 ? 65535 : face_low16(d.glyph_count + 1);

  FaceTables face;
  // `t` is moved from here, so later steps read and change the record through `shared`. The size
  // metrics are computed from that record and then written to its scaler state.
  face.parsed_tables = share_parsed_tables(std::move(t));
  ParsedTables& shared = *face.parsed_tables;
  face.shared_state = new_face_shared_state(face.parsed_tables, 0);
  const SizeMetrics metrics = pixel_size_metrics(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), shared);
  apply_size_to_scaler(shared, metrics);
  face.hinter_cells = new_face_state_cells();
  face.family_name = shared.names->family;
  face.style_name = shared.names->style;
  face.font_properties = std::move(d.properties);
  face.format = std::move(format);
  face.size = size;
  face.size_metrics = metrics;
  face.italic = 0;
  return face;
}

std::shared_ptr<ParsedTables> build_scalable_tables(Bytes file, float size, const Type1FontInfo& info,
                                                    std::uint16_t glyph_count, std::uint16_t units_per_em,
                                                    std::int32_t advance, std::int32_t max_advance) {
  ParsedTables t = synthesized_tables(file, size);
  t.hmtx.edit().metrics[0] = LongHorMetric{static_cast<std::uint16_t>(std::clamp<std::int32_t>(advance, 0, 65535)), 0};
  t.names.edit().family = info.family_name;
  t.names.edit().style = info.weight;
  t.names.edit().postscript_name = info.font_name;
  t.units_per_em = units_per_em;
  const auto& box = info.font_bbox;
  t.x_min = face_low16s(box[0]);
  t.y_min = face_low16s(box[1]);
  t.x_max = face_low16s(box[2]);
  t.y_max = face_low16s(box[3]);
  // Bit 0 is bold and bit 1 italic. The weight must match exactly: "Bold" with an angle of -12
  // gives 3, "Semibold" with angle 0 gives 0.
  t.mac_style = static_cast<std::uint16_t>((info.weight == "Bold" || info.weight == "Black" ? 1 : 0) |
                                           (info.italic_angle != 0 ? 2 : 0));
  t.lowest_rec_ppem = 0;
  t.hhea.ascender = t.y_max;
  t.hhea.descender = t.y_min;
  // Fills the line up to 1.2 EM: with 1000 units and a box from -200 to 900 the gap is 1200 - 1100
  // = 100, and a taller box can make it negative. The 64-bit arithmetic keeps the box subtraction
  // from overflowing.
  const std::int64_t gap = std::int64_t{6} * units_per_em / 5 - (std::int64_t{box[3]} - box[1]);
  t.hhea.line_gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(gap));
  t.hhea.advance_width_max = static_cast<std::uint16_t>(std::clamp<std::int32_t>(max_advance, 0, 65535));
  t.maxp.num_glyphs = glyph_count;
  return share_parsed_tables(std::move(t));
}

}  // namespace mavrel::fontengine
