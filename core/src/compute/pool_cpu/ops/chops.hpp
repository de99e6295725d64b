#pragma once
// CPU executors of the two-image channel operations: every sample of the
// first image (the executor's input) combined with the sample at the same
// place of a second image held in the record, over the common top-left area
// of the two, every channel (alpha included) alike.
#include <cstddef>
#include <cstdint>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"
#include "support/function_ref.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// How the output rows of a channel operation are scheduled.
enum class ChopsRowPolicy : std::uint8_t {
  PerRow,     // serial below PARALLEL_MIN_PIXELS output pixels, else one pool task per row
  RowBlocks,  // serial below CHOPS_PARALLEL_MIN_BYTES output bytes, else blocks of CHOPS_ROWS_PER_TASK rows
};
inline constexpr std::uint64_t CHOPS_PARALLEL_MIN_BYTES = 4'194'304;
inline constexpr std::uint32_t CHOPS_ROWS_PER_TASK = 32;

// Fills out[i] = f(a[i], b[i]) for one output row (all three the same length).
using ChopsRowFn =
    support::FunctionRef<void(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                              std::span<std::uint8_t> out)>;

// The shared frame. With c the smaller channel count of the two operands and
// w × h their common area, output row y (c × w bytes) is row_fn over the
// first operand's bytes from y × c × w1 and the second's from y × c × w2,
// each operand's samples read as raw bytes. The c-channel 8-bit result is
// brought to the first operand's variant with convert_storage. The output
// buffer is counted in the host-buffer telemetry.
// Errors: those of the second operand's pixels, the pixel-limit
// DimensionError of the common area, and ValueError `buffer_error` for a
// result that does not cover the area (which consistent operands never give).
ExecutorResult channel_op_binary(const DynamicImage& first, const SharedImage& second, ChopsRowFn row_fn,
                                 ChopsRowPolicy policy,
                                 const char* buffer_error = "channel_op_binary buffer error");

// (a ± b) / scale + offset in single precision for every byte, clamped to
// 0..255 and truncated (a NaN gives 0): the frame above with the scaled-sum
// rows of chops_rows.hpp, in blocks of rows on the pool, through the widest
// twin the processor runs; `tier`, when given, receives its tier. Add and
// Subtract away from scale 1, offset 0.
ExecutorResult chops_scaled_sum(const DynamicImage& first, const SharedImage& second, bool subtract, float scale,
                                float offset, support::SimdTier* tier = nullptr);

// The twelve executors; the mode name is not consulted.
ExecutorResult op_chops_add(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_subtract(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_screen(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_darker(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_lighter(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_difference(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_add_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_subtract_modulo(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_logical_and(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_logical_or(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult op_chops_logical_xor(const DynamicImage& image, const ImageOp& op, ModeName mode);

// x / 255 rounded down for every product of two bytes (0 to 65,025), without
// a division.
constexpr std::uint32_t div255_product(std::uint32_t x) { return (x * 32897u) >> 23; }

}  // namespace mavrel::compute::pool_cpu
