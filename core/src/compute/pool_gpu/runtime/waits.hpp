#pragma once
// Device waits and readback: every wait of the GPU back end for the device
// goes through these. They run on the calling thread (each poll is one
// short step of the GPU thread), nothing blocks indefinitely, and a fault
// recorded by the context turns into an error that names the waiting step:
//
//   "GPU device unavailable during <label>: <fault>"     a recorded fault
//   "<label> map_async failed: <library's text>"        the mapping failed
//   "<label> channel closed before completion"          its callback was cancelled
//   "<label> timed out after 30s: <fault, or 'device did not complete the
//    submission'>"                                       no answer in 30 s: the
//                                                        device is then marked
//                                                        lost and destroyed
//
// A poll is one non-blocking turn of the library's event processing
// (ProcessEvents), which runs the callbacks of finished work.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/runtime/context.hpp"
#include "support/buffers.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// The limit of a mapping wait and of the wait for submitted work.
inline constexpr std::chrono::seconds GPU_WAIT_LIMIT{30};

// One fault check, one non-blocking poll, one more fault check; a fault
// empties the caches and pools and fails with "GPU device unavailable
// during <label>: <fault>". (Also known as poll_device_once.)
CoreResult<void> wait_device_idle(GpuContext& ctx, std::string_view label);
inline CoreResult<void> poll_device_once(GpuContext& ctx, std::string_view label) {
  return wait_device_idle(ctx, label);
}

// Maps bytes [0, byte_count) of `buffer` in `mode` (read, or write for a
// host-mapped upload) and returns once the mapping completed, failed or 30
// seconds passed, polling the device between sleeps (50 microseconds for
// the first 32 attempts, 1 millisecond after). On success the caller uses
// the range (mapped_range) and unmaps the buffer. `byte_count` must be at
// least 1, a multiple of 4, and at most the buffer's size.
CoreResult<void> map_buffer_for_read(GpuContext& ctx, std::uint64_t byte_count, const GpuBuffer& buffer,
                                     device::wgpu::Flags mode, std::string_view label);

// The mapped bytes [offset, offset + size) of a mapped buffer (read-only
// view; valid until the buffer is unmapped), or null.
const std::uint8_t* mapped_range(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size);
std::uint8_t* mapped_range_for_write(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset,
                                     std::uint64_t size);
void unmap_buffer(GpuContext& ctx, const GpuBuffer& buffer);

// Maps [0, byte_count) for reading with the label "GPU readback", copies the
// bytes into a new buffer of exactly byte_count bytes, and unmaps. Mapping
// errors are returned unchanged (the buffer is then not mapped). The buffer
// comes from the large-buffer allocator without a fill: a whole-frame
// readback into a zero-filled std::vector cost more (fresh pages, then the
// fill, then the copy) than the dispatch it read.
CoreResult<support::ByteBuffer> read_mapped_buffer(GpuContext& ctx, std::uint64_t byte_count,
                                                   const GpuBuffer& buffer);

// Submits one finished command buffer; nothing is awaited.
void submit_single_command_buffer(GpuContext& ctx, device::CommandBufferHandle commands);

// Waits until the device finished all submitted work (at most 30 s), then
// checks the fault record; errors as for the mapping wait (the timeout text
// with the label, then the device is marked lost and destroyed).
CoreResult<void> wait_for_submitted_work(GpuContext& ctx, std::string_view label);

// ---------------------------------------------------------------------------
// The mapping wait itself, for tests that need a mapping that never
// completes or a shorter limit (the texts keep the 30 s of the product).

// The completion slot of one mapping: written by the library's callback on
// the GPU thread, read by the waiter; shared, since the callback may come
// after the waiter gave up.
struct MapCompletion {
  enum class State : std::uint8_t { Pending, Mapped, Failed, Closed };
  std::atomic<State> state{State::Pending};
  std::string message;  // written before `state` leaves Pending
};

// Asks for the mapping and returns its slot.
std::shared_ptr<MapCompletion> request_mapping(GpuContext& ctx, std::uint64_t byte_count, const GpuBuffer& buffer,
                                               device::wgpu::Flags mode);

// The wait loop over a slot, with the given limit.
CoreResult<void> wait_for_mapping(GpuContext& ctx, MapCompletion& slot, std::string_view label,
                                  std::chrono::nanoseconds limit);

}  // namespace mavrel::compute::pool_gpu
