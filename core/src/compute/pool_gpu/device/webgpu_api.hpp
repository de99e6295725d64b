/*
 * Gives the compiler the binary shape of what crosses into a C library, so that structs built here
 * can be handed over by pointer or by value with no conversion. Requests are described by
 * descriptor structs, which point at optional extra structs through `next` and carry text as
 * `StringView`. Asynchronous requests take a callback-info struct and return a `Future`; the
 * callback mode decides when the answer may arrive, and the status numbers then depend on which
 * callback was called. Member order and width are therefore fixed, and the assertions at the end
 * stop the build when an edit moves one of the checked members.
 */
#pragma once
// Our own declarations of the WebGPU C interface of the GPU library we load
// at run time (libwebgpu_wrapper.so: Dawn's C API, driving Mesa's llvmpipe
// through OpenGL ES). Only what the device layer calls is declared: handles,
// enum values, the structs it fills or reads, and the function signatures.
//
// The layouts are those of this library's revision on x86-64 and are checked
// below, field by field; the loader refuses a library of another revision
// (one that exports the newer instance-limits entry points) so that no call
// ever passes a struct of the wrong shape. Nothing here calls the library:
// the entry points are reached through the table of `device/loader.hpp`, on
// the GPU thread only.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mavrel::compute::pool_gpu::device::wgpu {

// ---------------------------------------------------------------------------
// Handles: opaque pointers owned by the library (reference counted there).

using Instance = struct InstanceImpl*;
using Adapter = struct AdapterImpl*;
using Device = struct DeviceImpl*;
using Queue = struct QueueImpl*;
using Buffer = struct BufferImpl*;
using ShaderModule = struct ShaderModuleImpl*;
using BindGroupLayout = struct BindGroupLayoutImpl*;
using PipelineLayout = struct PipelineLayoutImpl*;
using ComputePipeline = struct ComputePipelineImpl*;
using BindGroup = struct BindGroupImpl*;
using CommandEncoder = struct CommandEncoderImpl*;
using ComputePassEncoder = struct ComputePassEncoderImpl*;
using CommandBuffer = struct CommandBufferImpl*;

using Bool = std::uint32_t;
using Flags = std::uint64_t;

// ---------------------------------------------------------------------------
// Enum values

namespace stype {
// These numbers go into `ChainedStruct::s_type`, by which the library tells what kind of struct it
// has reached through a `next` pointer. The number and the struct must agree, since the library
// casts the pointer on the strength of it alone.
inline constexpr std::uint32_t ShaderSourceWGSL = 0x2;
inline constexpr std::uint32_t CompatibilityModeLimits = 0x20000;
inline constexpr std::uint32_t DawnTogglesDescriptor = 0x5000A;
// Goes with the struct of the same name further down, which carries the EGL function finder and
// display.
inline constexpr std::uint32_t RequestAdapterOptionsGetGLProc = 0x5000D;
}  // namespace stype

namespace backend_type {
// Used in two directions: as a wish in `RequestAdapterOptions::backend_type` and as a report in
// `AdapterInfo::backend_type`. As a wish, 0 leaves the choice to the library.
inline constexpr std::uint32_t Undefined = 0;
inline constexpr std::uint32_t Null = 1;
inline constexpr std::uint32_t WebGPU = 2;
inline constexpr std::uint32_t D3D11 = 3;
inline constexpr std::uint32_t D3D12 = 4;
inline constexpr std::uint32_t Metal = 5;
inline constexpr std::uint32_t Vulkan = 6;
inline constexpr std::uint32_t OpenGL = 7;
// The back end the adapter request names unless the test seam's `backend_type` replaces it. It is
// distinct from desktop OpenGL, which is 7.
inline constexpr std::uint32_t OpenGLES = 8;
}  // namespace backend_type

namespace feature_level {
// For `RequestAdapterOptions::feature_level`, whose default of 0 is neither of these two values.
inline constexpr std::uint32_t Compatibility = 1;
inline constexpr std::uint32_t Core = 2;
}  // namespace feature_level

namespace power_preference {
inline constexpr std::uint32_t HighPerformance = 2;
}

namespace adapter_type {
inline constexpr std::uint32_t DiscreteGPU = 1;
inline constexpr std::uint32_t IntegratedGPU = 2;
inline constexpr std::uint32_t CPU = 3;
inline constexpr std::uint32_t Unknown = 4;
}  // namespace adapter_type

