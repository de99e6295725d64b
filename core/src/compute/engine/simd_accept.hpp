#pragma once
// The SIMD acceptance rules: for each operation kind, whether the SIMD
// kernels can run the record natively on an image of a given size, storage
// class and mode. The rules follow the kernels' limits: which storage and
// mode pairings they have code for, which parameters they take, and the
// sizes below which they are not used. A rule answers accept or refuse and
// never fails; an operand image whose mode or size cannot be read refuses.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/op.hpp"
#include "compute/engine/operand_plan.hpp"

namespace mavrel::compute {

// The mode names a family of kernels takes per storage class. Every set
// takes an absent mode on the four 8-bit classes; only Rotate takes L16.
//
// | set      | L8            | LA8        | RGB8                     | RGBA8                              |
// |----------|---------------|------------|--------------------------|------------------------------------|
// | Strict   | L             | LA         | RGB                      | RGBA RGBa RGBX                     |
// | Colour   | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Filter   | 1 L           | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Geometry | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK I F            |
// | Pad      | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBX CMYK I F                 |
// | Spread   | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa CMYK I F                 |
// | Resize   | 1 L P         | LA PA      | RGB                      | RGBA RGBX RGBa CMYK                |
// | Reduce   | L             | LA         | RGB HSV YCbCr            | RGBA CMYK                          |
// | Rotate   | 1 L P         | LA PA      | RGB                      | RGBA RGBa RGBX CMYK I F            |
// | Draw     | 1 L P         | LA PA      | RGB HSV YCbCr RGBA       | RGBA RGBa RGBX CMYK I F            |
//
// Rotate also takes L16 with no mode or an "I;16" spelling.
enum class LayoutSet : std::uint8_t { Strict, Colour, Filter, Geometry, Pad, Spread, Resize, Reduce, Rotate, Draw };

// The channel count (bytes per pixel: 1 to 4, 2 for L16) when the set takes
// the pairing, none otherwise.
std::optional<std::uint32_t> layout_set_channels(LayoutSet set, StorageClass storage,
                                                 std::optional<std::string_view> mode);

// The acceptance rule of the record's kind against the state: the rule its
// row in the kind table names, refusal where it names none.
bool simd_accepts(const PlannerState& state, const ImageOp& op);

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
