#pragma once
// Stroking a whole outline in three phases. The plan walks every contour as
// the sequential stroker would (the same start points, segments, degenerate
// steps and closing segment), halves its curves level by level and lists
// every direction, length, rotation, unit vector and arc factor the stroke
// needs, each a function of the outline's geometry and the radius alone;
// the batch kernels (trig_batch.hpp) compute them together, stage by stage
// (directions, one level of halving at a time, then the unit vectors'
// offsets and the arc factors, then the rotations that need them); the
// emitter walks the plan in stroke order doing the sequential stroker's
// integer steps on the borders with those values. A piece drawn in the
// direction the stroke comes in with (its differences within a unit, or
// past the arc stack's tests) takes that direction in stroke order. The
// values of a few contours depend on what the stroke did before them, or
// might: those the plan leaves to the sequential stroker
// (stroke_contour_sequential), contour by contour in the same outline:
//
// - coordinates outside [-2^27, 2^27) or a radius of 2^20 or more in
//   magnitude (sums that could wrap), another join than the round one, or a
//   curve halved more than kMaxCurveSplits times (counted level by level,
//   where the stroke counts in its own order);
// - the fixed results' inputs (a contour that could take one);
// - a tag error (the sequential stroke stops there with its status).
#include <cstdint>
#include <vector>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {

// The sequential strategy (stroker_ops.cpp): one contour, points first..e of
// the outline, and every contour of a nonempty outline (the reference of the
// planned stroke). Status 0 or 20.
int stroke_contour_sequential(Stroker& s, const FontOutline& outline, std::int64_t first, std::int64_t e);
int stroke_outline_sequential(Stroker& s, const FontOutline& outline);
// Every contour of a nonempty outline by plan (stroke_plan.cpp); the same
// borders, state and status as stroke_outline_sequential.
int stroke_outline(Stroker& s, const FontOutline& outline);

// --- The plan -----------------------------------------------------------------

// A list of plain records that keeps its memory from one outline to the next
// (the thread's plan is reused): adding is a store and a count unless the
// list must grow; records are not initialised.
template <typename T>
class PlanList {
 public:
  PlanList() = default;
  PlanList(const PlanList&) = delete;
  PlanList& operator=(const PlanList&) = delete;
  std::uint32_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::uint32_t i) { return data_[i]; }
  const T& operator[](std::uint32_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + n_; }
  T& back() { return data_[n_ - 1]; }
  void clear() { n_ = 0; }
  void pop_back() { --n_; }
  [[gnu::always_inline]] T& push() {
    if (n_ == cap_) grow(n_ + 1);
    return data_[n_++];
  }
  [[gnu::always_inline]] std::uint32_t add(const T& v) {
    if (n_ == cap_) grow(n_ + 1);
    data_[n_] = v;
    return n_++;
  }
  // n records, those past the old size not initialised.
  void resize(std::uint32_t n) {
    if (n > cap_) grow(n);
    n_ = n;
  }
  // Room for `extra` more records: then the records past the size may be
  // written (slot) before they are counted (extend), so that whether one
  // counts can be a computed value rather than a branch.
  [[gnu::always_inline]] void reserve_more(std::uint32_t extra) {
    if (cap_ - n_ < extra) grow(n_ + extra);
  }
  [[gnu::always_inline]] T& slot(std::uint32_t k) { return data_[n_ + k]; }
  [[gnu::always_inline]] void extend(std::uint32_t k) { n_ += k; }

 private:
  [[gnu::noinline]] void grow(std::uint32_t need) {
    std::uint32_t cap = cap_ < 64 ? 64 : 2 * cap_;
    while (cap < need) cap *= 2;
    store_.resize(cap);
    data_ = store_.data();
    cap_ = cap;
  }
  std::vector<T> store_;
  T* data_ = nullptr;
  std::uint32_t n_ = 0, cap_ = 0;
};

inline constexpr std::uint32_t kNoLane = 0xFFFFFFFFu;

// Batch lanes: inputs and results of one kernel, lane by lane.
struct DirectionLanes {
  PlanList<std::int32_t> x, y, angle;
  PlanList<std::uint32_t> length;
  std::uint32_t done = 0;  // lanes computed
  std::uint32_t add(StrokeVector d) {
    y.add(d.y);
    return x.add(d.x);
  }
};
// Rotation lanes whose lengths are unit lanes' offset lengths: `count`
// lanes from `lane` on take the length of unit lane `unit` (set once the
// unit lanes are computed).
struct LengthSource {
  std::uint32_t lane, unit, count;
};
struct RotationLanes {
  PlanList<std::int32_t> length, angle, x, y;
  PlanList<LengthSource> sources;
  std::uint32_t add(std::int32_t l, std::int64_t a) {
    angle.add(static_cast<std::int32_t>(a));
    return length.add(l);
  }
  // The two perpendiculars of a direction: lane i rotates to angle + 90
  // degrees (border 0's offset), lane i + 1 to angle − 90 degrees.
  std::uint32_t add_pair(std::int32_t l, std::int64_t a) {
    const std::uint32_t i = add(l, a + trig::kAngle90);
    add(l, a - trig::kAngle90);
    return i;
  }
  StrokeVector at(std::uint32_t i) const { return {x[i], y[i]}; }
};
// Half-turns, with the offset length of each (the radius over its cosine)
// and the bound an inside corner's segments must reach to be intersected.
struct UnitLanes {
  PlanList<std::int32_t> theta, length, bound;
};
// Arc steps (a quarter of a round join's turn, or an eighth) and the factor
// of each arc piece's control offsets.
struct ArcLanes {
  PlanList<std::int32_t> step, factor;
};

