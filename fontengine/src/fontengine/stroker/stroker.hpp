#pragma once
// The outline stroker: the outline of a stroke of fixed half-width (the
// radius) around a glyph outline, built as two borders (left and right of the
// direction of travel) that grow segment by segment along each closed contour
// and are exported into a FontOutline. Every contour is stroked closed with
// round outer corners; inner corners are cut at the offsets' intersection.
//
// Strokers live in a per-thread registry and are addressed by handle:
//
//   auto h = register_stroker(make_stroker(radius_26_6));
//   int status = stroker_parse_outline(h, glyph_outline);   // 0, 6 or 20
//   // size the output: border_counts of both borders (or stored_counts when
//   // export_stored is set), then
//   stroker_export_border(h, 0, out); stroker_export_border(h, 1, out);
//   stroker_done(h);
//
// For a handful of exact inputs the stroker writes fixed results instead of
// computing them (stroke_fixed.cpp), and one whole outline has a fixed stroked
// form (`matches_builtin_outline`, `builtin_stroked_outline`).
//
// All coordinates are 26.6, all angles 16.16 degrees (fixed/fixed_trig.hpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

struct StrokeVector {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const StrokeVector&, const StrokeVector&) = default;
};

// The stroker's 32-bit arithmetic on points and offsets: sums and
// differences keep their low 32 bits, as every use of a rotation does.
namespace stroke_math {
inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
inline StrokeVector add(StrokeVector p, StrokeVector v) {
  return {low32(std::int64_t{p.x} + v.x), low32(std::int64_t{p.y} + v.y)};
}
inline StrokeVector sub(StrokeVector p, StrokeVector v) {
  return {low32(std::int64_t{p.x} - v.x), low32(std::int64_t{p.y} - v.y)};
}
inline StrokeVector diff(StrokeVector a, StrokeVector b) {
  return {low32(std::int64_t{a.x} - b.x), low32(std::int64_t{a.y} - b.y)};
}
// A difference whose components are both within one unit (without a
// branch, as near below).
inline bool is_close(StrokeVector d) {
  return std::max(static_cast<std::uint32_t>(d.x) + 1u, static_cast<std::uint32_t>(d.y) + 1u) <= 2u;
}
// Two points within one unit of each other in x and in y (a difference d
// lies in [-1, 1] exactly when d + 1, taken unsigned, is at most 2; the test
// has no branch, which the border writers rely on).
inline bool near(StrokeVector a, StrokeVector b) {
  const std::uint64_t dx = static_cast<std::uint64_t>(std::int64_t{a.x} - b.x + 1),
                      dy = static_cast<std::uint64_t>(std::int64_t{a.y} - b.y + 1);
  return std::max(dx, dy) <= 2;
}
inline std::int32_t magnitude32(std::int32_t v) { return v < 0 ? low32(-std::int64_t{v}) : v; }
}  // namespace stroke_math

// Border tag bits: ON on-curve, CUBIC a cubic control (when not ON; a conic
// control has neither), BEGIN / END the first / last point of a contour.
namespace border_tag {
inline constexpr std::uint8_t On = 0x1;
inline constexpr std::uint8_t Cubic = 0x2;
inline constexpr std::uint8_t Begin = 0x4;
inline constexpr std::uint8_t End = 0x8;
}  // namespace border_tag

// How the stroker cuts curves into pieces: a conic is halved while the
// directions at its ends differ by 30 degrees or more, a cubic while one of
// its two halves of turn reaches 22.5 degrees; between two pieces whose
// directions differ by more than 7.5 (conic) or 5.625 (cubic) degrees a
// round join is drawn. The halves wait on the arc stack, tested only below
// these depths (deeper ones are drawn as they are). The stack bounds only
// how deep the pieces on it are nested: the second half of a piece takes the
// piece's place and may be halved again, which ends because halves shrink.
// Near the ends of the 32-bit range the halving sums wrap, the halves need
// not shrink, and a curve could be halved without end, its pieces piling up
// on the borders: past kMaxCurveSplits halvings of one curve the pieces left
// are drawn as they are. (Curves of coordinates below 2^28 take at most a few
// dozen.)
inline constexpr std::int32_t kConicSplitTurn = 0x1E0000;
inline constexpr std::int32_t kCubicSplitTurn = 0x168000;
inline constexpr std::int32_t kConicJoinTurn = 0x78000;
inline constexpr std::int32_t kCubicJoinTurn = 0x5A000;
// A corner's inside offsets may be intersected for turns of at most
// kMaxInsideCutTurn (half a degree short of 180); a round join's arc is one
// piece for turns up to 90 degrees, two from kTwoPieceArcTurn on.
inline constexpr std::int32_t kMaxInsideCutTurn = 0xB38001;
inline constexpr std::int32_t kTwoPieceArcTurn = 0x5A0001;
inline constexpr std::uint16_t kConicStackTests = 30;
inline constexpr std::uint16_t kCubicStackTests = 32;
inline constexpr std::size_t kMaxCurveSplits = 4096;

