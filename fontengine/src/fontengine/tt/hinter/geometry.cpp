// Hinter geometry: fixed-point helpers, vectors, movement factors, rounding
// and the interpolation of untouched points.
#include "fontengine/tt/hinter/geometry.hpp"

#include <algorithm>
#include <bit>
#include <limits>


namespace mavrel::fontengine {

namespace {

std::int32_t geo_clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t geo_abs64(std::int64_t v) { return v < 0 ? -v : v; }

}  // namespace

GlyphZone new_zone(std::uint16_t n) {
  GlyphZone z;
  z.cur_x.assign(n, 0);
  z.cur_y.assign(n, 0);
  z.org_x.assign(n, 0);
  z.org_y.assign(n, 0);
  z.orus_x.assign(n, 0);
  z.orus_y.assign(n, 0);
  z.touch.assign(n, 0);
  z.n_points = n;
  return z;
}

// Multiplies by a 16.16 factor, rounding halves away from zero: the extra -1 for negative products
// makes -1 times 0x8000 give -1, mirroring 1 times 0x8000 giving 1.
std::int32_t hinter_mul_fix(std::int64_t a, std::int64_t b) {
  const std::int64_t p = a * b;
  return geo_clamp32((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16);
}

// Works on magnitudes and restores the sign last, so both signs round alike; 2 / 3 gives 43691. A
// zero divisor yields the largest magnitude with the sign of a.
std::int32_t hinter_div_fix(std::int64_t a, std::int64_t b) {
  const bool negative = (a < 0) != (b < 0);
  if (b == 0) return a < 0 ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t ub = geo_abs64(b);
  const std::int64_t q = (geo_abs64(a) * 65536 + ub / 2) / ub;
  return geo_clamp32(negative ? -q : q);
}

std::int32_t mul_div_round(std::int64_t a, std::int64_t b, std::int64_t c) {
  const bool negative = ((a < 0) != (b < 0)) != (c < 0);
  if (c == 0) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t uc = geo_abs64(c);
  // |a · b| of two 32-bit values fits 63 bits.
  const std::int64_t q = (geo_abs64(a) * geo_abs64(b) + uc / 2) / uc;
  return geo_clamp32(negative ? -q : q);
}

// The dot product with a 2.14 vector gives the distance along it, in the units of dx and dy: dx 3
// on vx 0x2000 is 1.5 and rounds to 2.
std::int32_t project_vector(std::int64_t dx, std::int64_t dy, std::int32_t vx, std::int32_t vy) {
  const std::int64_t p = dx * vx + dy * vy;
  return geo_clamp32((p + 8192 - (p < 0 ? 1 : 0)) >> 14);
}

std::int32_t mul_2_14(std::int64_t a, std::int64_t v) {
  const std::int64_t p = a * v;
  return geo_clamp32((p + 8192 - (p < 0 ? 1 : 0)) >> 14);
}

// Scales the input to near length 1 in 16.16, then refines a correction b to the inverse length
// until the step stops being positive. Axis-aligned input is answered exactly up front, and a zero
// vector comes back as zero.
Vec2 normalize_vector(std::int32_t x, std::int32_t y) {
  if (x == 0) return {0, y > 0 ? 0x10000 : (y < 0 ? -0x10000 : 0)};
  if (y == 0) return {x > 0 ? 0x10000 : -0x10000, 0};
  std::uint32_t ux = static_cast<std::uint32_t>(geo_abs64(x));
  std::uint32_t uy = static_cast<std::uint32_t>(geo_abs64(y));
  auto estimate = [](std::uint32_t a, std::uint32_t b) {
    return a > b ? a + (b >> 1) : b + (a >> 1);
  };
  std::uint32_t l = estimate(ux, uy);
  const int lz = std::countl_zero(l);
  // Brings the length estimate to roughly 2/3 to 4/3 of 0x10000, close enough for the refinement
  // to start. For (3, 4) the estimate is 5, the shift 13, and the vector becomes (24576, 32768).
  int shift = lz - 16;
  if (l < (0xAAAAAAAAu >> lz)) shift += 1;
  if (shift > 0) {
    ux <<= shift;
    uy <<= shift;
    // Estimated again because halving the small values lost a bit: (3, 4) now gives 45056, not 5
    // << 13 = 40960.
    l = estimate(ux, uy);
  } else {
    ux >>= -shift;
    uy >>= -shift;
    l >>= -shift;
  }
  std::int32_t b = 0x10000 - static_cast<std::int32_t>(l);
  const std::int64_t sx = ux, sy = uy;
  std::int32_t u = 0, v = 0;
  while (true) {
    u = static_cast<std::int32_t>(sx + ((sx * b) >> 16));
    v = static_cast<std::int32_t>(sy + ((sy * b) >> 16));
    const auto uu = static_cast<std::uint32_t>(u), vv = static_cast<std::uint32_t>(v);
    // A length of 1.0 squares to 2^32, which wraps to 0, so read as signed this is the error:
    // negative while the vector is too short.
    const auto w = static_cast<std::int32_t>(uu * uu + vv * vv);  // wraps around 2^32
    std::int64_t z = -static_cast<std::int64_t>(w) / 512;
    z = z * ((0x10000 + b) >> 8) / 65536;
    b += static_cast<std::int32_t>(z);
    if (z <= 0) break;
  }
  return {x < 0 ? -u : u, y < 0 ? -v : v};
}

// Gives a 2.14 direction, turned a quarter counterclockwise when perpendicular: (64, 0) becomes
// (0, 0x4000). Coincident points have no direction and get the x axis.
Vec2 unit_vector_between(std::int32_t dx, std::int32_t dy, bool perpendicular) {
  if (perpendicular) {
    const std::int32_t t = dx;
    dx = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(dy));
    dy = t;
  }
  if (dx == 0 && dy == 0) return {0x4000, 0};
  const Vec2 n = normalize_vector(dx, dy);
  return {n.x / 4, n.y / 4};
}

// Each factor is a freedom component over the dot product of the two vectors, so a move along the
// freedom vector covers the wanted distance along the projection vector. Above 16381 they count as
// parallel, and times 4 just turns 2.14 into 16.16.
void recompute_move_factors(GraphicsState& gs) {
  const std::int64_t fp =
      (std::int64_t{gs.proj_x} * gs.free_x + std::int64_t{gs.proj_y} * gs.free_y + 8192) >> 14;
  if (fp > 16381) {
    gs.move_x = gs.free_x * 4;
    gs.move_y = gs.free_y * 4;
  } else if (fp > -1024 && fp < 1024) {
    // Below 1/16 the division would stretch a move more than sixteenfold, so nearly perpendicular
    // vectors get no movement.
    gs.move_x = 0;
    gs.move_y = 0;
  } else {
    gs.move_x = geo_clamp32(std::int64_t{gs.free_x} * 65536 / fp);
    gs.move_y = geo_clamp32(std::int64_t{gs.free_y} * 65536 / fp);
  }
}

// Negative values mirror positive ones, so in half-grid mode 10 gives 32 and -10 gives -32.
std::int32_t round_by_state(const GraphicsState& gs, std::int32_t x32) {
  const std::int64_t x = x32;
  const std::int64_t n = -x;
  std::int64_t r = x;
  switch (gs.round_state) {
    case kRoundHalfGrid:
      r = x >= 0 ? (x & ~std::int64_t{63}) + 32 : -((n & ~std::int64_t{63}) + 32);
      break;
    case kRoundGrid:
      r = x >= 0 ? (x + 32) & ~std::int64_t{63} : -((n + 32) & ~std::int64_t{63});
      break;
    case kRoundDoubleGrid:
      r = x >= 0 ? (x + 16) & ~std::int64_t{31} : -((n + 16) & ~std::int64_t{31});
      break;
    case kRoundDownToGrid:
      r = x >= 0 ? x & ~std::int64_t{63} : -(n & ~std::int64_t{63});
      break;
    case kRoundUpToGrid:
      r = x > 0 ? (x + 63) & ~std::int64_t{63} : x & ~std::int64_t{63};
      break;
    case kRoundOff:
      r = x;
      break;
    case kRoundSuper: {
      const std::int64_t period = gs.period, phase = gs.phase, threshold = gs.threshold;
      if (x >= 0) {
        // The mask needs a power-of-two period. With period 64, phase 16 and threshold 32, 50
        // gives 64 + 16 = 80. A result that crosses zero falls back to the phase.
        r = phase + ((x + threshold - phase) & -period);
        if (r < 0) r = phase;
      } else {
        r = -phase - ((threshold - x - phase) & -period);
        if (r > 0) r = -phase;
      }
      break;
    }
    case kRoundSuper45: {
      const std::int64_t period = gs.period, phase = gs.phase, threshold = gs.threshold;
      if (period == 0) break;
      if (x >= 0) {
        // Division replaces the mask, so this period need not be a power of two.
        r = ((x + threshold - phase) / period) * period + phase;
        if (r < 0) r = phase;
      } else {
        r = -(((threshold - x - phase) / period) * period) - phase;
        if (r > 0) r = -phase;
      }
      break;
    }
    default:
      break;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r)));
}

