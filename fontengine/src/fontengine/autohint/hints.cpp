// Loading the auto-hinter's per-glyph record: points, contours, the outline's
// orientation and the direction of the outline through every point, with the
// weak points (inside straight runs, on near-straight curves, control points)
// marked.
#include "fontengine/autohint/hints.hpp"

#include <algorithm>
#include <cstdlib>

namespace mavrel::fontengine {

namespace {

// Builds the auto-hinter's working record of a glyph from its font-unit outline and the scaled
// copy of it. GlyphHints::load copies the points, links each contour into a ring and takes the
// orientation from the signed area. It then sets directions with hint_direction, measured over
// runs long enough to drown tiny steps, and marks as weak the points that strong-point alignment
// should pass over. The passes share u and v as links between run anchors, so their order matters,
// and the links last only until segment detection reuses both fields.
std::int16_t clamp16(std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

// A length estimate: max + 3/8 min.
std::int64_t approx_len(std::int64_t dx, std::int64_t dy) {
  dx = std::abs(dx);
  dy = std::abs(dy);
  return dx > dy ? dx + ((3 * dy) >> 3) : dy + ((3 * dx) >> 3);
}

bool strictly_between(std::int32_t a, std::int32_t p, std::int32_t b) { return (a < p && p < b) || (b < p && p < a); }

}  // namespace

// The comparisons are strict: a step (1, 15) is Up, (1, 14) is None, and so is a zero step.
std::int8_t hint_direction(std::int64_t dx, std::int64_t dy) {
  const std::int64_t ax = std::abs(dx), ay = std::abs(dy);
  if (14 * ax < ay) return dy > 0 ? hint_dir::Up : hint_dir::Down;
  if (14 * ay < ax) return dx > 0 ? hint_dir::Right : hint_dir::Left;
  return hint_dir::None;
}

void GlyphHints::load(const HintSource& outline, std::span<const OutlinePoint> scaled,
                      std::span<const std::uint8_t> scaled_tags, std::int32_t upem, std::int32_t shift) {
  points.clear();
  contours.clear();
  contour_y_min.clear();
  contour_y_max.clear();
  for (AxisHints& a : axes) {
    a.segments.clear();
    a.edges.clear();
  }
  reversed = 0;
  units_per_em = upem;
  // Points present in just one of the two outlines are dropped, so i indexes both spans.
  const std::size_t n = std::min(outline.points.size(), scaled.size());
  points.reserve(n + 2);
  contours.reserve(outline.contour_ends.size());
  for (std::size_t i = 0; i < n; ++i) {
    HintPoint p;
    p.ox = p.x = scaled[i].x;
    p.oy = p.y = scaled[i].y;
    p.fx = clamp16(std::int64_t{outline.points[i].x} - shift);
    p.fy = clamp16(outline.points[i].y);
    // Bit 0 of the tag means on the curve; where scaled_tags is too short, the point's own `kind`
    // stands in.
    const std::uint8_t tag = i < scaled_tags.size() ? scaled_tags[i] : scaled[i].kind;
    if (tag & 1) {
      p.flags = 0;
    } else if (!outline.cubic) {
      p.flags = hint_point_flag::Conic;
    } else {
      p.flags = (outline.points[i].flag & 3) == 2 ? hint_point_flag::Cubic : hint_point_flag::Conic;
    }
    points.push_back(p);
  }
  if (points.empty()) return;

  // Contours, linked circularly.
  std::size_t start = 0;
  for (std::uint16_t end_raw : outline.contour_ends) {
    const std::size_t end = end_raw;
    // An end before its start, or a start past the points, stops the loop; contours found so far
    // stay.
    if (start >= n || end < start) break;
    const std::size_t last = std::min(end, n - 1);
    contours.push_back(static_cast<std::uint32_t>(start));
    for (std::size_t i = start; i <= last; ++i) {
      points[i].next = static_cast<std::uint32_t>(i == last ? start : i + 1);
      points[i].prev = static_cast<std::uint32_t>(i == start ? last : i - 1);
    }
    start = last + 1;
  }
  // Points past the last contour end form no contour: link them to themselves.
  for (std::size_t i = start; i < n; ++i) points[i].next = points[i].prev = static_cast<std::uint32_t>(i);
  const std::size_t covered = start;

  // Orientation.
  std::int64_t area = 0;
  // The shoelace sum gives twice the signed area. The square (0,0), (0,1), (1,1), (1,0), clockwise
  // with y up, gives -2, so reversed becomes 1.
  for (std::size_t i = 0; i < covered; ++i) {
    const HintPoint& p = points[i];
    const HintPoint& q = points[p.next];
    area += std::int64_t{p.fx} * q.fy - std::int64_t{p.fy} * q.fx;
  }
  reversed = area < 0 ? 1 : 0;
  contour_y_min.assign(contours.size(), 0);
  contour_y_max.assign(contours.size(), 0);
  for (std::size_t c = 0; c < contours.size(); ++c) {
    std::int32_t lo = 0x7FFFFFFF, hi = static_cast<std::int32_t>(0x80000000u);
    for (std::uint32_t i = contours[c]; i <= contour_last(c); ++i) {
      lo = std::min<std::int32_t>(lo, points[i].fy);
      hi = std::max<std::int32_t>(hi, points[i].fy);
    }
    contour_y_min[c] = lo;
    contour_y_max[c] = hi;
  }

  // Raw directions.
  for (HintPoint& p : points) {
    const HintPoint& pv = points[p.prev];
    const HintPoint& nx = points[p.next];
    p.in_dir = hint_direction(std::int64_t{p.fx} - pv.fx, std::int64_t{p.fy} - pv.fy);
    p.out_dir = hint_direction(std::int64_t{nx.fx} - p.fx, std::int64_t{nx.fy} - p.fy);
  }
  for (HintPoint& p : points) p.u = p.v = 0;

  // Direction runs between anchor points at least `near` font units apart.
  // u holds the index of a point's next anchor, v that of its previous one.
  const std::int64_t near = std::int64_t{upem} * 20 / 2048;
  for (std::size_t c = 0; c < contours.size(); ++c) {
    const std::uint32_t first = contours[c];
    std::uint32_t begin = first;
    // Step back from the first point to one reached by a long step, so that a cluster of short
    // steps is not split where the array happens to begin. With 2048 units near is 20 and a step
    // of 39 is long enough; a contour of short steps ends back at first.
    for (;;) {
      const HintPoint& b = points[begin];
      const HintPoint& pv = points[b.prev];
      const std::int64_t step = std::abs(std::int64_t{b.fx} - pv.fx) + std::abs(std::int64_t{b.fy} - pv.fy);
      if (step >= 2 * near - 1) break;
      begin = b.prev;
      if (begin == first) break;
    }
    std::uint32_t g = begin;
    for (;;) {
      std::int64_t dx = 0, dy = 0;
      std::uint32_t q = g;
      // Sum steps until they reach near. Steps (12,0), (6,0), (5,0) with near 20 sum to 12, 18,
      // 23: the first two points reached turn weak and the third is the next anchor.
      for (;;) {
        const std::uint32_t nq = points[q].next;
        dx += std::int64_t{points[nq].fx} - points[q].fx;
        dy += std::int64_t{points[nq].fy} - points[q].fy;
        q = nq;
        if (q == begin || std::abs(dx) + std::abs(dy) >= near) break;
        points[q].flags |= hint_point_flag::Weak;
      }
      const std::int8_t dir = hint_direction(dx, dy);
      points[g].u = static_cast<std::int32_t>(q);
      points[q].v = static_cast<std::int32_t>(g);
      points[g].out_dir = dir;
      points[q].in_dir = dir;
      // Points inside the run take its direction on both sides, hiding their own small steps.
      for (std::uint32_t k = points[g].next; k != q; k = points[k].next) points[k].in_dir = points[k].out_dir = dir;
      g = q;
      if (g == begin) break;
    }
  }

  const auto last_index = static_cast<std::int32_t>(points.size() - 1);
  auto anchor = [&](std::int32_t i) { return static_cast<std::uint32_t>(std::clamp(i, 0, last_index)); };

  // Points on diagonals between their anchors.
  for (std::size_t c = 0; c < contours.size(); ++c) {
    for (std::uint32_t i = contours[c]; i <= contour_last(c); ++i) {
      HintPoint& p = points[i];
      if ((p.flags & hint_point_flag::Weak) || p.in_dir != 0 || p.out_dir != 0) continue;
      const std::uint32_t pa = anchor(p.v), na = anchor(p.u);
      // A point level with one of its anchors on either axis, or outside their span, is left to
      // the next pass.
      if (strictly_between(points[pa].fx, p.fx, points[na].fx) && strictly_between(points[pa].fy, p.fy, points[na].fy)) {
        p.flags |= hint_point_flag::Weak;
        // Takes p out of the anchor chain, so its two neighbours are measured against each other
        // from here on.
        points[pa].u = static_cast<std::int32_t>(na);
        points[na].v = static_cast<std::int32_t>(pa);
      }
    }
  }

  // The remaining points.
  for (std::size_t c = 0; c < contours.size(); ++c) {
    for (std::uint32_t i = contours[c]; i <= contour_last(c); ++i) {
      HintPoint& p = points[i];
      if (p.flags & hint_point_flag::Weak) continue;
      if (p.flags & hint_point_flag::Control) {
        p.flags |= hint_point_flag::Weak;
      } else if (p.in_dir != p.out_dir) {
        // Opposite directions mean the outline turns back on itself here. Any other change of
        // direction is a corner and stays strong.
        if (p.in_dir == -p.out_dir) p.flags |= hint_point_flag::Weak;
      } else if (p.in_dir != 0) {
        p.flags |= hint_point_flag::Weak;
      } else {
        const std::uint32_t pa = anchor(p.v), na = anchor(p.u);
        const HintPoint& a = points[pa];
        const HintPoint& b = points[na];
        const std::int64_t l_in = approx_len(std::int64_t{p.fx} - a.fx, std::int64_t{p.fy} - a.fy);
        const std::int64_t l_out = approx_len(std::int64_t{b.fx} - p.fx, std::int64_t{b.fy} - p.fy);
        const std::int64_t l_ab = approx_len(std::int64_t{b.fx} - a.fx, std::int64_t{b.fy} - a.fy);
        // The corner counts as flat when the detour over p is under 1/16 of the direct way. For
        // a=(0,0), p=(100,20), b=(200,10) the lengths are 107, 103 and 203: 7 < 12, so p turns
        // weak. Coinciding anchors give 0 on the right and leave p strong.
        if (l_out + l_in - l_ab < l_ab / 16) {
          p.flags |= hint_point_flag::Weak;
          points[pa].u = static_cast<std::int32_t>(na);
          points[na].v = static_cast<std::int32_t>(pa);
        }
      }
    }
  }
}

}  // namespace mavrel::fontengine