namespace callback_mode {
// The callback runs only inside a `wgpuInstanceWaitAny` call that is given its future, so a future
// that is never waited on never reports.
inline constexpr std::uint32_t WaitAnyOnly = 1;
// The callback may also run inside `wgpuInstanceProcessEvents`, so a caller can poll instead of
// waiting on a particular future.
inline constexpr std::uint32_t AllowProcessEvents = 2;
// The callback may run at any moment, possibly on another thread, so its user data needs its own
// synchronisation.
inline constexpr std::uint32_t AllowSpontaneous = 3;
}  // namespace callback_mode

namespace wait_status {
inline constexpr std::uint32_t Success = 1;
// A time-out ends the wait, not the operation: the callback can still come later, so what its user
// data points at must stay alive.
inline constexpr std::uint32_t TimedOut = 2;
inline constexpr std::uint32_t Error = 3;
}  // namespace wait_status

namespace status {
// Returned by calls that fill an output struct, such as `wgpuAdapterGetLimits`. Do not mix it with
// `wait_status`: 2 is an error here but a time-out there.
inline constexpr std::uint32_t Success = 1;
inline constexpr std::uint32_t Error = 2;
}  // namespace status

// RequestAdapter: Success 1, CallbackCancelled 2, Unavailable 3, Error 4.
// RequestDevice, MapAsync, PopErrorScope and QueueWorkDone: Success 1,
// CallbackCancelled 2, Error 3 (MapAsync also Aborted 4).
namespace request_status {
inline constexpr std::uint32_t Success = 1;
inline constexpr std::uint32_t CallbackCancelled = 2;
// Shares the value 3 with `Error` below, so a status can be read only by someone who knows which
// callback delivered it. A `switch` with both names as cases would not compile.
inline constexpr std::uint32_t AdapterUnavailable = 3;
inline constexpr std::uint32_t Error = 3;
// The general failure of an adapter request is 4, whereas a device request reports it as 3.
// Testing an adapter status against `Error` would match "unavailable" instead.
inline constexpr std::uint32_t AdapterError = 4;
inline constexpr std::uint32_t MapAborted = 4;
}  // namespace request_status

namespace error_type {
// A popped error scope that caught nothing still calls back, with this type. The callback
// therefore has two things to check: the status says whether the pop worked, the type whether an
// error was caught.
inline constexpr std::uint32_t NoError = 1;
inline constexpr std::uint32_t Validation = 2;
inline constexpr std::uint32_t OutOfMemory = 3;
inline constexpr std::uint32_t Internal = 4;
inline constexpr std::uint32_t Unknown = 5;
}  // namespace error_type

namespace error_filter {
// The filter given when an error scope is pushed, numbered one lower than the matching
// `error_type`. Passing `error_type::Validation` (2) here would catch out-of-memory errors and let
// validation errors through.
inline constexpr std::uint32_t Validation = 1;
inline constexpr std::uint32_t OutOfMemory = 2;
inline constexpr std::uint32_t Internal = 3;
}  // namespace error_filter

namespace device_lost_reason {
inline constexpr std::uint32_t Unknown = 1;
// The reason reported when the device is destroyed on purpose, which lets a lost-device callback
// tell an ordinary shutdown from a failure.
inline constexpr std::uint32_t Destroyed = 2;
inline constexpr std::uint32_t CallbackCancelled = 3;
inline constexpr std::uint32_t FailedCreation = 4;
}  // namespace device_lost_reason

namespace buffer_usage {
// Usage values are single bits to be joined with OR. A buffer that receives results and is then
// read by the CPU has CopyDst | MapRead = 0x8 | 0x1 = 0x9; one that shaders use and copies go in
// and out of has 0x80 | 0x4 | 0x8 = 0x8C.
inline constexpr Flags MapRead = 0x1;
inline constexpr Flags MapWrite = 0x2;
inline constexpr Flags CopySrc = 0x4;
inline constexpr Flags CopyDst = 0x8;
inline constexpr Flags Uniform = 0x40;
inline constexpr Flags Storage = 0x80;
}  // namespace buffer_usage

