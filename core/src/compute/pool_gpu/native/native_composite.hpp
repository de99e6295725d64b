#pragma once
// The native composite kernel: one CompositeModule of an 8-bit image, its
// second image and its mask, all in their stored byte layout, blended by
// one dispatch.
#include <cstdint>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {

struct NativeCompositeAdmission {
  bool admitted = false;
  std::uint32_t channels = 0;       // c: bytes per pixel of images A and B
  std::uint32_t mask_channels = 0;  // m: bytes per mask pixel
  std::uint32_t mask_channel = 0;   // k: the mask band within a mask pixel
};

NativeCompositeAdmission admit_native_composite(const raster::DynamicImage& a, ModeName mode,
                                                const image::CoreImage& b_operand, const raster::DynamicImage& b,
                                                const image::CoreImage& mask_operand,
                                                const raster::DynamicImage& mask, bool mask_alpha);

// Errors "GPU native composite ..." and those of the shared steps.
CoreResult<raster::DynamicImage> gpu_native_composite(GpuContext& ctx, const raster::DynamicImage& a,
                                                      const raster::DynamicImage& b, const raster::DynamicImage& mask,
                                                      std::uint32_t channels, std::uint32_t mask_channels,
                                                      std::uint32_t mask_channel, GpuWorkingBuffers& set);

CoreError gpu_err_native_composite_too_large();  // "GPU native composite is too large"

NativeAttempt try_native_composite(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                   const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
