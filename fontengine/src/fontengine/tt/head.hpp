#pragma once
// The font header 'head'.
#include <cstdint>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// Every field of the table, in table order.
struct HeadTable {
  std::uint32_t version = 0;
  std::uint32_t font_revision = 0;
  std::uint32_t checksum_adjustment = 0;
  std::uint32_t magic_number = 0;
  std::uint16_t flags = 0;
  std::uint16_t units_per_em = 0;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::uint16_t mac_style = 0;
  std::uint16_t lowest_rec_ppem = 0;
  std::int16_t font_direction_hint = 0;
  std::int16_t index_to_loc_format = 0;
  std::int16_t glyph_data_format = 0;
  bool operator==(const HeadTable&) const = default;
};

// Fails with "head table too short (need 54 bytes)". Nothing is checked
// beyond the length: the magic number and the checksum are kept as they are.
FontResult<HeadTable> parse_head(Bytes table);

}  // namespace mavrel::fontengine
