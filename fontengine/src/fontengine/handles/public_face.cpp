// The public face record: descriptive values, table copies, charmaps with
// their encoding tags, palettes and colour layers, bitmap sizes and glyph
// styles, derived once per face core.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "fontengine/api/load.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/handles/face.hpp"
#include "fontengine/tt/name.hpp"

namespace mavrel::fontengine {
namespace {

// An owned NUL-free copy, or nothing for a text holding a NUL byte.
std::optional<std::string> nul_free(const std::optional<std::string>& s) {
  if (!s || s->find('\0') != std::string::npos) return std::nullopt;
  return s;
}

// The calls follow the table's byte order, so moving one shifts every field after it. It is
// reached through at_least<54, ...>, so a shorter table leaves the copy absent instead of partly
// filled.
PcltTableCopy read_pclt_copy(Bytes b) {
  ByteCursor c(b);
  PcltTableCopy p;
  p.version = c.u32();
  p.font_number = c.u32();
  p.pitch = c.u16();
  p.x_height = c.u16();
  p.style = c.u16();
  p.type_family = c.u16();
  p.cap_height = c.u16();
  p.symbol_set = c.u16();
  c.bytes(p.typeface);
  c.bytes(p.character_complement);
  c.bytes(p.file_name);
  p.stroke_weight = c.i8();
  p.width_type = c.i8();
  p.serif_style = c.u8();
  p.reserved = c.u8();
  return p;
}

// The copy of table `tag` when it exists and `read` takes it: `read` gives
// an optional or a result, whose failure leaves the copy absent.
template <class Read>
auto table_copy(const FaceCore& core, std::uint32_t tag, Read read)
    -> std::optional<std::remove_cvref_t<decltype(*read(Bytes{}))>> {
  auto bytes = get_sfnt_table(core, tag);
  if (!bytes) return std::nullopt;
  auto copy = read(Bytes(*bytes));
  if (!copy) return std::nullopt;
  return *std::move(copy);
}

// A reader that takes a table of at least `min` bytes whole.
template <std::size_t min, auto read>
std::optional<decltype(read(Bytes{}))> at_least(Bytes b) {
  if (b.size() < min) return std::nullopt;
  return read(b);
}

}  // namespace

// --- Charmaps and tables --------------------------------------------------

std::vector<CharmapEntry> list_face_charmaps(const FaceCore& core) {
  std::vector<CharmapEntry> out;
  // Type 1 charmaps are made up here instead of read from cmap records: (3, 1) comes first, then a
  // platform 7 entry for encoding kinds 1 to 4. Kind 1, for example, gives encoding id 2, which
  // charmap_encoding_tag turns into 'ADBC'. Kind 0 or a kind above 4 adds no second entry.
  if (core.format.kind == FontFormat::Kind::Type1) {
    out.push_back({0, 0, 3, 1, 0});
    const std::uint8_t kind = core.type1 ? core.type1->encoding.kind : 0;
    static constexpr std::uint16_t kEncodingIds[5] = {0, 2, 0, 3, 1};
    if (kind >= 1 && kind <= 4) out.push_back({1, 0, 7, kEncodingIds[kind], 0});
    return out;
  }
  if (!core.parsed_tables) return out;
  const auto& records = core.parsed_tables->cmap->records;
  out.reserve(records.size());
  // Record order is kept, and each entry's index is its record's position. build_public_face
  // checks the core's unicode_charmap against the length of this list.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CmapRecord& r = records[i];
    out.push_back({i, r.language, r.platform_id, r.encoding_id, r.format});
  }
  return out;
}

// Returns an owned copy of the first directory record with this tag; later duplicates are never
// looked at. An empty table counts as not found, and a record reaching past the font data is an
// error, not a shortened copy.
FontResult<std::vector<std::uint8_t>> get_sfnt_table(const FaceCore& core, std::uint32_t tag) {
  if (core.format.kind != FontFormat::Kind::Sfnt || !core.parsed_tables) {
    return invalid_truetype_font("face is not SFNT");
  }
  const ParsedTables& t = *core.parsed_tables;
  for (const TableRecord& r : t.directory) {
    if (r.tag != tag) continue;
    if (r.length == 0) break;
    if (!has_range(Bytes(t.font_bytes), r.offset, r.length)) return invalid_truetype_font("SFNT table read exceeds data");
    return std::vector<std::uint8_t>(t.font_bytes.begin() + r.offset, t.font_bytes.begin() + r.offset + r.length);
  }
  // The message is always 31 characters plus the NUL, so it fits.
  char text[48];
  std::snprintf(text, sizeof text, "SFNT table 0x%08X not found", static_cast<unsigned>(tag));
  return invalid_truetype_font(text);
}

