// Lines, wide lines and polygon filling, and the two target shapes built from
// them (DrawTarget::line and DrawTarget::polygon).
#include "compute/pool_cpu/ops/draw/polygon_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::draw {

namespace {

using support::saturate_cast;

using support::saturating_add;
using support::saturating_sub;

bool inside(const DrawTarget& t, std::int64_t x, std::int64_t y) {
  return x >= 0 && y >= 0 && x < t.width() && y < t.height();
}

// One polygon side.
struct Edge {
  std::int32_t x0 = 0;  // the side's start point
  std::int32_t y0 = 0;
  std::int32_t xmin = 0;
  std::int32_t xmax = 0;
  std::int32_t ymin = 0;
  std::int32_t ymax = 0;
  float slope = 0.0f;  // dx / dy, 0 for a horizontal side

  bool horizontal() const { return ymin == ymax; }
  // The crossing at row y, in single precision.
  float crossing(std::int64_t y) const {
    return (static_cast<float>(y) - static_cast<float>(y0)) * slope + static_cast<float>(x0);
  }
  // The crossing at row p with the row difference taken in integers.
  float crossing_from_start(std::int64_t p) const {
    return static_cast<float>(x0) + slope * static_cast<float>(p - y0);
  }
};

Edge make_edge(Point a, Point b) {
  Edge e;
  e.x0 = a.x;
  e.y0 = a.y;
  e.xmin = std::min(a.x, b.x);
  e.xmax = std::max(a.x, b.x);
  e.ymin = std::min(a.y, b.y);
  e.ymax = std::max(a.y, b.y);
  if (a.y != b.y) {
    e.slope = static_cast<float>(std::int64_t{b.x} - a.x) / static_cast<float>(std::int64_t{b.y} - a.y);
  }
  return e;
}

void sort_crossings(std::vector<float>& xs) {
  if (xs.size() <= 20) {
    for (std::size_t i = 1; i < xs.size(); ++i) {
      const float v = xs[i];
      std::size_t j = i;
      for (; j > 0 && xs[j - 1] > v; --j) xs[j] = xs[j - 1];
      xs[j] = v;
    }
  } else {
    std::sort(xs.begin(), xs.end());
  }
}

std::int32_t span_start(double a) { return saturate_cast<std::int32_t>(a >= 0 ? std::floor(a + 0.5) : -std::floor(0.5 - a)); }
std::int32_t span_stop(double b) { return saturate_cast<std::int32_t>(b >= 0 ? std::ceil(b - 0.5) : -std::ceil(-0.5 - b)); }

// Widths and rows up to which the scan rounds crossings kept to
// [-1, width + 1]: every row number is then a float, and a crossing plus or
// minus a half is exact in double precision.
constexpr std::uint32_t SINGLE_SCAN_MAX_WIDTH = std::uint32_t{1} << 22;
constexpr std::int64_t SINGLE_SCAN_MAX_ROW = std::int64_t{1} << 24;

// The span between crossings a <= b of a row, as span_start and span_stop
// give it once clipped to the width: crossings below -1 or above the width
// + 1 give the clipped columns of -1 and the width + 1. A start left of 0
// rounds to at most 0, so truncating a + 0.5 serves; a stop left of 0 is 0
// from -0.5 on and negative below.
template <class Sink>
inline void emit_single(Sink& sink, std::uint32_t width, float right, std::uint32_t y, float a, float b) {
  a = std::min(std::max(a, -1.0f), right);
  b = std::min(std::max(b, -1.0f), right);
  const auto start = static_cast<std::int32_t>(static_cast<double>(a) + 0.5);
  std::int32_t stop = 0;
  if (b >= 0.0f) {
    const double v = static_cast<double>(b) - 0.5;
    stop = static_cast<std::int32_t>(v);
    if (static_cast<double>(stop) < v) ++stop;
  } else {
    stop = b >= -0.5f ? 0 : -1;
  }
  const std::int32_t x0 = std::max(start, 0);
  const std::int32_t x1 = std::min(stop, static_cast<std::int32_t>(width) - 1);
  if (x0 <= x1) sink(y, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1));
}

