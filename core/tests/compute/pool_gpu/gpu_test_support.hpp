#pragma once
// Shared by the GPU device-layer tests: the process's GPU context (the tests
// need the WebGPU library that ./scripts/test installs), a capture of the
// GPU back end's log records, and checks for scenarios that must run in a
// fresh process (set-up, seams, faults: the context is process-wide and a
// fault retires it for good).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/runtime/context.hpp"
#include "support/log.hpp"

namespace mavrel_gpu_test {

using namespace mavrel::compute::pool_gpu;
using mavrel::CoreResult;

// The context of the test process; fails the test when there is none.
inline GpuContext* test_context() {
  auto ctx = gpu_context();
  EXPECT_TRUE(ctx.has_value()) << (ctx ? std::string() : ctx.error().text())
                               << " (./scripts/test installs the WebGPU library)";
  return ctx ? *ctx : nullptr;
}

// Records of the "compute::gpu" target while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    lines().clear();
    mavrel::support::set_log_sink(&sink, mavrel::support::LogLevel::Debug);
  }
  ~LogCapture() { mavrel::support::set_log_sink(nullptr, mavrel::support::LogLevel::Off); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex());
    return std::exchange(lines(), {});
  }
  // The lines that start with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) {
    std::vector<std::string> found;
    for (std::string& line : take()) {
      if (line.starts_with(prefix)) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view target, mavrel::support::LogLevel, std::string_view message) {
    if (target != "compute::gpu") return;
    std::lock_guard lock(mutex());
    lines().emplace_back(message);
  }
};

// Collects the failures of a fresh-process scenario; the child reports them
// on standard error and exits 1, or exits 0.
class Scenario {
 public:
  void check(bool ok, std::string what) {
    if (!ok) failures_.push_back(std::move(what));
  }
  void equal(std::string_view got, std::string_view want, std::string_view what) {
    if (got != want) failures_.push_back(std::string(what) + ": got \"" + std::string(got) + "\", want \"" +
                                         std::string(want) + "\"");
  }
  [[noreturn]] void finish() {
    for (const std::string& f : failures_) std::fprintf(stderr, "scenario failure: %s\n", f.c_str());
    std::fflush(stderr);
    std::_Exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::vector<std::string> failures_;
};

template <class Body>
[[noreturn]] void run_scenario(Body& body) {
  Scenario s;
  body(s);
  s.finish();
}

}  // namespace mavrel_gpu_test

// Runs the block given (which uses a Scenario `s`) in a child process of
// its own.
#define MAVREL_GPU_FRESH_PROCESS(...)                                                        \
  do {                                                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                          \
    auto mavrel_scenario_body = [&](::mavrel_gpu_test::Scenario& s) { __VA_ARGS__; };         \
    EXPECT_EXIT(::mavrel_gpu_test::run_scenario(mavrel_scenario_body), ::testing::ExitedWithCode(0), ""); \
  } while (false)

#include <cstring>
#include <span>

#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"

namespace mavrel_gpu_test {

// dst[i] = src[i] * 3 + 1 over the words of binding 1.
inline constexpr std::string_view TRIPLE_SOURCE =
    "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
    "\n"
    "@compute @workgroup_size(64)\n"
    "fn main(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {\n"
    "  let i = id.y * n.x * 64u + id.x;\n"
    "  if (i < arrayLength(&dst)) {\n"
    "    dst[i] = src[i] * 3u + 1u;\n"
    "  }\n"
    "}\n";

inline const GpuShaderVariant& triple_variant() {
  static const GpuShaderVariant variant{"__internal_test_triple", "test_triple.wgsl", TRIPLE_SOURCE};
  return variant;
}

// Runs one two-binding dispatch of `entry` over `words` (buffer A in,
// buffer B out) with the grid (x, y), as a kernel does: a pooled working
// set, a pooled staging buffer, coverage, one submission, the readback.
inline CoreResult<std::vector<std::uint32_t>> dispatch_words(GpuContext& ctx, const GpuPipelineEntry& entry,
                                                               std::span<const std::uint32_t> words,
                                                               std::uint32_t x, std::uint32_t y) {
  namespace wgpu = mavrel::compute::pool_gpu::device::wgpu;
  namespace device = mavrel::compute::pool_gpu::device;
  const std::uint64_t bytes = words.size_bytes();
  auto set = acquire_working_buffers(ctx, static_cast<std::uint32_t>(words.size()));
  if (!set) return std::unexpected(set.error());
  queue_write(ctx, set->buf_a, 0,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), bytes));
  auto staging = acquire_staging_buffer(ctx, set->buf_b.usage, bytes);
  if (!staging || !*staging) return std::unexpected(mavrel::CoreError::InternalError("no staging buffer"));
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    wgpu::BindGroupEntry binds[2];
    binds[0].binding = 0;
    binds[0].buffer = set->buf_a.get();
    binds[0].size = bytes;
    binds[1].binding = 1;
    binds[1].buffer = set->buf_b.get();
    binds[1].size = bytes;
    wgpu::BindGroupDescriptor group_desc;
    group_desc.label = wgpu::StringView::of(entry.variant_name);
    group_desc.layout = entry.bind_group_layout.get();
    group_desc.entry_count = 2;
    group_desc.entries = binds;
    device::BindGroupHandle group(p.device_create_bind_group(ctx.gpu.device, &group_desc));
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, nullptr));
    wgpu::ComputePassDescriptor pass_desc;
    device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(encoder.get(), &pass_desc));
    p.compute_pass_set_pipeline(pass.get(), entry.pipeline.get());
    p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
    record_shader_coverage(entry.variant_name, entry.shader_file, std::uint64_t{x} * y);
    p.compute_pass_dispatch_workgroups(pass.get(), x, y, 1);
    p.compute_pass_end(pass.get());
    p.command_encoder_copy_buffer_to_buffer(encoder.get(), set->buf_b.get(), 0, (*staging)->buffer.get(), 0, bytes);
    submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  auto read = read_mapped_buffer(ctx, bytes, (*staging)->buffer);
  release_staging_buffer(ctx, std::move(**staging));
  release_working_buffers(ctx, std::move(*set));
  if (!read) return std::unexpected(read.error());
  std::vector<std::uint32_t> out(words.size());
  std::memcpy(out.data(), read->data(), bytes);
  return out;
}

}  // namespace mavrel_gpu_test
