/*
 * Checks the row kernels that turn 3- or 4-byte pixels into one grey byte each. Hand-computed
 * values pin the scalar version first; it then serves as the reference for the AVX2 kernel and for
 * whatever grey_row returns for a stride. The comparisons with the reference are skipped on a CPU
 * without AVX2.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ops/convert/grey_rows.hpp"

using namespace mavrel::ops::convert;

namespace {

// Repeatable bytes: the same n and seed give the same row, so a failure can be reproduced. The
// 32-bit state wraps, and its top byte is used because the low bits of such a generator repeat
// after short periods.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

}  // namespace

TEST(GreyRows, ScalarFormula) {
  const std::uint8_t px[] = {255, 255, 255, 0, 10, 20, 30, 9, 0, 0, 14, 200};
  std::uint8_t out[3];
  grey_row_scalar<4>(px, out, 3, 32768);
  // The weights 19595, 38470 and 7471 add up to 65536, so white gives 255 * 65536 + 32768, which
  // shifts down to exactly 255.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 18);  // (32768 + 19595 * 10 + 38470 * 20 + 7471 * 30) >> 16; the fourth byte is ignored
  EXPECT_EQ(out[2], 2);   // 137362 >> 16
  grey_row_scalar<4>(px + 8, out, 1, 0);
  EXPECT_EQ(out[0], 1);  // 104594 >> 16 without the rounding half
  grey_row_scalar<3>(px + 4, out, 2, 32768);
  EXPECT_EQ(out[0], 18);
  EXPECT_EQ(out[1], 3);  // bytes 7..9: (9, 0, 0), (32768 + 176355) >> 16
}

// Every RGB triple, with and without rounding: the vector sums are exact.
TEST(GreyRows, RgbTwinAgreesOnEveryTriple) {
  if (!has_avx2_grey_rows()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::vector<std::uint8_t> px(65536 * 3), a(65536), b(65536);
  for (int blue = 0; blue < 256; ++blue) {
    for (std::size_t i = 0; i < 65536; ++i) {
      // Red is the low byte of i and green the high byte, so one row covers a whole blue plane.
      px[3 * i] = static_cast<std::uint8_t>(i & 255);
      px[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
      px[3 * i + 2] = static_cast<std::uint8_t>(blue);
    }
    for (std::uint32_t c : {0u, 32768u}) {
      grey_row_scalar<3>(px.data(), a.data(), 65536, c);
      grey_row_rgb_avx2(px.data(), b.data(), 65536, c);
      ASSERT_EQ(a, b) << "blue " << blue << ", rounding " << c;
    }
  }
}

// Lengths around the vector step, on rows that end where the source ends
// (the kernels must not read past the last pixel: the copies are exact-size).
TEST(GreyRows, TwinsAgreeAroundTheVectorStep) {
  if (!has_avx2_grey_rows()) GTEST_SKIP() << "no AVX2 on this CPU";
  for (std::size_t stride : {3u, 4u}) {
    for (std::size_t n : {0u, 1u, 5u, 31u, 32u, 33u, 34u, 35u, 63u, 64u, 65u, 66u, 67u, 100u, 1001u, 4000u}) {
      const std::vector<std::uint8_t> px = noise(n * stride, static_cast<std::uint32_t>(n + stride));
      // The spare byte 0xA5 reveals a write past n and keeps b[n] valid when n is 0.
      std::vector<std::uint8_t> a(n), b(n + 1, 0xA5);
      if (stride == 3) {
        grey_row_scalar<3>(px.data(), a.data(), n, 32768);
        grey_row(3)(px.data(), b.data(), n, 32768);
      } else {
        grey_row_scalar<4>(px.data(), a.data(), n, 32768);
        grey_row(4)(px.data(), b.data(), n, 32768);
      }
      EXPECT_EQ(b[n], 0xA5) << "wrote past the row";
      b.pop_back();
      EXPECT_EQ(a, b) << stride << "-byte pixels, " << n << " pixels";
    }
  }
}
