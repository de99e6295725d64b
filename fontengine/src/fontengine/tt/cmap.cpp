/*
 * Decodes a font's cmap table into lists of subtables and maps character codes to glyph ids
 * through them. parse_cmap walks the encoding records and passes each subtable of a supported
 * format to the parser for that format, which checks counts and offsets before it reads the
 * arrays. A subtable that fails is logged and dropped, so the others stay usable. Once the lists
 * are filled, parse_cmap sets the order flags by which the lookups choose binary or linear search.
 * cmap_lookup searches across subtables, while cmap_record_lookup follows one record to its own
 * subtable.
 */
#include "fontengine/tt/cmap.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "support/log.hpp"

namespace mavrel::fontengine {
namespace {

constexpr std::string_view kCmapLogTarget = "fontengine::tt::cmap";

// Yields the error side of a result without naming the success type, so parsers with different
// result types can share it.
std::unexpected<FontError> cmap_fail(const char* message) { return invalid_truetype_font(message); }

// Does no range check of its own: the caller must have shown that 2 * count bytes from off lie
// inside the subtable.
void read_u16_list(Bytes b, std::size_t off, std::size_t count, std::vector<std::uint16_t>& out) {
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = u16_at(b, off + 2 * i);
}

// Reads the segment mapping for 16-bit codes. With n segments the end codes start at byte 14, the
// start codes at 16 + 2n, the deltas at 16 + 4n, the range offsets at 16 + 6n and the glyph array
// at 16 + 8n. For n = 2 that is 14, 20, 24, 28 and 32.
FontResult<CmapFormat4> parse_format4(Bytes sub, std::uint16_t platform, std::uint16_t encoding) {
  const std::size_t available = sub.size();
  if (available < 14) return cmap_fail("cmap format 4: too short");
  const std::size_t length = u16_at(sub, 2);
  if (length > available) return cmap_fail("cmap format 4: length exceeds data");
  if (length < 8) return cmap_fail("cmap format 4: too short");
  // The field holds twice the segment count, so an odd value is rounded down.
  const std::size_t seg_count = u16_at(sub, 6) / 2;
  if (seg_count == 0) return cmap_fail("cmap format 4: zero segments");
  // The 16 is the 14-byte header plus the two padding bytes between the end codes and the start
  // codes. Passing this test also keeps length - glyphs_at below from wrapping.
  if (length < 16 + 8 * seg_count) return cmap_fail("cmap format 4: segment arrays exceed length");
  CmapFormat4 out;
  out.platform_id = platform;
  out.encoding_id = encoding;
  out.language = u16_at(sub, 4);
  read_u16_list(sub, 14, seg_count, out.end_codes);
  read_u16_list(sub, 16 + 2 * seg_count, seg_count, out.start_codes);
  read_u16_list(sub, 16 + 4 * seg_count, seg_count, out.id_deltas);
  read_u16_list(sub, 16 + 6 * seg_count, seg_count, out.id_range_offsets);
  const std::size_t glyphs_at = 16 + 8 * seg_count;
  read_u16_list(sub, glyphs_at, (length - glyphs_at) / 2, out.glyph_ids);
  // A last end code of 0xFFFF ensures that a search for any 16-bit code finds a segment whose end
  // is not below it.
  if (out.end_codes.back() != 0xFFFF) return cmap_fail("cmap format 4: missing terminal segment");
  for (std::size_t i = 0; i < seg_count; ++i) {
    const std::size_t r = out.id_range_offsets[i];
    // Zero means that the glyph comes from the delta alone, so there is no array position to
    // check.
    if (r == 0) continue;
    const std::uint32_t start = out.start_codes[i];
    const std::uint32_t end = out.end_codes[i];
    if (end < start) return cmap_fail("cmap format 4: segment end precedes start");
    // A range offset counts bytes from its own slot, and slot i lies seg_count - i words before
    // the glyph array. With 3 segments, slot 1 needs an offset of at least 4, which points at
    // glyph_ids[0]. This test and the one above must come first, as the unsigned sum below would
    // otherwise wrap.
    if (r / 2 < seg_count - i) return cmap_fail("cmap format 4: range offset precedes glyph array");
    // Checks the position for the segment's last code, which covers the lower ones too. With 3
    // segments, i = 1, r = 8 and a span of 5 it is 1 + 4 + 5 - 3 = 7, so eight glyph ids are
    // needed.
    if (i + r / 2 + (end - start) - seg_count >= out.glyph_ids.size()) {
      return cmap_fail("cmap format 4: range offset exceeds glyph array");
    }
  }
  return out;
}

// Reads a dense array of glyph ids for consecutive codes from first_code on. Three entries need 10
// + 6 = 16 bytes; bytes beyond the array are ignored.
FontResult<CmapFormat6> parse_format6(Bytes sub, std::uint16_t platform, std::uint16_t encoding) {
  const std::size_t available = sub.size();
  if (available < 10) return cmap_fail("cmap format 6: too short");
  const std::size_t length = u16_at(sub, 2);
  if (length > available) return cmap_fail("cmap format 6: length exceeds data");
  if (length < 10) return cmap_fail("cmap format 6: length too short");
  const std::size_t count = u16_at(sub, 8);
  if (length < 10 + 2 * count) return cmap_fail("cmap format 6: glyph array exceeds length");
  CmapFormat6 out;
  out.platform_id = platform;
  out.encoding_id = encoding;
  out.language = u16_at(sub, 4);
  out.first_code = u16_at(sub, 6);
  read_u16_list(sub, 10, count, out.glyph_ids);
  return out;
}

// Splits the 12-byte groups into three parallel arrays, so that the start codes can be searched on
// their own. The caller must have checked that count groups fit.
void read_groups(Bytes sub, std::size_t count, CmapFormat12& out) {
  out.start_codes.resize(count);
  out.end_codes.resize(count);
  out.start_glyph_ids.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 16 + 12 * i;
    out.start_codes[i] = u32_at(sub, at);
    out.end_codes[i] = u32_at(sub, at + 4);
    out.start_glyph_ids[i] = u32_at(sub, at + 8);
  }
}

// The groups of a format 12 or 13 subtable whose groups must lie within
// `length` bytes.
FontResult<CmapFormat12> group_subtable(Bytes sub, std::uint64_t length, std::uint16_t platform,
                                        std::uint16_t encoding, const char* overflow) {
  const std::uint64_t groups = u32_at(sub, 12);
  // In 64 bits, 12 times a 32-bit count cannot overflow. The test precedes the resizing in
  // read_groups, so a huge count fails here instead of asking for memory. A length of 40 holds two
  // groups.
  if (length < 16 + 12 * groups) return cmap_fail(overflow);
  CmapFormat12 out;
  out.platform_id = platform;
  out.encoding_id = encoding;
  out.language = u32_at(sub, 8);
  read_groups(sub, static_cast<std::size_t>(groups), out);
  return out;
}

// Bounds the groups by the bytes that remain in the table and does not read the subtable's own
// length field. Unordered groups are accepted too; parse_cmap notes that in groups_ascending, and
// group_lookup falls back to a scan.
FontResult<CmapFormat12> parse_format12(Bytes sub, std::uint16_t platform, std::uint16_t encoding) {
  if (sub.size() < 16) return cmap_fail("cmap format 12: too short");
  return group_subtable(sub, sub.size(), platform, encoding, "cmap format 12: groups overflow");
}

// Stricter than the format 12 parser: the declared length must fit, and groups that are reversed,
// overlapping or out of order reject the whole subtable.
FontResult<CmapFormat13> parse_format13(Bytes sub, std::uint16_t platform, std::uint16_t encoding) {
  if (sub.size() < 16) return cmap_fail("cmap format 13: too short");
  const std::uint64_t length = u32_at(sub, 4);
  if (length > sub.size()) return cmap_fail("cmap format 13: length exceeds data");
  if (length < 16) return cmap_fail("cmap format 13: truncated header");
  auto out = group_subtable(sub, length, platform, encoding, "cmap format 13: groups overflow");
  if (!out) return out;
  for (std::size_t i = 0; i < out->start_codes.size(); ++i) {
    const bool ordered =
        out->start_codes[i] <= out->end_codes[i] && (i == 0 || out->start_codes[i] > out->end_codes[i - 1]);
    if (!ordered) return cmap_fail("cmap format 13: invalid or unordered groups");
  }
  return out;
}

// Reads the variation selector records, each with up to two tables: ranges that keep the default
// glyph and code points with a glyph of their own. One bad record rejects the whole subtable.
FontResult<CmapFormat14> parse_format14(Bytes sub, std::uint16_t platform, std::uint16_t encoding) {
  if (sub.size() < 10) return cmap_fail("cmap format 14: too short");
  const std::uint64_t length = u32_at(sub, 2);
  if (length < 10) return cmap_fail("cmap format 14: length too short");
  if (length > sub.size()) return cmap_fail("cmap format 14: length exceeds data");
  const std::uint64_t count = u32_at(sub, 6);
  // Records take 11 bytes: a 3-byte selector and two 4-byte offsets. Dividing the space left
  // bounds the count before the reserve; a length of 32 allows two records.
  if (count > (length - 10) / 11) return cmap_fail("cmap format 14: variation selector records exceed length");
  CmapFormat14 out;
  out.platform_id = platform;
  out.encoding_id = encoding;
  out.selectors.reserve(static_cast<std::size_t>(count));
  // Starting at 1 rejects selector 0, and moving to selector + 1 after each record forces strictly
  // rising selectors, so duplicates fail.
  std::uint64_t min_selector = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = 10 + 11 * i;
    const std::uint32_t selector = u24_at(sub, rec);
    const std::uint64_t default_off = u32_at(sub, rec + 3);
    const std::uint64_t non_default_off = u32_at(sub, rec + 7);
    // Offsets count from the start of the subtable, and 0 means that the table is absent. Keeping
    // both below length stops the subtractions further down from wrapping.
    if (default_off >= length || non_default_off >= length) return cmap_fail("cmap format 14: UVS table offset out of range");
    if (selector < min_selector) return cmap_fail("cmap format 14: variation selectors out of order");
    min_selector = std::uint64_t{selector} + 1;
    VariationSelectorRecord vs;
    vs.selector = selector;
    vs.has_default = default_off != 0;
    vs.has_non_default = non_default_off != 0;
    if (default_off != 0) {
      if (length - default_off < 4) return cmap_fail("cmap format 14: default UVS count missing");
      const std::uint64_t n = u32_at(sub, static_cast<std::size_t>(default_off));
      if (n > (length - default_off - 4) / 4) return cmap_fail("cmap format 14: default UVS records exceed length");
      vs.default_ranges.reserve(static_cast<std::size_t>(n));
      std::uint64_t min_start = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = static_cast<std::size_t>(default_off) + 4 + 4 * k;
        const std::uint32_t start = u24_at(sub, at);
        // The fourth byte is the number of further code points, so start 0x4E00 with 2 covers
        // 0x4E00 to 0x4E02.
        const std::uint32_t last = start + sub[at + 3];
        if (last > 0x10FFFF) return cmap_fail("cmap format 14: default UVS range exceeds Unicode");
        if (start < min_start) return cmap_fail("cmap format 14: default UVS ranges out of order");
        // The next range may begin directly after this one but may not overlap it.
        min_start = std::uint64_t{last} + 1;
        vs.default_ranges.push_back({start, last});
      }
    }
    if (non_default_off != 0) {
      if (length - non_default_off < 4) return cmap_fail("cmap format 14: non-default UVS count missing");
      const std::uint64_t n = u32_at(sub, static_cast<std::size_t>(non_default_off));
      // Mappings take 5 bytes here, a 3-byte code point and a 2-byte glyph id, against 4 bytes for
      // a default range.
      if (n > (length - non_default_off - 4) / 5) {
        return cmap_fail("cmap format 14: non-default UVS records exceed length");
      }
      vs.non_default.reserve(static_cast<std::size_t>(n));
      std::uint64_t min_value = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = static_cast<std::size_t>(non_default_off) + 4 + 5 * k;
        const std::uint32_t value = u24_at(sub, at);
        if (value > 0x10FFFF) return cmap_fail("cmap format 14: non-default UVS codepoint exceeds Unicode");
        if (value < min_value) return cmap_fail("cmap format 14: non-default UVS mappings out of order");
        min_value = std::uint64_t{value} + 1;
        vs.non_default.push_back({value, u16_at(sub, at + 3)});
      }
    }
    out.selectors.push_back(std::move(vs));
  }
  return out;
}

