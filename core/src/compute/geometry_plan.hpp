#pragma once
// Geometry shared by the SIMD planner, its acceptance rules and the SIMD
// geometry kernels: nearest-neighbour index maps, resize feasibility (with
// and without a source box), the block plan of an integer reduction, the
// affine plan and output size of a rotation, the fitted sizes of Contain,
// Cover and Pad, Thumbnail's pre-reduction factor and the box radius that
// approximates a Gaussian blur.
//
// Every function is pure. The kernels call the same functions as the
// planner, so that a plan and its execution agree to the pixel; the
// arithmetic (accumulated steps, division before multiplication, rounding of
// the rotation matrix through its 15-decimal text) is part of the contract.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "compute/op.hpp"

namespace mavrel::compute {

// Round half to even of a non-negative double: the floor, plus one when the
// fraction is above one half, or exactly one half and the floor is odd.
double round_half_even(double x);

// A side derived from a ratio: none when `x` is not finite, negative, or
// above 4294967295 before or after rounding half to even.
std::optional<std::uint32_t> rounded_side(double x);

// Source index of every output position of a nearest-neighbour resample of
// one axis: step = source / output, positions step/2, step/2 + step, ...
// (accumulated), each truncated and clamped to the last source index. None
// when either size is 0.
std::optional<std::vector<std::uint64_t>> nearest_index_map(std::uint32_t source_size, std::uint32_t output_size);

// Whether a resize from source to output size is within the kernels'
// limits (see geometry_plan.cpp for the rule).
bool plan_nearest_resize(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
                         std::uint32_t output_height, ResampleFilter resample, std::uint64_t bytes_per_pixel);

// The same for a resize from the source box (x0, y0, x1, y1) in source
// pixels.
bool check_resize_box(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
                      std::uint32_t output_height, ResampleFilter resample, const std::array<double, 4>& box,
                      std::uint64_t bytes_per_pixel);

// One block class of a reduction: `multiplier` is 2^24 / n rounded down
// (the reciprocal of the block's pixel count n with 24 fraction bits) and
// `half` is n / 2, the rounding bias of a division by n. Absent blocks
// carry zeros.
struct ReduceBlock {
  std::uint32_t present = 0;
  std::uint32_t multiplier = 0;
  std::uint32_t half = 0;
  friend bool operator==(const ReduceBlock&, const ReduceBlock&) = default;
};

// The block plan of reducing a width × height image by (x_factor,
// y_factor): the full blocks, the right edge (rest_x columns), the bottom
// edge (rest_y rows) and the corner.
struct ReducePlan {
  std::uint64_t width = 0;
  std::uint64_t x_factor = 0;
  std::uint64_t y_factor = 0;
  std::uint64_t full_columns = 0;
  std::uint64_t full_rows = 0;
  std::uint64_t rest_x = 0;
  std::uint64_t rest_y = 0;
  std::uint64_t covered_width = 0;
  std::uint64_t covered_height = 0;
  ReduceBlock full;
  ReduceBlock right_edge;
  ReduceBlock bottom_edge;
  ReduceBlock corner;
  friend bool operator==(const ReducePlan&, const ReducePlan&) = default;
};

// None when a factor is 0 or a present block holds more than 16,777,215
// pixels (its reciprocal would lose its precision).
std::optional<ReducePlan> reduce_block_multipliers(std::uint32_t width, std::uint32_t height, std::uint32_t x_factor,
                                                   std::uint32_t y_factor);

// The affine map from an output position (x, y) to the source position
// (a·x + b·y + c, d·x + e·y + f), and the output size.
struct RotationPlan {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double d = 0.0;
  double e = 0.0;
  double f = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RotationPlan&, const RotationPlan&) = default;
};

using OptionalPair = std::optional<std::array<double, 2>>;

// The plan of rotating a width × height image by `angle` degrees
// (counter-clockwise) around `center` (default: the image centre), then
// translated; with `expand` the output grows to hold the whole rotated
// image, centred. None when the angle, the centre or the translation is not
// finite, or the expanded size is not a valid side.
std::optional<RotationPlan> rotated_bounds(std::uint32_t width, std::uint32_t height, bool expand, double angle,
                                           const OptionalPair& center, const OptionalPair& translate);

// The same without the finiteness checks on the centre and the translation
// (the planned size of a lazy image uses this form).
std::optional<RotationPlan> rotated_bounds_unchecked_offsets(std::uint32_t width, std::uint32_t height, bool expand,
                                                             double angle, const OptionalPair& center,
                                                             const OptionalPair& translate);

// The value rounded to 15 digits after the decimal point through its text
// form (correctly rounded), so that the matrix entries of right angles come
// out exactly 0 and ±1. The unrounded value stands when the text cannot be
// produced or read.
double round_15_decimals(double v);

// fmod(angle, 360), plus 360 when negative.
double normalized_angle(double angle);

// Whether the rotation is a transpose of the whole image: no centre, no
// translation, a finite angle that is 180 modulo 360, or 90 / 270 with
// `expand` set or a square image.
bool is_right_angle_rotation(double angle, bool center_present, bool translate_present, bool expand,
                             std::uint32_t width, std::uint32_t height);

// Whether the nearest-sampling rotation kernel can take the rotation: the
// layout was accepted, the image is not empty, the rotation is not a
// transpose, its plan exists and the output buffer size fits 32 bits and is
// not zero.
bool rotate_output_bytes(std::uint32_t width, std::uint32_t height, bool layout_accepted,
                         std::uint64_t bytes_per_pixel, double angle, bool expand, const OptionalPair& center,
                         const OptionalPair& translate);

// The same for the resampling rotation kernel, which needs only a non-empty
// output.
bool rotate_needs_resample(std::uint32_t width, std::uint32_t height, bool layout_accepted,
                           std::uint64_t bytes_per_pixel, double angle, bool expand, const OptionalPair& center,
                           const OptionalPair& translate);

struct FittedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FittedSize&, const FittedSize&) = default;
};

// The size of a width × height source fitted inside (contain) or around
// (cover) a target_width × target_height box, every side non-zero; none
// when a computed side is not a valid side. Pad places the contain size in
// its canvas.
std::optional<FittedSize> contain_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                       std::uint32_t target_height);
std::optional<FittedSize> cover_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                     std::uint32_t target_height);

// Thumbnail's pre-reduction factor of one axis: ⌊source / target × 0.5⌋
// when that is at least 2, else 1.
std::uint32_t thumbnail_reduction_factor(std::uint32_t source_side, std::uint32_t target_side);

// The radius of the box blur that, applied three times, approximates a
// Gaussian blur of `radius`; none when the formula divides by zero.
std::optional<double> three_pass_box_radius(float radius);

}  // namespace mavrel::compute
