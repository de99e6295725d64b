/*
 * Runs one compute variant from start to finish: it checks the caller's bindings against the
 * compiled entry, uploads each binding into a fresh buffer, dispatches once, and copies the chosen
 * buffer into a staging buffer that is mapped and returned as words. All commands go into one
 * encoder and one submission, with the copy recorded after the pass. The buffers are local and
 * bypass the pools, so no state is carried between calls except the cached pipeline.
 */
#include "compute/pool_gpu/runtime/program_seam.hpp"

#include <algorithm>
#include <cstring>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"

namespace mavrel::compute::pool_gpu {

CoreResult<std::vector<std::uint32_t>> run_gpu_program(GpuContext& ctx, const GpuShaderVariant& variant,
                                                       std::span<const SeamBuffer> buffers, std::size_t read_binding,
                                                       WorkgroupGrid grid) {
  namespace wgpu = device::wgpu;
  namespace usage = wgpu::buffer_usage;
  // A uniform binding cannot be read back, because its buffer is created below without CopySrc.
  // Both tests come before compilation, so a bad index costs nothing.
  if (read_binding >= buffers.size() || buffers[read_binding].uniform) {
    return std::unexpected(CoreError::InternalError("GPU program seam binding out of range"));
  }
  auto entry = pipeline_cache_get_or_compile(ctx, variant);
  if (!entry) return std::unexpected(entry.error());
  // Bindings are numbered by their position in `buffers`, so the counts have to match exactly
  // before a bind group is built.
  if ((*entry)->binding_count != buffers.size()) {
    return std::unexpected(CoreError::InternalError("GPU program seam binding out of range"));
  }
  std::vector<GpuBuffer> device_buffers;
  std::vector<std::uint64_t> sizes;
  for (const SeamBuffer& b : buffers) {
    // Small buffers are enlarged: 3 storage words take 16 bytes and 5 take 20, while a uniform of
    // 2 words takes 256.
    const std::uint64_t bytes = std::max<std::uint64_t>(b.words.size() * 4, b.uniform ? 256 : 16);
    sizes.push_back(bytes);
    const wgpu::Flags flags = b.uniform ? (usage::Uniform | usage::CopyDst)
                                        : (usage::Storage | usage::CopyDst | usage::CopySrc);
    device_buffers.push_back(create_gpu_buffer(ctx.gpu, variant.variant_name, bytes, flags));
    // The zero tail makes the upload cover the whole buffer, so a program that reads past the
    // given words finds zeros.
    std::vector<std::uint32_t> padded(bytes / 4, 0);
    std::copy(b.words.begin(), b.words.end(), padded.begin());
    queue_write(ctx, device_buffers.back(), 0,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(padded.data()), bytes));
  }
  const std::uint64_t read_bytes = sizes[read_binding];
  GpuBuffer staging = create_gpu_buffer(ctx.gpu, "GPU program seam readback", read_bytes,
                                        usage::MapRead | usage::CopyDst);
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    std::vector<wgpu::BindGroupEntry> binds(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      binds[i].binding = static_cast<std::uint32_t>(i);
      binds[i].buffer = device_buffers[i].get();
      // The padded size is bound, so a runtime-sized array in the program sees the padding as
      // elements too.
      binds[i].size = sizes[i];
    }
    wgpu::BindGroupDescriptor group_desc;
    group_desc.label = wgpu::StringView::of(variant.variant_name);
    group_desc.layout = (*entry)->bind_group_layout.get();
    group_desc.entry_count = binds.size();
    group_desc.entries = binds.data();
    device::BindGroupHandle group(p.device_create_bind_group(ctx.gpu.device, &group_desc));
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, nullptr));
    wgpu::ComputePassDescriptor pass_desc;
    pass_desc.label = wgpu::StringView::of(variant.variant_name);
    device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(encoder.get(), &pass_desc));
    p.compute_pass_set_pipeline(pass.get(), (*entry)->pipeline.get());
    p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
    record_shader_coverage(variant.variant_name, variant.shader_file, std::uint64_t{grid.x} * grid.y);
    p.compute_pass_dispatch_workgroups(pass.get(), grid.x, grid.y, 1);
    // The pass has to end before the encoder accepts the copy that follows.
    p.compute_pass_end(pass.get());
    // Storage buffers here are not map-readable, hence the detour through staging.
    p.command_encoder_copy_buffer_to_buffer(encoder.get(), device_buffers[read_binding].get(), 0, staging.get(), 0,
                                            read_bytes);
    submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  // A fault recorded during the submission is reported here, before the staging buffer is mapped.
  if (auto clean = ensure_no_gpu_fault(ctx, "GPU program seam"); !clean) return std::unexpected(clean.error());
  auto read = read_mapped_buffer(ctx, read_bytes, staging);
  if (!read) return std::unexpected(read.error());
  // Only as many words as the caller supplied are returned, which cuts the padding off again: 3
  // words in give 3 words out of 16 bytes.
  std::vector<std::uint32_t> out(buffers[read_binding].words.size());
  std::memcpy(out.data(), read->data(), out.size() * 4);
  return out;
}

}  // namespace mavrel::compute::pool_gpu