void warn_failed(int format, const FontError& error) {
  support::log_with(kCmapLogTarget, support::LogLevel::Warn, [&] {
    std::string message = "[cmap] format " + std::to_string(format) + " parse failed: ";
    error.fmt(message);
    return message;
  });
}

// The language field of a decoded subtable (format 14 has none).
template <class Sub>
std::uint32_t language_of(const Sub& sub) {
  if constexpr (std::is_same_v<Sub, CmapFormat14>) {
    // Fills the language slot of the record for a format that has no such field.
    return 0xFFFFFFFFu;
  } else {
    return sub.language;
  }
}

// Appends a parsed subtable and its record, or logs why it was dropped.
template <class Sub>
void add_subtable(CmapTable& table, std::vector<Sub>& list, FontResult<Sub>&& parsed, CmapKind kind, int format,
                  std::uint16_t platform, std::uint16_t encoding) {
  if (!parsed) {
    // The failure ends here and is not passed on, so one broken subtable does not cost the font
    // its other mappings.
    warn_failed(format, parsed.error());
    return;
  }
  // list.size() is taken before the push_back below, so it is the index the new subtable will get.
  // Swapping the two statements would make each record point one past its subtable. An index,
  // unlike a pointer, also survives growth of the list.
  table.records.push_back(CmapRecord{static_cast<std::uint64_t>(kind), list.size(), language_of(*parsed), platform,
                                     encoding, static_cast<std::uint16_t>(format)});
  list.push_back(std::move(*parsed));
}

