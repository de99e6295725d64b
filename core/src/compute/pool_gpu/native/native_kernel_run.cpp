/*
 * Carries a kernel's data to the GPU and back: uploads and parameter writes first, then one
 * dispatch, then mapping and copying the output. Buffers must be grown and filled before
 * submit_native_dispatch, which binds them, encodes the pass and submits it. The NativeSubmitted
 * it returns decides which buffer is mapped next, the staging copy or the output itself. Telemetry
 * is stored last, after a successful readback.
 */
#include "compute/pool_gpu/native/native_kernel_run.hpp"

#include <cstring>
#include <vector>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute::pool_gpu {

namespace wgpu = device::wgpu;

CoreResult<void> write_native_upload(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t offset,
                                     std::span<const std::uint8_t> payload, std::uint64_t transfer,
                                     std::string_view kernel) {
  if (transfer == 0) return std::unexpected(native_kernel_error(kernel, NativeProblem::UploadIsEmpty));
  // The offset is compared with the buffer size before the subtraction, which would otherwise wrap
  // around for an offset past the end.
  if (transfer < payload.size() || transfer % 4 != 0 || offset % 4 != 0 || offset > buffer.size ||
      transfer > buffer.size - offset) {
    return std::unexpected(native_kernel_error(kernel, NativeProblem::UploadLengthMismatch));
  }
  // Splits the payload so that each write has a length divisible by 4, as WebGPU queue writes
  // require, and only the end needs a host copy. A 10-byte payload with a 12-byte transfer gives a
  // direct write of 8 bytes and a 4-byte tail holding the last 2 bytes and 2 zeros.
  const std::size_t aligned = payload.size() & ~std::size_t{3};
  if (aligned != 0) queue_write(ctx, buffer, offset, payload.first(aligned));
  const std::uint64_t rest = transfer - aligned;
  // The tail also covers a transfer longer than the rounded payload: 8 bytes into a transfer of 16
  // leaves a second write of 8 zeros, which overwrites whatever the reused buffer held there.
  if (rest != 0) {
    std::vector<std::uint8_t> tail;
    try {
      tail.assign(static_cast<std::size_t>(rest), 0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(native_kernel_error(kernel, NativeProblem::StagingAllocationFailed));
    }
    std::memcpy(tail.data(), payload.data() + aligned, payload.size() - aligned);
    queue_write(ctx, buffer, offset + aligned, tail);
  }
  return {};
}

void write_native_params(GpuContext& ctx, const GpuBuffer& slot, std::span<const std::uint32_t> fields) {
  std::vector<std::uint8_t> bytes(fields.size() * 4);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Shifting out the bytes fixes the little-endian order whatever the host uses: 0x01020304 is
    // stored as 04 03 02 01.
    for (std::size_t k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<std::uint8_t>(fields[i] >> (8 * k));
  }
  queue_write(ctx, slot, 0, bytes);
}

// Call this before write_native_params and before taking the slot's binding, so that both see a
// slot large enough for the block.
void grow_native_params(GpuContext& ctx, GpuWorkingBuffers& set, std::string_view label, std::uint64_t bytes) {
  ensure_buffer_capacity(set.batch_params, ctx, label, wgpu::buffer_usage::Uniform | wgpu::buffer_usage::CopyDst,
                         bytes, ctx.limits.min_uniform_buffer_offset_alignment);
}

void grow_native_aux(GpuContext& ctx, GpuBuffer& slot, std::string_view label, std::uint64_t bytes,
                     std::uint64_t alignment) {
  ensure_buffer_capacity(slot, ctx, label, wgpu::buffer_usage::Storage | wgpu::buffer_usage::CopyDst, bytes,
                         alignment);
}

CoreResult<NativeSubmitted> submit_native_dispatch(GpuContext& ctx, const NativeDispatch& d) {
  auto entry = pipeline_cache_get_or_compile(ctx, d.variant);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The entries must match the pipeline's bind-group layout, so a differing count is reported
  // here, before a bind group is created from them.
  if ((*entry)->binding_count != d.bind_count) {
    return std::unexpected(CoreError::InternalError("GPU native " + std::string(d.variant.variant_name) +
                                                    " binding count mismatch"));
  }
  std::array<wgpu::BindGroupEntry, 5> entries{};
  for (std::size_t i = 0; i < d.bind_count; ++i) {
    const NativeBind& b = d.binds[i];
    // Checks the requested range against the buffer's real size, since the entry builder refuses
    // only an empty range.
    if (b.buffer == nullptr || b.size > b.buffer->size) {
      return std::unexpected(CoreError::InternalError("GPU native binding exceeds its buffer"));
    }
    auto e = buffer_range_binding(static_cast<std::uint32_t>(i), *b.buffer, BufferRange::sized(0, b.size));
    if (!e) return std::unexpected(std::move(e.error()));
    entries[i] = *e;
  }
  NativeSubmitted submitted;
  // The output's usage decides whether a staging buffer is needed; an empty optional means the
  // output is mapped directly.
  auto staging = acquire_staging_buffer(ctx, d.output->usage, d.readback_bytes);
  if (!staging) return std::unexpected(std::move(staging.error()));
  submitted.staging = std::move(*staging);
  const GpuPipelineEntry& pipeline = **entry;
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    wgpu::BindGroupDescriptor group_desc;
    group_desc.label = wgpu::StringView::of(d.group_label);
    group_desc.layout = pipeline.bind_group_layout.get();
    group_desc.entry_count = d.bind_count;
    group_desc.entries = entries.data();
    device::BindGroupHandle group(p.device_create_bind_group(ctx.gpu.device, &group_desc));
    wgpu::LabelledDescriptor encoder_desc;
    encoder_desc.label = wgpu::StringView::of(d.encoder_label);
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &encoder_desc));
    wgpu::ComputePassDescriptor pass_desc;
    pass_desc.label = wgpu::StringView::of(d.pass_label);
    device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(encoder.get(), &pass_desc));
    p.compute_pass_set_pipeline(pass.get(), pipeline.pipeline.get());
    p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
    // Coverage counts workgroups, not invocations: a 256 x 16 grid is recorded as 4096.
    record_shader_coverage(d.variant.variant_name, d.variant.shader_file, std::uint64_t{d.grid.x} * d.grid.y);
    p.compute_pass_dispatch_workgroups(pass.get(), d.grid.x, d.grid.y, 1);
    p.compute_pass_end(pass.get());
    // The copy is encoded after the pass has ended, because an encoder accepts no other commands
    // while a pass is open. It shares the command buffer with the dispatch, so it runs after the
    // shader's writes.
    if (submitted.staging) {
      p.command_encoder_copy_buffer_to_buffer(encoder.get(), d.output->get(), 0, submitted.staging->buffer.get(), 0,
                                              d.readback_bytes);
    }
    submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  // With no label there is no poll here, and waiting is left to the mapping step.
  if (d.submission_label) {
    if (auto polled = poll_device_once(ctx, *d.submission_label); !polled) {
      // Returning the error drops the staging buffer with the local result instead of pooling it.
      return std::unexpected(std::move(polled.error()));
    }
  }
  return submitted;
}

