#pragma once
// Metric arithmetic of the outline scaler: a pair of metrics scaled through
// a 16.16 ratio, and the vertical-layout metrics of a glyph record. The
// device widths of hdmx and the exact boxes of conic and cubic arcs are in
// outline_build.hpp.
#include <array>
#include <cstdint>
#include <span>

#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

struct MetricPair {
  std::int32_t present = 0;  // 0 or 1
  std::int32_t first = 0;
  std::int32_t second = 0;
  bool operator==(const MetricPair&) const = default;
};

// Not present without the optional table; otherwise first = b scaled by the
// 16.16 quotient (c − e) / b taken as a signed 16-bit value, second = b
// scaled by (c − d) / b taken as an unsigned 16-bit value when c > d, else 0.
MetricPair ratio_metric_pair(bool table_present, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e);

struct VerticalLayoutInputs {
  std::span<const OutlinePoint> unscaled;  // font units
  std::int32_t advance_width = 0;          // font units
  std::int32_t y_scale = 0;                // 16.16
  std::int32_t x_scale = 0;                // 16.16, the bearing scale
  std::int32_t left_x = 0;                 // 26.6
  std::int32_t top_y = 0;                  // 26.6
  bool centring = false;
  bool has_vertical_metrics = false;
  bool cff_outlines = false;  // the face has a 'CFF ' or 'CFF2' table
  std::int32_t v = 0;         // from the vertical-metrics lookup
  std::int32_t t = 0;
  std::int32_t ascender = 0;   // OS/2 typographic when present, else hhea
  std::int32_t descender = 0;
};

// Bearing x, bearing y and advance (26.6, multiples of 64).
std::array<std::int32_t, 3> vertical_layout_metrics(const VerticalLayoutInputs& in);

}  // namespace mavrel::fontengine
