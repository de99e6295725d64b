#pragma once
// CPU executors of Grayscale (any mode to 8-bit grey) and Colorize (grey
// levels through a three-channel colour ramp), and convert_to_l, the
// conversion of any mode to "L" that the Convert executor shares.
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "ops/convert/per_mode.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

// Grayscale: convert_to_l of the image and the mode; the result is
// ImageLuma8. Runs on the calling thread (callees may use the row loop).
ExecutorResult op_imageops_grayscale(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Colorize: the grey levels (ImageLuma8 samples as they are, any other
// storage through to_luma8, alpha ignored) mapped through the ramp of
// build_colorize_lut; the result is ImageRgb8. Rows run on the pool from
// PARALLEL_MIN_PIXELS pixels on.
ExecutorResult op_imageops_colorize(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The pixels of Colorize (a record of that kind) through the ramp rows
// (lut_rows.hpp), rows on the pool, with the tier of the twin that ran.
CoreResult<MappedImage> colorize_image(const DynamicImage& image, const ImageOp& op);

// Any mode to "L", the path picked by the exact mode name:
//   "1": non-zero samples become 255;
//   "F", "I": float_to_l, int_to_l;
//   "La": ValueError "conversion from La to L not supported";
//   "HSV": to RGB through the HSV table first, then the default;
//   "RGBa": alpha unpremultiplied first, then the default;
//   "CMYK": per pixel k = 255 − K, each ink to (k − ink × k / 255 rounded),
//     then the luma weights with rounding (DimensionError above MAX_PIXELS,
//     InternalError "cmyk_to_grayscale source buffer mismatch");
//   "YCbCr": the Y byte;
//   anything else, or no mode: kvx_grayscale with rounding.
CoreResult<raster::L8Buffer> convert_to_l(const DynamicImage& image, ModeName mode);

// convert_to_l with the tier of the row kernels that made the grey, when a
// family with twins did.
CoreResult<ops::convert::GreyRows> convert_to_l_rows(const DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
