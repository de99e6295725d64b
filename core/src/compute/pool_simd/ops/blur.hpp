#pragma once
// SIMD executors of the box blurs (BoxBlur, BoxBlurXY: display name
// "BoxBlur") and of GaussianBlur. The bytes are the CPU executors'
// (pool_cpu/ops/blur.hpp: the same Q24 weights, the same clamp of very large
// radii, three passes of ops::gaussian_box_radius for a Gaussian); what is
// the SIMD back end's own is which images it takes, the path label and the
// block counts of its passes.
//
// Only 8-bit images of the Strict set run (L, LA, RGB, RGBA, RGBa, RGBX);
// every other layout, an image without pixels, a negative, infinite or NaN
// radius, zero passes and a Gaussian whose box radius is not a positive
// finite value are refused, and the CPU back end runs them. Radius 0 and
// uniform images of at most 4,096 pixels come back as a "native-copy".
#include <cstdint>
#include <optional>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

ExecutorResult simd_box_blur(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_gaussian_blur(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Whether the executor of the record's kind runs it on an image of this
// layout, size and byte length without refusing.
bool simd_supports_blur(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t width,
                        std::uint32_t height, std::uint64_t bytes);

// The vector block count of one row pass of integer radius n over `lines`
// lines of `length` pixels: the running sum's three segments (entering,
// full, leaving window), each in steps of eight pixels.
std::uint64_t box_row_pass_blocks(std::uint64_t length, std::uint64_t lines, std::uint64_t n);

}  // namespace mavrel::compute::pool_simd
