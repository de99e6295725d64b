// Stroking one closed contour: straight, conic and cubic segments offset to
// both borders, the corner between two segments (inner offsets cut at their
// intersection when both segments are long enough, outer side joined round)
// and the closing of the contour.
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {
namespace {

using trig::Angle;
using trig::kAngle180;
using trig::kAngle90;

using namespace stroke_math;

// Rotations are kept as their low 32 bits (a StrokeVector): every use of one
// adds it to a point or multiplies it modulo 2^32.
StrokeVector low32_vector(trig::FixedVector v) { return {low32(v.x), low32(v.y)}; }

constexpr std::int64_t kNoKey = std::numeric_limits<std::int64_t>::min();

// Values the stroker has computed, kept by an exact key in direct-mapped
// tables of the thread: the segments and corners of a contour, the glyphs of
// a font and the repeated glyphs of a text ask for the same directions,
// rotations and corner turns again and again, and a stroker lives for one
// call only. Every value is a function of its key alone.
template <typename Value, int Bits>
struct Memo {
  struct Entry {
    std::int64_t key = kNoKey;  // no key is this
    Value value{};
  };
  std::array<Entry, std::size_t{1} << Bits> entries{};
  Entry& slot(std::int64_t key) {
    return entries[static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - Bits))];
  }
};

// Both perpendiculars in 16-bit components, for the table: those of every
// stroke a text asks for fit (their components are within the offset
// lengths), so that a table entry takes 16 bytes instead of 24 and the same
// memory holds twice the entries. Pairs that do not fit are not kept.
struct CompactPerpendiculars {
  std::array<std::int16_t, 4> v;
  static bool fits(const Perpendiculars& p) {
    auto small = [](std::int32_t c) { return c >= -0x8000 && c <= 0x7FFF; };
    return small(p.plus90.x) && small(p.plus90.y) && small(p.minus90.x) && small(p.minus90.y);
  }
  static CompactPerpendiculars of(const Perpendiculars& p) {
    return {{static_cast<std::int16_t>(p.plus90.x), static_cast<std::int16_t>(p.plus90.y),
             static_cast<std::int16_t>(p.minus90.x), static_cast<std::int16_t>(p.minus90.y)}};
  }
  Perpendiculars value() const { return {{v[0], v[1]}, {v[2], v[3]}}; }
};

// The key of a length (or radius) and an angle of 32 bits each.
std::int64_t pair_key(std::int32_t length, std::int32_t angle) {
  return static_cast<std::int64_t>((std::uint64_t{static_cast<std::uint32_t>(length)} << 32) |
                                   static_cast<std::uint32_t>(angle));
}

// The directions and lengths of straight segments that are not
// axis-aligned by their difference vector (the glyphs of a font repeat their
// slanted strokes); rotations cordic_rotate(length, angle) by the length and
// the angle; both perpendiculars of a direction, cordic_rotate(length, angle
// ± 90 degrees),
// by the length and the direction (the offsets of both borders, and of a
// curve piece's controls, come in such pairs); the offset lengths of curve
// pieces by radius and half-turn; the unit vectors of corner half-turns, the
// round joins' arc factors by arc step, and directions by the vector with its
// common power of two divided out (a vector and its exact halves have one
// direction). Sizes by a font's glyphs stroked in turn: 16,384 pairs find
// four in five, 32,768 compact ones (in the memory of 21,845 full ones) a
// few more; the offset lengths, unit vectors and arc factors find more in
// 8,192 than in 4,096 (the single rotations left, of inner corners and wide
// joins, and the segments need no more than 4,096). About 1.3 MiB a thread.
struct TrigMemo {
  Memo<trig::AngleAndLength, 12> segments;
  Memo<StrokeVector, 12> rotations;
  Memo<CompactPerpendiculars, 15> perpendiculars;
  Memo<std::int32_t, 13> piece_lengths;
  Memo<StrokeVector, 13> units;
  Memo<std::int32_t, 13> arc_factors;
  Memo<trig::Angle, 14> directions;
};

