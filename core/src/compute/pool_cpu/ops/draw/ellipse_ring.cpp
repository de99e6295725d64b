// Ellipse rings as horizontal spans, and DrawTarget::ellipse.
#include "compute/pool_cpu/ops/draw/ellipse_ring.hpp"

#include <algorithm>
#include <cmath>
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

// --- Moving along the walk without visiting its points ---
//
// With G(x, y) = b²x² + a²y² − a²b², the step of next() from a point (x, y)
// with x >= 2 that is not the end point compares the errors |G| of its
// three candidates, and works out to two sign tests:
// - left, to (x − 2, y), when b²(x − 2)² + a²(y + 1)² + a² − a²b² > 0;
// - otherwise diagonal, to (x − 2, y + 2), when
//   b²((x − 1)² + 1) + a²(y + 2)² − a²b² > 0;
// - otherwise up, to (x, y + 2).
// (With x < 2 the step is always up.) Both expressions grow with x and with
// y, so the runs of left steps along a row and of up steps along a column
// end at thresholds found with an integer square root.

using U128 = unsigned __int128;

// floor(sqrt(n)) for n >= 0.
I128 isqrt(I128 n) {
  if (n <= 0) return 0;
  const auto un = static_cast<U128>(n);
  auto r = static_cast<U128>(std::sqrt(static_cast<long double>(un)));
  while (r * r > un) --r;
  while ((r + 1) * (r + 1) <= un) ++r;
  return static_cast<I128>(r);
}

// The largest value not above v with the parity of `like`.
I128 floor_to_parity(I128 v, std::int64_t like) { return ((v - like) & 1) != 0 ? v - 1 : v; }

enum class Step : std::uint8_t { Left, Diagonal, Up, End };

Step step_at(const EllipseQuarter& q, std::int64_t x, std::int64_t y) {
  if (x == q.ex && y == q.ey) return Step::End;
  if (x < 2) return Step::Up;
  const I128 left = q.b2 * ((x - 2) * (x - 2)) + q.a2 * ((y + 1) * (y + 1)) + q.a2 - q.a2b2;
  if (left > 0) return Step::Left;
  const I128 diagonal = q.b2 * ((x - 1) * (x - 1) + 1) + q.a2 * ((y + 2) * (y + 2)) - q.a2b2;
  return diagonal > 0 ? Step::Diagonal : Step::Up;
}

// The x at which a run of left steps along row y stops: the largest x >= 2
// (of the walk's parity) that takes no left step, or the last column.
std::int64_t row_run_end(const EllipseQuarter& q, std::int64_t y) {
  if (q.a < 2) return q.ex;
  const I128 room = q.a2 * (q.b2 - 1 - I128{y + 1} * (y + 1));
  if (room < 0) return q.ex;
  const I128 x = floor_to_parity(std::min<I128>(isqrt(room) / q.b + 2, q.a), q.a);
  return x < 2 ? q.ex : static_cast<std::int64_t>(x);
}

// The row at which a run of up steps from (x, y) stops (the step at (x, y)
// is up): the first row taking another step, or the end for the last column.
std::int64_t column_run_end(const EllipseQuarter& q, std::int64_t x) {
  if (x < 2) return q.ey;
  const I128 to_left = isqrt(q.a2b2 - q.a2 - q.b2 * ((x - 2) * (x - 2))) / q.a - 1;
  const I128 to_diagonal = isqrt(q.a2b2 - q.b2 * ((x - 1) * (x - 1) + 1)) / q.a - 2;
  return static_cast<std::int64_t>(floor_to_parity(std::min(to_left, to_diagonal), q.ey)) + 2;
}

// The largest x of the walk's parity with G(x, y) <= 0, or ex − 2 when none.
std::int64_t inside_column(const EllipseQuarter& q, std::int64_t y) {
  const I128 room = q.a2 * (q.b2 - I128{y} * y);
  if (room < 0) return q.ex - 2;
  if (q.b == 0) return q.a;
  const I128 x = floor_to_parity(std::min<I128>(isqrt(room) / q.b, q.a), q.a);
  return x < 0 ? q.ex - 2 : static_cast<std::int64_t>(x);
}

// From a point of the walk below row y (y <= ey) to its first point in row
// y or above, jumping over runs of left and up steps.
void advance_to_row(EllipseQuarter& q, std::int64_t y) {
  while (!q.finished && q.cy < y) {
    switch (step_at(q, q.cx, q.cy)) {
      case Step::Left: q.run_to_row_end(); break;
      case Step::Up: {
        const std::int64_t top = column_run_end(q, q.cx);
        q.cy = static_cast<std::int32_t>(std::min(top, y));
        break;
      }
      case Step::Diagonal:
      case Step::End: q.next(); break;
    }
  }
}

