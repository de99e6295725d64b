#pragma once
// Character maps: the 'cmap' table decoded into native lists of every
// subtable of formats 4, 6, 12, 13 and 14. One bad subtable is dropped with a
// warning (log target "cmap") and never costs the face the others.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// Which subtable list a record's subtable is in.
enum class CmapKind : std::uint64_t { Format4 = 0, Format6 = 1, Format12 = 2, Format13 = 3, Format14 = 4 };

struct CmapRecord {
  std::uint64_t kind = 0;       // CmapKind
  std::uint64_t index = 0;      // position in that kind's list
  std::uint32_t language = 0;   // 0xFFFFFFFF for format 14
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t format = 0;
  bool operator==(const CmapRecord&) const = default;
};

struct CmapFormat4 {
  std::vector<std::uint16_t> end_codes;
  std::vector<std::uint16_t> start_codes;
  std::vector<std::uint16_t> id_deltas;  // added modulo 65536
  std::vector<std::uint16_t> id_range_offsets;
  std::vector<std::uint16_t> glyph_ids;  // every whole word after the segment arrays
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t language = 0;
  bool ends_ascending = false;  // end codes never decrease: lookups search them by halves
};

struct CmapFormat6 {
  std::vector<std::uint16_t> glyph_ids;
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t language = 0;
  std::uint16_t first_code = 0;
};

// Format 12 (sequential groups) and format 13 (many-to-one groups: the third
// list holds each group's one glyph).
struct CmapFormat12 {
  std::vector<std::uint32_t> start_codes;
  std::vector<std::uint32_t> end_codes;
  std::vector<std::uint32_t> start_glyph_ids;
  std::uint32_t language = 0;
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  bool groups_ascending = false;  // disjoint groups in code order: lookups search them by halves
};
using CmapFormat13 = CmapFormat12;

struct UnicodeRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // start + additionalCount
  bool operator==(const UnicodeRange&) const = default;
};

struct UvsMapping {
  std::uint32_t code_point = 0;
  std::uint16_t glyph = 0;
  bool operator==(const UvsMapping&) const = default;
};

struct VariationSelectorRecord {
  std::vector<UnicodeRange> default_ranges;
  std::vector<UvsMapping> non_default;
  std::uint32_t selector = 0;
  bool has_default = false;      // the default UVS offset is non-zero
  bool has_non_default = false;  // the non-default UVS offset is non-zero
};

struct CmapFormat14 {
  std::vector<VariationSelectorRecord> selectors;
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
};

struct CmapTable {
  std::vector<CmapRecord> records;  // one per subtable that parsed, in encoding-record order
  std::vector<CmapFormat4> format4;
  std::vector<CmapFormat6> format6;
  std::vector<CmapFormat12> format12;
  std::vector<CmapFormat13> format13;
  std::vector<CmapFormat14> format14;
};

// Decodes the table; fails (InvalidTrueTypeFont) only when the table cannot
// hold its own encoding records. Dropped subtables are logged at warning
// level under the log target "cmap".
FontResult<CmapTable> parse_cmap(Bytes table);

// The format 12 subtables in order, then (codes below 0x10000) the format 4
// ones; the first answer wins. Not checked against the glyph count.
std::optional<std::uint32_t> cmap_lookup(const CmapTable& cmap, std::uint32_t code);

// The lookup inside format 4 segment `segment`, found by the caller.
std::optional<std::uint16_t> cmap4_segment_lookup(const CmapFormat4& sub, std::size_t segment, std::uint32_t code);

// The per-format lookups (what each subtable maps a code to).
std::optional<std::uint32_t> cmap_format4_lookup(const CmapFormat4& sub, std::uint32_t code);
std::optional<std::uint32_t> cmap_format6_lookup(const CmapFormat6& sub, std::uint32_t code);
std::optional<std::uint32_t> cmap_format12_lookup(const CmapFormat12& sub, std::uint32_t code);
std::optional<std::uint32_t> cmap_format13_lookup(const CmapFormat13& sub, std::uint32_t code);

// The lookup in the subtable that `record` names (format 14 maps nothing).
std::optional<std::uint32_t> cmap_record_lookup(const CmapTable& cmap, const CmapRecord& record, std::uint32_t code);

}  // namespace mavrel::fontengine