// The thread's tables: a plain pointer read on every use (no guard or
// wrapper call), the tables made and owned on the thread's first use.
thread_local TrigMemo* t_memo = nullptr;

[[gnu::noinline]] TrigMemo& make_memo() {
  thread_local std::unique_ptr<TrigMemo> owner = std::make_unique<TrigMemo>();
  t_memo = owner.get();
  return *owner;
}

inline TrigMemo& memo() {
  TrigMemo* m = t_memo;
  return m != nullptr ? *m : make_memo();
}

// The direction and length of a straight segment, remembered by its
// difference vector (the key of its two components).
trig::AngleAndLength segment(StrokeVector d) {
  const std::int64_t key = static_cast<std::int64_t>((std::uint64_t{static_cast<std::uint32_t>(d.x)} << 32) |
                                                     static_cast<std::uint32_t>(d.y));
  if (d.x == 0 || d.y == 0 || key == kNoKey) return trig::vector_angle_and_length(d.x, d.y);
  auto& e = memo().segments.slot(key);
  if (e.key != key) {
    e.key = key;
    e.value = trig::vector_angle_and_length(d.x, d.y);
  }
  return e.value;
}

// cordic_rotate(length, angle), remembered by the length and the angle
// (kept as its low 32 bits). Angles past 32 bits, which no stroke reaches,
// are computed each time.
StrokeVector rotation(std::int32_t length, std::int64_t angle) {
  if (angle == 0 || length == 0) return {length, 0};
  if (angle != static_cast<std::int32_t>(angle)) return low32_vector(trig::cordic_rotate(length, angle));
  // Never the empty key: the angle is not 0.
  const std::int64_t key = pair_key(length, static_cast<std::int32_t>(angle));
  auto& e = memo().rotations.slot(key);
  if (e.key != key) {
    e.key = key;
    e.value = low32_vector(trig::cordic_rotate_reduced(length, trig::reduce_angle(angle)));
  }
  return e.value;
}

// {rotation(length, angle + 90 degrees), rotation(length, angle − 90 degrees)},
// remembered by the length and the angle, both computed together.
Perpendiculars perpendiculars(std::int32_t length, std::int64_t angle) {
  const std::int64_t key =
      angle == static_cast<std::int32_t>(angle) ? pair_key(length, static_cast<std::int32_t>(angle)) : kNoKey;
  if (length == 0 || key == kNoKey) return {rotation(length, angle + kAngle90), rotation(length, angle - kAngle90)};
  auto& e = memo().perpendiculars.slot(key);
  if (e.key == key) return e.value.value();
  const std::array<trig::FixedVector, 2> v = trig::cordic_rotate_perpendiculars(length, angle);
  const Perpendiculars p{low32_vector(v[0]), low32_vector(v[1])};
  if (CompactPerpendiculars::fits(p)) {
    e.key = key;
    e.value = CompactPerpendiculars::of(p);
  }
  return p;
}

// The offsets of both borders at direction `angle`: the radius rotated to
// angle + 90 degrees (border 0) and to angle − 90 degrees (border 1). The
// stroker keeps the last two directions' offsets: a corner asks again for
// those of the segments on either side of it.
Perpendiculars border_offsets(Stroker& s, std::int64_t angle) {
  const std::int64_t key =
      angle == static_cast<std::int32_t>(angle) ? pair_key(s.radius, static_cast<std::int32_t>(angle)) : kNoKey;
  if (key != kNoKey) {
    if (s.recent_offsets[0].key == key) return s.recent_offsets[0].value;
    if (s.recent_offsets[1].key == key) return s.recent_offsets[1].value;
  }
  const Perpendiculars v = perpendiculars(s.radius, angle);
  s.recent_offsets[1] = s.recent_offsets[0];
  s.recent_offsets[0] = {key, v};
  return v;
}

// offset(angle) = cordic_rotate(radius, angle).
StrokeVector offset(const Stroker& s, std::int64_t angle) { return rotation(s.radius, angle); }

