#pragma once
// The PostScript table 'post': glyph names (versions 2.0 and 2.5) and the
// header fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

// The 32-byte header, every field in table order.
struct PostHeader {
  std::uint32_t version = 0;  // 16.16 as stored
  std::int32_t italic_angle = 0;
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
  std::uint32_t is_fixed_pitch = 0;
  std::uint32_t min_mem_type42 = 0, max_mem_type42 = 0, min_mem_type1 = 0, max_mem_type1 = 0;
  bool operator==(const PostHeader&) const = default;
};

struct PostTable : PostHeader {
  std::vector<std::uint16_t> glyph_name_indices;  // one per glyph (2.0 and 2.5)
  std::vector<std::string> glyph_names;           // names of indices 258 and up (2.0)
};

// The header fields that `table` holds; a field it is too short for reads
// as 0.
PostHeader read_post_header(Bytes table);

// None for fewer than 16 bytes; never fails otherwise.
std::optional<PostTable> parse_post(Bytes table);

}  // namespace mavrel::fontengine
