#pragma once
// CPU executors of the two-image compositing operations:
// - AlphaComposite: a straight-alpha image ("LA" or "RGBA") laid over the
//   input, over the overlap of the two sizes;
// - BlendModule: the input and a second image of the same layout mixed by a
//   factor (0 the input, 1 the second image), in single precision with one
//   fused multiply-add per byte; "LAB" images blend their a and b bytes as
//   signed values;
// - CompositeModule: the input (the foreground) over a background through a
//   mask, (f m + b (255 - m) + 127) / 255 per byte, in the background's size
//   (16-bit grey, "I" and "F" per sample in its own width, blend_scalar in
//   scalar_samples.hpp).
#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_effects_alpha_composite(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_effects_blend_module(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_effects_composite_module(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The mask's weights as 8-bit grey of its size: its grey form, or with the
// alpha flag the fourth byte of its RGBA form.
raster::L8Buffer composite_mask_l8(const DynamicImage& mask, bool mask_alpha);

}  // namespace mavrel::compute::pool_cpu
