/*
 * Turns asynchronous device answers into results that a calling thread can wait for. A library
 * callback stores its outcome in a reference-counted slot, while poll_until on the caller repeats
 * event processing, a look at the slot and a short sleep. A mapping goes through request_mapping,
 * wait_for_mapping, mapped_range and unmap_buffer in that order, and read_mapped_buffer runs the
 * whole chain. Both the mapping wait and the wait for submitted work end in time_out when no
 * answer comes, and the context's device is destroyed after that.
 */
#include "compute/pool_gpu/runtime/waits.hpp"

#include <cstring>
#include <thread>

#include "raster/buffer.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;
using Clock = std::chrono::steady_clock;

constexpr std::string_view NO_COMPLETION = "device did not complete the submission";

// Adding 3 and clearing the two low bits gives 5 -> 8 and 8 -> 8. For the top three values the
// addition would wrap round to 0, so they yield the largest multiple of 4 instead, which is below
// n.
std::uint64_t round_up4(std::uint64_t n) { return n > UINT64_MAX - 3 ? UINT64_MAX & ~std::uint64_t{3} : (n + 3) & ~std::uint64_t{3}; }

// The time to sleep before the next poll: 50 microseconds for the first 32
// attempts, then 1 millisecond, never past the deadline.
std::chrono::nanoseconds next_sleep(std::uint32_t attempt, Clock::duration remaining) {
  // poll_until passes 1 on its first round, so the 32 short sleeps add up to about 1.6 ms before
  // the step grows.
  const std::chrono::nanoseconds step = attempt <= 32 ? std::chrono::nanoseconds(std::chrono::microseconds(50))
                                                      : std::chrono::nanoseconds(std::chrono::milliseconds(1));
  return std::min(step, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
}

// The end of a wait that got no answer: the device is marked lost with the
// timeout text (which empties the caches and pools), then destroyed.
CoreError time_out(GpuContext& ctx, std::string_view label) {
  // Taken before the loss is recorded below, so that the text names an earlier fault of the device
  // if there is one.
  const std::optional<std::string> fault = take_gpu_fault(ctx);
  std::string text = std::string(label) + " timed out after " + std::to_string(GPU_WAIT_LIMIT.count()) +
                     "s: " + (fault ? *fault : std::string(NO_COMPLETION));
  mark_device_lost(ctx, text);
  // The event turn after the destroy lets a pending mapping callback run and free the slot
  // reference it owns.
  device::run_on_gpu_thread([&] {
    ctx.gpu.procs->device_destroy(ctx.gpu.device);
    ctx.gpu.procs->instance_process_events(ctx.gpu.instance);
  });
  ctx.device_destroyed.store(true, std::memory_order_release);
  return CoreError::ValueError(std::move(text));
}

// Repeats `poll` (true: done) with the wait's sleeps until it answers or
// `limit` passed; each round first checks the device with wait_device_idle.
template <class Poll>
CoreResult<bool> poll_until(GpuContext& ctx, std::string_view label, std::chrono::nanoseconds limit, Poll&& poll) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::uint32_t attempt = 0;
  for (;;) {
    // This call also processes events, which is what runs a mapping's callback, so the poll after
    // it sees an answer that has just arrived. A fault leaves here with its own error and does not
    // go through time_out.
    if (auto idle = wait_device_idle(ctx, label); !idle) return std::unexpected(std::move(idle.error()));
    if (poll()) return true;
    const Clock::time_point now = Clock::now();
    // Tested after the poll, so a limit of zero still gets one full round, and an answer that
    // arrives during the last, shortened sleep is found.
    if (now >= deadline) return false;
    // Stops at the maximum instead of wrapping to 0, which would bring back the short sleeps.
    if (attempt < UINT32_MAX) ++attempt;
    std::this_thread::sleep_for(next_sleep(attempt, deadline - now));
  }
}

}  // namespace

