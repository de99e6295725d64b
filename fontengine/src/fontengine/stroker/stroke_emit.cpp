// The executor of a stroke plan: each planned contour's segments, pieces
// and corners in stroke order, doing the sequential stroker's integer steps
// (stroke_segments.cpp: the first and later straight segments, the opening
// of a contour at a curve, the corners with their inside cut and outside
// arc, the curve pieces and the closing) with the plan's values, writing the
// border points into room made in the borders for the outline; the contours
// the plan leaves to the sequential stroker are stroked by it, in their
// place.
#include <cstddef>
#include <cstring>
#include <cstdlib>

#include "fontengine/stroker/stroke_plan.hpp"

namespace mavrel::fontengine {
namespace {

using trig::Angle;

using namespace stroke_math;

// One border's contours as they are written: border_move_to,
// border_line_to, border_conic_to, border_cubic_to and border_close, on
// room made in the border once for the outline's planned contours (given
// back before a sequential one, which adds its points itself, and made
// again after it). Border 1, whose contours are reversed when they close,
// is written backwards from the top of the room: closing then moves the
// contour down into place (its first point, the one the last replaces,
// left behind) rather than reversing it.
class BorderWriter {
 public:
  void open(StrokeBorder& b, std::size_t room, bool backward) {
    border_ = &b;
    n_ = b.points.size();
    b.points.resize(n_ + room);
    b.tags.resize(n_ + room);
    points_ = b.points.data();
    tags_ = b.tags.data();
    step_ = backward ? -1 : 1;
    top_ = static_cast<std::ptrdiff_t>(n_ + room) - 1;
  }
  // The room not written given back.
  void finish() {
    border_->points.resize(n_);
    border_->tags.resize(n_);
  }
  void move_to(StrokeVector p) {
    at_ = step_ > 0 ? static_cast<std::ptrdiff_t>(n_) : top_;
    put(p, border_tag::On);
    movable_ = false;
  }
  // (After move_to: there is a last point, an on-curve one. Whether the
  // point replaces the last one, is dropped as within a unit of it or is
  // added is selected, not branched.)
  void line_to(StrokeVector p, bool movable) {
    const std::ptrdiff_t last = at_ - step_;
    const bool added = !movable_ && !near(points_[last], p);
    const std::ptrdiff_t to = movable_ ? last : at_;
    points_[to] = p;
    tags_[to] = border_tag::On;
    at_ += added ? step_ : 0;
    movable_ = movable;
  }
  // The inside corner's intersection: the last point moved there.
  void replace_last(StrokeVector p) {
    points_[at_ - step_] = p;
    movable_ = false;
  }
  void conic_to(StrokeVector control, StrokeVector end) {
    put(control, 0);
    put(end, border_tag::On);
    movable_ = false;
  }
  void cubic_to(StrokeVector c1, StrokeVector c2, StrokeVector end) {
    put(c1, border_tag::Cubic);
    put(c2, border_tag::Cubic);
    put(end, border_tag::On);
    movable_ = false;
  }
  void set_movable(bool movable) { movable_ = movable; }
  // border_close: the first point replaced by the last, which goes (and on
  // border 1 the points between reversed).
  void close() {
    if (step_ > 0) {
      const std::size_t s = n_, n = static_cast<std::size_t>(at_);
      if (n > s + 1) {
        points_[s] = points_[n - 1];
        tags_[s] = tags_[n - 1];
        tags_[s] |= border_tag::Begin;
        tags_[n - 2] |= border_tag::End;
        n_ = n - 1;
      }
    } else {
      // Written downwards: the last point lies lowest, the first at the top.
      const auto count = static_cast<std::size_t>(top_ - at_);
      if (count > 1) {
        const auto from = static_cast<std::size_t>(at_ + 1);
        std::memmove(points_ + n_, points_ + from, (count - 1) * sizeof(StrokeVector));
        std::memmove(tags_ + n_, tags_ + from, count - 1);
        tags_[n_] |= border_tag::Begin;
        tags_[n_ + count - 2] |= border_tag::End;
        n_ += count - 1;
      }
    }
    StrokeBorder& b = *border_;
    b.start.reset();
    b.movable = false;
    b.valid = false;
  }

 private:
  void put(StrokeVector p, std::uint8_t tag) {
    points_[at_] = p;
    tags_[at_] = tag;
    at_ += step_;
  }

