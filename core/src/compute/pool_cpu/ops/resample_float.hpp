#pragma once
// Resamplers for images whose pixels are one 32-bit sample held in the four
// bytes of an ImageRgba8 pixel (little-endian): IEEE single-precision floats
// for mode "F", two's-complement signed integers for mode "I". They compute in
// double precision and never pass through 8-bit samples; the result is always
// an ImageRgba8 whose bytes are the output samples.
//
// The evaluation order of every weighted sum is fixed (plain products and
// sums, or fused multiply-adds, as each pass states), because the CPU, SIMD
// and GPU back ends must agree bit for bit.
#include <cstdint>

#include "compute/op.hpp"
#include "compute/resample_coeffs.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_cpu {

// The weight function and support of the whole-image float and integer
// resizers: the fixed-point table's, except that Lanczos is the half-open
// variant (lanczos_filter_half_open).
ResampleKernel scalar_resample_kernel(ResampleFilter filter);

// Whole "F" image at w × h. A zero side gives an all-zero w × h image, the
// same size a copy, and a source whose samples are all one finite value
// (other than -0.0) that value everywhere. Errors: ValueError "F-mode resize
// requires four-byte sample storage" for a storage other than ImageRgba8, the
// pixel-limit DimensionError for an output or source beyond MAX_PIXELS,
// MemoryError, InternalError for a failed pool task.
CoreResult<raster::DynamicImage> resize_f(const raster::DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                          ResampleFilter filter);

// The source index an "I" Nearest resize reads for output index i of `out`
// (out > 0, in > 0): ((i + 0.5) × in) / out in double, recomputed per index,
// clamped to [0, in - 1].
std::uint32_t centre_index(std::uint32_t i, std::uint32_t in, std::uint32_t out);

// Whole "I" image at w × h; results rounded half away from zero and clamped to
// the 32-bit range. Errors as resize_f, with "I-mode resize requires
// four-byte sample storage".
CoreResult<raster::DynamicImage> resize_i(const raster::DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                          ResampleFilter filter);

// The window [x0, x1) × [y0, y1) of an "I" image (validated by the caller) at
// w × h. Nearest is the box filter here. Errors as resize_i.
CoreResult<raster::DynamicImage> resize_i_box(const raster::DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                              double x0, double y0, double x1, double y1, ResampleFilter filter);

}  // namespace mavrel::compute::pool_cpu
