// Ellipse rings as horizontal spans, and DrawTarget::ellipse.
#include "compute/pool_cpu/ops/draw/ellipse_ring.hpp"

#include <limits>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

using I128 = __int128;

I128 error_at(const EllipseQuarter& q, std::int32_t x, std::int32_t y) {
  if (q.small) {
    // |a²y² + b²x² − a²b²| with a, b, x, y below 2^15 + 2: each product below
    // 2^61, so the 64-bit sum is exact.
    const std::int64_t v = static_cast<std::int64_t>(q.a2) * (std::int64_t{y} * y) +
                           static_cast<std::int64_t>(q.b2) * (std::int64_t{x} * x) - static_cast<std::int64_t>(q.a2b2);
    return v < 0 ? -v : v;
  }
  const I128 v = q.a2 * (I128{y} * y) + q.b2 * (I128{x} * x) - q.a2b2;
  return v < 0 ? -v : v;
}

// A filled ellipse of extents below 2^15 (the quarter's 64-bit case), painted
// one run per row: the quarter walk of EllipseQuarter::next with its error
// terms kept up to date by differences instead of products (the same exact
// integers, so the same points), each row's run spanning -r .. r where r is
// the x of the row's first point, the two halves that the ring gives for a
// filled ellipse. Rows and columns as DrawTarget::ellipse maps them.
template <class Paint>
void fill_small_ellipse(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b, std::int64_t row_lo,
                        std::int64_t row_hi, Paint&& paint) {
  const std::int64_t A = std::int64_t{a} * a;
  const std::int64_t B = std::int64_t{b} * b;
  std::int64_t x = a;
  std::int64_t y = b % 2;
  const std::int64_t ex = a % 2;
  const std::int64_t ey = b;
  std::int64_t e = A * (y * y) + B * (x * x) - A * B;
  std::int64_t row_y = y;
  std::int64_t row_r = x;
  // The rows +-Y of one group of points; false once both lie outside rows
  // [row_lo, row_hi) on either side (rows only move outward from there).
  auto rows = [&](std::int64_t yy, std::int64_t r) {
    const std::int64_t top = std::int64_t{y0} + (b - yy) / 2;
    const std::int64_t bottom = std::int64_t{y0} + (b + yy) / 2;
    if (top < row_lo && bottom >= row_hi) return false;
    const std::int64_t xs = std::int64_t{x0} + (a - r) / 2;
    const std::int64_t xe = std::int64_t{x0} + (a + r) / 2;
    paint(top, xs, xe);
    if (yy > 0) paint(bottom, xs, xe);
    return true;
  };
  for (;;) {
    if (x == ex && y == ey) {
      rows(row_y, row_r);
      return;
    }
    const std::int64_t up = e + A * (4 * y + 4);
    std::int64_t best = up < 0 ? -up : up;
    std::int64_t nx = x;
    std::int64_t ny = y + 2;
    std::int64_t ne = up;
    if (x >= 2) {
      const std::int64_t step_left = B * (4 - 4 * x);
      const std::int64_t diagonal = up + step_left;
      const std::int64_t d = diagonal < 0 ? -diagonal : diagonal;
      if (d < best) {
        nx = x - 2;
        ne = diagonal;
        best = d;
      }
      const std::int64_t left = e + step_left;
      if ((left < 0 ? -left : left) < best) {
        nx = x - 2;
        ny = y;
        ne = left;
      }
    }
    x = nx;
    y = ny;
    e = ne;
    if (y > row_y) {
      if (!rows(row_y, row_r)) return;
      row_y = y;
      row_r = x;
    }
  }
}

}  // namespace

EllipseQuarter EllipseQuarter::make(std::int32_t a, std::int32_t b) {
  EllipseQuarter q;
  q.a2 = I128{a} * a;
  q.b2 = I128{b} * b;
  q.a2b2 = q.a2 * q.b2;
  q.cx = a;
  q.cy = b % 2;
  q.ex = a % 2;
  q.ey = b;
  q.finished = false;
  q.small = a < (1 << 15) && b < (1 << 15);
  return q;
}

std::optional<std::array<std::int32_t, 2>> EllipseQuarter::next() {
  if (finished) return std::nullopt;
  const std::array<std::int32_t, 2> current{cx, cy};
  if (cx == ex && cy == ey) {
    finished = true;
    return current;
  }
  const std::int32_t up = support::saturating_add(cy, std::int32_t{2});
  std::int32_t nx = cx;
  std::int32_t ny = up;
  I128 best = error_at(*this, nx, ny);
  if (cx >= 2) {
    const I128 diagonal = error_at(*this, cx - 2, up);
    if (diagonal < best) {
      nx = cx - 2;
      best = diagonal;
    }
    const I128 left = error_at(*this, cx - 2, cy);
    if (left < best) {
      nx = cx - 2;
      ny = cy;
    }
  }
  cx = nx;
  cy = ny;
  return current;
}

