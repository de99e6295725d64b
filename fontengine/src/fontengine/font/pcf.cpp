// The PCF reader.
#include "fontengine/font/pcf.hpp"

#include <algorithm>
#include <array>

#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// Table types are compared as whole values, not tested as bit masks, although each is a separate
// bit.
constexpr std::uint32_t kPcfProperties = 1;
constexpr std::uint32_t kPcfAccelerators = 2;
constexpr std::uint32_t kPcfMetrics = 4;
constexpr std::uint32_t kPcfBitmaps = 8;
constexpr std::uint32_t kPcfBdfEncodings = 32;

// The members follow the order of the four words in a directory record; load_pcf fills them by
// position, so reordering them would swap values silently.
struct PcfTable {
  std::uint32_t type = 0;
  std::uint32_t format = 0;
  std::size_t size = 0;
  std::size_t offset = 0;
};

// Serves the directory and the format word of each table, which are little-endian whatever order
// the table's other numbers use. Callers check the range.
std::uint32_t pcf_le32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

FontError pcf_stream_error(const char* text) {
  return FontError::invalid_truetype_font(std::string("PCF stream operation: ") + text);
}
FontError pcf_format_error(const char* text) {
  return FontError::unknown_file_format(std::string("invalid PCF: ") + text);
}
// Picks the error kind only; the detail text is the same in both forms.
FontError pcf_error(const char* text, bool format_form) {
  return format_form ? pcf_format_error(text) : pcf_stream_error(text);
}

// Reads numbers of one table in the byte order its format word selects.
struct PcfReader {
  Bytes table;
  // Set from bit 4 of the table's format word.
  bool msb_first = false;
  std::uint32_t u32(std::size_t at) const {
    return msb_first ? u32_at(table, at) : pcf_le32(table, at);
  }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
  std::uint16_t u16(std::size_t at) const {
    return msb_first ? u16_at(table, at) : static_cast<std::uint16_t>(table[at] | (table[at + 1] << 8));
  }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
};

// Returns the first match, so among duplicates the earliest in the vector wins. The pointer refers
// into the vector and lasts only while that is left unchanged.
const PcfTable* find_pcf_table(const std::vector<PcfTable>& tables, std::uint32_t type) {
  for (const PcfTable& t : tables) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Saturates instead of wrapping: 40000 becomes 32767, where a bare cast would give -25536.
std::int16_t pcf_sat16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX)); }

// A zero-terminated UTF-8 string at `offset` of the string area.
std::optional<std::string> pcf_area_string(Bytes area, std::int32_t offset) {
  // The sign is tested first because a negative offset would turn into a huge size in the cast.
  if (offset < 0 || static_cast<std::size_t>(offset) >= area.size()) return std::nullopt;
  const Bytes rest = area.subspan(static_cast<std::size_t>(offset));
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  // The terminator must lie inside the area; a string that runs to its end is refused, not cut
  // short.
  if (end == rest.end()) return std::nullopt;
  const Bytes text = rest.first(static_cast<std::size_t>(end - rest.begin()));
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text.begin(), text.end());
}

// The table holds the format word, the count at 4, nine-byte records from 8, padding to a multiple
// of four, the string area's size and then the area itself. Each length is checked before the
// bytes it covers are read.
FontResult<std::vector<FontProperty>> read_pcf_properties(Bytes data, const PcfTable& rec, bool format_form) {
  auto fail = [&](const char* text) { return std::unexpected(pcf_error(text, format_form)); };
  if (rec.offset + rec.size > data.size()) return fail("properties range");
  const Bytes t = data.subspan(rec.offset, rec.size);
  if (t.size() < 4) return fail("properties format");
  const std::uint32_t format = pcf_le32(t, 0);
  std::vector<FontProperty> props;
  // A format of 256 or more gives an empty list, not an error, so loading goes on with the
  // fallback family name.
  if (format >= 256) return props;
  const PcfReader r{t, (format & 4) != 0};
  if (t.size() < 8) return fail("property count");
  const std::uint32_t n = r.u32(4);
  // Bounds the count by the table size before it is used to compute offsets and to reserve memory.
  if (n > t.size() / 9) return fail("property count");
  // Rounds the record bytes up to a multiple of four. Three records take 27 bytes, so p is 28, the
  // string size is at 36 and the area starts at 40.
  const std::size_t p = (std::size_t{9} * n + 3) & ~std::size_t{3};
  if (t.size() < p + 12) return fail("property string size");
  const std::uint32_t s = r.u32(8 + p);
  if (t.size() < p + 12 + std::size_t{s}) return fail("property string table");
  const Bytes area = t.subspan(12 + p, s);
  props.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A record is a four-byte name offset, a one-byte text flag and a four-byte value, so the
    // second one starts at 17, unaligned.
    const std::size_t at = 8 + std::size_t{9} * i;
    const std::int32_t name_offset = r.i32(at);
    const bool is_text = t[at + 4] != 0;
    const std::int32_t value = r.i32(at + 5);
    if (name_offset < 0 || static_cast<std::uint32_t>(name_offset) >= s) return fail("property name offset");
    auto name = pcf_area_string(area, name_offset);
    if (!name) return fail("property name string");
    FontProperty prop;
    prop.name = std::move(*name);
    if (is_text) {
      if (value < 0) return fail("property atom offset");
      auto text = pcf_area_string(area, value);
      if (!text) return fail("property atom string");
      // The copy must come before the move on the next line, which gives the string away.
      prop.text_z = *text;
      prop.value = std::move(*text);
    } else {
      prop.value = value;
    }
    props.push_back(std::move(prop));
  }
  return props;
}

