#pragma once
// The handle layer's size metrics: ascender, descender, height and maximum
// advance of a size from the face's tables, and the design-unit line
// metrics they scale (shared with the face summary).
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// Ascender, descender and line height in font units: hhea's when the face
// has no OS/2 table (all 0 when its ascender and descender are both 0);
// OS/2's typographic values when fsSelection bit 7 is set; otherwise hhea's
// when either is non-zero, then the typographic ones, then the Windows
// ascent and descent (read as signed 16-bit).
struct DesignLineMetrics {
  std::int64_t ascender = 0;
  std::int64_t descender = 0;
  std::int64_t height = 0;
};
DesignLineMetrics design_line_metrics(const ParsedTables& tables);

// Fills ascender, descender, height and max_advance (26.6) of `metrics`,
// whose scales are set. Never fails.
void compute_size_metrics(SizeMetrics& metrics, const ParsedTables& tables);

}  // namespace mavrel::fontengine
