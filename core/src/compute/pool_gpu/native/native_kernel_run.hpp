#pragma once
// The steps every native single-operation kernel shares, after its own
// checks: padded uploads into a working set's buffers, the one labelled
// dispatch with its staging copy and submission, the readback of the
// output transfer, and the kernel's resource telemetry.
//
// A kernel checks storage, dimensions, layout and limits, grows its slots,
// uploads (write_native_upload), writes its parameter block
// (write_native_params), then hands a NativeDispatch to run_native_dispatch,
// which compiles or fetches the pipeline, binds every binding over
// [0, size), records coverage, dispatches (x, y, 1) once, copies the output
// transfer into a staging buffer unless the output buffer is map-readable,
// submits, polls once under the kernel's submission label when it has one,
// maps the readback with the label "GPU readback" and lets the kernel copy
// what it needs out of the mapped bytes. The staging buffer goes back to its
// pool on success and is dropped on any failure.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/native/native_frame.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// What the batch driver gets from a native entry point: nothing when the
// kernel's admission or plan refused (the batch goes on), else the kernel's
// result or its error.
using NativeAttempt = std::optional<CoreResult<raster::DynamicImage>>;

// Rounds up to a multiple of 4 (callers keep n far below 2^64).
constexpr std::uint64_t round_up4(std::uint64_t n) { return (n + 3) / 4 * 4; }
constexpr std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// One binding: `size` bytes from offset 0 of `buffer`.
struct NativeBind {
  const GpuBuffer* buffer = nullptr;
  std::uint64_t size = 0;
};

struct NativeDispatch {
  GpuShaderVariant variant;
  std::string_view group_label;    // the bind group's label
  std::string_view encoder_label;  // the command encoder's
  std::string_view pass_label;     // the compute pass's
  std::array<NativeBind, 5> binds{};
  std::size_t bind_count = 0;
  WorkgroupGrid grid;
  const GpuBuffer* output = nullptr;  // read back from offset 0
  std::uint64_t readback_bytes = 0;   // the output transfer (a multiple of 4)
  // Polled once after the submission under this label; none: the mapping
  // wait alone.
  std::optional<std::string_view> submission_label;
};

// The whole of `payload` at `offset` of `buffer`, then zeros up to
// `transfer` bytes (offset and transfer multiples of 4). Errors of the
// family of `kernel`: "upload is empty" (transfer 0), "upload length
// mismatch" (a transfer shorter than the payload or not whole words, or
// outside the buffer).
CoreResult<void> write_native_upload(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset,
                                     std::span<const std::uint8_t> payload, std::uint64_t transfer,
                                     std::string_view kernel);

// The parameter block (32-bit little-endian fields) at offset 0 of `slot`.
void write_native_params(GpuContext& ctx, const GpuBuffer& slot, std::span<const std::uint32_t> fields);

// Grows the working set's parameter slot to `bytes` under `label` (uniform +
// copy destination, the device's uniform offset alignment).
void grow_native_params(GpuContext& ctx, GpuWorkingBuffers& set, std::string_view label, std::uint64_t bytes);
// Grows an auxiliary slot to `bytes` under `label` (storage + copy
// destination, `alignment`).
void grow_native_aux(GpuContext& ctx, GpuBuffer& slot, std::string_view label, std::uint64_t bytes,
                     std::uint64_t alignment = 4);

// What a dispatch left for the readback.
struct NativeSubmitted {
  std::optional<GpuStagingBuffer> staging;  // none: the output buffer is mapped itself
  bool staged() const { return staging.has_value(); }
};

// Pipeline, bind group, encoding, staging copy, submission and the optional
// poll. Errors: the pipeline cache's, the binding's, the staging pool's, the
// poll's "GPU device unavailable during <label>: <fault>".
CoreResult<NativeSubmitted> submit_native_dispatch(GpuContext& ctx, const NativeDispatch& d);

// Maps the readback of `d`, calls `consume(view)` on its readback_bytes
// bytes, unmaps, and returns the staging buffer to its pool when `consume`
// succeeded. `length_error`: the kernel's readback length error, returned
// when the buffer to map is shorter than the readback.
template <class Consume>
auto read_native_output(GpuContext& ctx, const NativeDispatch& d, NativeSubmitted submitted,
                        const CoreError& length_error, Consume&& consume) -> decltype(consume(nullptr));

