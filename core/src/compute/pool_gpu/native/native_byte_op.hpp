#pragma once
// The native byte-operation kernel: one dispatch of an operation's shader
// in mode 9 (four independent stored bytes per word) over the stored bytes
// of an 8-bit image, packed four to a word and never widened; also the
// fused Multiply-then-Screen pair of one operand.
#include <cstdint>
#include <span>
#include <utility>

#include "compute/op.hpp"
#include "compute/pool_gpu/native/native_kernel_run.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"

namespace mavrel::compute::pool_gpu {

// (admitted, stored bytes per pixel) of `op` on `image` of `mode`.
std::pair<bool, std::uint32_t> native_byte_op_code(const ImageOp& op, const raster::DynamicImage& image,
                                                   ModeName mode);

// At least two operations, a Multiply then a Screen of the same operand.
bool match_multiply_screen_pair(std::span<const ImageOp> ops);

// The same variant, width and height.
bool same_native_image_layout(const raster::DynamicImage& a, const raster::DynamicImage& b);

// Whether a BlendModule factor gives the CPU's bytes on this device: the
// single-precision blend computed with a separate multiply and add equals
// the fused one the CPU computes for every pair of bytes.
bool native_blend_factor_exact(double alpha);

// The result, in image A's storage. Errors: "GPU native byte operation
// layout mismatch", "... exceeds its working set", "... exceeds adapter
// workgroup limit", "unsupported native binary GPU operation", "GPU native
// brightness factor is not exact", "GPU native brightness input is too
// large", "missing composite source", the upload and readback errors and
// those of the shared steps.
CoreResult<raster::DynamicImage> gpu_native_byte_op(GpuContext& ctx, const ImageOp& op,
                                                    const raster::DynamicImage& a, const raster::DynamicImage* b,
                                                    std::uint32_t channels, ModeName mode, bool fused,
                                                    GpuWorkingBuffers& set);

CoreError gpu_err_native_binary_op_too_large();  // "GPU native binary operation is too large"

NativeAttempt try_native_byte_op(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                 const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
