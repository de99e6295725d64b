#pragma once
// CPU executors that turn an aspect-ratio request into one resample:
// Contain (the largest size with the image's aspect ratio inside the
// request), Cover (the smallest that covers it), Scale (the size times a
// factor), Fit (exactly the requested size, from the centred window of the
// requested aspect ratio) and Pad (the contained image on a canvas of the
// requested size in a fill colour).
#include <array>
#include <cstdint>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// Two aspect ratios closer than this count as equal.
inline constexpr double ASPECT_TOLERANCE = 1e-10;

// For f = floor(x): f or f + 1, whichever is even, when x - f is exactly
// one half; floor(x + 0.5) otherwise (applied literally: values just below a
// half that round up in x + 0.5 go up).
double round_half_even(double x);
// 0 for x not above 0 or NaN, 4294967295 from there up, else x truncated.
std::uint32_t to_u32_saturating(double x);
// to_u32_saturating(round_half_even(x)).
std::uint32_t rounded_size(double x);

struct ContainedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The contain rule in plain IEEE arithmetic (a zero side gives infinite or
// NaN ratios, which the comparisons and the rounding then settle): equal
// ratios keep the request, a wider image takes the requested width, a
// taller one the requested height.
ContainedSize contained_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th);

// The source window (x0, y0, x1, y1) that Fit resamples onto tw x th: the
// live area inside the bleed, cut to the requested ratio and placed by the
// centering, all in double precision from the record's values as given.
std::array<double, 4> fit_source_box(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                                     double bleed, double centering_x, double centering_y);

// Errors of all four: the record-kind ValueError; ZeroDivisionError
// "division by zero" (Fit: "float division by zero" for a zero-height
// image); ValueError "height and width must be > 0" for a computed size
// with a zero side. Images of mode "F" and "I" resample their 32-bit values;
// other 16-bit and float storages come back in 8-bit storage, 16-bit grey
// keeps its variant.
ExecutorResult op_imageops_contain(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_imageops_cover(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_imageops_scale(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_imageops_fit(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Pad: the canvas filled with the fill colour (without one: zeros, alpha
// 255 except for RGBX, CMYK and the 8-bit alpha storages), the contained
// image placed at the centering's offset along the one axis that has room.
// "P" and "PA" give grey (and alpha) canvases of the indices; 16-bit grey
// keeps its samples on a 16-bit canvas, its bands the fill's grey.
ExecutorResult op_imageops_pad(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