// unit_vector(theta), remembered (its components are at most 0x10000).
StrokeVector unit(Angle theta) {
  auto& e = memo().units.slot(theta);
  if (e.key != theta) {
    e.key = theta;
    e.value = low32_vector(trig::unit_vector(theta));
  }
  return e.value;
}

// The factor of a round join's cubic arcs of `step` each: k = t + t / 3 with
// t = sin / cos from the rotation steps of (0x1000000, 0) by step.
std::int32_t arc_factor(Angle step) {
  auto& e = memo().arc_factors.slot(step);
  if (e.key != step) {
    const trig::FixedVector cs = trig::cordic_rotation_steps(0x1000000, 0, step);
    const std::int32_t t = trig::div_fix(low32(cs.y), low32(cs.x));
    e.key = step;
    e.value = low32(std::int64_t{t} + t / 3);
  }
  return e.value;
}

// The memo key of a direction: the vector with the common power of two of
// its components divided out, or nothing for vectors too long for the
// normalisation to keep every bit (there a vector and its half can differ).
std::optional<std::int64_t> direction_key(StrokeVector d) {
  const std::int64_t x = d.x, y = d.y;
  const auto m = static_cast<std::uint64_t>((x < 0 ? -x : x) | (y < 0 ? -y : y));
  if (m == 0 || m >= (std::uint64_t{1} << 30)) return std::nullopt;
  const int tz = std::countr_zero(m);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(low32(x >> tz))) << 32) |
                                   static_cast<std::uint32_t>(low32(y >> tz)));
}

Angle direction(Stroker& s, StrokeVector d) {
  const std::optional<std::int64_t> key = direction_key(d);
  if (!key) return trig::vector_angle(d.x, d.y);
  auto& e = memo().directions.slot(*key);
  if (e.key != *key) {
    e.key = *key;
    e.value = trig::vector_angle(d.x, d.y);
  }
  return e.value;
}

// The directions of two differences: remembered ones from the memo, the
// others computed together.
std::array<Angle, 2> directions(Stroker& s, StrokeVector a, StrokeVector b) {
  const std::optional<std::int64_t> ka = direction_key(a), kb = direction_key(b);
  TrigMemo& m = memo();
  auto* ea = ka ? &m.directions.slot(*ka) : nullptr;
  auto* eb = kb ? &m.directions.slot(*kb) : nullptr;
  const bool ha = ea && ea->key == *ka, hb = eb && eb->key == *kb;
  // (Both may share one slot: read a remembered value before another fills it.)
  if (ha && hb) return {ea->value, eb->value};
  if (ha) {
    const Angle first = ea->value;
    return {first, direction(s, b)};
  }
  if (hb) {
    const Angle second = eb->value;
    return {direction(s, a), second};
  }
  const std::array<Angle, 2> v = trig::vector_angles(a.x, a.y, b.x, b.y);
  if (ea) *ea = {*ka, v[0]};
  if (eb) *eb = {*kb, v[1]};
  return v;
}

// The offset distance of the middle of an arc turning by 2·theta: radius / cos theta,
// remembered by the radius and theta.
std::int32_t arc_offset_length(const Stroker& s, Angle theta) {
  const std::int64_t key = pair_key(s.radius, theta);
  if (key == kNoKey) return trig::div_fix(s.radius, unit(theta).x);
  auto& e = memo().piece_lengths.slot(key);
  if (e.key != key) {
    e.key = key;
    e.value = trig::div_fix(s.radius, unit(theta).x);
  }
  return e.value;
}

// A point of a curve's stack of halved arcs. Trivial (no default value), so
// that the stack is not cleared on every curve: only points already written
// are read.
struct ArcPoint {
  std::int32_t x;
  std::int32_t y;
  ArcPoint() = default;
  ArcPoint(StrokeVector p) : x(p.x), y(p.y) {}
  operator StrokeVector() const { return {x, y}; }
};

StrokeVector diff(ArcPoint a, ArcPoint b) { return stroke_math::diff(StrokeVector(a), StrokeVector(b)); }