namespace map_mode {
// The mode argument of `wgpuBufferMapAsync`. It happens to have the same bits as the map usages
// but is a separate argument: the buffer must have been created with the usage that matches the
// mode.
inline constexpr Flags Read = 0x1;
inline constexpr Flags Write = 0x2;
}  // namespace map_mode

namespace shader_stage {
// For `BindGroupLayoutEntry::visibility`. A binding whose visibility lacks this bit cannot be used
// by a compute shader.
inline constexpr Flags Compute = 0x4;
}

namespace buffer_binding_type {
// Must agree with how the shader declares the binding: `var<uniform>`, `var<storage, read_write>`
// or `var<storage, read>` in that order.
inline constexpr std::uint32_t Uniform = 2;
inline constexpr std::uint32_t Storage = 3;
inline constexpr std::uint32_t ReadOnlyStorage = 4;
}  // namespace buffer_binding_type

// "Whole size" of buffer ranges and a NUL-terminated string view.
inline constexpr std::uint64_t WHOLE_SIZE = UINT64_MAX;
// A marker in place of a length, meaning that the text runs to its terminating NUL. No real string
// can have this length.
inline constexpr std::size_t STRLEN = SIZE_MAX;

// ---------------------------------------------------------------------------
// Structs

struct StringView {
  // Borrowed, never owned: the struct has no destructor, and copying it copies only the pointer
  // and the length.
  const char* data = nullptr;
  std::size_t length = 0;

  // Makes no copy, so the characters must outlive the call the result is passed to. The length is
  // explicit, so the text needs no terminating NUL and may be a slice of a longer string.
  static StringView of(std::string_view s) { return StringView{s.data(), s.size()}; }
  // The result points at the same memory as `data`. Text handed to a callback lasts only as long
  // as that callback, so copy it into a `std::string` to keep it.
  std::string_view view() const {
    // Has to come first: a null pointer may arrive with any length, including `STRLEN`, and
    // building a `std::string_view` from a null pointer makes it search for a NUL at address zero.
    if (!data) return {};
    // Here the length is found by scanning. Using the marker as a plain length would give a view
    // of 2^64 - 1 bytes.
    if (length == STRLEN) return std::string_view(data);
    return std::string_view(data, length);
  }
};

// The header of an extension struct. It sits first in such a struct, so a pointer to the header is
// also a pointer to the whole, and `s_type` tells which struct that is.
struct ChainedStruct {
  // Null ends the chain. The linked struct is only pointed at, so it must still exist when the
  // call is made.
  const ChainedStruct* next = nullptr;
  // Starts as 0 even inside the extension structs below, so whoever fills one in has to set the
  // matching `stype` value.
  std::uint32_t s_type = 0;
};

// A ticket for one asynchronous operation. It is a plain number with nothing to release; the
// result itself comes through the callback.
struct Future {
  std::uint64_t id = 0;
};

// One element of the array given to `wgpuInstanceWaitAny`, which reads `future` and writes
// `completed`.
struct FutureWaitInfo {
  Future future;
  // When several futures are waited on, this tells which have finished, since the returned status
  // speaks for the wait as a whole.
  Bool completed = 0;
};

struct InstanceCapabilities {
  // Not const, unlike the `next` of the descriptors, because the library also writes through
  // structs of this kind. The same holds for `AdapterInfo` and `Limits`.
  ChainedStruct* next = nullptr;
  // Must be nonzero at instance creation for waits with a nonzero timeout; without it
  // `wgpuInstanceWaitAny` can only check and return at once.
  Bool timed_wait_any_enable = 0;
  std::size_t timed_wait_any_max_count = 0;
};

struct InstanceDescriptor {
  const ChainedStruct* next = nullptr;
  // Held by value, as a request. The same struct is an output when passed to
  // `wgpuGetInstanceCapabilities`.
  InstanceCapabilities capabilities;
};

struct RequestAdapterOptions {
  const ChainedStruct* next = nullptr;
  std::uint32_t feature_level = 0;
  std::uint32_t power_preference = 0;
  Bool force_fallback_adapter = 0;
  std::uint32_t backend_type = 0;
  // Null places no demand on presenting to a window, which compute work does not need.
  void* compatible_surface = nullptr;
};

// Chained into the adapter options: the EGL entry point finder and the
// display the OpenGL ES back end makes its contexts on.
struct RequestAdapterOptionsGetGLProc {
  ChainedStruct chain;
  // Has the same type as `EglProcs::get_proc_address`, so that pointer can be stored here without
  // a cast.
  void* (*get_proc)(const char* name) = nullptr;
  void* display = nullptr;
};

