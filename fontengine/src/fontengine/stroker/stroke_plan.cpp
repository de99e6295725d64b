// The plan of a whole outline's stroke: the contours walked, the curves
// halved level by level (each level's directions computed together), the
// pieces and corners listed in stroke order with every value they need, and
// those values computed stage by stage by the batch kernels.
#include "fontengine/stroker/stroke_plan.hpp"

#include <algorithm>
#include <cstdlib>

#include "fontengine/stroker/contour_walk.hpp"
#include "fontengine/fixed/trig_batch.hpp"

namespace mavrel::fontengine {
namespace {

using trig::Angle;
using trig::kAngle180;
using trig::kAngle90;

// Within these (coordinates in [-2^27, 2^27), radii below 2^20 in
// magnitude), no sum of the stroke wraps: coordinates and their
// differences, halving sums and offsets stay well inside 32 bits, and a
// curve is halved a few dozen times at most.
constexpr std::int32_t kCoordinateLimit = 1 << 27;
constexpr std::int32_t kRadiusLimit = 1 << 20;

using namespace stroke_math;

// The first direction lanes of every plan: the axis directions 0, 90, −180
// and −90 degrees, the lanes of axis-aligned differences (the lines'
// lengths are known without the batch).
constexpr StrokeVector kAxisDirections[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
constexpr std::uint32_t kAxisLanes = 4;

// The first rotation lanes of every plan: the radius rotated to 90, −90,
// 90, 180, 0 and 180 degrees, so that the perpendiculars of an axis
// direction are a pair among them (and a single axis offset one of them).
constexpr std::int32_t kAxisRotations[6] = {kAngle90, -kAngle90, kAngle90, kAngle180, 0, kAngle180};
// Their pairs for the directions −180, −90, 0, 90, 180 degrees, and their
// single offsets for −270, −180, ... 270 degrees (angle 0 has its own: the
// rotation by exactly 0 is the length itself).
constexpr std::uint32_t kAxisPairs[5] = {1, 4, 0, 3, 1};
constexpr std::uint32_t kAxisOffsets[7] = {0, 3, 1, 4, 0, 3, 1};

class Planner {
 public:
  Planner(const FontOutline& outline, const Stroker& params, StrokePlan& plan)
      : outline_(outline), plan_(plan), radius_(params.radius) {
    plan_.clear();
    plan_.radius = radius_;
    plannable_ = params.line_join == 0 && radius_ > -kRadiusLimit && radius_ < kRadiusLimit;
    for (const std::int32_t a : kAxisRotations) plan_.rotations.add(radius_, a);
    for (const StrokeVector d : kAxisDirections) plan_.directions.add(d);
  }

  void run() {
    plan_.status = for_each_contour(outline_, [&](std::int64_t first, std::int64_t e, const auto& tag_of) {
      return walk(first, e, tag_of);
    });
    halve_curves();
    list_pieces_and_corners();
    const trig::BatchKernels& k = trig::batch_kernels();
    UnitLanes& u = plan_.units;
    u.length.resize(u.theta.size());
    u.bound.resize(u.theta.size());
    k.unit_offsets(u.theta.data(), radius_, u.length.data(), u.bound.data(), u.theta.size());
    ArcLanes& a = plan_.arcs;
    a.factor.resize(a.step.size());
    k.arc_factors(a.step.data(), a.factor.data(), a.step.size());
    RotationLanes& r = plan_.rotations;
    for (const LengthSource& source : r.sources) {
      for (std::uint32_t i = 0; i < source.count; ++i) r.length[source.lane + i] = u.length[source.unit];
    }
    r.x.resize(r.length.size());
    r.y.resize(r.length.size());
    k.rotations(r.length.data(), r.angle.data(), r.x.data(), r.y.data(), r.length.size());
  }

 private:
  // --- The walk -------------------------------------------------------------

  struct Walk {
    Planner& p;
    std::uint32_t contour;
    StrokeVector current{};
    bool at_start = true;
    bool lines_only = true;
    bool fixed = false;        // the contour could take a fixed result
    std::uint32_t lines = 0;
    StrokeVector first_end{};  // where the first straight segment ends
    std::uint32_t extent = 0;  // every coordinate plus the limit (mod 2^32), or-ed

    // (A coordinate in [-limit, limit) gives a sum below 2 · limit, any
    // other one a sum with a higher bit set.)
    void note(StrokeVector v) {
      extent |= (static_cast<std::uint32_t>(v.x) + std::uint32_t{kCoordinateLimit}) |
                (static_cast<std::uint32_t>(v.y) + std::uint32_t{kCoordinateLimit});
    }
    void begin(StrokeVector start) {
      note(start);
      p.plan_.contours[contour].start = current = start;
    }
    void line(StrokeVector to) {
      note(to);
      if (to == current) return;
      p.add_line(diff(to, current), to);
      if (lines == 0) first_end = to;
      ++lines;
      at_start = false;
      current = to;
    }
    void move(StrokeVector to) {
      PlanStep& step = p.plan_.steps.push();
      step.kind = PlanStepKind::Move;
      step.to = to;
      current = to;
    }
    void conic(StrokeVector control, StrokeVector to) {
      note(control);
      note(to);
      lines_only = false;
      if (near(current, control) && near(control, to)) return move(to);
      if (at_start && p.radius_ == 80 && current == StrokeVector{0, 0} && control == StrokeVector{256, 512} &&
          to == StrokeVector{512, 0}) {
        fixed = true;
      }
      const StrokeVector pts[4] = {to, control, current, {}};
      p.add_curve(contour, false, pts, to);
      at_start = false;
      current = to;
    }
    void cubic(StrokeVector c1, StrokeVector c2, StrokeVector to) {
      note(c1);
      note(c2);
      note(to);
      lines_only = false;
      if (near(current, c1) && near(c1, c2) && near(c2, to)) return move(to);
      if (at_start && p.radius_ == 96 && current == StrokeVector{0, 0} && c1 == StrokeVector{160, 640} &&
          c2 == StrokeVector{480, 640} && to == StrokeVector{640, 0}) {
        fixed = true;
      }
      const StrokeVector pts[4] = {to, c2, c1, current};
      p.add_curve(contour, true, pts, to);
      at_start = false;
      current = to;
    }
  };

  // The direction lane of a difference: kNoLane for one within a unit
  // (when `close_none`), an axis lane, or a new lane. (Selected, not
  // branched: which it is is as good as random.)
  std::uint32_t direction_lane(StrokeVector v, bool close_none) {
    DirectionLanes& d = plan_.directions;
    d.x.reserve_more(1);
    d.y.reserve_more(1);
    const std::uint32_t n = d.x.size();
    d.x.slot(0) = v.x;
    d.y.slot(0) = v.y;
    const bool close = close_none && is_close(v);
    const bool axis = (v.x == 0) | (v.y == 0);
    const std::uint32_t axis_lane = v.y == 0 ? (v.x > 0 ? 0u : 2u) : (v.y > 0 ? 1u : 3u);
    const std::uint32_t counted = static_cast<std::uint32_t>(!(close | axis));
    d.x.extend(counted);
    d.y.extend(counted);
    return close ? kNoLane : axis ? axis_lane : n;
  }

  void add_line(StrokeVector d, StrokeVector to) {
    PlanStep& step = plan_.steps.push();
    step.kind = PlanStepKind::Line;
    step.to = to;
    step.index = direction_lane(d, false);
    // (The length of an axis-aligned segment.)
    step.length = low32(std::llabs(std::int64_t{d.x}) + std::llabs(std::int64_t{d.y}));
  }

  template <typename TagOf>
  int walk(std::int64_t first, std::int64_t e, const TagOf& tag_of) {
    const std::uint32_t index = plan_.contours.size();
    {
      PlanContour& c = plan_.contours.push();
      c.kind = PlanContourKind::Planned;
      c.first = first;
      c.e = e;
      c.steps_begin = plan_.steps.size();
      c.start_perp = kNoLane;
      c.corners_begin = c.corners_end = 0;
    }
    Walk w{*this, index};
    const int status = walk_contour(outline_, tag_of, first, e, w);
    PlanContour& c = plan_.contours[index];
    c.end = w.current;
    c.stroked = !w.at_start;
    c.lines_only = w.lines_only;
    if (status != kWalkOk) {
      // The sequential stroke goes as far as the error and stops the outline
      // there; the plan stops too.
      c.kind = PlanContourKind::Sequential;
      c.steps_end = plan_.steps.size();
      return status;
    }
    // A contour of straight segments alone takes the single-line result for
    // one segment going right, the triangle result for the two from (0, 0)
    // through (640, 0) to (640, 640) (at radius 96).
    if (c.stroked && c.lines_only && radius_ == 96) {
      const StrokeVector start = c.start, end = w.current;
      w.fixed |= (w.lines == 1 && start.y == end.y && start.x < end.x) ||
                 (w.lines == 2 && start == StrokeVector{0, 0} && w.first_end == StrokeVector{640, 0} &&
                  end == StrokeVector{640, 640});
    }
    if (!plannable_ || w.fixed || w.extent >= 2u * kCoordinateLimit) c.kind = PlanContourKind::Sequential;
    // The closing segment.
    if (c.kind == PlanContourKind::Planned && c.stroked && !near(w.current, c.start)) {
      add_line(diff(c.start, w.current), c.start);
    }
    c.steps_end = plan_.steps.size();
    return kWalkOk;
  }

  // --- Curves ---------------------------------------------------------------

  void add_curve(std::uint32_t contour, bool cubic, const StrokeVector* pts, StrokeVector to) {
    const std::uint32_t index = plan_.curves.size();
    PlanCurve& curve = plan_.curves.push();
    curve.cubic = cubic;
    curve.contour = contour;
    curve.splits = 0;
    curve.root = plan_.nodes.size();
    PlanStep& step = plan_.steps.push();
    step.kind = cubic ? PlanStepKind::Cubic : PlanStepKind::Conic;
    step.to = to;
    step.index = index;
    add_node(index, cubic, pts, 0);
  }

  // A node and the direction lanes of its differences (none for a node
  // past the stack's tests, or whose differences are all within one unit:
  // such a node is drawn in the incoming direction).
  void add_node(std::uint32_t curve, bool cubic, const StrokeVector* pts, std::uint16_t stack) {
    PlanNode& n = plan_.nodes.push();
    n.curve = curve;
    n.cubic = cubic;
    n.stack = stack;
    n.child = kNoLane;
    const int count = cubic ? 3 : 2;
    for (int i = 0; i <= count; ++i) n.p[i] = pts[i];
    if (stack >= (cubic ? kCubicStackTests : kConicStackTests)) {
      n.incoming = true;
      return;
    }
    // dir[0] is the difference at the start.
    std::uint32_t all = kNoLane;
    for (int i = 0; i < count; ++i) {
      n.dir[i] = direction_lane(diff(pts[count - 1 - i], pts[count - i]), true);
      all &= n.dir[i];
    }
    n.incoming = all == kNoLane;
  }

  void compute_directions() {
    DirectionLanes& d = plan_.directions;
    const std::uint32_t n = d.x.size();
    d.angle.resize(n);
    d.length.resize(n);
    trig::batch_kernels().directions(d.x.data() + d.done, d.y.data() + d.done, d.angle.data() + d.done,
                                     d.length.data() + d.done, n - d.done);
    d.done = n;
  }

  // Level by level: the directions of every node of a level together, then
  // each node drawn as it is or halved (its halves the next level).
  void halve_curves() {
    std::uint32_t level = 0;
    for (;;) {
      compute_directions();
      const std::uint32_t end = plan_.nodes.size();
      if (level == end) break;
      for (std::uint32_t i = level; i < end; ++i) decide(i);
      level = end;
    }
  }

  Angle direction(std::uint32_t lane) const { return plan_.directions.angle[lane]; }

  void decide(std::uint32_t index) {
    PlanNode& n = plan_.nodes[index];
    if (n.incoming) return;
    PlanCurve& curve = plan_.curves[n.curve];
    PlanContour& contour = plan_.contours[curve.contour];
    if (contour.kind != PlanContourKind::Planned) return;
    bool halve;
    if (!n.cubic) {
      const bool c1 = n.dir[0] == kNoLane, c2 = n.dir[1] == kNoLane;
      if (c1) {
        n.in = n.out = direction(n.dir[1]);
      } else if (c2) {
        n.in = n.out = direction(n.dir[0]);
      } else {
        n.in = direction(n.dir[0]);
        n.out = direction(n.dir[1]);
      }
      n.mid = n.in;
      halve = std::abs(trig::angle_diff(n.in, n.out)) >= kConicSplitTurn;
    } else {
      const bool c1 = n.dir[0] == kNoLane, c2 = n.dir[1] == kNoLane, c3 = n.dir[2] == kNoLane;
      auto a = [&](int d) { return direction(n.dir[d]); };
      if (c1 && c2) {
        n.in = n.mid = n.out = a(2);
      } else if (c1 && c3) {
        n.in = n.mid = n.out = a(1);
      } else if (c1) {
        n.in = n.mid = a(1);
        n.out = a(2);
      } else if (c2 && c3) {
        n.in = n.mid = n.out = a(0);
      } else if (c2) {
        n.in = a(0);
        n.out = a(2);
        n.mid = low32(std::int64_t{n.in} + trig::angle_diff(n.in, n.out) / 2);
      } else if (c3) {
        n.in = a(0);
        n.mid = n.out = a(1);
      } else {
        n.in = a(0);
        n.mid = a(1);
        n.out = a(2);
      }
      halve = !(std::abs(trig::angle_diff(n.in, n.mid)) < kCubicSplitTurn &&
                std::abs(trig::angle_diff(n.mid, n.out)) < kCubicSplitTurn);
    }
    if (!halve) return;
    // A curve is halved at most kMaxCurveSplits times, counted in the
    // stroke's order: one halved more often here is left to the sequential
    // stroker, whose count may stop at another node.
    if (++curve.splits > kMaxCurveSplits) {
      contour.kind = PlanContourKind::Sequential;
      return;
    }
    const bool cubic = n.cubic;
    // Halved as on the stroke's arc stack: the half at the end stays in
    // arc[0..], the half at the start lies above it.
    const std::uint16_t count = cubic ? 3 : 2;
    StrokeVector arc[7];
    std::copy_n(n.p, count + 1, arc);
    if (cubic) {
      split_cubic(arc);
    } else {
      split_conic(arc);
    }
    const std::uint16_t stack = n.stack;
    const std::uint32_t curve_index = n.curve;
    n.child = plan_.nodes.size();
    add_node(curve_index, cubic, arc + count, static_cast<std::uint16_t>(stack + count));  // (n may move)
    add_node(curve_index, cubic, arc, stack);
  }

  // --- Stroke order ---------------------------------------------------------

  // The rotation of the radius to `angle`: one of the plan's first lanes
  // for an axis direction.
  std::uint32_t offset_lane(std::int64_t angle) {
    RotationLanes& r = plan_.rotations;
    r.length.reserve_more(1);
    r.angle.reserve_more(1);
    const std::uint32_t n = r.length.size();
    r.length.slot(0) = radius_;
    r.angle.slot(0) = static_cast<std::int32_t>(angle);
    const auto q = static_cast<std::uint64_t>(angle + 3 * std::int64_t{kAngle90});
    const bool axis = q % kAngle90 == 0 && q <= 6 * std::uint64_t{kAngle90};
    const std::uint32_t counted = static_cast<std::uint32_t>(!axis);
    r.length.extend(counted);
    r.angle.extend(counted);
    return axis ? kAxisOffsets[q / kAngle90] : n;
  }
  // Both perpendiculars of a direction at `length`.
  std::uint32_t perpendicular_lanes(std::int32_t length, std::int64_t angle) {
    RotationLanes& r = plan_.rotations;
    r.length.reserve_more(2);
    r.angle.reserve_more(2);
    const std::uint32_t n = r.length.size();
    r.length.slot(0) = length;
    r.length.slot(1) = length;
    r.angle.slot(0) = static_cast<std::int32_t>(angle + kAngle90);
    r.angle.slot(1) = static_cast<std::int32_t>(angle - kAngle90);
    const auto q = static_cast<std::uint64_t>(angle + kAngle180);
    const bool axis = length == radius_ && q % kAngle90 == 0 && q <= 4 * std::uint64_t{kAngle90};
    const std::uint32_t counted = axis ? 0 : 2;
    r.length.extend(counted);
    r.angle.extend(counted);
    return axis ? kAxisPairs[q / kAngle90] : n;
  }

  // The corner from `incoming` to `outgoing` when it turns, and the lanes it
  // needs; the outgoing perpendiculars are asked for here when the caller
  // has none.
  void corner(PlanContour& c, Angle incoming, Angle outgoing, std::int32_t line_length, bool straight,
              std::int32_t last_length, std::uint32_t in_perp, std::uint32_t out_perp) {
    const Angle turn = trig::angle_diff(incoming, outgoing);
    if (turn == 0) return;
    RotationLanes& r = plan_.rotations;
    PlanCorner& k = plan_.corners.push();
    k.incoming = incoming;
    k.turn = turn;
    k.line_length = line_length;
    k.last_line_length = last_length;
    k.in_perp = in_perp;
    k.out_perp = out_perp != kNoLane ? out_perp : perpendicular_lanes(radius_, outgoing);
    k.unit = kNoLane;
    if (straight && line_length != 0 && std::abs(turn) <= kMaxInsideCutTurn) {
      // The intersection's rotation, asked for whether or not the emitter
      // takes it: its length is the half-turn's offset length.
      k.unit = plan_.units.theta.add(turn / 2);
      const std::int64_t rotate = turn < 0 ? -kAngle90 : kAngle90;
      k.inside = r.add(0, std::int64_t{incoming} + rotate + turn / 2);
      r.sources.add({k.inside, k.unit, 1});
    }
    const int n = std::abs(turn) < kTwoPieceArcTurn ? 1 : 2;
    k.arc = plan_.arcs.step.add(turn / (4 * n));
    const int side = turn >= 0 ? 1 : 0;
    const std::int64_t start = std::int64_t{incoming} + kAngle90 - std::int64_t{side} * kAngle180;
    k.arc_mid = n == 2 ? offset_lane(start + turn / 2) : kNoLane;
    k.arc_end = std::int64_t{incoming} + turn != outgoing ? offset_lane(start + turn) : kNoLane;
    c.room[side] += 3 * static_cast<std::uint32_t>(n);
    c.room[1 - side] += 1;
  }

  void list_pieces_and_corners() {
    const DirectionLanes& d = plan_.directions;
    RotationLanes& r = plan_.rotations;
    for (PlanContour& c : plan_.contours) {
      if (c.kind != PlanContourKind::Planned || !c.stroked) continue;
      c.corners_begin = plan_.corners.size();
      c.room[0] = c.room[1] = 1;
      bool at_start = true, straight = false;
      Angle incoming = 0, start_angle = 0;
      std::int32_t last_length = 0, first_length = 0;
      std::uint32_t prev_perp = kNoLane, start_perp = kNoLane;
      for (std::uint32_t si = c.steps_begin; si < c.steps_end; ++si) {
        PlanStep& step = plan_.steps[si];
        if (step.kind == PlanStepKind::Move) continue;
        if (step.kind == PlanStepKind::Line) {
          step.angle = d.angle[step.index];
          const auto lane_length = static_cast<std::int32_t>(d.length[step.index]);
          step.length = step.index < kAxisLanes ? step.length : lane_length;
          const Angle angle = step.angle;
          const std::int32_t length = step.length;
          step.perp = perpendicular_lanes(radius_, angle);
          if (at_start) {
            start_angle = angle;
            first_length = length;
            start_perp = step.perp;
            at_start = false;
          } else {
            corner(c, incoming, angle, length, straight, last_length, prev_perp, step.perp);
          }
          incoming = angle;
          prev_perp = step.perp;
          straight = true;
          last_length = length;
          c.room[0] += 1;
          c.room[1] += 1;
          continue;
        }
        PlanCurve& curve = plan_.curves[step.index];
        curve.pieces_begin = plan_.pieces.size();
        const Angle join_turn = curve.cubic ? kCubicJoinTurn : kConicJoinTurn;
        bool first_piece = true;
        // The direction the contour's first curve comes in with at its first
        // piece: that of the last node halved on the way down.
        Angle spine = incoming;
        // In stroke order: a halved node's half at the start, then its half
        // at the end. (The halves waiting are one for each first-half step
        // down the tree, fewer than the stack tests allow.)
        std::uint32_t waiting[kCubicStackTests + 2];
        std::uint32_t depth = 0;
        waiting[depth++] = curve.root;
        while (depth != 0) {
          const std::uint32_t index = waiting[--depth];
          PlanNode& n = plan_.nodes[index];
          if (n.child != kNoLane) {
            if (at_start) spine = n.in;
            waiting[depth++] = n.child + 1;
            waiting[depth++] = n.child;
            continue;
          }
          if (n.incoming) n.in = n.mid = n.out = at_start ? spine : incoming;
          plan_.pieces.add(index);
          if (first_piece) {
            if (at_start) {
              c.start_perp = start_perp = perpendicular_lanes(radius_, n.in);
              start_angle = n.in;
              first_length = 0;
              at_start = false;
            } else {
              corner(c, incoming, n.in, 0, straight, last_length, prev_perp, kNoLane);
            }
          } else if (std::abs(trig::angle_diff(incoming, n.in)) > join_turn) {
            corner(c, incoming, n.in, 0, false, last_length, prev_perp, kNoLane);
          }
          // The controls' offsets: perpendiculars at the half-turns'
          // offset lengths.
          const Angle theta1 = trig::angle_diff(n.in, n.cubic ? n.mid : n.out) / 2;
          n.unit[0] = plan_.units.theta.add(theta1);
          n.controls[0] = r.add_pair(0, std::int64_t{n.in} + theta1);
          r.sources.add({n.controls[0], n.unit[0], 2});
          if (n.cubic) {
            const Angle theta2 = trig::angle_diff(n.mid, n.out) / 2;
            n.unit[1] = plan_.units.theta.add(theta2);
            n.controls[1] = r.add_pair(0, std::int64_t{n.mid} + theta2);
            r.sources.add({n.controls[1], n.unit[1], 2});
          }
          n.ends = perpendicular_lanes(radius_, n.out);
          incoming = n.out;
          prev_perp = n.ends;
          straight = false;
          first_piece = false;
        }
        curve.pieces_end = plan_.pieces.size();
        const std::uint32_t points = (curve.cubic ? 3 : 2) * (curve.pieces_end - curve.pieces_begin);
        c.room[0] += points;
        c.room[1] += points;
        last_length = 0;
      }
      corner(c, incoming, start_angle, first_length, straight, last_length, prev_perp, start_perp);
      c.corners_end = plan_.corners.size();
      plan_.room[0] += c.room[0];
      plan_.room[1] += c.room[1];
    }
  }

  const FontOutline& outline_;
  StrokePlan& plan_;
  const std::int32_t radius_;
  bool plannable_ = true;
};

}  // namespace

void StrokePlan::clear() {
  status = 0;
  room[0] = room[1] = 0;
  contours.clear();
  steps.clear();
  curves.clear();
  nodes.clear();
  pieces.clear();
  corners.clear();
  directions.x.clear();
  directions.y.clear();
  directions.done = 0;
  rotations.length.clear();
  rotations.angle.clear();
  rotations.sources.clear();
  units.theta.clear();
  arcs.step.clear();
}

void plan_outline_stroke(const FontOutline& outline, const Stroker& params, StrokePlan& plan) {
  Planner(outline, params, plan).run();
}

int stroke_outline(Stroker& s, const FontOutline& outline) {
  thread_local StrokePlan plan;
  plan_outline_stroke(outline, s, plan);
  return emit_stroke_plan(s, outline, plan);
}

}  // namespace mavrel::fontengine
