// The outline stroker: border primitives, counts and export, the per-thread
// registry, whole outlines stroked through handles (areas of the rendered
// strokes against exact values), the fixed results and their selection, and
// the fixed result of one contour beside the ordinary strokes of the others.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "fontengine/stroker/border_export_kernels.hpp"
#include "fontengine/stroker/stroker.hpp"
#include "support/invariant.hpp"

namespace mavrel::fontengine {
namespace {

struct P {
  std::int32_t x, y;
  std::uint8_t tag;  // 1 on-curve, 0 conic control, 2 cubic control
};

FontOutline outline_of(std::initializer_list<std::vector<P>> contours) {
  FontOutline o;
  for (const auto& c : contours) {
    for (const P& p : c) {
      o.points.push_back({p.x, p.y, p.tag});
      o.tags.push_back(p.tag);
    }
    o.contours.push_back(static_cast<std::int16_t>(o.points.size() - 1));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  return o;
}

// A stroker of `radius` under a fresh handle, removed with the helper.
struct ScopedStroker {
  StrokerHandle handle;
  explicit ScopedStroker(std::int32_t radius) : handle(register_stroker(make_stroker(radius))) {}
  ~ScopedStroker() { stroker_done(handle); }
  Stroker& get() const { return *stroker_exclusive(handle); }
};

// Both borders (or the stored outlines) of a stroked outline, as the text
// layer exports them.
FontOutline export_both(StrokerHandle h) {
  {
    StrokerAccess s = stroker_exclusive(h);
    if (!s->export_stored) {
      EXPECT_TRUE(border_counts(s->borders[0]).has_value());
      EXPECT_TRUE(border_counts(s->borders[1]).has_value());
    }
  }
  FontOutline out;
  stroker_export_border(h, 0, out);
  stroker_export_border(h, 1, out);
  return out;
}

FontOutline stroke(const FontOutline& in, std::int32_t radius, int* status = nullptr) {
  ScopedStroker s(radius);
  const int st = stroker_parse_outline(s.handle, in);
  if (status) *status = st;
  return st == 0 ? export_both(s.handle) : FontOutline{};
}

// The exact signed area of an outline (Green's theorem on its lines,
// conics and cubics), in square 26.6 units; contours start on-curve.
double signed_area(const FontOutline& o) {
  auto cross = [](const OutlinePoint& a, const OutlinePoint& b) { return static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x; };
  double twice = 0;
  std::size_t first = 0;
  for (std::int16_t e16 : o.contours) {
    const std::size_t e = static_cast<std::uint16_t>(e16);
    auto at = [&](std::size_t i) -> const OutlinePoint& { return o.points[i > e ? first + (i - e - 1) : i]; };
    auto tag = [&](std::size_t i) { return outline_point_kind(o.tags, o.points, i > e ? first + (i - e - 1) : i); };
    for (std::size_t i = first; i <= e;) {
      const OutlinePoint& p0 = at(i);
      if (tag(i + 1) == 1) {
        twice += cross(p0, at(i + 1));
        i += 1;
      } else if (tag(i + 1) == 0) {
        const OutlinePoint &p1 = at(i + 1), &p2 = at(i + 2);
        twice += (2 * cross(p0, p1) + 2 * cross(p1, p2) + cross(p0, p2)) / 3.0;
        i += 2;
      } else {
        const OutlinePoint &p1 = at(i + 1), &p2 = at(i + 2), &p3 = at(i + 3);
        twice += (6 * cross(p0, p1) + 3 * cross(p0, p2) + cross(p0, p3) + 3 * cross(p1, p2) + 3 * cross(p1, p3) +
                  6 * cross(p2, p3)) / 10.0;
        i += 3;
      }
    }
    first = e + 1;
  }
  return twice / 2;
}

// The length of a one-contour outline of lines, conics and cubics that
// starts on-curve, by fine sampling.
double perimeter(const FontOutline& o) {
  const std::size_t n = o.points.size();
  auto pt = [&](std::size_t i) { return std::pair<double, double>(o.points[i % n].x, o.points[i % n].y); };
  double len = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t t = outline_point_kind(o.tags, o.points, (i + 1) % n);
    const std::size_t k = t == 1 ? 1 : (t == 0 ? 2 : 3);
    std::pair<double, double> prev = pt(i);
    for (int s = 1; s <= 2000; ++s) {
      const double u = s / 2000.0, v = 1 - u;
      std::pair<double, double> q;
      if (k == 1) {
        q = {v * pt(i).first + u * pt(i + 1).first, v * pt(i).second + u * pt(i + 1).second};
      } else if (k == 2) {
        q = {v * v * pt(i).first + 2 * u * v * pt(i + 1).first + u * u * pt(i + 2).first,
             v * v * pt(i).second + 2 * u * v * pt(i + 1).second + u * u * pt(i + 2).second};
      } else {
        q = {v * v * v * pt(i).first + 3 * u * v * v * pt(i + 1).first + 3 * u * u * v * pt(i + 2).first +
                 u * u * u * pt(i + 3).first,
             v * v * v * pt(i).second + 3 * u * v * v * pt(i + 1).second + 3 * u * u * v * pt(i + 2).second +
                 u * u * u * pt(i + 3).second};
      }
      len += std::hypot(q.first - prev.first, q.second - prev.second);
      prev = q;
    }
    i += k;
  }
  return len;
}

// --- Border primitives -----------------------------------------------------

TEST(StrokeBorder, LineToWithinOneUnitAddsNothingWhileAContourIsOpen) {
  StrokeBorder b;
  border_line_to(b, {5, 5});  // no open contour: always appended
  border_line_to(b, {5, 6});
  EXPECT_EQ(b.points.size(), 2u);
  border_move_to(b, {100, 100});
  border_line_to(b, {101, 99});  // right after the move
  EXPECT_EQ(b.points.size(), 3u);
  border_line_to(b, {102, 100});
  EXPECT_EQ(b.points.size(), 4u);
  border_line_to(b, {200, 100}, true);  // movable: the next straight step replaces it
  border_line_to(b, {300, 100});
  EXPECT_EQ(b.points.size(), 5u);
  EXPECT_EQ(b.points.back(), (StrokeVector{300, 100}));
  EXPECT_FALSE(b.movable);
}

TEST(StrokeBorder, Closing) {
  struct Case {
    int points_after_first;
    bool reverse;
    std::vector<StrokeVector> want;
    std::vector<std::uint8_t> want_tags;
  };
  const std::vector<Case> cases = {
      {0, false, {}, {}},  // a single point is removed
      {1, false, {{1, 1}}, {border_tag::On | border_tag::Begin | border_tag::End}},
      // The last point replaces the first; the middle range is reversed.
      {4, true, {{4, 4}, {3, 3}, {2, 2}, {1, 1}},
       {border_tag::On | border_tag::Begin, border_tag::On, border_tag::On, border_tag::On | border_tag::End}},
      {4, false, {{4, 4}, {1, 1}, {2, 2}, {3, 3}},
       {border_tag::On | border_tag::Begin, border_tag::On, border_tag::On, border_tag::On | border_tag::End}},
  };
  for (const Case& c : cases) {
    StrokeBorder b;
    border_move_to(b, {0, 0});
    // Points one unit apart would be skipped by line_to: place them directly.
    for (int i = 1; i <= c.points_after_first; ++i) {
      b.points.push_back({i, i});
      b.tags.push_back(border_tag::On);
    }
    border_close(b, c.reverse);
    EXPECT_EQ(std::vector<StrokeVector>(b.points.begin(), b.points.end()), c.want)
        << c.points_after_first << " " << c.reverse;
    EXPECT_EQ(std::vector<std::uint8_t>(b.tags.begin(), b.tags.end()), c.want_tags)
        << c.points_after_first << " " << c.reverse;
    EXPECT_FALSE(b.start.has_value());
  }
}

TEST(StrokeBorder, CountsCheckTheContourMarks) {
  StrokeBorder empty;
  auto c = border_counts(empty);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->points, 0u);
  EXPECT_EQ(c->contours, 0u);
  EXPECT_TRUE(empty.valid);

