#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/ycbcr_rows.hpp"
#include "compute/pool_cpu/rgb_row_kernel_checks.hpp"
#include "ops/tables/ycbcr_tables.hpp"
#include "support/simd_targets.hpp"

namespace {

using namespace mavrel::compute::pool_cpu;
namespace tables = mavrel::ops::tables;

using namespace rgb_row_kernel_checks;

std::array<std::uint8_t, 3> ycbcr_reference(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const tables::Ycbcr8 v = tables::rgb_to_ycbcr(tables::ycbcr_tables(), r, g, b);
  return {v.y, v.cb, v.cr};
}

// Rows through whole sixteen-pixel steps with every tail length from 0 to
// 15, rows shorter than one step and empty rows.
void expect_table_bytes_for_every_colour(RowKernel kernel) {
  static const AllColours a = all_colours(ycbcr_reference);
  std::vector<std::size_t> lengths;
  for (std::size_t tail = 0; tail < 16; ++tail) lengths.push_back(4096 + tail);
  for (const std::size_t n : {16, 1, 15, 17, 31, 0, 32, 7}) lengths.push_back(n);
  expect_reference_bytes_for_every_colour(a, kernel, lengths);
}

// The lane form fits the product tables exactly, so on a CPU with AVX2 the
// vector kernel is in use rather than silently replaced by the table kernel.
TEST(YcbcrRows, Avx2KernelIsUsedWhereverTheCpuHasAvx2) {
#if MAVREL_X86_64
  EXPECT_EQ(has_avx2_ycbcr_rows(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#else
  EXPECT_FALSE(has_avx2_ycbcr_rows());
#endif
}

TEST(YcbcrRows, Avx2KernelGivesTheTableBytesForEveryColour) {
  if (!has_avx2_ycbcr_rows()) GTEST_SKIP() << "this CPU has no AVX2";
  expect_table_bytes_for_every_colour(rgb_to_ycbcr_row_avx2);
}

TEST(YcbcrRows, TableKernelGivesTheTableBytesForEveryColour) {
  expect_table_bytes_for_every_colour(rgb_to_ycbcr_row_tables);
}

// Known values: black, white and the primaries (full-range BT.601 in 6-bit
// fixed point), so that the table path itself is anchored, not only compared
// with itself.
TEST(YcbcrRows, KernelsGiveKnownValuesForBlackWhiteAndPrimaries) {
  struct Case {
    std::array<std::uint8_t, 3> rgb, ycbcr;
  };
  const std::array<Case, 5> cases = {{{{0, 0, 0}, {0, 128, 128}},
                                      {{255, 255, 255}, {255, 128, 128}},
                                      {{255, 0, 0}, {76, 84, 255}},
                                      {{0, 255, 0}, {149, 43, 21}},
                                      {{0, 0, 255}, {29, 255, 107}}}};
  // Sixteen copies of each case, then one more as a tail pixel.
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> want;
  for (const Case& c : cases) {
    for (int k = 0; k < 17; ++k) {
      in.insert(in.end(), c.rgb.begin(), c.rgb.end());
      want.insert(want.end(), c.ycbcr.begin(), c.ycbcr.end());
    }
  }
  std::vector<NamedKernel> kernels = {{"tables", rgb_to_ycbcr_row_tables},
                                                            {"dispatched", rgb_to_ycbcr_row}};
  if (has_avx2_ycbcr_rows()) kernels.emplace_back("avx2", rgb_to_ycbcr_row_avx2);
  for (const auto& [name, kernel] : kernels) {
    std::vector<std::uint8_t> out(in.size(), 0);
    kernel(in.data(), out.data(), in.size() / 3);
    EXPECT_EQ(out, want) << name;
  }
}

// Output at an odd guard offset, so that it is misaligned too.
TEST(YcbcrRows, KernelsTouchOnlyTheirRow) {
  std::vector<NamedKernel> kernels = {{"tables", rgb_to_ycbcr_row_tables}, {"dispatched", rgb_to_ycbcr_row}};
  if (has_avx2_ycbcr_rows()) kernels.emplace_back("avx2", rgb_to_ycbcr_row_avx2);
  expect_kernels_touch_only_their_row(kernels, ycbcr_reference, 50, 33);
}

}  // namespace
