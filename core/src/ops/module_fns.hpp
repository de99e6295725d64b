#pragma once
// The image generators behind the module functions image_linear_gradient,
// image_radial_gradient and image_effect_mandelbrot. Each computes its image
// at once on the calling thread: with the vector generator of
// ops/generate.hpp when the SIMD back end is active (the Mandelbrot set only
// for images at least 8 pixels wide), otherwise with its own scalar code.
// Both give the same pixels. The GPU back end is never used, and the scalar
// code runs whatever the set of active back ends holds (even when it is
// empty).
//
// With pipeline telemetry on for the thread, the vector path records one
// operation entry ("LinearGradient", "RadialGradient", "EffectMandelbrot")
// and a pipeline record naming the SIMD back end; the scalar Mandelbrot path
// records its entry with the path "cpu" and a record naming the CPU; the
// scalar gradients record nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::ops::module_fns {

// A 256 x 256 image in `mode` ("1", "F", "I", "L" or "P") whose row y holds
// y ("1": 0 in row 0, 255 below). Errors: ValueError "image has wrong mode";
// InternalError "compute backend state mutex poisoned".
CoreResult<image::CoreImage> linear_gradient(std::string_view mode);

// A 256 x 256 image in `mode` whose pixel (x, y) holds
// floor(sqrt(2 ((x - 128)^2 + (y - 128)^2))) capped at 255 ("1": 255 where
// that is not 0). Errors as linear_gradient; only "L" asks the back ends.
CoreResult<image::CoreImage> radial_gradient(std::string_view mode);

// The Mandelbrot set over extent (x0, y0, x1, y1) as an "L" image of
// width x height: 0 inside, (255 k / quality) mod 256 for a point escaping
// (|z|^2 > 100) at step k. A zero width or height gives an empty "L" image
// before anything else is looked at. Errors: ValueError "unrecognized
// argument value" for quality < 2 or a negative extent width or height;
// the MAX_PIXELS DimensionError; the poisoned back-end lock (width >= 8).
// A coordinate that is not a number (a width or height of 1 divides by
// zero) never escapes: its pixel is 0 at once, without iterating.
CoreResult<image::CoreImage> effect_mandelbrot(std::uint32_t width, std::uint32_t height,
                                               const std::array<double, 4>& extent, std::int32_t quality);

// ---------------------------------------------------------------------------
// 3D colour lookup tables: the pieces of the color3dlut_* module functions
// that need no interpreter. A table is a flat list of size_r x size_g x
// size_b entries of `channels` values, r varying fastest, then g, then b.

// The size triple of numbers: each truncated toward zero to a signed 32-bit
// integer (saturating, NaN giving 0) and checked to lie in [2, 65], else
// ValueError "Size should be in [2, 65] range.".
CoreResult<std::array<std::int32_t, 3>> color3dlut_size(const std::array<double, 3>& values);

// ValueError "Size should be in [2, 65] range." unless every size lies in
// [2, 65]; then ValueError "Only 3 or 4 output channels are supported"
// unless channels is 3 or 4.
CoreResult<void> check_color3dlut_shape(const std::array<std::uint32_t, 3>& size, std::uint32_t channels);

// The normalised coordinate of grid index i on an axis of `size` points:
// i / (size - 1).
inline double color3dlut_coordinate(std::uint32_t i, std::uint32_t size) {
  return static_cast<double>(i) / static_cast<double>(size - 1);
}

// Writes `values` over table[position, position + width) by the rules of a
// Python slice assignment: both ends are clamped to the table's length, and
// values of another length than the slice shrink or grow the table.
void write_color3dlut_values(std::vector<double>& table, std::size_t position, std::size_t width,
                             std::span<const double> values);

// "<Color3DLUT from {table_type} size={r}x{g}x{b} channels={channels}"
// [" target_mode={target_mode}"] ">".
std::string color3dlut_repr(std::string_view table_type, const std::array<std::uint32_t, 3>& size,
                            std::uint32_t channels, std::optional<std::string_view> target_mode);

}  // namespace mavrel::ops::module_fns