// The walk's first point in row y (below the current one by more than a
// few rows, y <= ey), found from row y0 < y by two walks started either
// side of the walk's points in row y0: one from the column right of the
// ellipse's inside there, one from its last inside column. The walk's last
// point in row y0 lies at most two columns right of that inside column, and
// its first at or right of it; a walk started at or right of the former
// point never passes left of the walk without meeting it, one started at
// or left of the latter never passes right of it, and once the two meet
// the walk has met them too. When they meet in a row below y, the walk goes
// on from there; otherwise false.
bool skip_from_row(EllipseQuarter& q, std::int64_t y0, std::int64_t y) {
  const std::int64_t inside = inside_column(q, y0);
  EllipseQuarter right = q;
  EllipseQuarter left = q;
  right.cx = static_cast<std::int32_t>(std::min<std::int64_t>(q.a, inside + 2));
  left.cx = static_cast<std::int32_t>(std::max<std::int64_t>(inside, q.ex));
  right.cy = left.cy = static_cast<std::int32_t>(y0);
  for (;;) {
    right.run_to_row_end();
    left.run_to_row_end();
    if (right.cx == left.cx) {
      q = right;
      advance_to_row(q, y);
      return true;
    }
    if (right.cy >= y - 2) return false;
    right.next();
    left.next();
    // Up steps on the right mean up steps on the left (the tests grow with
    // x): in different columns they cannot meet before either turns.
    if (right.cx != left.cx && step_at(right, right.cx, right.cy) == Step::Up &&
        step_at(left, left.cx, left.cy) == Step::Up) {
      const std::int64_t turn = std::min(column_run_end(right, right.cx), column_run_end(left, left.cx));
      if (turn > y - 2) return false;
      right.cy = left.cy = static_cast<std::int32_t>(turn);
    }
  }
}

}  // namespace

void EllipseQuarter::run_to_row_end() {
  if (finished || (cx == ex && cy == ey) || cx < 2) return;
  const std::int64_t end = row_run_end(*this, cy);
  if (cx > end) cx = static_cast<std::int32_t>(end);
}

void EllipseQuarter::skip_to_row(std::int64_t y) {
  if (finished) return;
  if (((y - ey) & 1) != 0) ++y;
  if (cy >= y) return;
  if (y > ey) {
    finished = true;
    return;
  }
  // A start a few rows back first, further back when the two walks have not
  // met by row y; from the current point when that is nearer.
  for (std::int64_t back = 4;; back *= 8) {
    if (y - back <= cy) {
      advance_to_row(*this, y);
      return;
    }
    if (skip_from_row(*this, y - back, y)) return;
  }
}

EllipseQuarter EllipseQuarter::make(std::int32_t a, std::int32_t b) {
  EllipseQuarter q;
  q.a2 = I128{a} * a;
  q.b2 = I128{b} * b;
  q.a2b2 = q.a2 * q.b2;
  q.a = a;
  q.b = b;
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
    if (ring.outer.cy <= y) ring.outer.run_to_row_end();  // the rest of row y at once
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
    if (ring.inner.cy <= y) ring.inner.run_to_row_end();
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

void ellipse_skip_rows(EllipseRing& ring, std::int64_t y) {
  if (ring.finished || ring.pending_count != 0) return;
  if (((y - ring.outer.ey) & 1) != 0) ++y;
  if (y <= ring.py) return;
  if (y > ring.outer.ey) {
    ring.finished = true;
    return;
  }
  // As the step of row y − 2 leaves them: each quarter's first point of row
  // y taken, the inner one's column (or the leftmost) carried.
  ring.outer.skip_to_row(y);
  const auto first = ring.outer.next();
  ring.pr = (*first)[0];
  ring.py = (*first)[1];
  ring.inner.skip_to_row(y);
  const auto inner = ring.inner.next();
  ring.pl = inner ? (*inner)[0] : ring.leftmost;
}

std::optional<std::int64_t> first_ring_row(std::int64_t y0, std::int32_t b, std::int64_t lo, std::int64_t hi) {
  if (b < 0 || lo >= hi) return std::nullopt;
  // Row |Y| = y paints rows y0 + (b − y) / 2 and y0 + (b + y) / 2 (b ± y
  // is even); those in [lo, hi) take y from one of two ranges.
  const std::int64_t lows[2] = {2 * (lo - y0) - b, b - 2 * (hi - 1 - y0)};
  const std::int64_t highs[2] = {2 * (hi - 1 - y0) - b, b - 2 * (lo - y0)};
  std::optional<std::int64_t> first;
  for (int i = 0; i < 2; ++i) {
    const std::int64_t from = std::max<std::int64_t>(lows[i], b % 2);
    const std::int64_t to = std::min<std::int64_t>(highs[i], b);
    if (from <= to && (!first || from < *first)) first = from;
  }
  return first;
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
  // Rows above the first one written are not walked.
  const auto first = first_ring_row(y0, b, row_lo_, row_hi_);
  if (!first) return;
  if (!ring.finished && ring.inner.finished && ring.outer.small) {
    // Filled: no inner ellipse, so each row is one run.
    fill_small_ellipse(x0, y0, a, b, row_lo_, row_hi_,
                       [&](std::int64_t row, std::int64_t xs, std::int64_t xe) { paint_span(row, xs, xe, ink); });
    return;
  }
  ellipse_skip_rows(ring, *first);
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
