#pragma once
// Exact resampling proofs for "F", "I" and "I;16" images.
//
// The CPU resamples these in double precision in a fixed order of
// operations that the shaders cannot follow step by step; the shaders
// compute the correctly rounded exact sums instead. A GPU batch may take such
// a resize only when, sample by sample, the CPU's result equals that exact
// value. The proofs replay the CPU's own arithmetic on the host (its tables,
// its order of products and fused multiply-adds, its pass order and
// shortcuts), compute the exact sum beside it in a 128-bit accumulator
// (exact_sum.hpp), and compare bits. A pass returns the proven values (what
// the GPU will write, equal to what the CPU writes), or none at the first
// sample it cannot prove.
//
// Every proof refuses images and outputs of more than 16,777,216 pixels and
// passes of more than 16,777,216 values; nothing here reports an error.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/resample_coeffs.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// The axis a pass resamples: along each row (the width table) or down each
// column (the height table).
enum class PassAxis : std::uint8_t { Horizontal, Vertical };

// Samples of one pass, row-major; the width and height of the grid they fill.
// The storage comes from the large-buffer allocator, as the CPU's rasters do.
template <class T>
struct SampleGrid {
  raster::Samples<T> values;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::size_t size() const { return values.size(); }
  T value(std::size_t i) const { return values[i]; }
};

// ---------------------------------------------------------------------------
// Single samples

// One output of a pass over single-precision samples: the CPU's value is the
// double accumulation (rounded products then sums for the first ⌊n/16⌋ × 16
// taps of a horizontal pass, fused multiply-adds otherwise) rounded to
// single; the expected one is IEEE-exact (NaN and infinity rules, else the
// exact sum rounded once). Returns the bits when they agree. `max_taps` 32
// is the exact form; 0 removes the limit (the checked form).
std::optional<std::uint32_t> f_resample_sample(std::span<const double> weights, std::span<const std::uint32_t> samples,
                                               bool split_block, std::size_t max_taps);

// ---------------------------------------------------------------------------
// Passes (none when a table entry reaches outside, a sample is not proven or
// the pass would hold more than 16,777,216 values)

std::optional<SampleGrid<std::uint32_t>> f_resample_pass(const SampleGrid<std::uint32_t>& in,
                                                         const ResizeCoefficients& table, PassAxis axis);
// No tap limit; the table must also pass check_f64_resize_table within
// 128 MiB and every tap count be at most 8,388,607.
std::optional<SampleGrid<std::uint32_t>> f_resample_pass_checked(const SampleGrid<std::uint32_t>& in,
                                                                 const ResizeCoefficients& table, PassAxis axis);
// An integral box reduction by `factor` (1 / factor finite and normal).
std::optional<SampleGrid<std::uint32_t>> box_average_pass(const SampleGrid<std::uint32_t>& in, std::uint32_t factor,
                                                          PassAxis axis);
// Every entry one tap of weight 1.0: the chosen sample words copied.
std::optional<SampleGrid<std::uint32_t>> nearest_pass_words(const SampleGrid<std::uint32_t>& in,
                                                            const FixedResizeCoefficients& table, PassAxis axis);
// "I" samples; a table that keeps the axis size copies, provided the CPU's
// own pass gives the samples back unchanged.
std::optional<SampleGrid<std::int32_t>> i_resample_pass_proof(const SampleGrid<std::int32_t>& in,
                                                              const ResizeCoefficients& table, PassAxis axis);
// 16-bit samples in native order; the same copy rule.
std::optional<SampleGrid<std::uint16_t>> i16_resample_pass(const SampleGrid<std::uint16_t>& in,
                                                           const ResizeCoefficients& table, PassAxis axis);

// One output of a fixed table over single-precision samples: the exact
// Σ w_i × s_i × 2^-22 rounded once to single, which must be zero or normal
// below 2^127 (subnormal or −0 samples with a non-zero weight, or a sum
// beyond 2^53 at the smallest sample's scale, fail).
std::optional<std::uint32_t> exact_fixed_weight_sample(std::span<const std::int64_t> weights,
                                                       std::span<const std::uint32_t> samples);
std::optional<SampleGrid<std::uint32_t>> exact_fixed_weight_pass(const SampleGrid<std::uint32_t>& in,
                                                                 const FixedResizeCoefficients& table, PassAxis axis);
bool exact_fixed_weight_rows(const SampleGrid<std::uint32_t>& in, const FixedResizeCoefficients& table);
bool exact_fixed_weight_columns(const SampleGrid<std::uint32_t>& in, const FixedResizeCoefficients& table);

// ---------------------------------------------------------------------------
// Table predicates

bool float_table_equals_fixed(const ResizeCoefficients& f64, const FixedResizeCoefficients& fixed);
bool fixed_table_two_tap(const FixedResizeCoefficients& table);
// The largest k of the outputs' 2^k taps (1 ≤ 2^k ≤ 64) of weight 2^22 / 2^k
// each; none when some output is not such a box (0 for an empty table).
std::optional<std::uint32_t> fixed_table_box_power_of_two(const FixedResizeCoefficients& table);
bool coefficients_not_finite_normal(const ResizeCoefficients& table);
bool coefficient_tables_oversized(const ResizeCoefficients& x, const ResizeCoefficients& y);
bool f_samples_not_finite(const raster::DynamicImage& image);

// ---------------------------------------------------------------------------
// Whole proofs

// The 32-bit sample words of an ImageRgba8 "F" or "I" image, or none unless
// the dimensions are valid, at most 16,777,216 pixels and the byte length is
// 4 × width × height.
std::optional<SampleGrid<std::uint32_t>> scalar_sample_grid(const raster::DynamicImage& image);

// The "F" batch executed on a copy of the samples: Resize (nearest through
// nearest_pass_words, otherwise the CPU's double tables through
// f_resample_pass in the CPU's pass order, which marks the batch resampled),
// PutData of "F" samples, Crop, Transpose, Flip, Mirror, CropBorder, Offset
// and Duplicate. The result when every operation ran.
struct FPipelineResult {
  SampleGrid<std::uint32_t> samples;
  bool resampled = false;
};
std::optional<FPipelineResult> f_pipeline_host_run(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                   ModeName mode);
// Every operation ran and some Resize resampled.
bool f_pipeline_host_proof(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// One non-nearest Resize of an ImageLuma16 "I;16" image (or any I;16 mode,
// or none): both passes proven; the result in the storage's byte order.
std::optional<SampleGrid<std::uint16_t>> i16_resize_result(std::span<const ImageOp> ops,
                                                           const raster::DynamicImage& image, ModeName mode);
bool i16_resize_proof(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

// One non-nearest Resize of an ImageRgba8 "I" image: both passes proven.
std::optional<SampleGrid<std::int32_t>> i_resize_result(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                        ModeName mode);

// One Box Resize of an "F" image whose changing axis is a compact reduction
// (a whole factor of at least 8,388,608), possibly with a changing height of
// finite samples through the checked pass.
std::optional<SampleGrid<std::uint32_t>> f_box_resize_result(std::span<const ImageOp> ops,
                                                             const raster::DynamicImage& image, ModeName mode);
bool f_box_resize_proof(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
