#pragma once
// The Type 1 charstring interpreter: one glyph of a Type 1 font into an
// unscaled outline in whole font units, with its advance width. It runs the
// path operators, hsbw and sbw, the Subrs (callsubr and return), the flex and
// hint-replacement OtherSubrs, div, and the accented characters of seac;
// hints have no effect.
#include <cstdint>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/font/type1.hpp"

namespace mavrel::fontengine {

struct Type1Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t on_curve = 0;
  bool operator==(const Type1Point&) const = default;
};

struct Type1GlyphOutline {
  std::vector<Type1Point> points;          // whole font units
  std::vector<std::uint8_t> tags;          // 1 on-curve, 2 cubic control point
  std::vector<std::uint16_t> contour_ends;
  std::int32_t advance_width = 0;
  bool operator==(const Type1GlyphOutline&) const = default;
};

FontResult<Type1GlyphOutline> run_type1_charstring(const Type1Font& font, std::uint16_t glyph);

// Limits: operands on the stack, nested subroutine calls, and the work of one
// glyph (operators and numbers executed, subroutines included).
inline constexpr unsigned kType1MaxOperands = 128;
inline constexpr unsigned kType1MaxCallDepth = 10;
inline constexpr std::uint32_t kType1StepBudget = 1u << 20;

}  // namespace mavrel::fontengine
