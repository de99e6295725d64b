#pragma once
// The integer ellipse generator behind every curved shape: a quarter walker
// with exact 128-bit error terms, and the ring between an outer and an inner
// ellipse emitted as horizontal spans, each pixel exactly once.
//
// Coordinates are doubled and relative to the centre of the box: for a box of
// extents a = x1 − x0 and b = y1 − y0, X runs over −a .. a and Y over −b .. b,
// and (X, Y) is pixel column x0 + (X + a) / 2, row y0 + (Y + b) / 2.
#include <array>
#include <cstdint>
#include <optional>

namespace mavrel::compute::pool_cpu::draw {

// A span (X0, Y, X1) in doubled coordinates.
struct RingSpan {
  std::int32_t x0 = 0;
  std::int32_t y = 0;
  std::int32_t x1 = 0;
  friend bool operator==(const RingSpan&, const RingSpan&) = default;
};

// One quadrant of the ellipse of doubled half-extents (a, b), walked from
// (a, b mod 2) to (a mod 2, b).
struct EllipseQuarter {
  __int128 a2 = 0;
  __int128 b2 = 0;
  __int128 a2b2 = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  std::int32_t ex = 0;
  std::int32_t ey = 0;
  bool finished = true;
  // Extents below 2^15: every error term fits in 64 bits, and is computed so.
  bool small = false;

  static EllipseQuarter make(std::int32_t a, std::int32_t b);
  // The current point, then a step to the best next one; none once the end
  // point has been given.
  std::optional<std::array<std::int32_t, 2>> next();

  // The walk moves on exactly as next() would, without giving the points
  // it passes, in time that does not grow with the extents:
  // - to the last point of the current row;
  void run_to_row_end();
  // - to the first point whose row is at least y (finished when no point
  //   reaches it).
  void skip_to_row(std::int64_t y);
};

struct EllipseRing {
  EllipseQuarter outer;
  EllipseQuarter inner;
  std::array<RingSpan, 4> pending{};  // last in, first out
  std::uint8_t pending_count = 0;
  std::int32_t py = 0;
  std::int32_t pl = 0;
  std::int32_t pr = 0;
  std::int32_t leftmost = 0;
  bool finished = true;
};

// The ring of width w (pixels) of the ellipse of extents (a, b); a width of
// at least a + b fills it. Negative extents or w <= 0 give an empty ring.
EllipseRing ellipse_init(std::int32_t a, std::int32_t b, std::int32_t w);
// The next span of the ring, or none when it is exhausted.
std::optional<RingSpan> ellipse_next(EllipseRing& ring);

// Moves a ring that has no spans pending on to its row |Y| = y (rounded up
// to a row of the ring): its next spans are those of that row, as if the
// rows before it had been taken; finished when the ring ends before it.
void ellipse_skip_rows(EllipseRing& ring, std::int64_t y);

// The first row |Y| of a ring of vertical extent b, box top y0, that has a
// span on a pixel row in [lo, hi) (rows y0 + (Y + b) / 2); none when no row
// does. A walk that starts there and stops once both rows of a pair lie
// outside [lo, hi) paints what the whole walk paints in those rows.
std::optional<std::int64_t> first_ring_row(std::int64_t y0, std::int32_t b, std::int64_t lo, std::int64_t hi);

}  // namespace mavrel::compute::pool_cpu::draw
