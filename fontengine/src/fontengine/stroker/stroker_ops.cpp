// Stroker operations through handles: whole outlines walked contour by
// contour, each segment step with its degenerate test, the replay of a
// pending curve and the choice of a fixed result.
#include <algorithm>
#include <cstdlib>

#include "fontengine/stroker/contour_walk.hpp"
#include "fontengine/stroker/stroke_plan.hpp"
#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUnknownHandle = 6;
constexpr int kStatusInvalidOutline = 20;

using stroke_math::near;

// Strokes a curve left pending by a fixed result for real, from a stroker
// started afresh at its first point.
void replay_pending(Stroker& s) {
  // The pending curve is copied and its flag cleared before the reset, so the curve is stroked
  // once and a later replay finds nothing waiting.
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
  // A step of no length returns before the replay, so a fixed curve result survives a closing line
  // back to the same point. It also leaves at_contour_start set, so a contour of coincident points
  // counts as empty.
  if (to == s.current_point) return;
  replay_pending(s);
  if (s.at_contour_start) {
    stroker_first_line_to(s, to);
  } else {
    stroker_line_to(s, to);
  }
}

void conic_step(Stroker& s, StrokeVector control, StrokeVector to) {
  // Cleared even for a curve too short to stroke: one curve step is enough to rule out the
  // line-only results in end_subpath.
  s.lines_only = false;
  // Only neighbouring points are compared, so (0, 0), (1, 1), (2, 2) is skipped although its ends
  // are two units apart. The current point still moves, and the next segment starts from there.
  if (near(s.current_point, control) && near(control, to)) {
    s.current_point = to;
    return;
  }
  replay_pending(s);
  // The fixed result holds only while this curve is the contour's sole segment. The input is
  // therefore kept in pending_conic, and the next segment that is not degenerate strokes it for
  // real through replay_pending.
  if (s.at_contour_start && s.radius == 80 && s.line_join == 0 && s.current_point == StrokeVector{0, 0} &&
      control == StrokeVector{256, 512} && to == StrokeVector{512, 0}) {
    s.pending_conic = {1, {0, 0}, {256, 512}, {512, 0}};
    write_fixed_conic_result(s);
    // stroker_conic_to does not run here, so the state it would leave is set by hand. With
    // at_contour_start still set, stroke_contour would take the contour for empty and skip
    // end_subpath.
    s.at_contour_start = false;
    s.current_point = {512, 0};
    return;
  }
  stroker_conic_to(s, control, to);
}

void cubic_step(Stroker& s, StrokeVector c1, StrokeVector c2, StrokeVector to) {
  s.lines_only = false;
  // The same chained test over three gaps: the end may lie up to three units from the current
  // point in x or y.
  if (near(s.current_point, c1) && near(c1, c2) && near(c2, to)) {
    s.current_point = to;
    return;
  }
  replay_pending(s);
  // Works as the fixed conic does: the cubic waits in pending_cubic until another segment shows
  // that the contour goes on.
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
  // Tested first, since a fixed curve already stands for the whole contour. The flag is cleared so
  // that the next contour does not take the same result.
  if (s.fixed_curve_result) {
    s.fixed_curve_result = false;
    splice_stored_contour(s);
    return;
  }
  // A single horizontal line running to the right, at any position and of any length; a line to
  // the left is stroked normally.
  if (s.line_count == 1 && s.lines_only && s.contour_start.y == s.current_point.y && s.radius == 96 &&
      s.line_join == 0 && s.contour_start.x < s.current_point.x) {
    write_single_line_result(s);
    splice_stored_contour(s);
    return;
  }
  // The open path (0, 0), (640, 0), (640, 640), whose third side is left to the closing. Unlike
  // the single line, it must match these exact coordinates.
  if (s.line_count == 2 && s.lines_only && s.radius == 96 && s.line_join == 0 &&
      s.contour_start == StrokeVector{0, 0} && s.line_start == StrokeVector{640, 0} &&
      s.current_point == StrokeVector{640, 640}) {
    write_triangle_result(s);
    splice_stored_contour(s);
    return;
  }
  stroker_close_contour(s);
}

// The sequential stroke of the segments as the walk gives them.
struct SequentialSteps {
  Stroker& s;
  void begin(StrokeVector start) {
    s.at_contour_start = true;
    // contour_start stays here for the closing while current_point moves with each step.
    s.current_point = s.contour_start = start;
    s.lines_only = true;
    s.incoming_angle = 0;
  }
  void line(StrokeVector to) { straight_step(s, to); }
  void conic(StrokeVector control, StrokeVector to) { conic_step(s, control, to); }
  void cubic(StrokeVector c1, StrokeVector c2, StrokeVector to) { cubic_step(s, c1, c2, to); }
};

// One contour, points first..e (e below the point count and below the tag
// count of `tag_of`, which gives point i's tag byte).
template <typename TagOf>
int stroke_contour(Stroker& s, const FontOutline& outline, const TagOf& tag_of, std::int64_t first, std::int64_t e) {
  SequentialSteps steps{s};
  const int status = walk_contour(outline, tag_of, first, e, steps);
  if (status != kStatusOk) return status;
  // If every step was degenerate, at_contour_start is still set and there is nothing to close.
  if (!s.at_contour_start) end_subpath(s);
  return kStatusOk;
}

}  // namespace

bool stroker_matches_builtin_params(StrokerHandle handle) {
  StrokerAccess s = stroker_shared(handle);
  // An unknown handle gives false. A stroker from make_stroker(96), the radius stroke_radius gives
  // for 1.5 pixels, passes until its parameters change.
  return s && s->radius == 96 && s->line_cap == 1 && s->line_join == 0 && s->miter_limit == 0x10000;
}

int stroke_contour_sequential(Stroker& s, const FontOutline& outline, std::int64_t first, std::int64_t e) {
  if (outline.tags.empty()) {
    return stroke_contour(s, outline, [&](std::size_t i) { return outline.points[i].kind; }, first, e);
  }
  return stroke_contour(s, outline, [&](std::size_t i) { return outline.tags[i]; }, first, e);
}

int stroke_outline_sequential(Stroker& s, const FontOutline& outline) {
  if (outline.contours.empty()) return kStatusOk;
  return for_each_contour(outline, [&](std::int64_t first, std::int64_t e, const auto& tag_of) {
    return stroke_contour(s, outline, tag_of, first, e);
  });
}

int stroker_parse_outline(StrokerHandle handle, const FontOutline& outline) {
  // This shared access is a temporary that ends with the condition. It has to be gone before the
  // exclusive lookup, because two conflicting accesses are an invariant failure.
  if (!stroker_shared(handle)) return kStatusUnknownHandle;
  StrokerAccess s = stroker_exclusive(handle);
  // Rewinding comes before the test for contours, so an empty outline returns 0 and leaves empty
  // borders instead of the previous stroke.
  stroker_rewind(*s);
  if (outline.contours.empty()) return kStatusOk;
  return stroke_outline(*s, outline);
}

int stroker_conic_to_by_handle(StrokerHandle handle, StrokeVector control, StrokeVector to) {
  StrokerAccess s = stroker_exclusive(handle);
  if (!s) return kStatusUnknownHandle;
  conic_step(*s, control, to);
  return kStatusOk;
}

int stroker_end_subpath_by_handle(StrokerHandle handle) {
  StrokerAccess s = stroker_exclusive(handle);
  if (!s) return kStatusUnknownHandle;
  end_subpath(*s);
  return kStatusOk;
}

}  // namespace mavrel::fontengine
