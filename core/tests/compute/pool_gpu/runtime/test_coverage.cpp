/*
 * Checks the collector that counts shader dispatches and workgroups per pair of variant name and
 * file. Recording counts only while the collector is switched on, and take() hands over the sorted
 * records and leaves the collector empty but still on. Except for the last test, each test builds
 * its own collector, so no counts pass between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "compute/pool_gpu/runtime/coverage.hpp"

namespace {

using mavrel::compute::pool_gpu::GpuShaderCoverage;
using mavrel::compute::pool_gpu::ShaderCoverageRecord;

TEST(GpuShaderCoverage, OffRecordsNothing) {
  GpuShaderCoverage coverage;
  EXPECT_FALSE(coverage.enabled());
  coverage.record("Invert", "invert.wgsl", 4);
  EXPECT_TRUE(coverage.take().empty());
  // set_enabled returns the previous setting, hence false when switching on for the first time.
  EXPECT_FALSE(coverage.set_enabled(true));
  EXPECT_TRUE(coverage.take().empty());
}

TEST(GpuShaderCoverage, DispatchesAndWorkgroupsAddUp) {
  GpuShaderCoverage coverage;
  coverage.set_enabled(true);
  coverage.record("Invert", "invert.wgsl", 4 * 2);
  coverage.record("Invert", "invert.wgsl", 1 * 1);
  // Two calls give 2 dispatches, and their workgroups add up to 8 + 1 = 9.
  EXPECT_EQ(coverage.take(), (std::vector<ShaderCoverageRecord>{{"Invert", "invert.wgsl", 2, 9}}));
  // Taken: the next take is empty, and the setting stays on.
  EXPECT_TRUE(coverage.take().empty());
  EXPECT_TRUE(coverage.enabled());
}

TEST(GpuShaderCoverage, KeysOrderByNameThenFileBytes) {
  GpuShaderCoverage coverage;
  coverage.set_enabled(true);
  // One source under two names gives two records; a name that differs
  // only in its last letter sorts by it; a proper prefix comes first; two
  // files of one name order by file; bytes compare unsigned.
  coverage.record("__internal_point_rgb_packed", "point_rgb_packed.wgsl", 1);
  coverage.record("__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl", 1);
  coverage.record("Varb", "x.wgsl", 1);
  coverage.record("Vara", "x.wgsl", 1);
  coverage.record("Var", "z.wgsl", 1);
  coverage.record("Vara", "w.wgsl", 1);
  // The byte after "Var" is 0xC3, which is above '~' (0x7E) when unsigned. Compared as signed it
  // would be negative and sort before every ASCII letter.
  coverage.record("Var\xC3\xA9", "x.wgsl", 1);
  coverage.record("Var~", "x.wgsl", 1);
  std::vector<std::pair<std::string, std::string>> keys;
  // The records are copied in the order they were taken, so the comparison below checks the order
  // as well as the contents.
  for (const ShaderCoverageRecord& r : coverage.take()) keys.emplace_back(r.variant_name, r.shader_file);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Var", "z.wgsl"},
      {"Vara", "w.wgsl"},
      {"Vara", "x.wgsl"},
      {"Varb", "x.wgsl"},
      {"Var~", "x.wgsl"},
      {"Var\xC3\xA9", "x.wgsl"},
      {"__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl"},
      {"__internal_point_rgb_packed", "point_rgb_packed.wgsl"},
  };
  EXPECT_EQ(keys, expected);
}

TEST(GpuShaderCoverage, SwitchingOffDiscardsAndOnStartsEmpty) {
  GpuShaderCoverage coverage;
  EXPECT_FALSE(coverage.set_enabled(true));
  coverage.record("Invert", "invert.wgsl", 3);
  // Returns true, the setting until now, and drops the 3 workgroups just recorded.
  EXPECT_TRUE(coverage.set_enabled(false));
  coverage.record("Invert", "invert.wgsl", 3);  // off: not counted
  EXPECT_FALSE(coverage.set_enabled(true));
  EXPECT_TRUE(coverage.take().empty());
  coverage.record("Invert", "invert.wgsl", 5);
  EXPECT_EQ(coverage.take(), (std::vector<ShaderCoverageRecord>{{"Invert", "invert.wgsl", 1, 5}}));
}

TEST(GpuShaderCoverage, CountersSaturate) {
  GpuShaderCoverage coverage;
  coverage.set_enabled(true);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum, so adding 5 would wrap round to 3 if the sum were not capped.
  coverage.record("Invert", "invert.wgsl", max - 1);
  coverage.record("Invert", "invert.wgsl", 5);
  const auto records = coverage.take();
  // Asserted, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dispatches, 2u);
  EXPECT_EQ(records[0].workgroups, max);
}

TEST(GpuShaderCoverage, PoisonedLockIsSilent) {
  GpuShaderCoverage coverage;
  coverage.set_enabled(true);
  coverage.record("Invert", "invert.wgsl", 1);
  // From here on record and take find the lock poisoned: the one skips, the other returns nothing,
  // and neither reports an error.
  coverage.poison_lock_for_tests();
  coverage.record("Invert", "invert.wgsl", 1);  // skipped
  EXPECT_TRUE(coverage.take().empty());
  EXPECT_TRUE(coverage.set_enabled(false));  // leaves the map, no error
  EXPECT_FALSE(coverage.enabled());
}

// 8 threads with 1000 calls of 2 workgroups each must give 8000 dispatches and 16000 workgroups;
// an update lost between threads would show as a smaller number.
TEST(GpuShaderCoverage, RacingRecordersLoseNothing) {
  GpuShaderCoverage coverage;
  coverage.set_enabled(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&coverage] {
      for (int i = 0; i < 1000; ++i) coverage.record("Invert", "invert.wgsl", 2);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(coverage.take(), (std::vector<ShaderCoverageRecord>{{"Invert", "invert.wgsl", 8000, 16000}}));
}

TEST(GpuShaderCoverage, ProcessCollectorIsOne) {
  // Two calls must give the same address, otherwise counts would be spread over several
  // collectors.
  EXPECT_EQ(&mavrel::compute::pool_gpu::gpu_shader_coverage(), &mavrel::compute::pool_gpu::gpu_shader_coverage());
}

}  // namespace
