#pragma once
// What every native single-operation kernel shares besides the pools and
// transfers: bind-group entries over buffer ranges and the native error
// family ("GPU native <kernel> <problem>").
//
// The road of one kernel: the batch driver admits it and acquires a working
// set (pools.hpp); the kernel checks storage, dimensions, layout and limits,
// grows its parameter (and auxiliary) slot with ensure_buffer_capacity,
// uploads (transfer.hpp), writes its parameter block, gets its pipeline
// (pipeline_cache.hpp), binds every binding with buffer_range_binding over
// [0, transfer size), records shader coverage and dispatches in one labelled
// compute pass, copies the output into a staging buffer unless the output
// buffer is map-readable, submits (submit_single_command_buffer), polls once
// under its submission label (poll_device_once), reads back with the label
// "GPU readback", records its telemetry and releases what it took; on an
// error the set and staging buffer are dropped instead of pooled.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/pool_gpu/runtime/buffers.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// A binding's byte range: the whole buffer, or `size` bytes from `offset`.
struct BufferRange {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> size;  // none: the whole buffer

  static BufferRange whole() { return BufferRange{}; }
  static BufferRange sized(std::uint64_t offset, std::uint64_t size) { return BufferRange{offset, size}; }
};

// The bind-group entry of `binding` over `range` of `buffer`; a sized range
// of 0 bytes is InternalError "GPU buffer binding range cannot be empty".
CoreResult<device::wgpu::BindGroupEntry> buffer_range_binding(std::uint32_t binding, const GpuBuffer& buffer,
                                                              BufferRange range);

// The problems every native kernel words alike.
enum class NativeProblem : std::uint8_t {
  StorageVariantMismatch,      // InternalError "storage variant mismatch"
  LayoutMismatch,              // InternalError "layout mismatch"
  ExceedsAdapterBufferLimits,  // ValueError "exceeds adapter buffer limits"
  UploadIsEmpty,               // InternalError "upload is empty"
  StagingAllocationFailed,     // InternalError "staging allocation failed"
  UploadLengthMismatch,        // InternalError "upload length mismatch"
  ReadbackLengthMismatch,      // InternalError "readback length mismatch"
};

// "GPU native <kernel> <problem>" ("GPU native RGB Crop layout mismatch").
CoreError native_kernel_error(std::string_view kernel, NativeProblem problem);

}  // namespace mavrel::compute::pool_gpu
