#pragma once
// Quantization of an image to a "P" image with an adaptively chosen palette.
// Methods: 0 median cut, 1 maximum coverage, 2 fast octree, 3 an external
// quantizer this build does not have (always refused); any other number
// behaves as 0. Images stored as RGBA8 (or whose mode is "RGBA") take only
// the fast octree. Nothing dithers.
#include <cstdint>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::convert {

// `image` reduced to `colours` palette entries (1..256) as a lazy "P" record
// with no pending operation over a native index image; the RGBA octree path
// also sets the palette alpha table. kmeans (0: none) refines methods 0 and
// 1. Errors: ValueError "bad number of colors" (checked first), the errors of
// reading the pixels, ValueError for method 3 and for RGBA images with a
// method other than 2, and those of the fast octree.
CoreResult<image::CoreImage> quantize_image(const image::CoreImage& image, std::uint32_t colours,
                                            std::int32_t kmeans, std::int32_t method);

}  // namespace mavrel::ops::convert
