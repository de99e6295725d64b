#pragma once
// Device buffers of the GPU back end and the two pooled kinds: the working
// set of one batch or kernel (`GpuWorkingBuffers`) and the map-readable
// readback buffer (`GpuStagingBuffer`). The pools themselves, their acquire
// and release rules and slot growth are in pools.hpp.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/pool_gpu/device/handles.hpp"

namespace mavrel::compute::pool_gpu {

// One device buffer with its size in bytes and its usage flags.
struct GpuBuffer {
  device::BufferHandle handle;
  std::uint64_t size = 0;
  device::wgpu::Flags usage = 0;

  device::wgpu::Buffer get() const { return handle.get(); }
  explicit operator bool() const { return static_cast<bool>(handle); }
};

// Creates a buffer of `size` bytes (not mapped unless asked) on the GPU
// thread. The library reports a refused creation as a device error (a
// recorded fault), never here.
GpuBuffer create_gpu_buffer(const device::GpuDevice& gpu, std::string_view label, std::uint64_t size,
                            device::wgpu::Flags usage, bool mapped_at_creation = false);

// Label, size and usage of the buffers of a working set. The four batch
// slots (parameters, second and third auxiliary image, auxiliary table)
// start small and grow with ensure_buffer_capacity; their label is that of
// their last growth.
namespace working_set {
inline constexpr std::uint64_t IMG2_BYTES = 4;
inline constexpr std::uint64_t IMG3_BYTES = 4;
inline constexpr std::uint64_t LUT_BYTES = 1024;
inline constexpr std::uint64_t HISTOGRAM_BYTES = 4096;
// 4 + 4 + 1024 + 4096: the fixed auxiliary buffers.
inline constexpr std::uint64_t FIXED_AUX_BYTES = IMG2_BYTES + IMG3_BYTES + LUT_BYTES + HISTOGRAM_BYTES;
inline constexpr std::uint64_t BATCH_PARAMS_BYTES = 4;
inline constexpr std::uint64_t BATCH_IMG2_BYTES = 4;
inline constexpr std::uint64_t BATCH_IMG3_BYTES = 4;
inline constexpr std::uint64_t BATCH_LUT_BYTES = 1024;
}  // namespace working_set

// The device-side storage of one batch or kernel: two ping-pong image
// buffers of one 32-bit word per pixel ("gpu_buf_a" holds the input of the
// first dispatch), fixed auxiliary buffers, the four growable batch slots
// and, on devices whose memory the host maps, an optional mapped input.
// Owned by exactly one holder at a time: a pool, a running kernel or batch,
// or a streaming job.
struct GpuWorkingBuffers {
  GpuBuffer buf_a;             // "gpu_buf_a"
  GpuBuffer buf_b;             // "gpu_buf_b"
  GpuBuffer img2;              // "gpu_buf_img2"
  GpuBuffer img3;              // "gpu_buf_img3"
  GpuBuffer lut;               // "gpu_lut"
  GpuBuffer histogram;         // "gpu_histogram"
  GpuBuffer batch_params;      // "gpu_batch_params" (uniform)
  GpuBuffer batch_img2;        // "gpu_batch_img2"
  GpuBuffer batch_img3;        // "gpu_batch_img3"
  GpuBuffer batch_lut;         // "gpu_batch_lut"
  std::optional<GpuBuffer> mapped_input;  // "gpu_mapped_transpose_input" when made
  std::uint32_t capacity = 0;  // pixels (32-bit words of the primary buffers)

  // A new set for `capacity` pixels: buffers A and B of 4 * max(capacity, 1)
  // bytes with storage, copy-source and copy-destination usage plus
  // `extra_usage` (map-read on devices that map primary buffers), and the
  // other buffers at their initial sizes. One step on the GPU thread.
  static GpuWorkingBuffers create(const device::GpuDevice& gpu, std::uint32_t capacity,
                                  device::wgpu::Flags extra_usage);

  // 8 * capacity + 5128 + the four batch slots' sizes + the mapped input's
  // size when present, every addition saturating.
  std::uint64_t byte_size() const;

  // Releases every buffer of the set (the set is left empty).
  void drop();
};

// One map-readable readback buffer: "gpu_readback_staging", map-read and
// copy-destination usage, at least 4 bytes.
struct GpuStagingBuffer {
  GpuBuffer buffer;
  std::uint64_t size = 0;
};

// Releases a staging buffer that is not returned to its pool.
void drop_gpu_buffer_pair(GpuStagingBuffer staging);

// Releases one buffer handle.
void drop_stream_gpu_buffer(GpuBuffer buffer);

}  // namespace mavrel::compute::pool_gpu
