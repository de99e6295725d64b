#pragma once
// GPU parameter admission: whether an operation's numeric parameters lie
// inside what the shaders reproduce exactly (32-bit integers and single
// precision against the records' doubles and unbounded integers), whether
// the operation has a registered shader, and the single-operation native
// recognisers with which the batch driver admits a packed native path.
//
// Every test is a pure function of the record (the recognisers also of the
// image) and answers instead of failing; the only errors are the registry's
// own initialisation error and the batch's parameter ValueError.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// Whether the operation's parameters can be encoded for the shaders (kinds
// without a rule pass): bounded factors, radii and window sizes, values that
// are finite in double and in single precision, exact milli-factors for
// Brightness and Sharpness, a bounded Transform.
bool gpu_op_parameters_valid(const ImageOp& op);

// The stricter test of an operation run through its registered WGSL shader:
// plain Convert targets, ordered Colorize points, finite factors, a
// well-formed Color3DLut table, PutAlpha source codes below 7.
bool gpu_shader_parameters_valid(const ImageOp& op);

// The single-precision bound proof of a convolution kernel: an integral
// offset in the 32-bit range, a non-zero finite scale, finite quotients
// k_i / scale whose absolute sum S keeps |offset| + 255 × S + 0.5 within the
// single-precision range.
bool filter_kernel_float_bound(std::span<const float> kernel, float scale, float offset);

// The exact rational proof: some denominator g in 1..512 makes every
// quotient t_i / g with an integer t_i, and 2 × (255 × Σ|t_i| + |offset| × g)
// + g stays within 2,147,483,647.
bool filter_kernel_exact_rational(std::span<const float> kernel, float scale, float offset);

// The box radius that stands for a Gaussian blur of `radius`, truncated:
// none for a radius that is not finite or whose box radius is not finite or
// outside [0, 64]; 0 for a radius of 0.
std::optional<std::uint32_t> gaussian_effective_box_radius(float radius);

// True exactly for the kernel 1 2 1 / 2 4 2 / 1 2 1 with scale 16, offset 0.
bool is_binomial_3x3_kernel(std::span<const float> kernel, float scale, float offset);

// Whether a registered shader may run the operation: Merge to a mode the
// shaders do not produce ("1", "F", "I", "P", "LAB", the "I;16" modes) is
// refused, every kind but the convolutions must pass
// gpu_shader_parameters_valid, and the registry entry of its display name
// must name a WGSL file. The registry's initialisation error is returned.
CoreResult<bool> gpu_op_has_registered_shader(const ImageOp& op);

// Success, or ValueError "GPU operation '<name>' exceeds the bounded shader
// safety limits" for the first operation whose parameters fail (on an "I"
// image the convolutions also pass when the batch's I-mode filter proofs
// hold).
std::expected<void, CoreError> gpu_batch_parameter_error(std::span<const ImageOp> ops,
                                                         const raster::DynamicImage& image, ModeName mode);

// The native layout of a storage and mode: 1 packed luma, 2 packed luma with
// alpha, 3 packed RGB, 4 RGBA; none for any other pair.
std::optional<std::uint32_t> native_layout_for_mode(raster::DynamicTag tag, ModeName mode);

// Exactly one 3 × 3 median, maximum or minimum, a RankFilter(3, rank 1) or a
// RankFilter(9, any rank) on an ImageLuma8 "L" image (or without mode) of
// consistent dimensions.
bool packed_l_order_statistic_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                         ModeName mode);

// Exactly one filter that has a native form on ImageLumaA8 "LA" or ImageLuma8
// "L" (binomial 3 × 3, bounded 5 × 5, bounded Gaussian, BoxBlur 1, the 3 × 3
// rank filters), on consistent dimensions.
bool native_filter_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// A PutPixel (plain colour) followed by a Sharpness on an "LA" ImageLumaA8
// image whose pixel lies inside: the byte offset (y × width + x) × 2 and the
// 16-bit value luma | alpha << 8 of the put pixel.
std::optional<std::pair<std::uint64_t, std::uint16_t>> la_putpixel_then_sharpness_target(
    std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
