#pragma once
// SIMD executors of the compositing operations:
// - AlphaComposite: an "RGBA" over an "RGBA" image, or "LA" over "LA", of
//   one size with its placement at the origin; images of 1 to 7 pixels are
//   left to the CPU back end. Counted as p / 8 blocks of eight pixels and p
//   mod 8 tail pixels, path "vector" ("scalar-control" without a block);
// - CompositeModule: the image over the operand through a mask of the
//   image's size, in the operand's size; the image and the operand in one
//   band-write layout. Counted as the copy of the operand (except for "L")
//   and the masked blend of the overlap (paste.hpp);
// - BlendModule: the image and an operand of its storage, size and byte
//   length in a native layout of the channel operations, neither in "LAB"
//   (whose a and b bytes blend as signed values on the CPU back end), mixed
//   through the CPU's blend twins (blend_rows.hpp); a finite alpha only. A
//   vector twin counts height × ceil(row bytes / 16) blocks, path "vector";
//   the scalar twin the path "scalar" with every byte.
// The bytes are the CPU executors': an "RGBa" mask of CompositeModule
// weighs by its alpha like any other alpha mask.
#include <optional>

#include "compute/pool_simd/ops/bands.hpp"
#include "compute/pool_simd/ops/frame.hpp"
#include "ops/operand_plan.hpp"

namespace mavrel::compute::pool_simd {

bool simd_supports_alpha_composite(const RasterShape& image, const SharedImage& source, ModeName mode);

// The plan of a CompositeModule: the overlap of the image and the operand
// from the origin, the image's band-write layout, the mask's layout.
std::optional<ops::PastePlan> simd_supports_composite_module(const RasterShape& image,
                                                             const ImageOp::CompositeModule& op, ModeName mode);

ExecutorResult simd_alpha_composite(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_composite_module(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_blend_module(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Whether simd_blend_module runs a record on the image (its refusals apart
// from the operand's pixels, which the planner does not read): a finite
// alpha, the image in a Colour layout holding exactly its bytes, and an
// operand of the image's size whose mode has the layout's band count and is
// not "LAB".
bool simd_supports_blend_module(const RasterShape& image, const ImageOp::BlendModule& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
