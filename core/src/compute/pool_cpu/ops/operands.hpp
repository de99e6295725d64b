#pragma once
// How the CPU executors read the images that travel inside operation records
// (sources, second images, masks, bands).
#include "compute/materialized.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_cpu {

// The pixels of an operand image as a raster the caller owns: palette images
// expanded through their palette (RGB, or RGBA with an alpha table), every
// other form a private copy of its pixels. Errors of the pixel access are
// returned unchanged.
CoreResult<raster::DynamicImage> materialize_pixel_buffer(const image::CoreImage& image);

// The operand's pixels with palette images expanded through their palette:
// the bytes `materialize_pixel_buffer` gives, shared instead of copied where
// nothing needs expanding. Errors of the pixel access are returned unchanged.
CoreResult<SharedPixels> operand_colour_pixels(const image::CoreImage& image);

}  // namespace mavrel::compute::pool_cpu
