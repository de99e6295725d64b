#pragma once
// The SIMD acceptance rules and support test. For each operation kind two
// rules say whether the SIMD kernels run the record natively:
// - the planner's rule (simd_accepts), on an image of a given size, storage
//   class and mode, as the planner expects it before anything runs;
// - the support test (simd_supports_op), on the raster itself at the point
//   of the pipeline where the back end is about to run the operation: the
//   same questions plus the raster's sample count, which the kernels read.
// The rules follow the kernels' limits: which storage and mode pairings they
// have code for, which parameters they take, and the sizes below which they
// are not used. A rule answers accept or refuse and never fails; an operand
// image whose mode or size cannot be read refuses. Each kind's row in the
// kind table names its two rules; a kind whose row names none (or that has no
// SIMD executor) is refused.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/op.hpp"
#include "compute/engine/operand_plan.hpp"
#include "compute/native_layout.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute {

// The layout sets (compute/native_layout.hpp) are the rules' vocabulary of
// storage and mode pairings.

// The acceptance rule of the record's kind against the state: the rule its
// row in the kind table names, refusal where it names none.
bool simd_accepts(const PlannerState& state, const ImageOp& op);

// What the support test reads of a raster: the planner's view of it (its
// mode being the one the pipeline carries at that point), its storage
// variant, and its sample count and byte length.
struct SupportState : PlannerState {
  raster::DynamicTag tag = raster::DynamicTag::ImageLuma8;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
};

SupportState support_state(const raster::DynamicImage& image, std::optional<std::string_view> mode);

// The support test: the registry holds a SIMD executor for the record's
// display name (a registry error refuses) and the support rule of its row
// accepts the raster in `mode`.
bool simd_supports_op(const raster::DynamicImage& image, const ImageOp& op, std::optional<std::string_view> mode);

// The support rules the kind table's rows name.
namespace simd_support {
bool convert(const SupportState& state, const ImageOp& op);
bool convert_lab(const SupportState& state, const ImageOp& op);
bool remap_palette(const SupportState& state, const ImageOp& op);
bool histogram(const SupportState& state, const ImageOp& op);
bool invert(const SupportState& state, const ImageOp& op);
bool posterize_solarize(const SupportState& state, const ImageOp& op);
bool grayscale(const SupportState& state, const ImageOp& op);
bool colorize(const SupportState& state, const ImageOp& op);
bool chops_operand(const SupportState& state, const ImageOp& op);
bool add_subtract(const SupportState& state, const ImageOp& op);
bool constant(const SupportState& state, const ImageOp& op);
bool duplicate(const SupportState& state, const ImageOp& op);
bool brightness(const SupportState& state, const ImageOp& op);
bool contrast_saturation(const SupportState& state, const ImageOp& op);
bool sharpness(const SupportState& state, const ImageOp& op);
bool effect_spread(const SupportState& state, const ImageOp& op);
bool eval(const SupportState& state, const ImageOp& op);
bool effect_noise(const SupportState& state, const ImageOp& op);
bool color_3d_lut(const SupportState& state, const ImageOp& op);
bool crop(const SupportState& state, const ImageOp& op);
bool transpose(const SupportState& state, const ImageOp& op);
bool flip(const SupportState& state, const ImageOp& op);
bool mirror(const SupportState& state, const ImageOp& op);
bool expand(const SupportState& state, const ImageOp& op);
bool crop_border(const SupportState& state, const ImageOp& op);
bool offset(const SupportState& state, const ImageOp& op);
bool resize(const SupportState& state, const ImageOp& op);
bool resize_boxed(const SupportState& state, const ImageOp& op);
bool scale(const SupportState& state, const ImageOp& op);
bool contain(const SupportState& state, const ImageOp& op);
bool cover(const SupportState& state, const ImageOp& op);
bool thumbnail(const SupportState& state, const ImageOp& op);
bool reduce(const SupportState& state, const ImageOp& op);
bool fit(const SupportState& state, const ImageOp& op);
bool pad(const SupportState& state, const ImageOp& op);
bool rotate(const SupportState& state, const ImageOp& op);
bool transform(const SupportState& state, const ImageOp& op);
// PutPixel and the drawing kinds: the executors' own test.
bool draw(const SupportState& state, const ImageOp& op);
bool filter_kernel(const SupportState& state, const ImageOp& op);
bool blur(const SupportState& state, const ImageOp& op);
bool rank(const SupportState& state, const ImageOp& op);
bool paste(const SupportState& state, const ImageOp& op);
bool alpha_composite(const SupportState& state, const ImageOp& op);
bool merge(const SupportState& state, const ImageOp& op);
bool composite(const SupportState& state, const ImageOp& op);
bool blend_module(const SupportState& state, const ImageOp& op);
bool put_data(const SupportState& state, const ImageOp& op);
bool put_alpha(const SupportState& state, const ImageOp& op);
bool put_alpha_data(const SupportState& state, const ImageOp& op);
bool extract_band(const SupportState& state, const ImageOp& op);
}  // namespace simd_support

