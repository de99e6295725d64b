// Rectangles and rounded rectangles.
#include <algorithm>
#include <limits>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

using support::saturating_add;
using support::saturating_sub;

// The steps i in [0, n) for which c0 + s·i lies in [0, limit).
void clip_steps(std::int64_t c0, std::int64_t s, std::int64_t n, std::int64_t limit, std::int64_t& first,
                std::int64_t& last) {
  // Solves for the range of i directly, which holds only for s = 1 or −1. With c0 = −2, s = 1, n =
  // 5 and limit = 10, lo is 2 and hi is 11, so steps 2 to 4 remain. When no step fits, first ends
  // up above last and the callers' loops do not run.
  const std::int64_t lo = s > 0 ? -c0 : c0 - (limit - 1);
  const std::int64_t hi = s > 0 ? (limit - 1) - c0 : c0;
  first = std::max<std::int64_t>(lo, 0);
  last = std::min<std::int64_t>(hi, n - 1);
}

}  // namespace

// Paints the fill first and the outline after it. Both corners are inclusive. Reversed corners
// paint nothing, which rounded_rectangle relies on when a straight piece between its corners
// vanishes.
void DrawTarget::rectangle(std::int32_t x0_, std::int32_t y0_, std::int32_t x1_, std::int32_t y1_, OptionalInk fill,
                           OptionalInk outline, std::uint32_t width) {
  // The 64-bit copies keep sums such as y0 + n exact, since width can be as large as 2^32 − 1.
  const std::int64_t x0 = x0_, y0 = y0_, x1 = x1_, y1 = y1_;
  if (x1 < x0 || y1 < y0) return;
  const std::int64_t W = width_;
  const std::int64_t H = height_;
  // Tests only that the columns overlap the target; paint_span still receives x0 and x1 unclipped.
  const bool runs = W != 0 && x1 >= 0 && x0 < W;
  auto run = [&](std::int64_t row, Ink ink) {
    if (runs && row >= 0 && row < H) paint_span(row, x0, x1, ink);
  };
  if (fill && H > 0 && runs) {
    for (std::int64_t row = std::max<std::int64_t>(y0, 0); row <= std::min<std::int64_t>(y1, H - 1); ++row) {
      paint_span(row, x0, x1, *fill);
    }
  }
  if (!outline || width == 0) return;
  const Ink ink = *outline;
  const std::int64_t n = width;

  // Painting the same ink twice gives the same pixel whatever comes in
  // between, so each of the four pieces walks only the rings that reach the
  // target.
  std::int64_t first = 0, last = 0;
  clip_steps(y0, 1, n, H, first, last);  // top rows y0 + i
  for (std::int64_t i = first; i <= last; ++i) run(y0 + i, ink);
  clip_steps(y1, -1, n, H, first, last);  // bottom rows y1 − i
  for (std::int64_t i = first; i <= last; ++i) run(y1 - i, ink);

  if (H == 0) return;
  // The column pieces cover the rows from y0 + width toward y1 − width + 1,
  // that end excluded.
  std::int64_t r0 = 0, r1 = -1;
  // A tall enough rectangle keeps the rows between the two bands: y0 = 0, y1 = 10, n = 2 gives
  // rows 2 to 8. Otherwise the walk from y0 + n goes towards smaller rows: y1 = 4, n = 3 gives r0
  // = r1 = 3, a single row. When y0 + n equals the excluded end, r0 exceeds r1 and no row is left.
  if (y0 + n <= y1 - n) {
    r0 = std::max<std::int64_t>(y0 + n, 0);
    r1 = std::min<std::int64_t>(y1 - n + 1, H) - 1;
  } else {
    r1 = std::min<std::int64_t>(y0 + n, H - 1);
    r0 = std::max<std::int64_t>(y1 - n + 1, -1) + 1;
  }
  if (r0 > r1) return;
  auto column = [&](std::int64_t col) {
    for (std::int64_t row = r0; row <= r1; ++row) {
      // Both casts keep the value, because clip_steps bounds the column and r0 and r1 are already
      // clamped to the target's rows.
      put_pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row), ink);
    }
  };
  clip_steps(x1, -1, n, W, first, last);  // right columns x1 − i
  for (std::int64_t i = first; i <= last; ++i) column(x1 - i);
  clip_steps(x0, 1, n, W, first, last);  // left columns x0 + i
  for (std::int64_t i = first; i <= last; ++i) column(x0 + i);
}