CoreResult<void> wait_device_idle(GpuContext& ctx, std::string_view label) {
  if (auto fault = take_gpu_fault(ctx)) {
    reset_gpu_caches(ctx);
    return std::unexpected(gpu_device_unavailable(label, *fault));
  }
  device::run_on_gpu_thread([&] { ctx.gpu.procs->instance_process_events(ctx.gpu.instance); });
  // Processing events can itself deliver a device error; the second check reports it now instead
  // of leaving it for the next call.
  return ensure_no_gpu_fault(ctx, label);
}

std::shared_ptr<MapCompletion> request_mapping(GpuContext& ctx, std::uint64_t byte_count, const GpuBuffer& buffer,
                                               wgpu::Flags mode) {
  auto slot = std::make_shared<MapCompletion>();
  // Mapped sizes are whole words: the library refuses any other size with a
  // device error, which would retire the device.
  const std::uint64_t size = std::min(round_up4(byte_count), buffer.size);
  device::run_on_gpu_thread([&] {
    wgpu::CallbackInfo<wgpu::BufferMapCallback> on_map;
    on_map.mode = wgpu::callback_mode::AllowProcessEvents;
    on_map.callback = [](std::uint32_t status, wgpu::StringView message, void* userdata1, void*) {
      auto* held = static_cast<std::shared_ptr<MapCompletion>*>(userdata1);
      MapCompletion& s = **held;
      using State = MapCompletion::State;
      if (status == wgpu::request_status::Success) {
        s.state.store(State::Mapped, std::memory_order_release);
      } else if (status == wgpu::request_status::CallbackCancelled) {
        s.state.store(State::Closed, std::memory_order_release);
      } else {
        // The text is copied because the library's view need not outlive the callback, and it is
        // written before the release store so that a waiter who sees Failed also sees the whole
        // string.
        s.message = message.length != 0 ? std::string(message.view())
                                        : (status == wgpu::request_status::MapAborted ? "Aborted" : "Error");
        s.state.store(State::Failed, std::memory_order_release);
      }
      // Drops only the callback's reference; the slot lives on while a waiter holds it.
      delete held;
    };
    // The library carries one raw pointer, so the shared reference goes on the heap. It keeps the
    // slot alive when the waiter has already given up, and the callback must free it exactly once.
    on_map.userdata1 = new std::shared_ptr<MapCompletion>(slot);
    ctx.gpu.procs->buffer_map_async(buffer.get(), mode, 0, static_cast<std::size_t>(size), on_map);
  });
  return slot;
}

CoreResult<void> wait_for_mapping(GpuContext& ctx, MapCompletion& slot, std::string_view label,
                                  std::chrono::nanoseconds limit) {
  using State = MapCompletion::State;
  auto answered = poll_until(ctx, label, limit,
                             [&] { return slot.state.load(std::memory_order_acquire) != State::Pending; });
  // An error here is a device fault, whereas a false value means that the limit passed.
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (!*answered) return std::unexpected(time_out(ctx, label));
  // The state has left Pending, so the default case is Failed. The acquire load makes the message
  // readable.
  switch (slot.state.load(std::memory_order_acquire)) {
    case State::Mapped: return {};
    case State::Closed:
      return std::unexpected(CoreError::ValueError(std::string(label) + " channel closed before completion"));
    default: return std::unexpected(CoreError::ValueError(std::string(label) + " map_async failed: " + slot.message));
  }
}

CoreResult<void> map_buffer_for_read(GpuContext& ctx, std::uint64_t byte_count, const GpuBuffer& buffer,
                                     wgpu::Flags mode, std::string_view label) {
  auto slot = request_mapping(ctx, byte_count, buffer, mode);
  return wait_for_mapping(ctx, *slot, label, GPU_WAIT_LIMIT);
}