  StrokeBorder two;
  for (int k = 0; k < 2; ++k) {
    border_move_to(two, {k * 1000, 0});
    border_line_to(two, {k * 1000 + 500, 0});
    border_line_to(two, {k * 1000 + 500, 500});
    border_close(two, false);
  }
  c = border_counts(two);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->points, 4u);  // closing moves each contour's last point onto its first
  EXPECT_EQ(c->contours, 2u);

  StrokeBorder open;
  border_move_to(open, {0, 0});
  border_line_to(open, {500, 0});
  EXPECT_FALSE(border_counts(open).has_value());  // no END yet
  EXPECT_FALSE(open.valid);
  two.tags[2] &= static_cast<std::uint8_t>(~border_tag::Begin);
  EXPECT_FALSE(border_counts(two).has_value());

  // Many contours of 1 to 8 points: counted whole, and any one BEGIN or END
  // mark taken away, or one added, breaks them (at every position).
  StrokeBorder many;
  std::uint32_t contours = 0;
  for (int k = 0; many.tags.size() < 60; ++k, ++contours) {
    border_move_to(many, {k * 1000, 0});
    for (int p = 0; p <= k % 8; ++p) border_line_to(many, {k * 1000 + 100 * (p + 2), 100 * (p % 2)});
    border_close(many, false);
  }
  c = border_counts(many);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->contours, contours);
  for (std::size_t i = 0; i < many.tags.size(); ++i) {
    for (std::uint8_t mark : {border_tag::Begin, border_tag::End}) {
      StrokeBorder broken = many;
      broken.tags[i] ^= mark;
      EXPECT_FALSE(border_counts(broken).has_value()) << "mark " << int{mark} << " flipped at " << i;
    }
  }
}

