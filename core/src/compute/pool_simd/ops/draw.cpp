/*
 * Accepts or refuses drawing records by layout and geometry, lets the pool_cpu batch paint them,
 * and counts the spans they touch by walking the same shapes through a SpanTally. The accepts
 * function serves both the executors and simd_draw_accepts, so the two give the same answer for
 * the same numbers. After acceptance, simd_draw_records paints and, when telemetry is on, counts
 * alongside; it does not test the records itself, so its callers have to. The tally functions
 * restate the geometry of the CPU painters, and a change to a painter's shape needs the matching
 * change here or the counts drift from the pixels.
 */
#include "compute/pool_simd/ops/draw.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/draw/clip_ellipse.hpp"
#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_cpu/ops/draw/polygon_fill.hpp"
#include "compute/pool_cpu/ops/pixel_writes.hpp"
#include "compute/pool_simd/ops/draw_counts.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_simd {

namespace {

namespace cd = pool_cpu::draw;
using K = ImageOpKind;
using support::saturating_add;
using support::saturating_sub;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Records carry widths in 32-bit fields read as unsigned pixel counts.
constexpr std::uint32_t width_of(std::int32_t field) { return static_cast<std::uint32_t>(field); }

// Ring widths are signed: a width beyond 2^31 − 1 is that.
std::int32_t ring_width(std::uint32_t width) { return static_cast<std::int32_t>(std::min<std::uint32_t>(width, I32_MAX)); }

// The image as the executors see it: size, channels of its draw layout (none
// when it has none) and byte length.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> channels;
  // Read by put_pixel_fits alone; the other shapes are judged by sides and channels.
  std::uint64_t bytes = 0;

  // Rows of at least 16 bytes (width × channels cannot overflow 64 bits).
  bool rows_hold_a_block() const { return channels && std::uint64_t{width} * *channels >= 16; }
  // Falls back to one channel so that a canvas without a draw layout still yields a tally.
  // Acceptance, not this method, is what keeps such canvases out.
  SpanTally tally() const { return SpanTally(width, height, channels.value_or(1)); }
};

Canvas canvas_of(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height, std::uint64_t bytes) {
  return {width, height, layout_channels(LayoutSet::Draw, tag, mode), bytes};
}

Canvas canvas_of(const DynamicImage& image, ModeName mode) {
  return canvas_of(image.tag(), mode, image.width(), image.height(), byte_length(image));
}

// The box's extents when both fit in 32 bits (either may be negative).
bool extents(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t& a, std::int32_t& b) {
  // The subtraction is done in 64 bits because corners at opposite ends of the 32-bit range differ
  // by up to 2^32 − 1. The outputs a and b are written on success alone, so a caller must not use
  // them after false.
  const std::int64_t da = std::int64_t{x1} - x0;
  const std::int64_t db = std::int64_t{y1} - y0;
  if (da < INT32_MIN || da > I32_MAX || db < INT32_MIN || db > I32_MAX) return false;
  a = static_cast<std::int32_t>(da);
  b = static_cast<std::int32_t>(db);
  return true;
}

// --- Rectangles -----------------------------------------------------------

// The count of i in [0, n) with 0 <= c0 + s·i < limit, s = ±1.
std::uint64_t steps_inside(std::int64_t c0, std::int64_t s, std::int64_t n, std::int64_t limit) {
  // Solves for the first and last valid i instead of looping, as n may be a huge line width. With
  // c0 = −3, s = 1, n = 10 and limit = 5, lo is 3 and hi is min(7, 9) = 7, which gives 5 steps.
  // For n = 0, hi is −1 and the result is 0.
  const std::int64_t lo = std::max<std::int64_t>(s > 0 ? -c0 : c0 - (limit - 1), 0);
  const std::int64_t hi = std::min<std::int64_t>(s > 0 ? (limit - 1) - c0 : c0, n - 1);
  return hi >= lo ? static_cast<std::uint64_t>(hi - lo + 1) : 0;
}

