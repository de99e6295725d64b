/*
 * Compares the fused multiply-then-screen routines with plain integer division. The row form is
 * run over all 65536 byte pairs and over awkward row lengths, and the byte form must agree with
 * it. Mismatched lengths and a zero row length must throw.
 */
#include <gtest/gtest.h>

#include <vector>

#include "compute/pool_cpu/fused_multiply_screen.hpp"
#include "support/invariant.hpp"

using namespace mavrel;
using namespace mavrel::compute::pool_cpu;

namespace {

// Both divisions truncate, and the first result feeds the second: for 100 and 200, m = 20000 / 255
// = 78, then 55 * 177 / 255 = 38, giving 217.
int exact(int a, int b) {
  const int m = a * b / 255;
  return 255 - (255 - b) * (255 - m) / 255;
}

}  // namespace

TEST(PoolCpuFusedMultiplyScreen, EveryPairEqualsExactDivision) {
  std::vector<std::uint8_t> a(65536), b(65536), out(65536);
  // The index encodes the pair: i = 513 gives a = 1 and b = 2.
  for (int i = 0; i < 65536; ++i) {
    a[i] = static_cast<std::uint8_t>(i % 256);
    b[i] = static_cast<std::uint8_t>(i / 256);
  }
  // Rows of 256 bytes: 16-byte steps only; then one row of the whole buffer.
  for (std::size_t row_len : {std::size_t{256}, std::size_t{65536}}) {
    ASSERT_TRUE(fused_multiply_screen_rows(out, row_len, a, b));
    for (int i = 0; i < 65536; ++i) {
      ASSERT_EQ(out[i], exact(i % 256, i / 256)) << "(" << i % 256 << ", " << i / 256 << ")";
      ASSERT_EQ(fused_multiply_screen_byte(a[i], b[i]), out[i]);
    }
  }
}

TEST(PoolCpuFusedMultiplyScreen, EdgeValues) {
  struct Case {
    int a, b, want;
  };
  for (const Case c : {Case{255, 255, 255}, Case{0, 0, 0}, Case{255, 0, 0}, Case{0, 128, 128}, Case{128, 128, 160},
                       Case{100, 200, 217}}) {
    EXPECT_EQ(fused_multiply_screen_byte(static_cast<std::uint8_t>(c.a), static_cast<std::uint8_t>(c.b)), c.want)
        << c.a << ", " << c.b;
  }
}

TEST(PoolCpuFusedMultiplyScreen, RowsNotAMultipleOfSixteenAndAShortLastRow) {
  // 3 × 7 = 21-byte rows: a 16-byte step, one 4-byte step and a single byte;
  // 1000 bytes leave a last row of 13 bytes.
  std::vector<std::uint8_t> a(1000), b(1000), out(1000, 0xAA);
  // Both sequences wrap modulo 256, so the inputs vary across the row boundaries.
  for (std::size_t i = 0; i < 1000; ++i) {
    a[i] = static_cast<std::uint8_t>(i * 37 + 11);
    b[i] = static_cast<std::uint8_t>(i * 101 + 3);
  }
  ASSERT_TRUE(fused_multiply_screen_rows(out, 21, a, b));
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], exact(a[i], b[i])) << i;
}

TEST(PoolCpuFusedMultiplyScreen, BrokenCallsAreInvariantFailures) {
  std::vector<std::uint8_t> a(64), b(64), out(64), short_b(63);
  EXPECT_THROW((void)fused_multiply_screen_rows(out, 0, a, b), InvariantFailure);
  // The row length of 16 is valid here; only the second input, one byte short, breaks the call.
  EXPECT_THROW((void)fused_multiply_screen_rows(out, 16, a, short_b), InvariantFailure);
  EXPECT_THROW(fused_multiply_screen_row(out, a, short_b), InvariantFailure);
}
