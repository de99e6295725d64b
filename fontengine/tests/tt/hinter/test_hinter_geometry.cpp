// Hinter geometry: roundings, super rounding, vectors, movement factors and
// the interpolation of untouched points.
#include <gtest/gtest.h>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/tt/hinter/geometry.hpp"

namespace mavrel::fontengine {
namespace {

TEST(HinterGeometry, RoundStates) {
  struct Case {
    std::uint8_t state;
    std::int32_t in, out;
  };
  const Case cases[] = {
      {kRoundGrid, 31, 0},        {kRoundGrid, 32, 64},        {kRoundGrid, -32, -64},
      {kRoundGrid, -31, 0},       {kRoundHalfGrid, 0, 32},     {kRoundHalfGrid, -1, -32},
      {kRoundHalfGrid, 70, 96},   {kRoundUpToGrid, -1, -64},   {kRoundUpToGrid, 1, 64},
      {kRoundUpToGrid, 0, 0},     {kRoundDownToGrid, 127, 64}, {kRoundDownToGrid, -127, -64},
      {kRoundDoubleGrid, 15, 0},  {kRoundDoubleGrid, 16, 32},  {kRoundDoubleGrid, -16, -32},
      {kRoundOff, -77, -77},
  };
  for (const Case& c : cases) {
    GraphicsState gs;
    gs.round_state = c.state;
    EXPECT_EQ(round_by_state(gs, c.in), c.out) << int(c.state) << " " << c.in;
  }
}

TEST(HinterGeometry, SuperRoundParameters) {
  GraphicsState gs;
  set_super_round(gs, 0x4000, 0x58);
  EXPECT_EQ(gs.period, 64);
  EXPECT_EQ(gs.phase, 16);
  EXPECT_EQ(gs.threshold, 32);
  gs.round_state = kRoundSuper;
  EXPECT_EQ(round_by_state(gs, 40), 16);
  EXPECT_EQ(round_by_state(gs, -40), -16);
  EXPECT_EQ(round_by_state(gs, 100), 80);

  set_super_round(gs, 11585, 0);
  EXPECT_EQ(gs.period, 22);
  EXPECT_EQ(gs.phase, 0);
  EXPECT_EQ(gs.threshold, 22);
  gs.round_state = kRoundSuper45;
  EXPECT_EQ(round_by_state(gs, 30), 44);
  EXPECT_EQ(round_by_state(gs, -30), -44);

  // A period below one 26.6 unit becomes 1, never 0.
  set_super_round(gs, 0x4000, 0x00);
  EXPECT_EQ(gs.period, 32);
  set_super_round(gs, 0x100, 0x00);
  EXPECT_EQ(gs.period, 1);
}

TEST(HinterGeometry, VectorLengthAndNormalisation) {
  EXPECT_EQ(trig::vector_length(3, 4), 5u);
  EXPECT_EQ(trig::vector_length(0, -7), 7u);
  EXPECT_EQ(trig::vector_length(-7, 0), 7u);
  EXPECT_EQ(normalize_vector(0, -5), (Vec2{0, -0x10000}));
  EXPECT_EQ(normalize_vector(5, 0), (Vec2{0x10000, 0}));
  EXPECT_EQ(normalize_vector(0, 0), (Vec2{0, 0}));
  // A diagonal comes out at 1/sqrt(2) within a unit or two of 16.16, signs kept.
  const Vec2 d = normalize_vector(-100, 100);
  EXPECT_NEAR(d.x, -46341, 2);
  EXPECT_NEAR(d.y, 46341, 2);
  const Vec2 u = unit_vector_between(3, 4, false);
  EXPECT_NEAR(u.x, 0x4000 * 3 / 5, 1);
  EXPECT_NEAR(u.y, 0x4000 * 4 / 5, 1);
  EXPECT_EQ(unit_vector_between(0, 0, true), (Vec2{0x4000, 0}));
  EXPECT_EQ(unit_vector_between(10, 0, true), (Vec2{0, 0x4000}));
}

TEST(HinterGeometry, MovementFactors) {
  GraphicsState gs;
  recompute_move_factors(gs);
  EXPECT_EQ(gs.move_x, 0x10000);
  EXPECT_EQ(gs.move_y, 0);
  gs.free_x = 0;
  gs.free_y = 0x4000;  // perpendicular to the projection vector
  recompute_move_factors(gs);
  EXPECT_EQ(gs.move_x, 0);
  EXPECT_EQ(gs.move_y, 0);
  // Freedom along the diagonal, projection along x: a unit along x needs
  // a move of one along x and one along y.
  gs.free_x = 11585;
  gs.free_y = 11585;
  recompute_move_factors(gs);
  EXPECT_EQ(gs.move_x, 0x10000);
  EXPECT_EQ(gs.move_y, 0x10000);
}

TEST(HinterGeometry, FixedHelpers) {
  EXPECT_EQ(hinter_mul_fix(0x18000, 3), 5);    // 4.5 rounds away from zero
  EXPECT_EQ(hinter_mul_fix(-0x18000, 3), -5);
  EXPECT_EQ(hinter_div_fix(1, 2), 0x8000);
  EXPECT_EQ(hinter_div_fix(-5, 0), -0x7FFFFFFF);
  EXPECT_EQ(mul_div_round(10, 3, 4), 8);       // 7.5 → 8
  EXPECT_EQ(mul_div_round(-10, 3, 4), -8);
  EXPECT_EQ(mul_div_round(1, 1, 0), 0x7FFFFFFF);
  EXPECT_EQ(project_vector(64, 64, 0x4000, 0), 64);
  EXPECT_EQ(project_vector(-64, 0, 0, 0x4000), 0);
}

GlyphZone square_zone() {
  // One contour of four points 0, 100, 100+100i, 100i (26.6) and four
  // phantom points after it.
  GlyphZone z = new_zone(8);
  const std::int32_t xs[4] = {0, 100, 100, 0}, ys[4] = {0, 0, 100, 100};
  for (int i = 0; i < 4; ++i) {
    z.cur_x[i] = z.org_x[i] = z.orus_x[i] = xs[i];
    z.cur_y[i] = z.org_y[i] = z.orus_y[i] = ys[i];
  }
  z.contour_ends = {3};
  z.n_contours = 1;
  return z;
}

TEST(HinterGeometry, IupOneTouchedPointShiftsTheContour) {
  GlyphZone z = square_zone();
  z.cur_x[2] += 10;
  z.touch[2] = kTouchX;
  interpolate_untouched(z, true);
  EXPECT_EQ(z.cur_x, (std::vector<std::int32_t>{10, 110, 110, 10, 0, 0, 0, 0}));
  EXPECT_EQ(z.cur_y, (std::vector<std::int32_t>{0, 0, 100, 100, 0, 0, 0, 0}));
}

TEST(HinterGeometry, IupInterpolatesBetweenTouchedPoints) {
  // Five points on a line along x, the ends touched and moved apart.
  GlyphZone z = new_zone(9);
  const std::int32_t xs[5] = {0, 50, 100, 150, 200};
  for (int i = 0; i < 5; ++i) z.cur_x[i] = z.org_x[i] = z.orus_x[i] = xs[i];
  z.contour_ends = {4};
  z.n_contours = 1;
  z.cur_x[0] = -10;
  z.cur_x[4] = 230;
  z.touch[0] = z.touch[4] = kTouchX;
  interpolate_untouched(z, true);
  // Between the references: scaled by 240/200; outside (none here).
  EXPECT_EQ(z.cur_x[1], 50);
  EXPECT_EQ(z.cur_x[2], 110);
  EXPECT_EQ(z.cur_x[3], 170);
  // A contour count of 0 leaves everything alone.
  GlyphZone none = square_zone();
  none.n_contours = 0;
  none.cur_x[2] += 10;
  none.touch[2] = kTouchX;
  interpolate_untouched(none, true);
  EXPECT_EQ(none.cur_x[0], 0);
}

TEST(HinterGeometry, IupShiftsPointsOutsideTheReferences) {
  // References at 50 and 100 (touched, moved by +5 and +20); 0 lies below,
  // 150 above: they shift with the nearer reference.
  GlyphZone z = new_zone(8);
  const std::int32_t xs[4] = {0, 50, 100, 150};
  for (int i = 0; i < 4; ++i) z.cur_x[i] = z.org_x[i] = z.orus_x[i] = xs[i];
  z.contour_ends = {3};
  z.n_contours = 1;
  z.cur_x[1] = 55;
  z.cur_x[2] = 120;
  z.touch[1] = z.touch[2] = kTouchX;
  interpolate_untouched(z, true);
  EXPECT_EQ(z.cur_x[0], 5);
  EXPECT_EQ(z.cur_x[3], 170);
}

}  // namespace
}  // namespace mavrel::fontengine