// The spans of a rectangle: its filled rows, then for i = 0 .. width − 1 the
// band rows y0 + i and y1 − i across the box and the side pixels x1 − i and
// x0 + i on the side rows (from y0 + width toward y1 − width + 1, that end
// excluded). The bands are not kept to the box.
void tally_rectangle(SpanTally& t, const Canvas& c, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                     OptionalColor fill, OptionalColor outline, std::uint32_t width) {
  if (x1 < x0 || y1 < y0) return;
  if (fill) t.rows(x0, y0, x1, y1);
  if (!outline || width == 0 || c.height == 0) return;
  // Widened to signed 64 bits so that adding the width to a corner, or taking it away, cannot
  // overflow.
  const std::int64_t n = width;
  const std::int64_t H = c.height;
  // For y0 = 0, y1 = 9 and width 2 on a tall image these are rows 0, 1, 9 and 8, four spans across
  // the box. Bands that meet in a thin box are counted once for each side.
  t.spans(steps_inside(y0, 1, n, H) + steps_inside(y1, -1, n, H), x0, x1);
  // Starts as an empty range, which is what remains when stop equals top and there are no side
  // rows.
  std::int64_t r0 = 0, r1 = -1;
  const std::int64_t top = std::int64_t{y0} + n;
  const std::int64_t stop = std::int64_t{y1} - n + 1;
  // The usual case, where the side rows run downwards. With y0 = 0, y1 = 9 and width 2, top is 2
  // and stop is 8, so rows 2 to 7 have sides.
  if (std::int64_t{y1} - n >= top) {
    r0 = top, r1 = stop - 1;
  } else if (stop < top) {
    // In a box thinner than its two bands the walk goes upwards from top. With y0 = 0, y1 = 3 and
    // width 3, top is 3 and stop is 1, so the rows are 3 and 2.
    r0 = stop + 1, r1 = top;
  }
  r0 = std::max<std::int64_t>(r0, 0);
  r1 = std::min<std::int64_t>(r1, H - 1);
  if (r0 > r1) return;
  const std::uint64_t side_rows = static_cast<std::uint64_t>(r1 - r0 + 1);
  const std::uint64_t columns = steps_inside(x1, -1, n, c.width) + steps_inside(x0, 1, n, c.width);
  // Each side pixel is entered as a one-pixel span at column 0, whatever its real column, since
  // steps_inside has already dropped those outside the image. Six side rows with two columns on
  // either side make 24 spans.
  t.spans(support::saturating_mul(side_rows, columns), 0, 0);
}

// The rectangle body: none where it does not draw (a reversed box, rows under
// 16 bytes, a box whose fill and outline cannot reach the image, or nothing
// that reaches it).
std::optional<SpanTally> rectangle_body(const Canvas& c, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                        std::int32_t y1, OptionalColor fill, OptionalColor outline,
                                        std::uint32_t width) {
  const bool reaches = (fill && x1 >= 0) || (outline && x1 >= 0 && width != 0);
  if (!c.channels || y0 > y1 || x0 > x1 || c.width == 0 || c.height == 0 || !reaches ||
      y0 >= std::int64_t{c.height} || x0 >= std::int64_t{c.width} || y1 < 0) {
    return std::nullopt;
  }
  if (!c.rows_hold_a_block()) return std::nullopt;
  SpanTally t = c.tally();
  tally_rectangle(t, c, x0, y0, x1, y1, fill, outline, width);
  // A box that passes the tests above but tallies no block is refused as well, so a body that is
  // returned has at least one.
  if (t.blocks() == 0) return std::nullopt;
  return t;
}

// DrawRectangle: a box that cannot be drawn (and draws nothing) is a copy;
// every other box goes to the body.
std::optional<SpanTally> rectangle_plan(const Canvas& c, const ImageOp::DrawRectangle& p) {
  const std::uint32_t w = width_of(p.width);
  if (c.channels && p.x1 >= p.x0 && p.y1 >= p.y0) {
    // With a fill the width does not matter here; without one, a missing outline or a zero width
    // is enough to draw nothing.
    const bool nothing = (p.fill ? p.x1 < 0 : (!p.outline || p.x1 < 0 || w == 0)) || p.y1 < 0 ||
                         p.x0 >= std::int64_t{c.width} || p.y0 >= std::int64_t{c.height};
    if (nothing) {
      // A wide outline reaches past its box; such a box is left to the body.
      SpanTally t = c.tally();
      // A zero tally is returned as an accepted copy. Otherwise control falls through to the body:
      // a box from x = −10 to −5 with outline width 20 has side pixels at x0 + 10 to x0 + 19,
      // columns 0 to 9, and the body then refuses it because x1 is below 0.
      tally_rectangle(t, c, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, w);
      if (t.blocks() == 0) return t;
    }
  }
  return rectangle_body(c, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, w);
}

// --- Ellipses -------------------------------------------------------------

void tally_box_ellipse(SpanTally& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       OptionalColor fill, OptionalColor outline, std::uint32_t width) {
  const std::int64_t a = std::int64_t{x1} - x0;
  const std::int64_t b = std::int64_t{y1} - y0;
  if (a < 0 || b < 0 || a > I32_MAX || b > I32_MAX) return;
  // A filled ellipse is a ring thick enough to close its hole. For a box with extents 9 and 4 the
  // width is 13; the sum is formed in 64 bits and then capped.
  if (fill) t.ring(x0, y0, x1, y1, static_cast<std::int32_t>(std::min<std::int64_t>(a + b, I32_MAX)));
  if (cd::outline_drawn(fill, outline, width)) t.ring(x0, y0, x1, y1, ring_width(width));
}