// --- Export -------------------------------------------------------------

TEST(StrokerExport, BordersNeedAValidCountAndWhichAboveZeroIsBorderOne) {
  ScopedStroker s(64);
  {
    Stroker& st = s.get();
    st.export_stored = false;
    border_move_to(st.borders[1], {0, 0});
    border_line_to(st.borders[1], {640, 0});
    border_cubic_to(st.borders[1], {700, 100}, {700, 200}, {640, 300});
    border_close(st.borders[1], false);
  }
  FontOutline out;
  stroker_export_border(s.handle, 5, out);  // never counted: nothing
  EXPECT_TRUE(out.points.empty());
  ASSERT_TRUE(border_counts(s.get().borders[1]).has_value());
  ASSERT_TRUE(border_counts(s.get().borders[0]).has_value());
  stroker_export_border(s.handle, 0, out);  // empty border: nothing
  EXPECT_TRUE(out.points.empty());
  stroker_export_border(s.handle, 5, out);
  ASSERT_EQ(out.points.size(), 4u);
  EXPECT_EQ(out.tags, (std::vector<std::uint8_t>{1, 1, 2, 2}));
  EXPECT_EQ(out.contours, (std::vector<std::int16_t>{3}));
  EXPECT_EQ(out.points[0].x, 640);  // the closing moved the last point onto the first
  EXPECT_EQ(out.points[0].y, 300);
  FontOutline none;
  stroker_export_border(0x1234, 0, none);  // unknown handle
  EXPECT_TRUE(none.points.empty());
}

// The export's AVX2 kernel writes the scalar kernel's points and tags: every
// mark byte (the bits the stroker sets and the others), coordinates to the
// ends of the 32-bit range, counts around its blocks of eight.
TEST(StrokerExport, PointKernelsAgree) {
  if (!has_avx2_export_kernel()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 41;
    std::vector<StrokeVector> from(n);
    std::vector<std::uint8_t> marks(n);
    for (std::size_t i = 0; i < n; ++i) {
      from[i] = {static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()) >> (rng() % 32)};
      marks[i] = static_cast<std::uint8_t>(round % 2 ? rng() : rng() & 0xF);
    }
    std::vector<OutlinePoint> want(n), got(n);
    std::vector<std::uint8_t> want_tags(n), got_tags(n);
    convert_border_points(from.data(), marks.data(), n, want.data(), want_tags.data());
    convert_border_points_avx2(from.data(), marks.data(), n, got.data(), got_tags.data());
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(got_tags, want_tags) << "round " << round;
  }
}

TEST(StrokerExport, StoredContourEndsSaturateAtSixteenBits) {
  ScopedStroker s(96);
  {
    Stroker& st = s.get();
    st.current_point = {0, 0};
    st.at_contour_start = true;
    write_fixed_conic_result(st);  // stored 1: 15 points, contour end 14
    st.export_stored = true;
  }
  FontOutline out;
  out.points.resize(65530);
  out.tags.resize(65530, 1);
  stroker_export_border(s.handle, 1, out);
  ASSERT_EQ(out.contours.size(), 1u);
  EXPECT_EQ(static_cast<std::uint16_t>(out.contours[0]), 0xFFFF);
  EXPECT_EQ(out.points.size(), 65545u);
}

// --- Registry -------------------------------------------------------------

