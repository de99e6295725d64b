/*
 * Gets the line metrics of a size in two steps: one function picks the source table in font units,
 * the other scales that choice by the 16.16 scales already stored in the metrics, so those must be
 * set before the call.
 */
#include "fontengine/font/size_metrics.hpp"

#include "fontengine/fixed/fixed.hpp"

namespace mavrel::fontengine {

DesignLineMetrics design_line_metrics(const ParsedTables& t) {
  DesignLineMetrics m;
  const auto typo = [&] {
    m.ascender = t.os2->sTypoAscender;
    m.descender = t.os2->sTypoDescender;
    m.height = m.ascender - m.descender + t.os2->sTypoLineGap;
  };
  m.ascender = t.hhea.ascender;
  m.descender = t.hhea.descender;
  m.height = m.ascender - m.descender + t.hhea.line_gap;
  if (!t.os2) {
    if (m.ascender == 0 && m.descender == 0) m.height = 0;
  } else if (t.os2->fsSelection & 0x80) {
    typo();
  } else if (m.ascender == 0 && m.descender == 0) {
    if (t.os2->sTypoAscender != 0 || t.os2->sTypoDescender != 0) {
      typo();
    } else {
      const auto ascent = static_cast<std::int16_t>(t.os2->usWinAscent);
      const auto descent = static_cast<std::int16_t>(t.os2->usWinDescent);
      m.ascender = ascent;
      // The Windows descent counts downwards as positive, so its sign is flipped to agree with the
      // other sources; -(-32768) fits because it is widened first.
      m.descender = -std::int64_t{descent};
      m.height = std::int64_t{ascent} + descent;
    }
  }
  return m;
}

void compute_size_metrics(SizeMetrics& m, const ParsedTables& t) {
  const DesignLineMetrics d = design_line_metrics(t);
  // Ascender rounds up and descender down to whole pixels: 652 becomes 704 and -147 becomes -192.
  // Height is rounded on its own, so it can differ from their difference.
  m.ascender = ceil64(mul_fix(d.ascender, m.y_scale));
  m.descender = floor64(mul_fix(d.descender, m.y_scale));
  m.height = round64(mul_fix(d.height, m.y_scale));
  m.max_advance = round64(mul_fix(t.hhea.advance_width_max, m.x_scale));
}

}  // namespace mavrel::fontengine