// The circle's box, wrapping in 32 bits as the CPU back end forms it.
std::array<std::int32_t, 4> circle_box(const ImageOp::DrawCircle& p) {
  // Going through the unsigned type keeps the low 32 bits. A centre of 2147483647 plus a radius of
  // 1 becomes −2147483648, which leaves a reversed box, and tally_box_ellipse counts nothing for
  // it.
  auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  return {wrap(std::int64_t{p.cx} - p.radius), wrap(std::int64_t{p.cy} - p.radius), wrap(std::int64_t{p.cx} + p.radius),
          wrap(std::int64_t{p.cy} + p.radius)};
}

// --- Angular shapes -------------------------------------------------------

struct Turn {
  float start = 0.0f;
  float end = 0.0f;
  bool full = false;
};

Turn turn_of(double start, double end) {
  // The angles are narrowed to float before they are normalized, and the full-turn test compares
  // in float too. Doing either in double could class a nearly full sweep differently.
  const auto [s, e] = cd::normalize_angles(static_cast<float>(start), static_cast<float>(end));
  return {s, e, e == s + 360.0f};
}

// The pie slice of a box between two angles, filled (ring width a + b).
void tally_pie_fill(SpanTally& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start,
                    double end) {
  const Turn turn = turn_of(start, end);
  std::int32_t a = 0, b = 0;
  if (!extents(x0, y0, x1, y1, a, b)) return;
  if (turn.full) {
    t.ring(x0, y0, x1, y1, saturating_add(a, b));
    return;
  }
  // Equal angles that are not a full turn enclose nothing. The full turn has to be handled first,
  // as it takes the plain ring without any clipping.
  if (turn.start == turn.end || a < 0 || b < 0) return;
  cd::ClipEllipse e = cd::pie_clip_init(a, b, saturating_add(a, b), turn.start, turn.end);
  t.clipped(x0, y0, a, b, e);
}

void tally_arc(SpanTally& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start,
               double end, std::uint32_t width) {
  // Takes the same path as the pie fill, but with the outline's width in place of a + b, so the
  // inside of the ring stays uncounted.
  const Turn turn = turn_of(start, end);
  const std::int32_t w = ring_width(width);
  if (turn.full) {
    t.ring(x0, y0, x1, y1, w);
    return;
  }
  std::int32_t a = 0, b = 0;
  if (turn.start == turn.end || !extents(x0, y0, x1, y1, a, b) || a < 0 || b < 0) return;
  cd::ClipEllipse e = cd::clip_ellipse_new(a, b, w, turn.start, turn.end);
  t.clipped(x0, y0, a, b, e);
}

// The whole turn of a chord or pie slice: the filled ellipse, then its ring.
void tally_full_turn(SpanTally& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                     OptionalColor fill, OptionalColor outline, std::uint32_t width) {
  // Reversed extents are not filtered here, only ones that do not fit in 32 bits.
  std::int32_t a = 0, b = 0;
  if (!extents(x0, y0, x1, y1, a, b)) return;
  if (fill) t.ring(x0, y0, x1, y1, saturating_add(a, b));
  if (cd::outline_drawn(fill, outline, width)) t.ring(x0, y0, x1, y1, ring_width(width));
}

template <class P>
void tally_chord(SpanTally& t, const P& p) {
  const std::uint32_t width = width_of(p.width);
  const Turn turn = turn_of(p.start, p.end);
  // A whole turn has no chord to draw, so just the ellipse and its ring are counted.
  if (turn.full) return tally_full_turn(t, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width);
  std::int32_t a = 0, b = 0;
  if (turn.start == turn.end || !extents(p.x0, p.y0, p.x1, p.y1, a, b) || a < 0 || b < 0) return;
  const std::int32_t w = ring_width(width);
  if (p.fill) {
    // The fill's ring is one wider than the a + b of a pie slice: extents 9 and 4 give 14. The
    // saturating sums keep extreme boxes from overflowing.
    cd::ClipEllipse f = cd::chord_clip_ellipse_new(a, b, saturating_add(saturating_add(a, b), 1), turn.start, turn.end);
    t.clipped(p.x0, p.y0, a, b, f);
  }
  if (cd::outline_drawn(p.fill, p.outline, width)) {
    // The outline is two separate walks, first the straight chord and then the curved edge, each
    // with its own clip.
    cd::ClipEllipse side = cd::chord_line_clip_init(a, b, w, turn.start, turn.end);
    t.clipped(p.x0, p.y0, a, b, side);
    cd::ClipEllipse curve = cd::chord_clip_ellipse_new(a, b, w, turn.start, turn.end);
    t.clipped(p.x0, p.y0, a, b, curve);
  }
}

