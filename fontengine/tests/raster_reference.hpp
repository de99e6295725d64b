#pragma once
// Exact coverage for the rasterizer tests: the area of an outline inside each
// pixel, computed in double precision from the true curves (flattened finely
// enough that their own error is far below what is checked), and helpers to
// build small outlines by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine::testing {

struct RefPoint {
  double x = 0;
  double y = 0;
};

// One closed polyline (the last point joins the first) in pixels, and the
// pixel box of every curve it came from (where the rasterizer's own
// flattening may differ from the curve), with the curve's kind.
struct RefShape {
  std::vector<std::vector<RefPoint>> contours;
  struct CurveBox {
    double x_min, y_min, x_max, y_max;
    bool cubic;
  };
  std::vector<CurveBox> curves;
};

// Flattens `outline` (26.6, translated by shift_x/shift_y in 26.6) with the
// point rules of the outline records: on-curve points, conic controls with
// implied midpoints, cubic control pairs; a contour starting with a conic
// control starts at the last point when that is on-curve, else at the
// midpoint of the first and last. Each curve gets enough pieces that its
// chords stay within 0.002 pixel of it.
inline RefShape flatten_reference(const FontOutline& outline, double shift_x = 0, double shift_y = 0) {
  RefShape shape;
  auto px = [&](std::int64_t x, std::int64_t y) { return RefPoint{(x + shift_x) / 64.0, (y + shift_y) / 64.0}; };
  auto kind = [&](std::size_t i) -> int {
    return i < outline.tags.size() ? (outline.tags[i] & 3) : outline.points[i].kind;
  };
  auto note_curve = [&](std::initializer_list<RefPoint> pts, bool cubic) {
    RefShape::CurveBox b{1e300, 1e300, -1e300, -1e300, cubic};
    for (const RefPoint& p : pts) {
      b.x_min = std::min(b.x_min, p.x);
      b.y_min = std::min(b.y_min, p.y);
      b.x_max = std::max(b.x_max, p.x);
      b.y_max = std::max(b.y_max, p.y);
    }
    shape.curves.push_back(b);
  };
  // A conic of second difference a strays |a| / (4 n²) from n chords.
  auto pieces = [](double extent) { return std::max(4, static_cast<int>(std::ceil(std::sqrt(extent / 0.008)))); };
  std::size_t first = 0;
  const std::size_t count = std::min<std::size_t>(outline.contours.size(), std::max(0, outline.n_contours));
  for (std::size_t ci = 0; ci < count; ++ci) {
    const std::size_t end = static_cast<std::size_t>(outline.contours[ci]);
    std::vector<RefPoint> poly;
    std::size_t last = end;
    RefPoint start;
    std::size_t i;
    const auto& P = outline.points;
    if (kind(first) == 0) {
      if (kind(last) == 1) {
        start = px(P[last].x, P[last].y);
        --last;
      } else {
        start = px((std::int64_t{P[first].x} + P[last].x) / 2, (std::int64_t{P[first].y} + P[last].y) / 2);
      }
      i = first;  // point `first` is a control point
    } else {
      start = px(P[first].x, P[first].y);
      i = first + 1;
    }
    poly.push_back(start);
    RefPoint cur = start;
    auto conic = [&](RefPoint c, RefPoint e) {
      note_curve({cur, c, e}, false);
      const double ax = cur.x - 2 * c.x + e.x, ay = cur.y - 2 * c.y + e.y;
      const int n = pieces(std::max(std::abs(ax), std::abs(ay)));
      for (int k = 1; k <= n; ++k) {
        const double t = static_cast<double>(k) / n, u = 1 - t;
        poly.push_back({u * u * cur.x + 2 * u * t * c.x + t * t * e.x, u * u * cur.y + 2 * u * t * c.y + t * t * e.y});
      }
      cur = e;
    };
    auto cubic = [&](RefPoint c1, RefPoint c2, RefPoint e) {
      note_curve({cur, c1, c2, e}, true);
      const double ext = std::max({std::abs(cur.x - 2 * c1.x + c2.x), std::abs(cur.y - 2 * c1.y + c2.y),
                                   std::abs(c1.x - 2 * c2.x + e.x), std::abs(c1.y - 2 * c2.y + e.y)});
      const int n = pieces(ext * 1.5);
      for (int k = 1; k <= n; ++k) {
        const double t = static_cast<double>(k) / n, u = 1 - t;
        poly.push_back({u * u * u * cur.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * e.x,
                        u * u * u * cur.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * e.y});
      }
      cur = e;
    };
    bool closed = false;
    while (i <= last && !closed) {
      const RefPoint p = px(P[i].x, P[i].y);
      const int k = kind(i);
      if (k == 1) {
        poly.push_back(p);
        cur = p;
        ++i;
      } else if (k == 0) {
        RefPoint c = p;
        std::size_t j = i + 1;
        for (;;) {
          if (j > last) {
            conic(c, start);
            closed = true;
            break;
          }
          const RefPoint q = px(P[j].x, P[j].y);
          if (kind(j) == 0) {
            const RefPoint m = px((std::int64_t{P[i].x} + P[j].x) / 2, (std::int64_t{P[i].y} + P[j].y) / 2);
            conic(c, m);
            c = q;
            i = j;
            ++j;
          } else {
            conic(c, q);
            i = j + 1;
            break;
          }
        }
      } else {
        const RefPoint c2 = px(P[i + 1].x, P[i + 1].y);
        if (i + 2 <= last) {
          cubic(p, c2, px(P[i + 2].x, P[i + 2].y));
          i += 3;
        } else {
          cubic(p, c2, start);
          closed = true;
        }
      }
    }
    shape.contours.push_back(std::move(poly));
    first = end + 1;
  }
  return shape;
}

