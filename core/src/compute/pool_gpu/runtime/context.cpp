/*
 * Brings up the process's WebGPU device over OpenGL ES and keeps track of its faults. The first
 * gpu_context call runs the set-up on the GPU thread: load the libraries, open a display, request
 * adapter and device, then find out by dispatch whether the device computes and how its fma
 * rounds. The outcome, a context or an error, stays in a cell that later callers read. Device
 * errors arrive through callbacks that write a shared fault state; a check that finds one there
 * empties the pipeline cache and both buffer pools.
 */
#include "compute/pool_gpu/runtime/context.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "compute/pool_gpu/device/egl.hpp"
#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/device/loader.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;
using support::LogLevel;

// How long the set-up waits for the adapter, the device and the check.
constexpr std::uint64_t SETUP_WAIT_NS = 30'000'000'000ull;

// ---------------------------------------------------------------------------
// Debug forms of the failure text and the adapter line.

std::string backend_name(std::uint32_t type) {
  switch (type) {
    case wgpu::backend_type::Null: return "Null";
    case wgpu::backend_type::WebGPU: return "BrowserWebGpu";
    case wgpu::backend_type::D3D11: return "Dx11";
    case wgpu::backend_type::D3D12: return "Dx12";
    case wgpu::backend_type::Metal: return "Metal";
    case wgpu::backend_type::Vulkan: return "Vulkan";
    case wgpu::backend_type::OpenGL: return "Gl";
    case wgpu::backend_type::OpenGLES: return "Gles";
    default: return "Unknown(" + std::to_string(type) + ")";
  }
}

// Upper-cases the debug name, so OpenGLES, whose name is "Gles", becomes "Backends(GLES)". The
// lambda takes an unsigned char because std::toupper is undefined for negative values other than
// EOF.
std::string backend_set(std::uint32_t type) {
  std::string name = backend_name(type);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return "Backends(" + name + ")";
}

std::string device_type_name(std::uint32_t type) {
  switch (type) {
    case wgpu::adapter_type::DiscreteGPU: return "DiscreteGpu";
    case wgpu::adapter_type::IntegratedGPU: return "IntegratedGpu";
    case wgpu::adapter_type::CPU: return "Cpu";
    default: return "Other";
  }
}

// Escapes just the quote and the backslash, so a"b becomes "a\"b"; control characters pass through
// unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Copies the text out of `info`, so the result stays valid after the info's members are freed. The
// driver field is filled from the vendor string and driver_info from the description.
std::string adapter_debug(const wgpu::AdapterInfo& info) {
  return "AdapterInfo { name: " + quoted(info.device.view()) + ", vendor: " + std::to_string(info.vendor_id) +
         ", device: " + std::to_string(info.device_id) + ", device_type: " + device_type_name(info.adapter_type) +
         ", driver: " + quoted(info.vendor.view()) + ", driver_info: " + quoted(info.description.view()) +
         ", backend: " + backend_name(info.backend_type) + " }";
}

// `adapters` holds the debug forms of the adapters seen so far. It is empty for a failure before
// an adapter has been described, which reads "enumerated=0 adapters=[]".
CoreError adapter_unavailable(std::uint32_t requested, const std::vector<std::string>& adapters,
                              std::string_view cause) {
  std::string listed;
  for (std::size_t i = 0; i < adapters.size(); ++i) listed += (i == 0 ? "" : ", ") + adapters[i];
  return CoreError::ValueError("GPU adapter not available: requested=" + backend_set(requested) +
                               ", enabled=" + backend_set(wgpu::backend_type::OpenGLES) +
                               ", enumerated=" + std::to_string(adapters.size()) + " adapters=[" + listed +
                               "], cause: " + std::string(cause));
}

CoreError device_failed(std::string_view why) {
  return CoreError::ValueError("GPU device initialization failed: " + std::string(why));
}

// ---------------------------------------------------------------------------
// The device callbacks. Each holds its own reference to the fault state
// (the heap-held shared pointer in its user data, kept for the process).

std::string lost_reason_name(std::uint32_t reason) {
  switch (reason) {
    case wgpu::device_lost_reason::Unknown: return "Unknown";
    case wgpu::device_lost_reason::Destroyed: return "Destroyed";
    case wgpu::device_lost_reason::CallbackCancelled: return "CallbackCancelled";
    case wgpu::device_lost_reason::FailedCreation: return "FailedCreation";
    default: return "Unknown";
  }
}