void tally_pieslice(SpanTally& t, const ImageOp::DrawPieslice& p) {
  const std::uint32_t width = width_of(p.width);
  const Turn turn = turn_of(p.start, p.end);
  if (turn.full) return tally_full_turn(t, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width);
  std::int32_t a = 0, b = 0;
  if (turn.start == turn.end || !extents(p.x0, p.y0, p.x1, p.y1, a, b) || a < 0 || b < 0) return;
  const std::int32_t w = ring_width(width);
  if (p.fill) {
    cd::ClipEllipse sector = cd::pie_clip_init(a, b, saturating_add(a, b), turn.start, turn.end);
    t.clipped(p.x0, p.y0, a, b, sector);
  }
  // Returning here skips the sides, the dot and the curve together, as all of them belong to the
  // outline.
  if (!cd::outline_drawn(p.fill, p.outline, width)) return;
  // Each straight side depends on a single angle and is walked on its own. The dot below covers
  // the point where the two sides meet.
  cd::ClipEllipse side_start = cd::pie_side_clip_init(a, b, w, turn.start);
  t.clipped(p.x0, p.y0, a, b, side_start);
  cd::ClipEllipse side_end = cd::pie_side_clip_init(a, b, w, turn.end);
  t.clipped(p.x0, p.y0, a, b, side_end);
  // The centre dot.
  const std::int32_t cx = support::saturate_cast<std::int32_t>(
      std::round(((static_cast<double>(p.x1) + static_cast<double>(p.x0)) - static_cast<double>(w)) * 0.5));
  const std::int32_t cy = support::saturate_cast<std::int32_t>(
      std::round(((static_cast<double>(p.y1) + static_cast<double>(p.y0)) - static_cast<double>(w)) * 0.5));
  // Doubling stays within 32 bits up to a width of 1073741823, which gives 2147483646; beyond that
  // the largest value is used. For x0 = 0, x1 = 20 and width 3, cx is 8.5 rounded to 9, the dot
  // spans 9 to 11 and its ring width is 6 − 2 = 4.
  const std::int32_t d = width > 1'073'741'823u ? I32_MAX : 2 * w;
  t.ring(cx, cy, saturating_add(cx, w - 1), saturating_add(cy, w - 1), d - 2);
  cd::ClipEllipse curve = cd::pie_clip_init(a, b, w, turn.start, turn.end);
  t.clipped(p.x0, p.y0, a, b, curve);
}

// --- Rounded rectangles ---------------------------------------------------

// Which body a rounded rectangle takes.
enum class RoundedBody : std::uint8_t { Rectangle, Ellipse, Corners, Halves };

// Compares the corner diameter with the box to choose a body. For a box 0 to 10 wide, w1 is 9:
// radius 5 gives 10 and the corners join, so a height of 10 makes an Ellipse and a height of 40
// makes Halves. Radius 3 gives Corners and radius 0 a Rectangle.
RoundedBody rounded_body(const ImageOp::DrawRoundedRect& p) {
  const double d = 2.0 * p.radius;
  // x1 − x0 − 1 in wrapping 32-bit arithmetic.
  const auto w1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x1) - static_cast<std::uint32_t>(p.x0) - 1u);
  const bool joined = d >= static_cast<double>(w1);
  const std::int64_t da = std::int64_t{p.x1} - p.x0;
  const std::int64_t db = std::int64_t{p.y1} - p.y0;
  if (joined && static_cast<double>(da) >= static_cast<double>(db - 1)) return RoundedBody::Ellipse;
  // Reached after the Ellipse test, so the order matters. A box one column wide has w1 = −1 and
  // counts as joined for any radius that is accepted; if it is tall enough not to be an Ellipse it
  // becomes a Rectangle here.
  if ((joined && p.x1 == p.x0) || (!joined && d == 0.0)) return RoundedBody::Rectangle;
  return joined ? RoundedBody::Halves : RoundedBody::Corners;
}

