/*
 * Creates, measures and releases the device buffers that batches and kernels compute in. Creation
 * runs on the GPU thread, where one helper fills the descriptor and wraps the raw handle together
 * with its size and usage. A working set makes its ten buffers inside a single such step instead
 * of one hop per buffer. Release goes through the owning handles, by resetting them or by
 * overwriting the whole set.
 */
#include "compute/pool_gpu/runtime/buffers.hpp"

#include <utility>

#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;

// On the GPU thread.
GpuBuffer make_buffer(const device::GpuDevice& gpu, std::string_view label, std::uint64_t size, wgpu::Flags usage,
                      bool mapped_at_creation) {
  wgpu::BufferDescriptor desc;
  desc.label = wgpu::StringView::of(label);
  desc.usage = usage;
  desc.size = size;
  desc.mapped_at_creation = mapped_at_creation ? 1 : 0;
  GpuBuffer buffer;
  buffer.handle = device::BufferHandle(gpu.procs->device_create_buffer(gpu.device, &desc));
  buffer.size = size;
  buffer.usage = usage;
  return buffer;
}

}  // namespace

GpuBuffer create_gpu_buffer(const device::GpuDevice& gpu, std::string_view label, std::uint64_t size,
                            wgpu::Flags usage, bool mapped_at_creation) {
  return device::run_on_gpu_thread([&] { return make_buffer(gpu, label, size, usage, mapped_at_creation); });
}

GpuWorkingBuffers GpuWorkingBuffers::create(const device::GpuDevice& gpu, std::uint32_t capacity,
                                            wgpu::Flags extra_usage) {
  using namespace wgpu::buffer_usage;
  // The widening comes before the multiplication: 1,073,741,824 pixels times 4 is 2^32, which
  // would wrap to 0 in 32 bits. A capacity of 0 still gets 4-byte buffers, while the stored
  // capacity stays 0.
  const std::uint64_t primary = 4 * static_cast<std::uint64_t>(capacity == 0 ? 1 : capacity);
  const wgpu::Flags image_usage = Storage | CopySrc | CopyDst | extra_usage;
  return device::run_on_gpu_thread([&] {
    GpuWorkingBuffers set;
    set.buf_a = make_buffer(gpu, "gpu_buf_a", primary, image_usage, false);
    set.buf_b = make_buffer(gpu, "gpu_buf_b", primary, image_usage, false);
    set.img2 = make_buffer(gpu, "gpu_buf_img2", working_set::IMG2_BYTES, Storage | CopyDst, false);
    set.img3 = make_buffer(gpu, "gpu_buf_img3", working_set::IMG3_BYTES, Storage | CopyDst, false);
    set.lut = make_buffer(gpu, "gpu_lut", working_set::LUT_BYTES, Storage | CopyDst, false);
    set.histogram = make_buffer(gpu, "gpu_histogram", working_set::HISTOGRAM_BYTES, Storage | CopyDst, false);
    set.batch_params = make_buffer(gpu, "gpu_batch_params", working_set::BATCH_PARAMS_BYTES, Uniform | CopyDst, false);
    set.batch_img2 = make_buffer(gpu, "gpu_batch_img2", working_set::BATCH_IMG2_BYTES, Storage | CopyDst, false);
    set.batch_img3 = make_buffer(gpu, "gpu_batch_img3", working_set::BATCH_IMG3_BYTES, Storage | CopyDst, false);
    set.batch_lut = make_buffer(gpu, "gpu_batch_lut", working_set::BATCH_LUT_BYTES, Storage | CopyDst, false);
    set.capacity = capacity;
    return set;
  });
}

std::uint64_t GpuWorkingBuffers::byte_size() const {
  // The batch slots are summed from their current sizes because they grow, whereas the other
  // buffers keep the sizes they were created with. A fresh set of 1,000 pixels gives 8,000 + 5,128
  // + (4 + 4 + 4 + 1,024) = 14,164 bytes.
  std::uint64_t total = support::saturating_add(8 * static_cast<std::uint64_t>(capacity), working_set::FIXED_AUX_BYTES);
  for (const GpuBuffer* slot : {&batch_params, &batch_img2, &batch_img3, &batch_lut}) {
    total = support::saturating_add(total, slot->size);
  }
  if (mapped_input) total = support::saturating_add(total, mapped_input->size);
  return total;
}

// Assigning an empty set also clears the optional mapped input and sets the capacity to 0.
void GpuWorkingBuffers::drop() { *this = GpuWorkingBuffers(); }

void drop_gpu_buffer_pair(GpuStagingBuffer staging) { staging.buffer.handle.reset(); }

void drop_stream_gpu_buffer(GpuBuffer buffer) { buffer.handle.reset(); }

}  // namespace mavrel::compute::pool_gpu