// Selector bits 6-7 choose the period, 4-5 the phase and 0-3 the threshold. The final shifts by 8
// turn a grid of 0x4000 per pixel into 26.6: selector 0x48 then gives 64, 0 and 32, which is
// rounding to the grid.
void set_super_round(GraphicsState& gs, std::int32_t grid, std::int32_t selector) {
  const std::int32_t s = selector & 0xFF;
  std::int32_t p = grid;
  switch ((s >> 6) & 3) {
    case 0: p = grid >> 1; break;
    case 2: p = grid * 2; break;
    default: p = grid; break;
  }
  std::int32_t phase = 0;
  switch ((s >> 4) & 3) {
    case 1: phase = p / 4; break;
    case 2: phase = p / 2; break;
    case 3: phase = 3 * p / 4; break;
    default: break;
  }
  const std::int32_t t = s & 0xF;
  const std::int32_t threshold = t == 0 ? p - 1 : (t - 4) * p / 8;
  gs.period = p <= 511 ? 1 : (p >> 8);
  gs.phase = phase >> 8;
  gs.threshold = threshold >> 8;
}

void interpolate_range(GlyphZone& z, bool x_axis, std::size_t first, std::size_t last, std::size_t r1,
                       std::size_t r2) {
  std::vector<std::int32_t>& cur = x_axis ? z.cur_x : z.cur_y;
  const std::vector<std::int32_t>& org = x_axis ? z.org_x : z.org_y;
  const std::vector<std::int32_t>& orus = x_axis ? z.orus_x : z.orus_y;
  if (first > last) return;
  if (orus[r1] > orus[r2]) std::swap(r1, r2);
  const std::int64_t o1 = orus[r1], o2 = orus[r2];
  const std::int64_t g1 = org[r1], g2 = org[r2];
  const std::int64_t c1 = cur[r1], c2 = cur[r2];
  const std::int64_t d1 = c1 - g1, d2 = c2 - g2;
  // Points outside the two references move as the nearer one did; `between`
  // places those between them.
  const auto shift = [&](auto between) {
    for (std::size_t i = first; i <= last; ++i) {
      const std::int64_t x = org[i];
      if (x <= g1) {
        cur[i] = geo_clamp32(x + d1);
      } else if (x >= g2) {
        cur[i] = geo_clamp32(x + d2);
      } else {
        cur[i] = between(i);
      }
    }
  };
  // With no span on one side there is no slope, so the points between collapse onto c1; this also
  // keeps a zero divisor out of the division below.
  if (o1 == o2 || c1 == c2) {
    shift([&](std::size_t) { return static_cast<std::int32_t>(c1); });
    return;
  }
  // Interpolating from unscaled positions avoids the rounding already in org. With references at
  // 100 and 300 now at 64 and 192, a point at 200 lands on 128.
  const std::int32_t scale = hinter_div_fix(c2 - c1, o2 - o1);
  shift([&](std::size_t i) { return geo_clamp32(c1 + hinter_mul_fix(std::int64_t{orus[i]} - o1, scale)); });
}

