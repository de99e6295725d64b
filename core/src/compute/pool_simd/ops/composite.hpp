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
// - BlendModule: always refused once its record has been read.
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

}  // namespace mavrel::compute::pool_simd