  StrokeBorder* border_ = nullptr;
  StrokeVector* points_ = nullptr;
  std::uint8_t* tags_ = nullptr;
  std::size_t n_ = 0;        // the border's points closed
  std::ptrdiff_t at_ = 0;    // where the next point goes
  std::ptrdiff_t step_ = 1;  // 1 forwards, -1 backwards
  std::ptrdiff_t top_ = 0;   // the room's last place
  bool movable_ = false;
};

class Emitter {
 public:
  Emitter(Stroker& s, const StrokePlan& plan, BorderWriter* writers)
      : s_(s), plan_(plan), b_(writers), rx_(plan.rotations.x.data()), ry_(plan.rotations.y.data()) {}

  void contour(const PlanContour& c) {
    s_.at_contour_start = true;
    s_.current_point = s_.contour_start = c.start;
    s_.lines_only = true;
    s_.incoming_angle = 0;
    if (!c.stroked) {
      s_.current_point = c.end;
      s_.lines_only = c.lines_only;
      return;
    }
    corner_ = plan_.corners.data() + c.corners_begin;
    at_start_ = true;
    current_ = c.start;
    incoming_ = 0;
    line_start_ = s_.line_start;
    line_count_ = s_.line_count;
    start_perp_ = c.start_perp;
    for (std::uint32_t i = c.steps_begin; i < c.steps_end; ++i) {
      const PlanStep& step = plan_.steps[i];
      switch (step.kind) {
        case PlanStepKind::Line:
          line(step);
          break;
        case PlanStepKind::Move:
          current_ = step.to;
          break;
        case PlanStepKind::Conic:
          curve<false>(plan_.curves[step.index]);
          current_ = step.to;
          last_length_ = 0;
          break;
        case PlanStepKind::Cubic:
          curve<true>(plan_.curves[step.index]);
          current_ = step.to;
          last_length_ = 0;
          break;
      }
    }
    // (The closing segment was the last step.) The corner from the last
    // direction to the first.
    corner(start_angle_);
    b_[0].close();
    b_[1].close();

    s_.current_point = current_;
    s_.line_start = line_start_;
    s_.incoming_angle = incoming_;
    s_.outgoing_angle = start_angle_;
    s_.start_angle = start_angle_;
    s_.last_line_length = last_length_;
    s_.first_line_length = first_length_;
    s_.line_count = line_count_;
    s_.at_contour_start = false;
    s_.lines_only = c.lines_only;
    s_.export_stored = false;
  }

 private:
  StrokeVector lane(std::uint32_t i) const { return {rx_[i], ry_[i]}; }

  void line(const PlanStep& step) {
    const StrokeVector to = step.to;
    const Angle angle = step.angle;
    const std::int32_t length = step.length;
    const StrokeVector delta = lane(step.perp);
    if (at_start_) {
      b_[0].move_to(add(current_, delta));
      b_[1].move_to(sub(current_, delta));
      b_[0].line_to(add(to, delta), true);
      b_[1].line_to(sub(to, delta), true);
      line_start_ = to;
      start_angle_ = angle;
      first_length_ = length;
      line_count_ = 1;
      at_start_ = false;
    } else {
      corner(angle);
      b_[0].line_to(add(to, delta), true);
      b_[1].line_to(sub(to, delta), true);
      line_start_ = current_;
      if (line_count_ != 0xFFFFFFFFu) ++line_count_;
    }
    incoming_ = angle;
    last_length_ = length;
    current_ = to;
  }