// The corner (or first opening) before a drawn curve piece.
void begin_curve_piece(Stroker& s, bool first_arc, Angle angle_in, StrokeVector piece_start, Angle join_threshold) {
  if (first_arc) {
    if (s.at_contour_start) {
      stroker_subpath_start(s, angle_in);
    } else {
      s.outgoing_angle = angle_in;
      stroker_process_corner(s, 0);
    }
  } else if (std::abs(trig::angle_diff(s.incoming_angle, angle_in)) > join_threshold) {
    s.current_point = piece_start;
    s.outgoing_angle = angle_in;
    stroker_process_corner(s, 0);
  }
}

}  // namespace

void stroker_first_line_to(Stroker& s, StrokeVector to) {
  const trig::AngleAndLength al = segment(diff(to, s.current_point));
  const Angle angle = al.angle;
  const auto length = static_cast<std::int32_t>(al.length);
  const StrokeVector delta = border_offsets(s, angle).plus90;
  border_move_to(s.borders[0], add(s.current_point, delta));
  border_move_to(s.borders[1], sub(s.current_point, delta));
  border_line_to(s.borders[0], add(to, delta), true);
  border_line_to(s.borders[1], sub(to, delta), true);
  s.line_start = to;
  s.incoming_angle = s.start_angle = angle;
  s.last_line_length = s.first_line_length = length;
  s.at_contour_start = false;
  s.current_point = to;
  s.line_count = 1;
  s.export_stored = false;
}

void stroker_line_to(Stroker& s, StrokeVector to) {
  const trig::AngleAndLength al = segment(diff(to, s.current_point));
  const Angle angle = al.angle;
  const auto length = static_cast<std::int32_t>(al.length);
  const StrokeVector delta = border_offsets(s, angle).plus90;
  s.outgoing_angle = angle;
  stroker_process_corner(s, length);
  border_line_to(s.borders[0], add(to, delta), true);
  border_line_to(s.borders[1], sub(to, delta), true);
  s.incoming_angle = angle;
  s.last_line_length = length;
  s.line_start = s.current_point;
  s.current_point = to;
  if (s.line_count != 0xFFFFFFFFu) ++s.line_count;
  s.export_stored = false;
}

void stroker_subpath_start(Stroker& s, Angle start_angle) {
  const StrokeVector delta = border_offsets(s, start_angle).plus90;
  border_move_to(s.borders[0], add(s.current_point, delta));
  border_move_to(s.borders[1], sub(s.current_point, delta));
  s.start_angle = start_angle;
  s.first_line_length = 0;
  s.at_contour_start = false;
  s.export_stored = false;
}

void stroker_process_corner(Stroker& s, std::int32_t line_length) {
  const Angle turn = trig::angle_diff(s.incoming_angle, s.outgoing_angle);
  if (turn == 0) return;
  const std::size_t inside_side = turn < 0 ? 1 : 0;
  StrokeBorder& inside = s.borders[inside_side];
  const std::int64_t rotate = turn < 0 ? -kAngle90 : kAngle90;
  const int outside_side = turn >= 0 ? 1 : 0;

  // Inside corner.
  const Angle theta = turn / 2;
  bool intersect = false;
  std::int32_t cosine = 0;
  if (inside.movable && line_length != 0 && std::abs(turn) <= kMaxInsideCutTurn) {
    const StrokeVector cs = unit(theta);
    cosine = cs.x;
    const std::int32_t min = cosine == 0 ? 0x7FFFFFFF : magnitude32(trig::mul_div(s.radius, cs.y, cosine));
    intersect = min != 0 && line_length >= min && s.last_line_length >= min;
  }
  if (intersect) {
    const std::int32_t length = trig::div_fix(s.radius, cosine);
    const StrokeVector p =
        add(s.current_point, rotation(length, std::int64_t{s.incoming_angle} + rotate + theta));
    if (!inside.points.empty()) inside.points.back() = p;
  } else {
    const Perpendiculars out = border_offsets(s, s.outgoing_angle);
    const StrokeVector p = add(s.current_point, turn < 0 ? out.minus90 : out.plus90);
    inside.movable = false;
    border_line_to(inside, p);
  }
  inside.movable = false;
  inside.valid = false;

  stroker_arc_to(s, outside_side);
}

