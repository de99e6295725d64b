#pragma once
// Plain values shared by the GPU back end's host-side planning code: the
// optional mode name every check takes, the device limits (passed by value,
// so that every limit check runs without a device), workgroup grids and the
// transport mode codes with which a batch step describes its pixels.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mavrel::compute::pool_gpu {

// The image's mode name when it has one ("L", "RGBX", "I;16B", ...).
using ModeName = std::optional<std::string_view>;

// What the device allows, read from the adapter once by the device layer.
struct GpuDeviceLimits {
  std::uint32_t max_workgroups_per_dimension = 65535;
  std::uint64_t max_storage_binding_size = 134'217'728;
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint32_t min_uniform_offset_alignment = 256;
  std::uint32_t min_storage_offset_alignment = 256;
};

// The x and y workgroup counts of one dispatch; z is always 1.
struct WorkgroupGrid {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  friend bool operator==(const WorkgroupGrid&, const WorkgroupGrid&) = default;
};

// The u32 with which a batch step and its parameter block describe the
// pixels they read.
namespace transport {
inline constexpr std::uint32_t L = 0;     // also "1" and "P"
inline constexpr std::uint32_t LA = 1;    // also "PA"
inline constexpr std::uint32_t RGB = 2;   // also "HSV" and "YCbCr"
inline constexpr std::uint32_t RGBA = 3;
inline constexpr std::uint32_t CMYK = 4;
inline constexpr std::uint32_t I16 = 5;   // the "I;16" family
inline constexpr std::uint32_t RGBX = 6;
inline constexpr std::uint32_t I = 7;
inline constexpr std::uint32_t F = 8;
}  // namespace transport

// The largest image any batch of the general path handles (2^24 pixels).
inline constexpr std::uint64_t GPU_BATCH_MAX_PIXELS = 16'777'216;

}  // namespace mavrel::compute::pool_gpu
