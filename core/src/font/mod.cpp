// Multiline text measuring.
#include "font/mod.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "font/ttfont_detail.hpp"
#include "support/checked.hpp"

namespace mavrel::font {

namespace {

// Measures the box around text of one or more lines drawn at a given position. multiline_textbbox
// splits the text, takes a width and a box for each line, shifts every box by its alignment and
// line offset, and returns the union as integers. The widths, boxes and lines are parallel lists
// joined by index, so each measuring step must add exactly one element per line, in order. Sums
// are kept in double until the end, when this function converts the four edges.
std::int32_t trunc_i32(double v) { return support::saturate_cast<std::int32_t>(v); }

}  // namespace

// Returns at least one element: empty text gives one empty line, and "a\n" gives "a" and an empty
// line. The views point into text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

CoreResult<std::vector<LineMetrics>> line_widths(const ttfont::TrueTypeFont& font,
                                                 const std::vector<std::string_view>& lines) {
  std::vector<LineMetrics> out;
  for (std::string_view line : lines) {
    if (auto e = ttfont::check_text_length(line)) return std::unexpected(std::move(*e));
    auto layout = ttfont::layout_text_basic(font, line, 0);
    if (!layout) return std::unexpected(std::move(layout.error()));
    LineMetrics m;
    // pen_end counts 64ths of a pixel, so 640 gives a width of 10.
    m.width = static_cast<float>(layout->pen_end) / 64.0f;
    if (!layout->glyphs.empty()) {
      const auto e = ttfont::detail::layout_extents(layout->glyphs, layout->pen_extent);
      const std::int32_t a = ttfont::detail::rounded_ascender(font);
      m.x_min = e.x_lo;
      // Glyph extents grow upwards and the box grows downwards, so the highest extent gives the
      // top. With a = 12, y_hi = 9 and y_lo = -3, top is 3 and bottom is 15. The 64-bit
      // subtraction cannot overflow.
      m.top = support::saturate_cast<std::int32_t>(std::int64_t{a} - e.y_hi);
      m.x_max = e.x_hi;
      m.bottom = support::saturate_cast<std::int32_t>(std::int64_t{a} - e.y_lo);
    }
    out.push_back(m);
  }
  return out;
}

CoreResult<ttfont::IntBox> multiline_textbbox(const ttfont::TrueTypeFont& font, std::int32_t x, std::int32_t y,
                                              std::string_view text, std::int32_t spacing, std::string_view align,
                                              const ttfont::TextOptions& options) {
  const auto lines = split_lines(text, '\n');
  const auto tf = [](float v) { return support::saturate_cast<std::int32_t>(v); };
  // A single line has nothing to align or space, so its own box is just moved by x and y.
  if (lines.size() == 1) {
    auto b = font.getbbox(text, options);
    if (!b) return std::unexpected(std::move(b.error()));
    const auto add = [](std::int32_t a, std::int32_t b2) { return support::saturate_cast<std::int32_t>(std::int64_t{a} + b2); };
    return ttfont::IntBox{add(tf(b->x0), x), add(tf(b->y0), y), add(tf(b->x1), x), add(tf(b->y1), y)};
  }
  auto a_box = font.getbbox("A", options);
  if (!a_box) return std::unexpected(std::move(a_box.error()));
  // The bottom of the box of "A" serves as the line height for every line, whatever the lines
  // contain.
  const double h = tf(a_box->y1);
  std::vector<float> widths;
  std::vector<std::array<double, 4>> boxes;
  // With plain options one layout per line yields both width and box. Otherwise all the lengths
  // are measured before the first box, so a length error in a later line is reported ahead of a
  // box error in an earlier one.
  if (options.is_plain_measure() && !options.embedded_color) {
    auto metrics = line_widths(font, lines);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    for (const auto& m : *metrics) {
      widths.push_back(m.width);
      boxes.push_back({double(m.x_min), double(m.top), double(m.x_max), double(m.bottom)});
    }
  } else {
    for (std::string_view line : lines) {
      auto w = font.getlength(line, options);
      if (!w) return std::unexpected(std::move(w.error()));
      widths.push_back(*w);
    }
    for (std::string_view line : lines) {
      auto b = font.getbbox(line, options);
      if (!b) return std::unexpected(std::move(b.error()));
      boxes.push_back({double(b->x0), double(b->y0), double(b->x1), double(b->y1)});
    }
  }
  double W = 0.0;
  for (float w : widths) {
    // A NaN width is left out, and W never drops below 0.
    if (!std::isnan(w)) W = std::max(W, double(w));
  }
  double u[4] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                 -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  for (std::size_t j = 0; j < lines.size(); ++j) {
    const double width = widths[j];
    // Any other align value keeps the line at x. With W = 100, width = 60 and x = 5, "right" gives
    // 45 and "center" 25.
    double sx = x;
    if (align == "right") {
      sx = W + x - width;
    } else if (align == "center") {
      sx = (W - width) * 0.5 + x;
    }
    // With spacing 4 and h = 10, the third line (j = 2) starts 28 below y.
    const double sy = y + double(j) * (double(spacing) + h);
    const double b[4] = {boxes[j][0] + sx, boxes[j][1] + sy, boxes[j][2] + sx, boxes[j][3] + sy};
    // A NaN width makes sx NaN for right and center; skipping NaN edges keeps that line from
    // affecting the horizontal union, while its vertical edges still count.
    if (!std::isnan(b[0])) u[0] = std::min(u[0], b[0]);
    if (!std::isnan(b[1])) u[1] = std::min(u[1], b[1]);
    if (!std::isnan(b[2])) u[2] = std::max(u[2], b[2]);
    if (!std::isnan(b[3])) u[3] = std::max(u[3], b[3]);
  }
  return ttfont::IntBox{trunc_i32(u[0]), trunc_i32(u[1]), trunc_i32(u[2]), trunc_i32(u[3])};
}

}  // namespace mavrel::font