// The rules the kind table's rows name, one per kind or per group of kinds
// that share their kernels' limits (a rule reads the payload of the kinds it
// is named for and no other).
namespace simd_rule {
bool resize(const PlannerState& state, const ImageOp& op);
bool resize_boxed(const PlannerState& state, const ImageOp& op);
bool crop(const PlannerState& state, const ImageOp& op);
bool rotate(const PlannerState& state, const ImageOp& op);
bool transpose(const PlannerState& state, const ImageOp& op);
bool thumbnail(const PlannerState& state, const ImageOp& op);
bool reduce(const PlannerState& state, const ImageOp& op);
bool convert(const PlannerState& state, const ImageOp& op);
bool convert_lab(const PlannerState& state, const ImageOp& op);
bool remap_palette(const PlannerState& state, const ImageOp& op);
bool filter_kernel(const PlannerState& state, const ImageOp& op);
bool gaussian_blur(const PlannerState& state, const ImageOp& op);
bool box_blur(const PlannerState& state, const ImageOp& op);
bool box_blur_xy(const PlannerState& state, const ImageOp& op);
bool rank_extreme(const PlannerState& state, const ImageOp& op);
bool rank_filter(const PlannerState& state, const ImageOp& op);
bool histogram(const PlannerState& state, const ImageOp& op);
bool invert(const PlannerState& state, const ImageOp& op);
bool flip(const PlannerState& state, const ImageOp& op);
bool mirror(const PlannerState& state, const ImageOp& op);
bool strict_frame(const PlannerState& state, const ImageOp& op);
bool grayscale(const PlannerState& state, const ImageOp& op);
bool colorize(const PlannerState& state, const ImageOp& op);
bool contain(const PlannerState& state, const ImageOp& op);
bool cover(const PlannerState& state, const ImageOp& op);
bool fit(const PlannerState& state, const ImageOp& op);
bool pad(const PlannerState& state, const ImageOp& op);
bool scale(const PlannerState& state, const ImageOp& op);
bool expand(const PlannerState& state, const ImageOp& op);
bool crop_border(const PlannerState& state, const ImageOp& op);
bool add_subtract(const PlannerState& state, const ImageOp& op);
bool chops_operand(const PlannerState& state, const ImageOp& op);
bool constant(const PlannerState& state, const ImageOp& op);
bool offset(const PlannerState& state, const ImageOp& op);
bool duplicate(const PlannerState& state, const ImageOp& op);
bool brightness(const PlannerState& state, const ImageOp& op);
bool contrast_saturation(const PlannerState& state, const ImageOp& op);
bool sharpness(const PlannerState& state, const ImageOp& op);
bool effect_spread(const PlannerState& state, const ImageOp& op);
bool paste(const PlannerState& state, const ImageOp& op);
bool alpha_composite(const PlannerState& state, const ImageOp& op);
bool merge(const PlannerState& state, const ImageOp& op);
bool composite(const PlannerState& state, const ImageOp& op);
bool blend_module(const PlannerState& state, const ImageOp& op);
bool eval(const PlannerState& state, const ImageOp& op);
bool effect_noise(const PlannerState& state, const ImageOp& op);
bool color_3d_lut(const PlannerState& state, const ImageOp& op);
bool transform(const PlannerState& state, const ImageOp& op);
bool put_pixel(const PlannerState& state, const ImageOp& op);
bool put_data(const PlannerState& state, const ImageOp& op);
bool put_alpha(const PlannerState& state, const ImageOp& op);
bool put_alpha_data(const PlannerState& state, const ImageOp& op);
bool extract_band(const PlannerState& state, const ImageOp& op);
bool draw_line(const PlannerState& state, const ImageOp& op);
bool draw_rectangle(const PlannerState& state, const ImageOp& op);
bool draw_rounded_rect(const PlannerState& state, const ImageOp& op);
bool draw_shape(const PlannerState& state, const ImageOp& op);
bool draw_point(const PlannerState& state, const ImageOp& op);
}  // namespace simd_rule

}  // namespace mavrel::compute
