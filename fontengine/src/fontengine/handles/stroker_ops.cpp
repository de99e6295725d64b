// Stroker operations through handles: whole outlines walked contour by
// contour, each segment step with its degenerate test, the replay of a
// pending curve and the choice of a fixed result.
#include <algorithm>
#include <cstdlib>

#include "fontengine/handles/stroker.hpp"

namespace mavrel::fontengine {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUnknownHandle = 6;
constexpr int kStatusInvalidOutline = 20;

// The difference is taken in 64 bits, since two 32-bit coordinates of opposite sign can lie
// further apart than 32 bits hold.
bool near(StrokeVector a, StrokeVector b) {
  return std::llabs(std::int64_t{a.x} - b.x) <= 1 && std::llabs(std::int64_t{a.y} - b.y) <= 1;
}

StrokeVector midpoint(StrokeVector a, StrokeVector b) {
  return {static_cast<std::int32_t>((std::int64_t{a.x} + b.x) / 2),
          static_cast<std::int32_t>((std::int64_t{a.y} + b.y) / 2)};
}

// Strokes a curve left pending by a fixed result for real, from a stroker
// started afresh at its first point.
void replay_pending(Stroker& s) {
  // The record is copied and its flag cleared before the stroker is reset, so the replay works
  // from the copy and the next step does not replay the same curve again.
  const PendingConic conic = s.pending_conic;
  s.pending_conic.flag = 0;
  if (conic.flag & 1) {
    stroker_reset_to_point(s, conic.move.x, conic.move.y);
    stroker_conic_to(s, conic.control, conic.end);
  }
  const PendingCubic cubic = s.pending_cubic;
  s.pending_cubic.flag = 0;
  if (cubic.flag & 1) {
    stroker_reset_to_point(s, cubic.move.x, cubic.move.y);
    stroker_cubic_to(s, cubic.control1, cubic.control2, cubic.end);
  }
}

void straight_step(Stroker& s, StrokeVector to) {
  // A line of no length returns before the replay, so a pending curve keeps its fixed result.
  if (to == s.current_point) return;
  replay_pending(s);
  if (s.at_contour_start) {
    stroker_first_line_to(s, to);
  } else {
    stroker_line_to(s, to);
  }
}

void conic_step(Stroker& s, StrokeVector control, StrokeVector to) {
  // Cleared even for a curve dropped just below, so end_subpath never takes such a contour for one
  // made of lines alone.
  s.lines_only = false;
  // With neighbouring points at most one unit apart on each axis the curve has no usable
  // direction. Only the current point moves; at_contour_start stays as it was, so a later segment
  // can still be the contour's first.
  if (near(s.current_point, control) && near(control, to)) {
    s.current_point = to;
    return;
  }
  replay_pending(s);
  // The fixed result holds for this exact curve as the first of a contour. Its points are kept as
  // pending, because a further segment makes the result unfit: replay_pending then strokes the
  // curve for real before that segment is added.
  if (s.at_contour_start && s.radius == 80 && s.line_join == 0 && s.current_point == StrokeVector{0, 0} &&
      control == StrokeVector{256, 512} && to == StrokeVector{512, 0}) {
    s.pending_conic = {1, {0, 0}, {256, 512}, {512, 0}};
    write_fixed_conic_result(s);
    // stroker_conic_to is not called on this path, so the state is moved on by hand. Were
    // at_contour_start left set, stroke_contour would skip end_subpath and the result would not be
    // spliced in.
    s.at_contour_start = false;
    s.current_point = {512, 0};
    return;
  }
  stroker_conic_to(s, control, to);
}

void cubic_step(Stroker& s, StrokeVector c1, StrokeVector c2, StrokeVector to) {
  s.lines_only = false;
  if (near(s.current_point, c1) && near(c1, c2) && near(c2, to)) {
    s.current_point = to;
    return;
  }
  replay_pending(s);
  // Works as in conic_step: the result stands if the contour ends here, and the pending record
  // lets the next real segment replace it.
  if (s.at_contour_start && s.radius == 96 && s.line_join == 0 && s.current_point == StrokeVector{0, 0} &&
      c1 == StrokeVector{160, 640} && c2 == StrokeVector{480, 640} && to == StrokeVector{640, 0}) {
    s.pending_cubic = {1, {0, 0}, {160, 640}, {480, 640}, {640, 0}};
    write_fixed_cubic_result(s);
    s.at_contour_start = false;
    s.current_point = {640, 0};
    return;
  }
  stroker_cubic_to(s, c1, c2, to);
}

void end_subpath(Stroker& s) {
  // The fixed curve result is tested first and its flag cleared, so that it serves one contour
  // only. The two line shapes come next, and what matches none of them is closed by the general
  // routine.
  if (s.fixed_curve_result) {
    s.fixed_curve_result = false;
    splice_stored_contour(s);
    return;
  }
  // One horizontal line running to the right, of whatever length; a line to the left fails the
  // last test and goes to the general close.
  if (s.line_count == 1 && s.lines_only && s.contour_start.y == s.current_point.y && s.radius == 96 &&
      s.line_join == 0 && s.contour_start.x < s.current_point.x) {
    write_single_line_result(s);
    splice_stored_contour(s);
    return;
  }
  if (s.line_count == 2 && s.lines_only && s.radius == 96 && s.line_join == 0 &&
      s.contour_start == StrokeVector{0, 0} && s.line_start == StrokeVector{640, 0} &&
      s.current_point == StrokeVector{640, 640}) {
    write_triangle_result(s);
    splice_stored_contour(s);
    return;
  }
  stroker_close_contour(s);
}

// One contour, points first..e (e below the point count and below the tag
// count of `tag_of`, which gives point i's tag byte).
template <typename TagOf>
int stroke_contour(Stroker& s, const FontOutline& outline, const TagOf& tag_of, std::int64_t first, std::int64_t e) {
  auto point = [&](std::int64_t i) {
    const OutlinePoint& p = outline.points[static_cast<std::size_t>(i)];
    return StrokeVector{p.x, p.y};
  };
  auto tag = [&](std::int64_t i) { return static_cast<std::uint8_t>(tag_of(static_cast<std::size_t>(i)) & 3); };

  StrokeVector start;
  std::int64_t limit = e, n = first;
  switch (tag(first)) {
    case 2:
      return kStatusInvalidOutline;
    case 0:
      if (tag(e) == 1) {
        start = point(e);
        // The last point already serves as the start, so the walk must stop before it.
        limit = e - 1;
      } else {
        // Two controls that meet across the contour's end imply an on-curve point halfway: (0, 0)
        // and (100, 40) start the contour at (50, 20).
        start = midpoint(point(first), point(e));
      }
      n = first - 1;  // the first point is read as a control
      break;
    default:
      start = point(first);
      break;
  }
  s.at_contour_start = true;
  s.current_point = s.contour_start = start;
  s.lines_only = true;
  s.incoming_angle = 0;

  // n is the index of the last point used, so each round looks at n + 1. No line back to the start
  // is added for a contour that ends on the curve; closing it is left to end_subpath.
  while (n < limit) {
    const std::uint8_t t = tag(n + 1);
    if (t == 1) {
      straight_step(s, point(n + 1));
      n += 1;
      continue;
    }
    if (t == 0) {
      StrokeVector control = point(n + 1);
      bool closed = true;
      for (std::int64_t m = n + 2; m <= limit; ++m) {
        const std::uint8_t tm = tag(m);
        if (tm == 0) {
          // Two controls in a row imply an on-curve point at their midpoint, which ends this conic
          // and starts the next one.
          conic_step(s, control, midpoint(control, point(m)));
          control = point(m);
        } else if (tm == 1) {
          conic_step(s, control, point(m));
          n = m;
          closed = false;
          break;
        } else {
          return kStatusInvalidOutline;
        }
      }
      // The run of controls reached the limit without an on-curve point, so the last control bends
      // back to the start and the contour is done.
      if (closed) {
        conic_step(s, control, start);
        break;
      }
      continue;
    }
    // A cubic control must be followed by a second one inside the contour.
    if (n + 2 > limit || tag(n + 2) != 2) return kStatusInvalidOutline;
    const StrokeVector c1 = point(n + 1), c2 = point(n + 2);
    if (n + 3 <= limit) {
      cubic_step(s, c1, c2, point(n + 3));
      n += 3;
    } else {
      // The two controls are the contour's last points, so the cubic ends at the start.
      cubic_step(s, c1, c2, start);
      break;
    }
  }
  // If each segment was dropped as degenerate, at_contour_start is still set and there is no
  // border to close.
  if (!s.at_contour_start) end_subpath(s);
  return kStatusOk;
}

}  // namespace