// Clips columns [a, b] to the width and hands the span on.
template <class Sink>
void emit(Sink& sink, std::uint32_t width, std::int64_t y, std::int64_t a, std::int64_t b) {
  a = std::max<std::int64_t>(a, 0);
  b = std::min<std::int64_t>(b, std::int64_t{width} - 1);
  if (a > b) return;
  sink(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
}

// Rounding of the wide-line corner offsets: half away from zero.
std::int32_t rd(double v) { return saturate_cast<std::int32_t>(v >= 0 ? std::ceil(v - 0.5) : -std::ceil(-0.5 - v)); }

}  // namespace

void bresenham_line(DrawTarget& target, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Ink ink) {
  const std::int64_t W = target.width();
  // Rows the target writes: all of them, or a view's.
  const std::int64_t row_lo = target.row_lo();
  const std::int64_t row_hi = target.row_hi();
  const std::int64_t dx = std::llabs(std::int64_t{x1} - x0);
  const std::int64_t dy = std::llabs(std::int64_t{y1} - y0);
  const std::int64_t sx = x1 < x0 ? -1 : 1;
  const std::int64_t sy = y1 < y0 ? -1 : 1;

  // The steps j in [0, n) whose coordinate c0 + s·j lies in [lo, hi).
  auto clip_steps = [](std::int64_t c0, std::int64_t s, std::int64_t n, std::int64_t lo, std::int64_t hi,
                       std::int64_t& first, std::int64_t& last) {
    first = std::max<std::int64_t>(s > 0 ? lo - c0 : c0 - (hi - 1), 0);
    last = std::min<std::int64_t>(s > 0 ? (hi - 1) - c0 : c0 - lo, n - 1);
  };

  if (W > 0 && row_lo < row_hi) {
    if (x0 == x1) {
      // Vertical: dy pixels from y0 toward y1 (the end point follows).
      if (x0 >= 0 && x0 < W) {
        std::int64_t first = 0, last = 0;
        clip_steps(y0, sy, dy, row_lo, row_hi, first, last);
        for (std::int64_t j = first; j <= last; ++j) {
          target.put_pixel(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0 + sy * j), ink);
        }
      }
    } else if (y0 == y1) {
      if (y0 >= row_lo && y0 < row_hi) {
        std::int64_t first = 0, last = 0;
        clip_steps(x0, sx, dx, 0, W, first, last);
        if (first <= last) {
          const std::int64_t a = x0 + sx * first;
          const std::int64_t b = x0 + sx * last;
          target.put_span(static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(std::min(a, b)),
                          static_cast<std::uint32_t>(std::max(a, b)), ink);
        }
      }
    } else {
      // Major axis: the one with the larger difference (y on ties). Step j
      // paints (major0 + s·j, minor0 + t·m_j), where m_j, the number of
      // minor steps taken before step j, is floor((2·dm·j + dM) / (2·dM)):
      // the error term e starts at 2·dm − dM, and each step that finds
      // e >= 0 moves the minor coordinate. The steps are clipped on the
      // major axis, and the walk enters the minor axis's range at the first
      // step whose m_j reaches it, so a line far outside the target (or a
      // view's rows) costs nothing.
      const bool x_major = dy < dx;
      const std::int64_t dM = x_major ? dx : dy;
      const std::int64_t dm = x_major ? dy : dx;
      const std::int64_t M0 = x_major ? x0 : y0;
      const std::int64_t m0 = x_major ? y0 : x0;
      const std::int64_t sM = x_major ? sx : sy;
      const std::int64_t sm = x_major ? sy : sx;
      const std::int64_t loM = x_major ? 0 : row_lo;
      const std::int64_t hiM = x_major ? W : row_hi;
      const std::int64_t lom = x_major ? row_lo : 0;
      const std::int64_t him = x_major ? row_hi : W;
      std::int64_t first = 0, last = 0;
      clip_steps(M0, sM, dM, loM, hiM, first, last);
      using I128 = __int128;
      // The minor steps k that bring the minor coordinate into its range:
      // m_j >= k from the step j = ceil((2k − 1)·dM / (2·dm)) on.
      const std::int64_t k = sm > 0 ? lom - m0 : m0 - (him - 1);
      if (k > 0 && first <= last) {
        const I128 num = (I128{2} * k - 1) * dM;
        const I128 den = I128{2} * dm;
        const I128 entry = (num + den - 1) / den;
        if (entry > last) {
          first = last + 1;
        } else {
          first = std::max(first, static_cast<std::int64_t>(entry));
        }
      }
      if (first <= last) {
        const I128 steps_before = (I128{2} * dm * first + dM) / (I128{2} * dM);
        std::int64_t m = m0 + sm * static_cast<std::int64_t>(steps_before);
        std::int64_t e = static_cast<std::int64_t>(I128{2} * dm * (first + 1) - dM - I128{2} * dM * steps_before);
        target.visit_row_writer(ink, [&](auto write, std::size_t bpp, std::uint8_t* data) {
          // Byte offsets of the pixel and of one step along each axis.
          const std::int64_t px = static_cast<std::int64_t>(bpp);
          const std::int64_t row = W * px;
          const std::int64_t stepM = sM * (x_major ? px : row);
          const std::int64_t stepm = sm * (x_major ? row : px);
          const std::int64_t M = M0 + sM * first;
          std::int64_t off = x_major ? (m * W + M) * px : (M * W + m) * px;
          for (std::int64_t j = first; j <= last; ++j) {
            if (m >= lom && m < him) {
              write(data + off);
            } else if ((sm > 0 && m >= him) || (sm < 0 && m < lom)) {
              break;  // the minor coordinate has left the range for good
            }
            if (e >= 0) {
              m += sm;
              off += stepm;
              e -= 2 * dM;
            }
            e += 2 * dm;
            off += stepM;
          }
        });
      }
    }
  }
  if (inside(target, x1, y1)) target.put_pixel(static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1), ink);
}

