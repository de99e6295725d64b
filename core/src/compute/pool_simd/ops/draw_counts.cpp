/*
 * Turns each shape into runs of columns on image rows and sums what writing those runs would cost
 * in 16-byte blocks and leftover bytes. Most shape methods pass their runs to span, which drops
 * rows outside the image and has span_cost clip the columns. The rows method prices one row and
 * multiplies, while line_pixels adds its blocks directly. All of them end in add, whose two totals
 * only grow, so one tally can take several shapes in any order. The wide outline also builds a
 * per-row mask of the polygon's fill before it counts.
 */
#include "compute/pool_simd/ops/draw_counts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/draw/ellipse_ring.hpp"
#include "compute/pool_cpu/ops/draw/polygon_fill.hpp"
#include "support/checked.hpp"
#include "support/function_ref.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using I128 = __int128;
using support::saturate_cast;
using support::saturating_add;
using RowRun = support::FunctionRef<void(std::int64_t row, std::int64_t x0, std::int64_t x1)>;

// The runs of the one-pixel line from a to b on rows 0 .. height - 1, one
// per row it visits. The line's pixels: with dM the larger and dm the
// smaller of the two differences (dM = dy on ties), step j = 0 .. dM of the
// major axis has taken floor((2·dm·j + dM) / (2·dM)) minor steps, which is
// the Bresenham walk with the error term 2·dm − dM.
void line_row_runs(DrawPoint a, DrawPoint b, std::int64_t height, RowRun f) {
  const std::int64_t dx = std::llabs(std::int64_t{b.x} - a.x);
  const std::int64_t dy = std::llabs(std::int64_t{b.y} - a.y);
  const std::int64_t sx = b.x < a.x ? -1 : 1;
  const std::int64_t sy = b.y < a.y ? -1 : 1;
  if (dy == 0) {
    if (a.y >= 0 && a.y < height) f(a.y, std::min(a.x, b.x), std::max(a.x, b.x));
    return;
  }
  // The row steps k in [0, dy] whose row a.y + sy·k lies in [0, height).
  const std::int64_t first = std::max<std::int64_t>(sy > 0 ? -std::int64_t{a.y} : a.y - (height - 1), 0);
  // Clipping k here keeps a long line from walking rows outside the image. Going down from a.y =
  // -3 to 5 with height 4, k runs from 3 to 6, which gives rows 0 to 3. A line wholly outside ends
  // with first > last, so neither loop runs.
  const std::int64_t last = std::min<std::int64_t>(sy > 0 ? (height - 1) - a.y : a.y, dy);
  if (dx > dy) {
    // Row k holds the steps j from J(k) to J(k + 1) − 1, J(k) the first step
    // with k minor steps taken: ceil((2k − 1)·dx / (2·dy)), J(0) = 0.
    auto start = [&](std::int64_t k) -> std::int64_t {
      if (k <= 0) return 0;
      // The product can pass 64 bits because both differences can approach 2^32, hence the 128-bit
      // type. With dx = 5 and dy = 2, the starts for k = 0 to 2 are 0, 2 and 4, giving steps 0-1,
      // 2-3 and 4-5.
      const I128 num = (I128{2} * k - 1) * dx;
      const I128 den = I128{2} * dy;
      const I128 j = (num + den - 1) / den;
      // The row after the last would start beyond the line (7 in that example), so the cap at dx +
      // 1 makes the last run end exactly on step dx.
      return static_cast<std::int64_t>(std::min<I128>(j, dx + 1));
    };
    for (std::int64_t k = first; k <= last; ++k) {
      const std::int64_t j0 = start(k);
      const std::int64_t j1 = start(k + 1) - 1;
      // When the line goes left, the first step is the rightmost column, so the ends are ordered
      // before the callback.
      const std::int64_t p = a.x + sx * j0;
      const std::int64_t q = a.x + sx * j1;
      f(a.y + sy * k, std::min(p, q), std::max(p, q));
    }
    return;
  }
  for (std::int64_t k = first; k <= last; ++k) {
    // Here each row holds a single pixel. A 45-degree line also comes this way, and the formula
    // then gives m = k.
    const auto m = static_cast<std::int64_t>((I128{2} * dx * k + dy) / (I128{2} * dy));
    const std::int64_t x = a.x + sx * m;
    f(a.y + sy * k, x, x);
  }
}

}  // namespace

