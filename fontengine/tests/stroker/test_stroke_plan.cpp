// The planned stroke of whole outlines (plan, batch, emit) against the
// sequential one, segment by segment: the same borders, tags, state and
// status for random outlines of every kind the plan meets or leaves to the
// sequential stroker (font-like shapes, tiny and degenerate segments,
// differences within a unit or two, sharp reversals, curves halved to the
// depth of the stack, coordinates at the planned bounds and past them, tag
// errors), at radii from 1 to past the planned bound and the fixed
// results' radii; and every glyph of real fonts at sizes and radii the
// recorded digests leave out.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "handles/face_support.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroke_plan.hpp"
#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {
namespace {

// What differs between two strokers after an outline, or "".
std::string stroker_difference(const Stroker& a, const Stroker& b) {
  std::ostringstream out;
  for (std::size_t side = 0; side < 2; ++side) {
    const StrokeBorder &x = a.borders[side], &y = b.borders[side];
    if (x.points.size() != y.points.size()) {
      out << "border " << side << ": " << x.points.size() << " points, not " << y.points.size() << "; ";
      continue;
    }
    for (std::size_t i = 0; i < x.points.size(); ++i) {
      if (!(x.points[i] == y.points[i]) || x.tags[i] != y.tags[i]) {
        out << "border " << side << " point " << i << ": (" << x.points[i].x << ", " << x.points[i].y << ") tag "
            << int{x.tags[i]} << ", not (" << y.points[i].x << ", " << y.points[i].y << ") tag " << int{y.tags[i]}
            << "; ";
        break;
      }
    }
    if (x.tags.size() != y.tags.size() || x.start != y.start || x.movable != y.movable || x.valid != y.valid) {
      out << "border " << side << " state; ";
    }
  }
  for (std::size_t side = 0; side < 2; ++side) {
    if (a.stored[side].points != b.stored[side].points || a.stored[side].tags != b.stored[side].tags ||
        a.stored[side].contours != b.stored[side].contours || a.stored[side].flags != b.stored[side].flags) {
      out << "stored outline " << side << "; ";
    }
  }
  auto field = [&](const char* name, auto u, auto v) {
    if (!(u == v)) out << name << "; ";
  };
  field("stored counts", a.stored_counts, b.stored_counts);
  field("current point", a.current_point, b.current_point);
  field("contour start", a.contour_start, b.contour_start);
  field("line start", a.line_start, b.line_start);
  field("pending conic", a.pending_conic.flag, b.pending_conic.flag);
  field("pending cubic", a.pending_cubic.flag, b.pending_cubic.flag);
  field("incoming angle", a.incoming_angle, b.incoming_angle);
  field("outgoing angle", a.outgoing_angle, b.outgoing_angle);
  field("start angle", a.start_angle, b.start_angle);
  field("last line length", a.last_line_length, b.last_line_length);
  field("first line length", a.first_line_length, b.first_line_length);
  field("line count", a.line_count, b.line_count);
  field("at contour start", a.at_contour_start, b.at_contour_start);
  field("fixed curve result", a.fixed_curve_result, b.fixed_curve_result);
  field("lines only", a.lines_only, b.lines_only);
  field("export stored", a.export_stored, b.export_stored);
  return out.str();
}

// Strokes the outline both ways from the same stroker state; "" when they
// agree, else what differs.
std::string planned_against_sequential(const Stroker& from, const FontOutline& outline) {
  Stroker planned = from, sequential = from;
  stroker_rewind(planned);
  stroker_rewind(sequential);
  const int ps = stroke_outline(planned, outline);
  const int ss = stroke_outline_sequential(sequential, outline);
  std::string d = stroker_difference(planned, sequential);
  if (ps != ss) d += "status " + std::to_string(ps) + ", not " + std::to_string(ss);
  return d;
}

// --- Random outlines ---------------------------------------------------------

enum class Shape { FontLike, Tiny, Jitter, Reversals, DeepCurves, NearBound, Huge };

struct OutlineMaker {
  std::mt19937 rng;
  Shape shape;
  FontOutline o;
  std::int64_t cx = 0, cy = 0;  // the last point made