// 0 means the pair has no tag. Platforms 0 and 2 ignore the encoding id. On platform 3, ids 1 and
// 10 both give 'unic', and ids 7 to 9 have no tag.
std::uint32_t charmap_encoding_tag(std::uint16_t platform, std::uint16_t encoding) {
  switch (platform) {
    case 0:
    case 2:
      return make_tag("unic");
    case 1:
      return encoding == 0 ? make_tag("armn") : 0;
    case 3: {
      static constexpr std::uint32_t kMicrosoft[11] = {make_tag("symb"), make_tag("unic"), make_tag("sjis"),
                                                       make_tag("gb  "), make_tag("big5"), make_tag("wans"),
                                                       make_tag("joha"), 0,                0,
                                                       0,                make_tag("unic")};
      return encoding <= 10 ? kMicrosoft[encoding] : 0;
    }
    case 7: {
      static constexpr std::uint32_t kAdobe[4] = {make_tag("ADOB"), make_tag("ADBE"), make_tag("ADBC"),
                                                  make_tag("lat1")};
      return encoding <= 3 ? kAdobe[encoding] : 0;
    }
    default:
      return 0;
  }
}

// --- Palettes and colour layers ---------------------------------------------

std::optional<PaletteData> parse_cpal_palettes(Bytes t) {
  // The parse is all or nothing: one palette that does not fit rejects the table, whereas
  // parse_colr_layers keeps what it read before a bad record.
  if (t.size() < 12) return std::nullopt;
  const std::uint16_t version = u16_at(t, 0);
  const std::size_t entries = u16_at(t, 2), palettes = u16_at(t, 4), records = u16_at(t, 6);
  const std::uint64_t colors_at = u32_at(t, 8);
  // The 12 header bytes are followed by one 16-bit number for each palette, the index of its first
  // colour record.
  if (!has_range(t, 12, 2 * palettes)) return std::nullopt;
  PaletteData d;
  d.palettes.reserve(palettes);
  for (std::size_t p = 0; p < palettes; ++p) {
    const std::size_t first = u16_at(t, 12 + 2 * p);
    // A palette is a window of `entries` records in one shared colour array, and windows may
    // overlap. With 8 records and 4 entries, 4 is the largest first index accepted.
    if (first + entries > records) return std::nullopt;
    // The sum is formed in 64 bits because colors_at can be close to 2^32, where a 32-bit sum
    // would wrap and pass the check.
    if (!has_range(t, colors_at + 4 * std::uint64_t{first}, 4 * std::uint64_t{entries})) return std::nullopt;
    std::vector<std::uint32_t> colors(entries);
    for (std::size_t e = 0; e < entries; ++e) {
      const std::size_t at = static_cast<std::size_t>(colors_at) + 4 * (first + e);
      // The first byte goes to the lowest bits: the bytes 10 20 30 FF (hex) become 0xFF302010.
      // CPAL stores blue, green, red, alpha, so the value reads as ARGB from the top.
      colors[e] = std::uint32_t{t[at]} | (std::uint32_t{t[at + 1]} << 8) | (std::uint32_t{t[at + 2]} << 16) |
                  (std::uint32_t{t[at + 3]} << 24);
    }
    d.palettes.push_back(std::move(colors));
  }
  if (version != 0) {
    const std::uint64_t offsets_at = 12 + 2 * std::uint64_t{palettes};
    // Three 32-bit offsets follow the palette index array, and `which` picks one. An offset that
    // is 0, or that cannot be read because the table ends first, leaves its list empty and the
    // parse goes on. A non-zero offset whose data does not fit rejects the whole table.
    const auto list = [&](std::size_t which, std::size_t count, std::vector<std::uint16_t>& out) -> bool {
      const auto off = read_u32(t, offsets_at + 4 * which);
      if (!off || *off == 0) return true;
      if (!has_range(t, *off, 2 * std::uint64_t{count})) return false;
      out.resize(count);
      for (std::size_t i = 0; i < count; ++i) out[i] = u16_at(t, *off + 2 * i);
      return true;
    };
    if (!list(0, palettes, d.palette_types) || !list(1, palettes, d.palette_labels) ||
        !list(2, entries, d.palette_entry_labels)) {
      return std::nullopt;
    }
  }
  // Palette 0 is copied as the starting selection, so later changes to selected_colors leave the
  // palette itself as it was.
  if (!d.palettes.empty()) d.selected_colors = d.palettes[0];
  return d;
}