void SpanTally::add(std::uint64_t blocks, std::uint64_t tail) {
  blocks_ = saturating_add(blocks_, blocks);
  tail_ = saturating_add(tail_, tail);
}

void SpanTally::span_cost(std::int64_t xs, std::int64_t xe, std::uint64_t& blocks, std::uint64_t& tail) const {
  blocks = 0;
  tail = 0;
  if (width_ == 0 || xe < 0 || xs >= std::int64_t{width_}) return;
  const std::int64_t last = std::min<std::int64_t>(xe, std::int64_t{width_} - 1);
  const std::int64_t first = std::max<std::int64_t>(xs, 0);
  // Also catches a reversed span, which would otherwise wrap to a huge byte count.
  if (first > last) return;
  const auto bytes = static_cast<std::uint64_t>(last - first + 1) * channels_;
  // With 3 channels, 5 pixels are 15 bytes and cost one block with no tail, while 6 pixels are 18
  // bytes and cost one block plus 2 tail bytes.
  if (bytes < 16) {
    blocks = 1;
    return;
  }
  blocks = bytes / 16;
  tail = bytes % 16;
}

void SpanTally::span(std::int64_t y, std::int64_t xs, std::int64_t xe) {
  if (y < 0 || y >= std::int64_t{height_}) return;
  std::uint64_t b = 0, t = 0;
  span_cost(xs, xe, b, t);
  add(b, t);
}

// Makes no row check, so the caller must count only rows inside the image, as rows does.
void SpanTally::spans(std::uint64_t times, std::int64_t xs, std::int64_t xe) {
  std::uint64_t b = 0, t = 0;
  span_cost(xs, xe, b, t);
  add(support::saturating_mul(b, times), support::saturating_mul(t, times));
}

void SpanTally::rows(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  if (y1 < y0 || height_ == 0) return;
  const std::int64_t lo = std::max<std::int64_t>(y0, 0);
  const std::int64_t hi = std::min<std::int64_t>(y1, std::int64_t{height_} - 1);
  if (lo > hi) return;
  spans(static_cast<std::uint64_t>(hi - lo + 1), x0, x1);
}

void SpanTally::ring(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w) {
  // The differences are taken in 64 bits, since two 32-bit coordinates can lie further apart than
  // 32 bits hold.
  const std::int64_t da = std::int64_t{x1} - x0;
  const std::int64_t db = std::int64_t{y1} - y0;
  if (da < 0 || db < 0 || da > INT32_MAX || db > INT32_MAX) return;
  pool_cpu::draw::ClipEllipse e;
  e.ring = pool_cpu::draw::ellipse_init(static_cast<std::int32_t>(da), static_cast<std::int32_t>(db), w);
  clipped(x0, y0, static_cast<std::int32_t>(da), static_cast<std::int32_t>(db), e);
}

void SpanTally::clipped(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b,
                        pool_cpu::draw::ClipEllipse& e) {
  namespace d = pool_cpu::draw;
  // With no column or row to count, the walk is skipped but the cleanup at the end still runs.
  const auto first = width_ == 0 ? std::nullopt : d::first_ring_row(y0, b, 0, height_);
  if (first) {
    d::ellipse_skip_rows(e.ring, *first);
    const d::ClipNode* root = e.root ? &*e.root : nullptr;
    const std::int64_t h = height_;
    while (const auto s = d::ellipse_next(e.ring)) {
      // Rows come in pairs ±Y with |Y| never falling: once both lie outside
      // the image, so do all later ones.
      const std::int64_t yy = s->y < 0 ? -std::int64_t{s->y} : std::int64_t{s->y};
      // Ring coordinates are doubled and centred on the box: with y0 = 10 and b = 4, y = -4 is row
      // 10 and y = 4 is row 14.
      if (std::int64_t{y0} + (b - yy) / 2 < 0 && std::int64_t{y0} + (b + yy) / 2 >= h) break;
      const std::int64_t row = saturate_cast<std::int32_t>(std::int64_t{y0} + (std::int64_t{s->y} + b) / 2);
      // Only skipped, because the mirrored row of the pair may still be inside.
      if (row < 0 || row >= h) continue;
      auto one = [&](std::int32_t sx0, std::int32_t sx1) {
        span(row, saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{sx0} + a) / 2),
             saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{sx1} + a) / 2));
      };
      if (root == nullptr) {
        one(s->x0, s->x1);
      } else {
        // The tree cuts the span in the ring's doubled coordinates, so clipping must come before
        // the conversion to columns. One ring span may yield several writes.
        for (const d::ClipSegment& seg : d::clip_tree_spans(root, s->x0, s->y, s->x1)) one(seg.start, seg.end);
      }
    }
  }
  e.ring.pending_count = 0;
  e.pending.clear();
  if (e.root) d::clip_tree_free(*e.root);
}

