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
#include <string_view>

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

}  // namespace mavrel::ops::module_fns