// Maps each base glyph to its layers, as pairs of layer glyph and palette index. Both record
// arrays are range-checked whole before the loop, so inside it only the layer indices still need a
// check.
std::optional<ColrLayers> parse_colr_layers(Bytes t) {
  if (t.size() < 14) return std::nullopt;
  const std::uint16_t version = u16_at(t, 0);
  if (version > 1) return std::nullopt;
  const std::size_t bases = u16_at(t, 2), layers = u16_at(t, 12);
  const std::uint64_t bases_at = u32_at(t, 4), layers_at = u32_at(t, 8);
  if (!has_range(t, bases_at, 6 * std::uint64_t{bases}) || !has_range(t, layers_at, 4 * std::uint64_t{layers})) {
    return std::nullopt;
  }
  ColrLayers out;
  for (std::size_t i = 0; i < bases; ++i) {
    const std::size_t at = static_cast<std::size_t>(bases_at) + 6 * i;
    const std::uint16_t glyph = u16_at(t, at);
    const std::size_t first = u16_at(t, at + 2), count = u16_at(t, at + 4);
    // A record that reaches past the layer list ends the parse but keeps the glyphs already read:
    // with 10 layers, first 8 and count 3 make 11, so reading stops there.
    if (first + count > layers) break;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> list(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t l = static_cast<std::size_t>(layers_at) + 4 * (first + k);
      list[k] = {u16_at(t, l), u16_at(t, l + 2)};
    }
    // If a base glyph is listed twice, the later record replaces the earlier one.
    out[glyph] = std::move(list);
  }
  return out;
}

// Adds the font's MVAR deltas, taken at the current normalized coordinates, to the vhea values.
// Without a readable vhea there is no result; without MVAR records the header comes back as read.
std::optional<MetricsHeader> varied_vertical_metrics(const FaceCore& core) {
  auto v = table_copy(core, make_tag("vhea"), [](Bytes b) { return parse_metrics_header(b, "vhea"); });
  if (!v || !core.parsed_tables) return v;
  const ParsedTables& t = *core.parsed_tables;
  if (!t.mvar || t.mvar->records.empty()) return v;
  struct Target {
    std::uint32_t tag;
    std::int16_t MetricsHeader::*field;
  };
  static constexpr Target kTargets[] = {{make_tag("vasc"), &MetricsHeader::ascender},
                                        {make_tag("vdsc"), &MetricsHeader::descender},
                                        {make_tag("vlgp"), &MetricsHeader::line_gap},
                                        {make_tag("vcrs"), &MetricsHeader::caret_slope_rise},
                                        {make_tag("vcrn"), &MetricsHeader::caret_slope_run},
                                        {make_tag("vcof"), &MetricsHeader::caret_offset}};
  std::int32_t deltas[std::size(kTargets)] = {};
  // Deltas are collected first and applied afterwards, so each field is changed once. When a tag
  // occurs in several records, the last one counts and they are not summed; a target without a
  // record keeps delta 0.
  for (const MvarValueRecord& r : t.mvar->records) {
    for (std::size_t k = 0; k < std::size(kTargets); ++k) {
      if (r.tag == kTargets[k].tag) deltas[k] = item_variation_delta(t.mvar->store, r.outer, r.inner, t.normalized_f2dot14);
    }
  }
  for (std::size_t k = 0; k < std::size(kTargets); ++k) {
    std::int16_t& f = (*v).*(kTargets[k].field);
    // Going through 16 unsigned bits makes the sum wrap instead of saturate: 32767 with a delta of
    // 1 becomes -32768.
    f = static_cast<std::int16_t>(static_cast<std::uint16_t>(f + deltas[k]));
  }
  return v;
}