void SpanTally::polygon(std::span<const DrawPoint> points) {
  if (points.size() < 2) return;
  pool_cpu::draw::fill_polygon_spans(points, width_, height_, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
    span(y, a, b);
  });
}

void SpanTally::line_rows(DrawPoint a, DrawPoint b) {
  line_row_runs(a, b, height_, [&](std::int64_t row, std::int64_t x0, std::int64_t x1) { span(row, x0, x1); });
}

void SpanTally::line_pixels(DrawPoint a, DrawPoint b) {
  // The row is ignored because line_row_runs has already limited it to the image. With 4 channels,
  // a run of 8 pixels costs 8 blocks here but 2 in line_rows.
  line_row_runs(a, b, height_, [&](std::int64_t, std::int64_t x0, std::int64_t x1) {
    // Every pixel inside the image is one masked block.
    const std::int64_t lo = std::max<std::int64_t>(x0, 0);
    const std::int64_t hi = std::min<std::int64_t>(x1, std::int64_t{width_} - 1);
    if (lo <= hi) add(static_cast<std::uint64_t>(hi - lo + 1), 0);
  });
}

void SpanTally::masked_outline(std::span<const DrawPoint> points, std::uint32_t band) {
  const std::size_t n = points.size();
  if (n == 0) return;
  // The fill's spans per row, sorted and merged.
  using Spans = std::vector<std::pair<std::int32_t, std::int32_t>>;
  // Keyed by row. After the merge below, each row's spans are sorted, disjoint and not touching.
  std::map<std::int32_t, Spans> mask;
  if (n >= 2) {
    pool_cpu::draw::fill_polygon_spans(points, width_, height_, [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
      mask[static_cast<std::int32_t>(y)].emplace_back(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    });
  }
  for (auto& [row, spans] : mask) {
    std::sort(spans.begin(), spans.end());
    Spans merged;
    for (const auto& s : spans) {
      // Touching spans join too: 0-4 and 5-9 become 0-9, but 0-4 and 6-9 stay apart. Left split, a
      // 10-byte run across the seam would count as two blocks instead of one.
      if (!merged.empty() && s.first <= saturating_add(merged.back().second, 1)) {
        merged.back().second = std::max(merged.back().second, s.second);
      } else {
        merged.push_back(s);
      }
    }
    spans = std::move(merged);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const DrawPoint a = points[i];
    // The modulo closes the polygon with a side from the last point to the first. Sides are
    // counted separately, so pixels shared by two bands count twice.
    const DrawPoint b = points[(i + 1) % n];
    const auto corners = pool_cpu::draw::wide_line_corners(a.x, a.y, b.x, b.y, band);
    // A side without corners is reduced to its start pixel, counted only if the fill covers it.
    // The merged spans are disjoint, so at most one matches.
    if (!corners) {
      const auto it = mask.find(a.y);
      if (it == mask.end()) continue;
      for (const auto& s : it->second) {
        if (s.first <= a.x && a.x <= s.second) span(a.y, a.x, a.x);
      }
      continue;
    }
    pool_cpu::draw::fill_polygon_spans(*corners, width_, height_, [&](std::uint32_t y, std::uint32_t xs, std::uint32_t xe) {
      const auto it = mask.find(static_cast<std::int32_t>(y));
      if (it == mask.end()) return;
      for (const auto& s : it->second) {
        // Each overlap is a write of its own: a band over columns 4-10 against fill spans 2-5 and
        // 9-12 counts 4-5 and 9-10.
        const std::int64_t lo = std::max<std::int64_t>(s.first, xs);
        const std::int64_t hi = std::min<std::int64_t>(s.second, xe);
        if (lo <= hi) span(y, lo, hi);
      }
    });
  }
}

}  // namespace mavrel::compute::pool_simd
