#pragma once
// The native HSV Pad: a Pad of an "HSV" image whose box is as wide as the
// image (a multiple of 4 pixels), so that the image keeps its size and is
// only placed at a vertical offset; its stored bytes are copied as they are
// and the other rows take the fill colour.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"

namespace mavrel::compute::pool_gpu {

struct NativePadHsvPlan {
  std::uint64_t source_bytes = 0;
  std::uint64_t source_transfer = 0;
  std::uint32_t output_transfer = 0;
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t output_words = 0;  // the capacity asked of the working set
  std::uint32_t box_width = 0;
  std::uint32_t box_height = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t fill = 0;  // packed R | G << 8 | B << 16 | A << 24
};

std::optional<NativePadHsvPlan> admit_native_pad_hsv(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                     ModeName mode, std::uint32_t max_workgroups,
                                                     std::uint64_t max_storage_binding, std::uint64_t max_buffer);

// The padded ImageRgb8 (still "HSV"). Errors: "GPU native HSV Pad requires
// ImageRgb8 storage", "GPU native HSV Pad layout exceeds its checked
// buffers", those of upload_native_channel_bytes and the shared steps.
CoreResult<raster::DynamicImage> gpu_native_pad_hsv(GpuContext& ctx, const raster::DynamicImage& image,
                                                    const NativePadHsvPlan& plan, GpuWorkingBuffers& set);

NativeAttempt try_native_pad_hsv(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                 ModeName mode);

}  // namespace mavrel::compute::pool_gpu