std::optional<std::array<Point, 4>> wide_line_corners(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                      std::int32_t y1, std::uint32_t width) {
  if (x0 == x1 && y0 == y1) return std::nullopt;
  const std::int64_t dx = std::int64_t{x1} - x0;
  const std::int64_t dy = std::int64_t{y1} - y0;
  const std::int64_t l2 = support::saturating_add(support::saturating_mul(dx, dx), support::saturating_mul(dy, dy));
  const double h = static_cast<double>(static_cast<std::uint32_t>(width - 1u)) * 0.5;
  const std::int32_t big = saturate_cast<std::int32_t>(std::floor(0.5 + h));
  const std::int32_t small = saturate_cast<std::int32_t>(std::ceil(h - 0.5));
  const double len = std::sqrt(static_cast<double>(l2));
  const double bn = big / len;
  const double sn = small / len;
  const std::int32_t sy = rd(sn * static_cast<double>(dy));
  const std::int32_t by = rd(bn * static_cast<double>(dy));
  const std::int32_t sx = rd(sn * static_cast<double>(dx));
  const std::int32_t bx = rd(bn * static_cast<double>(dx));
  return std::array<Point, 4>{Point{saturating_sub(x0, sy), saturating_add(y0, bx)}, Point{saturating_sub(x1, sy), saturating_add(y1, bx)},
                              Point{saturating_add(x1, by), saturating_sub(y1, sx)}, Point{saturating_add(x0, by), saturating_sub(y0, sx)}};
}