// With sequential set, the glyph id rises along with the code inside a group; without it the whole
// group shares one glyph. A glyph id of 0 is returned as a hit, not turned into nullopt.
std::optional<std::uint32_t> group_lookup(const CmapFormat12& sub, std::uint32_t code, bool sequential) {
  if (sub.groups_ascending) {
    // At most one group holds the code: the last that starts at or before it.
    auto it = std::upper_bound(sub.start_codes.begin(), sub.start_codes.end(), code);
    if (it == sub.start_codes.begin()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(it - sub.start_codes.begin()) - 1;
    // The code lies in the gap after group i, or past the last group.
    if (code > sub.end_codes[i]) return std::nullopt;
    // A group that starts at code 0x41 with glyph 5 gives 5 + 2 = 7 for code 0x43.
    return sequential ? sub.start_glyph_ids[i] + (code - sub.start_codes[i]) : sub.start_glyph_ids[i];
  }
  for (std::size_t i = 0; i < sub.start_codes.size(); ++i) {
    // The scan ends at the first group that starts above the code, even if a later one holds it.
    // With groups 10-20, 50-60 and 30-40, code 35 stops at 50 and finds nothing.
    if (sub.start_codes[i] > code) return std::nullopt;
    if (code <= sub.end_codes[i]) {
      return sequential ? sub.start_glyph_ids[i] + (code - sub.start_codes[i]) : sub.start_glyph_ids[i];
    }
  }
  return std::nullopt;
}

}  // namespace