// The callback-info structs that carry a callback mode.
template <class Callback>
struct CallbackInfo {
  const ChainedStruct* next = nullptr;
  // The default 0 is none of the `callback_mode` values, so a mode must be chosen for each
  // request.
  std::uint32_t mode = 0;
  Callback callback = nullptr;
  // Both pointers come back unchanged as the callback's last arguments. The library does not look
  // into them, so the caller keeps their targets alive until the callback has run.
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

// The device's uncaptured-error callback info has no mode.
template <class Callback>
struct ModelessCallbackInfo {
  const ChainedStruct* next = nullptr;
  Callback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

using RequestAdapterCallback = void (*)(std::uint32_t status, Adapter adapter, StringView message, void* userdata1,
                                        void* userdata2);
using RequestDeviceCallback = void (*)(std::uint32_t status, Device device, StringView message, void* userdata1,
                                       void* userdata2);
using DeviceLostCallback = void (*)(const Device* device, std::uint32_t reason, StringView message,
                                    void* userdata1, void* userdata2);
using UncapturedErrorCallback = void (*)(const Device* device, std::uint32_t type, StringView message,
                                         void* userdata1, void* userdata2);
using PopErrorScopeCallback = void (*)(std::uint32_t status, std::uint32_t type, StringView message,
                                       void* userdata1, void* userdata2);
using BufferMapCallback = void (*)(std::uint32_t status, StringView message, void* userdata1, void* userdata2);
using QueueWorkDoneCallback = void (*)(std::uint32_t status, StringView message, void* userdata1, void* userdata2);

// The strings belong to the library and are given back with `wgpuAdapterInfoFreeMembers`. Copy
// what is needed before that call, since views taken from the members dangle afterwards.
struct AdapterInfo {
  ChainedStruct* next = nullptr;
  StringView vendor;
  StringView architecture;
  StringView device;
  StringView description;
  std::uint32_t backend_type = 0;
  std::uint32_t adapter_type = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t subgroup_min_size = 0;
  std::uint32_t subgroup_max_size = 0;
};

// Goes both ways: the library fills it for an adapter or a device, and a `DeviceDescriptor` points
// at one to ask for limits. Asking for more than the adapter reported makes the device request
// fail.
struct Limits {
  ChainedStruct* next = nullptr;
  std::uint32_t max_texture_dimension_1d = 0;
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_dimension_3d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_bind_groups_plus_vertex_buffers = 0;
  std::uint32_t max_bindings_per_bind_group = 0;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 0;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
  std::uint32_t max_sampled_textures_per_shader_stage = 0;
  std::uint32_t max_samplers_per_shader_stage = 0;
  std::uint32_t max_storage_buffers_per_shader_stage = 0;
  std::uint32_t max_storage_textures_per_shader_stage = 0;
  std::uint32_t max_uniform_buffers_per_shader_stage = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  // The most one binding can cover, which may be less than `max_buffer_size`. A buffer larger than
  // this has to be bound in parts.
  std::uint64_t max_storage_buffer_binding_size = 0;
  // Offsets in a bind group must be multiples of this or of the storage value below. With an
  // alignment of 256, for instance, offset 512 is accepted and 300 is not.
  std::uint32_t min_uniform_buffer_offset_alignment = 0;
  std::uint32_t min_storage_buffer_offset_alignment = 0;
  std::uint32_t max_vertex_buffers = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_vertex_attributes = 0;
  std::uint32_t max_vertex_buffer_array_stride = 0;
  std::uint32_t max_inter_stage_shader_variables = 0;
  std::uint32_t max_color_attachments = 0;
  std::uint32_t max_color_attachment_bytes_per_sample = 0;
  std::uint32_t max_compute_workgroup_storage_size = 0;
  std::uint32_t max_compute_invocations_per_workgroup = 0;
  std::uint32_t max_compute_workgroup_size_x = 0;
  std::uint32_t max_compute_workgroup_size_y = 0;
  std::uint32_t max_compute_workgroup_size_z = 0;
  // Applies to each of the three dispatch counts separately, so work that exceeds it in x can be
  // spread over y and z.
  std::uint32_t max_compute_workgroups_per_dimension = 0;
  std::uint32_t max_immediate_size = 0;
};

struct QueueDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
};

struct DeviceDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t required_feature_count = 0;
  const std::uint32_t* required_features = nullptr;
  // Null asks for the default limits, not for the best the adapter has. Larger buffers or bindings
  // have to be requested here.
  const Limits* required_limits = nullptr;
  QueueDescriptor default_queue;
  // Both callbacks are fixed when the device is made and can fire much later than the request, so
  // their user data must live as long as the device can report.
  CallbackInfo<DeviceLostCallback> device_lost;
  ModelessCallbackInfo<UncapturedErrorCallback> uncaptured_error;
};