EllipseRing ellipse_init(std::int32_t a, std::int32_t b, std::int32_t w) {
  EllipseRing ring;
  ring.leftmost = a % 2;
  if (a < 0 || b < 0 || w <= 0) {
    ring.finished = true;
    return ring;
  }
  ring.outer = EllipseQuarter::make(a, b);
  const auto first = ring.outer.next();
  ring.pr = (*first)[0];
  ring.py = (*first)[1];
  const std::int32_t h = w > (1 << 30) ? std::numeric_limits<std::int32_t>::max() : 2 * w - 2;
  if (a < h || b < h) {
    ring.inner = EllipseQuarter{};  // finished from the start
  } else {
    ring.inner = EllipseQuarter::make(a - h, b - h);
  }
  ring.pl = ring.leftmost;
  ring.pending_count = 0;
  ring.finished = false;
  return ring;
}

std::optional<RingSpan> ellipse_next(EllipseRing& ring) {
  if (ring.pending_count != 0) return ring.pending[--ring.pending_count];
  if (ring.finished) return std::nullopt;
  const std::int32_t y = ring.py;
  std::int32_t l = ring.pl;
  const std::int32_t r = ring.pr;

  for (;;) {
    const auto p = ring.outer.next();
    if (!p) {
      ring.finished = true;
      break;
    }
    if ((*p)[1] > y) {
      ring.pr = (*p)[0];
      ring.py = (*p)[1];
      break;
    }
  }
  for (;;) {
    const auto p = ring.inner.next();
    if (!p) {
      ring.pl = ring.leftmost;
      break;
    }
    if ((*p)[1] <= y) {
      l = (*p)[0];
    } else {
      ring.pl = (*p)[0];
      break;
    }
  }

  // The left half-span ends at −l and the right one starts at l (at 2 when
  // l is 0, leaving the centre column to the left span); row 0 once.
  const bool c = l > 0 || l < r;
  const std::int32_t x = l != 0 ? l : 2;
  auto push = [&](RingSpan s) { ring.pending[ring.pending_count++] = s; };
  if (y > 0 && c) push({x, y, r});
  if (y > 0) push({-r, y, -l});
  if (c) push({x, -y, r});
  push({-r, -y, -l});
  return ring.pending[--ring.pending_count];
}

void DrawTarget::ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w, Ink ink) {
  const std::int64_t da = std::int64_t{x1} - x0;
  const std::int64_t db = std::int64_t{y1} - y0;
  if (da < 0 || db < 0 || da > std::numeric_limits<std::int32_t>::max() ||
      db > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  const auto a = static_cast<std::int32_t>(da);
  const auto b = static_cast<std::int32_t>(db);
  EllipseRing ring = ellipse_init(a, b, w);
  if (empty()) return;  // nothing to paint; walking the ring has no other effect
  if (!ring.finished && ring.inner.finished && ring.outer.small) {
    // Filled: no inner ellipse, so each row is one run.
    fill_small_ellipse(x0, y0, a, b, row_lo_, row_hi_,
                       [&](std::int64_t row, std::int64_t xs, std::int64_t xe) { paint_span(row, xs, xe, ink); });
    return;
  }
  // The two halves of a row come out one after the other and touch: they
  // are painted as one run (the same pixels, each once).
  std::int64_t run_row = -1, run_x0 = 0, run_x1 = -1;
  auto flush = [&] {
    if (run_row >= 0) paint_span(run_row, run_x0, run_x1, ink);
    run_row = -1;
  };
  while (const auto s = ellipse_next(ring)) {
    // Rows come out in pairs ±Y with |Y| never falling: once both rows of a
    // pair lie outside the rows written (above and below), so do all later ones.
    const std::int64_t yy = s->y < 0 ? -std::int64_t{s->y} : std::int64_t{s->y};
    if (std::int64_t{y0} + (b - yy) / 2 < row_lo_ && std::int64_t{y0} + (b + yy) / 2 >= row_hi_) break;
    const std::int64_t row =
        support::saturate_cast<std::int32_t>(std::int64_t{y0} + (std::int64_t{s->y} + b) / 2);
    if (row < row_lo_ || row >= row_hi_) continue;
    const std::int64_t xs = support::saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{s->x0} + a) / 2);
    const std::int64_t xe = support::saturate_cast<std::int32_t>(std::int64_t{x0} + (std::int64_t{s->x1} + a) / 2);
    if (xs > xe) continue;
    if (row == run_row && xs == run_x1 + 1) {
      run_x1 = xe;
      continue;
    }
    flush();
    run_row = row;
    run_x0 = xs;
    run_x1 = xe;
  }
  flush();
}

}  // namespace mavrel::compute::pool_cpu::draw
