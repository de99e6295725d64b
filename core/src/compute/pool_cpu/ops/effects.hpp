#pragma once
// CPU executors of the table-driven colour operations: Eval (a lookup table of
// 256 entries per band) and Color3DLut (a three-dimensional colour table with
// trilinear interpolation in fixed point). The rows of both follow the
// row-loop rule.
#include <cstdint>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"

namespace mavrel::compute::pool_cpu {

// Eval: record check, then eval_lut with the record's table.
ExecutorResult op_effects_eval(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Maps every sample through a per-band table (entry b × 256 + v is the new
// value of sample v in band b):
// - 8-bit variants with exactly 256 entries per band: sample j of a pixel
//   through band j, in the input's variant;
// - otherwise ImageLuma8 and ImageLuma16 through the grey form and band 0,
//   giving ImageLuma8;
// - otherwise the RGBA form, (R, G, B, A) through bands (0, 1, min(a, 2), a)
//   with a = bands - 1, brought back to the input's variant.
// A table too short for the path it takes is a ValueError.
CoreResult<DynamicImage> eval_lut(const DynamicImage& image, std::span<const std::uint8_t> table);

// Color3DLut: every pixel's 8-bit R, G, B located among the table's nodes and
// interpolated trilinearly in 16-bit fixed point; the result is ImageRgb8 for
// target "RGB" and ImageRgba8 for "RGBA" and "CMYK".
ExecutorResult op_effects_color_3d_lut(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The pixels of Color3DLut (a record of that kind) through the 3D table rows
// (color_lut_rows.hpp), with the tier of the twin that ran.
CoreResult<MappedImage> color_3d_lut_image(const DynamicImage& image, const ImageOp& op);

// A table value as a signed 16-bit number with 6 fraction bits on the
// 0-to-255 scale (255 × 64 = 16,320 for 1.0), halves away from zero,
// saturating.
std::int16_t color_lut_fixed(double value);
// The per-axis step of a 14.18 fixed-point index per 8-bit level:
// (size - 1) / 255 × 2^18, truncated.
std::uint32_t color_lut_axis_scale(std::uint32_t size);

}  // namespace mavrel::compute::pool_cpu
