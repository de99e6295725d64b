#pragma once
// The standard bitmap graphics table 'sbix'. Its images are never decoded:
// the reader only tells empty glyphs from refused ones.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/sfnt.hpp"

namespace mavrel::fontengine {

struct SbixStrike {
  std::uint32_t offset = 0;  // from the start of the table
  std::uint16_t ppem = 0;
  std::uint16_t ppi = 0;
};

struct SbixTable {
  std::vector<std::uint8_t> table_bytes;
  std::vector<SbixStrike> strikes;
  std::uint16_t flags = 0;
};

std::optional<SbixTable> parse_sbix(const TableDirectory& dir, Bytes file);

// Follows glyph `glyph`'s record in the first strike of ppem `ppem` and
// returns what it found: MissingEmbeddedBitmap for an empty glyph, else the
// refusal of its graphic type. A strike of that ppem must exist (checked by
// the caller; InvariantFailure otherwise).
FontError load_sbix_glyph(const SbixTable& sbix, std::uint16_t glyph, std::uint16_t glyph_count,
                          std::uint16_t ppem);

}  // namespace mavrel::fontengine