TEST(StrokerRegistry, DoneTwiceReplaceAndOtherThreads) {
  const StrokerHandle h = register_stroker(make_stroker(64));
  EXPECT_TRUE(stroker_registered(h));
  stroker_done(h);
  EXPECT_FALSE(stroker_registered(h));
  stroker_done(h);  // nothing

  stroker_insert(77, make_stroker(10));
  stroker_insert(77, make_stroker(96));  // the earlier one is dropped
  EXPECT_TRUE(stroker_matches_builtin_params(77));
  stroker_done(77);

  StrokerHandle theirs = 0;
  std::thread t([&] {
    theirs = register_stroker(make_stroker(96));
    register_stroker(make_stroker(50));  // left for the thread's end
    EXPECT_TRUE(stroker_matches_builtin_params(theirs));
  });
  t.join();
  EXPECT_FALSE(stroker_registered(theirs));
  EXPECT_FALSE(stroker_matches_builtin_params(theirs));
  EXPECT_EQ(stroker_parse_outline(theirs, FontOutline{}), 6);
}

TEST(StrokerRegistry, ConflictingAccessIsAnInvariantFailure) {
  ScopedStroker s(64);
  StrokerAccess held = stroker_exclusive(s.handle);
  EXPECT_THROW(stroker_shared(s.handle), InvariantFailure);
  EXPECT_THROW(stroker_exclusive(s.handle), InvariantFailure);
}

TEST(StrokerRegistry, BuiltinParameters) {
  ScopedStroker s(96);
  EXPECT_TRUE(stroker_matches_builtin_params(s.handle));
  s.get().miter_limit = 0x20000;
  EXPECT_FALSE(stroker_matches_builtin_params(s.handle));
  EXPECT_EQ(stroke_radius(1.5), 96);
  EXPECT_EQ(stroke_radius(0.0078125), 1);  // half a unit rounds away from zero
}

// --- Whole outlines --------------------------------------------------------

TEST(StrokerOutlines, RingAreasOfSquaresAndCircles) {
  // The borders run in opposite directions, so their signed areas add up
  // to the ring's (negated for a counter-clockwise contour).
  constexpr double kL = 1280, kR = 128;
  // A square: round outer corners, cut inner corners.
  const double want_square = 8 * kL * kR + std::numbers::pi * kR * kR - 4 * kR * kR;
  const FontOutline square = outline_of({{{0, 0, 1}, {1280, 0, 1}, {1280, 1280, 1}, {0, 1280, 1}}});
  EXPECT_NEAR(std::abs(signed_area(stroke(square, 128))), want_square, want_square * 5e-4);
  const FontOutline cw = outline_of({{{0, 0, 1}, {0, 1280, 1}, {1280, 1280, 1}, {1280, 0, 1}}});
  EXPECT_NEAR(std::abs(signed_area(stroke(cw, 128))), want_square, want_square * 5e-4);

  // Circles of radius 20 px from 8 conics and from 4 cubics: rings of twice
  // the radius times the curve's length.
  std::vector<P> conic;
  for (int i = 0; i < 8; ++i) {
    const double a = i * std::numbers::pi / 4, m = a + std::numbers::pi / 8, r = 1280 / std::cos(std::numbers::pi / 8);
    conic.push_back({static_cast<std::int32_t>(std::lround(3000 + 1280 * std::cos(a))),
                     static_cast<std::int32_t>(std::lround(3000 + 1280 * std::sin(a))), 1});
    conic.push_back({static_cast<std::int32_t>(std::lround(3000 + r * std::cos(m))),
                     static_cast<std::int32_t>(std::lround(3000 + r * std::sin(m))), 0});
  }
  const std::int32_t c0 = 3000, rr = 1280,
                     kk = static_cast<std::int32_t>(std::lround(4.0 / 3.0 * (std::sqrt(2.0) - 1.0) * 1280));
  const std::vector<P> cubic = {{c0 + rr, c0, 1},      {c0 + rr, c0 + kk, 2}, {c0 + kk, c0 + rr, 2},
                                {c0, c0 + rr, 1},      {c0 - kk, c0 + rr, 2}, {c0 - rr, c0 + kk, 2},
                                {c0 - rr, c0, 1},      {c0 - rr, c0 - kk, 2}, {c0 - kk, c0 - rr, 2},
                                {c0, c0 - rr, 1},      {c0 + kk, c0 - rr, 2}, {c0 + rr, c0 - kk, 2}};
  for (const auto& contour : {conic, cubic}) {
    const FontOutline in = outline_of({contour});
    const double want = 2 * kR * perimeter(in);
    const FontOutline out = stroke(in, 128);
    EXPECT_EQ(out.contours.size(), 2u);
    EXPECT_NEAR(std::abs(signed_area(out)), want, want * 2e-3);
  }
}