namespace native_run_detail {

// Returns the mapped bytes, or null with the reason in error. On success the buffer stays mapped
// and the caller must unmap it.
const std::uint8_t* map_native_readback(GpuContext& ctx, const GpuBuffer& buffer, std::uint64_t bytes,
                                        CoreError& error) {
  if (auto mapped = map_buffer_for_read(ctx, bytes, buffer, wgpu::map_mode::Read, "GPU readback"); !mapped) {
    error = std::move(mapped.error());
    return nullptr;
  }
  const std::uint8_t* view = mapped_range(ctx, buffer, 0, bytes);
  if (view == nullptr) {
    // The caller sets up its unmapping guard only for a non-null view, so this path has to unmap
    // by itself.
    unmap_buffer(ctx, buffer);
    error = CoreError::InternalError("GPU readback has no mapped range");
  }
  return view;
}

}  // namespace native_run_detail

void record_native_telemetry(const NativeTelemetry& t, const GpuWorkingBuffers& set) {
  if (!pipeline_telemetry_enabled()) return;
  PipelineResourceCounters counters;
  counters.upload_bytes = t.upload_bytes;
  counters.readback_bytes = t.readback_bytes;
  counters.auxiliary_bytes = t.auxiliary_bytes;
  counters.parameter_bytes = t.parameter_bytes;
  // This is the size of the whole working set kept for reuse, not just the bytes this dispatch
  // transferred.
  counters.retained_cache_bytes = set.byte_size();
  counters.full_frame_copy_count = t.full_frame_copy_count;
  counters.fused_operation_count = t.fused_operation_count;
  store_resource_record(counters);
  store_dispatch_count(1);
}

// Call this while the buffer is still mapped: the view is invalid after unmapping, but the
// returned samples own their bytes. They start uninitialised and the copy fills all n of them.
raster::Samples<std::uint8_t> copy_mapped_bytes(const std::uint8_t* view, std::uint64_t n) {
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(n));
  raster::detail::copy_storage(bytes.data(), view, bytes.size());
  record_host_buffer(n);
  return bytes;
}

}  // namespace mavrel::compute::pool_gpu
