/*
 * Exercises the waits of the GPU runtime on a real device: mapping a staging buffer to read it
 * back, waiting for submitted work and waiting for the device to go idle. Most tests share the
 * context from test_context(), check results word by word and then take the recorded fault to show
 * that none was left behind. The death test makes its own context in a fresh process, because the
 * error it injects is expected to fail the waits that follow it.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "compute/pool_gpu/gpu_test_support.hpp"

namespace {

using namespace mavrel_gpu_test;
namespace wgpu = mavrel::compute::pool_gpu::device::wgpu;

// The product is cut to 32 bits, so index 2 gives 5308871522 - 4294967296 = 1013904226. The odd
// factor keeps the words distinct, so a word read from the wrong place shows up in the comparison.
std::vector<std::uint32_t> ramp(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i * 2654435761u);
  return v;
}

TEST(GpuWaits, ReadbackOfFourBytesLeavesTheBufferUnmapped) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  GpuBuffer buffer = create_gpu_buffer(ctx->gpu, "gpu_readback_staging", 8,
                                       wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst);
  for (std::uint64_t n : {4u, 4u, 5u, 8u}) {  // a second read maps it again; 5 bytes map two words
    auto bytes = read_mapped_buffer(*ctx, n, buffer);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), n);
    // Nothing writes to the buffer, and WebGPU zero-initializes new buffers, so zeros are the only
    // correct content.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), std::vector<std::uint8_t>(n, 0));
  }
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
  EXPECT_TRUE(wait_for_submitted_work(*ctx, "GPU test submission"));
  EXPECT_TRUE(wait_device_idle(*ctx, "GPU test poll"));
}

TEST(GpuWaits, DispatchRoundTripRecordsCoverage) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  auto entry = pipeline_cache_get_or_compile(*ctx, triple_variant());
  ASSERT_TRUE(entry) << entry.error().text();
  GpuShaderCoverage& coverage = gpu_shader_coverage();
  coverage.set_enabled(false);
  coverage.set_enabled(true);
  const std::vector<std::uint32_t> words = ramp(4 * 64 * 2);
  auto out = dispatch_words(*ctx, **entry, words, 4, 2);
  ASSERT_TRUE(out) << out.error().text();
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ((*out)[i], words[i] * 3u + 1u) << i;
  // Two words fill only part of one workgroup: 5 * 3 + 1 = 16 and 6 * 3 + 1 = 19.
  auto small = dispatch_words(*ctx, **entry, std::vector<std::uint32_t>{5, 6}, 1, 1);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, (std::vector<std::uint32_t>{16, 19}));
  // Two dispatches were made, with 4 * 2 and 1 * 1 workgroups, which gives the 2 and the 9.
  EXPECT_EQ(coverage.take(),
            (std::vector<ShaderCoverageRecord>{{"__internal_test_triple", "test_triple.wgsl", 2, 9}}));
  coverage.set_enabled(false);
}

// Linux lists one directory per thread here; skipping names with a leading dot drops "." and "..".
// The result is 0 if the listing cannot be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so that the next extraction starts at a key and not at a value.
    status.ignore(4096, '\n');
  }
  return 0;
}

// Repeated dispatches start no thread and keep no memory: working sets and
// staging buffers come from the pools, handles are released.
TEST(GpuWaits, HundredDispatchesKeepThreadsAndMemoryFlat) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  auto entry = pipeline_cache_get_or_compile(*ctx, triple_variant());
  ASSERT_TRUE(entry);
  // 65536 words are 256 KiB each way. A hundred leaked sets would add 51200 KiB, well above the
  // 16384 KiB allowed below.
  const std::vector<std::uint32_t> words = ramp(64 * 1024);
  // The pools fill during these rounds, so the baselines must be taken after them.
  for (int warm = 0; warm < 10; ++warm) ASSERT_TRUE(dispatch_words(*ctx, **entry, words, 1024, 1));
  const std::size_t threads = thread_count();
  const std::uint64_t rss = resident_kib();
  for (int i = 0; i < 100; ++i) {
    auto out = dispatch_words(*ctx, **entry, words, 1024, 1);
    ASSERT_TRUE(out);
    ASSERT_EQ((*out)[77], words[77] * 3u + 1u);
  }
  EXPECT_LE(thread_count(), threads);  // threads of other work may end meanwhile
  // 100 unreleased sets would hold 100 * 512 KiB of buffers and staging.
  EXPECT_LT(resident_kib(), rss + 16 * 1024) << rss;
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// A fault recorded before the wait wins over a mapping that would complete.
TEST(GpuWaitsDeathTest, RecordedFaultWinsOverTheMapping) {
  // The second wait uses another label and still reports the same fault, so the first failure must
  // not consume it.
  MAVREL_GPU_FRESH_PROCESS({
    auto made = gpu_context();
    s.check(made.has_value(), "context");
    if (!made) return;
    GpuContext& ctx = **made;
    GpuBuffer buffer = create_gpu_buffer(ctx.gpu, "gpu_readback_staging", 4,
                                         wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst);
    inject_device_error(ctx, "recorded before");
    auto mapped = map_buffer_for_read(ctx, 4, buffer, wgpu::map_mode::Read, "GPU readback");
    s.check(!mapped && mapped.error().message().starts_with("GPU device unavailable during GPU readback: recorded before"),
            mapped ? "mapped" : mapped.error().message());
    auto work = wait_for_submitted_work(ctx, "GPU tiled F resize bounded queue");
    s.check(!work && work.error().message().starts_with(
                         "GPU device unavailable during GPU tiled F resize bounded queue: recorded before"),
            "wait for work");
  });
}

}  // namespace
