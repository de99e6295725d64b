#pragma once
// SIMD executors of the channel operations: the thirteen two-image
// operations without parameters (Multiply to LogicalXor), Add and Subtract
// with their scale and offset, and the one-image Constant and Duplicate.
//
// A two-image operation runs only when the processed image and the operand
// share one native byte layout of the channel operations (Colour set, both
// tested with the processed image's mode), one size and one byte length;
// anything else is refused with "SIMD Chops requires matching native byte
// layouts" (Add and Subtract with their own unsupported text), and the CPU
// back end, which also combines images of different sizes and layouts, runs
// it. Images without bytes come back as a "native-copy". The bytes are the
// CPU executors'; the counts are those of one pass in 16-byte blocks (the
// last partial block counted), or of 8-byte row steps for Add and Subtract
// away from scale 1, offset 0 (height × floor(row / 8) blocks, height × (row
// mod 8) tail bytes; rows under 8 bytes are refused there). Overlay,
// HardLight, SoftLight and the scaled Add and Subtract run the CPU's row
// twins (chops_rows.hpp) and report the twin that ran: those counts for a
// vector twin, the path "scalar" with every byte counted for the scalar one.
#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

ExecutorResult simd_add(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_subtract(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_screen(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_darker(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_lighter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_difference(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_overlay(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_hard_light(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_soft_light(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_add_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_subtract_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_logical_and(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_logical_or(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_logical_xor(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Constant: a grey image of the input's size (any storage) filled with the
// level; an image without pixels is refused. Counted as ceil(n / 16) blocks
// and n mod 16 tail bytes of the n output bytes, path "vector".
ExecutorResult simd_constant(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Duplicate: a copy of an image of the Geometry layout set; an image without
// pixels, or whose byte length disagrees with its size, is refused; a byte
// count beyond 64 bits is ValueError "SIMD duplicate image length overflow".
// Counted as ceil(n / 16) blocks and n mod 16 tail bytes, path "native-copy".
ExecutorResult simd_duplicate(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