// Fails only if the header or the encoding records do not fit. The result can therefore be a table
// without any subtables, and the lookups then return nullopt.
FontResult<CmapTable> parse_cmap(Bytes table) {
  if (table.size() < 4) return cmap_fail("cmap table too short");
  const std::size_t num_tables = u16_at(table, 2);
  if (table.size() < 4 + 8 * num_tables) return cmap_fail("cmap: encoding records overflow");
  struct Encoding {
    std::uint16_t platform, encoding;
    std::uint32_t offset;
  };
  std::vector<Encoding> encodings(num_tables);
  for (std::size_t i = 0; i < num_tables; ++i) {
    const std::size_t at = 4 + 8 * i;
    encodings[i] = {u16_at(table, at), u16_at(table, at + 2), u32_at(table, at + 4)};
  }
  CmapTable out;
  for (const Encoding& e : encodings) {
    // Widened to 64 bits so that an offset near the 32-bit limit cannot wrap. A record whose
    // format word lies outside the table is skipped without a log message.
    if (std::uint64_t{e.offset} + 2 > table.size()) continue;
    // The view runs to the end of the whole table, not of the subtable, which is why parsers
    // compare a declared length with its size.
    const Bytes sub = table.subspan(e.offset);
    const std::uint16_t format = u16_at(sub, 0);
    const std::uint16_t p = e.platform;
    const std::uint16_t n = e.encoding;
    // One row a format: its number, kind, list and parser.
    const auto row = [&]<class Sub>(std::uint16_t f, CmapKind kind, std::vector<Sub> CmapTable::*list,
                                     FontResult<Sub> (*parse)(Bytes, std::uint16_t, std::uint16_t)) {
      if (format != f) return false;
      add_subtable(out, out.*list, parse(sub, p, n), kind, f, p, n);
      // True means that the format was recognised, even if parsing failed, so a broken subtable is
      // not reported as unsupported as well.
      return true;
    };
    const bool known = row(4, CmapKind::Format4, &CmapTable::format4, parse_format4) ||
                       row(6, CmapKind::Format6, &CmapTable::format6, parse_format6) ||
                       row(12, CmapKind::Format12, &CmapTable::format12, parse_format12) ||
                       row(13, CmapKind::Format13, &CmapTable::format13, parse_format13) ||
                       row(14, CmapKind::Format14, &CmapTable::format14, parse_format14);
    if (!known) {
      support::log_with(kCmapLogTarget, support::LogLevel::Warn, [&] {
        return "[cmap] unsupported format " + std::to_string(format) + ": ignoring charmap record";
      });
    }
  }
  // Equal neighbours count as sorted. That suits lower_bound, which finds the first of them, just
  // as the linear scan does.
  for (CmapFormat4& f : out.format4) f.ends_ascending = std::is_sorted(f.end_codes.begin(), f.end_codes.end());
  // Comparing neighbours is enough: if each group is not reversed and starts after the previous
  // end, no two groups overlap. Groups 10-20 and 20-30 fail because both hold 20. An empty list
  // passes.
  auto disjoint = [](const CmapFormat12& f) {
    for (std::size_t i = 0; i < f.start_codes.size(); ++i) {
      if (f.end_codes[i] < f.start_codes[i]) return false;
      if (i > 0 && f.start_codes[i] <= f.end_codes[i - 1]) return false;
    }
    return f.start_codes.size() == f.end_codes.size() && f.start_codes.size() == f.start_glyph_ids.size();
  };
  for (CmapFormat12& f : out.format12) f.groups_ascending = disjoint(f);
  for (CmapFormat12& f : out.format13) f.groups_ascending = disjoint(f);
  return out;
}