namespace {

// A side across a run of rows, in the terms of Edge::crossing.
struct Across {
  float y0;
  float slope;
  float x0;
  float at(float y) const { return (y - y0) * slope + x0; }
};

template <class Sink>
void scan_polygon(std::span<const Point> p, std::uint32_t width, std::uint32_t height, Sink& sink,
                  std::uint32_t row_lo, std::uint32_t row_hi) {
  const std::size_t n = p.size();
  if (n < 2) return;

  // Edges; a run of collinear horizontal sides becomes one edge.
  std::vector<Edge> edges;
  edges.reserve(n);
  edges.push_back(make_edge(p[0], p[1]));
  for (std::size_t i = 2; i < n; ++i) {
    const Point a = p[i - 1];
    const Point b = p[i];
    const Point before = p[i - 2];
    if (a.y == b.y && before.y == a.y && !edges.empty()) {
      if (before.x < a.x && a.x < b.x) {
        edges.back().xmax = b.x;
        continue;
      }
      if (b.x < a.x && a.x < before.x) {
        edges.back().xmin = b.x;
        continue;
      }
    }
    edges.push_back(make_edge(a, b));
  }
  if (!(p[n - 1] == p[0])) edges.push_back(make_edge(p[n - 1], p[0]));

  const std::int64_t W = width;
  const std::int64_t H = height;
  for (const Edge& e : edges) {
    if (e.horizontal() && e.ymin >= 0 && e.ymin < H) emit(sink, width, e.ymin, e.xmin, e.xmax);
  }

  std::int64_t ymin_all = std::numeric_limits<std::int64_t>::max();
  std::int64_t ymax_all = std::numeric_limits<std::int64_t>::min();
  std::vector<Edge> slanted;
  slanted.reserve(edges.size());
  for (const Edge& e : edges) {
    ymin_all = std::min<std::int64_t>(ymin_all, e.ymin);
    ymax_all = std::max<std::int64_t>(ymax_all, e.ymax);
    if (!e.horizontal()) slanted.push_back(e);
  }
  const std::int64_t first_row = std::max<std::int64_t>(ymin_all, row_lo);
  const std::int64_t end = std::min<std::int64_t>(H, ymax_all);
  const std::int64_t last_row = std::min<std::int64_t>({end, H - 1, std::int64_t{row_hi} - 1});

  // The rows where a side starts or ends go through the vertex rules; on
  // every other row each side across it crosses once, so between two such
  // rows the crossings come from a fixed list of sides (kept in side order,
  // as the full loop pushes them).
  std::vector<std::int32_t> events;
  events.reserve(slanted.size() * 2);
  for (const Edge& e : slanted) {
    events.push_back(e.ymin);
    events.push_back(e.ymax);
  }
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  auto next_event = std::lower_bound(events.begin(), events.end(), first_row);

  std::vector<float> xs;
  xs.reserve(slanted.size() * 2 + 2);
  std::vector<const Edge*> across;
  across.reserve(slanted.size());
  auto emit_row = [&](std::int64_t y) {
    if (xs.size() < 2) return;
    sort_crossings(xs);
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      const std::int32_t start = span_start(xs[i]);
      const std::int32_t stop = span_stop(xs[i + 1]);
      if (start < W && stop >= 0) emit(sink, width, y, start, stop);
    }
  };
  // Crossings between side ends from row numbers as floats where the target
  // allows (the same floats: row numbers are exact, the side terms converted
  // as Edge::crossing converts them).
  const bool single = width <= SINGLE_SCAN_MAX_WIDTH && last_row < SINGLE_SCAN_MAX_ROW;
  const float right = static_cast<float>(width) + 1.0f;
  std::vector<Across> sides;
  sides.reserve(slanted.size());
  std::vector<float> cs;
  cs.reserve(slanted.size());
  for (std::int64_t y = first_row; y <= last_row;) {
    if (next_event == events.end() || y < *next_event) {
      // Rows y .. (the next side end) - 1: the sides strictly across them.
      const std::int64_t stop = next_event == events.end() ? last_row : std::min<std::int64_t>(*next_event - 1, last_row);
      if (single) {
        // The sides are kept in the order of their crossings, which changes
        // only where sides cross: each row's crossings come out nearly
        // sorted, and sorted they are the row's crossings in order whatever
        // order the sides had.
        sides.clear();
        for (const Edge& e : slanted) {
          if (e.ymin < y && y < e.ymax) {
            sides.push_back({static_cast<float>(e.y0), e.slope, static_cast<float>(e.x0)});
          }
        }
        const std::size_t m = sides.size();
        cs.resize(m);
        for (; y <= stop; ++y) {
          const float fy = static_cast<float>(y);
          const auto row = static_cast<std::uint32_t>(y);
          if (m == 2) {
            float a = sides[0].at(fy);
            float b = sides[1].at(fy);
            if (a > b) std::swap(a, b);
            emit_single(sink, width, right, row, a, b);
            continue;
          }
          for (std::size_t k = 0; k < m; ++k) cs[k] = sides[k].at(fy);
          for (std::size_t i = 1; i < m; ++i) {
            if (!(cs[i] < cs[i - 1])) continue;
            const float v = cs[i];
            const Across side = sides[i];
            std::size_t j = i;
            for (; j > 0 && cs[j - 1] > v; --j) {
              cs[j] = cs[j - 1];
              sides[j] = sides[j - 1];
            }
            cs[j] = v;
            sides[j] = side;
          }
          for (std::size_t i = 0; i + 1 < m; i += 2) emit_single(sink, width, right, row, cs[i], cs[i + 1]);
        }
        continue;
      }
      across.clear();
      for (const Edge& e : slanted) {
        if (e.ymin < y && y < e.ymax) across.push_back(&e);
      }
      if (across.size() == 2) {
        // One span a row: the two crossings in order (what the sort gives).
        const Edge& e0 = *across[0];
        const Edge& e1 = *across[1];
        for (; y <= stop; ++y) {
          float a = e0.crossing(y);
          float b = e1.crossing(y);
          if (a > b) std::swap(a, b);
          const std::int32_t start = span_start(a);
          const std::int32_t stop_x = span_stop(b);
          if (start < W && stop_x >= 0) emit(sink, width, y, start, stop_x);
        }
        continue;
      }
      for (; y <= stop; ++y) {
        xs.clear();
        for (const Edge* e : across) xs.push_back(e->crossing(y));
        emit_row(y);
      }
      continue;
    }
    ++next_event;
    xs.clear();
    for (std::size_t k = 0; k < slanted.size(); ++k) {
      const Edge& e = slanted[k];
      if (y < e.ymin || y > e.ymax) continue;
      float x = e.crossing(y);
      if (y < end && y == e.ymax) {
        xs.push_back(x);
        xs.push_back(x);
        continue;
      }
      if ((y == e.ymax || y == e.ymin) && e.slope != 0.0f && k != 0) {
        // A vertex shared with an earlier edge: keep the crossing on the
        // side the neighbouring rows show.
        for (std::size_t j = 0; j < k; ++j) {
          const Edge& o = slanted[j];
          if (!(o.ymin == y || o.ymax == y) || o.slope == 0.0f) continue;
          if (std::round(o.crossing(y)) != std::round(x)) continue;
          const std::int64_t row = y == e.ymax ? y - 1 : y + 1;
          if (row < o.ymin || row > o.ymax) continue;
          const float xa = e.crossing_from_start(row);
          const float xb = o.crossing_from_start(row);
          if (x - xa > 1.0f && x - xb > 1.0f) {
            x = std::round(std::max(xa, xb)) + 1.0f;
          } else if (xa - x > 1.0f && xb - x > 1.0f) {
            x = std::round(std::min(xa, xb)) - 1.0f;
          }
          break;
        }
      }
      xs.push_back(x);
    }
    emit_row(y);
    ++y;
  }
}

}  // namespace