// The preferred name lookups serve only as a test that a matching name record exists; the text
// itself comes from the summary. Without such a record the field stays empty, even if the summary
// holds a name.
void set_sfnt_names(PublicFaceData& d, const FaceCore& core, const FaceSummary& s) {
  const ParsedTables* t = core.parsed_tables.get();
  const bool wws = t && skips_wws(t->os2);
  const std::span<const NameRecord> records = t ? std::span<const NameRecord>(t->names->name_records)
                                                : std::span<const NameRecord>();
  d.family_name = preferred_family_name(records, wws) ? std::optional<std::string>(s.family_name) : std::nullopt;
  d.style_name = preferred_style_name(records, wws) ? std::optional<std::string>(s.style_name) : std::nullopt;
}

void set_design_metrics(PublicFaceData& d, const FaceSummary& s) {
  d.ascender = s.ascender;
  d.descender = s.descender;
  d.height = s.height;
  // The cast keeps the low 16 bits as an unsigned number, so -1 would become 65535.
  d.max_advance_width = static_cast<std::uint16_t>(s.max_advance_width);
  d.max_advance_height = static_cast<std::uint16_t>(s.max_advance_height);
  d.underline_position = s.underline_position;
  d.underline_thickness = s.underline_thickness;
}

// --- The record ----------------------------------------------------------------