// Maps a code through one given segment. It tests the start but not the end, so the caller must
// choose a segment that fits.
std::optional<std::uint16_t> cmap4_segment_lookup(const CmapFormat4& sub, std::size_t segment, std::uint32_t code) {
  if (segment >= sub.start_codes.size() || code < sub.start_codes[segment]) return std::nullopt;
  const std::uint16_t range_offset = sub.id_range_offsets[segment];
  const std::uint16_t delta = sub.id_deltas[segment];
  if (range_offset != 0) {
    const std::size_t rel = (code - sub.start_codes[segment]) & 0xFFFF;
    // The same position formula as in parse_format4. The subtraction can wrap, so the test below
    // compares the sum with the segment count before it relies on index.
    const std::size_t index = segment + rel + range_offset / 2 - sub.start_codes.size();
    // In range for every code of a validated segment; a code past the
    // segment's end (the last segment's fallback) may fall outside.
    if (segment + rel + range_offset / 2 < sub.start_codes.size() || index >= sub.glyph_ids.size()) return std::nullopt;
    const std::uint16_t g = sub.glyph_ids[index];
    // Zero means a missing glyph and must be caught before the delta is added, which could turn it
    // into a real id.
    if (g == 0) return std::nullopt;
    // The cast keeps the sum modulo 65536, so deltas can act as negative numbers: glyph 10 with
    // delta 0xFFFF gives 9.
    return static_cast<std::uint16_t>(g + delta);
  }
  // Code 0x41 with delta 0xFFC4 wraps to glyph 5. A result of 0 is returned as it is on this path.
  return static_cast<std::uint16_t>(code + delta);
}