void stroker_arc_to(Stroker& s, int side) {
  const Angle total = trig::angle_diff(s.incoming_angle, s.outgoing_angle);
  const std::int64_t start = std::int64_t{s.incoming_angle} + kAngle90 - std::int64_t{side} * kAngle180;
  const int n = std::abs(total) < kTwoPieceArcTurn ? 1 : 2;
  const std::int32_t k = arc_factor(total / (4 * n));

  StrokeBorder& border = s.borders[static_cast<std::size_t>(side)];
  // The arc starts at the incoming direction's offset and, where the turn
  // needs no whole turn to reach the outgoing direction, ends at that
  // direction's: the offsets of the segments on either side.
  const Perpendiculars in = border_offsets(s, s.incoming_angle);
  const StrokeVector a = side == 0 ? in.plus90 : in.minus90;
  StrokeVector control1 = add(add(s.current_point, a),
                              {trig::mul_fix(low32(-std::int64_t{a.y}), k), trig::mul_fix(a.x, k)});
  for (int i = 1; i <= n; ++i) {
    StrokeVector b;
    if (i == n && std::int64_t{s.incoming_angle} + total == s.outgoing_angle) {
      const Perpendiculars out = border_offsets(s, s.outgoing_angle);
      b = side == 0 ? out.plus90 : out.minus90;
    } else {
      b = offset(s, start + (i * total) / n);
    }
    const StrokeVector end = add(s.current_point, b);
    const StrokeVector back{trig::mul_fix(b.y, k), trig::mul_fix(low32(-std::int64_t{b.x}), k)};
    border_cubic_to(border, control1, add(end, back), end);
    control1 = sub(end, back);
  }
}

void stroker_conic_to(Stroker& s, StrokeVector control, StrokeVector to) {
  std::array<ArcPoint, 34> arc;
  arc[0] = to;
  arc[1] = control;
  arc[2] = s.current_point;
  std::size_t i = 0;
  std::size_t splits = 0;
  bool first_arc = true;
  for (;;) {
    Angle angle_in = s.incoming_angle, angle_out = s.incoming_angle;
    if (i < kConicStackTests) {
      const StrokeVector d1 = diff(arc[i + 1], arc[i + 2]), d2 = diff(arc[i], arc[i + 1]);
      const bool c1 = is_close(d1), c2 = is_close(d2);
      if (c1 && !c2) {
        angle_in = angle_out = direction(s, d2);
      } else if (!c1 && c2) {
        angle_in = angle_out = direction(s, d1);
      } else if (!c1 && !c2) {
        const std::array<Angle, 2> a = directions(s, d1, d2);
        angle_in = a[0];
        angle_out = a[1];
      }
      if (std::abs(trig::angle_diff(angle_in, angle_out)) >= kConicSplitTurn && splits < kMaxCurveSplits) {
        ++splits;
        if (s.at_contour_start) s.incoming_angle = angle_in;
        split_conic(&arc[i]);
        i += 2;
        continue;
      }
    }
    begin_curve_piece(s, first_arc, angle_in, arc[i + 2], kConicJoinTurn);

    const Angle theta = trig::angle_diff(angle_in, angle_out) / 2;
    const std::int64_t phi = std::int64_t{angle_in} + theta;
    const std::int32_t length = arc_offset_length(s, theta);
    const Perpendiculars controls = perpendiculars(length, phi);
    const Perpendiculars ends = border_offsets(s, angle_out);
    border_conic_to(s.borders[0], add(arc[i + 1], controls.plus90), add(arc[i], ends.plus90));
    border_conic_to(s.borders[1], add(arc[i + 1], controls.minus90), add(arc[i], ends.minus90));
    s.incoming_angle = angle_out;
    if (i == 0) break;
    i -= 2;
    first_arc = false;
  }
  s.current_point = to;
  s.last_line_length = 0;
  s.export_stored = false;
}

