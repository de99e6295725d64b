#pragma once
// Loading the GPU libraries at run time: the WebGPU library
// (libwebgpu_wrapper.so, installed by the project's scripts beside the
// Python module) and the system's EGL library (libEGL.so.1), both with
// dlopen(RTLD_NOW | RTLD_LOCAL) so that none of their symbols reach the rest
// of the process. Each entry point is looked up by name into a table of our
// own declarations (device/webgpu_api.hpp).
//
// Where the WebGPU library is looked for, in order: the folder of the binary
// that holds this code (the Python module, or a test program), then the
// folder where the scripts install it (fixed when the project is
// configured). No environment variable changes that.
//
// A library is refused, with a text that says why, when it cannot be
// opened, lacks an entry point, is of a newer revision of the interface
// (it exports wgpuGetInstanceLimits or wgpuHasInstanceFeature, whose
// structs have other layouts), or writes output structs of other sizes
// than our declarations (checked once the instance exists, see
// `check_output_struct_sizes`).
//
// Loading happens once per process, at the first GPU use (never at import),
// on whichever thread sets the GPU up; the tables then stay valid for the
// process (the libraries are never closed).
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "compute/pool_gpu/device/webgpu_api.hpp"

namespace mavrel::compute::pool_gpu::device {

// The WebGPU entry points the device layer calls: X(member, symbol, type).
#define MAVREL_WGPU_ENTRY_POINTS(X)                                                                             \
  X(create_instance, wgpuCreateInstance, wgpu::Instance (*)(const wgpu::InstanceDescriptor*))                   \
  X(get_instance_capabilities, wgpuGetInstanceCapabilities, std::uint32_t (*)(wgpu::InstanceCapabilities*))     \
  X(instance_request_adapter, wgpuInstanceRequestAdapter,                                                       \
    wgpu::Future (*)(wgpu::Instance, const wgpu::RequestAdapterOptions*,                                        \
                     wgpu::CallbackInfo<wgpu::RequestAdapterCallback>))                                         \
  X(instance_wait_any, wgpuInstanceWaitAny,                                                                     \
    std::uint32_t (*)(wgpu::Instance, std::size_t, wgpu::FutureWaitInfo*, std::uint64_t))                       \
  X(instance_process_events, wgpuInstanceProcessEvents, void (*)(wgpu::Instance))                               \
  X(instance_release, wgpuInstanceRelease, void (*)(wgpu::Instance))                                            \
  X(adapter_get_info, wgpuAdapterGetInfo, std::uint32_t (*)(wgpu::Adapter, wgpu::AdapterInfo*))                 \
  X(adapter_info_free_members, wgpuAdapterInfoFreeMembers, void (*)(wgpu::AdapterInfo))                         \
  X(adapter_get_limits, wgpuAdapterGetLimits, std::uint32_t (*)(wgpu::Adapter, wgpu::Limits*))                  \
  X(adapter_request_device, wgpuAdapterRequestDevice,                                                           \
    wgpu::Future (*)(wgpu::Adapter, const wgpu::DeviceDescriptor*,                                              \
                     wgpu::CallbackInfo<wgpu::RequestDeviceCallback>))                                          \
  X(adapter_release, wgpuAdapterRelease, void (*)(wgpu::Adapter))                                               \
  X(device_get_queue, wgpuDeviceGetQueue, wgpu::Queue (*)(wgpu::Device))                                        \
  X(device_get_limits, wgpuDeviceGetLimits, std::uint32_t (*)(wgpu::Device, wgpu::Limits*))                     \
  X(device_create_buffer, wgpuDeviceCreateBuffer, wgpu::Buffer (*)(wgpu::Device, const wgpu::BufferDescriptor*)) \
  X(device_create_shader_module, wgpuDeviceCreateShaderModule,                                                  \
    wgpu::ShaderModule (*)(wgpu::Device, const wgpu::LabelledDescriptor*))                                      \
  X(device_create_bind_group_layout, wgpuDeviceCreateBindGroupLayout,                                           \
    wgpu::BindGroupLayout (*)(wgpu::Device, const wgpu::BindGroupLayoutDescriptor*))                            \
  X(device_create_pipeline_layout, wgpuDeviceCreatePipelineLayout,                                              \
    wgpu::PipelineLayout (*)(wgpu::Device, const wgpu::PipelineLayoutDescriptor*))                              \
  X(device_create_compute_pipeline, wgpuDeviceCreateComputePipeline,                                            \
    wgpu::ComputePipeline (*)(wgpu::Device, const wgpu::ComputePipelineDescriptor*))                            \
  X(device_create_bind_group, wgpuDeviceCreateBindGroup,                                                        \
    wgpu::BindGroup (*)(wgpu::Device, const wgpu::BindGroupDescriptor*))                                        \
  X(device_create_command_encoder, wgpuDeviceCreateCommandEncoder,                                              \
    wgpu::CommandEncoder (*)(wgpu::Device, const wgpu::LabelledDescriptor*))                                    \
  X(device_push_error_scope, wgpuDevicePushErrorScope, void (*)(wgpu::Device, std::uint32_t))                   \
  X(device_pop_error_scope, wgpuDevicePopErrorScope,                                                            \
    wgpu::Future (*)(wgpu::Device, wgpu::CallbackInfo<wgpu::PopErrorScopeCallback>))                            \
  X(device_inject_error, wgpuDeviceInjectError, void (*)(wgpu::Device, std::uint32_t, wgpu::StringView))        \
  X(device_force_loss, wgpuDeviceForceLoss, void (*)(wgpu::Device, std::uint32_t, wgpu::StringView))            \
  X(device_destroy, wgpuDeviceDestroy, void (*)(wgpu::Device))                                                  \
  X(queue_write_buffer, wgpuQueueWriteBuffer,                                                                   \
    void (*)(wgpu::Queue, wgpu::Buffer, std::uint64_t, const void*, std::size_t))                               \
  X(queue_submit, wgpuQueueSubmit, void (*)(wgpu::Queue, std::size_t, const wgpu::CommandBuffer*))              \
  X(queue_on_submitted_work_done, wgpuQueueOnSubmittedWorkDone,                                                 \
    wgpu::Future (*)(wgpu::Queue, wgpu::CallbackInfo<wgpu::QueueWorkDoneCallback>))                             \
  X(buffer_map_async, wgpuBufferMapAsync,                                                                       \
    wgpu::Future (*)(wgpu::Buffer, wgpu::Flags, std::size_t, std::size_t,                                       \
                     wgpu::CallbackInfo<wgpu::BufferMapCallback>))                                              \
  X(buffer_get_const_mapped_range, wgpuBufferGetConstMappedRange,                                               \
    const void* (*)(wgpu::Buffer, std::size_t, std::size_t))                                                    \
  X(buffer_get_mapped_range, wgpuBufferGetMappedRange, void* (*)(wgpu::Buffer, std::size_t, std::size_t))       \
  X(buffer_unmap, wgpuBufferUnmap, void (*)(wgpu::Buffer))                                                      \
  X(buffer_release, wgpuBufferRelease, void (*)(wgpu::Buffer))                                                  \
  X(shader_module_release, wgpuShaderModuleRelease, void (*)(wgpu::ShaderModule))                               \
  X(bind_group_layout_release, wgpuBindGroupLayoutRelease, void (*)(wgpu::BindGroupLayout))                     \
  X(pipeline_layout_release, wgpuPipelineLayoutRelease, void (*)(wgpu::PipelineLayout))                         \
  X(compute_pipeline_release, wgpuComputePipelineRelease, void (*)(wgpu::ComputePipeline))                      \
  X(bind_group_release, wgpuBindGroupRelease, void (*)(wgpu::BindGroup))                                        \
  X(command_encoder_begin_compute_pass, wgpuCommandEncoderBeginComputePass,                                     \
    wgpu::ComputePassEncoder (*)(wgpu::CommandEncoder, const wgpu::ComputePassDescriptor*))                     \
  X(command_encoder_copy_buffer_to_buffer, wgpuCommandEncoderCopyBufferToBuffer,                                \
    void (*)(wgpu::CommandEncoder, wgpu::Buffer, std::uint64_t, wgpu::Buffer, std::uint64_t, std::uint64_t))    \
  X(command_encoder_clear_buffer, wgpuCommandEncoderClearBuffer,                                                \
    void (*)(wgpu::CommandEncoder, wgpu::Buffer, std::uint64_t, std::uint64_t))                                 \
  X(command_encoder_finish, wgpuCommandEncoderFinish,                                                           \
    wgpu::CommandBuffer (*)(wgpu::CommandEncoder, const wgpu::LabelledDescriptor*))                             \
  X(command_encoder_release, wgpuCommandEncoderRelease, void (*)(wgpu::CommandEncoder))                         \
  X(compute_pass_set_pipeline, wgpuComputePassEncoderSetPipeline,                                               \
    void (*)(wgpu::ComputePassEncoder, wgpu::ComputePipeline))                                                  \
  X(compute_pass_set_bind_group, wgpuComputePassEncoderSetBindGroup,                                            \
    void (*)(wgpu::ComputePassEncoder, std::uint32_t, wgpu::BindGroup, std::size_t, const std::uint32_t*))      \
  X(compute_pass_dispatch_workgroups, wgpuComputePassEncoderDispatchWorkgroups,                                 \
    void (*)(wgpu::ComputePassEncoder, std::uint32_t, std::uint32_t, std::uint32_t))                            \
  X(compute_pass_end, wgpuComputePassEncoderEnd, void (*)(wgpu::ComputePassEncoder))                            \
  X(compute_pass_release, wgpuComputePassEncoderRelease, void (*)(wgpu::ComputePassEncoder))                    \
  X(command_buffer_release, wgpuCommandBufferRelease, void (*)(wgpu::CommandBuffer))

// The table of WebGPU entry points; every member is set once loading
// succeeded.
struct WebGpuProcs {
#define MAVREL_WGPU_MEMBER(member, symbol, type) std::type_identity_t<type> member = nullptr;
  MAVREL_WGPU_ENTRY_POINTS(MAVREL_WGPU_MEMBER)
#undef MAVREL_WGPU_MEMBER
};

// The EGL entry points of our own display.
struct EglProcs {
  void* (*get_proc_address)(const char* name) = nullptr;
  void* (*get_platform_display)(std::uint32_t platform, void* native_display, const std::intptr_t* attribs) = nullptr;
  std::uint32_t (*initialize)(void* display, std::int32_t* major, std::int32_t* minor) = nullptr;
  std::int32_t (*get_error)() = nullptr;
};

struct GpuLibraries {
  WebGpuProcs wgpu;
  std::string webgpu_path;  // the file that was loaded
};

// Loads the WebGPU library, or the EGL library (each once; later calls
// return the first outcome). The error is the cause as a sentence, for the
// set-up's failure text. The two may load on different threads at once.
std::expected<const GpuLibraries*, std::string> load_gpu_libraries();
std::expected<const EglProcs*, std::string> load_egl_library();

// Where the WebGPU library is looked for, in order (see above).
std::vector<std::string> webgpu_library_candidates();

// Checks, with canary-filled memory, that the library writes exactly the
// sizes of our InstanceCapabilities, AdapterInfo and Limits: the bytes past
// each struct must stay as they were. An error names the struct.
std::expected<void, std::string> check_instance_capabilities_size(const WebGpuProcs& procs);
std::expected<void, std::string> check_adapter_output_sizes(const WebGpuProcs& procs, wgpu::Adapter adapter);

// ---------------------------------------------------------------------------
// Test seam: what the loader and the adapter request use instead of their
// defaults. Set before the first GPU use of the process (a test that needs
// another library or back end runs in a process of its own); no product code
// sets it.
struct DeviceSeam {
  std::optional<std::vector<std::string>> webgpu_candidates;  // replaces the search list
  std::optional<std::string> egl_library;                     // replaces "libEGL.so.1"
  std::optional<std::uint32_t> backend_type;                  // replaces OpenGL ES in the request
  std::optional<bool> fma_fused;                              // replaces the set-up's multiply-add probe
};

void set_device_seam(DeviceSeam seam);
const DeviceSeam& device_seam();

}  // namespace mavrel::compute::pool_gpu::device
