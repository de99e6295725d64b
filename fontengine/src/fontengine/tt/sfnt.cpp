/*
 * Leads from the start of a font file to the bytes of one table. read_ttc_header finds where a
 * face's offset table starts, read_offset_table turns the records there into a TableDirectory, and
 * the find functions search that directory in file order. Record offsets count from the start of
 * the file, so a lookup needs the same whole-file bytes the directory was read from, even for a
 * face inside a collection.
 */
#include "fontengine/tt/sfnt.hpp"

#include <cstdio>
#include <string>

namespace mavrel::fontengine {

FontResult<TtcHeader> read_ttc_header(Bytes data, std::uint16_t face_index) {
  if (data.size() < 4) return invalid_truetype_font("data too short for SFNT header");
  if (u32_at(data, 0) != make_tag("ttcf")) {
    // The parsed directory is dropped here; this call only makes a malformed single font fail
    // early, with the error of its offset table.
    if (auto dir = read_offset_table(data, 0); !dir) return std::unexpected(std::move(dir.error()));
    if (face_index >= 1) return invalid_truetype_font("face index " + std::to_string(face_index) + " out of range for 1 face(s)");
    return TtcHeader{0, 1};
  }
  if (data.size() < 12) return invalid_truetype_font("TTC header too short (need 12 bytes)");
  const std::uint32_t num_fonts = u32_at(data, 8);
  // The product is taken in 64 bits because 4 * num_fonts can pass 32 bits. A count of zero gets
  // through and is refused by the index test that follows.
  if (!has_range(data, 12, 4ull * num_fonts)) return font_error(FontErrorKind::ArrayTooLarge);
  if (face_index >= num_fonts) {
    return invalid_truetype_font("face index " + std::to_string(face_index) + " out of range for " +
                                 std::to_string(num_fonts) + " face(s)");
  }
  // The offset is returned unchecked; read_offset_table refuses one that lies outside the data.
  return TtcHeader{u32_at(data, 12 + 4 * std::size_t{face_index}), num_fonts};
}

FontResult<TableDirectory> read_offset_table(Bytes data, std::uint64_t offset) {
  if (offset > data.size()) return invalid_truetype_font("font offset out of range");
  if (!has_range(data, offset, 12)) return invalid_truetype_font("data too short for offset table (need 12 bytes)");
  const std::size_t at = static_cast<std::size_t>(offset);
  const std::uint32_t version = u32_at(data, at);
  if (version != 0x00010000u && version != make_tag("OTTO")) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", version);
    return invalid_truetype_font(std::string("unknown sfVersion: 0x") + hex);
  }
  const std::uint16_t num_tables = u16_at(data, at + 4);
  if (num_tables == 0) return font_error(FontErrorKind::SfntNoTableRecords);
  // Ten tables, for example, need 12 + 160 = 172 bytes from the offset on. Passing this once lets
  // the loop read its records unchecked.
  if (!has_range(data, offset, 12 + 16ull * num_tables)) {
    return invalid_truetype_font("data too short for " + std::to_string(num_tables) + " table records");
  }
  TableDirectory dir;
  dir.reserve(num_tables);
  for (std::size_t i = 0; i < num_tables; ++i) {
    const std::size_t rec = at + 12 + 16 * i;
    dir.push_back(TableRecord{u32_at(data, rec), u32_at(data, rec + 8), u32_at(data, rec + 12)});
  }
  return dir;
}

const TableRecord* find_table_record_any_length(const TableDirectory& dir, std::uint32_t tag) {
  for (const TableRecord& r : dir) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

const TableRecord* find_table_record(const TableDirectory& dir, Bytes file, std::uint32_t tag) {
  const TableRecord* r = find_table_record_any_length(dir, tag);
  if (r == nullptr || !has_range(file, r->offset, r->length)) return nullptr;
  return r;
}

std::optional<Bytes> find_table(const TableDirectory& dir, Bytes file, std::uint32_t tag) {
  const TableRecord* r = find_table_record(dir, file, tag);
  if (r == nullptr) return std::nullopt;
  return file.subspan(r->offset, r->length);
}

}  // namespace mavrel::fontengine