void stroker_cubic_to(Stroker& s, StrokeVector control1, StrokeVector control2, StrokeVector to) {
  std::array<ArcPoint, 37> arc;
  arc[0] = to;
  arc[1] = control2;
  arc[2] = control1;
  arc[3] = s.current_point;
  std::size_t i = 0;
  std::size_t splits = 0;
  bool first_arc = true;
  for (;;) {
    Angle angle_in = s.incoming_angle, angle_mid = s.incoming_angle, angle_out = s.incoming_angle;
    if (i < kCubicStackTests) {
      const StrokeVector d1 = diff(arc[i + 2], arc[i + 3]), d2 = diff(arc[i + 1], arc[i + 2]),
                         d3 = diff(arc[i], arc[i + 1]);
      const bool c1 = is_close(d1), c2 = is_close(d2), c3 = is_close(d3);
      if (c1 && c2 && !c3) {
        angle_in = angle_mid = angle_out = direction(s, d3);
      } else if (c1 && !c2 && c3) {
        angle_in = angle_mid = angle_out = direction(s, d2);
      } else if (c1 && !c2 && !c3) {
        angle_in = angle_mid = direction(s, d2);
        angle_out = direction(s, d3);
      } else if (!c1 && c2 && c3) {
        angle_in = angle_mid = angle_out = direction(s, d1);
      } else if (!c1 && c2 && !c3) {
        angle_in = direction(s, d1);
        angle_out = direction(s, d3);
        angle_mid = low32(std::int64_t{angle_in} + trig::angle_diff(angle_in, angle_out) / 2);
      } else if (!c1 && !c2 && c3) {
        angle_in = direction(s, d1);
        angle_mid = angle_out = direction(s, d2);
      } else if (!c1 && !c2 && !c3) {
        const std::array<Angle, 2> a = directions(s, d1, d2);
        angle_in = a[0];
        angle_mid = a[1];
        angle_out = direction(s, d3);
      }
      const bool small = std::abs(trig::angle_diff(angle_in, angle_mid)) < kCubicSplitTurn &&
                         std::abs(trig::angle_diff(angle_mid, angle_out)) < kCubicSplitTurn;
      if (!small && splits < kMaxCurveSplits) {
        ++splits;
        if (s.at_contour_start) s.incoming_angle = angle_in;
        split_cubic(&arc[i]);
        i += 3;
        continue;
      }
    }
    begin_curve_piece(s, first_arc, angle_in, arc[i + 3], kCubicJoinTurn);

    const Angle theta1 = trig::angle_diff(angle_in, angle_mid) / 2;
    const Angle theta2 = trig::angle_diff(angle_mid, angle_out) / 2;
    const std::int64_t phi1 = std::int64_t{angle_in} + theta1, phi2 = std::int64_t{angle_mid} + theta2;
    const std::int32_t length1 = arc_offset_length(s, theta1), length2 = arc_offset_length(s, theta2);
    const Perpendiculars controls1 = perpendiculars(length1, phi1), controls2 = perpendiculars(length2, phi2);
    const Perpendiculars ends = border_offsets(s, angle_out);
    border_cubic_to(s.borders[0], add(arc[i + 2], controls1.plus90), add(arc[i + 1], controls2.plus90),
                    add(arc[i], ends.plus90));
    border_cubic_to(s.borders[1], add(arc[i + 2], controls1.minus90), add(arc[i + 1], controls2.minus90),
                    add(arc[i], ends.minus90));
    s.incoming_angle = angle_out;
    if (i == 0) break;
    i -= 3;
    first_arc = false;
  }
  s.current_point = to;
  s.last_line_length = 0;
  s.export_stored = false;
}

void stroker_close_contour(Stroker& s) {
  if (!near(s.current_point, s.contour_start)) {
    stroker_line_to(s, s.contour_start);
  }
  s.outgoing_angle = s.start_angle;
  stroker_process_corner(s, s.first_line_length);
  border_close(s.borders[0], false);
  border_close(s.borders[1], true);
  s.export_stored = false;
}

}  // namespace mavrel::fontengine
