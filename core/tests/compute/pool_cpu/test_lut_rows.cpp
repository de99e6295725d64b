#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel::compute::pool_cpu;
using pool_cpu_test::pattern_bytes;

TEST(LutRows, ScalarMapsEachByteThroughItsBand) {
  const std::vector<std::uint8_t> in = {0, 1, 2, 255, 0, 1, 2};
  std::vector<std::uint8_t> table(3 * 256);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i / 256 * 100 + i % 256 % 7);
  std::vector<std::uint8_t> out(in.size());
  lut_row_scalar(in.data(), out.data(), in.size(), 3, table.data());
  // Bands 0, 1, 2, 0, 1, 2, 0: 100 × band + v mod 7.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 101, 202, 3, 100, 201, 2}));
}

TEST(LutRows, VectorTwinGivesTheScalarBytes) {
  if (!has_avx512_lut_row()) GTEST_SKIP() << "no AVX-512 VBMI on this CPU";
  for (std::size_t bands = 1; bands <= 4; ++bands) {
    const std::vector<std::uint8_t> table = pattern_bytes(256 * bands, static_cast<std::uint32_t>(bands));
    // Lengths through whole vectors, every phase of three-band rows, and tails.
    for (std::size_t n = 0; n <= 400; n += (n < 200 ? 1 : 37)) {
      const std::size_t len = n - n % bands;
      const std::vector<std::uint8_t> in = pattern_bytes(len, static_cast<std::uint32_t>(n + 11));
      std::vector<std::uint8_t> a(len), b(len);
      lut_row_scalar(in.data(), a.data(), len, bands, table.data());
      lut_row_avx512(in.data(), b.data(), len, bands, table.data());
      ASSERT_EQ(a, b) << bands << " bands, " << len << " bytes";
      // In place.
      std::vector<std::uint8_t> c = in;
      lut_row_avx512(c.data(), c.data(), len, bands, table.data());
      ASSERT_EQ(a, c);
    }
  }
}
