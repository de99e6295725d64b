#pragma once
// CPU executors of the blend-table channel operations Overlay, HardLight and
// SoftLight: the two-image frame of chops.hpp with one lookup in a constant
// 256 × 256 table per output byte (entry a × 256 + b for a byte a of the
// first image and b of the second), every channel alike.
#include <array>
#include <cstdint>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

using ChopsBlendLut = std::array<std::uint8_t, 65536>;

// The three tables, built into the program. With exact integer arithmetic
// and divisions rounding down:
// Overlay(a, b)   = a < 128 ? a b / 127 : 255 - (255 - a)(255 - b) / 127
// HardLight(a, b) = Overlay(b, a)
// SoftLight(a, b) = (255 - a) a b / 65536 + a (255 - (255 - a)(255 - b) / 255) / 255
const ChopsBlendLut& overlay_lut();
const ChopsBlendLut& hard_light_lut();
const ChopsBlendLut& soft_light_lut();

// The two-image frame with the table as the per-sample function, one pool
// task per row from PARALLEL_MIN_PIXELS pixels of common area on; its own
// buffer error "channel_op_binary_lut buffer error".
ExecutorResult channel_op_binary_lut(const DynamicImage& first, const SharedImage& second,
                                     const ChopsBlendLut& table);

// The executors; the mode name is not consulted.
ExecutorResult op_chops_overlay(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_hard_light(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_soft_light(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