// The user data points to a heap-held shared pointer, hence the double dereference. A later error
// replaces an earlier one, and nothing is recorded when the lock is poisoned, though the log line
// is still written. The guard's block ends before logging, so the lock is not held while the
// record is emitted.
void on_uncaptured_device_error(const wgpu::Device*, std::uint32_t type, wgpu::StringView message, void* userdata1,
                                void*) {
  auto& state = **static_cast<std::shared_ptr<GpuFaultState>*>(userdata1);
  std::string text = type == wgpu::error_type::OutOfMemory ? std::string("Out of Memory") : std::string(message.view());
  {
    auto guard = state.lock.lock();
    if (!guard.poisoned()) state.last_uncaptured_error = text;
  }
  device::gpu_log(LogLevel::Error, "[GPU] uncaptured device error: " + text);
}

// Records "reason: message", so a loss with reason Unknown and message "gone" is stored as
// "Unknown: gone". As in the error callback, the text is logged after the lock is released, and it
// is logged even when the stored text is left as it was.
void on_device_lost(const wgpu::Device*, std::uint32_t reason, wgpu::StringView message, void* userdata1, void*) {
  auto& state = **static_cast<std::shared_ptr<GpuFaultState>*>(userdata1);
  std::string text = lost_reason_name(reason) + ": " + std::string(message.view());
  {
    auto guard = state.lock.lock();
    // A later loss replaces an earlier text, except the destruction that
    // follows a recorded cause (a timed-out mapping destroys the device):
    // the cause stays.
    if (!guard.poisoned() && !(reason == wgpu::device_lost_reason::Destroyed && state.device_lost)) {
      state.device_lost = text;
    }
  }
  device::gpu_log(LogLevel::Error, "[GPU] device lost: " + text);
}

// ---------------------------------------------------------------------------
// Asynchronous requests, driven to completion on the GPU thread.

template <class Result>
struct Answer {
  // Stays false until the callback has run, which lets the caller tell a request that was never
  // answered from one answered with a status of 0.
  bool called = false;
  std::uint32_t status = 0;
  Result value = nullptr;
  std::string message;
};

// Blocks for up to 30 seconds on one future. True means that the future completed, not that the
// request succeeded: callers must still look at the status their callback stored. The non-zero
// timeout works only on an instance created with timed waits enabled.
bool wait_for(const device::WebGpuProcs& procs, wgpu::Instance instance, wgpu::Future future) {
  wgpu::FutureWaitInfo info{future, 0};
  const std::uint32_t status = procs.instance_wait_any(instance, 1, &info, SETUP_WAIT_NS);
  return status == wgpu::wait_status::Success && info.completed != 0;
}

// ---------------------------------------------------------------------------
// The set-up's test dispatches: the device check (4,096 words, each
// verified) and the multiply-add probe.

constexpr std::uint32_t CHECK_WORDS = 4096;
// Input word i and the value the device must return for it. Both wrap modulo 2^32: for i = 0 the
// input is 3, and 3 * 2654435761 + 12345 = 7963319628 wraps to 3668352332. An output buffer left
// at zero therefore fails at the first word.
std::uint32_t check_input(std::uint32_t i) { return i * 7u + 3u; }
std::uint32_t check_output(std::uint32_t i) { return check_input(i) * 2654435761u + 12345u; }

// Operands whose product needs more than 24 bits: rounding it before the
// addition changes the result. (1 + 2^-12)^2 - (1 + 2^-11) is 2^-24 with one
// rounding and 0 with two; the others differ in the last bit.
constexpr float FMA_PROBE_OPERANDS[][3] = {
    {1.000244140625f, 1.000244140625f, -1.00048828125f},
    {16777215.0f, 16777213.0f, -281474943156224.0f},
    {0.1f, 10.0f, -1.0f},
    {3.0f, 0.33333334f, -1.0f},
    {255.0f, 0.07692308f, 0.5f},
};

