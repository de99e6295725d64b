#pragma once
// Native-path and mode predicates: small pure tests over a batch (its
// operations in order), the source image and its optional mode name, with
// which the batch driver chooses between the general batch path, a native
// path, a host shortcut and the CPU. Where they check dimensions they do so
// as the image model does (non-zero sides, at most MAX_PIXELS) and answer
// false instead of reporting.
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// Whether some remaining pixel-sized chunk of `remaining` differs from
// `pixel` (a pixel of another length makes every chunk differ). The chunks
// examined are consumed from `remaining`.
bool any_pixel_differs(std::span<const std::uint8_t>& remaining, std::size_t chunk_size,
                       std::span<const std::uint8_t> pixel);

// One Grayscale of an ImageRgb8 "RGB" or "YCbCr" image (or without mode) of
// consistent dimensions.
bool native_grayscale_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// A "P" image merged with two "L" bands into "RGB": one Merge of mode code
// RGB and name "RGB" over three bands, the first of mode "P".
bool palette_merge_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// One Expand on a storage and mode that agree; the channel count when
// channels × width × height lies in 1..4,294,967,295.
std::optional<std::uint32_t> expand_byte_count_fits(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                    ModeName mode);

// Rank filters (within the parameter limits), Mirrors and finite "F"
// PutData over four-byte samples that are all finite.
bool f_order_statistic_batch(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// Convolutions (and "I" PutData) over four-byte samples whose integral
// offsets and kernels keep every "I" sum within single precision.
bool i_convolution_bound_batch(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// A bounded Filter3x3 followed by a nearest Resize to a non-zero size.
bool filter3x3_then_nearest_resize(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// Every operation only moves pixels (resizes, crops, flips, offsets, spread,
// Transform, PutData, Paste without mask).
bool relocation_only_batch(std::span<const ImageOp> ops);

// An ImageLuma16 batch the 16-bit transport runs: a proven resampling
// Resize, or only nearest resizes and relocations.
bool i16_op_set_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// An ImageLuma16 batch of exactly one plain Convert (to "L", "LA", "RGB" or
// "RGBA") among relocations.
bool i16_single_convert_batch(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// Either of the two, or a single Paste on ImageLuma16.
bool i16_batch_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// No operation that changes "CMYK" samples in a way the shaders do not
// reproduce on that transport (boxed resizes, rotations, conversions,
// blurs and rank filters, histogram operations, ...).
bool cmyk_safe_batch(std::span<const ImageOp> ops);

}  // namespace mavrel::compute::pool_gpu
