#pragma once
// Generated images: the 256 x 256 linear and radial gradients and the
// Mandelbrot set, as rasters written in whole 16-byte blocks (the gradients)
// or eight points per iteration step (the Mandelbrot set), and the step that
// turns a generated raster into an image of the requested mode.
//
// The kernels record their telemetry as the vector path of the innermost
// open operation entry while pipeline telemetry is on.
#include <array>
#include <cstdint>
#include <string_view>

#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::ops::generate {

// The radial gradient's value of every pixel, row by row:
// floor(sqrt(2 ((x - 128)^2 + (y - 128)^2))), capped at 255.
extern const std::array<std::uint8_t, 65536> RADIAL_GRADIENT_TABLE;

// 0 for "L" and "P", 1 for "1", 2 for "I", 3 for "F"; ValueError "image has
// wrong mode" for any other mode.
CoreResult<std::uint8_t> check_gradient_mode(std::string_view mode);

// Row y holds y in every pixel: a byte for "L" and "P", 0 in row 0 and 255
// below for "1", a little-endian 32-bit integer for "I" and float for "F"
// (ImageRgba8 storage). Other modes: NotImplementedError.
CoreResult<raster::DynamicImage> linear_gradient_l8(std::string_view mode);

// trunc(sqrt(((x - 128)^2 + (y - 128)^2) * 2)), capped at 255.
CoreResult<raster::DynamicImage> radial_gradient_l8();

// The value of one point c = (cr, ci) of the Mandelbrot image: 0 when it lies
// certainly inside (main cardioid or period-2 bulb, tolerance eps), when it is
// not a number, or when it has not escaped after `quality` steps; otherwise
// 255 k / quality (low 8 bits, formed in 64 bits) for the escape step k of
// z1 = c, z(k+1) = z(k)^2 + c with |z|^2 > 100.
std::uint8_t mandelbrot_point(double cr, double ci, std::int32_t quality, double eps);

// The Mandelbrot set over the window (x0, y0, x1, y1) of the complex plane:
// 0 inside, 255 k / quality (low 8 bits) for a point escaping at step k.
// Errors: NotImplementedError for a window of negative extent; the
// MAX_PIXELS DimensionError before any allocation.
CoreResult<raster::DynamicImage> mandelbrot_l8(std::uint32_t width, std::uint32_t height,
                                               const std::array<double, 4>& extent, std::int32_t quality);

// The image of a generated raster in `mode`: "1", "F", "I" keep the raster
// with the mode as name; "P" takes it (as 8-bit grey) as the indices of a
// palette image with an empty palette; any other mode a plain image.
image::CoreImage convert_generated_l8(raster::DynamicImage raster, std::string_view mode);

}  // namespace mavrel::ops::generate