// One dispatch of `variant` over `input` (binding 0) into `output_words`
// words (binding 1), read back. On the GPU thread.
std::expected<std::vector<std::uint32_t>, std::string> run_check_dispatch(const device::GpuDevice& gpu,
                                                                           const GpuShaderVariant& variant,
                                                                           std::span<const std::uint32_t> input,
                                                                           std::uint32_t output_words,
                                                                           std::string_view what) {
  // Compiles the variant, uploads the input, dispatches, copies the result to a mappable buffer
  // and waits for the mapping. The failures it sees itself come back as text naming `what`;
  // validation errors in the calls between reach the fault state instead, so the set-up looks
  // there after each run.
  const device::WebGpuProcs& p = *gpu.procs;
  auto pipeline = compile_shader_variant(gpu, variant);
  if (!pipeline) return std::unexpected("the " + std::string(what) + " shader did not compile");
  const std::uint64_t in_bytes = std::uint64_t{input.size()} * 4;
  const std::uint64_t bytes = std::uint64_t{output_words} * 4;
  using namespace wgpu::buffer_usage;
  // These calls go through run_on_gpu_thread again although this function is already on the GPU
  // thread, so they depend on a nested call running to completion there.
  GpuBuffer src = create_gpu_buffer(gpu, "gpu_buf_a", in_bytes, Storage | CopyDst);
  GpuBuffer dst = create_gpu_buffer(gpu, "gpu_buf_b", bytes, Storage | CopySrc);
  // WebGPU allows map-read usage to be combined only with copy-destination, so the storage buffer
  // the shader writes cannot be mapped itself and its words are copied here first.
  GpuBuffer staging = create_gpu_buffer(gpu, "gpu_readback_staging", bytes, MapRead | CopyDst);
  p.queue_write_buffer(gpu.queue, src.get(), 0, input.data(), in_bytes);

  wgpu::BindGroupEntry entries[2];
  entries[0].binding = 0;
  entries[0].buffer = src.get();
  entries[0].size = in_bytes;
  entries[1].binding = 1;
  entries[1].buffer = dst.get();
  entries[1].size = bytes;
  wgpu::BindGroupDescriptor group_desc;
  group_desc.label = wgpu::StringView::of(variant.variant_name);
  group_desc.layout = (*pipeline)->bind_group_layout.get();
  group_desc.entry_count = 2;
  group_desc.entries = entries;
  device::BindGroupHandle group(p.device_create_bind_group(gpu.device, &group_desc));

  wgpu::LabelledDescriptor encoder_desc{nullptr, wgpu::StringView::of("gpu_device_check")};
  device::CommandEncoderHandle encoder(p.device_create_command_encoder(gpu.device, &encoder_desc));
  wgpu::ComputePassDescriptor pass_desc;
  pass_desc.label = wgpu::StringView::of("gpu_device_check");
  device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(encoder.get(), &pass_desc));
  p.compute_pass_set_pipeline(pass.get(), (*pipeline)->pipeline.get());
  p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
  // One workgroup per 256 output words, rounded up: the device check's 4,096 words take 16 groups,
  // and the probe's 5 words take 1.
  const std::uint32_t groups = (output_words + 255) / 256;
  record_shader_coverage(variant.variant_name, variant.shader_file, groups);
  p.compute_pass_dispatch_workgroups(pass.get(), groups, 1, 1);
  // The pass has to end before the copy is recorded, because an encoder accepts no other commands
  // while a pass is open.
  p.compute_pass_end(pass.get());
  p.command_encoder_copy_buffer_to_buffer(encoder.get(), dst.get(), 0, staging.get(), 0, bytes);
  device::CommandBufferHandle commands(p.command_encoder_finish(encoder.get(), nullptr));
  const wgpu::CommandBuffer submitted = commands.get();
  p.queue_submit(gpu.queue, 1, &submitted);

  struct Mapped {
    bool called = false;
    std::uint32_t status = 0;
  } mapped;
  wgpu::CallbackInfo<wgpu::BufferMapCallback> on_map;
  // In this mode the callback is delivered by a wait on its future, so `mapped` is filled in by
  // the time wait_for returns true.
  on_map.mode = wgpu::callback_mode::WaitAnyOnly;
  on_map.callback = [](std::uint32_t status, wgpu::StringView, void* userdata1, void*) {
    auto* m = static_cast<Mapped*>(userdata1);
    m->called = true;
    m->status = status;
  };
  on_map.userdata1 = &mapped;
  const wgpu::Future future = p.buffer_map_async(staging.get(), wgpu::map_mode::Read, 0, bytes, on_map);
  // Three separate conditions: the wait finished in time, the callback ran, and the mapping itself
  // succeeded. The mapped range may be read only when all three hold.
  if (!wait_for(p, gpu.instance, future) || !mapped.called || mapped.status != wgpu::request_status::Success) {
    return std::unexpected("the " + std::string(what) + "'s readback did not complete");
  }
  const auto* out = static_cast<const std::uint32_t*>(p.buffer_get_const_mapped_range(staging.get(), 0, bytes));
  if (out == nullptr) {
    p.buffer_unmap(staging.get());
    return std::unexpected("the " + std::string(what) + "'s readback did not complete");
  }
  // The words are copied before the unmap, which invalidates the pointer `out`.
  std::vector<std::uint32_t> words(out, out + output_words);
  p.buffer_unmap(staging.get());
  return words;
}

