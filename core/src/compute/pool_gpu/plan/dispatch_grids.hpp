#pragma once
// Dispatch grids and limits: the workgroup grid of each packed or native
// program, checked against what the WGSL programs can index (32-bit word
// and invocation indices) and what the device allows (its maximum number of
// workgroups per dimension, passed as a value), and the small admission
// checks with which the batch driver sizes its native Pad, RGB Merge and RGB
// Crop kernels.
//
// Every limit check computes in 64 bits and fails with a ValueError; the
// checks run in the order listed, so an image that breaks two limits
// reports the first. The admission checks never fail: they answer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// Packed L: four samples per word, 256 invocations a workgroup, one
// dimension. "GPU packed-luma dimensions exceed shader indexing limits" for
// 0 pixels or more than 2^32 − 1 words, "GPU adapter reports no compute
// workgroups per dimension", "GPU packed-luma dispatch exceeds adapter
// workgroup limits".
CoreResult<WorkgroupGrid> packed_luma_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups);

// Packed LA: two pixels per word ("GPU packed-LA ..." texts).
CoreResult<WorkgroupGrid> packed_la_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups);

// A packed-L resize pass: 16 × 16 over (words per row, rows) ("GPU packed-L
// resize ..." texts).
CoreResult<WorkgroupGrid> packed_l_resize_dispatch(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_workgroups);

// 64-invocation workgroups, four pixels an invocation, a near-square grid
// ("GPU channel extraction ..." texts).
CoreResult<WorkgroupGrid> check_channel_extraction_limits(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t max_workgroups);

// The native Sharpness pass: a row-tiled grid when the width is a multiple
// of 4 and it fits, else a near-square one ("GPU Sharpness ..." texts).
struct SharpnessGrid {
  WorkgroupGrid grid;
  bool row_tiled = false;
};
CoreResult<SharpnessGrid> sharpness_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups);

// 16 × 16 over the pixels, clamped to the maximum (the blur programs stride
// over the image); fails only for a device without workgroups.
CoreResult<WorkgroupGrid> grid16_dispatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups);

// Whether a Pad's packed-L resize passes and output dispatch fit.
bool gpu_pad_fits_limits(const ImageOp& op, std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups);
// Whether a Pad's packed-LA output dispatch fits.
bool gpu_pad_la_fits_limits(const ImageOp& op, std::uint32_t width, std::uint32_t height,
                            std::uint32_t max_workgroups);

// The three band images of a native RGB Merge: one Merge into "RGB" of three
// "L" bands of the size of an 8-bit L source (mode absent or "L").
std::optional<std::vector<image::CoreImage>> admit_native_rgb_merge(std::span<const ImageOp> ops,
                                                                    const raster::DynamicImage& source, ModeName mode);

// The plan of a native RGB Crop.
struct NativeCropPlan {
  std::uint64_t in_bytes = 0;
  std::uint64_t out_bytes = 0;
  std::uint64_t in_bytes_rounded = 0;
  std::uint64_t out_bytes_rounded = 0;
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
  std::uint32_t out_words = 0;
  std::uint32_t pixel_groups = 0;  // ceil(crop pixels / 4)
  std::uint32_t words = 0;         // the larger of the input and output words
  std::uint32_t workgroups = 0;
  friend bool operator==(const NativeCropPlan&, const NativeCropPlan&) = default;
};
std::optional<NativeCropPlan> plan_native_crop_rgb(std::uint32_t width, std::uint32_t height, std::uint32_t left,
                                                   std::uint32_t top, std::uint32_t right, std::uint32_t bottom,
                                                   std::uint32_t max_workgroups, std::uint64_t limit_a,
                                                   std::uint64_t limit_b);

}  // namespace mavrel::compute::pool_gpu