  template <bool Cubic>
  void curve(const PlanCurve& curve) {
    const Angle join_turn = Cubic ? kCubicJoinTurn : kConicJoinTurn;
    for (std::uint32_t i = curve.pieces_begin; i < curve.pieces_end; ++i) {
      const PlanNode& piece = plan_.nodes[plan_.pieces[i]];
      if (i == curve.pieces_begin) {
        if (at_start_) {
          const StrokeVector delta = lane(start_perp_);
          b_[0].move_to(add(current_, delta));
          b_[1].move_to(sub(current_, delta));
          start_angle_ = piece.in;
          first_length_ = 0;
          at_start_ = false;
        } else {
          corner(piece.in);
        }
      } else if (std::abs(trig::angle_diff(incoming_, piece.in)) > join_turn) {
        current_ = piece.p[Cubic ? 3 : 2];
        corner(piece.in);
      }
      const StrokeVector e0 = lane(piece.ends), e1 = lane(piece.ends + 1);
      const StrokeVector c0 = lane(piece.controls[0]), c1 = lane(piece.controls[0] + 1);
      if constexpr (Cubic) {
        const StrokeVector d0 = lane(piece.controls[1]), d1 = lane(piece.controls[1] + 1);
        b_[0].cubic_to(add(piece.p[2], c0), add(piece.p[1], d0), add(piece.p[0], e0));
        b_[1].cubic_to(add(piece.p[2], c1), add(piece.p[1], d1), add(piece.p[0], e1));
      } else {
        b_[0].conic_to(add(piece.p[1], c0), add(piece.p[0], e0));
        b_[1].conic_to(add(piece.p[1], c1), add(piece.p[0], e1));
      }
      incoming_ = piece.out;
    }
  }

  // stroker_process_corner and stroker_arc_to at the current point, from
  // the incoming direction to `outgoing`: nothing without a turn, else the
  // plan's next corner.
  void corner(Angle outgoing) {
    const Angle turn = trig::angle_diff(incoming_, outgoing);
    if (turn == 0) return;
    const PlanCorner& k = *corner_++;
    const int inside_side = turn < 0 ? 1 : 0;
    BorderWriter& inside = b_[inside_side];
    // The inside offsets are intersected where both segments reach the
    // half-turn's bound.
    const std::int32_t bound = k.unit != kNoLane ? plan_.units.bound[k.unit] : 0;
    if (bound != 0 && k.line_length >= bound && k.last_line_length >= bound) {
      inside.replace_last(add(current_, lane(k.inside)));
    } else {
      inside.set_movable(false);
      inside.line_to(add(current_, lane(k.out_perp + static_cast<std::uint32_t>(inside_side))), false);
    }
    // The outside arc.
    const int side = 1 - inside_side;
    BorderWriter& border = b_[side];
    const int n = std::abs(turn) < kTwoPieceArcTurn ? 1 : 2;
    const std::int32_t f = plan_.arcs.factor[k.arc];
    const StrokeVector a = lane(k.in_perp + static_cast<std::uint32_t>(side));
    StrokeVector control1 = add(add(current_, a), {trig::mul_fix(low32(-std::int64_t{a.y}), f), trig::mul_fix(a.x, f)});
    for (int i = 1; i <= n; ++i) {
      StrokeVector b;
      if (i < n) {
        b = lane(k.arc_mid);
      } else {
        b = lane(k.arc_end != kNoLane ? k.arc_end : k.out_perp + static_cast<std::uint32_t>(side));
      }
      const StrokeVector end = add(current_, b);
      const StrokeVector back{trig::mul_fix(b.y, f), trig::mul_fix(low32(-std::int64_t{b.x}), f)};
      border.cubic_to(control1, add(end, back), end);
      control1 = sub(end, back);
    }
  }

  Stroker& s_;
  const StrokePlan& plan_;
  BorderWriter* b_;
  const std::int32_t* rx_;
  const std::int32_t* ry_;
  const PlanCorner* corner_ = nullptr;
  bool at_start_ = true;
  StrokeVector current_, line_start_;
  Angle incoming_ = 0, start_angle_ = 0;
  std::int32_t last_length_ = 0, first_length_ = 0;
  std::uint32_t line_count_ = 0;
  std::uint32_t start_perp_ = kNoLane;
};

}  // namespace

int emit_stroke_plan(Stroker& s, const FontOutline& outline, const StrokePlan& plan) {
  BorderWriter writers[2];
  Emitter emitter(s, plan, writers);
  bool open = false;
  for (const PlanContour& c : plan.contours) {
    if (c.kind == PlanContourKind::Planned) {
      if (!open && c.stroked) {
        writers[0].open(s.borders[0], plan.room[0], false);
        writers[1].open(s.borders[1], plan.room[1], true);
        open = true;
      }
      emitter.contour(c);
      continue;
    }
    if (open) {
      writers[0].finish();
      writers[1].finish();
      open = false;
    }
    const int status = stroke_contour_sequential(s, outline, c.first, c.e);
    if (status != 0) return status;
  }
  if (open) {
    writers[0].finish();
    writers[1].finish();
  }
  return plan.status;
}

}  // namespace mavrel::fontengine