void tally_rounded_pieces(SpanTally& t, const ImageOp::DrawRoundedRect& p, bool halves) {
  const std::int32_t x0 = p.x0, y0 = p.y0, x1 = p.x1, y1 = p.y1;
  const std::uint32_t width = width_of(p.width);
  // One corner or half: the box of its whole ellipse and the angles of the part that is drawn.
  struct Piece {
    std::int32_t x0, y0, x1, y1;
    double start, end;
  };
  Piece pieces[4];
  std::size_t count = 0;
  std::int32_t o = 0;
  if (halves) {
    // Halves use the full box width as the diameter, not twice the radius, so each arc reaches
    // from x0 to x1.
    o = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{x1} - x0, I32_MAX));
    pieces[count++] = {x0, y0, saturating_add(x0, o), saturating_add(y0, o), 180.0, 360.0};
    pieces[count++] = {x0, saturating_sub(y1, o), saturating_add(x0, o), y1, 0.0, 180.0};
  } else {
    o = support::saturate_cast<std::int32_t>(2.0 * p.radius);
    pieces[count++] = {x0, y0, saturating_add(x0, o), saturating_add(y0, o), 180.0, 270.0};
    pieces[count++] = {saturating_sub(x1, o), y0, x1, saturating_add(y0, o), 270.0, 360.0};
    pieces[count++] = {saturating_sub(x1, o), saturating_sub(y1, o), x1, y1, 0.0, 90.0};
    pieces[count++] = {x0, saturating_sub(y1, o), saturating_add(x0, o), y1, 90.0, 180.0};
  }
  // The straight parts begin one past the curved ones. Halves in a box 0 to 10 by 0 to 40 have o =
  // 10, r = 5 and r1 = 6, which puts the middle at rows 6 to 34 between two half ellipses.
  const std::int32_t r = o / 2;
  const std::int32_t r1 = saturating_add(r, 1);
  if (p.fill) {
    for (std::size_t i = 0; i < count; ++i) {
      const Piece& q = pieces[i];
      tally_pie_fill(t, q.x0, q.y0, q.x1, q.y1, q.start, q.end);
    }
    if (halves) {
      t.rows(x0, saturating_add(y0, r1), x1, saturating_sub(y1, r1));
    } else {
      // The middle block takes the full height between the corner columns, and the two calls after
      // it fill the sides between the corners. For x from 0 to 20 and radius 3, r1 is 4: columns 4
      // to 16 are the middle, 0 to 3 and 17 to 20 the sides. The test skips a middle with no
      // columns.
      if (saturating_sub(x1, r1) >= saturating_add(x0, r1)) {
        t.rows(saturating_add(x0, r1), y0, saturating_sub(x1, r1), y1);
      }
      t.rows(x0, saturating_add(y0, r1), saturating_add(x0, r), saturating_sub(y1, r1));
      t.rows(saturating_sub(x1, r), saturating_add(y0, r1), x1, saturating_sub(y1, r1));
    }
  }
  if (!cd::outline_drawn(p.fill, p.outline, width)) return;
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& q = pieces[i];
    tally_arc(t, q.x0, q.y0, q.x1, q.y1, q.start, q.end, width);
  }
  // The distance from the first to the last row or column of a strip: width 3 covers y0 to y0 + 2.
  // Widths from 2^31 up take the value that 2^31 − 1 would give, in line with ring_width.
  const std::int32_t lw1 = width >= 0x80000000u ? I32_MAX - 1 : static_cast<std::int32_t>(width - 1);
  // Strips of a reversed box paint nothing (rows() and the span clip).
  auto strip = [&](std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    if (c >= a) t.rows(a, b, c, d);
  };
  // Halves have no straight top or bottom edge, as their arcs span the whole width. The two side
  // strips that follow apply to both forms.
  if (!halves) {
    strip(saturating_add(x0, r1), y0, saturating_sub(x1, r1), saturating_add(y0, lw1));
    strip(saturating_add(x0, r1), saturating_sub(y1, lw1), saturating_sub(x1, r1), y1);
  }
  strip(x0, saturating_add(y0, r1), saturating_add(x0, lw1), saturating_sub(y1, r1));
  strip(saturating_sub(x1, lw1), saturating_add(y0, r1), x1, saturating_sub(y1, r1));
}

// --- Plans ----------------------------------------------------------------

// PutPixel's channels: "LAB" rides in three bytes too.
std::optional<std::uint32_t> put_pixel_channels(DynamicTag tag, ModeName mode) {
  if (tag == DynamicTag::ImageRgb8 && mode && *mode == "LAB") return 3;
  return layout_channels(LayoutSet::Draw, tag, mode);
}

bool put_pixel_fits(const Canvas& c, const ImageOp::PutPixel& p) {
  if (!c.channels || p.x >= c.width || p.y >= c.height) return false;
  // Checks the last byte of the pixel against the raster. With width 10, 3 channels and the pixel
  // (4, 2), the row starts at 60 and the pixel ends at 75. The row product can exceed 64 bits for
  // extreme sides, hence the checked steps.
  const std::uint64_t stride = std::uint64_t{c.width} * *c.channels;
  const auto row = support::checked_mul<std::uint64_t>(p.y, stride);
  if (!row) return false;
  const auto end = support::checked_add<std::uint64_t>(*row, (std::uint64_t{p.x} + 1) * *c.channels);
  return end && *end <= c.bytes;
}