// The kernel's resource record and a dispatch count of 1, when pipeline
// telemetry is on for the thread; every other counter 0.
struct NativeTelemetry {
  std::uint64_t upload_bytes = 0;
  std::uint64_t readback_bytes = 0;
  std::uint64_t auxiliary_bytes = 0;
  std::uint64_t parameter_bytes = 0;
  std::uint64_t full_frame_copy_count = 0;
  std::uint64_t fused_operation_count = 0;
};
void record_native_telemetry(const NativeTelemetry& t, const GpuWorkingBuffers& set);

// The dispatch ritual every native kernel ends with, after its checks,
// uploads and parameter block: submit_native_dispatch, read_native_output
// with `consume` (a buffer shorter than the readback is "GPU native <kernel>
// readback length mismatch"), then on success the resource record
// `telemetry(staged)` gives (staged: the output went through a staging copy).
template <class Consume, class Telemetry>
CoreResult<raster::DynamicImage> run_native_kernel(GpuContext& ctx, const NativeDispatch& d,
                                                   const GpuWorkingBuffers& set, std::string_view kernel,
                                                   Consume&& consume, Telemetry&& telemetry);

// Acquires a working set of `capacity` words, runs `kernel(set)`, and
// returns the set to the pool on success (drops it on error).
template <class Consume, class Telemetry>
CoreResult<raster::DynamicImage> run_native_kernel(GpuContext& ctx, const NativeDispatch& d,
                                                   const GpuWorkingBuffers& set, std::string_view kernel,
                                                   Consume&& consume, Telemetry&& telemetry) {
  auto submitted = submit_native_dispatch(ctx, d);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  const bool staged = submitted->staged();
  CoreResult<raster::DynamicImage> out = read_native_output(
      ctx, d, std::move(*submitted), native_kernel_error(kernel, NativeProblem::ReadbackLengthMismatch),
      std::forward<Consume>(consume));
  if (!out) return out;
  record_native_telemetry(telemetry(staged), set);
  return out;
}

template <class Kernel>
CoreResult<raster::DynamicImage> with_working_set(GpuContext& ctx, std::uint64_t capacity, Kernel&& kernel);

// Copies `n` bytes out of a mapped view into new samples.
raster::Samples<std::uint8_t> copy_mapped_bytes(const std::uint8_t* view, std::uint64_t n);

// ---------------------------------------------------------------------------

namespace native_run_detail {
const std::uint8_t* map_native_readback(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t bytes,
                                        CoreError& error);
}  // namespace native_run_detail

template <class Consume>
auto read_native_output(GpuContext& ctx, const NativeDispatch& d, NativeSubmitted submitted,
                        const CoreError& length_error, Consume&& consume) -> decltype(consume(nullptr)) {
  const GpuBuffer& target = submitted.staging ? submitted.staging->buffer : *d.output;
  if (target.size < d.readback_bytes || d.readback_bytes == 0) return std::unexpected(length_error);
  CoreError error = CoreError::InternalError("");
  const std::uint8_t* view = native_run_detail::map_native_readback(ctx, target, d.readback_bytes, error);
  if (view == nullptr) return std::unexpected(std::move(error));
  struct Unmap {
    GpuContext& ctx;
    const GpuBuffer& buffer;
    ~Unmap() { unmap_buffer(ctx, buffer); }
  };
  auto result = [&]() -> decltype(consume(nullptr)) {
    Unmap unmap{ctx, target};
    try {
      return consume(view);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::MemoryError(""));
    }
  }();
  if (result && submitted.staging) release_staging_buffer(ctx, std::move(*submitted.staging));
  return result;
}

template <class Kernel>
CoreResult<raster::DynamicImage> with_working_set(GpuContext& ctx, std::uint64_t capacity, Kernel&& kernel) {
  if (capacity > 0xFFFFFFFFull) return std::unexpected(CoreError::ValueError("GPU native working set is too large"));
  auto set = acquire_working_buffers(ctx, static_cast<std::uint32_t>(capacity));
  if (!set) return std::unexpected(std::move(set.error()));
  auto result = kernel(*set);
  if (result) release_working_buffers(ctx, std::move(*set));
  return result;
}

}  // namespace mavrel::compute::pool_gpu