const std::uint8_t* mapped_range(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size) {
  return device::run_on_gpu_thread([&] {
    return static_cast<const std::uint8_t*>(ctx.gpu.procs->buffer_get_const_mapped_range(
        buffer.get(), static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
  });
}

std::uint8_t* mapped_range_for_write(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset,
                                     std::uint64_t size) {
  return device::run_on_gpu_thread([&] {
    return static_cast<std::uint8_t*>(ctx.gpu.procs->buffer_get_mapped_range(
        buffer.get(), static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
  });
}

void unmap_buffer(GpuContext& ctx, const GpuBuffer& buffer) {
  device::run_on_gpu_thread([&] { ctx.gpu.procs->buffer_unmap(buffer.get()); });
}

CoreResult<support::ByteBuffer> read_mapped_buffer(GpuContext& ctx, std::uint64_t byte_count,
                                                   const GpuBuffer& buffer) {
  if (auto mapped = map_buffer_for_read(ctx, byte_count, buffer, wgpu::map_mode::Read, "GPU readback"); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  // The same formula as in request_mapping, so the range asked for equals the range mapped; change
  // both together. 10 bytes of a 16-byte buffer give 12.
  const std::uint64_t size = std::min(round_up4(byte_count), buffer.size);
  const std::uint8_t* view = mapped_range(ctx, buffer, 0, size);
  support::ByteBuffer bytes;
  // The buffer is mapped by now, so a failed allocation has to unmap it before returning.
  try {
    bytes = support::uninit_bytes(static_cast<std::size_t>(byte_count));
  } catch (const std::bad_alloc&) {
    unmap_buffer(ctx, buffer);
    return std::unexpected(CoreError::MemoryError(""));
  }
  // Copies byte_count bytes, not the rounded size, and does so before the unmap, which ends the
  // view. A null view is reported only after the unmap, so that path leaves the buffer unmapped
  // too.
  if (view != nullptr && byte_count != 0) raster::detail::copy_storage(bytes.data(), view, bytes.size());
  unmap_buffer(ctx, buffer);
  if (view == nullptr) return std::unexpected(CoreError::InternalError("GPU readback has no mapped range"));
  return bytes;
}

void submit_single_command_buffer(GpuContext& ctx, device::CommandBufferHandle commands) {
  device::run_on_gpu_thread([&] {
    const wgpu::CommandBuffer buffer = commands.get();
    ctx.gpu.procs->queue_submit(ctx.gpu.queue, 1, &buffer);
    // Releases the handle on the GPU thread instead of when the parameter dies on the caller's.
    commands.reset();
  });
}

CoreResult<void> wait_for_submitted_work(GpuContext& ctx, std::string_view label) {
  struct Done {
    std::atomic<bool> called{false};
  };
  auto done = std::make_shared<Done>();
  const wgpu::Future future = device::run_on_gpu_thread([&] {
    wgpu::CallbackInfo<wgpu::QueueWorkDoneCallback> on_done;
    // In this mode the callback runs only inside a wait on its future, so the event processing in
    // wait_device_idle does not deliver it and the poll below has to call instance_wait_any.
    on_done.mode = wgpu::callback_mode::WaitAnyOnly;
    // The status is not kept: the flag says only that the wait is over, and the closing fault
    // check decides the result.
    on_done.callback = [](std::uint32_t, wgpu::StringView, void* userdata1, void*) {
      auto* held = static_cast<std::shared_ptr<Done>*>(userdata1);
      (*held)->called.store(true, std::memory_order_release);
      delete held;
    };
    on_done.userdata1 = new std::shared_ptr<Done>(done);
    return ctx.gpu.procs->queue_on_submitted_work_done(ctx.gpu.queue, on_done);
  });
  auto answered = poll_until(ctx, label, GPU_WAIT_LIMIT, [&] {
    return device::run_on_gpu_thread([&] {
      wgpu::FutureWaitInfo wait{future, 0};
      // A timeout of 0 makes this a look, not a wait, so the GPU thread is not held up.
      ctx.gpu.procs->instance_wait_any(ctx.gpu.instance, 1, &wait, 0);
      return done->called.load(std::memory_order_acquire);
    });
  });
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (!*answered) return std::unexpected(time_out(ctx, label));
  return ensure_no_gpu_fault(ctx, label);
}

}  // namespace mavrel::compute::pool_gpu
