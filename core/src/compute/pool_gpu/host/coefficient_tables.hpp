#pragma once
// Resampling coefficient tables as the GPU shaders read them: the checks
// that guard the shaders' 32-bit arithmetic and indexing, the word formats
// (fixed-point, double-precision, compact Box) and the window tables of
// ResizeBoxed and Fit (plan/arenas.hpp appends an axis pair to an arena).
//
// The tables themselves are the CPU's (compute/resample_coeffs.hpp), so a
// shader that sums with them reproduces the CPU's weights exactly.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/resample_coeffs.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// The checks of a fixed-point table before the shaders use it, in order:
// InternalError "GPU resize coefficient table shape is invalid" (vector
// lengths, a tap range past the weights), ValueError "GPU resize coefficient
// metadata exceeds shader limits" (an index, count or offset beyond 32
// bits), "GPU resize coefficient exceeds signed shader limits" (a weight
// beyond i32), "GPU resize coefficient slice is invalid", "GPU resize
// coefficient magnitude overflow", "GPU resize coefficient sum overflow",
// "GPU resize accumulator overflow", and "GPU resize accumulator exceeds
// signed shader limits" when 255 × Σ|w| + 2097152 of some output reaches
// 2^31. The result is the word count 3 × outputs + weights.
CoreResult<std::uint64_t> validate_fixed_coefficient_table(const FixedResizeCoefficients& table);

// Per output xmin, count, offset; then every weight as i32.
CoreResult<std::vector<std::uint32_t>> fixed_coefficient_words(const FixedResizeCoefficients& table);

// The checks of a double-precision table: InternalError "GPU f64 resize
// coefficient table shape is invalid", ValueError "GPU resize coefficient
// xmin exceeds shader limits", "GPU resize f64 coefficient is not a finite
// normal value" (zero passes), "GPU resize coefficient arena size overflow";
// the result is 3 × outputs + 4 × taps words.
CoreResult<std::uint64_t> check_f64_resize_table(const ResizeCoefficients& table);

// Per output xmin, count, offset (4 × the weights before it); then each
// weight as four words: the 53-bit mantissa (low, high), the exponent (i32)
// and the sign, w = ±m × 2^e (zero: all 0).
CoreResult<std::vector<std::uint32_t>> f64_coefficient_words(const ResizeCoefficients& table);

// Whether an axis of `input` samples onto `outputs` is an exact integer
// reduction by a factor of at least 8,388,608 (the compact Box form).
bool compact_box_axis(std::uint32_t input, std::uint32_t outputs);

// The compact Box table: per output f the words b × f, b, 0; then the four
// words of 1.0 / b. InternalError "GPU compact Box coefficient geometry is
// invalid", ValueError "GPU compact Box coefficient is not a finite normal
// value", "GPU compact Box offset exceeds shader limits".
CoreResult<std::vector<std::uint32_t>> compact_box_coefficient_words(std::uint32_t input, std::uint32_t outputs);

// The words of one axis's double table: 3n + 4 in the compact Box case,
// otherwise check_f64_resize_table of the CPU's cached table.
CoreResult<std::uint64_t> f64_table_word_count(WeightFn weight, double support, std::uint32_t input,
                                               std::uint32_t outputs);

// The nearest-neighbour table of the window [x0, x1) of an axis of `input`
// samples onto `outputs` (the CPU's nearest box map): empty when either is 0.
FixedResizeCoefficients nearest_window_coefficients(std::uint32_t input, std::uint32_t outputs, double x0, double x1);

using FixedTablePair = std::pair<FixedResizeCoefficients, FixedResizeCoefficients>;

// The x and y tables of a ResizeBoxed: the box ends in single precision, the
// nearest window table for Nearest, else the CPU's window builder with the
// filter's kernel.
FixedTablePair box_resize_coefficient_pair(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                           std::uint32_t out_h, const std::array<double, 4>& box,
                                           ResampleFilter filter);

// The x and y tables of a Fit: the crop window of the live area (bleed in
// [0, 0.5), else 0; centering clamped to [0, 1]) at the output ratio;
// nothing for a zero size, a source or output beyond 16,777,216 pixels, or
// a window whose ends are not finite in double and single precision.
std::optional<FixedTablePair> fit_coefficient_tables(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                                     std::uint32_t out_h, double bleed, double center_x,
                                                     double center_y, ResampleFilter filter);

// Whether both axis tables of a resize (gpu_axis_coefficients_fixed) pass
// validate_fixed_coefficient_table; false for a zero output side and, without
// building anything, for a source or output beyond 16,777,216 pixels.
bool gpu_resize_tables_fit(ResampleFilter filter, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                           std::uint32_t out_h);

}  // namespace mavrel::compute::pool_gpu