// On the GPU thread.
std::expected<void, std::string> run_device_check(const device::GpuDevice& gpu) {
  // Compares each word with the value computed on the host, so a device that accepts the calls but
  // writes nothing, or only part of the output, is refused.
  std::vector<std::uint32_t> words(CHECK_WORDS);
  for (std::uint32_t i = 0; i < CHECK_WORDS; ++i) words[i] = check_input(i);
  auto out = run_check_dispatch(gpu, program_variant(GpuProgram::DeviceCheck), words, CHECK_WORDS,
                                "device check");
  if (!out) return std::unexpected(out.error());
  for (std::uint32_t i = 0; i < CHECK_WORDS; ++i) {
    if ((*out)[i] != check_output(i)) return std::unexpected("the device check dispatch computed wrong results");
  }
  return {};
}

// Whether the device's fma rounds once: every probe must give the bits of
// the host's fmaf. A probe that cannot run counts as not fused (the
// programs then take the integer form, which is exact on any device).
bool probe_fused_fma(const device::GpuDevice& gpu) {
  // The five operand triples are laid out flat, 15 words in all, as raw bits; the dispatch returns
  // one word per triple.
  std::vector<std::uint32_t> words;
  for (const auto& t : FMA_PROBE_OPERANDS) {
    for (float v : t) words.push_back(std::bit_cast<std::uint32_t>(v));
  }
  const auto n = static_cast<std::uint32_t>(std::size(FMA_PROBE_OPERANDS));
  auto out = run_check_dispatch(gpu, program_variant(GpuProgram::FmaProbe), words, n,
                                "multiply-add probe");
  if (!out) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& t = FMA_PROBE_OPERANDS[i];
    // The comparison is on bits rather than float values, so a zero of the wrong sign or a
    // difference in the last place also counts as not fused. One differing probe settles the
    // answer.
    if ((*out)[i] != std::bit_cast<std::uint32_t>(std::fmaf(t[0], t[1], t[2]))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The set-up (on the GPU thread).

struct SetupOutcome {
  // Exactly one of the two is set: a context on success, or an error with a null context.
  GpuContext* context = nullptr;
  std::optional<CoreError> error;
};

// Each step that fails returns at once with a ValueError. Failures up to the check of the
// adapter's back end use the "GPU adapter not available" text, later ones "GPU device
// initialization failed". The numbered steps depend on each other in this order.
SetupOutcome init_gpu_context() {
  const std::uint32_t requested = device::device_seam().backend_type.value_or(wgpu::backend_type::OpenGLES);
  auto fail_adapter = [&](const std::vector<std::string>& adapters, std::string_view cause) {
    return SetupOutcome{nullptr, adapter_unavailable(requested, adapters, cause)};
  };

  // The EGL display (whose driver takes longest to load) is opened on a
  // helper thread while this one loads the WebGPU library.
  std::expected<void*, std::string> display = std::unexpected(std::string("not opened"));
  // Like `display`, this is written by the helper thread and may be read only after the join
  // below, which is what orders the write before the read.
  const device::EglProcs* egl = nullptr;
  std::thread egl_opener([&] {
    auto loaded = device::load_egl_library();
    if (!loaded) {
      display = std::unexpected(loaded.error());
      return;
    }
    egl = *loaded;
    display = device::open_surfaceless_display(*egl);
  });
  // Joins on the early returns before the explicit join. Destroying a joinable std::thread
  // terminates the process, and the helper writes to locals of this frame, so it has to finish
  // before they go away. Declared last, this guard is destroyed first; after the explicit join it
  // does nothing.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{egl_opener};

  auto libs = device::load_gpu_libraries();
  if (!libs) return fail_adapter({}, libs.error());
  const device::WebGpuProcs& p = (*libs)->wgpu;
  if (auto ok = device::check_instance_capabilities_size(p); !ok) return fail_adapter({}, ok.error());

  // 1. Instance, with timed waits.
  wgpu::InstanceDescriptor instance_desc;
  // Needed by the non-zero timeout in wait_for. Each wait passes a single future, so a count of 1
  // is enough.
  instance_desc.capabilities.timed_wait_any_enable = 1;
  instance_desc.capabilities.timed_wait_any_max_count = 1;
  const wgpu::Instance instance = p.create_instance(&instance_desc);
  if (instance == nullptr) return fail_adapter({}, "the WebGPU instance could not be created");

  // 2. Our own surfaceless EGL display for the OpenGL ES back end.
  egl_opener.join();
  if (!display) return fail_adapter({}, display.error());

  // 3. The adapter: OpenGL ES at the Compatibility level, on our display.
  wgpu::RequestAdapterOptionsGetGLProc gl_proc;
  // The library recognises a chained struct by this tag. Through the chain the request receives
  // the display opened above and the function that looks up GL entry points.
  gl_proc.chain.s_type = wgpu::stype::RequestAdapterOptionsGetGLProc;
  gl_proc.get_proc = egl->get_proc_address;
  gl_proc.display = *display;
  wgpu::RequestAdapterOptions options;
  options.next = &gl_proc.chain;
  options.feature_level = wgpu::feature_level::Compatibility;
  options.power_preference = wgpu::power_preference::HighPerformance;
  options.backend_type = requested;
  Answer<wgpu::Adapter> adapter_answer;
  wgpu::CallbackInfo<wgpu::RequestAdapterCallback> on_adapter;
  on_adapter.mode = wgpu::callback_mode::WaitAnyOnly;
  on_adapter.callback = [](std::uint32_t status, wgpu::Adapter adapter, wgpu::StringView message, void* userdata1,
                           void*) {
    auto* a = static_cast<Answer<wgpu::Adapter>*>(userdata1);
    a->called = true;
    a->status = status;
    a->value = adapter;
    a->message = std::string(message.view());
  };
  on_adapter.userdata1 = &adapter_answer;
  const wgpu::Future adapter_future = p.instance_request_adapter(instance, &options, on_adapter);
  if (!wait_for(p, instance, adapter_future) || !adapter_answer.called) {
    return fail_adapter({}, "the adapter request did not complete");
  }
  if (adapter_answer.status != wgpu::request_status::Success || adapter_answer.value == nullptr) {
    // The library's own message is preferred; the fixed text stands in when it is empty, so the
    // error does not end in a blank cause.
    return fail_adapter({}, adapter_answer.message.empty() ? std::string("no adapter answered the request")
                                                           : adapter_answer.message);
  }
  const wgpu::Adapter adapter = adapter_answer.value;
  // Releases the adapter on each return from here on, the successful one included: the context
  // keeps the instance, device and queue but not the adapter.
  struct AdapterRelease {
    const device::WebGpuProcs& p;
    wgpu::Adapter a;
    ~AdapterRelease() { p.adapter_release(a); }
  } adapter_release{p, adapter};

  // 4. Its information; only the OpenGL ES back end computes here (the
  // Null adapter accepts every call and computes nothing).
  if (auto ok = device::check_adapter_output_sizes(p, adapter); !ok) return fail_adapter({}, ok.error());
  wgpu::AdapterInfo info;
  if (p.adapter_get_info(adapter, &info) != wgpu::status::Success) {
    return fail_adapter({}, "the adapter did not report its information");
  }
  // The description and the back end type are taken out before the members are freed, since the
  // string views in `info` point into memory the library owns.
  const std::string description = adapter_debug(info);
  const std::uint32_t backend = info.backend_type;
  p.adapter_info_free_members(info);
  // This tests the back end the adapter reports, not the one requested. A seam that asks for
  // another back end therefore ends in an error here at the latest, now with the adapter's
  // description in the list.
  if (backend != wgpu::backend_type::OpenGLES) {
    return fail_adapter({description}, "the adapter's back end " + backend_name(backend) + " is not OpenGL ES");
  }

  // 5. The adapter line.
  device::gpu_log(LogLevel::Debug, "[GPU] adapter selected: " + description);

  // 6.-7. The device, with the required limits and both callbacks; no
  // optional feature (host-mappable storage buffers are a Metal feature).
  wgpu::Limits adapter_limits;
  if (p.adapter_get_limits(adapter, &adapter_limits) != wgpu::status::Success) {
    return SetupOutcome{nullptr, device_failed("the adapter did not report its limits")};
  }
  const wgpu::Limits required = required_device_limits(adapter_limits);
  auto fault_state = std::make_shared<GpuFaultState>();
  // The callbacks' own references, kept as long as the device may call them.
  auto* lost_ref = new std::shared_ptr<GpuFaultState>(fault_state);
  auto* error_ref = new std::shared_ptr<GpuFaultState>(fault_state);
  wgpu::DeviceDescriptor device_desc;
  device_desc.label = wgpu::StringView::of("mavrel-gpu");
  device_desc.required_limits = &required;
  // The loss callback is delivered while events are processed or a future is waited on, so a loss
  // becomes visible in the fault state only after one of these has run.
  device_desc.device_lost.mode = wgpu::callback_mode::AllowProcessEvents;
  device_desc.device_lost.callback = &on_device_lost;
  device_desc.device_lost.userdata1 = lost_ref;
  device_desc.uncaptured_error.callback = &on_uncaptured_device_error;
  device_desc.uncaptured_error.userdata1 = error_ref;
  Answer<wgpu::Device> device_answer;
  wgpu::CallbackInfo<wgpu::RequestDeviceCallback> on_device;
  on_device.mode = wgpu::callback_mode::WaitAnyOnly;
  on_device.callback = [](std::uint32_t status, wgpu::Device dev, wgpu::StringView message, void* userdata1, void*) {
    auto* a = static_cast<Answer<wgpu::Device>*>(userdata1);
    a->called = true;
    a->status = status;
    a->value = dev;
    a->message = std::string(message.view());
  };
  on_device.userdata1 = &device_answer;
  const wgpu::Future device_future = p.adapter_request_device(adapter, &device_desc, on_device);
  if (!wait_for(p, instance, device_future) || !device_answer.called) {
    return SetupOutcome{nullptr, device_failed("the device request did not complete")};
  }
  if (device_answer.status != wgpu::request_status::Success || device_answer.value == nullptr) {
    return SetupOutcome{nullptr, device_failed(device_answer.message.empty() ? std::string("the device was refused")
                                                                             : device_answer.message)};
  }

  // 8.-10. The context.
  auto* ctx = new GpuContext();  // lives for the process
  ctx->gpu = device::GpuDevice{&p, instance, device_answer.value, p.device_get_queue(device_answer.value)};
  // The context takes over this function's reference, while the callbacks keep their two. This
  // must come before the first take_gpu_fault below, which reads the state through the context.
  ctx->fault_state = std::move(fault_state);
  ctx->adapter_description = description;
  // Prefers the limits the device reports as granted; if that query fails, the requested ones
  // stand in. The chain pointer is then cleared, so the stored struct refers to nothing outside
  // itself.
  if (p.device_get_limits(ctx->gpu.device, &ctx->limits) != wgpu::status::Success) ctx->limits = required;
  ctx->limits.next = nullptr;

  // The device must compute: a 4,096-word dispatch, verified word by word.
  auto checked = run_device_check(ctx->gpu);
  if (!checked) return SetupOutcome{nullptr, device_failed(checked.error())};
  // WebGPU reports validation and memory errors through the callback rather than through return
  // values. A fault recorded during the check fails the set-up even if all the words came back
  // right.
  if (auto fault = take_gpu_fault(*ctx)) return SetupOutcome{nullptr, device_failed(*fault)};
  // Whether the programs that fuse may take the device's fma as it is.
  ctx->fma_fused = device::device_seam().fma_fused.value_or(probe_fused_fma(ctx->gpu));
  // value_or evaluates its argument first, so the probe runs even when the seam supplies the
  // answer. A probe with differing bits merely selects emulation, but a fault recorded while it
  // ran fails the set-up.
  if (auto fault = take_gpu_fault(*ctx)) return SetupOutcome{nullptr, device_failed(*fault)};
  device::gpu_log(LogLevel::Debug, std::string("[GPU] device fma ") +
                                       (ctx->fma_fused ? "rounds once" : "rounds the product: fused multiply-adds are emulated"));
  return SetupOutcome{ctx, std::nullopt};
}

// The context cell: filled once, by the first caller.
struct ContextCell {
  // Guards the other fields: they are written inside call_once and only read afterwards. The
  // creator's process id lets gpu_context recognise a forked child that inherited a filled cell.
  std::once_flag once;
  GpuContext* context = nullptr;
  std::optional<CoreError> error;
  pid_t creator = 0;
};

ContextCell& context_cell() {
  static ContextCell* const cell = new ContextCell();  // never destroyed
  return *cell;
}

}  // namespace

// A device request fails if it asks for more than the adapter offers, so each upper limit is the
// smaller of the wanted and the offered value: an adapter with 4,096-texel 2D textures gets 4,096
// rather than 8,192. Code that sizes work must therefore read the granted limits instead of
// assuming the figures below.
wgpu::Limits required_device_limits(const wgpu::Limits& a) {
  wgpu::Limits r;
  auto at_most = [](std::uint32_t want, std::uint32_t offered) { return std::min(want, offered); };
  auto at_most64 = [](std::uint64_t want, std::uint64_t offered) { return std::min(want, offered); };
  auto at_least = [](std::uint32_t want, std::uint32_t offered) { return std::max(want, offered); };
  r.max_texture_dimension_1d = at_most(8192, a.max_texture_dimension_1d);
  r.max_texture_dimension_2d = at_most(8192, a.max_texture_dimension_2d);
  r.max_texture_dimension_3d = at_most(2048, a.max_texture_dimension_3d);
  r.max_texture_array_layers = at_most(256, a.max_texture_array_layers);
  r.max_bind_groups = at_most(4, a.max_bind_groups);
  r.max_bind_groups_plus_vertex_buffers = at_most(24, a.max_bind_groups_plus_vertex_buffers);
  r.max_bindings_per_bind_group = at_most(1000, a.max_bindings_per_bind_group);
  r.max_dynamic_uniform_buffers_per_pipeline_layout = at_most(8, a.max_dynamic_uniform_buffers_per_pipeline_layout);
  r.max_dynamic_storage_buffers_per_pipeline_layout = at_most(4, a.max_dynamic_storage_buffers_per_pipeline_layout);
  r.max_sampled_textures_per_shader_stage = at_most(16, a.max_sampled_textures_per_shader_stage);
  r.max_samplers_per_shader_stage = at_most(16, a.max_samplers_per_shader_stage);
  r.max_storage_buffers_per_shader_stage = at_most(8, a.max_storage_buffers_per_shader_stage);
  r.max_storage_textures_per_shader_stage = at_most(4, a.max_storage_textures_per_shader_stage);
  r.max_uniform_buffers_per_shader_stage = at_most(12, a.max_uniform_buffers_per_shader_stage);
  r.max_uniform_buffer_binding_size = at_most64(65'536, a.max_uniform_buffer_binding_size);
  // 134,217,728 bytes is 128 MiB, the same bound beyond which an axis table is too large for the
  // single-pass "F" resize.
  r.max_storage_buffer_binding_size = at_most64(134'217'728, a.max_storage_buffer_binding_size);
  // Alignments run the other way: a smaller value is the stricter demand on the device, so the
  // larger of the two is requested. An adapter that offers 32 is asked for 256, and one that needs
  // 512 keeps 512.
  r.min_uniform_buffer_offset_alignment = at_least(256, a.min_uniform_buffer_offset_alignment);
  r.min_storage_buffer_offset_alignment = at_least(256, a.min_storage_buffer_offset_alignment);
  r.max_vertex_buffers = at_most(8, a.max_vertex_buffers);
  // 256 MiB: at 4 bytes per pixel, a primary image buffer can hold at most 67,108,864 pixels.
  r.max_buffer_size = at_most64(268'435'456, a.max_buffer_size);
  r.max_vertex_attributes = at_most(16, a.max_vertex_attributes);
  r.max_vertex_buffer_array_stride = at_most(2048, a.max_vertex_buffer_array_stride);
  // 60 inter-stage components are 15 four-component variables; WebGPU's
  // default is 16.
  r.max_inter_stage_shader_variables = at_most(16, a.max_inter_stage_shader_variables);
  r.max_color_attachments = at_most(8, a.max_color_attachments);
  r.max_color_attachment_bytes_per_sample = at_most(32, a.max_color_attachment_bytes_per_sample);
  r.max_compute_workgroup_storage_size = at_most(16'384, a.max_compute_workgroup_storage_size);
  r.max_compute_invocations_per_workgroup = at_most(256, a.max_compute_invocations_per_workgroup);
  r.max_compute_workgroup_size_x = at_most(256, a.max_compute_workgroup_size_x);
  r.max_compute_workgroup_size_y = at_most(256, a.max_compute_workgroup_size_y);
  r.max_compute_workgroup_size_z = at_most(64, a.max_compute_workgroup_size_z);
  r.max_compute_workgroups_per_dimension = at_most(65'535, a.max_compute_workgroups_per_dimension);
  r.max_immediate_size = 0;
  return r;
}

// Passes on the limits stored at set-up, which may be lower than the wanted figures on a weaker
// adapter.
GpuDeviceLimits device_limits(const GpuContext& ctx) {
  GpuDeviceLimits limits;
  limits.max_workgroups_per_dimension = ctx.limits.max_compute_workgroups_per_dimension;
  limits.max_storage_binding_size = ctx.limits.max_storage_buffer_binding_size;
  limits.max_buffer_size = ctx.limits.max_buffer_size;
  limits.min_uniform_offset_alignment = ctx.limits.min_uniform_buffer_offset_alignment;
  limits.min_storage_offset_alignment = ctx.limits.min_storage_buffer_offset_alignment;
  return limits;
}

// The first caller does the set-up while concurrent callers block in call_once. The outcome is
// final: a failed set-up also completes the once-flag, so later calls return the same error
// without trying again. `created_now` may be null; otherwise it tells whether this call ran the
// set-up, even when an error is returned.
CoreResult<GpuContext*> gpu_context(bool* created_now) {
  ContextCell& cell = context_cell();
  bool created = false;
  {
    // The set-up's log records are emitted once the cell is filled, when no
    // other thread waits in it any more.
    device::DeferredGpuLogs logs;
    std::call_once(cell.once, [&] {
      created = true;
      cell.creator = getpid();
      // Mesa would otherwise keep a shader cache under the user's home.
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      // The variable above has to be in the environment before this step loads the driver. Its
      // last argument of 0 leaves a value the user has already set in place.
      SetupOutcome outcome = device::run_on_gpu_thread([] { return init_gpu_context(); });
      cell.context = outcome.context;
      cell.error = std::move(outcome.error);
    });
  }
  if (created_now) *created_now = created;
  // A forked child inherits the filled cell but not the GPU thread, since fork copies only the
  // calling thread. This test comes before the stored error, so a child gets the fork message even
  // if the parent's set-up had failed.
  if (cell.creator != getpid() || !device::gpu_thread_available()) {
    return std::unexpected(CoreError::ValueError("GPU device unavailable in a forked child process"));
  }
  if (cell.error) return std::unexpected(*cell.error);
  return cell.context;
}

// Returns a copy and clears nothing, so a recorded fault is reported again on each later call. A
// loss takes precedence over an uncaptured error, and a poisoned lock reads as no fault.
std::optional<std::string> take_gpu_fault(GpuFaultState& state) {
  auto guard = state.lock.lock();
  if (guard.poisoned()) return std::nullopt;
  if (state.device_lost) return state.device_lost;
  return state.last_uncaptured_error;
}

std::optional<std::string> take_gpu_fault(GpuContext& ctx) { return take_gpu_fault(*ctx.fault_state); }

// Keeps the first recorded cause, unlike the loss callback, which may replace it. The lock is
// released before the caches are reset, because that step waits for the GPU thread, where a
// callback may need the same lock. The caches are emptied even when a cause was already recorded.
void mark_device_lost(GpuContext& ctx, std::string text) {
  {
    auto guard = ctx.fault_state->lock.lock();
    if (!guard.poisoned() && !ctx.fault_state->device_lost) ctx.fault_state->device_lost = std::move(text);
  }
  reset_gpu_caches(ctx);
}

// Empties the pipeline cache and both pools. Buffers held by a running batch or kernel are not in
// the pools and are left alone. A poisoned lock leaves its container untouched, and a repeated
// call finds nothing more to release.
void reset_gpu_caches(GpuContext& ctx) {
  // The cache lock is taken on the GPU thread only (compilation holds it
  // there); the entries' objects are released there as well.
  device::run_on_gpu_thread([&] {
    auto guard = ctx.pipeline_cache.lock.lock();
    if (!guard.poisoned()) ctx.pipeline_cache.entries.clear();
  });
  // The pools' contents are moved out under their locks and released after.
  std::vector<GpuWorkingBuffers> working;
  {
    auto guard = ctx.working_pool_lock.lock();
    if (!guard.poisoned()) {
      working = std::move(ctx.working_buffers);
      // The standard leaves a moved-from vector in an unspecified state, so the explicit clear is
      // what guarantees an empty pool.
      ctx.working_buffers.clear();
    }
  }
  // Releases the buffer handles after the pool lock is free, so other threads do not wait for it
  // meanwhile. The staging buffers below are released the same way, when their local vector goes
  // out of scope.
  working.clear();
  std::vector<GpuStagingBuffer> staging;
  {
    auto guard = ctx.staging_pool_lock.lock();
    if (!guard.poisoned()) {
      staging = std::move(ctx.staging_buffers);
      ctx.staging_buffers.clear();
    }
  }
}

CoreError gpu_device_unavailable(std::string_view label, std::string_view fault) {
  return CoreError::ValueError("GPU device unavailable during " + std::string(label) + ": " + std::string(fault));
}

// Turns a recorded fault into an error that names the step in `label`. The fault stays recorded,
// so once one is found later checks fail too.
CoreResult<void> ensure_no_gpu_fault(GpuContext& ctx, std::string_view label) {
  auto fault = take_gpu_fault(ctx);
  if (!fault) return {};
  reset_gpu_caches(ctx);
  return std::unexpected(gpu_device_unavailable(label, *fault));
}

// Processing events before returning gives the library the chance to deliver the error to its
// callback, so that a following ensure_no_gpu_fault can find it.
void inject_device_error(GpuContext& ctx, std::string_view text) {
  device::run_on_gpu_thread([&] {
    ctx.gpu.procs->device_inject_error(ctx.gpu.device, wgpu::error_type::Validation, wgpu::StringView::of(text));
    ctx.gpu.procs->instance_process_events(ctx.gpu.instance);
  });
}

// The loss callback is registered to run during event processing, so without the second call the
// loss could stay unrecorded after this returns. With the reason Unknown, the text replaces an
// earlier recorded loss.
void force_device_loss(GpuContext& ctx, std::string_view text) {
  device::run_on_gpu_thread([&] {
    ctx.gpu.procs->device_force_loss(ctx.gpu.device, wgpu::device_lost_reason::Unknown, wgpu::StringView::of(text));
    ctx.gpu.procs->instance_process_events(ctx.gpu.instance);
  });
}

}  // namespace mavrel::compute::pool_gpu
