#pragma once
// Multiline text measuring over the TrueType text layer: splitting text into
// lines and the union of the placed line boxes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "font/ttfont.hpp"

namespace mavrel::font {

// The pieces between separators, empty ones included (an empty text is one
// empty piece).
std::vector<std::string_view> split_lines(std::string_view text, char separator);

struct LineMetrics {
  float width = 0.0f;
  std::int32_t x_min = 0, top = 0, x_max = 0, bottom = 0;
};
CoreResult<std::vector<LineMetrics>> line_widths(const ttfont::TrueTypeFont& font,
                                                 const std::vector<std::string_view>& lines);

// The box of a text drawn line below line from (x, y).
CoreResult<ttfont::IntBox> multiline_textbbox(const ttfont::TrueTypeFont& font, std::int32_t x, std::int32_t y,
                                              std::string_view text, std::int32_t spacing, std::string_view align,
                                              const ttfont::TextOptions& options);

}  // namespace mavrel::font