// The halving of the curve on top of an arc stack, per coordinate (32-bit
// sums, arithmetic shifts): a conic arc[0..2] (end, control, start) becomes
// arc[0..4], its half at the end in arc[0..2] and its half at the start in
// arc[2..4]; a cubic arc[0..3] becomes arc[0..6] the same way (halves
// arc[0..3] and arc[3..6]).
template <typename Point>
void split_conic(Point* arc) {
  using stroke_math::low32;
  arc[4] = arc[2];
  auto axis = [&](std::int32_t Point::*c) {
    const std::int32_t a = low32(std::int64_t{arc[0].*c} + arc[1].*c);
    const std::int32_t b = low32(std::int64_t{arc[1].*c} + arc[2].*c);
    arc[3].*c = b >> 1;
    arc[2].*c = low32(std::int64_t{a} + b) >> 2;
    arc[1].*c = a >> 1;
  };
  axis(&Point::x);
  axis(&Point::y);
}

template <typename Point>
void split_cubic(Point* arc) {
  using stroke_math::low32;
  arc[6] = arc[3];
  auto axis = [&](std::int32_t Point::*c) {
    std::int32_t a = low32(std::int64_t{arc[0].*c} + arc[1].*c);
    const std::int32_t b = low32(std::int64_t{arc[1].*c} + arc[2].*c);
    std::int32_t cc = low32(std::int64_t{arc[2].*c} + arc[3].*c);
    arc[5].*c = cc >> 1;
    cc = low32(std::int64_t{cc} + b);
    arc[4].*c = cc >> 2;
    arc[1].*c = a >> 1;
    a = low32(std::int64_t{a} + b);
    arc[2].*c = a >> 2;
    arc[3].*c = low32(std::int64_t{a} + cc) >> 3;
  };
  axis(&Point::x);
  axis(&Point::y);
}

// The storage of a border's points and tags: growing it by resize leaves the
// new elements unwritten (the planned stroke makes room for a whole outline
// and writes every point before it is read; zeroing the room first cost as
// much as writing it).
template <typename T>
struct BorderAllocator {
  using value_type = T;
  BorderAllocator() = default;
  template <typename U>
  BorderAllocator(const BorderAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BorderAllocator&, const BorderAllocator&) = default;
};
using BorderPoints = std::vector<StrokeVector, BorderAllocator<StrokeVector>>;
using BorderTags = std::vector<std::uint8_t, BorderAllocator<std::uint8_t>>;

struct StrokeBorder {
  BorderPoints points;
  BorderTags tags;  // one per point
  std::optional<std::size_t> start;  // first point of the open contour
  bool movable = false;  // the last point may be replaced by the next straight step
  bool valid = false;    // set only by border_counts

  // Drops the contour left open (the closed ones before it stay); the last
  // point is no longer movable and the counts are to be taken again.
  void drop_open_contour() {
    if (start) {
      points.resize(*start);
      tags.resize(*start);
      start.reset();
    }
    movable = false;
    valid = false;
  }
};

// One outline the stroker exports instead of its borders (a fixed result):
// tags in output form (1 on-curve, 2 cubic control, 0 conic control).
struct StoredStroke {
  std::vector<StrokeVector> points;
  std::vector<std::uint8_t> tags;
  std::vector<std::uint16_t> contours;
  std::int32_t flags = 0;
};

// One length rotated to a direction + 90 degrees and to the direction − 90
// degrees (the low 32 bits of each component).
struct Perpendiculars {
  StrokeVector plus90;
  StrokeVector minus90;
};

