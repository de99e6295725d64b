#pragma once
// The native Flip (top to bottom) of images stored with one or two bytes
// per pixel: rows padded to whole words on the host, one dispatch copying
// every word to its mirrored row, the padding stripped on the way back.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"

namespace mavrel::compute::pool_gpu {

// 0 "1", 1 "L" (or none), 2 "P" on ImageLuma8; 3 "LA" (or none), 4 "PA" on
// ImageLumaA8; 5 "RGB" (or none) on ImageRgb8; 6 "RGBA" (or none) on
// ImageRgba8; 7 refused (also for anything but one Flip).
std::uint8_t admit_native_flip(std::span<const ImageOp> ops, raster::DynamicTag tag, ModeName mode);

struct NativeFlipPlan {
  std::uint64_t row_bytes = 0;       // R
  std::uint64_t transfer_bytes = 0;  // TB
  std::uint32_t words_per_row = 0;   // WR
  std::uint32_t total_words = 0;     // T
  std::uint32_t groups_x = 0;
  std::uint32_t groups_y = 0;
};

std::optional<NativeFlipPlan> plan_native_flip(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                                               std::uint32_t max_workgroups, std::uint64_t max_storage_binding,
                                               std::uint64_t max_buffer);

// The flipped image in image A's storage. Errors "GPU native Flip ..." and
// those of the shared steps.
CoreResult<raster::DynamicImage> gpu_native_flip(GpuContext& ctx, const raster::DynamicImage& image,
                                                 std::uint8_t flip_class, const NativeFlipPlan& plan,
                                                 GpuWorkingBuffers& set);

// Classes 0 to 4 (the RGB and RGBA classes go to try_native_transpose).
NativeAttempt try_native_flip_rows(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode);

}  // namespace mavrel::compute::pool_gpu