// Signed area of the shape inside every pixel of [0, width) × [0, height),
// row 0 at the bottom (index y * width + x). By Green's theorem the area of a
// region inside pixel (i, j) is the integral of clamp(x − i, 0, 1) dy along
// its boundary clipped to the row; a straight piece integrates exactly.
inline std::vector<double> exact_coverage(const RefShape& shape, int width, int height) {
  std::vector<double> cov(static_cast<std::size_t>(width) * height, 0.0);
  // Per row, contributions to every pixel left of a piece (difference array).
  std::vector<double> full(static_cast<std::size_t>(width + 1) * height, 0.0);
  // G(t) = integral of clamp(s, 0, 1) from -inf to t.
  auto G = [](double t) { return t <= 0 ? 0.0 : (t >= 1 ? t - 0.5 : t * t / 2); };
  for (const auto& poly : shape.contours) {
    for (std::size_t k = 0; k < poly.size(); ++k) {
      RefPoint a = poly[k], b = poly[(k + 1) % poly.size()];
      if (a.y == b.y) continue;
      const double dir = b.y > a.y ? 1.0 : -1.0;
      if (a.y > b.y) std::swap(a, b);
      const int j0 = std::max(0, static_cast<int>(std::floor(a.y)));
      const int j1 = std::min(height - 1, static_cast<int>(std::ceil(b.y)) - 1);
      for (int j = j0; j <= j1; ++j) {
        const double y0 = std::max(a.y, double(j)), y1 = std::min(b.y, double(j + 1));
        if (y1 <= y0) continue;
        auto xat = [&](double y) { return a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y); };
        const double xa = xat(y0), xb = xat(y1), h = (y1 - y0) * dir;
        const double lo = std::min(xa, xb), hi = std::max(xa, xb);
        // Pixels i with i + 1 <= lo get the whole piece; those right of hi nothing.
        const int i_full = std::clamp(static_cast<int>(std::floor(lo)) - 1, 0, width);
        double* f = full.data() + static_cast<std::size_t>(j) * (width + 1);
        f[0] += h;
        f[i_full] -= h;
        double* row = cov.data() + static_cast<std::size_t>(j) * width;
        const int i_end = std::clamp(static_cast<int>(std::ceil(hi)) + 1, 0, width);
        for (int i = i_full; i < i_end; ++i) {
          const double d = xb - xa, s = xa - i;
          const double v = std::abs(d) < 1e-12 ? std::clamp(s, 0.0, 1.0) : (G(s + d) - G(s)) / d;
          row[i] += h * v;
        }
      }
    }
  }
  for (int j = 0; j < height; ++j) {
    double run = 0;
    const double* f = full.data() + static_cast<std::size_t>(j) * (width + 1);
    double* row = cov.data() + static_cast<std::size_t>(j) * width;
    for (int i = 0; i < width; ++i) {
      run += f[i];
      row[i] += run;
    }
  }
  return cov;
}

// The byte a coverage rasterizer should give for a signed area (non-zero rule).
inline double expected_gray(double area) { return std::min(255.0, 256.0 * std::abs(area)); }

// Outline building by hand: contours of (x, y, tag) in 26.6.
struct P6 {
  std::int32_t x, y;
  std::uint8_t tag = 1;
};
inline FontOutline make_outline(const std::vector<std::vector<P6>>& contours, std::int32_t flags = 0,
                                bool with_tags = true) {
  FontOutline o;
  for (const auto& c : contours) {
    for (const P6& p : c) {
      o.points.push_back({p.x, p.y, static_cast<std::uint8_t>(p.tag == 1 ? 1 : (p.tag == 2 ? 2 : 0))});
      if (with_tags) o.tags.push_back(p.tag);
    }
    o.contours.push_back(static_cast<std::int16_t>(o.points.size() - 1));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  o.flags = flags;
  return o;
}

// A rectangle contour; clockwise (y up) when `clockwise`.
inline std::vector<P6> rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool clockwise = true) {
  if (clockwise) return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

}  // namespace mavrel::fontengine::testing