// A table that `find_pcf_table` found, checked for range and a format word.
FontResult<PcfReader> open_pcf_table(Bytes data, const std::vector<PcfTable>& tables, std::uint32_t type,
                                     const char* range, const char* format_text) {
  const PcfTable* rec = find_pcf_table(tables, type);
  if (!rec) return std::unexpected(pcf_format_error("required table missing"));
  if (rec->offset + rec->size > data.size()) return std::unexpected(pcf_format_error(range));
  const Bytes t = data.subspan(rec->offset, rec->size);
  if (t.size() < 4) return std::unexpected(pcf_format_error(format_text));
  // The format word is read little-endian first, since its own bit 4 decides the order for the
  // rest of the table.
  return PcfReader{t, (pcf_le32(t, 0) & 4) != 0};
}

}  // namespace

// An entry with the right name but a numeric value is passed over, and the search goes on to later
// entries of that name.
std::optional<std::string> find_string_property(const std::vector<FontProperty>& properties, std::string_view name) {
  for (const FontProperty& p : properties) {
    if (p.name != name) continue;
    if (const auto* text = std::get_if<std::string>(&p.value)) return *text;
  }
  return std::nullopt;
}

// Checks the directory first, then reads properties, metrics, accelerators, bitmaps and encodings
// in that order. The first fault ends the load, so reordering the sections changes which error a
// file with several faults reports.
FontResult<BitmapFontDescription> load_pcf(Bytes data) {
  // Header and table of contents (always least significant byte first).
  if (data.size() < 8) return std::unexpected(pcf_stream_error("table count"));
  const std::uint32_t count = pcf_le32(data, 4);
  if (count == 0) return std::unexpected(FontError(FontErrorKind::PcfNoTableRecords));
  // At most nine records are read, however many are declared. With a count of 12 and 100 bytes,
  // the limit is 100 / 16 = 6 records, which need 104 bytes, so the next check refuses the file.
  const std::size_t entries = count < 10 ? count : std::min<std::size_t>(9, data.size() / 16);
  if (data.size() < 8 + 16 * entries) return std::unexpected(pcf_stream_error("truncated table directory"));
  std::vector<PcfTable> tables;
  tables.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = 8 + 16 * i;
    PcfTable t{pcf_le32(data, at), pcf_le32(data, at + 4), pcf_le32(data, at + 8), pcf_le32(data, at + 12)};
    // Only the tables this reader reads must end inside the data: PCF writers
    // declare the trailing BDF accelerators table longer than it is.
    const bool read = t.type == kPcfProperties || t.type == kPcfAccelerators || t.type == kPcfMetrics ||
                      t.type == kPcfBitmaps || t.type == kPcfBdfEncodings;
    // The offset is compared with the data size before the subtraction, which would otherwise
    // wrap. Offsets inside the directory are refused too.
    if (t.offset < 8 + 16 * entries || t.offset > data.size() || (read && t.size > data.size() - t.offset)) {
      return std::unexpected(pcf_stream_error("table outside stream"));
    }
    tables.push_back(t);
  }
  // Stable insertion sort by offset (at most nine records).
  for (std::size_t i = 1; i < tables.size(); ++i) {
    // The strict comparison keeps records with equal offsets in directory order.
    for (std::size_t j = i; j > 0 && tables[j].offset < tables[j - 1].offset; --j) std::swap(tables[j], tables[j - 1]);
  }
  for (std::size_t i = 0; i + 1 < tables.size(); ++i) {
    // Tables may touch or leave gaps. The declared size of an unread table counts here as well, so
    // an overlong one passes only if no table follows it.
    if (tables[i].offset + tables[i].size > tables[i + 1].offset) {
      return std::unexpected(pcf_stream_error("overlapping tables"));
    }
  }

  // Properties: their faults use the format form when the table is the last
  // one in the file, else the stream form.
  const PcfTable* props_rec = find_pcf_table(tables, kPcfProperties);
  // Also protects tables.back() below: a count of 10 or more in fewer than 16 bytes leaves the
  // vector empty.
  if (!props_rec) return std::unexpected(pcf_stream_error("required table missing"));
  const PcfTable& last = tables.back();
  const bool format_form =
      props_rec->offset == last.offset && props_rec->size == last.size && props_rec->format == last.format;
  auto properties = read_pcf_properties(data, *props_rec, format_form);
  if (!properties) return std::unexpected(std::move(properties.error()));

  // Metrics: only the first record is read.
  auto metrics = open_pcf_table(data, tables, kPcfMetrics, "metrics range", "metrics format");
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  const std::uint32_t metrics_format = pcf_le32(metrics->table, 0);
  if (metrics_format > 511) return std::unexpected(pcf_format_error("unsupported metrics format"));
  // Bit 0x100 marks compressed metrics: a 16-bit count and five-byte records, against a 32-bit
  // count and twelve-byte records otherwise.
  const bool compressed = metrics_format >= 256;
  const std::size_t msize = metrics->table.size();
  std::uint64_t metric_count;
  std::size_t header, record;
  if (compressed) {
    if (msize < 6) return std::unexpected(pcf_format_error("compressed metric count"));
    metric_count = metrics->u16(4);
    header = 6;
    record = 5;
  } else {
    if (msize < 8) return std::unexpected(pcf_format_error("metric count"));
    metric_count = metrics->u32(4);
    header = 8;
    record = 12;
  }
  // A rough bound that ignores the header bytes; the exact length test follows once the count is
  // capped.
  if (metric_count == 0 || metric_count > msize / record) {
    return std::unexpected(pcf_format_error("metric count out of range"));
  }
  // The cap leaves room for the numbering used below, where a glyph index is stored plus one in 16
  // bits.
  const std::size_t glyph_count = static_cast<std::size_t>(std::min<std::uint64_t>(metric_count, 65534));
  if (msize < header + record * glyph_count) return std::unexpected(pcf_format_error("truncated metrics"));
  std::int32_t lsb, rsb, width, ascent, descent;
  if (compressed) {
    const Bytes m = metrics->table.subspan(header, 5);
    // Compressed values are bytes with a bias of 128: 133 means 5, 128 means 0, and the range is
    // -128 to 127.
    lsb = m[0] - 128;
    rsb = m[1] - 128;
    width = m[2] - 128;
    ascent = m[3] - 128;
    descent = m[4] - 128;
  } else {
    lsb = metrics->i16(header);
    rsb = metrics->i16(header + 2);
    width = metrics->i16(header + 4);
    ascent = metrics->i16(header + 6);
    descent = metrics->i16(header + 8);
  }

  // Accelerators: the font ascent and descent. The ink-bounds variant (format
  // bit 0x100) holds the same fields first.
  auto accel = open_pcf_table(data, tables, kPcfAccelerators, "accelerators range", "accelerators format");
  if (!accel) return std::unexpected(std::move(accel.error()));
  if (pcf_le32(accel->table, 0) > 511) return std::unexpected(pcf_format_error("unsupported accelerators format"));
  const std::size_t asize = accel->table.size();
  if (asize < 16) return std::unexpected(pcf_format_error("font ascent"));
  // Clamping both values keeps their sum, at most 65534, and the later negation of the descent
  // free of 32-bit overflow.
  const std::int32_t font_ascent = std::clamp<std::int32_t>(accel->i32(12), -32767, 32767);
  if (asize < 20) return std::unexpected(pcf_format_error("font descent"));
  const std::int32_t font_descent = std::clamp<std::int32_t>(accel->i32(16), -32767, 32767);
  // Nothing past byte 19 is used, yet a table shorter than 48 bytes is refused.
  if (asize < 48) return std::unexpected(pcf_format_error("truncated accelerators"));

  // Bitmaps: only the glyph count.
  auto bitmaps = open_pcf_table(data, tables, kPcfBitmaps, "bitmaps range", "bitmaps format");
  if (!bitmaps) return std::unexpected(std::move(bitmaps.error()));
  if (pcf_le32(bitmaps->table, 0) > 255) return std::unexpected(pcf_format_error("unsupported bitmaps format"));
  if (bitmaps->table.size() < 8) return std::unexpected(pcf_format_error("bitmap count"));
  // The bitmap count gets the same cap as the metric count, so two counts above 65534 compare as
  // equal.
  if (std::min<std::uint32_t>(bitmaps->u32(4), 65534) != glyph_count) {
    return std::unexpected(pcf_format_error("bitmap and metric counts differ"));
  }

  // BDF encodings.
  auto enc = open_pcf_table(data, tables, kPcfBdfEncodings, "encodings range", "encodings format");
  if (!enc) return std::unexpected(std::move(enc.error()));
  if (pcf_le32(enc->table, 0) > 255) return std::unexpected(pcf_format_error("unsupported encodings format"));
  const std::size_t esize = enc->table.size();
  if (esize < 6) return std::unexpected(pcf_format_error("first encoding column"));
  if (esize < 8) return std::unexpected(pcf_format_error("last encoding column"));
  if (esize < 10) return std::unexpected(pcf_format_error("first encoding row"));
  if (esize < 12) return std::unexpected(pcf_format_error("last encoding row"));
  // The columns are the low byte of a character code and the rows the high byte; in the table the
  // column bounds come first.
  const std::uint32_t first_col = enc->u16(4), last_col = enc->u16(6);
  const std::uint32_t first_row = enc->u16(8), last_row = enc->u16(10);
  // These bounds keep the subtractions below from wrapping and limit the grid to 256 by 256 cells.
  if (last_row > 255 || first_col > last_col || last_col > 255 || first_row > last_row) {
    return std::unexpected(pcf_format_error("encoding bounds"));
  }
  const std::size_t cols = last_col - first_col + 1, rows = last_row - first_row + 1;
  // The cells start at 14; the two bytes at 12 are not read. One full row of 256 columns needs 14
  // + 512 = 526 bytes.
  if (esize < 14 + 2 * cols * rows) return std::unexpected(pcf_format_error("truncated encodings"));
  BitmapFontDescription d;
  std::size_t cell = 14;
  // Cells are stored row by row, so codes come out in ascending order, and cell advances even
  // where a code is skipped.
  for (std::uint32_t r = first_row; r <= last_row; ++r) {
    for (std::uint32_t c = first_col; c <= last_col; ++c, cell += 2) {
      const std::uint16_t g = enc->u16(cell);
      // An index without a glyph is dropped; 0xFFFF is such an index in each file because of the
      // cap. The rest are stored one higher, so 0 never appears: index 0 at row 0, column 65
      // becomes the pair 65 and 1.
      if (g < glyph_count) d.codes.emplace_back(r * 256 + c, static_cast<std::uint16_t>(g + 1));
    }
  }

  // The lookups below must use d.properties, because the list has been moved there.
  d.properties = std::move(*properties);
  d.family_name = find_string_property(d.properties, "FAMILY_NAME").value_or("PCF");
  const auto registry = find_string_property(d.properties, "CHARSET_REGISTRY");
  const auto encoding = find_string_property(d.properties, "CHARSET_ENCODING");
  // Stays false unless both charset properties are present as text.
  d.unicode = registry && encoding && is_unicode_charset(*registry, *encoding);
  // Takes the larger of the first glyph's advance and its ink extent, and at least 1. With lsb -1,
  // rsb 8 and width 7 the cell is 9 wide.
  d.cell_width = std::max<std::int16_t>(std::max(pcf_sat16(width), pcf_sat16(rsb - lsb)), 1);
  // The sums are formed in 32 bits and saturated afterwards; the taller of the font's extent and
  // the first glyph's wins.
  d.cell_height = std::max<std::int16_t>(std::max(pcf_sat16(font_ascent + font_descent), pcf_sat16(ascent + descent)), 1);
  d.pixel_size = d.cell_height;
  d.cell_x_offset = pcf_sat16(lsb);
  // The descent counts downwards from the baseline, so the sign is turned: 3 gives -3. The clamp
  // above makes the negated value fit 16 bits.
  d.cell_y_offset = pcf_sat16(-font_descent);
  d.glyph_count = static_cast<std::int16_t>(glyph_count);
  d.complete_glyph_count = d.glyph_count;
  return d;
}

}  // namespace mavrel::fontengine