  std::int64_t uniform(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  static std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -0x7FFFFFFF - 1, 0x7FFFFFFF));
  }
  void add(std::int64_t x, std::int64_t y, std::uint8_t tag) {
    cx = x;
    cy = y;
    o.points.push_back({clamp32(x), clamp32(y), tag});
    o.tags.push_back(tag);
  }
  // The next point of the shape.
  void next(std::uint8_t tag) {
    switch (shape) {
      case Shape::FontLike:
        return add(uniform(-200, 2200), uniform(-500, 2000), tag);
      case Shape::Tiny:
        return add(uniform(-3, 3), uniform(-3, 3), tag);
      case Shape::Jitter: {
        // Steps of a unit or two, now and then a long one; repeated points.
        const std::int64_t r = rng() % 10 == 0 ? 3000 : rng() % 3 == 0 ? 0 : 2;
        return add(cx + uniform(-r, r), cy + uniform(-r, r), tag);
      }
      case Shape::Reversals: {
        // Back and forth along a line with a little sideways drift: long
        // and short legs, turns of nearly 180 degrees.
        const std::int64_t leg = rng() % 2 ? uniform(1, 40) : uniform(200, 4000);
        const std::int64_t sign = o.points.size() % 2 ? -1 : 1;
        return add(cx + sign * leg, cy + uniform(-2, 2), tag);
      }
      case Shape::DeepCurves: {
        // Controls far from ends near each other: cusps and loops, halved
        // deep (to the stack's depth for the sharpest).
        if (tag == 1) {
          const std::int64_t r = rng() % 2 ? 4 : 4096;
          return add(uniform(-r, r), uniform(-r, r), tag);
        }
        const std::int64_t far = std::int64_t{1} << uniform(10, 26);
        return add(uniform(-far, far), uniform(-far, far), tag);
      }
      case Shape::NearBound: {
        // Coordinates on both sides of the planned bound (2^27).
        const std::int64_t b = std::int64_t{1} << 27;
        const std::int64_t near = rng() % 2 ? b - uniform(1, 3000) : b + uniform(-2, 2);
        return add(rng() % 2 ? near : -near, uniform(-b + 1, b - 1), tag);
      }
      case Shape::Huge:
        return add(uniform(-0x7FFFFFFF - 1, 0x7FFFFFFF), uniform(-0x7FFFFFFF - 1, 0x7FFFFFFF), tag);
    }
  }
  FontOutline make() {
    o = FontOutline{};
    const std::size_t contours = 1 + rng() % 4;
    for (std::size_t c = 0; c < contours; ++c) {
      // Now and then a contour that starts off-curve (at the last point or
      // at the midpoint of the first and last controls), a lone point, a
      // bad tag.
      const std::uint32_t start = rng() % 8;
      next(start == 0 ? 0 : 1);
      const std::size_t segments = start == 1 ? 0 : 1 + rng() % 9;
      for (std::size_t k = 0; k < segments; ++k) {
        switch (rng() % 5) {
          case 0:
          case 1:
            next(1);
            break;
          case 2:
            next(0);
            next(1);
            break;
          case 3:
            // Consecutive conic controls (implied on-points between them).
            next(0);
            next(0);
            if (rng() % 3) next(0);
            next(1);
            break;
          default:
            next(2);
            next(2);
            next(1);
            break;
        }
      }
      if (start == 0) next(0);
      if (start == 2 && rng() % 4 == 0) o.tags.back() = 2;  // a lone cubic control: a tag error
      o.contours.push_back(static_cast<std::int16_t>(o.points.size() - 1));
    }
    o.n_contours = static_cast<std::int32_t>(o.contours.size());
    if (rng() % 8 == 0) o.tags.clear();  // the points' own kinds
    return o;
  }
};

TEST(StrokePlan, RandomOutlinesStrokeAsTheSequentialStroker) {
  struct Case {
    const char* name;
    Shape shape;
    int outlines;
  };
  const Case cases[] = {
      {"font-like", Shape::FontLike, 500},  {"tiny", Shape::Tiny, 500},
      {"jitter", Shape::Jitter, 500},       {"reversals", Shape::Reversals, 400},
      {"deep curves", Shape::DeepCurves, 300}, {"near the bound", Shape::NearBound, 200},
      {"huge", Shape::Huge, 150},
  };
  const std::int32_t radii[] = {1, 64, 80, 96, 5000, -64, (1 << 20) - 1, 1 << 20};
  for (const Case& c : cases) {
    OutlineMaker maker{std::mt19937(static_cast<std::uint32_t>(c.shape) * 977 + 5), c.shape, {}};
    int failures = 0;
    for (int i = 0; i < c.outlines && failures < 5; ++i) {
      const FontOutline outline = maker.make();
      for (const std::int32_t radius : radii) {
        const std::string d = planned_against_sequential(make_stroker(radius), outline);
        if (!d.empty()) {
          ++failures;
          ADD_FAILURE() << c.name << " outline " << i << " radius " << radius << ": " << d;
          break;
        }
      }
    }
  }
}