void DrawTarget::rounded_rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double radius,
                                   OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  const double d = 2.0 * radius;
  // x1 − x0 − 1 in wrapping 32-bit arithmetic.
  const auto wrapped_w1 =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(x1) - static_cast<std::uint32_t>(x0) - 1u);
  // True when the corner diameter spans the width, so left and right corners meet. For x0 = 0 and
  // x1 = 10 the limit is 9: radius 4.5 qualifies, radius 4 does not.
  const bool full_x = d >= static_cast<double>(wrapped_w1);
  const std::int64_t da = std::int64_t{x1} - x0;
  const std::int64_t db = std::int64_t{y1} - y0;

  // The corners also meet vertically when the height exceeds the width by at most one, so the
  // whole shape is one ellipse.
  if (full_x && static_cast<double>(da) >= static_cast<double>(db - 1)) {
    if (da > I32_MAX || db > I32_MAX) return;
    const auto a = static_cast<std::int32_t>(da);
    const auto b = static_cast<std::int32_t>(db);
    // The fill is an ellipse ring whose width is the sum of both extents, thick enough to close
    // the centre.
    if (fill) ellipse(x0, y0, x1, y1, saturating_add(a, b), *fill);
    if (outline_drawn(fill, outline, width)) {
      ellipse(x0, y0, x1, y1, static_cast<std::int32_t>(std::min<std::uint32_t>(width, I32_MAX)), *outline);
    }
    return;
  }
  // A single column or a zero diameter leaves nothing to round.
  if ((full_x && x1 == x0) || (!full_x && d == 0.0)) {
    rectangle(x0, y0, x1, y1, fill, outline, width);
    return;
  }

  struct Part {
    std::int32_t x0, y0, x1, y1;
    double start, end;
  };
  Part parts[4];
  std::size_t count = 0;
  std::int32_t r = 0;
  if (full_x) {
    // The halves take the full width as their diameter, not the possibly larger d.
    r = static_cast<std::int32_t>(std::min<std::int64_t>(da, I32_MAX));
    parts[count++] = {x0, y0, saturating_add(x0, r), saturating_add(y0, r), 180.0, 360.0};
    parts[count++] = {x0, saturating_sub(y1, r), saturating_add(x0, r), y1, 0.0, 180.0};
  } else {
    r = support::saturate_cast<std::int32_t>(d);
    parts[count++] = {x0, y0, saturating_add(x0, r), saturating_add(y0, r), 180.0, 270.0};
    parts[count++] = {saturating_sub(x1, r), y0, x1, saturating_add(y0, r), 270.0, 360.0};
    parts[count++] = {saturating_sub(x1, r), saturating_sub(y1, r), x1, y1, 0.0, 90.0};
    parts[count++] = {x0, saturating_sub(y1, r), saturating_add(x0, r), y1, 90.0, 180.0};
  }
  // The straight pieces start one pixel past half the corner box. With x0 = 0, x1 = 20 and r = 8,
  // h is 4 and h1 is 5, so the fill splits into columns 0 to 4, 5 to 15 and 16 to 20 without
  // overlap.
  const std::int32_t h = r / 2;
  const std::int32_t h1 = saturating_add(h, 1);

  if (fill) {
    for (std::size_t i = 0; i < count; ++i) {
      const Part& p = parts[i];
      pieslice(p.x0, p.y0, p.x1, p.y1, p.start, p.end, fill, std::nullopt, 1);
    }
    if (full_x) {
      rectangle(x0, saturating_add(y0, h1), x1, saturating_sub(y1, h1), fill, std::nullopt, 1);
    } else {
      if (saturating_sub(x1, h1) >= saturating_add(x0, h1)) rectangle(saturating_add(x0, h1), y0, saturating_sub(x1, h1), y1, fill, std::nullopt, 1);
      rectangle(x0, saturating_add(y0, h1), saturating_add(x0, h), saturating_sub(y1, h1), fill, std::nullopt, 1);
      rectangle(saturating_sub(x1, h), saturating_add(y0, h1), x1, saturating_sub(y1, h1), fill, std::nullopt, 1);
    }
  }
  if (!outline_drawn(fill, outline, width)) return;
  for (std::size_t i = 0; i < count; ++i) {
    const Part& p = parts[i];
    arc(p.x0, p.y0, p.x1, p.y1, p.start, p.end, *outline, width);
  }
  // Offset of the last row or column of an edge: width 3 gives 2. The cap keeps huge widths from
  // turning negative in the cast.
  const std::int32_t t = width >= 0x80000000u ? I32_MAX - 1 : static_cast<std::int32_t>(width - 1);
  if (!full_x) {
    // The edges are filled rectangles in the outline ink. The top and bottom ones are needed only
    // here, since the half ellipses already span the full width.
    rectangle(saturating_add(x0, h1), y0, saturating_sub(x1, h1), saturating_add(y0, t), outline, std::nullopt, 1);
    rectangle(saturating_add(x0, h1), saturating_sub(y1, t), saturating_sub(x1, h1), y1, outline, std::nullopt, 1);
  }
  rectangle(x0, saturating_add(y0, h1), saturating_add(x0, t), saturating_sub(y1, h1), outline, std::nullopt, 1);
  rectangle(saturating_sub(x1, t), saturating_add(y0, h1), x1, saturating_sub(y1, h1), outline, std::nullopt, 1);
}

}  // namespace mavrel::compute::pool_cpu::draw
