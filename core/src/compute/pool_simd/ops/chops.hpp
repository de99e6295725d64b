#pragma once
// SIMD executors of the channel operations.
#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// Multiply and Screen of two rasters of the Colour layout set with exactly
// width × height × channels bytes; the operand is read as the CPU executor
// reads it. Counted as ceil(n / 16) vector blocks of the n bytes.
ExecutorResult simd_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_screen(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