std::optional<std::uint32_t> cmap_format4_lookup(const CmapFormat4& sub, std::uint32_t code) {
  if (code >= 0x10000 || sub.end_codes.empty()) return std::nullopt;
  // The last segment is the fallback when no end code reaches the code.
  std::size_t seg = sub.end_codes.size() - 1;
  if (sub.ends_ascending) {
    // The first segment whose end is not below the code.
    auto it = std::lower_bound(sub.end_codes.begin(), sub.end_codes.end(), code);
    if (it != sub.end_codes.end()) seg = static_cast<std::size_t>(it - sub.end_codes.begin());
  } else {
    for (std::size_t i = 0; i < sub.end_codes.size(); ++i) {
      if (sub.end_codes[i] >= code) {
        seg = i;
        break;
      }
    }
  }
  // One segment is tried. A code in the gap before it is below its start and gives nullopt.
  const auto g = cmap4_segment_lookup(sub, seg, code);
  if (!g) return std::nullopt;
  return *g;
}

// With first_code 32 and three glyph ids, codes 32 to 34 are covered and 35 is past the end. An
// entry of 0 counts as unmapped.
std::optional<std::uint32_t> cmap_format6_lookup(const CmapFormat6& sub, std::uint32_t code) {
  if (code >= 0x10000 || code < sub.first_code) return std::nullopt;
  const std::size_t index = code - sub.first_code;
  if (index >= sub.glyph_ids.size() || sub.glyph_ids[index] == 0) return std::nullopt;
  return sub.glyph_ids[index];
}

std::optional<std::uint32_t> cmap_format12_lookup(const CmapFormat12& sub, std::uint32_t code) {
  return group_lookup(sub, code, true);
}

std::optional<std::uint32_t> cmap_format13_lookup(const CmapFormat13& sub, std::uint32_t code) {
  return group_lookup(sub, code, false);
}

// Tries the format 12 subtables first, then format 4, in the order they were parsed, and returns
// the first hit. Formats 6, 13 and 14 are not consulted, nor are the platform and encoding ids.
std::optional<std::uint32_t> cmap_lookup(const CmapTable& cmap, std::uint32_t code) {
  for (const CmapFormat12& sub : cmap.format12) {
    if (auto g = cmap_format12_lookup(sub, code)) return g;
  }
  if (code < 0x10000) {
    for (const CmapFormat4& sub : cmap.format4) {
      if (auto g = cmap_format4_lookup(sub, code)) return g;
    }
  }
  return std::nullopt;
}

// Uses the kind to pick the list and the index to pick the subtable in it. The index is checked
// against the list, so a record that does not match this table gives nullopt and not a read past
// the end.
std::optional<std::uint32_t> cmap_record_lookup(const CmapTable& cmap, const CmapRecord& record, std::uint32_t code) {
  switch (static_cast<CmapKind>(record.kind)) {
    case CmapKind::Format4:
      if (record.index < cmap.format4.size()) return cmap_format4_lookup(cmap.format4[record.index], code);
      break;
    case CmapKind::Format6:
      if (record.index < cmap.format6.size()) return cmap_format6_lookup(cmap.format6[record.index], code);
      break;
    case CmapKind::Format12:
      if (record.index < cmap.format12.size()) return cmap_format12_lookup(cmap.format12[record.index], code);
      break;
    case CmapKind::Format13:
      if (record.index < cmap.format13.size()) return cmap_format13_lookup(cmap.format13[record.index], code);
      break;
    // A variation subtable maps pairs of code point and selector, so a code alone has no answer
    // here.
    case CmapKind::Format14:
      break;
  }
  return std::nullopt;
}

}  // namespace mavrel::fontengine
