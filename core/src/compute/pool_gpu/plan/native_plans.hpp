#pragma once
// Native layout plans and admission predicates: for the packed layouts, how
// many bytes every transfer takes, how many workgroups every dispatch needs
// in each dimension and how large a working set must be, and the yes-or-no
// tests for the single operations that run in a native layout. Pure
// functions of sizes, records and the device limits (passed as values);
// only batch_working_capacity reports errors.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// How a packed dispatch is laid out.
enum class PackedShape : std::uint8_t { Flattened = 0, RowGrid = 1, Refused = 2 };

// Packed three-byte RGB (and the native Transform plans of 2 or 3 bytes).
struct PackedDispatchPlan {
  std::uint32_t transfer_bytes = 0;  // 3 × pixels (or bytes) rounded up to a multiple of 4
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t words = 0;
  PackedShape shape = PackedShape::Refused;
  friend bool operator==(const PackedDispatchPlan&, const PackedDispatchPlan&) = default;
};

// `capacity_words` bounds every transfer at 4 × capacity bytes.
PackedDispatchPlan plan_packed_dispatch_sizes(std::uint32_t width, std::uint32_t height, std::uint32_t max_workgroups,
                                              std::uint64_t max_storage_binding, std::uint64_t max_buffer,
                                              std::uint64_t capacity_words);

// Packed L: four pixels per word, 256 invocations a workgroup.
struct PackedLumaDispatch {
  std::uint64_t bytes = 0;  // pixels rounded up to a multiple of 4
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  std::uint32_t grid_width = 0;  // 16 × workgroups in x
  std::uint64_t groups = 0;      // ceil(pixels / 4)
  friend bool operator==(const PackedLumaDispatch&, const PackedLumaDispatch&) = default;
};
std::optional<PackedLumaDispatch> plan_packed_luma_dispatch(std::uint64_t pixels, std::uint32_t max_workgroups);

// The packed-L plan of one affine nearest Transform: its output transfer and
// the packed-L dispatch of its output.
struct NativeTransformLPlan {
  std::uint64_t bytes = 0;
  PackedLumaDispatch dispatch;
};
std::optional<NativeTransformLPlan> plan_native_transform_l(std::span<const ImageOp> ops, std::uint32_t max_workgroups,
                                                            std::uint64_t max_storage_binding, std::uint64_t max_buffer,
                                                            std::uint64_t capacity_words);

// The same for 2 (LA) or 3 (RGB) bytes per pixel.
PackedDispatchPlan plan_native_transform(std::span<const ImageOp> ops, std::uint32_t bytes_per_pixel,
                                         std::uint32_t max_workgroups, std::uint64_t max_storage_binding,
                                         std::uint64_t max_buffer, std::uint64_t capacity_words);

// The packed L or LA resize of one Resize.
struct PackedResizePlan {
  std::uint32_t row_words = 0;
  std::uint64_t intermediate_bytes = 0;
  std::uint64_t output_bytes = 0;
  WorkgroupGrid horizontal;
  WorkgroupGrid vertical;
};
std::optional<PackedResizePlan> plan_packed_resize(std::span<const ImageOp> ops, bool permitted, std::uint32_t channels,
                                                   ModeName mode, std::uint32_t source_height,
                                                   std::uint32_t max_workgroups, std::uint64_t max_storage_binding,
                                                   std::uint64_t max_buffer, std::uint64_t capacity_words);

// false for "1" and the "I;16" modes, true for every other mode and none.
bool mode_not_bilevel_or_i16(ModeName mode);

// The pixel capacity a batch's working set needs: the largest image of the
// batch (input, auxiliary images, every output, resize intermediates, PutData
// payloads). Errors: InternalError "GPU operation and auxiliary-image counts
// differ", the DimensionErrors of the image model, ValueError "GPU operation
// '<name>' has no safe output dimensions", ValueError "GPU batch requires
// {n} pixels; supported capacity is 16777216".
CoreResult<std::uint64_t> batch_working_capacity(std::span<const ImageOp> ops, std::uint32_t width,
                                                 std::uint32_t height, std::span<const GpuAuxInputs> aux,
                                                 ModeName mode);

// Whether some step of the chain needs more 16 × 16 workgroups per dimension
// than the device has (a zero size or limit counts as exceeding).
bool check_op_chain_workgroup_limits(std::span<const ImageOp> ops, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t max_workgroups, ModeName mode, bool single_pad);

// One Sharpness on "L" / "LA" / "RGB" (or the PutPixel-then-Sharpness pair
// on "LA"), one Reduce on "RGB", tightly packed.
bool admit_native_sharpness_l(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);
bool admit_native_sharpness_la(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);
bool admit_native_sharpness_rgb(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);
bool admit_native_reduce_rgb(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
