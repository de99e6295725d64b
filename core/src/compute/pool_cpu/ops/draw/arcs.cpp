// Arcs, chords and pie slices: ellipse rings cut by clip trees; a full turn
// is the whole ellipse.
#include <cmath>
#include <limits>

#include "compute/pool_cpu/ops/draw/clip_ellipse.hpp"
#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

using support::saturate_cast;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Normalised angles in degrees; `full` is set when the two lie exactly one turn apart.
struct Turn {
  float start = 0.0f;
  float end = 0.0f;
  bool full = false;
};

// normalize_angles returns the end as start plus sweep, so an exact float comparison finds a full
// turn however it was asked for: (0, 400) becomes (0, 360) and (10, −350) becomes (10, 370), both
// full. (370, 10) becomes (10, 10), an empty sweep that the callers skip.
Turn turn_of(double start, double end) {
  const auto [s, e] = normalize_angles(static_cast<float>(start), static_cast<float>(end));
  return {s, e, e == s + 360.0f};
}

// The box's extents when both fit in 32 bits.
bool extents(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t& a, std::int32_t& b) {
  // Subtracted in 64 bits, since the difference of two 32-bit coordinates can need 33. A negative
  // extent still passes here; callers that build a clip tree reject it themselves. On failure a
  // and b stay as they were.
  const std::int64_t da = std::int64_t{x1} - x0;
  const std::int64_t db = std::int64_t{y1} - y0;
  if (da < std::numeric_limits<std::int32_t>::min() || da > I32_MAX || db < std::numeric_limits<std::int32_t>::min() ||
      db > I32_MAX) {
    return false;
  }
  a = static_cast<std::int32_t>(da);
  b = static_cast<std::int32_t>(db);
  return true;
}

// Widths above the largest signed value are capped, as a plain cast would turn them negative.
std::int32_t ring_width(std::uint32_t width) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(width, static_cast<std::uint32_t>(I32_MAX)));
}

using support::saturating_add;

// The full turn of a chord or pie slice: the filled ellipse, then its ring.
void full_ellipse(DrawTarget& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                  OptionalInk outline, std::uint32_t width) {
  std::int32_t a = 0, b = 0;
  if (!extents(x0, y0, x1, y1, a, b)) return;
  // The fill goes first so that the outline is painted over it.
  if (fill) t.ellipse(x0, y0, x1, y1, saturating_add(a, b), *fill);
  if (outline_drawn(fill, outline, width)) t.ellipse(x0, y0, x1, y1, ring_width(width), *outline);
}

}  // namespace

void DrawTarget::arc(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end,
                     Ink ink, std::uint32_t width) {
  const Turn turn = turn_of(start, end);
  const std::int32_t w = ring_width(width);
  if (turn.full) {
    ellipse(x0, y0, x1, y1, w, ink);
    return;
  }
  std::int32_t a = 0, b = 0;
  // The full turn is already handled, so equal angles mean an empty sweep. Negative extents stop
  // here, before a tree or ring is built from them.
  if (turn.start == turn.end || !extents(x0, y0, x1, y1, a, b) || a < 0 || b < 0) return;
  // draw_clip_ellipse uses the iterator up, tree included, so each clipped shape needs a fresh
  // one.
  ClipEllipse e = clip_ellipse_new(a, b, w, turn.start, turn.end);
  draw_clip_ellipse(x0, y0, a, b, e, *this, ink);
}

void DrawTarget::chord(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end,
                       OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  const Turn turn = turn_of(start, end);
  if (turn.full) {
    full_ellipse(*this, x0, y0, x1, y1, fill, outline, width);
    return;
  }
  std::int32_t a = 0, b = 0;
  if (turn.start == turn.end || !extents(x0, y0, x1, y1, a, b) || a < 0 || b < 0) return;
  const std::int32_t w = ring_width(width);
  if (fill) {
    ClipEllipse f = chord_clip_ellipse_new(a, b, saturating_add(saturating_add(a, b), 1), turn.start, turn.end);
    draw_clip_ellipse(x0, y0, a, b, f, *this, *fill);
  }
  if (outline_drawn(fill, outline, width)) {
    // The outline is two shapes in one ink: a band along the straight side, then the curved ring
    // cut by the same chord.
    ClipEllipse side = chord_line_clip_init(a, b, w, turn.start, turn.end);
    draw_clip_ellipse(x0, y0, a, b, side, *this, *outline);
    ClipEllipse curve = chord_clip_ellipse_new(a, b, w, turn.start, turn.end);
    draw_clip_ellipse(x0, y0, a, b, curve, *this, *outline);
  }
}

void DrawTarget::pieslice(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start,
                          double end, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  const Turn turn = turn_of(start, end);
  if (turn.full) {
    full_ellipse(*this, x0, y0, x1, y1, fill, outline, width);
    return;
  }
  std::int32_t a = 0, b = 0;
  if (turn.start == turn.end || !extents(x0, y0, x1, y1, a, b) || a < 0 || b < 0) return;
  const std::int32_t w = ring_width(width);
  if (fill) {
    // pie_clip_init does not normalise angles itself; it relies on turn_of having done so.
    ClipEllipse sector = pie_clip_init(a, b, saturating_add(a, b), turn.start, turn.end);
    draw_clip_ellipse(x0, y0, a, b, sector, *this, *fill);
  }
  if (!outline_drawn(fill, outline, width)) return;
  const Ink ink = *outline;
  // Each side is a band centred on its radius and cut off square at the centre, which leaves a
  // notch where the two meet at an angle.
  ClipEllipse side_start = pie_side_clip_init(a, b, w, turn.start);
  draw_clip_ellipse(x0, y0, a, b, side_start, *this, ink);
  ClipEllipse side_end = pie_side_clip_init(a, b, w, turn.end);
  draw_clip_ellipse(x0, y0, a, b, side_end, *this, ink);
  // A disc where the two sides meet at the centre.
  const std::int32_t cx = saturate_cast<std::int32_t>(
      std::round(((static_cast<double>(x1) + static_cast<double>(x0)) - static_cast<double>(w)) * 0.5));
  // Halves round away from zero: y0 = 0, y1 = 100 and w = 5 give 47.5, so cy = 48 and the disc's
  // box runs from 48 to 52, centred on 50. Doubles keep the sum of two large coordinates from
  // overflowing.
  const std::int32_t cy = saturate_cast<std::int32_t>(
      std::round(((static_cast<double>(y1) + static_cast<double>(y0)) - static_cast<double>(w)) * 0.5));
  // Doubling w would overflow once the width passes 1,073,741,823, hence the cap. The disc's
  // extents are w − 1 each, so d − 2 is their sum, the same fill width full_ellipse uses: w = 5
  // gives extents 4 and 4 and width 8.
  const std::int32_t d = width > 1'073'741'823u ? I32_MAX : 2 * w;
  ellipse(cx, cy, saturating_add(cx, w - 1), saturating_add(cy, w - 1), d - 2, ink);
  // The curved rim is cut by the same two radii as the fill.
  ClipEllipse curve = pie_clip_init(a, b, w, turn.start, turn.end);
  draw_clip_ellipse(x0, y0, a, b, curve, *this, ink);
}

}  // namespace mavrel::compute::pool_cpu::draw
