#pragma once
// The auto-hinter's per-glyph style arrays of a face (AutohintGlobals'
// coverage): the style of every glyph and two per-glyph flags.
#include <cstdint>
#include <vector>

#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

struct StyleCoverage {
  std::vector<std::uint64_t> styles;   // auto-hinter style index 0-58 per glyph (58: none found)
  std::vector<std::uint8_t> non_base;  // reached from a non-base character of its own style
  std::vector<std::uint8_t> digit;     // one of the ten decimal digits
};

}  // namespace mavrel::fontengine
