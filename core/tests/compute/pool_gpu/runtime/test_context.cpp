/*
 * Exercises the GPU context from set-up to loss: one set-up shared by racing threads, refusals
 * that leave the work to the CPU, the limits asked of the device, and the fault record. Scenarios
 * that change the device seam or lose the device go through MAVREL_GPU_FRESH_PROCESS, because the
 * set-up is made once and its outcome sticks, whether it succeeded or failed. A refusal scenario
 * sets the seam first and then hands over to check_unavailable, which races eight threads for the
 * context and compares the work done with the CPU pipeline's result. The fault scenarios inject
 * errors and losses and read them back with take_gpu_fault.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/device/loader.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "raster/buffer.hpp"

namespace {

using namespace mavrel_gpu_test;
namespace device = mavrel::compute::pool_gpu::device;
using mavrel::CoreError;
using mavrel::compute::BackendKind;
using mavrel::compute::ImageOp;

// The table must hold a Gpu entry: the result of the lookup is dereferenced without a check.
const mavrel::compute::ComputeBackend& gpu_backend() {
  return *mavrel::compute::find_backend(mavrel::compute::build_backend_table(), BackendKind::Gpu);
}

// Six one-byte pixels, three wide and two high. The first byte matters to the fork test: 1 inverts
// to 254, which the child looks for.
mavrel::raster::DynamicImage small_grey() {
  return mavrel::raster::L8Buffer::from_raw(3, 2, {1, 2, 3, 250, 251, 252}).value();
}

// Eight threads ask for the context at once.
struct Race {
  // Indexed by thread number. Each thread writes its own element only, so no lock is needed.
  std::vector<CoreResult<GpuContext*>> results;
  // How many of the eight calls reported that they had made the set-up; a set-up that fails counts
  // as well.
  int created = 0;
};

// Collects one result per thread, and adds up the created flags only after all the threads have
// been joined.
Race race_for_context() {
  Race race;
  // Sized before any thread starts, so no write can move the elements. The filler is an error, so
  // a slot that was never written shows up as "not run" and cannot pass for a context.
  race.results.resize(8, std::unexpected(CoreError::ValueError("not run")));
  // One flag per thread in its own byte: the bits of a vector<bool> share
  // words, and eight threads setting theirs at once can lose one.
  std::vector<char> created(8, 0);
  // Holds every thread until all eight have arrived. Without it the first call could finish its
  // set-up before the last thread exists, and nothing would race.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      bool made = false;
      race.results[t] = gpu_context(&made);
      created[t] = made;
    });
  }
  // Joining also makes the threads' writes visible here, so the flags can be read without atomics.
  for (std::thread& t : threads) t.join();
  for (char c : created) race.created += c != 0 ? 1 : 0;
  return race;
}

// A refusing set-up: every thread gets the same text, the set-up is not
// retried, and work still runs, on the CPU.
void check_unavailable(Scenario& s, std::string_view text_start, std::string_view text_part) {
  // Must exist before the race, so that the check for adapter lines covers the set-up itself.
  LogCapture log;
  Race race = race_for_context();
  // One thread reports the set-up as its own even though it failed; the other seven only receive
  // its outcome.
  s.check(race.created == 1, "one set-up");
  std::string first;
  for (auto& r : race.results) {
    s.check(!r.has_value(), "no context");
    // An unexpected context has no error to read, so the text checks are skipped for it.
    if (r) continue;
    s.check(r.error().kind() == CoreError::Kind::ValueError, "a ValueError");
    // The first error text becomes the reference that the later threads' texts are compared with.
    if (first.empty()) first = r.error().message();
    s.equal(r.error().message(), first, "one text for all");
  }
  s.check(first.starts_with(text_start), "text starts with " + std::string(text_start) + ": " + first);
  s.check(first.find(text_part) != std::string::npos, "text holds " + std::string(text_part) + ": " + first);
  // Starts as true so that the check below proves the call wrote false, and did not just leave the
  // flag alone.
  bool made = true;
  auto again = gpu_context(&made);
  s.check(!again && !made && again.error().message() == first, "not retried");
  s.check(log.starting_with("[GPU] adapter selected: ").empty(), "no adapter line without an adapter");
  auto supported = gpu_backend().supports_op(ImageOp(ImageOp::Invert{}));
  // The answer has to be a plain false, not an error: a missing GPU is a normal reply to this
  // question.
  s.check(supported.has_value() && !*supported, "the GPU back end refuses");
  const ImageOp ops[] = {ImageOp(ImageOp::Invert{})};
  auto on_gpu = gpu_backend().execute(ops, small_grey(), std::nullopt);
  // The same operation and pixels, sent straight through the CPU pipeline, give the reference for
  // what the GPU back end returned.
  auto on_cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, small_grey(), std::nullopt);
  s.check(on_gpu && on_cpu && *on_gpu == *on_cpu, "the work runs on the CPU");
}

// Here the set-up succeeds: one of the eight calls reports it, all eight get the same pointer, and
// the adapter line is logged once rather than once per thread. A ninth call with its flag preset
// to true must clear the flag and return the same pointer.
TEST(GpuContextDeathTest, RacingThreadsShareOneSetUp) {
  MAVREL_GPU_FRESH_PROCESS({
    LogCapture log;
    Race race = race_for_context();
    s.check(race.created == 1, "exactly one thread made the context");
    GpuContext* first = nullptr;
    for (auto& r : race.results) {
      // The error text is only read when there is no context, since a successful result has no
      // error.
      s.check(r.has_value(), r ? std::string("context") : r.error().text());
      if (!r) continue;
      // The first context found is the one the other results must equal.
      if (!first) first = *r;
      s.check(*r == first, "one context for all");
    }
    const std::vector<std::string> lines = log.starting_with("[GPU] adapter selected: ");
    s.check(lines.size() == 1, "one adapter line, got " + std::to_string(lines.size()));
    if (!lines.empty()) s.check(lines[0].find("backend: Gles") != std::string::npos, "OpenGL ES: " + lines[0]);
    bool made = true;
    auto again = gpu_context(&made);
    s.check(again && *again == first && !made, "later calls return the same context");
  });
}

// The seam has to be set before the first request for the context, because the outcome of the
// set-up is kept. With a single candidate path that does not exist, no adapter is ever enumerated,
// so the text reports enumerated=0 and an empty list.
TEST(GpuContextDeathTest, MissingLibraryLeavesTheWorkToTheCpu) {
  MAVREL_GPU_FRESH_PROCESS({
    device::DeviceSeam seam;
    seam.webgpu_candidates = std::vector<std::string>{"/nonexistent/libwebgpu_wrapper.so"};
    device::set_device_seam(seam);
    check_unavailable(s,
                      "GPU adapter not available: requested=Backends(GLES), enabled=Backends(GLES), "
                      "enumerated=0 adapters=[], cause: WebGPU library not found: /nonexistent/libwebgpu_wrapper.so",
                      "/nonexistent/libwebgpu_wrapper.so");
  });
}

// The WebGPU candidates keep their defaults here and only the EGL name changes, so the cause must
// name EGL. The expected start stops after the colon, as the rest of the reason is not fixed by
// this test.
TEST(GpuContextDeathTest, MissingEglLeavesTheWorkToTheCpu) {
  MAVREL_GPU_FRESH_PROCESS({
    device::DeviceSeam seam;
    seam.egl_library = "libEGL-absent.so.1";
    device::set_device_seam(seam);
    check_unavailable(s,
                      "GPU adapter not available: requested=Backends(GLES), enabled=Backends(GLES), "
                      "enumerated=0 adapters=[], cause: EGL library libEGL-absent.so.1 could not be loaded: ",
                      "libEGL-absent.so.1");
  });
}

// Unlike the two cases before, an adapter is found (enumerated=1) and then turned down for its
// back end. The two texts cover both ends of the message: the requested back end with the
// adapter's name, and the cause that closes it.
TEST(GpuContextDeathTest, NullAdapterIsRefused) {
  MAVREL_GPU_FRESH_PROCESS({
    device::DeviceSeam seam;
    seam.backend_type = device::wgpu::backend_type::Null;
    device::set_device_seam(seam);
    check_unavailable(s,
                      "GPU adapter not available: requested=Backends(NULL), enabled=Backends(GLES), "
                      "enumerated=1 adapters=[AdapterInfo { name: \"Null backend\"",
                      "backend: Null }], cause: the adapter's back end Null is not OpenGL ES");
  });
}

// Expects the device to carry the required limits exactly, for example 268,435,456 bytes (256 MiB)
// for a buffer and 134,217,728 bytes (128 MiB) for a storage binding.
TEST(GpuContext, DeviceAndLimits) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  EXPECT_NE(ctx->adapter_description.find("backend: Gles"), std::string::npos) << ctx->adapter_description;
  EXPECT_FALSE(ctx->shared_metal_storage);
  EXPECT_EQ(ctx->limits.max_buffer_size, 268'435'456u);
  EXPECT_EQ(ctx->limits.max_storage_buffer_binding_size, 134'217'728u);
  EXPECT_EQ(ctx->limits.min_uniform_buffer_offset_alignment, 256u);
  EXPECT_EQ(ctx->limits.min_storage_buffer_offset_alignment, 256u);
  EXPECT_EQ(ctx->limits.max_compute_workgroups_per_dimension, 65'535u);
  EXPECT_EQ(ctx->limits.max_compute_invocations_per_workgroup, 256u);
  EXPECT_EQ(ctx->limits.max_compute_workgroup_size_x, 256u);
  EXPECT_EQ(ctx->limits.max_compute_workgroup_size_y, 256u);
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
  // The same figures under the names of the host's own structure; the five checked here must agree
  // with the device's limits above.
  const GpuDeviceLimits host = device_limits(*ctx);
  EXPECT_EQ(host.max_workgroups_per_dimension, 65'535u);
  EXPECT_EQ(host.max_storage_binding_size, 134'217'728u);
  EXPECT_EQ(host.max_buffer_size, 268'435'456u);
  EXPECT_EQ(host.min_uniform_offset_alignment, 256u);
  EXPECT_EQ(host.min_storage_offset_alignment, 256u);
  // The router's question answers without an error.
  auto supported = gpu_backend().supports_op(ImageOp(ImageOp::Invert{}));
  ASSERT_TRUE(supported.has_value());
  EXPECT_TRUE(*supported);
}

// A child forked after the set-up has no GPU thread: it gets an error (never
// a hang), and its work runs on the CPU.
TEST(GpuContext, ForkedChildHasNoGpu) {
  // The context has to exist before the fork. Otherwise the child would be asking for a first
  // set-up and not for an inherited device.
  ASSERT_TRUE(test_context());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto ctx = gpu_context();
    const bool refused = !ctx && ctx.error().message() == "GPU device unavailable in a forked child process";
    auto supported = gpu_backend().supports_op(ImageOp(ImageOp::Invert{}));
    const ImageOp ops[] = {ImageOp(ImageOp::Invert{})};
    auto on_gpu = gpu_backend().execute(ops, small_grey(), std::nullopt);
    // The inverted first pixel is 255 - 1 = 254, which shows that the work was really done and not
    // merely accepted.
    const bool cpu = on_gpu.has_value() && on_gpu->as_bytes()[0] == 254;
    // Leaves without running exit handlers or static destructors, and keeps the child from
    // returning into the test runner. The exit status is the only way its findings reach the
    // parent.
    std::_Exit(refused && supported && !*supported && cpu ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checks for a normal exit first, so a child killed by a signal fails the test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent keeps its device.
  auto again = gpu_context();
  ASSERT_TRUE(again);
  EXPECT_EQ(take_gpu_fault(**again), std::nullopt);
}

// Needs no device, as it works on plain figures. Maxima take the smaller of table and adapter:
// 2,147,483,648 offered becomes 268,435,456. Minimum alignments take the larger: 16 offered
// becomes 256.
TEST(GpuContext, RequiredLimitsAreTheTableClampedToTheAdapter) {
  device::wgpu::Limits generous;
  generous.max_buffer_size = 2'147'483'648u;
  generous.max_storage_buffer_binding_size = 1u << 30;
  generous.max_compute_invocations_per_workgroup = 1024;
  generous.max_compute_workgroup_size_x = 1024;
  generous.max_compute_workgroup_size_y = 1024;
  generous.max_compute_workgroup_size_z = 1024;
  generous.max_compute_workgroups_per_dimension = 65'535;
  generous.min_uniform_buffer_offset_alignment = 16;
  generous.min_storage_buffer_offset_alignment = 16;
  generous.max_storage_buffers_per_shader_stage = 10;
  const device::wgpu::Limits r = required_device_limits(generous);
  EXPECT_EQ(r.max_buffer_size, 268'435'456u);
  EXPECT_EQ(r.max_storage_buffer_binding_size, 134'217'728u);
  EXPECT_EQ(r.max_compute_invocations_per_workgroup, 256u);
  EXPECT_EQ(r.max_compute_workgroup_size_x, 256u);
  EXPECT_EQ(r.max_compute_workgroup_size_y, 256u);
  EXPECT_EQ(r.max_compute_workgroup_size_z, 64u);
  EXPECT_EQ(r.min_uniform_buffer_offset_alignment, 256u);
  EXPECT_EQ(r.min_storage_buffer_offset_alignment, 256u);
  EXPECT_EQ(r.max_storage_buffers_per_shader_stage, 8u);
  // A smaller adapter keeps its own figures.
  device::wgpu::Limits small = generous;
  // Below the table's 256, so the adapter's own 128 has to survive; asking for more than the
  // adapter has would not be a clamp.
  small.max_compute_invocations_per_workgroup = 128;
  small.max_buffer_size = 1u << 20;
  // Alignments run the other way: 512 is stricter than the table's 256, and so the larger number
  // must win.
  small.min_uniform_buffer_offset_alignment = 512;
  const device::wgpu::Limits c = required_device_limits(small);
  EXPECT_EQ(c.max_compute_invocations_per_workgroup, 128u);
  EXPECT_EQ(c.max_buffer_size, 1u << 20);
  EXPECT_EQ(c.min_uniform_buffer_offset_alignment, 512u);
}

// The fault record through the library's own hooks. The scenario retires the
// device, so it runs in a process of its own.
TEST(GpuFaultDeathTest, FaultsAreStickyAndALossWins) {
  MAVREL_GPU_FRESH_PROCESS({
    LogCapture log;
    auto made = gpu_context();
    s.check(made.has_value(), made ? "" : made.error().text());
    if (!made) return;
    GpuContext& ctx = **made;
    // Something in the cache and in both pools.
    const GpuShaderVariant variant{"__internal_fault_probe", "fault_probe.wgsl",
                                   "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
                                   "@group(0) @binding(1) var<storage, read_write> b: array<u32>;\n"
                                   "@compute @workgroup_size(64) fn main() { b[0] = a[0]; }\n"};
    s.check(pipeline_cache_get_or_compile(ctx, variant).has_value(), "compiled");
    auto set = acquire_working_buffers(ctx, 16);
    s.check(set.has_value(), "a working set");
    if (set) release_working_buffers(ctx, std::move(*set));
    auto staging = acquire_staging_buffer(ctx, 0, 64);
    s.check(staging && *staging, "a staging buffer");
    if (staging && *staging) release_staging_buffer(ctx, std::move(**staging));
    s.check(ctx.pipeline_cache.entries.size() == 1 && ctx.working_buffers.size() == 1 &&
                ctx.staging_buffers.size() == 1,
            "filled");
    s.check(!take_gpu_fault(ctx), "clean at first");

    // An uncaptured error is repeated; a second one replaces it.
    inject_device_error(ctx, "first injected error");
    auto fault = take_gpu_fault(ctx);
    s.check(fault && fault->starts_with("first injected error"), "the first error");
    s.check(take_gpu_fault(ctx) == fault, "repeated");
    inject_device_error(ctx, "second injected error");
    fault = take_gpu_fault(ctx);
    s.check(fault && fault->starts_with("second injected error"), "the second error replaces it");
    s.check(log.starting_with("[GPU] uncaptured device error: second injected error").size() == 1,
            "one error line for it, emitted by the caller");
    auto supported = gpu_backend().supports_op(ImageOp(ImageOp::Invert{}));
    s.check(supported && !*supported, "refused while faulted");

    // A loss wins over the error, and a third error does not displace it.
    force_device_loss(ctx, "forced loss");
    fault = take_gpu_fault(ctx);
    s.check(fault && fault->starts_with("Unknown: forced loss"), "the loss: " + fault.value_or("none"));
    s.check(log.starting_with("[GPU] device lost: Unknown: forced loss").size() == 1, "one loss line");
    const std::string lost = fault.value_or("");
    inject_device_error(ctx, "third injected error");
    s.equal(take_gpu_fault(ctx).value_or(""), lost, "the loss stays");

    // mark_device_lost keeps the first text, and empties cache and pools.
    mark_device_lost(ctx, "another cause");
    s.equal(take_gpu_fault(ctx).value_or(""), lost, "the first cause stays");
    s.check(ctx.pipeline_cache.entries.empty() && ctx.working_buffers.empty() && ctx.staging_buffers.empty(),
            "cache and pools emptied");

    // Every step fails with the loss; nothing is pooled any more.
    auto step = ensure_no_gpu_fault(ctx, "GPU batch start");
    s.check(!step, "the step fails");
    if (!step) s.equal(step.error().message(), "GPU device unavailable during GPU batch start: " + lost, "its text");
    auto idle = wait_device_idle(ctx, "GPU batch submission");
    s.check(!idle && idle.error().message() == "GPU device unavailable during GPU batch submission: " + lost,
            "waits fail");
    GpuWorkingBuffers fake;
    fake.capacity = 8;
    release_working_buffers(ctx, std::move(fake));
    GpuStagingBuffer fake_staging;
    fake_staging.size = 8;
    release_staging_buffer(ctx, std::move(fake_staging));
    s.check(ctx.working_buffers.empty() && ctx.staging_buffers.empty(), "nothing pooled after the fault");
  });
}

// The limit passed in is 40 ms, yet the expected text says 30s: the wording is fixed and does not
// follow the argument. The pool is given a working set beforehand so that its emptying can be
// checked. The upper bound of five seconds leaves room for a slow machine while still catching a
// wait that ignores its limit.
TEST(GpuFaultDeathTest, MappingThatNeverCompletesTimesOutAndLosesTheDevice) {
  MAVREL_GPU_FRESH_PROCESS({
    auto made = gpu_context();
    s.check(made.has_value(), made ? "" : made.error().text());
    if (!made) return;
    GpuContext& ctx = **made;
    auto set = acquire_working_buffers(ctx, 16);
    if (set) release_working_buffers(ctx, std::move(*set));
    // A slot nobody completes: the device never answers.
    MapCompletion never;
    const auto started = std::chrono::steady_clock::now();
    auto waited = wait_for_mapping(ctx, never, "GPU readback", std::chrono::milliseconds(40));
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string text = "GPU readback timed out after 30s: device did not complete the submission";
    s.check(!waited, "the wait fails");
    if (!waited) s.equal(waited.error().message(), text, "the timeout text");
    s.check(took >= std::chrono::milliseconds(40) && took < std::chrono::seconds(5), "within its limit");
    s.check(ctx.device_destroyed.load(), "the device was destroyed");
    // The device's own loss report (Destroyed) does not displace the cause.
    auto idle = wait_device_idle(ctx, "GPU batch start");
    s.check(!idle && idle.error().message() == "GPU device unavailable during GPU batch start: " + text,
            "later waits fail with the cause");
    s.equal(take_gpu_fault(ctx).value_or(""), text, "recorded as the loss");
    s.check(ctx.working_buffers.empty(), "pools emptied");
  });
}

}  // namespace
