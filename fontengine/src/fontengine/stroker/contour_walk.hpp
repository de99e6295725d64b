#pragma once
// The walk of one contour of an outline by its points' tags, as the stroker
// reads it: the start point (a contour that starts with a conic control
// starts at its last point when that is on-curve, else at the midpoint of its
// first and last points), the straight, conic and cubic segments with the
// on-curve points implied between two conic controls, and the tag errors. The
// sequential stroker strokes the segments as they come; the planner records
// them.
#include <cstdint>

#include "fontengine/stroker/stroker.hpp"
#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

inline constexpr int kWalkOk = 0;
inline constexpr int kWalkInvalidOutline = 20;

inline StrokeVector contour_midpoint(StrokeVector a, StrokeVector b) {
  return {static_cast<std::int32_t>((std::int64_t{a.x} + b.x) / 2),
          static_cast<std::int32_t>((std::int64_t{a.y} + b.y) / 2)};
}

// Walks points first..e (e below the point count and below the tag count of
// `tag_of`, which gives point i's tag byte), calling steps.begin(start) once,
// then steps.line(to), steps.conic(control, to) and steps.cubic(control1,
// control2, to) segment by segment. Returns kWalkInvalidOutline at a tag
// error (the segments before it were given), else kWalkOk.
template <typename TagOf, typename Steps>
int walk_contour(const FontOutline& outline, const TagOf& tag_of, std::int64_t first, std::int64_t e, Steps& steps) {
  auto point = [&](std::int64_t i) {
    const OutlinePoint& p = outline.points[static_cast<std::size_t>(i)];
    return StrokeVector{p.x, p.y};
  };
  auto tag = [&](std::int64_t i) { return static_cast<std::uint8_t>(tag_of(static_cast<std::size_t>(i)) & 3); };

  StrokeVector start;
  std::int64_t limit = e, n = first;
  switch (tag(first)) {
    case 2:
      return kWalkInvalidOutline;
    case 0:
      if (tag(e) == 1) {
        start = point(e);
        limit = e - 1;
      } else {
        start = contour_midpoint(point(first), point(e));
      }
      n = first - 1;  // the first point is read as a control
      break;
    default:
      start = point(first);
      break;
  }
  steps.begin(start);

  while (n < limit) {
    const std::uint8_t t = tag(n + 1);
    if (t == 1) {
      steps.line(point(n + 1));
      n += 1;
      continue;
    }
    if (t == 0) {
      StrokeVector control = point(n + 1);
      bool closed = true;
      for (std::int64_t m = n + 2; m <= limit; ++m) {
        const std::uint8_t tm = tag(m);
        if (tm == 0) {
          steps.conic(control, contour_midpoint(control, point(m)));
          control = point(m);
        } else if (tm == 1) {
          steps.conic(control, point(m));
          n = m;
          closed = false;
          break;
        } else {
          return kWalkInvalidOutline;
        }
      }
      if (closed) {
        steps.conic(control, start);
        break;
      }
      continue;
    }
    // A cubic control must be followed by a second one inside the contour.
    if (n + 2 > limit || tag(n + 2) != 2) return kWalkInvalidOutline;
    const StrokeVector c1 = point(n + 1), c2 = point(n + 2);
    if (n + 3 <= limit) {
      steps.cubic(c1, c2, point(n + 3));
      n += 3;
    } else {
      steps.cubic(c1, c2, start);
      break;
    }
  }
  return kWalkOk;
}

// Calls body(first, e, tag_of) for each contour of a nonempty outline, in
// order, with the tag reader of the outline (its tag list, or its points'
// kind bytes when it keeps none), skipping contours of one point; returns
// the first nonzero result of body, or kWalkInvalidOutline for a contour end
// past the points or tags.
template <typename Body>
int for_each_contour(const FontOutline& outline, const Body& body) {
  const bool kinds = outline.tags.empty();
  const auto point_count = static_cast<std::int64_t>(outline.points.size());
  const auto tag_count = kinds ? point_count : static_cast<std::int64_t>(outline.tags.size());
  auto tag_of_list = [&](std::size_t i) { return outline.tags[i]; };
  auto tag_of_kind = [&](std::size_t i) { return outline.points[i].kind; };
  std::int64_t first = 0;
  for (std::int16_t end : outline.contours) {
    const std::int64_t e = static_cast<std::uint16_t>(end);  // contour ends are 16-bit indices
    if (!(e < point_count && e < tag_count)) return kWalkInvalidOutline;
    if (first < e) {
      const int status = kinds ? body(first, e, tag_of_kind) : body(first, e, tag_of_list);
      if (status != kWalkOk) return status;
    }
    first = e + 1;
  }
  return kWalkOk;
}

}  // namespace mavrel::fontengine
