#pragma once
// Batch dimension checks of the preflight: can the shaders index the batch's
// input and every intermediate image, do its coefficient tables and work fit
// the batch path, and do the auxiliary inputs of every operation have the
// layouts and sizes the operation reads? Every image of a batch has two
// non-zero sides and at most 16,777,216 pixels; a table must pass its shader
// checks; one operation's work estimate is at most 2^31.
//
// All are predicates: an error a service raises inside them counts as
// unsafe (or as not fitting) and is dropped.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// The storage code of a storage variant (ImageLuma8 0, ImageLumaA8 1,
// ImageRgb8 2, ImageRgba8 3, ImageLuma16 5, ImageLumaA16 6, ImageRgb16 7,
// ImageRgba16 8, ImageRgb32F 9, ImageRgba32F 10).
std::uint32_t storage_code(raster::DynamicTag tag);

// "unsafe primary image dimensions" when true.
bool primary_dimensions_unsafe(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// "unsafe or incomplete image dimensions" when true (also when the list
// length differs from the operation count).
bool aux_dimensions_unsafe(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                           std::span<const GpuAuxInputs> aux, ModeName mode);

// For an empty input whose operations all take a second image: whether
// those inputs are complete and consistent (the driver then returns a copy).
bool empty_image_inputs_valid(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                              std::span<const GpuAuxInputs> aux);

// The auxiliary images' sizes against what the operation reads at the
// running size.
bool aux_sizes_fit_op(const ImageOp& op, const std::optional<AuxImageInfo>& second,
                      const std::optional<AuxImageInfo>& mask, std::uint32_t width, std::uint32_t height);

// Their storages against the running storage code `t` (and the mode name).
bool aux_layouts_fit_op(const ImageOp& op, std::uint32_t t, const std::optional<AuxImageInfo>& second,
                        const std::optional<AuxImageInfo>& mask, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
