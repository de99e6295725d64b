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

}  // namespace mavrel::compute::pool_cpu::draw
