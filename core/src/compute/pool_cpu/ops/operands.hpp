#pragma once
// How the CPU executors read the images that travel inside operation records
// (sources, second images, masks, bands).
#include <cstdint>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_cpu {

// The pixels of an operand image as a raster the caller owns: palette images
// expanded through their palette (RGB, or RGBA with an alpha table), every
// other form a private copy of its pixels. Errors of the pixel access are
// returned unchanged.
CoreResult<raster::DynamicImage> materialize_pixel_buffer(const image::CoreImage& image);

// Whether computing `image` now would draw from the effect generator: it is
// a lazy image not computed yet whose operations, parent or operand images,
// followed as far as they are lazy and not computed, hold a noise or spread
// effect. A graph too large to follow answers yes.
bool draws_when_computed(const image::CoreImage& image);

// Whether an operand image of `op` draws when computed.
bool reads_operand_that_draws(const ImageOp& op);

// Gives the operand images of `op` their pixels in the order, and as far as,
// the CPU executor of `op` reads them on an image of width × height: a
// composite's mask before its background, a paste's mask only where its
// source lands inside the image, a merge's bands after the first (none for
// an "I" or "F" target), one after the other. It stops at the first operand
// whose pixels fail; errors stay in the operands' cells for the executor to
// meet. Another back end calls it before it judges or runs `op`, so that
// its own checks and reads draw nothing the CPU would draw elsewhere.
void read_operands_in_cpu_order(const ImageOp& op, std::uint32_t width, std::uint32_t height);

// The operand's pixels with palette images expanded through their palette:
// the bytes `materialize_pixel_buffer` gives, shared instead of copied where
// nothing needs expanding. Errors of the pixel access are returned unchanged.
CoreResult<SharedPixels> operand_colour_pixels(const image::CoreImage& image);

}  // namespace mavrel::compute::pool_cpu
