#pragma once
// The PostScript table 'post': glyph names (versions 2.0 and 2.5) and the
// header fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

struct PostTable {
  std::vector<std::uint16_t> glyph_name_indices;  // one per glyph (2.0 and 2.5)
  std::vector<std::string> glyph_names;           // names of indices 258 and up (2.0)
  std::uint32_t version = 0;                      // 16.16 as stored
  std::uint32_t is_fixed_pitch = 0;
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
};

// None for fewer than 16 bytes; never fails otherwise.
std::optional<PostTable> parse_post(Bytes table);

}  // namespace mavrel::fontengine