void build_public_face(FontFace& out, FaceCore core, const std::array<std::uint64_t, 5>& settings) {
  // The reset clears values of an earlier face, which matters because many fields below are set
  // only when their table exists. `core` is moved into out.core near the end, so every step that
  // reads `core`, `t` or `info` must stay above that move.
  out = FontFace{};
  const ParsedTables* t = core.parsed_tables.get();

  // 1. The stream.
  if (t) {
    // This pointer borrows the bytes held by the parsed tables. Moving `core` later hands over the
    // pointer to those tables, not the tables themselves, so the address stays the same.
    out.stream.data = t->font_bytes.data();
    out.stream.size = static_cast<std::uint32_t>(std::min<std::size_t>(t->font_bytes.size(), 0xFFFFFFFFu));
    for (const TableRecord& r : t->directory) {
      if (r.tag == make_tag("cvt ")) {
        out.stream.cvt_offset = r.offset;
        break;
      }
    }
  }

  // 2-4. Summary, font information, axis names, CID strings.
  const FaceSummary summary = face_metrics(core);
  PublicFaceData& d = out.info;
  d.postscript_name = summary.postscript_name;
  // The core's own PostScript information wins over that of the CFF table. With neither, the
  // strings keep their defaults.
  const PsFontInfo* info = core.ps_font_info ? &*core.ps_font_info : (t && t->cff ? &t->cff->info : nullptr);
  if (info) {
    d.font_info_strings = {nul_free(info->version), nul_free(info->notice), nul_free(info->full_name),
                           nul_free(info->family_name), nul_free(info->weight)};
  }
  if (core.type1 && core.type1->mm) {
    for (const MmAxis& a : core.type1->mm->axes) {
      // A name holding a NUL is dropped, so a position in axis_names need not be the axis number.
      if (a.name.find('\0') == std::string::npos) d.axis_names.push_back(a.name);
    }
  }
  if (core.cid_type1) {
    d.cid_registry = nul_free(core.cid_type1->registry);
    d.cid_ordering = nul_free(core.cid_type1->ordering);
    d.cid_supplement = core.cid_type1->supplement;
  } else if (t && t->cff && t->cff->cid) {
    d.cid_registry = nul_free(t->cff->cid->registry);
    d.cid_ordering = nul_free(t->cff->cid->ordering);
    d.cid_supplement = t->cff->cid->supplement;
  }

  // 5-6. Table copies.
  if (t) d.os2_table = t->os2;
  // OS/2 comes from the parsed tables, while the copies from here on are read again from the font
  // bytes. Each is absent on its own when its table is missing or its reader refuses it, and a
  // face that is not SFNT gets none of them. Only the vertical header has variation deltas added
  // in this function.
  d.head_table = table_copy(core, make_tag("head"), parse_head);
  d.hhea_table = table_copy(core, make_tag("hhea"), [](Bytes b) { return parse_metrics_header(b, "hhea"); });
  d.post_table = table_copy(core, make_tag("post"), at_least<32, read_post_header>);
  d.pclt_table = table_copy(core, make_tag("PCLT"), at_least<54, read_pclt_copy>);
  d.maxp_table = table_copy(core, make_tag("maxp"), read_maxp);
  d.vertical_metrics = varied_vertical_metrics(core);

  // 7-8. Palettes and colour layers.
  if (auto cpal = get_sfnt_table(core, make_tag("CPAL"))) {
    if (auto p = parse_cpal_palettes(*cpal)) d.palette_data = SharedCell<PaletteData>::make(std::move(*p));
  }
  if (auto colr = get_sfnt_table(core, make_tag("COLR"))) {
    // Both parsers read the same bytes and neither depends on the other's success, so a face may
    // end up with layers, paint data, both or neither.
    if (auto layers = parse_colr_layers(*colr)) d.colr_layers = std::make_shared<const ColrLayers>(std::move(*layers));
    if (auto v1 = parse_colr_v1(*colr, t ? t->normalized_f2dot14.size() : 0)) {
      d.colr_paint_data = std::make_shared<const ColrV1Table>(std::move(*v1));
    }
  }

  // 9. Bitmap sizes.
  d.available_sizes = compute_available_sizes(core);
  d.num_fixed_sizes = static_cast<std::int32_t>(std::min<std::size_t>(d.available_sizes.size(), 0x7FFFFFFF));

  // 10. Charmaps.
  const std::vector<CharmapEntry> charmaps = list_face_charmaps(core);
  const bool bitmap_format = summary.format_name == "BDF" || summary.format_name == "PCF";
  for (const CharmapEntry& c : charmaps) {
    // In BDF and PCF faces a platform 0 charmap gets tag 0; charmap_encoding_tag alone would call
    // it 'unic'.
    const std::uint32_t tag = bitmap_format && c.platform_id == 0 ? 0 : charmap_encoding_tag(c.platform_id, c.encoding_id);
    // The two lists grow together, one entry each for every charmap, so one index serves both.
    out.charmaps.push_back({tag, c.platform_id, c.encoding_id});
    out.charmap_formats.push_back({bitmap_format ? -1 : std::int32_t{c.format}, c.language});
  }

  // 11. Glyph styles and names.
  out.glyph_styles = std::make_shared<const std::vector<std::uint16_t>>(assign_glyph_styles(core));
  if (summary.face_flags & face_flag::Sfnt) {
    set_sfnt_names(d, core, summary);
  } else {
    d.family_name = summary.family_name;
    d.style_name = summary.style_name;
  }

  // The summary's numbers.
  d.bbox = summary.bbox;
  // The detour through unsigned keeps the low 32 bits of the count; face_index below is narrowed
  // the same way.
  d.num_faces = static_cast<std::int32_t>(static_cast<std::uint32_t>(summary.num_faces));
  d.face_flags = summary.face_flags;
  d.style_flags = summary.style_flags;
  d.num_glyphs = summary.num_glyphs;
  d.units_per_em = summary.units_per_em;
  set_design_metrics(d, summary);
  out.face_flags = summary.face_flags;
  out.face_index = static_cast<std::int32_t>(static_cast<std::uint32_t>(summary.face_index));

  // 12-13. Core, first size, charmap index.
  const std::int64_t selected = core.unicode_charmap;
  // -1 stands for no selected charmap. A negative index, one past the end of the list or one too
  // large for 32 signed bits all give it.
  out.charmap_index = selected >= 0 && static_cast<std::uint64_t>(selected) < charmaps.size() && selected <= 0x7FFFFFFF
                          ? static_cast<std::int32_t>(selected)
                          : -1;
  FaceSize size{core.size, core.size_metrics, core.shared_state, core.hinter_cells,
                std::make_shared<const std::uint8_t>(0)};
  // The handle is read before `size` is moved into the list. The same value must also go into
  // list.active, because load_glyph_by_handle refuses to load unless the active handle matches a
  // size in that list.
  out.active_size = size.handle();
  const SizeMetrics& m = core.size_metrics;
  out.size_info = {m.x_ppem, m.y_ppem, m.x_scale, m.y_scale, m.ascender, m.descender, m.height, m.max_advance};
  SizeList list;
  list.active = size.handle();
  list.sizes.push_back(std::move(size));
  out.sizes = SharedCell<SizeList>::make(std::move(list));
  // Comes after the size, its metrics and the charmap index have been copied out; from here on
  // `core` must not be read.
  out.core = SharedCell<FaceCore>::make(std::move(core));

  // 14. The rest.
  out.settings = settings;
  out.foreground_set = SharedCell<bool>::make(false);
  out.foreground_color = SharedCell<std::uint32_t>::make(0);
}

}  // namespace mavrel::fontengine
