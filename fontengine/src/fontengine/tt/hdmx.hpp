#pragma once
// The horizontal device metrics table 'hdmx'.
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct HdmxRecord {
  std::uint8_t pixel_size = 0;
  std::vector<std::uint8_t> widths;  // one per glyph
};

// Sorted by pixel_size (stable).
struct HdmxTable {
  std::vector<HdmxRecord> records;
};

FontResult<HdmxTable> parse_hdmx(Bytes table, std::uint16_t num_glyphs);

}  // namespace mavrel::fontengine
