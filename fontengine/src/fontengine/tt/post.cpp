/*
 * Reads the header and, for two table versions, the glyph name data of a 'post' table; name
 * indices that do not fit leave the header alone in the result instead of failing.
 */
#include "fontengine/tt/post.hpp"

#include <algorithm>

#include "fontengine/text.hpp"

namespace mavrel::fontengine {

PostHeader read_post_header(Bytes table) {
  ByteCursor c(table);
  PostHeader h;
  h.version = c.u32();
  h.italic_angle = c.i32();
  h.underline_position = c.i16();
  h.underline_thickness = c.i16();
  h.is_fixed_pitch = c.u32();
  h.min_mem_type42 = c.u32();
  h.max_mem_type42 = c.u32();
  h.min_mem_type1 = c.u32();
  h.max_mem_type1 = c.u32();
  return h;
}

std::optional<PostTable> parse_post(Bytes t) {
  if (t.size() < 16) return std::nullopt;
  PostTable out;
  static_cast<PostHeader&>(out) = read_post_header(t);
  if (t.size() < 34) return out;
  const std::size_t n = u16_at(t, 32);
  if (out.version == 0x00020000u) {
    if (n == 0 || 34 + 2 * n > t.size()) return out;
    std::vector<std::uint16_t> indices(n);
    std::uint16_t largest = 0;
    for (std::size_t g = 0; g < n; ++g) {
      indices[g] = u16_at(t, 34 + 2 * g);
      largest = std::max(largest, indices[g]);
    }
    std::vector<std::string> names;
    // Indices up to 257 need no stored string; a largest index of 260 calls for three, 258 to 260.
    if (largest > 257) {
      std::size_t pos = 34 + 2 * n;
      names.reserve(largest - 257u);
      for (std::size_t i = 0; i < largest - 257u; ++i) {
        // A placeholder fills each missing string, so that glyph_names[i] stays the name of index
        // 258 + i.
        if (pos >= t.size()) {
          names.emplace_back(".notdef");
          continue;
        }
        const std::size_t len = t[pos++];
        const std::size_t take = std::min(len, t.size() - pos);
        names.push_back(utf8_lossy(t.subspan(pos, take)));
        pos += take;
      }
    }
    out.glyph_name_indices = std::move(indices);
    out.glyph_names = std::move(names);
  } else if (out.version == 0x00025000u) {
    if (n == 0 || n >= 387 || 34 + n > t.size()) return out;
    out.glyph_name_indices.resize(n);
    for (std::size_t g = 0; g < n; ++g) {
      // The signed byte is an offset from the glyph's own number: glyph 10 with byte 0xFE gives 8,
      // while glyph 1 gives -1 and so 0.
      const std::int64_t index = static_cast<std::int64_t>(g) + static_cast<std::int8_t>(t[34 + g]);
      out.glyph_name_indices[g] = (index >= 0 && index <= 257) ? static_cast<std::uint16_t>(index) : 0;
    }
  }
  return out;
}

}  // namespace mavrel::fontengine