struct BufferDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  Flags usage = 0;
  std::uint64_t size = 0;
  // When nonzero, the buffer starts out mapped and can be filled through
  // `wgpuBufferGetMappedRange`; it must be unmapped before submitted work uses it.
  Bool mapped_at_creation = 0;
};

// Carries the shader text. `wgpuDeviceCreateShaderModule` takes a `LabelledDescriptor`, which has
// no room for code, so its `next` must point at `chain` here, with `s_type` set to
// `stype::ShaderSourceWGSL`.
struct ShaderSourceWGSL {
  ChainedStruct chain;
  StringView code;
};

// Also the command-encoder and command-buffer descriptors.
struct LabelledDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
};

struct BufferBindingLayout {
  const ChainedStruct* next = nullptr;
  std::uint32_t type = 0;
  // When nonzero, the offset comes with each `wgpuComputePassEncoderSetBindGroup` call, through
  // its last two arguments, and is added to the one in the bind group.
  Bool has_dynamic_offset = 0;
  std::uint64_t min_binding_size = 0;
};

// The sampler, texture and storage-texture members of a layout entry; all
// zero means "not used".
struct UnusedBindingLayout {
  const ChainedStruct* next = nullptr;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

struct BindGroupLayoutEntry {
  const ChainedStruct* next = nullptr;
  // The number in the shader's `@binding(...)`, not the position in the array. The
  // `BindGroupEntry` for this slot repeats it.
  std::uint32_t binding = 0;
  Flags visibility = 0;
  std::uint32_t binding_array_size = 0;
  BufferBindingLayout buffer;
  struct {
    const ChainedStruct* next = nullptr;
    std::uint32_t type = 0;
  } sampler;
  UnusedBindingLayout texture;
  UnusedBindingLayout storage_texture;
};

struct BindGroupLayoutDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t entry_count = 0;
  const BindGroupLayoutEntry* entries = nullptr;
};

struct PipelineLayoutDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  std::size_t bind_group_layout_count = 0;
  // The position in this array is the group number: element 1 serves `@group(1)` in the shader and
  // is bound with group index 1.
  const BindGroupLayout* bind_group_layouts = nullptr;
  std::uint32_t immediate_size = 0;
};

// The value of one pipeline-overridable constant ("override NAME: T = ...;"),
// given as a double whatever its type (booleans 0 or 1).
struct ConstantEntry {
  const ChainedStruct* next = nullptr;
  // The name of the constant in the shader, or its number as text if it was declared with an
  // `@id`.
  StringView key;
  double value = 0.0;
};

struct ComputeState {
  const ChainedStruct* next = nullptr;
  ShaderModule module = nullptr;
  StringView entry_point;
  std::size_t constant_count = 0;
  const ConstantEntry* constants = nullptr;
};

struct ComputePipelineDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  PipelineLayout layout = nullptr;
  ComputeState compute;
};

struct BindGroupEntry {
  const ChainedStruct* next = nullptr;
  std::uint32_t binding = 0;
  Buffer buffer = nullptr;
  std::uint64_t offset = 0;
  // Unlike most members this does not default to zero: the binding then reaches from `offset` to
  // the end of the buffer.
  std::uint64_t size = WHOLE_SIZE;
  void* sampler = nullptr;
  void* texture_view = nullptr;
};

struct BindGroupDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  BindGroupLayout layout = nullptr;
  std::size_t entry_count = 0;
  const BindGroupEntry* entries = nullptr;
};

struct ComputePassDescriptor {
  const ChainedStruct* next = nullptr;
  StringView label;
  // Null means that no times are recorded for the pass.
  const void* timestamp_writes = nullptr;
};

// ---------------------------------------------------------------------------
// The layouts of this revision (x86-64).

