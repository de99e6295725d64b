#pragma once
// CPU executors of the blend channel operations Overlay, HardLight and
// SoftLight: the two-image frame of chops.hpp with the byte of a constant
// 256 × 256 table per output byte (entry a × 256 + b for a byte a of the
// first image and b of the second), every channel alike. The rows run
// through the twins of chops_rows.hpp, which compute the tables' bytes.
#include <array>
#include <cstdint>

#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "support/simd_targets.hpp"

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

// The two-image frame with the table as the per-sample function, rows in
// blocks on the pool from CHOPS_PARALLEL_MIN_BYTES output bytes on; its own
// buffer error "channel_op_binary_lut buffer error". The three tables above
// run through the widest blend twin the processor runs (any other table is
// looked up byte by byte); `tier`, when given, receives the tier that ran.
ExecutorResult channel_op_binary_lut(const DynamicImage& first, const SharedImage& second,
                                     const ChopsBlendLut& table, support::SimdTier* tier = nullptr);

// The executors; the mode name is not consulted.
ExecutorResult op_chops_overlay(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_hard_light(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_soft_light(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