TEST(StrokerOutlines, ATwoPointContourStrokesThereAndBackWithRoundEnds) {
  constexpr double kL = 1280, kR = 64;
  const FontOutline out = stroke(outline_of({{{0, 0, 1}, {1280, 0, 1}}}), 64);
  ASSERT_EQ(out.contours.size(), 2u);
  // Border 0 is the segment's rectangle (both offsets), border 1 the stadium
  // around it, both clockwise: filled, a stadium.
  const double want = 4 * kR * kL + std::numbers::pi * kR * kR;
  EXPECT_NEAR(std::abs(signed_area(out)), want, want * 5e-4);
  for (const OutlinePoint& p : out.points) {
    EXPECT_GE(p.x, -64);
    EXPECT_LE(p.x, 1280 + 64);
    EXPECT_GE(p.y, -64);
    EXPECT_LE(p.y, 64);
  }
  // Leftwards it is no single-line result either, at the radius that has one.
  ScopedStroker s(96);
  ASSERT_EQ(stroker_parse_outline(s.handle, outline_of({{{1280, 0, 1}, {0, 0, 1}}})), 0);
  EXPECT_FALSE(s.get().export_stored);
}

TEST(StrokerOutlines, TagRulesAndStatuses) {
  struct Case {
    const char* name;
    FontOutline outline;
    int status;
  };
  const std::vector<Case> cases = {
      {"cubic control first", outline_of({{{0, 0, 2}, {100, 500, 2}, {500, 0, 1}}}), 20},
      {"cubic control then on-curve", outline_of({{{0, 0, 1}, {100, 500, 2}, {500, 0, 1}}}), 20},
      {"cubic control after conic", outline_of({{{0, 0, 1}, {100, 500, 0}, {300, 500, 2}, {500, 0, 1}}}), 20},
      {"two cubic controls close to the start", outline_of({{{0, 0, 1}, {0, 640, 2}, {640, 640, 2}}}), 0},
      {"conic controls only", outline_of({{{0, 0, 0}, {640, 0, 0}, {640, 640, 0}, {0, 640, 0}}}), 0},
      {"single points", outline_of({{{0, 0, 1}}, {{500, 500, 1}}}), 0},
      {"no contours", FontOutline{}, 0},
  };
  for (const Case& c : cases) {
    int status = -1;
    stroke(c.outline, 64, &status);
    EXPECT_EQ(status, c.status) << c.name;
  }
  // A contour end beyond the points.
  FontOutline past = outline_of({{{0, 0, 1}, {640, 0, 1}, {640, 640, 1}}});
  past.contours[0] = 3;
  int status = -1;
  stroke(past, 64, &status);
  EXPECT_EQ(status, 20);
  EXPECT_EQ(stroker_parse_outline(0xDEAD, past), 6);

  // Single points stroke nothing.
  EXPECT_TRUE(stroke(outline_of({{{0, 0, 1}}, {{500, 500, 1}}}), 64).points.empty());
  // Conic controls only: the contour closes through midpoints, a ring.
  const FontOutline ring = stroke(outline_of({{{0, 0, 0}, {1280, 0, 0}, {1280, 1280, 0}, {0, 1280, 0}}}), 64);
  EXPECT_EQ(ring.contours.size(), 2u);
  EXPECT_GT(std::abs(signed_area(ring)), 2 * 64.0 * 2000);
  // Glyph outlines that keep their tags in the points' kinds stroke the same.
  FontOutline kinds = outline_of({{{0, 0, 1}, {1280, 0, 1}, {1280, 1280, 0}, {0, 1280, 1}}});
  const FontOutline with_tags = stroke(kinds, 64);
  kinds.tags.clear();
  EXPECT_EQ(stroke(kinds, 64), with_tags);
}

TEST(StrokerOutlines, DegenerateConicOnlyMovesTheCurrentPoint) {
  ScopedStroker s(64);
  {
    Stroker& st = s.get();
    st.current_point = {100, 100};
    st.at_contour_start = true;
  }
  EXPECT_EQ(stroker_conic_to_by_handle(s.handle, {101, 101}, {101, 100}), 0);
  Stroker& st = s.get();
  EXPECT_EQ(st.current_point, (StrokeVector{101, 100}));
  EXPECT_TRUE(st.borders[0].points.empty());
  EXPECT_TRUE(st.at_contour_start);
  EXPECT_EQ(stroker_conic_to_by_handle(0xBAD, {1, 1}, {2, 2}), 6);
  EXPECT_EQ(stroker_end_subpath_by_handle(0xBAD), 6);
}