static_assert(sizeof(void*) == 8, "the declarations are those of a 64-bit library");
// The member functions are not virtual and take no room, so the struct stays two plain words that
// can be passed by value to C functions.
static_assert(sizeof(StringView) == 16 && offsetof(StringView, length) == 8);
// 8 + 4 bytes, padded to 16 for the pointer's alignment. A member that follows a chain header
// therefore starts at offset 16.
static_assert(sizeof(ChainedStruct) == 16 && offsetof(ChainedStruct, s_type) == 8);
static_assert(sizeof(FutureWaitInfo) == 16 && offsetof(FutureWaitInfo, completed) == 8);
static_assert(sizeof(InstanceCapabilities) == 24);
static_assert(sizeof(InstanceDescriptor) == 32 && offsetof(InstanceDescriptor, capabilities) == 8);
static_assert(sizeof(RequestAdapterOptions) == 32 && offsetof(RequestAdapterOptions, feature_level) == 8 &&
              offsetof(RequestAdapterOptions, power_preference) == 12 &&
              offsetof(RequestAdapterOptions, force_fallback_adapter) == 16 &&
              offsetof(RequestAdapterOptions, backend_type) == 20 &&
              offsetof(RequestAdapterOptions, compatible_surface) == 24);
static_assert(sizeof(RequestAdapterOptionsGetGLProc) == 32 && offsetof(RequestAdapterOptionsGetGLProc, get_proc) == 16 &&
              offsetof(RequestAdapterOptionsGetGLProc, display) == 24);
// One callback type stands for the rest, since function pointers all have the same size here. The
// mode at 8 takes four bytes and four of padding, which puts the callback at 16.
static_assert(sizeof(CallbackInfo<BufferMapCallback>) == 40 && offsetof(CallbackInfo<BufferMapCallback>, mode) == 8 &&
              offsetof(CallbackInfo<BufferMapCallback>, callback) == 16 &&
              offsetof(CallbackInfo<BufferMapCallback>, userdata1) == 24 &&
              offsetof(CallbackInfo<BufferMapCallback>, userdata2) == 32);
// Without a mode there are 4 pointers of 8 bytes, 32 in total. Using the other template in its
// place would shift the callback from 8 to 16.
static_assert(sizeof(ModelessCallbackInfo<UncapturedErrorCallback>) == 32 &&
              offsetof(ModelessCallbackInfo<UncapturedErrorCallback>, callback) == 8);
// Four string views of 16 bytes fill 8 to 72, then six 32-bit numbers end at 96 without padding.
static_assert(sizeof(AdapterInfo) == 96 && offsetof(AdapterInfo, vendor) == 8 &&
              offsetof(AdapterInfo, architecture) == 24 && offsetof(AdapterInfo, device) == 40 &&
              offsetof(AdapterInfo, description) == 56 && offsetof(AdapterInfo, backend_type) == 72 &&
              offsetof(AdapterInfo, adapter_type) == 76 && offsetof(AdapterInfo, vendor_id) == 80 &&
              offsetof(AdapterInfo, device_id) == 84 && offsetof(AdapterInfo, subgroup_max_size) == 92);
// Fourteen 32-bit limits run from 8 to 64, where the first 64-bit one starts. The lone
// `max_vertex_buffers` at 88 is followed by four bytes of padding, so that `max_buffer_size` falls
// on 96.
static_assert(sizeof(Limits) == 152 && offsetof(Limits, max_texture_dimension_1d) == 8 &&
              offsetof(Limits, max_uniform_buffers_per_shader_stage) == 60 &&
              offsetof(Limits, max_uniform_buffer_binding_size) == 64 &&
              offsetof(Limits, max_storage_buffer_binding_size) == 72 &&
              offsetof(Limits, min_uniform_buffer_offset_alignment) == 80 &&
              offsetof(Limits, min_storage_buffer_offset_alignment) == 84 &&
              offsetof(Limits, max_vertex_buffers) == 88 && offsetof(Limits, max_buffer_size) == 96 &&
              offsetof(Limits, max_vertex_attributes) == 104 &&
              offsetof(Limits, max_compute_invocations_per_workgroup) == 128 &&
              offsetof(Limits, max_compute_workgroup_size_x) == 132 &&
              offsetof(Limits, max_compute_workgroups_per_dimension) == 144 &&
              offsetof(Limits, max_immediate_size) == 148);
