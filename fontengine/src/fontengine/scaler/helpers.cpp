// Metric arithmetic of the outline scaler.
#include "fontengine/scaler/helpers.hpp"

#include <algorithm>

#include "fontengine/fixed/fixed.hpp"

namespace mavrel::fontengine {

namespace {

// Scales font-unit metrics in 64-bit integers and narrows them at the end. ratio_metric_pair forms
// 16.16 quotients and applies them through round16; vertical_layout_metrics measures the unscaled
// points, takes bearings from a vertical-metrics entry, by centring or from the box, and snaps the
// results to whole pixels.
std::int64_t helpers_abs(std::int64_t v) { return v < 0 ? -v : v; }

// (n << 16) / b rounded, with the quotient's sign; 0x7FFFFFFF for b = 0.
std::int64_t ratio_quotient(std::int64_t n, std::int64_t b) {
  const std::int64_t m = b == 0 ? 0x7FFFFFFF : ((helpers_abs(n) << 16) + helpers_abs(b) / 2) / helpers_abs(b);
  return (n < 0) != (b < 0) && n != 0 ? -m : m;
}

// Halves round away from zero: a product of 0x8000 gives 1 and -0x8000 gives -1.
std::int32_t round16(std::int64_t a, std::int64_t b) {
  const std::int64_t p = a * b;
  return static_cast<std::int32_t>((p - (p < 0 ? 1 : 0) + 0x8000) >> 16);
}

}  // namespace

MetricPair ratio_metric_pair(bool table_present, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e) {
  if (!table_present) return {};
  MetricPair r;
  r.present = 1;
  const std::int64_t q1 = ratio_quotient(std::int64_t{c} - e, b);
  if (c > d) {
    const std::int64_t q2 = ratio_quotient(std::int64_t{c} - d, b);
    // Only the low 16 bits of the ratio count: b = 1000 and c - d = 250 give 16384, and so 250
    // back.
    r.second = round16(b, static_cast<std::uint16_t>(static_cast<std::uint64_t>(q2) & 0xFFFF));
  }
  // Read as signed, ratios from one half up to below one turn negative: c - e = 600 with b = 1000
  // gives -400.
  r.first = round16(b, static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(q1) & 0xFFFF)));
  return r;
}

std::array<std::int32_t, 3> vertical_layout_metrics(const VerticalLayoutInputs& in) {
  std::int64_t x_min = 0, y_min = 0, y_max = 0;
  if (!in.unscaled.empty()) {
    x_min = y_min = y_max = 0;
    x_min = in.unscaled[0].x;
    y_min = y_max = in.unscaled[0].y;
    for (const OutlinePoint& p : in.unscaled) {
      x_min = std::min<std::int64_t>(x_min, p.x);
      y_min = std::min<std::int64_t>(y_min, p.y);
      y_max = std::max<std::int64_t>(y_max, p.y);
    }
  }
  std::int64_t height = y_max - y_min;
  // Heights above 32767 wrap to 16 bits here, for faces without CFF outlines only.
  if (!in.cff_outlines) height = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(height)));
  std::int64_t w, g;
  if (in.has_vertical_metrics) {
    w = std::int64_t{in.v} - y_max;
    g = std::int64_t{in.v} - in.t;
  } else {
    g = std::int64_t{in.ascender} - in.descender;
    w = (g - height) / 2;
  }
  std::int64_t x = floor64(in.left_x), y = ceil64(in.top_y);
  if (in.has_vertical_metrics || !in.cff_outlines) {
    x += round16(in.advance_width / -2, in.x_scale);
    y += round16(w - y_max, in.y_scale);
  } else if (in.centring) {
    const std::int64_t base = y_max >= 0 ? -y_min : height;
    y += round16(in.y_scale, (g - base) / 2 - y_max);
    x -= round16(in.advance_width / 2, in.x_scale);
  } else {
    y -= round16(in.y_scale, y_max);
    x -= round16(in.x_scale, x_min);
  }
  // Rounds to the nearest pixel: 95 gives 64 and 96 gives 128.
  const std::int64_t advance = (std::int64_t{round16(in.y_scale, g)} + 32) & ~std::int64_t{63};
  return {saturate_i32(x & ~std::int64_t{63}), saturate_i32(y & ~std::int64_t{63}), saturate_i32(advance)};
}

}  // namespace mavrel::fontengine