// A point lies inside the image.
bool inside(const Canvas& c, DrawPoint q) {
  // The sign tests come first, because a negative coordinate turned into an unsigned one would
  // look like a very large value.
  return q.x >= 0 && q.y >= 0 && static_cast<std::uint32_t>(q.x) < c.width && static_cast<std::uint32_t>(q.y) < c.height;
}

std::span<const DrawPoint> points_of(const SharedPointList& list) {
  // A missing list reads as an empty one, so callers need no null test of their own.
  return list ? std::span<const DrawPoint>(*list) : std::span<const DrawPoint>();
}

// A thin horizontal line that reaches the image (the others are refused).
bool horizontal_line_reaches(const Canvas& c, const ImageOp::DrawLine& p) {
  if (p.y0 < 0 || p.y0 >= std::int64_t{c.height} || c.width == 0 || c.height == 0) return false;
  // The ends may be given in either order. Both are cut to the image, and an empty range means the
  // line passes beside it.
  const std::int64_t lo = std::max<std::int64_t>(std::min(p.x0, p.x1), 0);
  const std::int64_t hi = std::min<std::int64_t>(std::max(p.x0, p.x1), std::int64_t{c.width} - 1);
  return lo <= hi;
}

// Whether the executor of the record draws on the canvas (else it refuses).
bool accepts(const Canvas& c, DynamicTag tag, ModeName mode, const ImageOp& op) {
  switch (op.kind()) {
    case K::PutPixel: {
      // Works on a copy because PutPixel takes its channels from another rule than the shapes do.
      Canvas pc = c;
      pc.channels = put_pixel_channels(tag, mode);
      return put_pixel_fits(pc, *op.get_if<ImageOp::PutPixel>());
    }
    case K::DrawPoint: {
      if (!c.channels) return false;
      const auto pts = points_of(op.get_if<ImageOp::DrawPoint>()->points);
      const bool any = std::any_of(pts.begin(), pts.end(), [&](DrawPoint q) { return inside(c, q); });
      // Points that all miss the image are accepted on rows of any length, since the result is a
      // plain copy. One point inside is enough to require rows of 16 bytes.
      return !any || c.rows_hold_a_block();
    }
    case K::DrawLine: {
      if (!c.rows_hold_a_block()) return false;
      const auto& p = *op.get_if<ImageOp::DrawLine>();
      // Widths 0 and 1 both count as thin. A wide or slanted line is accepted even when it misses
      // the image; the reach test covers thin horizontal lines alone.
      if (width_of(p.width) >= 2 || p.y0 != p.y1) return true;
      return horizontal_line_reaches(c, p);
    }
    case K::DrawRectangle:
      return rectangle_plan(c, *op.get_if<ImageOp::DrawRectangle>()).has_value();
    case K::DrawRoundedRect: {
      const auto& p = *op.get_if<ImageOp::DrawRoundedRect>();
      // Written as a negated comparison so that a NaN radius, which compares false with
      // everything, is refused along with negative ones.
      if (!c.rows_hold_a_block() || p.y1 < p.y0 || p.x1 < p.x0 || !(p.radius >= 0.0) || std::isinf(p.radius)) {
        return false;
      }
      // The other bodies need nothing beyond the tests above, but a plain rectangle must also pass
      // the rectangle rules.
      if (rounded_body(p) != RoundedBody::Rectangle) return true;
      return rectangle_body(c, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width)).has_value();
    }
    case K::DrawEllipse:
    case K::DrawCircle:
    case K::DrawPolygon:
    case K::DrawArc:
    case K::DrawChord:
    case K::DrawPieslice:
      return c.rows_hold_a_block();
    default:
      return false;
  }
}

