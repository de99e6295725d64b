#pragma once
// The mode conversion of Image.convert: one image record in, a new record of
// another mode out. The source record is never changed.
//
// The answer takes one of five forms, by pair of modes:
// - a copy of the source record (same mode; its source format cleared);
// - a lazy record: one Convert, ConvertLab or Grayscale operation appended
//   to the source, computed later by whichever back end runs the pipeline;
// - an eager native record built at once on the calling thread (palettes,
//   error diffusion, premultiplied alpha, 16-bit and scalar storages, the
//   expansion of special storages);
// - a "P" record (fixed palette, grey ramp, or the octree quantizer for
//   "RGBA" sources);
// - a chain of calls of itself through "RGB", "L" or "RGBA".
#include <optional>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::convert {

// `image` converted to the mode `target`.
//
// `matrix`, when given, holds 4 or 12 colour-matrix coefficients (4 → "L" or
// "RGB", 12 → "RGB"); it is consumed. `dither` is "FLOYDSTEINBERG" /
// "floydsteinberg" (the default when absent) or "NONE" / "none"; it is only
// read by the conversions that can dither or that end in the general tail.
//
// Errors (ValueError unless noted): "conversion from La to L not supported",
// "image has wrong mode", "Matrix must be 4 or 12 elements, got N",
// "matrix conversion failed", "conversion from L to <target> not supported",
// "conversion not supported", InternalError "invalid unsigned-16 storage" and
// "I;16 conversion buffer shape mismatch", the TypeError of an unknown dither
// text, and every error of reading the pixels and of the converters called.
CoreResult<image::CoreImage> convert_image(const image::CoreImage& image, std::string_view target,
                                           std::optional<std::vector<double>> matrix,
                                           std::optional<std::string_view> dither);

}  // namespace mavrel::ops::convert
