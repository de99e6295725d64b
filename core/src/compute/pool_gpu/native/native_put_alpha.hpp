#pragma once
// The native PutAlpha and PutAlphaData kernels: an RGB image and an "L"
// mask become RGBA, an RGBA image's alpha is replaced by a mask, an RGB
// image gets a constant alpha; one 16 x 16 dispatch each, the RGB samples
// and the mask in their stored byte layout.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"

namespace mavrel::compute::pool_gpu {

struct NativePutAlphaPlan {
  std::uint64_t source_bytes = 0;
  std::uint64_t source_transfer = 0;
  std::uint64_t mask_bytes = 0;     // 0 for PutAlpha
  std::uint64_t mask_transfer = 0;  // 0 for PutAlpha
  std::uint64_t output_bytes = 0;
  std::uint64_t output_transfer = 0;
  std::uint32_t groups_x = 0;
  std::uint32_t groups_y = 0;
};

std::optional<NativePutAlphaPlan> plan_native_putalpha_data_rgb(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t max_workgroups,
                                                                std::uint32_t max_storage_binding,
                                                                std::uint64_t max_buffer);
std::optional<NativePutAlphaPlan> plan_native_putalpha_rgb(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t max_workgroups,
                                                           std::uint32_t max_storage_binding, std::uint64_t max_buffer);

// The RGB PutAlphaData kernel over a plan; returns an ImageRgba8. Errors
// "GPU native RGB PutAlphaData ..." and those of the shared steps.
CoreResult<raster::DynamicImage> gpu_native_putalpha_data_rgb(GpuContext& ctx, const raster::DynamicImage& image,
                                                              const raster::DynamicImage& mask,
                                                              const NativePutAlphaPlan& plan, GpuWorkingBuffers& set);

CoreError gpu_err_native_rgb_putalpha_data_too_large();
CoreError gpu_err_native_rgba_putalpha_data_too_large();
CoreError gpu_err_native_rgb_putalpha_too_large();

NativeAttempt try_native_putalpha_data_rgb(GpuContext& ctx, std::span<const ImageOp> ops,
                                           const raster::DynamicImage& image, ModeName mode);
NativeAttempt try_native_putalpha_data_rgba(GpuContext& ctx, std::span<const ImageOp> ops,
                                            const raster::DynamicImage& image, ModeName mode);
NativeAttempt try_native_putalpha_rgb(GpuContext& ctx, std::span<const ImageOp> ops,
                                      const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