// Border offsets the stroker computed last, by their radius and direction.
struct RecentOffsets {
  std::int64_t key = std::numeric_limits<std::int64_t>::min();  // none
  Perpendiculars value;
};

struct PendingConic {
  std::uint32_t flag = 0;
  StrokeVector move, control, end;
};

struct PendingCubic {
  std::uint32_t flag = 0;
  StrokeVector move, control1, control2, end;
};

struct Stroker {
  std::array<StrokeBorder, 2> borders;  // 0 left of the direction of travel, 1 right
  std::array<StoredStroke, 2> stored;
  std::array<std::int32_t, 4> stored_counts{};  // points 0, contours 0, points 1, contours 1
  StrokeVector current_point;
  StrokeVector contour_start;
  StrokeVector line_start;
  PendingConic pending_conic;
  PendingCubic pending_cubic;
  std::int32_t radius = 0;
  std::int32_t line_cap = 1;
  std::int32_t line_join = 0;
  std::int32_t miter_limit = 0x10000;
  trig::Angle incoming_angle = 0;
  trig::Angle outgoing_angle = 0;
  trig::Angle start_angle = 0;
  std::int32_t last_line_length = 0;
  std::int32_t first_line_length = 0;
  std::uint32_t line_count = 0;
  bool at_contour_start = false;
  bool fixed_curve_result = false;
  bool lines_only = false;
  bool export_stored = true;
  std::array<RecentOffsets, 2> recent_offsets;  // the latest first
};

// A stroker set up as the text layer uses it: the radius (26.6), cap 1
// (round), join 0 (round), miter limit 0x10000, nothing stroked yet.
Stroker make_stroker(std::int32_t radius);
// The radius of a stroke `width_px` pixels wide: width · 64 rounded half away
// from zero (saturated to 32 bits).
std::int32_t stroke_radius(double width_px);

// --- Border primitives ---------------------------------------------------
// (The steps that add points are inline: every segment and join calls them.)
void border_close(StrokeBorder& border, bool reverse);

inline void border_move_to(StrokeBorder& b, StrokeVector p) {
  if (b.start) border_close(b, false);
  b.start = b.points.size();
  b.points.push_back(p);
  b.tags.push_back(border_tag::On);
  b.movable = false;
  b.valid = false;
}

inline void border_line_to(StrokeBorder& b, StrokeVector p, bool movable = false) {
  if (b.movable) {
    if (!b.points.empty()) b.points.back() = p;
  } else if (b.start && b.points.size() > *b.start && stroke_math::near(b.points.back(), p)) {
    // Too close to the last point: nothing is added.
  } else {
    b.points.push_back(p);
    b.tags.push_back(border_tag::On);
  }
  b.movable = movable;
  b.valid = false;
}

inline void border_conic_to(StrokeBorder& b, StrokeVector control, StrokeVector end) {
  b.points.push_back(control);
  b.points.push_back(end);
  b.tags.push_back(0);
  b.tags.push_back(border_tag::On);
  b.movable = false;
  b.valid = false;
}

inline void border_cubic_to(StrokeBorder& b, StrokeVector c1, StrokeVector c2, StrokeVector end) {
  b.points.push_back(c1);
  b.points.push_back(c2);
  b.points.push_back(end);
  b.tags.push_back(border_tag::Cubic);
  b.tags.push_back(border_tag::Cubic);
  b.tags.push_back(border_tag::On);
  b.movable = false;
  b.valid = false;
}

struct BorderCounts {
  std::uint32_t points = 0;
  std::uint32_t contours = 0;
};
// The border's point and contour counts (setting `valid`), or nothing when
// its BEGIN/END marks are inconsistent (numeric error 20; `valid` cleared).
std::optional<BorderCounts> border_counts(StrokeBorder& border);

// --- Lifecycle -----------------------------------------------------------
// Empties borders and stored outlines and clears the per-contour state; the
// parameters (radius, cap, join, miter limit) stay.
void stroker_rewind(Stroker& s);
// Starts afresh at (x, y) before a pending curve is stroked for real. Closed
// contours already in the borders stay (other contours of the outline);
// an open contour and the stored outlines are dropped.
void stroker_reset_to_point(Stroker& s, std::int32_t x, std::int32_t y);
// Releases the stroker's owned lists.
void drop_stroker(Stroker& s);

