/*
 * Chooses a face's ascender, descender and line height in font units from hhea, or from the OS/2
 * typographic or Windows values when a flag or zero hhea values call for it, then scales them and
 * the maximum advance and snaps each to whole pixels.
 */
#include "fontengine/handles/size_metrics.hpp"

#include <algorithm>

namespace mavrel::fontengine {
namespace {

std::int32_t mul_fix_round(std::int64_t value, std::int32_t scale) {
  const std::int64_t p = value * scale;
  // Halves round away from zero: a product of 0x8000 gives 1 and one of -0x8000 gives -1.
  const std::int64_t r = (p + 0x8000 - (p < 0 ? 1 : 0)) >> 16;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

std::int32_t ceil64(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 63) & ~std::int64_t{63}); }
std::int32_t floor64(std::int32_t v) { return static_cast<std::int32_t>(std::int64_t{v} & ~std::int64_t{63}); }
std::int32_t round64(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 32) & ~std::int64_t{63}); }

}  // namespace

void compute_size_metrics(SizeMetrics& m, const ParsedTables& t) {
  std::int64_t a = t.hhea.ascender;
  std::int64_t d = t.hhea.descender;
  std::int64_t h = a + t.hhea.line_gap - d;
  if (!t.os2) {
    if (a == 0 && d == 0) h = 0;
  } else if (t.os2->fsSelection & 0x80) {
    a = t.os2->sTypoAscender;
    d = t.os2->sTypoDescender;
    h = a + t.os2->sTypoLineGap - d;
  } else if (a == 0 && d == 0) {
    if (t.os2->sTypoAscender != 0 || t.os2->sTypoDescender != 0) {
      a = t.os2->sTypoAscender;
      d = t.os2->sTypoDescender;
      h = a + t.os2->sTypoLineGap - d;
    } else {
      a = t.os2->usWinAscent;
      // usWinDescent counts downwards as a positive number, so its sign is turned.
      d = -std::int64_t{t.os2->usWinDescent};
      h = std::int64_t{t.os2->usWinAscent} + t.os2->usWinDescent;
    }
  }
  // Rounding outwards keeps the scaled extent inside: 100 becomes 128, -100 becomes -128.
  m.ascender = ceil64(mul_fix_round(a, m.y_scale));
  m.descender = floor64(mul_fix_round(d, m.y_scale));
  m.height = round64(mul_fix_round(h, m.y_scale));
  m.max_advance = round64(mul_fix_round(t.hhea.advance_width_max, m.x_scale));
}

}  // namespace mavrel::fontengine
