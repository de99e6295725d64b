#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/ycbcr_rows.hpp"
#include "compute/pool_simd/ops/ycbcr_tables.hpp"

namespace {

using namespace mavrel::compute::pool_cpu;
namespace pool_simd = mavrel::compute::pool_simd;

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

constexpr std::size_t COLOURS = std::size_t{1} << 24;

std::array<std::uint8_t, 3> reference(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const pool_simd::Ycbcr8 v = pool_simd::rgb_to_ycbcr(pool_simd::ycbcr_tables(), r, g, b);
  return {v.y, v.cb, v.cr};
}

// Every RGB colour once (colour i is r = i >> 16, g = i >> 8, b = i, low
// bytes), and the table conversion's bytes for each.
struct AllColours {
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> ycbcr;
};

const AllColours& all_colours() {
  static const AllColours a = [] {
    AllColours c{std::vector<std::uint8_t>(COLOURS * 3), std::vector<std::uint8_t>(COLOURS * 3)};
    const pool_simd::YcbcrTables t = pool_simd::ycbcr_tables();
    for (std::size_t i = 0; i < COLOURS; ++i) {
      const auto r = static_cast<std::uint8_t>(i >> 16);
      const auto g = static_cast<std::uint8_t>(i >> 8);
      const auto b = static_cast<std::uint8_t>(i);
      c.rgb[3 * i] = r;
      c.rgb[3 * i + 1] = g;
      c.rgb[3 * i + 2] = b;
      const pool_simd::Ycbcr8 v = pool_simd::rgb_to_ycbcr(t, r, g, b);
      c.ycbcr[3 * i] = v.y;
      c.ycbcr[3 * i + 1] = v.cb;
      c.ycbcr[3 * i + 2] = v.cr;
    }
    return c;
  }();
  return a;
}

// Runs `kernel` over all 2^24 colours cut into rows whose lengths cycle
// through whole sixteen-pixel steps with every tail length from 0 to 15,
// rows shorter than one step and empty rows, and reports the first colours
// whose bytes differ from the table conversion's.
void expect_table_bytes_for_every_colour(RowKernel kernel) {
  std::vector<std::size_t> lengths;
  for (std::size_t tail = 0; tail < 16; ++tail) lengths.push_back(4096 + tail);
  for (const std::size_t n : {16, 1, 15, 17, 31, 0, 32, 7}) lengths.push_back(n);
  const AllColours& a = all_colours();
  std::vector<std::uint8_t> out(COLOURS * 3, 0);
  std::size_t at = 0;
  for (std::size_t k = 0; at < COLOURS; ++k) {
    const std::size_t n = std::min(lengths[k % lengths.size()], COLOURS - at);
    kernel(&a.rgb[3 * at], &out[3 * at], n);
    at += n;
  }
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < COLOURS; ++i) {
    if (std::memcmp(&out[3 * i], &a.ycbcr[3 * i], 3) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << "RGB (" << int(a.rgb[3 * i]) << ", " << int(a.rgb[3 * i + 1]) << ", " << int(a.rgb[3 * i + 2])
                    << ") gave (" << int(out[3 * i]) << ", " << int(out[3 * i + 1]) << ", " << int(out[3 * i + 2])
                    << "), the tables (" << int(a.ycbcr[3 * i]) << ", " << int(a.ycbcr[3 * i + 1]) << ", "
                    << int(a.ycbcr[3 * i + 2]) << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The lane form fits the product tables exactly, so on a CPU with AVX2 the
// vector kernel is in use rather than silently replaced by the table kernel.
TEST(YcbcrRows, Avx2KernelIsUsedWhereverTheCpuHasAvx2) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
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
  std::vector<std::pair<const char*, RowKernel>> kernels = {{"tables", rgb_to_ycbcr_row_tables},
                                                            {"dispatched", rgb_to_ycbcr_row}};
  if (has_avx2_ycbcr_rows()) kernels.emplace_back("avx2", rgb_to_ycbcr_row_avx2);
  for (const auto& [name, kernel] : kernels) {
    std::vector<std::uint8_t> out(in.size(), 0);
    kernel(in.data(), out.data(), in.size() / 3);
    EXPECT_EQ(out, want) << name;
  }
}

// A row read from the very end of readable memory (a protected page follows
// it) and written between guard bytes: a kernel reads its pixels * 3 input
// bytes and writes its pixels * 3 output bytes, nothing more.
TEST(YcbcrRows, KernelsTouchOnlyTheirRow) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Mapping {
    void* at;
    std::size_t size;
    ~Mapping() {
      if (at != MAP_FAILED) munmap(at, size);
    }
  } map{mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 2 * page};
  ASSERT_NE(map.at, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map.at);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

  std::vector<std::pair<const char*, RowKernel>> kernels = {{"tables", rgb_to_ycbcr_row_tables},
                                                            {"dispatched", rgb_to_ycbcr_row}};
  if (has_avx2_ycbcr_rows()) kernels.emplace_back("avx2", rgb_to_ycbcr_row_avx2);
  constexpr std::size_t GUARD = 33;  // odd, so the row's output is also misaligned
  for (const auto& [name, kernel] : kernels) {
    for (std::size_t n = 0; n <= 50; ++n) {
      std::uint8_t* in = base + page - 3 * n;
      for (std::size_t i = 0; i < 3 * n; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + n * 11);
      std::vector<std::uint8_t> out(3 * n + 2 * GUARD, 0x5a);
      kernel(in, out.data() + GUARD, n);
      for (std::size_t i = 0; i < GUARD; ++i) {
        ASSERT_EQ(out[i], 0x5a) << name << ", " << n << " pixels: byte " << i << " before the row";
        ASSERT_EQ(out[GUARD + 3 * n + i], 0x5a) << name << ", " << n << " pixels: byte " << i << " after the row";
      }
      for (std::size_t p = 0; p < n; ++p) {
        const auto want = reference(in[3 * p], in[3 * p + 1], in[3 * p + 2]);
        EXPECT_EQ(0, std::memcmp(&out[GUARD + 3 * p], want.data(), 3)) << name << ", " << n << " pixels: pixel " << p;
      }
    }
  }
}

}  // namespace
