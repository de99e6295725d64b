#pragma once
// CPU executors of Expand and CropBorder: a border of the same width added
// around an image in a fill colour, or removed from its four sides, without
// resampling.
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// Expand ("expected Expand op"): a canvas larger by the border on every
// side, filled with the fill colour (c0 … c3 from the least significant
// byte; one channel c0, two (c0, c3), three c0 … c2), with the input in its
// middle. Mode "P" and "PA" build grey (and alpha) canvases of the indices;
// 8-bit storages in their own mode are assembled row by row; 16-bit grey
// keeps its samples on a 16-bit canvas with the border c0; everything else
// goes through 8-bit RGBA and back (the other 16-bit and the float inputs
// come back as ImageRgba8). Errors: DimensionError "expand border overflows
// dimensions" (a border of 2^31 or more, a negative one included),
// "expanded image width overflows", "expanded image height overflows", the
// zero-size and pixel-limit errors of the canvas.
ExecutorResult op_imageops_expand(const DynamicImage& image, const ImageOp& op, ModeName mode);

// CropBorder ("expected CropBorder op"): the input without a band of the
// border's width along each edge, in its own storage. A border of more than
// half the width is ValueError "Coordinate 'right' is less than 'left'", of
// more than half the height "Coordinate 'lower' is less than 'upper'"; a
// border of exactly half leaves an empty image.
ExecutorResult op_imageops_crop_border(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
