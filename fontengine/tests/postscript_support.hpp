#pragma once
// Helpers of the PostScript-outline tests: reading the reference outlines that
// fontengine/tests/fonts/postscript_fonts.py writes with fontTools; the data
// writers of postscript_builder.hpp.
#include <gtest/gtest.h>

#include "font_files.hpp"
#include "postscript_builder.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::fontengine::testing {

struct RefPoint {
  double x = 0;
  double y = 0;
  int tag = 0;  // 1 on-curve, 2 cubic control
};

// One glyph as fontTools draws it, in the engine's record form.
struct RefGlyph {
  int gid = 0;
  bool drawn = false;  // false: fontTools refuses the glyph's program
  double advance = 0;
  std::vector<std::uint16_t> ends;
  std::vector<RefPoint> points;
};

inline std::vector<double> parse_numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size()) break;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), v);
    if (ec != std::errc()) break;
    out.push_back(v);
    p = static_cast<std::size_t>(end - text.data());
  }
  return out;
}

// "gid advance|ends|x y tag ..." per line, or "gid x".
inline std::vector<RefGlyph> parse_reference_outlines(const std::string& dump) {
  std::vector<RefGlyph> glyphs;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    RefGlyph g;
    const std::size_t space = line.find(' ');
    g.gid = std::stoi(line.substr(0, space));
    const std::string_view rest = std::string_view(line).substr(space + 1);
    if (rest == "x") {
      glyphs.push_back(g);
      continue;
    }
    g.drawn = true;
    const std::size_t bar1 = rest.find('|'), bar2 = rest.find('|', bar1 + 1);
    g.advance = parse_numbers(rest.substr(0, bar1)).at(0);
    for (double e : parse_numbers(rest.substr(bar1 + 1, bar2 - bar1 - 1))) g.ends.push_back(static_cast<std::uint16_t>(e));
    const std::vector<double> p = parse_numbers(rest.substr(bar2 + 1));
    for (std::size_t i = 0; i + 2 < p.size(); i += 3) g.points.push_back(RefPoint{p[i], p[i + 1], static_cast<int>(p[i + 2])});
    glyphs.push_back(std::move(g));
  }
  return glyphs;
}

}  // namespace mavrel::fontengine::testing