void fill_polygon_spans(std::span<const Point> p, std::uint32_t width, std::uint32_t height, SpanSink sink,
                        std::uint32_t row_lo, std::uint32_t row_hi) {
  scan_polygon(p, width, height, sink, row_lo, row_hi);
}

void fill_polygon(std::span<const Point> points, DrawTarget& target, Ink ink) {
  auto paint = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) { target.put_span(y, x0, x1, ink); };
  scan_polygon(points, target.width(), target.height(), paint, target.row_lo(), target.row_hi());
}

void DrawTarget::line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Ink ink, std::uint32_t width) {
  if (width < 2) {
    bresenham_line(*this, x0, y0, x1, y1, ink);
    return;
  }
  const auto corners = wide_line_corners(x0, y0, x1, y1, width);
  if (!corners) {
    if (inside(*this, x0, y0)) put_pixel(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), ink);
    return;
  }
  fill_polygon(*corners, *this, ink);
}

void DrawTarget::polygon(std::span<const Point> points, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  const std::size_t n = points.size();
  if (n == 0) return;
  if (fill) fill_polygon(points, *this, *fill);
  if (!outline_drawn(fill, outline, width)) return;
  if (width == 1) {
    for (std::size_t i = 1; i <= n; ++i) {
      const Point a = points[i - 1];
      const Point b = points[i % n];
      bresenham_line(*this, a.x, a.y, b.x, b.y, *outline);
    }
    return;
  }

  // Wide outline: wide lines along the sides, kept to the pixels the fill
  // of the same points covers. The fill covers only the rows of the points'
  // y range, so the mask holds those rows alone.
  if (n < 2 || empty()) return;
  std::int64_t ylo = points[0].y, yhi = points[0].y;
  for (const Point& q : points) {
    ylo = std::min<std::int64_t>(ylo, q.y);
    yhi = std::max<std::int64_t>(yhi, q.y);
  }
  ylo = std::max<std::int64_t>(ylo, 0);
  yhi = std::min<std::int64_t>(yhi, std::int64_t{height_} - 1);
  if (ylo > yhi) return;
  const std::size_t W = width_;
  std::vector<std::uint8_t> mask(W * static_cast<std::size_t>(yhi - ylo + 1), 0);
  auto mask_at = [&](std::uint32_t y, std::uint32_t x) -> std::uint8_t& {
    return mask[(std::size_t{y} - static_cast<std::size_t>(ylo)) * W + x];
  };
  // In a row view, mask rows outside the view stay empty: nothing is
  // written there anyway.
  fill_polygon_spans(
      points, width_, height_,
      [&](std::uint32_t y, std::uint32_t a, std::uint32_t b) {
        std::fill_n(&mask_at(y, a), std::size_t{b} - a + 1, std::uint8_t{1});
      },
      row_lo_, row_hi_);
  auto masked = [&](std::int64_t y, std::int64_t x) { return y >= ylo && y <= yhi && mask_at(y, x) != 0; };
  const std::uint32_t band =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{width} * 2 - 1, 0xFFFFFFFFu));
  const Ink ink = *outline;
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = points[i];
    const Point b = points[(i + 1) % n];
    const auto corners = wide_line_corners(a.x, a.y, b.x, b.y, band);
    if (!corners) {
      if (inside(*this, a.x, a.y) && masked(a.y, a.x)) {
        put_pixel(static_cast<std::uint32_t>(a.x), static_cast<std::uint32_t>(a.y), ink);
      }
      continue;
    }
    fill_polygon_spans(
        *corners, width_, height_,
        [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
          if (y < ylo || y > yhi) return;
          for (std::uint32_t x = x0; x <= x1; ++x) {
            if (mask_at(y, x) != 0) put_pixel(x, y, ink);
          }
        },
        row_lo_, row_hi_);
  }
}

}  // namespace mavrel::compute::pool_cpu::draw
