#pragma once
// The SFNT container: the collection header of a TrueType collection, the
// offset table (table directory) of one face, and table lookup.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// One table directory entry as kept: offsets count from the start of the
// file, not of the face. The checksum is read past.
struct TableRecord {
  std::uint32_t tag = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const TableRecord&) const = default;
};

// The table records of one face, in file order.
using TableDirectory = std::vector<TableRecord>;

struct TtcHeader {
  std::uint64_t offset = 0;     // where the face's offset table starts
  std::uint32_t num_faces = 0;  // faces in the file (1 for a single font)
};

// The offset of face `face_index`'s offset table and the face count. A file
// that does not start with "ttcf" is one face at offset 0 (its offset table
// is validated with read_offset_table).
FontResult<TtcHeader> read_ttc_header(Bytes data, std::uint16_t face_index);

// The table directory at `offset`.
FontResult<TableDirectory> read_offset_table(Bytes data, std::uint64_t offset);

// The first record with `tag`, when it lies wholly inside the file
// (offset + length <= file length); a first record that does not counts as
// an absent table.
const TableRecord* find_table_record(const TableDirectory& dir, Bytes file, std::uint32_t tag);

// The bytes of the table `tag` (exactly its length), or nothing when absent.
std::optional<Bytes> find_table(const TableDirectory& dir, Bytes file, std::uint32_t tag);

// For the tables handed on with everything from their offset to the end of
// the file (maxp, gasp): the first record with `tag` whatever its length.
const TableRecord* find_table_record_any_length(const TableDirectory& dir, std::uint32_t tag);

}  // namespace mavrel::fontengine
