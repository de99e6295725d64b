#pragma once
// PCF (the X Window System's Portable Compiled Format): the table of contents
// and the properties, metrics, accelerators, bitmaps and BDF encodings
// tables, read into the description the bitmap face builder takes. Glyph
// images are not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/bdf.hpp"

namespace mavrel::fontengine {

FontResult<BitmapFontDescription> load_pcf(Bytes data);

// The text of the first text property named `name`, passing over properties
// of that name whose value is an integer.
std::optional<std::string> find_string_property(const std::vector<FontProperty>& properties, std::string_view name);

}  // namespace mavrel::fontengine
