#pragma once
// The native transpose kernel: the seven axis operations (two flips, three
// rotations, transpose, transverse) of packed RGB images, never widened
// (a tiled program for wide axis-swapping outputs, a plain one otherwise),
// and of RGBA images through the general Transpose program.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"

namespace mavrel::compute::pool_gpu {

struct PackedRgbTransferPlan {
  std::uint64_t bytes = 0;     // 3 x pixels
  std::uint32_t transfer = 0;  // bytes rounded up to a multiple of 4
  std::uint32_t groups = 0;    // ceil(pixels / 512)
};

std::optional<PackedRgbTransferPlan> plan_packed_rgb_transfer(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max_workgroups);

// One Transpose of an ImageRgba8 of mode none or "RGBA", on a device whose
// primary buffers the host maps.
bool admit_native_rgba_transpose(std::span<const ImageOp> ops, raster::DynamicTag tag, ModeName mode,
                                 bool mapped_primary_buffers);

// `op` must be a Transpose; `rgb_plan` is given for an ImageRgb8 image and
// absent for an ImageRgba8 one. Errors: see the kernel's messages ("GPU
// native dispatch requires one transpose", "GPU native transpose ...", "GPU
// packed RGB ...", "GPU mapped transpose upload ...") and those of the
// shared steps.
CoreResult<raster::DynamicImage> gpu_native_transpose(GpuContext& ctx, const ImageOp& op,
                                                      const raster::DynamicImage& image,
                                                      const std::optional<PackedRgbTransferPlan>& rgb_plan,
                                                      GpuWorkingBuffers& set, bool mapped_input);

// Writes the source through the working set's host-mapped input.
CoreResult<void> upload_mapped_input(GpuContext& ctx, std::span<const std::uint8_t> source, std::uint64_t expected,
                                     std::uint64_t transfer, GpuWorkingBuffers& set);
// Writes packed RGB bytes into the primary input buffer.
CoreResult<void> upload_packed_rgb_bytes(GpuWorkingBuffers& set, GpuContext& ctx, std::span<const std::uint8_t> source,
                                         std::uint64_t expected, std::uint64_t transfer);

CoreError gpu_err_packed_rgb_flip_too_large();    // "GPU packed RGB Flip is too large"
CoreError gpu_err_packed_rgb_mirror_too_large();  // "GPU packed RGB mirror is too large"

// A single Flip of RGB or RGBA (method 1), Mirror of RGB (method 0),
// Transpose of RGB or HSV, or Transpose of RGBA on a mapping device.
NativeAttempt try_native_transpose(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode);

}  // namespace mavrel::compute::pool_gpu