// The outlines whose values the plan cannot know beforehand, or which a
// fixed result may take, beside ordinary contours in either order.
TEST(StrokePlan, ContoursLeftToTheSequentialStrokerInterleave) {
  struct Pt {
    std::int32_t x, y;
    std::uint8_t tag;
  };
  using Contour = std::vector<Pt>;
  const Contour square = {{2560, 0, 1}, {3840, 0, 1}, {3840, 1280, 1}, {2560, 1280, 1}};
  const Contour round = {{0, -900, 1}, {900, -900, 0}, {900, 0, 1}, {900, 900, 0}, {0, 900, 1}, {-900, 900, 0},
                         {-900, 0, 1}, {-900, -900, 0}};
  const Contour specials[] = {
      {{0, 0, 1}, {640, 0, 1}},                                    // single line (radius 96)
      {{-300, 77, 1}, {9, 77, 1}},                                 // single line elsewhere
      {{640, 0, 1}, {0, 0, 1}},                                    // a line going left: stroked
      {{0, 0, 1}, {640, 1, 1}},                                    // a sloped line: stroked
      {{0, 0, 1}, {640, 0, 1}, {1, 1, 0}},                         // a line and a curve: stroked
      {{0, 0, 1}, {640, 0, 1}, {640, 640, 1}},                     // triangle (radius 96)
      {{0, 0, 1}, {640, 0, 1}, {640, 641, 1}},                     // other triangles: stroked
      {{0, 1, 1}, {640, 0, 1}, {640, 640, 1}},
      {{0, 0, 1}, {640, 0, 1}, {640, 640, 1}, {0, 0, 1}},          // three lines: stroked
      {{0, 0, 1}, {256, 512, 0}, {512, 0, 1}},                     // fixed conic (radius 80)
      {{0, 0, 1}, {256, 512, 0}, {512, 0, 1}, {512, -640, 1}},     // fixed conic, then replayed
      {{0, 0, 1}, {160, 640, 2}, {480, 640, 2}, {640, 0, 1}},      // fixed cubic (radius 96)
      {{0, 0, 1}, {1 << 27, 5, 1}, {0, 9, 1}},                     // past the coordinate bound
      {{0, 0, 1}, {3, 2, 0}, {1, 0, 1}, {2, 1, 0}, {0, 1, 1}},     // halves within a unit
      {{5, 5, 1}, {5000000, -5000000, 2}, {-5000000, -5000000, 2}, {5, 6, 1}},  // a loop halved deep
      {{0, 0, 1}, {2048, 1 << 26, 0}, {4096, 0, 1}},               // a cusp halved to the stack's depth
  };
  auto outline_of = [](std::initializer_list<const Contour*> contours) {
    FontOutline o;
    for (const Contour* c : contours) {
      for (const Pt& p : *c) {
        o.points.push_back({p.x, p.y, p.tag});
        o.tags.push_back(p.tag);
      }
      o.contours.push_back(static_cast<std::int16_t>(o.points.size() - 1));
    }
    o.n_contours = static_cast<std::int32_t>(o.contours.size());
    return o;
  };
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    for (const std::int32_t radius : {1, 64, 80, 96, 200}) {
      for (const FontOutline& o : {outline_of({&specials[k]}), outline_of({&specials[k], &square}),
                                   outline_of({&round, &specials[k]}), outline_of({&square, &specials[k], &round})}) {
        const std::string d = planned_against_sequential(make_stroker(radius), o);
        EXPECT_TRUE(d.empty()) << "contour " << k << " radius " << radius << " of " << o.contours.size() << ": " << d;
      }
    }
  }
  // Another join than the round one: all sequential.
  Stroker mitred = make_stroker(64);
  mitred.line_join = 2;
  EXPECT_EQ(planned_against_sequential(mitred, outline_of({&square, &round})), "");
}

// Every glyph of real fonts, planned and sequential, at sizes and radii
// beyond the recorded digests' (cubic outlines too).
TEST(StrokePlan, WholeFontsStrokeAsTheSequentialStroker) {
  struct FontCase {
    const char* font;
    bool made;
    std::int64_t ppem;
    std::int32_t radius;
  };
  const FontCase cases[] = {
      {"truetype/dejavu/DejaVuSans.ttf", false, 9, 16},
      {"truetype/dejavu/DejaVuSans.ttf", false, 32, 96},
      {"truetype/dejavu/DejaVuSans.ttf", false, 100, 40},
      {"opentype/urw-base35/NimbusSans-Regular.otf", false, 24, 130},
      {"NimbusRoman-Italic.pfb", true, 48, 20},
  };
  for (const FontCase& c : cases) {
    FontFace face = c.made ? testing::open_test_face(testing::made_font(c.font)) : testing::open_system_face(c.font);
    ASSERT_EQ(testing::set_pixel_size(face, c.ppem), SizeStatus::Ok) << c.font;
    const Stroker stroker = make_stroker(c.radius);
    std::size_t glyphs = 0;
    int failures = 0;
    const auto count = static_cast<std::uint32_t>(face.info.num_glyphs);
    for (std::uint32_t g = 0; g < count && failures < 5; ++g) {
      auto slot = load_glyph_by_handle(face, g, public_load_flag::NoHinting);
      if (!slot || !slot->loaded.outline || slot->loaded.outline->points.empty()) continue;
      ++glyphs;
      const std::string d = planned_against_sequential(stroker, *slot->loaded.outline);
      if (!d.empty()) {
        ++failures;
        ADD_FAILURE() << c.font << " at " << c.ppem << " px, radius " << c.radius << ", glyph " << g << ": " << d;
      }
    }
    EXPECT_GT(glyphs, 800u) << c.font;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
