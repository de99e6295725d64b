#pragma once
// Native RGB Crop and RGB Merge (their plans and admissions are in
// dispatch_grids.hpp, except the Merge plan): a crop of a packed RGB image without
// widening it, and three grey bands interleaved into packed RGB, four pixels
// (three words) per invocation, one dispatch each.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {

// The cropped ImageRgb8. Errors "GPU native RGB Crop ..." (storage variant
// mismatch, coordinate overflow, layout mismatch, exceeds adapter buffer
// limits, upload ..., source buffer is too large, readback length
// mismatch), CheckedDims, the pipeline cache's and the readback's.
CoreResult<raster::DynamicImage> gpu_native_crop_rgb(GpuContext& ctx, const raster::DynamicImage& source,
                                                     std::uint32_t left, std::uint32_t top,
                                                     const NativeCropPlan& plan, GpuWorkingBuffers& set);

struct NativeMergePlan {
  std::uint64_t band_bytes = 0;
  std::uint64_t auxiliary_bytes = 0;
  std::uint64_t rgb_bytes = 0;
  std::uint64_t band_transfer = 0;
  std::uint64_t auxiliary_transfer = 0;
  std::uint64_t output_transfer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels = 0;
  std::uint64_t output_words = 0;
  std::uint64_t pixel_groups = 0;
  std::uint32_t grid_width = 0;  // invocations in x
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint64_t working_words = 0;
};

std::optional<NativeMergePlan> plan_native_merge_rgb(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t max_workgroups, std::uint64_t max_storage_binding,
                                                     std::uint64_t max_buffer);

// The merged ImageRgb8 of the first band and bands[1], bands[2]. Errors
// "GPU native RGB Merge ..." and those of the shared steps.
CoreResult<raster::DynamicImage> gpu_native_merge_rgb(GpuContext& ctx, const raster::DynamicImage& first,
                                                      std::span<const image::CoreImage> bands, std::size_t band_count,
                                                      const NativeMergePlan& plan, GpuWorkingBuffers& set);

NativeAttempt try_native_crop_rgb(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                  ModeName mode);
NativeAttempt try_native_merge_rgb(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode);

}  // namespace mavrel::compute::pool_gpu
