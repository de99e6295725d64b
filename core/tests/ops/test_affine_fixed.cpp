#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/affine_fixed.hpp"

using mavrel::ops::affine_to_fixed_16_16;
using mavrel::ops::AffineFixed;

TEST(AffineFixed, MapsWithoutRotationOrShearHaveNoFixedForm) {
  EXPECT_FALSE(affine_to_fixed_16_16(2, 0, 0, 0, 2, 0, 10, 10));
  EXPECT_FALSE(affine_to_fixed_16_16(1, -0.0, 5, 0.0, 1, 5, 10, 10));
  // A NaN shear is not zero, but its corners are not in range either.
  EXPECT_FALSE(affine_to_fixed_16_16(1, std::nan(""), 0, 0, 1, 0, 10, 10));
}

TEST(AffineFixed, ValuesAreRoundedSixteenDotSixteen) {
  // A transpose: the source x follows the output row and y the column.
  auto k = affine_to_fixed_16_16(0, 1, 0, 1, 0, 0, 4, 3);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (AffineFixed{0, 65536, 32768, 65536, 0, 32768}));
  // 0.1 × 65536 = 6553.6 rounds to 6554; the centre term folds in half a
  // step of each axis: (0.05 + 0.05 + 2) × 65536 = 137625.6.
  auto r = affine_to_fixed_16_16(0.1, 0.1, 2, -0.1, 0.1, 1, 4, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 6554);
  EXPECT_EQ(r->d, -6554);  // floor(-6553.6 + 0.5)
  EXPECT_EQ(r->c, 137626);
}

TEST(AffineFixed, CornersMustStayBelow32768) {
  // Corner (W, H) = (100, 100) maps to x = 100 + 100·0.5 + c.
  EXPECT_TRUE(affine_to_fixed_16_16(1, 0.5, 32617.9, 0.5, 1, 0, 100, 100));
  EXPECT_FALSE(affine_to_fixed_16_16(1, 0.5, 32618, 0.5, 1, 0, 100, 100));
  EXPECT_FALSE(affine_to_fixed_16_16(1, 0.5, -32768, 0.5, 1, 0, 100, 100));
  EXPECT_FALSE(affine_to_fixed_16_16(1, 0.5, 0, 0.5, 1, std::numeric_limits<double>::infinity(), 1, 1));
}
