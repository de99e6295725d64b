#pragma once
// Owning handles of WebGPU objects and the bundle of device handles.
//
// A `GpuHandle` owns one reference of a library object and releases it on
// the GPU thread when it goes (without waiting for that thread), so that any
// thread may drop it, also while it holds a pool lock. Handles are moved,
// never copied.
//
// `GpuDevice` is what every device step needs: the entry-point table, the
// instance (for polls and waits), the device and its queue. It is a plain
// value; the objects live for the process.
#include <utility>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/device/loader.hpp"
#include "compute/pool_gpu/device/webgpu_api.hpp"

namespace mavrel::compute::pool_gpu::device {

// The loaded entry points; only valid once the GPU libraries were loaded
// (every handle and device exists only after that).
const WebGpuProcs& gpu_procs();

template <class H, void (*WebGpuProcs::*Release)(H)>
class GpuHandle {
 public:
  GpuHandle() = default;
  explicit GpuHandle(H handle) : handle_(handle) {}
  GpuHandle(const GpuHandle&) = delete;
  GpuHandle& operator=(const GpuHandle&) = delete;
  GpuHandle(GpuHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  GpuHandle& operator=(GpuHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~GpuHandle() { reset(); }

  H get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  H release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (H h = std::exchange(handle_, nullptr)) {
      post_to_gpu_thread([h] { (gpu_procs().*Release)(h); });
    }
  }

 private:
  H handle_ = nullptr;
};

using BufferHandle = GpuHandle<wgpu::Buffer, &WebGpuProcs::buffer_release>;
using ShaderModuleHandle = GpuHandle<wgpu::ShaderModule, &WebGpuProcs::shader_module_release>;
using BindGroupLayoutHandle = GpuHandle<wgpu::BindGroupLayout, &WebGpuProcs::bind_group_layout_release>;
using PipelineLayoutHandle = GpuHandle<wgpu::PipelineLayout, &WebGpuProcs::pipeline_layout_release>;
using ComputePipelineHandle = GpuHandle<wgpu::ComputePipeline, &WebGpuProcs::compute_pipeline_release>;
using BindGroupHandle = GpuHandle<wgpu::BindGroup, &WebGpuProcs::bind_group_release>;
using CommandEncoderHandle = GpuHandle<wgpu::CommandEncoder, &WebGpuProcs::command_encoder_release>;
using ComputePassHandle = GpuHandle<wgpu::ComputePassEncoder, &WebGpuProcs::compute_pass_release>;
using CommandBufferHandle = GpuHandle<wgpu::CommandBuffer, &WebGpuProcs::command_buffer_release>;

struct GpuDevice {
  const WebGpuProcs* procs = nullptr;
  wgpu::Instance instance = nullptr;
  wgpu::Device device = nullptr;
  wgpu::Queue queue = nullptr;
};

}  // namespace mavrel::compute::pool_gpu::device