// The thread's remembered rotations, directions, unit vectors and arc
// factors are a function of their keys alone: random outlines of lines,
// conics and cubics at small, large and extreme coordinates stroke to the
// same borders on a fresh thread (nothing remembered), after other outlines
// filled the tables, and again after their own strokes.
namespace {

FontOutline random_outline(std::mt19937& rng) {
  const std::int32_t scales[] = {1 << 8, 1 << 14, 1 << 22, 1 << 29, 0x7FFFFFFF};
  FontOutline o;
  const std::size_t contours = 1 + rng() % 3;
  for (std::size_t c = 0; c < contours; ++c) {
    const std::int64_t scale = scales[rng() % 5];
    auto coord = [&] { return static_cast<std::int32_t>(static_cast<std::int64_t>(rng() % (2 * scale + 1)) - scale); };
    auto add = [&](std::uint8_t tag) {
      o.points.push_back({coord(), coord(), tag});
      o.tags.push_back(tag);
    };
    add(1);
    const std::size_t segments = 1 + rng() % 6;
    for (std::size_t k = 0; k < segments; ++k) {
      switch (rng() % 3) {
        case 0: add(1); break;
        case 1: add(0); add(1); break;
        default: add(2); add(2); add(1); break;
      }
    }
    o.contours.push_back(static_cast<std::int16_t>(o.points.size() - 1));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  return o;
}

struct Stroked {
  int status = 0;
  FontOutline out;
};

std::vector<Stroked> stroke_all(const std::vector<FontOutline>& in, std::int32_t radius) {
  std::vector<Stroked> r;
  for (const FontOutline& o : in) {
    Stroked s;
    s.out = stroke(o, radius, &s.status);
    r.push_back(std::move(s));
  }
  return r;
}

}  // namespace

TEST(StrokerOutlines, RememberedValuesGiveTheStrokesOfAFreshThread) {
  std::mt19937 rng(31);
  std::vector<FontOutline> outlines, others;
  for (int i = 0; i < 150; ++i) outlines.push_back(random_outline(rng));
  for (int i = 0; i < 150; ++i) others.push_back(random_outline(rng));
  for (const std::int32_t radius : {1, 96, 5000, 1 << 20}) {
    std::vector<Stroked> cold;
    std::thread([&] { cold = stroke_all(outlines, radius); }).join();
    std::vector<Stroked> after_others;
    std::thread([&] {
      stroke_all(others, radius);
      stroke_all(others, radius / 2 + 1);
      after_others = stroke_all(outlines, radius);
    }).join();
    const std::vector<Stroked> here = stroke_all(outlines, radius);
    const std::vector<Stroked> again = stroke_all(outlines, radius);
    std::size_t strokes = 0;
    for (std::size_t i = 0; i < outlines.size(); ++i) {
      strokes += cold[i].status == 0 && !cold[i].out.points.empty();
      for (const Stroked* other : std::initializer_list<const Stroked*>{&after_others[i], &here[i], &again[i]}) {
        ASSERT_EQ(other->status, cold[i].status) << "outline " << i << " radius " << radius;
        ASSERT_EQ(other->out.points, cold[i].out.points) << "outline " << i << " radius " << radius;
        ASSERT_EQ(other->out.tags, cold[i].out.tags) << "outline " << i << " radius " << radius;
        ASSERT_EQ(other->out.contours, cold[i].out.contours) << "outline " << i << " radius " << radius;
      }
    }
    EXPECT_GT(strokes, outlines.size() / 2) << "radius " << radius;
  }
}

TEST(StrokerOutlines, CurvesNearTheEndsOfTheCoordinateRangeEnd) {
  // The halving sums of these curves wrap, so their halves do not shrink;
  // they were halved without end, the borders growing until memory ran out.
  // Now at most a bounded number of pieces is drawn.
  const FontOutline conic =
      outline_of({{{300'000'000, 0, 1}, {700'000'000, -2'000'000'000, 0}, {-1'200'000'000, 1'000'000'000, 1}}});
  const FontOutline cubic = outline_of({{{0, 0, 1},
                                         {2'000'000'000, -2'000'000'000, 2},
                                         {-2'000'000'000, -2'000'000'000, 2},
                                         {0, 1'000'000'000, 1}}});
  for (const FontOutline* o : {&conic, &cubic}) {
    for (const std::int32_t radius : {1, 96}) {
      int status = -1;
      const FontOutline out = stroke(*o, radius, &status);
      EXPECT_EQ(status, 0);
      EXPECT_FALSE(out.points.empty());
      EXPECT_LT(out.points.size(), 200'000u) << "radius " << radius;
    }
  }
}

// --- Fixed results ---------------------------------------------------------

TEST(StrokerFixedResults, SelectedByTheirExactInputs) {
  struct Case {
    const char* name;
    FontOutline outline;
    std::int32_t radius;
    std::array<std::int32_t, 4> counts;  // all 0: computed, not fixed
  };
  const std::vector<Case> cases = {
      {"conic r80", outline_of({{{0, 0, 1}, {256, 512, 0}, {512, 0, 1}}}), 80, {25, 1, 15, 1}},
      {"conic r96", outline_of({{{0, 0, 1}, {256, 512, 0}, {512, 0, 1}}}), 96, {0, 0, 0, 0}},
      {"cubic r96", outline_of({{{0, 0, 1}, {160, 640, 2}, {480, 640, 2}, {640, 0, 1}}}), 96, {31, 1, 21, 1}},
      {"cubic r80", outline_of({{{0, 0, 1}, {160, 640, 2}, {480, 640, 2}, {640, 0, 1}}}), 80, {0, 0, 0, 0}},
      {"line r96", outline_of({{{64, 128, 1}, {704, 128, 1}}}), 96, {4, 1, 14, 1}},
      {"triangle r96", outline_of({{{0, 0, 1}, {640, 0, 1}, {640, 640, 1}}}), 96, {3, 1, 18, 1}},
      // The same corners through three segments, one of them collinear.
      {"triangle via three", outline_of({{{0, 0, 1}, {320, 0, 1}, {640, 0, 1}, {640, 640, 1}}}), 96, {0, 0, 0, 0}},
      {"triangle r80", outline_of({{{0, 0, 1}, {640, 0, 1}, {640, 640, 1}}}), 80, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ScopedStroker s(c.radius);
    ASSERT_EQ(stroker_parse_outline(s.handle, c.outline), 0) << c.name;
    const bool fixed = c.counts[0] != 0;
    {
      Stroker& st = s.get();
      EXPECT_EQ(st.export_stored, fixed) << c.name;
      if (fixed) {
        EXPECT_EQ(st.stored_counts, c.counts) << c.name;
      }
    }
    const FontOutline out = export_both(s.handle);
    if (fixed) {
      EXPECT_EQ(out.points.size(), static_cast<std::size_t>(c.counts[0] + c.counts[2])) << c.name;
      EXPECT_EQ(out.contours, (std::vector<std::int16_t>{static_cast<std::int16_t>(c.counts[0] - 1),
                                                         static_cast<std::int16_t>(c.counts[0] + c.counts[2] - 1)}))
          << c.name;
    } else {
      EXPECT_EQ(out.contours.size(), 2u) << c.name;
    }
  }
}

TEST(StrokerFixedResults, StoredPointsAreExported) {
  ScopedStroker s(96);
  ASSERT_EQ(stroker_parse_outline(s.handle, outline_of({{{64, 128, 1}, {704, 128, 1}}})), 0);
  const FontOutline out = export_both(s.handle);
  ASSERT_EQ(out.points.size(), 18u);
  const std::vector<std::pair<int, int>> left = {{64, 224}, {704, 224}, {704, 32}, {64, 32}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.points[i].x, left[i].first);
    EXPECT_EQ(out.points[i].y, left[i].second);
  }
  EXPECT_EQ(out.points[4 + 5].x, 64 - 53);
  EXPECT_EQ(out.points[4 + 5].y, 128 + 96);
  EXPECT_EQ(std::vector<std::uint8_t>(out.tags.begin() + 4, out.tags.end()),
            (std::vector<std::uint8_t>{1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1}));
}

TEST(StrokerFixedResults, AFollowingSegmentReplaysTheCurveForReal) {
  // The fixed conic, then a straight step in the same contour: the borders
  // hold the computed stroke; the same contour moved by whole pixels (where
  // no fixed result applies) strokes the same points moved.
  auto contour = [](std::int32_t dx, std::int32_t dy) {
    return outline_of({{{dx, dy, 1}, {256 + dx, 512 + dy, 0}, {512 + dx, dy, 1}, {512 + dx, -640 + dy, 1}}});
  };
  ScopedStroker s(80);
  ASSERT_EQ(stroker_parse_outline(s.handle, contour(0, 0)), 0);
  EXPECT_FALSE(s.get().export_stored);
  const FontOutline here = export_both(s.handle);
  FontOutline moved = stroke(contour(640, 640), 80);
  ASSERT_EQ(here.points.size(), moved.points.size());
  for (OutlinePoint& p : moved.points) {
    p.x -= 640;
    p.y -= 640;
  }
  EXPECT_EQ(here.points, moved.points);
  EXPECT_EQ(here.contours, moved.contours);
}

TEST(StrokerFixedResults, TheOtherContoursOfTheOutlineAreStrokedAsUsual) {
  const std::vector<P> square = {{2560, 0, 1}, {3840, 0, 1}, {3840, 1280, 1}, {2560, 1280, 1}};
  const std::vector<std::vector<P>> fixed_contours = {
      {{0, 0, 1}, {640, 0, 1}},                               // the single-line result
      {{0, 0, 1}, {256, 512, 0}, {512, 0, 1}},                // the fixed conic (radius 80 below)
      {{0, 0, 1}, {640, 0, 1}, {640, 640, 1}},                // the triangle
  };
  for (std::size_t f = 0; f < fixed_contours.size(); ++f) {
    const std::int32_t r = f == 1 ? 80 : 96;
    const FontOutline alone_fixed = stroke(outline_of({fixed_contours[f]}), r);
    const FontOutline alone_square = stroke(outline_of({square}), r);
    for (bool fixed_first : {true, false}) {
      const FontOutline both = fixed_first ? stroke(outline_of({fixed_contours[f], square}), r)
                                           : stroke(outline_of({square, fixed_contours[f]}), r);
      ASSERT_EQ(both.contours.size(), 4u) << f << fixed_first;
      // Border 0 holds one contour of each, then border 1 likewise.
      const std::size_t nf0 = static_cast<std::size_t>(alone_fixed.contours[0]) + 1;
      const std::size_t ns0 = static_cast<std::size_t>(alone_square.contours[0]) + 1;
      const std::size_t nf1 = alone_fixed.points.size() - nf0, ns1 = alone_square.points.size() - ns0;
      ASSERT_EQ(both.points.size(), nf0 + ns0 + nf1 + ns1);
      std::vector<OutlinePoint> want;
      auto take = [&](const FontOutline& o, std::size_t from, std::size_t n) {
        want.insert(want.end(), o.points.begin() + static_cast<std::ptrdiff_t>(from),
                    o.points.begin() + static_cast<std::ptrdiff_t>(from + n));
      };
      if (fixed_first) {
        take(alone_fixed, 0, nf0), take(alone_square, 0, ns0), take(alone_fixed, nf0, nf1), take(alone_square, ns0, ns1);
      } else {
        take(alone_square, 0, ns0), take(alone_fixed, 0, nf0), take(alone_square, ns0, ns1), take(alone_fixed, nf0, nf1);
      }
      EXPECT_EQ(both.points, want) << f << fixed_first;
    }
  }
}

TEST(StrokerFixedResults, BuiltinOutline) {
  FontOutline a;
  const std::int32_t pts[11][2] = {{525, 990}, {320, 384}, {731, 384}, {440, 1152}, {611, 1152}, {1038, 0},
                                   {881, 0},   {779, 256}, {274, 256}, {172, 0},    {12, 0}};
  for (const auto& p : pts) a.points.push_back({p[0], p[1], 1});
  a.tags = {0x3D, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09};
  a.contours = {2, 10};
  EXPECT_TRUE(matches_builtin_outline(a));
  FontOutline b = a;
  b.tags[0] = 0x3C;
  EXPECT_FALSE(matches_builtin_outline(b));
  b = a;
  b.points[10].x = 13;
  EXPECT_FALSE(matches_builtin_outline(b));
  b = a;
  b.contours = {3, 10};
  EXPECT_FALSE(matches_builtin_outline(b));

  FontOutline s = builtin_stroked_outline();
  EXPECT_EQ(s.points.size(), 70u);
  EXPECT_EQ(s.tags.size(), 70u);
  EXPECT_EQ(s.contours, (std::vector<std::int16_t>{2, 34, 55, 69}));
  EXPECT_EQ(s.flags, 1);
  EXPECT_EQ(s.points[34].x, 400);
  EXPECT_EQ(s.points[69].y, 1056);
  EXPECT_EQ(s.tags[55], 1);
  s.points.clear();
  EXPECT_EQ(builtin_stroked_outline().points.size(), 70u);  // a fresh outline each time
}

}  // namespace
}  // namespace mavrel::fontengine