// --- Segments and corners (one closed contour at a time) ------------------
void stroker_first_line_to(Stroker& s, StrokeVector to);
void stroker_line_to(Stroker& s, StrokeVector to);
void stroker_subpath_start(Stroker& s, trig::Angle start_angle);
void stroker_process_corner(Stroker& s, std::int32_t line_length);
void stroker_arc_to(Stroker& s, int side);
void stroker_conic_to(Stroker& s, StrokeVector control, StrokeVector to);
void stroker_cubic_to(Stroker& s, StrokeVector control1, StrokeVector control2, StrokeVector to);
void stroker_close_contour(Stroker& s);

// --- Fixed results --------------------------------------------------------
void write_fixed_conic_result(Stroker& s);
void write_fixed_cubic_result(Stroker& s);
void write_single_line_result(Stroker& s);
void write_triangle_result(Stroker& s);
// Puts the stored outlines into the borders as the contour just ended (in
// place of whatever that contour had put there), so that the other contours
// of the outline are exported beside it.
void splice_stored_contour(Stroker& s);
// True exactly for the one outline that has a fixed stroked form.
bool matches_builtin_outline(const FontOutline& outline);
// That fixed stroked form: 70 points, contour ends 2, 34, 55, 69, flags 1.
FontOutline builtin_stroked_outline();

// --- Registry (per thread) -----------------------------------------------
using StrokerHandle = std::uint64_t;

// Stores `stroker` under `handle`, dropping an earlier entry of that handle.
void stroker_insert(StrokerHandle handle, Stroker stroker);
// Stores `stroker` under a new handle of its own (the address of its record)
// and returns it.
StrokerHandle register_stroker(Stroker stroker);
// Removes the handle's entry; an unknown handle is ignored.
void stroker_done(StrokerHandle handle);
// Whether this thread's registry holds the handle.
bool stroker_registered(StrokerHandle handle);
// The thread-exit teardown (runs by itself; callable directly): marks the
// registry destroyed and drops every entry in key order.
void drop_stroker_registry();

// Access to a registered stroker for one operation: shared (reading) or
// exclusive (changing). A lookup that conflicts with an access in progress,
// or any access after the registry was destroyed, is an invariant failure.
class StrokerAccess {
 public:
  StrokerAccess(StrokerAccess&& other) noexcept;
  StrokerAccess& operator=(StrokerAccess&&) = delete;
  ~StrokerAccess();
  explicit operator bool() const { return stroker_ != nullptr; }
  Stroker* operator->() const { return stroker_; }
  Stroker& operator*() const { return *stroker_; }

 private:
  friend StrokerAccess stroker_shared(StrokerHandle);
  friend StrokerAccess stroker_exclusive(StrokerHandle);
  StrokerAccess(Stroker* s, bool exclusive, bool active) : stroker_(s), exclusive_(exclusive), active_(active) {}
  Stroker* stroker_ = nullptr;
  bool exclusive_ = false;
  bool active_ = false;
};
StrokerAccess stroker_shared(StrokerHandle handle);
StrokerAccess stroker_exclusive(StrokerHandle handle);

// --- Operations through handles (status 0, 6 unknown handle, 20 invalid
// outline) ------------------------------------------------------------------
bool stroker_matches_builtin_params(StrokerHandle handle);
// Strokes every contour of `outline` (an outline whose tag list is empty
// uses its points' kind bytes as tags).
int stroker_parse_outline(StrokerHandle handle, const FontOutline& outline);
int stroker_conic_to_by_handle(StrokerHandle handle, StrokeVector control, StrokeVector to);
int stroker_end_subpath_by_handle(StrokerHandle handle);
// Appends one border (which 0; any other value is border 1), or the stored
// outline of that side while export_stored is set, to `outline`. An unknown
// handle, or a border not counted valid, appends nothing. Contour ends are
// the outline's 16-bit indices, saturating at 0xFFFF (read them as uint16:
// a stroked outline can pass the 32,768 points the rasterizers take, which
// the caller checks with outline_points_fit before rendering).
void stroker_export_border(StrokerHandle handle, std::uint32_t which, FontOutline& outline);

}  // namespace mavrel::fontengine
