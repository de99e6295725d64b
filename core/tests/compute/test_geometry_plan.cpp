#include "compute/geometry_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mavrel::compute {
namespace {

using F = ResampleFilter;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(GeometryPlan, RoundHalfEven) {
  const struct {
    double in;
    double out;
  } cases[] = {{0.0, 0.0}, {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {2.4999, 2.0}, {2.5001, 3.0}, {266.666, 267.0},
               {4294967294.5, 4294967294.0}, {4294967293.5, 4294967294.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  EXPECT_EQ(rounded_side(4294967294.6), 4294967295u);
  EXPECT_EQ(rounded_side(4294967295.4), std::nullopt);  // above the limit before rounding
  EXPECT_EQ(rounded_side(Inf), std::nullopt);
  EXPECT_EQ(rounded_side(kNaN), std::nullopt);
  EXPECT_EQ(rounded_side(-1.0), std::nullopt);
}

TEST(GeometryPlan, NearestIndexMapAccumulatesItsStep) {
  EXPECT_EQ(nearest_index_map(10, 4), (std::vector<std::uint64_t>{1, 3, 6, 8}));
  EXPECT_EQ(nearest_index_map(3, 7), (std::vector<std::uint64_t>{0, 0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(nearest_index_map(5, 1), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(nearest_index_map(0, 5), std::nullopt);
  EXPECT_EQ(nearest_index_map(5, 0), std::nullopt);
  // A step that is not exact in binary (0.1) keeps every index in range.
  const auto big = nearest_index_map(3, 30);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->back(), 2u);
  EXPECT_EQ(big->front(), 0u);
}

TEST(GeometryPlan, PlanNearestResize) {
  const struct {
    std::uint32_t sw, sh, ow, oh;
    F filter;
    std::uint64_t bytes;
    bool ok;
  } cases[] = {
      {2, 2, 2, 2, F::Bilinear, 3, false},  // same size: 12 bytes is below 16
      {4, 2, 4, 2, F::Nearest, 2, true},    // 16 bytes
      {0, 5, 3, 3, F::Bilinear, 4, true},   // empty source, non-empty output
      {5, 5, 0, 3, F::Nearest, 4, false},   // empty output
      {5, 5, 3, 0, F::Nearest, 4, false},
      {65536, 65536, 65536, 65536, F::Nearest, 4, false},  // same size, 32-bit overflow
      {1, 1, 100, 100, F::Nearest, 4, true},
      {1, 1, 0xFFFFFFFF, 0xFFFFFFFF, F::Lanczos, 4, false},  // 64-bit overflow of the output bytes
      {1, 1, 0xFFFFFFFF, 0xFFFFFFFF, F::Nearest, 4, true},   // nearest is not bounded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_nearest_resize(c.sw, c.sh, c.ow, c.oh, c.filter, c.bytes), c.ok)
        << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
  }
}

TEST(GeometryPlan, CheckResizeBox) {
  const struct {
    std::uint32_t sw, sh, ow, oh;
    std::array<double, 4> box;
    bool ok;
  } cases[] = {
      {10, 10, 10, 10, {0, 0, 10, 10}, true},          // identity
      {10, 10, 10, 10, {-0.5, 0, 10, 10}, false},      // negative origin
      {10, 10, 10, 10, {-1e-50, 0, 10, 10}, true},     // rounds to -0 in f32: identity
      {10, 10, 10, 10, {0, 0, 10.5, 10}, false},       // past the right edge
      {10, 10, 10, 10, {0, 0, 10, 11}, false},         // past the bottom edge
      {10, 10, 5, 5, {4, 0, 3, 10}, false},            // x0 > x1
      {10, 10, 5, 5, {kNaN, 0, 3, 10}, false},
      {10, 10, 5, 5, {0, 0, 10, Inf}, false},
      {10, 2000, 10, 100, {0, 0, 10, 2000}, false},    // very tall source shrunk in height
      {10, 1000, 10, 100, {0, 0, 10, 1000}, true},     // 1000 is not above 10 × 100
      {10, 10, 10, 10, {1, 1, 9, 9}, true},            // same size, another box: the resize rule
      {2, 2, 2, 2, {1, 1, 2, 2}, false},               // ... which wants 16 bytes here
      {10, 10, 0, 5, {0, 0, 10, 10}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_resize_box(c.sw, c.sh, c.ow, c.oh, F::Bilinear, c.box, 3), c.ok)
        << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3] << " " << c.sw << "x" << c.sh;
  }
}

TEST(GeometryPlan, ReduceBlockPlan) {
  const auto plan = reduce_block_multipliers(10, 10, 3, 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->width, 10u);
  EXPECT_EQ(plan->full_columns, 3u);
  EXPECT_EQ(plan->full_rows, 3u);
  EXPECT_EQ(plan->rest_x, 1u);
  EXPECT_EQ(plan->rest_y, 1u);
  EXPECT_EQ(plan->covered_width, 9u);
  EXPECT_EQ(plan->covered_height, 9u);
  EXPECT_EQ(plan->full, (ReduceBlock{1, 1864135, 4}));
  EXPECT_EQ(plan->right_edge, (ReduceBlock{1, 5592405, 1}));  // 1 × 3 pixels
  EXPECT_EQ(plan->bottom_edge, (ReduceBlock{1, 5592405, 1}));
  EXPECT_EQ(plan->corner, (ReduceBlock{1, 16777216, 0}));

  // Factors larger than the image: only the edge blocks of the remainder.
  const auto wide = reduce_block_multipliers(2, 8, 4, 4);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->full.present, 0u);
  EXPECT_EQ(wide->right_edge, (ReduceBlock{1, 2097152, 4}));  // 2 × 4
  EXPECT_EQ(wide->bottom_edge.present, 0u);
  EXPECT_EQ(wide->corner.present, 0u);

  EXPECT_EQ(reduce_block_multipliers(5000, 5000, 5000, 5000), std::nullopt);  // 25,000,000 pixels
  EXPECT_TRUE(reduce_block_multipliers(4095, 4097, 4095, 4097));             // 16,777,215 pixels
  EXPECT_EQ(reduce_block_multipliers(10, 10, 0, 3), std::nullopt);
}

TEST(GeometryPlan, RotatedBoundsOfRightAngles) {
  const auto plan = rotated_bounds(30, 20, true, 90.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->a, 0.0);
  EXPECT_EQ(plan->b, -1.0);
  EXPECT_EQ(plan->d, 1.0);
  EXPECT_EQ(plan->e, 0.0);
  EXPECT_EQ(plan->width, 20u);
  EXPECT_EQ(plan->height, 30u);
  // The output's corner (0, 0) maps onto the source's corner (30, 0).
  EXPECT_EQ(plan->c, 30.0);
  EXPECT_EQ(plan->f, 0.0);

  const auto kept = rotated_bounds(30, 20, false, 90.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 30u);
  EXPECT_EQ(kept->height, 20u);
  EXPECT_EQ(kept->c, 25.0);  // about the centre (15, 10)
  EXPECT_EQ(kept->f, -5.0);
}

TEST(GeometryPlan, RotatedBoundsRoundsTheMatrixTo15Decimals) {
  const auto plan = rotated_bounds(100, 100, true, 45.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->a, 0.707106781186548);
  EXPECT_EQ(plan->b, -0.707106781186547);
  EXPECT_EQ(plan->d, 0.707106781186547);
  EXPECT_EQ(plan->width, 142u);
  EXPECT_EQ(plan->height, 142u);
}

TEST(GeometryPlan, RotatedBoundsRefusesNonFiniteInput) {
  EXPECT_FALSE(rotated_bounds(10, 10, true, kNaN, std::nullopt, std::nullopt));
  EXPECT_FALSE(rotated_bounds(10, 10, false, Inf, std::nullopt, std::nullopt));
  EXPECT_FALSE(rotated_bounds(10, 10, false, 30.0, std::array<double, 2>{kNaN, 1.0}, std::nullopt));
  EXPECT_FALSE(rotated_bounds(10, 10, false, 30.0, std::nullopt, std::array<double, 2>{0.0, Inf}));
  // The planned-size form does not look at the centre and translation.
  EXPECT_TRUE(rotated_bounds_unchecked_offsets(10, 10, false, 30.0, std::array<double, 2>{kNaN, 1.0}, std::nullopt));
  EXPECT_FALSE(rotated_bounds_unchecked_offsets(10, 10, false, kNaN, std::nullopt, std::nullopt));
  // A translation shifts the map.
  const auto moved = rotated_bounds(10, 10, false, 0.0, std::nullopt, std::array<double, 2>{2.0, 3.0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->c, -2.0);
  EXPECT_EQ(moved->f, -3.0);
}

TEST(GeometryPlan, RightAngleRotations) {
  const struct {
    double angle;
    bool center, translate, expand;
    std::uint32_t w, h;
    bool right;
  } cases[] = {
      {-90, false, false, false, 30, 20, false},  // 270 on a non-square image without expand
      {-90, false, false, true, 30, 20, true},
      {450, false, false, true, 30, 20, true},    // 90
      {90, false, false, false, 20, 20, true},    // square
      {180, false, false, false, 30, 20, true},
      {-180, false, false, false, 30, 20, true},
      {0, false, false, true, 30, 20, false},
      {360, false, false, true, 30, 20, false},
      {180, true, false, false, 30, 20, false},
      {180, false, true, false, 30, 20, false},
      {kNaN, false, false, true, 30, 20, false},
      {90.5, false, false, true, 30, 20, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_right_angle_rotation(c.angle, c.center, c.translate, c.expand, c.w, c.h), c.right) << c.angle;
  }
}

TEST(GeometryPlan, RotationKernelChecks) {
  // Transposes are not the rotation kernels' business.
  EXPECT_FALSE(rotate_output_bytes(30, 20, true, 4, 180.0, false, std::nullopt, std::nullopt));
  EXPECT_FALSE(rotate_needs_resample(20, 20, true, 4, 90.0, false, std::nullopt, std::nullopt));
  // 90 on a non-square image without expand is a rotation proper.
  EXPECT_TRUE(rotate_output_bytes(30, 20, true, 4, 90.0, false, std::nullopt, std::nullopt));
  EXPECT_TRUE(rotate_output_bytes(30, 20, true, 1, 45.0, true, std::nullopt, std::nullopt));
  EXPECT_TRUE(rotate_needs_resample(30, 20, true, 1, 45.0, true, std::nullopt, std::nullopt));
  // With a centre the right angle is a rotation too.
  EXPECT_TRUE(rotate_output_bytes(30, 20, true, 4, 180.0, false, std::array<double, 2>{1.0, 1.0}, std::nullopt));
  EXPECT_FALSE(rotate_output_bytes(30, 20, false, 4, 45.0, true, std::nullopt, std::nullopt));
  EXPECT_FALSE(rotate_output_bytes(0, 20, true, 4, 45.0, true, std::nullopt, std::nullopt));
  EXPECT_FALSE(rotate_output_bytes(30, 20, true, 4, kNaN, true, std::nullopt, std::nullopt));
  // 40000 × 40000 × 4 bytes overflows 32 bits; the resampling form only
  // needs a non-empty output.
  EXPECT_FALSE(rotate_output_bytes(40000, 40000, true, 4, 30.0, false, std::nullopt, std::nullopt));
  EXPECT_TRUE(rotate_needs_resample(40000, 40000, true, 4, 30.0, false, std::nullopt, std::nullopt));
}

TEST(GeometryPlan, FittedSizes) {
  EXPECT_EQ(contain_size(400, 300, 200, 200), (FittedSize{200, 150}));
  EXPECT_EQ(cover_size(400, 300, 200, 200), (FittedSize{267, 200}));
  EXPECT_EQ(contain_size(3, 1, 2, 2), (FittedSize{2, 1}));
  EXPECT_EQ(contain_size(300, 400, 200, 200), (FittedSize{150, 200}));
  EXPECT_EQ(cover_size(300, 400, 200, 200), (FittedSize{200, 267}));
  EXPECT_EQ(contain_size(400, 200, 100, 50), (FittedSize{100, 50}));  // equal ratios
  EXPECT_EQ(contain_size(1, 4000, 10, 10), (FittedSize{0, 10}));      // a side may round to 0
  EXPECT_EQ(cover_size(4000, 1, 0xFFFFFFFF, 0xFFFFFFFF), std::nullopt);  // a side above the limit
}

TEST(GeometryPlan, ThumbnailReductionFactor) {
  EXPECT_EQ(thumbnail_reduction_factor(4000, 100), 20u);
  EXPECT_EQ(thumbnail_reduction_factor(300, 100), 1u);  // 1.5 truncates to 1
  EXPECT_EQ(thumbnail_reduction_factor(400, 100), 2u);
  EXPECT_EQ(thumbnail_reduction_factor(100, 100), 1u);
}

TEST(GeometryPlan, ThreePassBoxRadius) {
  const auto r = three_pass_box_radius(3.0f);
  ASSERT_TRUE(r);
  // σ² = 3, l = 2, d = −36, a = 5 × (6 − 9) / −36.
  EXPECT_DOUBLE_EQ(*r, 2.0 + 15.0 / 36.0);
  EXPECT_EQ(three_pass_box_radius(-3.0f), r);  // the sign is dropped
  EXPECT_EQ(three_pass_box_radius(0.0f), 0.0);
}

}  // namespace
}  // namespace mavrel::compute