// `default_queue` has no assertion of its own, but its size is held here: it starts at 48 and the
// next member at 72, which leaves 24 bytes.
static_assert(sizeof(DeviceDescriptor) == 144 && offsetof(DeviceDescriptor, label) == 8 &&
              offsetof(DeviceDescriptor, required_feature_count) == 24 &&
              offsetof(DeviceDescriptor, required_features) == 32 &&
              offsetof(DeviceDescriptor, required_limits) == 40 && offsetof(DeviceDescriptor, default_queue) == 48 &&
              offsetof(DeviceDescriptor, device_lost) == 72 && offsetof(DeviceDescriptor, uncaptured_error) == 112);
static_assert(sizeof(BufferDescriptor) == 48 && offsetof(BufferDescriptor, usage) == 24 &&
              offsetof(BufferDescriptor, size) == 32 && offsetof(BufferDescriptor, mapped_at_creation) == 40);
static_assert(sizeof(ShaderSourceWGSL) == 32 && offsetof(ShaderSourceWGSL, code) == 16);
static_assert(sizeof(LabelledDescriptor) == 24);
static_assert(sizeof(BufferBindingLayout) == 24);
// The unused members still count: the sampler takes 16 bytes and each texture member 24, so 56 +
// 16 + 24 + 24 = 120. Entries are passed as an array, so a wrong total would misplace each one
// after the first.
static_assert(sizeof(BindGroupLayoutEntry) == 120 && offsetof(BindGroupLayoutEntry, binding) == 8 &&
              offsetof(BindGroupLayoutEntry, visibility) == 16 &&
              offsetof(BindGroupLayoutEntry, binding_array_size) == 24 && offsetof(BindGroupLayoutEntry, buffer) == 32 &&
              offsetof(BindGroupLayoutEntry, sampler) == 56 && offsetof(BindGroupLayoutEntry, texture) == 72 &&
              offsetof(BindGroupLayoutEntry, storage_texture) == 96);
static_assert(sizeof(BindGroupLayoutDescriptor) == 40 && offsetof(BindGroupLayoutDescriptor, entries) == 32);
static_assert(sizeof(PipelineLayoutDescriptor) == 48 &&
              offsetof(PipelineLayoutDescriptor, bind_group_layouts) == 32 &&
              offsetof(PipelineLayoutDescriptor, immediate_size) == 40);
static_assert(sizeof(ConstantEntry) == 32 && offsetof(ConstantEntry, key) == 8 && offsetof(ConstantEntry, value) == 24);
// The compute state is embedded, not pointed at, so its inner offsets are added to 32: the module
// at 32 + 8 = 40, the constants at 32 + 40 = 72.
static_assert(sizeof(ComputePipelineDescriptor) == 80 && offsetof(ComputePipelineDescriptor, layout) == 24 &&
              offsetof(ComputePipelineDescriptor, compute) == 32 &&
              offsetof(ComputePipelineDescriptor, compute) + offsetof(ComputeState, module) == 40 &&
              offsetof(ComputePipelineDescriptor, compute) + offsetof(ComputeState, entry_point) == 48 &&
              offsetof(ComputePipelineDescriptor, compute) + offsetof(ComputeState, constant_count) == 64 &&
              offsetof(ComputePipelineDescriptor, compute) + offsetof(ComputeState, constants) == 72);
// Also an array element. The 32-bit binding at 8 is padded so that the buffer handle starts at 16.
static_assert(sizeof(BindGroupEntry) == 56 && offsetof(BindGroupEntry, binding) == 8 &&
              offsetof(BindGroupEntry, buffer) == 16 && offsetof(BindGroupEntry, offset) == 24 &&
              offsetof(BindGroupEntry, size) == 32 && offsetof(BindGroupEntry, sampler) == 40 &&
              offsetof(BindGroupEntry, texture_view) == 48);
static_assert(sizeof(BindGroupDescriptor) == 48 && offsetof(BindGroupDescriptor, layout) == 24 &&
              offsetof(BindGroupDescriptor, entry_count) == 32 && offsetof(BindGroupDescriptor, entries) == 40);
static_assert(sizeof(ComputePassDescriptor) == 32);

}  // namespace mavrel::compute::pool_gpu::device::wgpu