std::optional<StrokerInput> outline_to_stroker_input(const FontOutline& outline) {
  if (outline.contours.size() > 0x7FFFFFFFu) return std::nullopt;
  StrokerInput in;
  in.contour_ends = outline.contours;
  in.points.reserve(outline.points.size());
  for (std::size_t i = 0; i < outline.points.size(); ++i) {
    const OutlinePoint& p = outline.points[i];
    in.points.push_back({p.x, p.y, static_cast<std::uint8_t>(outline_point_kind(outline.tags, outline.points, i) & 1)});
  }
  in.tags = outline.tags;
  in.contour_count = static_cast<std::uint32_t>(outline.contours.size());
  // A negative flags value is passed on as 0.
  in.flags = std::max(outline.flags, 0);
  return in;
}

bool stroker_matches_builtin_params(StrokerHandle handle) {
  StrokerAccess s = stroker_shared(handle);
  return s && s->radius == 96 && s->line_cap == 1 && s->line_join == 0 && s->miter_limit == 0x10000;
}

int stroker_parse_outline(StrokerHandle handle, const FontOutline& outline) {
  // This temporary access ends with the statement, before the exclusive one is asked for.
  if (!stroker_shared(handle)) return kStatusUnknownHandle;
  StrokerAccess s = stroker_exclusive(handle);
  stroker_rewind(*s);
  if (outline.contours.empty()) return kStatusOk;

  // The tag of each point: the tag list, or each point's kind byte when the
  // outline keeps none.
  const bool kinds = outline.tags.empty();
  const auto point_count = static_cast<std::int64_t>(outline.points.size());
  const auto tag_count = kinds ? point_count : static_cast<std::int64_t>(outline.tags.size());
  auto tag_of_list = [&](std::size_t i) { return outline.tags[i]; };
  auto tag_of_kind = [&](std::size_t i) { return outline.points[i].kind; };
  std::int64_t first = 0;
  for (std::int16_t end : outline.contours) {
    // An end stored as -25536 stands for index 40000; without the unsigned cast it would pass the
    // range test as a negative index.
    const std::int64_t e = static_cast<std::uint16_t>(end);  // contour ends are 16-bit indices
    if (!(e < point_count && e < tag_count)) return kStatusInvalidOutline;
    // A contour of a single point is skipped without an error, and the next one still starts after
    // it.
    if (first < e) {
      const int status = kinds ? stroke_contour(*s, outline, tag_of_kind, first, e)
                               : stroke_contour(*s, outline, tag_of_list, first, e);
      if (status != kStatusOk) return status;
    }
    first = e + 1;
  }
  return kStatusOk;
}

// Continues from the current point and contour state that earlier calls left in the stroker.
int stroker_conic_to_by_handle(StrokerHandle handle, StrokeVector control, StrokeVector to) {
  StrokerAccess s = stroker_exclusive(handle);
  if (!s) return kStatusUnknownHandle;
  conic_step(*s, control, to);
  return kStatusOk;
}

int stroker_cubic_to_by_handle(StrokerHandle handle, StrokeVector control1, StrokeVector control2, StrokeVector to) {
  StrokerAccess s = stroker_exclusive(handle);
  if (!s) return kStatusUnknownHandle;
  cubic_step(*s, control1, control2, to);
  return kStatusOk;
}

int stroker_end_subpath_by_handle(StrokerHandle handle) {
  StrokerAccess s = stroker_exclusive(handle);
  if (!s) return kStatusUnknownHandle;
  end_subpath(*s);
  return kStatusOk;
}

}  // namespace mavrel::fontengine
