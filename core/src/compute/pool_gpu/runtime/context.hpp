#pragma once
// The process-wide GPU context: the device and its queue, the record of
// device faults, the pipeline cache and the two buffer pools.
//
// The context is made on the first GPU use (`gpu_context`), by whichever
// thread gets there first, and lives until the process ends; callers that
// arrive meanwhile wait for it. The set-up runs on the GPU thread
// (device/gpu_thread.hpp): it loads the libraries (device/loader.hpp), opens
// our own surfaceless EGL display, asks for an OpenGL ES adapter at the
// Compatibility feature level, requests the device "mavrel-gpu" with the
// limits below (clamped to the adapter) and the two device callbacks,
// verifies a 4,096-word dispatch and finds out with a second one whether
// the device's fma rounds once. A set-up that fails is never retried: its
// error (a ValueError) is kept and every caller gets a copy:
//
//   "GPU adapter not available: requested=Backends(GLES), enabled=Backends(GLES),
//    enumerated=<n> adapters=[...], cause: <why>"  (no library, no EGL, no
//    adapter, an adapter of another back end such as the Null adapter)
//   "GPU device initialization failed: <why>"      (device refused, check failed)
//
// Faults are sticky: after one uncaptured device error or a device loss
// the GPU back end refuses all work for the rest of the process. Every
// operation here may be called from any thread; none holds two of the
// context's locks at once, and none is held across a device wait. A child
// forked after the set-up has no GPU: `gpu_context` fails there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/device/handles.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "support/error.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute::pool_gpu {

// The device's fault record, shared by the context and the two device
// callbacks. Both texts start empty and are never emptied again.
struct GpuFaultState {
  support::PoisonableMutex lock;
  std::optional<std::string> device_lost;            // why the device was lost
  std::optional<std::string> last_uncaptured_error;  // the latest error nobody received
};

struct GpuContext {
  device::GpuDevice gpu;  // entry points, instance, device, queue
  std::shared_ptr<GpuFaultState> fault_state;
  GpuPipelineCache pipeline_cache;
  support::PoisonableMutex working_pool_lock;  // "GPU working-buffer pool lock"
  std::vector<GpuWorkingBuffers> working_buffers;
  support::PoisonableMutex staging_pool_lock;  // "GPU staging-buffer pool lock"
  std::vector<GpuStagingBuffer> staging_buffers;
  // Host-mappable primary buffers (integrated GPUs on Metal only): never on
  // this OpenGL ES device.
  bool shared_metal_storage = false;
  // The device's limits as the device reports them after creation; every
  // limit check reads them from here.
  device::wgpu::Limits limits{};
  // Whether the device's fma rounds once, as the set-up's probe found it.
  // Programs that fuse take the device's fma then; otherwise their pipelines
  // compute the fused value in integer arithmetic (EMULATED_FMA).
  bool fma_fused = false;
  // The adapter's information in the form of the adapter log line.
  std::string adapter_description;
  // Set once the device was destroyed (after a mapping timed out).
  std::atomic<bool> device_destroyed{false};
};

// The context, or a copy of the stored set-up error. The first call of the
// process runs the set-up (and logs "[GPU] adapter selected: <info>" at
// debug level, target compute::gpu). `created_now`, when given, tells
// whether this call made the context.
CoreResult<GpuContext*> gpu_context(bool* created_now = nullptr);

// The recorded fault: the device-lost text if any, else the last uncaptured
// error, else nothing (also under a poisoned fault lock). Never clears it.
std::optional<std::string> take_gpu_fault(GpuFaultState& fault_state);
std::optional<std::string> take_gpu_fault(GpuContext& ctx);

// Records `text` as the device-lost text unless one is recorded already
// (the first cause stays), then empties the caches and pools.
void mark_device_lost(GpuContext& ctx, std::string text);

// Empties the pipeline cache, then the working pool, then the staging pool,
// each under its own lock taken alone; a poisoned store is left as it is.
void reset_gpu_caches(GpuContext& ctx);

// Nothing when no fault is recorded; otherwise empties the caches and pools
// and fails with ValueError "GPU device unavailable during <label>: <fault>".
CoreResult<void> ensure_no_gpu_fault(GpuContext& ctx, std::string_view label);

// The ValueError "GPU device unavailable during <label>: <fault>".
CoreError gpu_device_unavailable(std::string_view label, std::string_view fault);

// The library's hooks that make the device report an uncaptured error of
// the validation kind, or lose the device, as a real fault would (tests of
// the fault handling use them). The callbacks run inside the hook's call.
void inject_device_error(GpuContext& ctx, std::string_view text);
void force_device_loss(GpuContext& ctx, std::string_view text);

// The limits the host-side checks take, from the device's own.
GpuDeviceLimits device_limits(const GpuContext& ctx);

// The required limits: the WebGPU defaults with 256 compute invocations per
// workgroup and workgroup size 256 in X and Y, each maximum clamped to what
// the adapter offers (alignments: the larger of the two).
device::wgpu::Limits required_device_limits(const device::wgpu::Limits& adapter);

}  // namespace mavrel::compute::pool_gpu
