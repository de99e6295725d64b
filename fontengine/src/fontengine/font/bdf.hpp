#pragma once
// BDF (Glyph Bitmap Distribution Format) fonts: a validation pass over the
// header and every glyph block, then an extraction pass for the names,
// sizes, bounding box, properties and character codes. Glyph bitmaps are
// checked for size and skipped: the face holds no glyph images.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// What the BDF and PCF readers hand the bitmap face builder.
struct BitmapFontDescription {
  std::string family_name;
  // Character code to glyph, the glyph as its index + 1 (0: no glyph); file
  // order, duplicates allowed.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> codes;
  std::vector<FontProperty> properties;
  std::int16_t cell_width = 0;
  std::int16_t cell_height = 0;
  std::int16_t pixel_size = 0;
  std::int16_t cell_x_offset = 0;
  std::int16_t cell_y_offset = 0;  // bottom edge relative to the baseline
  std::int16_t glyph_count = 0;
  std::int16_t complete_glyph_count = 0;
  bool unicode = false;
  bool operator==(const BitmapFontDescription&) const = default;
};

// `data` is valid UTF-8.
FontResult<BitmapFontDescription> load_bdf(std::string_view data);

// The two numbers after a line's keyword, as u16 (65535 when too large).
std::pair<std::uint16_t, std::uint16_t> parse_bbx_size(std::string_view line);

// The property value type of a BDF or PCF property name: 7 cardinal, 58
// integer, anything else text.
enum class BdfPropertyType : std::uint8_t { Text, Integer, Cardinal };
BdfPropertyType bdf_property_type(std::string_view name);

// Whether a charset registry and encoding name a Unicode-compatible charset:
// iso8859 with encoding "1", iso646.1991 with "IRV", iso10646 with any (the
// registry compared in ASCII lower case, the encoding as written).
bool is_unicode_charset(std::string_view registry, std::string_view encoding);

}  // namespace mavrel::fontengine
