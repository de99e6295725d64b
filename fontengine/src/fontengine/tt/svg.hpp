#pragma once
// The 'SVG ' table: documents by glyph range (never decompressed).
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct SvgDocumentRecord {
  std::vector<std::uint8_t> document;
  std::uint16_t start_glyph = 0;
  std::uint16_t end_glyph = 0;
};

struct SvgTable {
  std::vector<SvgDocumentRecord> documents;  // table order
  std::uint16_t version = 0;
};

FontResult<SvgTable> parse_svg(Bytes table);

}  // namespace mavrel::fontengine