// The span counts of a record the executor accepted.
SpanTally counts_of(const Canvas& c, const ImageOp& op, ModeName mode) {
  SpanTally t = c.tally();
  switch (op.kind()) {
    case K::DrawPoint: {
      // Runs of horizontal neighbours, each one span write.
      const auto pts = points_of(op.get_if<ImageOp::DrawPoint>()->points);
      if (pts.empty()) break;
      // Points are taken in list order and not sorted. On one row, x values 3, 4, 5, 9 make the
      // spans 3 to 5 and 9 to 9.
      std::int64_t row = pts[0].y, start = pts[0].x, end = pts[0].x, previous = pts[0].x;
      for (std::size_t i = 1; i < pts.size(); ++i) {
        const DrawPoint q = pts[i];
        // The step is measured from the previous point, not from the end of the run, so 3, 4, 3
        // stays one span from 3 to 4. It is 64-bit because two coordinates can lie further apart
        // than 32 bits allow.
        const std::int64_t step = std::int64_t{q.x} - previous;
        if (q.y == row && (step == 1 || step == -1)) {
          start = std::min<std::int64_t>(start, q.x);
          end = std::max<std::int64_t>(end, q.x);
        } else {
          t.span(row, start, end);
          row = q.y, start = q.x, end = q.x;
        }
        previous = q.x;
      }
      // The loop closes a run when the next one starts, so the last run still has to be entered
      // here.
      t.span(row, start, end);
      break;
    }
    case K::DrawLine: {
      const auto& p = *op.get_if<ImageOp::DrawLine>();
      const std::uint32_t w = width_of(p.width);
      if (w >= 2) {
        // Without corners the line is counted as the single pixel at its start.
        const auto corners = cd::wide_line_corners(p.x0, p.y0, p.x1, p.y1, w);
        if (corners) {
          t.polygon(*corners);
        } else {
          t.span(p.y0, p.x0, p.x0);
        }
      } else {
        t.line_rows({p.x0, p.y0}, {p.x1, p.y1});
      }
      break;
    }
    case K::DrawRectangle: {
      const auto& p = *op.get_if<ImageOp::DrawRectangle>();
      tally_rectangle(t, c, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
      break;
    }
    case K::DrawRoundedRect: {
      const auto& p = *op.get_if<ImageOp::DrawRoundedRect>();
      switch (rounded_body(p)) {
        case RoundedBody::Rectangle:
          tally_rectangle(t, c, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
          break;
        case RoundedBody::Ellipse:
          tally_box_ellipse(t, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
          break;
        case RoundedBody::Corners:
        case RoundedBody::Halves:
          tally_rounded_pieces(t, p, rounded_body(p) == RoundedBody::Halves);
          break;
      }
      break;
    }
    case K::DrawEllipse: {
      const auto& p = *op.get_if<ImageOp::DrawEllipse>();
      tally_box_ellipse(t, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
      break;
    }
    case K::DrawCircle: {
      const auto& p = *op.get_if<ImageOp::DrawCircle>();
      const auto box = circle_box(p);
      tally_box_ellipse(t, box[0], box[1], box[2], box[3], p.fill, p.outline, width_of(p.width));
      break;
    }
    case K::DrawPolygon: {
      const auto& p = *op.get_if<ImageOp::DrawPolygon>();
      const auto pts = points_of(p.points);
      // "F" images take fills only.
      const OptionalColor outline = mode && *mode == "F" ? std::nullopt : p.outline;
      const std::uint32_t w = width_of(p.width);
      // The fill is tallied before the outline and on its own, so a polygon without a drawn
      // outline still has its fill counted.
      if (p.fill) t.polygon(pts);
      if (pts.empty() || !cd::outline_drawn(p.fill, outline, w)) break;
      if (w == 1) {
        // The modulo joins the last point to the first: three points give the edges 0–1, 1–2 and
        // 2–0, and a lone point gives an edge to itself.
        for (std::size_t i = 0; i < pts.size(); ++i) t.line_pixels(pts[i], pts[(i + 1) % pts.size()]);
      } else {
        // Width 3 is passed on as 5. The doubling is done in 64 bits because it may exceed the
        // 32-bit parameter, and it is then capped.
        t.masked_outline(pts, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{w} * 2 - 1, 0xFFFFFFFFu)));
      }
      break;
    }
    case K::DrawArc: {
      const auto& p = *op.get_if<ImageOp::DrawArc>();
      // An arc without ink leaves the tally at zero.
      if (p.ink) tally_arc(t, p.x0, p.y0, p.x1, p.y1, p.start, p.end, width_of(p.width));
      break;
    }
    case K::DrawChord:
      tally_chord(t, *op.get_if<ImageOp::DrawChord>());
      break;
    case K::DrawPieslice:
      tally_pieslice(t, *op.get_if<ImageOp::DrawPieslice>());
      break;
    default:
      break;
  }
  return t;
}

// The executor of a drawing kind: the record checked and accepted, and the
// CPU back end's pixels with the record's span counts.
ExecutorResult draw(const DynamicImage& image, const ImageOp& op, ModeName mode, K kind) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  // The kind is checked first because accepts reads the record through the pointer for its own
  // kind. simd_draw_records makes no such test, so this refusal is what keeps unsuitable records
  // away from the painter.
  if (!accepts(canvas_of(image, mode), image.tag(), mode, op)) return refuse(kind);
  std::vector<DrawCounts> counted;
  auto out = simd_draw_records(image, std::span<const ImageOp>(&op, 1), mode, counted);
  if (!out) return out;
  // The index is valid because simd_draw_records sizes the list to the records before doing
  // anything else. An error returns earlier and reports no counts.
  report_draw_counts(counted[0]);
  return out;
}

}  // namespace