enum class PlanStepKind : std::uint8_t { Line, Move, Conic, Cubic };

// One segment of a contour in stroke order: a straight segment (to, its
// direction and length, its perpendiculars' rotation lanes), a degenerate
// curve that only moves the current point, or a curve (its index). A
// contour's closing segment is its last step.
struct PlanStep {
  PlanStepKind kind;
  StrokeVector to;
  std::uint32_t index;  // direction lane of a line, curve of a curve
  std::uint32_t perp;   // a line's perpendiculars
  trig::Angle angle;    // a line's direction and length
  std::int32_t length;
};

// A node of a curve's halving tree: its points in arc-stack order (end,
// control(s), start), its depth on the stack, the direction lanes of its
// differences (kNoLane for one within a unit) and, once decided, its
// directions and its first child (the half at the start; the other half
// follows it) or, for a piece drawn as it is, the unit-vector lanes of its
// half-turns and the rotation lanes of its controls' and its end's
// perpendiculars. A node whose differences are all within one unit, or
// one past the stack's tests, is drawn as it is in the direction the
// stroke comes in with (`incoming`): its directions are set in stroke order.
struct PlanNode {
  StrokeVector p[4];
  std::uint32_t dir[3];
  std::uint32_t child;
  std::uint32_t curve;
  std::uint16_t stack;
  bool cubic;
  bool incoming;
  trig::Angle in, mid, out;
  std::uint32_t unit[2];
  std::uint32_t controls[2];
  std::uint32_t ends;
};

// A curve and its pieces: pieces[pieces_begin .. pieces_end) of the plan are
// the nodes it is drawn as, in stroke order.
struct PlanCurve {
  std::uint32_t root;
  std::uint32_t contour;
  std::uint32_t splits;
  std::uint32_t pieces_begin, pieces_end;
  bool cubic;
};

// A corner with a turn (a join of incoming to incoming + turn), with what
// its inside cut and outside arc read: for a corner whose inside offsets
// may be intersected the unit lane that decides it and the intersection's
// rotation, the perpendiculars of both directions, the arc factor's lane
// and the arc's own offsets where they are not the outgoing one.
struct PlanCorner {
  trig::Angle incoming, turn;
  std::int32_t line_length, last_line_length;
  std::uint32_t unit;     // unit lane of turn / 2 (tested corners), or kNoLane
  std::uint32_t inside;   // rotation to the offsets' intersection (of a tested corner)
  std::uint32_t in_perp, out_perp;
  std::uint32_t arc;      // arc steps of the arc's quarter step
  std::uint32_t arc_mid;  // the middle offset of a two-piece arc
  std::uint32_t arc_end;  // the end offset when not the outgoing perpendicular, or kNoLane
};

enum class PlanContourKind : std::uint8_t { Planned, Sequential };

struct PlanContour {
  PlanContourKind kind;
  bool stroked;     // a segment was stroked
  bool lines_only;  // no curve step at all (at the end of the walk)
  std::int64_t first, e;
  StrokeVector start, end;  // start point; current point after the walk
  std::uint32_t steps_begin, steps_end;
  std::uint32_t start_perp;  // the opening offsets of a contour that starts with a curve
  std::uint32_t corners_begin, corners_end;
  std::uint32_t room[2];  // points each border may gain (at most) in this contour
};

struct StrokePlan {
  std::int32_t radius = 0;
  int status = 0;  // of the outline: 20 for a contour end past the points or tags
  std::uint32_t room[2] = {0, 0};  // points each border may gain in all planned contours
  PlanList<PlanContour> contours;
  PlanList<PlanStep> steps;
  PlanList<PlanCurve> curves;
  PlanList<PlanNode> nodes;
  PlanList<std::uint32_t> pieces;  // nodes, curve by curve
  PlanList<PlanCorner> corners;
  DirectionLanes directions;
  RotationLanes rotations;
  UnitLanes units;
  ArcLanes arcs;
  void clear();
};

// Plans the stroke of a nonempty outline for a stroker's parameters; every
// value the emitter reads is computed.
void plan_outline_stroke(const FontOutline& outline, const Stroker& params, StrokePlan& plan);
// Strokes the outline by the plan (its Sequential contours by the sequential
// strategy), contour by contour: the same borders, state and status as
// stroke_outline_sequential.
int emit_stroke_plan(Stroker& s, const FontOutline& outline, const StrokePlan& plan);

}  // namespace mavrel::fontengine