// Takes each contour by itself and fits untouched points between their touched neighbours. A
// contour with no touched point is left alone.
void interpolate_untouched(GlyphZone& z, bool x_axis) {
  if (z.n_contours <= 0 || z.n_points == 0) return;
  const std::uint8_t bit = x_axis ? kTouchX : kTouchY;
  std::vector<std::int32_t>& cur = x_axis ? z.cur_x : z.cur_y;
  const std::vector<std::int32_t>& org = x_axis ? z.org_x : z.org_y;
  const std::size_t count = std::min<std::size_t>(z.n_points, z.touch.size());
  const std::size_t contours = std::min<std::size_t>(static_cast<std::size_t>(z.n_contours), z.contour_ends.size());
  std::vector<std::size_t> ends(contours);
  for (std::size_t c = 0; c < contours; ++c) ends[c] = z.contour_ends[c];
  std::size_t start = 0;
  for (std::size_t c = 0; c < contours; ++c) {
    // Contour ends come ordered and inside the zone from the glyph loader;
    // anything else is skipped rather than read out of bounds.
    const std::size_t end = ends[c];
    if (end >= count || end < start) {
      if (end >= start) start = end + 1;
      continue;
    }
    std::size_t k = start;
    while (k <= end && (z.touch[k] & bit) == 0) ++k;
    if (k <= end) {
      std::size_t h = k;
      for (std::size_t j = k + 1; j <= end; ++j) {
        if ((z.touch[j] & bit) == 0) continue;
        if (j > h + 1) interpolate_range(z, x_axis, h + 1, j - 1, h, j);
        h = j;
      }
      if (h == k) {
        // A single touched point gives no slope, so the whole contour moves with it; the point
        // itself has already moved.
        const std::int64_t delta = std::int64_t{cur[k]} - org[k];
        if (delta != 0) {
          for (std::size_t i = start; i <= end; ++i) {
            if (i != k) cur[i] = geo_clamp32(cur[i] + delta);
          }
        }
      } else {
        // h is now the last touched point and k the first, neighbours across the contour's start.
        // With 2 and 6 touched in 0 to 9, points 7 to 9 and 0 to 1 are placed here.
        if (h < end) interpolate_range(z, x_axis, h + 1, end, h, k);
        if (k > start) interpolate_range(z, x_axis, start, k - 1, h, k);
      }
    }
    start = end + 1;
  }
}

}  // namespace mavrel::fontengine