ExecutorResult simd_draw_records(const DynamicImage& image, std::span<const ImageOp> ops, ModeName mode,
                                 std::vector<DrawCounts>& counts) {
  // Done before any return, so the list has one entry per record on each path; the entries stay
  // zero when nothing is counted.
  counts.assign(ops.size(), DrawCounts{});
  if (!pipeline_telemetry_enabled()) {
    // Nobody reads the counts: paint without walking the shapes again.
    try {
      return pool_cpu::draw_batch(image, ops, mode);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::MemoryError(""));
    }
  }
  const Canvas c = canvas_of(image, mode);
  // Empty until piece 1 has stored its result, which lets the end of the function tell a task that
  // did not finish from one that returned an error.
  std::optional<ExecutorResult> out;
  // Atomic because both pieces may run out of memory at the same time on different threads.
  std::atomic<bool> no_memory = false;
  // Piece 0 counts, piece 1 draws (over the pool itself).
  auto ran = support::parallel_for(2, [&](std::size_t begin, std::size_t end) {
    // A range may hold one piece or both, so the loop picks the job by index. Piece 0 writes just
    // counts and piece 1 just out, which is why neither needs a lock.
    for (std::size_t piece = begin; piece < end; ++piece) {
      try {
        if (piece == 0) {
          for (std::size_t j = 0; j < ops.size(); ++j) {
            const SpanTally t = counts_of(c, ops[j], mode);
            counts[j] = {t.blocks(), t.tail()};
          }
        } else {
          out = pool_cpu::draw_batch(image, ops, mode);
        }
      } catch (const std::bad_alloc&) {
        // The scan converters' edge tables, crossing lists and masks.
        no_memory = true;
      }
    }
  });
  // Tested before out, since a painter that ran out of memory leaves out empty and would otherwise
  // be reported as an internal error. If counting alone ran out, the finished image is dropped
  // too.
  if (no_memory) return std::unexpected(CoreError::MemoryError(""));
  if (!ran || !out) return std::unexpected(CoreError::InternalError("SIMD draw task failed"));
  return std::move(*out);
}

void report_draw_counts(const DrawCounts& counts) {
  // Without a block the tail is not reported either, and the path alone records the draw.
  if (counts.blocks == 0) {
    set_operation_path("scalar-control");
    return;
  }
  add_vector_blocks(counts.blocks);
  add_scalar_tail(counts.tail);
  set_operation_path("vector");
}

// Gives the executors' verdict from plain numbers, for a caller that has no image at hand. It must
// go on sharing accepts with them, or planned records could be refused when they run.
bool simd_draw_accepts(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                       const ImageOp& op) {
  return accepts(canvas_of(tag, mode, width, height, bytes), tag, mode, op);
}

// Does not go through draw: a single pixel has no spans to walk, so its count is fixed and no
// tally is made.
ExecutorResult simd_put_pixel(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::PutPixel)) return std::unexpected(std::move(*e));
  const Canvas c = canvas_of(image, mode);
  if (!accepts(c, image.tag(), mode, op)) return refuse(K::PutPixel);
  auto out = pool_cpu::cpu_put_pixel(image, op, mode);
  if (!out) return out;
  // One masked 16-byte block.
  add_vector_blocks(1);
  set_operation_path("vector");
  return out;
}

// This executor and those below differ in the kind they demand; a record of another kind gets the
// error of check_kind, and the shape itself is selected inside accepts and counts_of.
ExecutorResult simd_draw_line(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawLine);
}
ExecutorResult simd_draw_rectangle(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawRectangle);
}
ExecutorResult simd_draw_rounded_rect(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawRoundedRect);
}
ExecutorResult simd_draw_ellipse(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawEllipse);
}
ExecutorResult simd_draw_circle(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawCircle);
}
ExecutorResult simd_draw_polygon(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawPolygon);
}
ExecutorResult simd_draw_arc(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawArc);
}
ExecutorResult simd_draw_chord(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawChord);
}
ExecutorResult simd_draw_pieslice(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawPieslice);
}
ExecutorResult simd_draw_point(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return draw(image, op, mode, K::DrawPoint);
}

}  // namespace mavrel::compute::pool_simd
