// The operation-kind table: one row per kind, in kind order, with the small
// per-kind rules the rows name. The executors come from the back ends' own
// files; this is the one place that ties them to their kinds.
#include "compute/op_kinds.hpp"

#include <string>

#include "compute/palette_pipeline.hpp"
#include "compute/pool_cpu/ops/autocontrast.hpp"
#include "compute/pool_cpu/ops/bands.hpp"
#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/chops_blend.hpp"
#include "compute/pool_cpu/ops/chops_single.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/crop.hpp"
#include "compute/pool_cpu/ops/draw/executors.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/effects_random.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/equalize.hpp"
#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/grayscale.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/imageops_border.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/pool_cpu/ops/offset.hpp"
#include "compute/pool_cpu/ops/paste.hpp"
#include "compute/pool_cpu/ops/pixel_writes.hpp"
#include "compute/pool_cpu/ops/rank.hpp"
#include "compute/pool_cpu/ops/rotate.hpp"
#include "compute/pool_cpu/ops/transform.hpp"
#include "image/image.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute {

namespace {

using namespace pool_cpu;
using image::ImageMode;
using image::PixelMode;
using K = ImageOpKind;
using Mode = std::optional<std::string>;

// ---------------------------------------------------------------- modes

Mode owned(std::optional<std::string_view> name) {
  // An absent name stays absent: nullopt passes straight through, so a mode without a name never
  // turns into an empty string.
  if (!name) return std::nullopt;
  // The name arrives as a view into characters held elsewhere. Building a std::string copies them,
  // so the Mode handed back stays valid however long the caller keeps it.
  return std::string(*name);
}

// The fixed-mode helpers come as overload pairs: the one-argument form fits the fixed_mode field
// and the two-argument form fits plan_mode. A row can therefore write mode_l in both fields, as
// Grayscale and Constant do, and the type of the field picks the overload. Changing one signature
// breaks every row that names the pair.
Mode mode_l(const ImageOp&) { return "L"; }
Mode mode_l(const ImageOp&, std::string_view) { return "L"; }
// Colorize names this pair in both fields, so its result is called "RGB" whatever mode the image
// came in with.
Mode mode_rgb(const ImageOp&) { return "RGB"; }
Mode mode_rgb(const ImageOp&, std::string_view) { return "RGB"; }
// This pair serves ConvertLab. The name is "LAB" even though the planner keeps such an image in
// its three-channel RGB8 storage class, so the mode name and the storage class have to be read
// separately.
Mode mode_lab(const ImageOp&) { return "LAB"; }
Mode mode_lab(const ImageOp&, std::string_view) { return "LAB"; }
// An explicit answer of "the plan cannot name the mode", used by RemapPalette, AlphaComposite,
// BlendModule, CompositeModule, Color3DLut and Transform. It is not the same as leaving plan_mode
// out of a row. op_output_mode in output_mode.cpp returns nullopt for the same six kinds, so a
// change to one list needs the same change to the other.
Mode plan_none(const ImageOp&, std::string_view) { return std::nullopt; }

// Convert and Merge targets that the plan can name without operands.
Mode basic_target_mode(ImageMode target) {
  // Four targets get a name; the rest, CMYK and HSV among them, fall to the default and yield
  // nullopt, which means "not known to the plan" and not "invalid". output_mode.cpp holds a twin
  // of this switch, and the two must agree.
  switch (target) {
    case ImageMode::L: return "L";
    case ImageMode::LA: return "LA";
    case ImageMode::RGB: return "RGB";
    case ImageMode::RGBA: return "RGBA";
    default: return std::nullopt;
  }
}

// The incoming mode is ignored because a conversion's result depends on its target alone: an RGBA
// image converted to L plans as "L", just as a CMYK one does. get_if is dereferenced without a
// test, so the rule may be called only with an op whose kind is Convert. The other per-kind rules
// below rely on the same pairing of row and operation.
Mode plan_convert(const ImageOp& op, std::string_view) {
  return basic_target_mode(op.get_if<ImageOp::Convert>()->target);
}
// The plan derives the name from the merge target, whereas fixed_merge further down returns the
// mode stored in the operation. A merge to CMYK thus has no planned name here, whatever its stored
// mode says.
Mode plan_merge(const ImageOp& op, std::string_view) { return basic_target_mode(op.get_if<ImageOp::Merge>()->target); }

// The comparison is exact and case-sensitive, and it works on mode names. is_palette_code below
// asks the same question of a PixelMode value.
bool is_palette_mode(std::string_view mode) { return mode == "P" || mode == "PA"; }

// Equalizing a palette image gives a true-colour result, so "P" and "PA" both plan as "RGB", while
// "L" stays "L" and "RGBA" stays "RGBA". The answer needs the incoming mode, which a fixed_mode
// rule is not given; that is why the two Equalize rows set plan_mode alone.
Mode plan_equalize(const ImageOp&, std::string_view mode) {
  return is_palette_mode(mode) ? std::string("RGB") : std::string(mode);
}

// The planned mode after an alpha band is put into an image of `source`.
template <class P>
Mode plan_put_alpha(const ImageOp& op, std::string_view) {
  // The decision rests on the source mode recorded in the operation, and the incoming mode name is
  // left unused. P may be any operation struct with a source_mode member; the table instantiates
  // the template for PutAlpha and PutAlphaData, so both follow one rule.
  switch (op.get_if<P>()->source_mode) {
    case PixelMode::L:
    // Grey stays grey: an L source gains a second band and becomes "LA", and an LA source, which
    // already has an alpha band, keeps its name.
    case PixelMode::LA: return "LA";
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK:
    case PixelMode::YCbCr:
    // The three-band modes and CMYK all plan as "RGBA". YCbCr and HSV belong to this list but not
    // to the one in fixed_put_alpha, which gives nullopt for them, so the two switches are not
    // interchangeable.
    case PixelMode::HSV: return "RGBA";
    case PixelMode::P:
    // A palette image keeps its indices and gains alpha beside them, so P becomes "PA" and not
    // "RGBA".
    case PixelMode::PA: return "PA";
    default: return std::nullopt;
  }
}

// Here the name comes from image::mode_name and not from the short list in basic_target_mode, so
// which targets have a name is decided there. A target without one comes back as nullopt through
// owned.
Mode fixed_convert(const ImageOp& op) { return owned(image::mode_name(op.get_if<ImageOp::Convert>()->target)); }
// The mode stored in the operation is returned by value, so the caller gets its own copy and the
// operation is left as it was. The target field plays no part here.
Mode fixed_merge(const ImageOp& op) { return op.get_if<ImageOp::Merge>()->mode; }
Mode fixed_lut(const ImageOp& op) {
  // The lookup table's target mode, not its source mode, names the result. The row pairs this with
  // plan_none: the plan gives no name for a Color3DLut, while this rule can read one from the
  // operation.
  return owned(image::pixel_mode_name(op.get_if<ImageOp::Color3DLut>()->target_mode));
}

// The mode of an image after an alpha band is put into an image of `source`.
template <class P>
Mode fixed_put_alpha(const ImageOp& op) {
  // The switch reads source_mode as plan_put_alpha does, with a shorter list. An RGB source gives
  // "RGBA", a P source gives "PA", and an HSV source reaches the default and gives nullopt.
  // class_after_put_alpha in planner.cpp groups the same source modes, so the three belong
  // together when a mode is added.
  switch (op.get_if<P>()->source_mode) {
    case PixelMode::L:
    case PixelMode::LA: return "LA";
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK: return "RGBA";
    case PixelMode::P:
    case PixelMode::PA: return "PA";
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------- palettes

bool is_palette_code(PixelMode code) { return code == PixelMode::P || code == PixelMode::PA; }

// Nearest-neighbour sampling copies existing pixels, so palette indices remain valid indices. A
// filter that averages would turn neighbours 2 and 4 into 3, an entry whose colour need not lie
// between theirs. Resize, ResizeBoxed and Thumbnail each name this rule for their own struct,
// which must have a resample member.
template <class P>
bool nearest_resample(const ImageOp& op) {
  return op.get_if<P>()->resample == ResampleFilter::Nearest;
}
// For PutData the question is what the new data holds, so data_mode is tested: P or PA data
// consists of palette indices, and anything else makes the rule false.
bool palette_data(const ImageOp& op) { return is_palette_code(op.get_if<ImageOp::PutData>()->data_mode); }
// The answer comes from the source mode recorded in the operation. It is true for exactly the
// sources that plan_put_alpha and fixed_put_alpha name "PA", so for PutAlpha and PutAlphaData the
// palette rule and the mode rules agree.
template <class P>
bool palette_source(const ImageOp& op) {
  return is_palette_code(op.get_if<P>()->source_mode);
}
// A composite takes its mode from its image operand, as op_output_mode_with_operands also has it,
// so that operand is the one examined here.
bool palette_operand(const ImageOp& op) {
  const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
  // The pointer is tested first and the && stops there when it is null. A composite without an
  // image operand therefore counts as non-palette and is never dereferenced.
  return image && is_palette_source(*image);
}
// What counts is whether a fill colour was given, not which one: an explicit black fill makes this
// false just as red does. A colour is not a palette index, so a rotation that has to paint its
// corners with one does not pass.
bool rotate_without_fill(const ImageOp& op) { return !op.get_if<ImageOp::Rotate>()->fillcolor.has_value(); }
// All three conditions must hold: nearest sampling keeps indices intact, the method must be
// Affine, and the fill must be given as a level. A nearest affine transform without a fill level
// yields false, the reverse of rotate_without_fill, where a missing fill is what passes.
bool nearest_affine_level_fill(const ImageOp& op) {
  const auto& t = *op.get_if<ImageOp::Transform>();
  return t.resample == ResampleFilter::Nearest && t.method == TransformMethod::Affine && t.fill_level.has_value();
}
// The field is compared with zero, so any non-zero value counts as true. A level is a single
// number that can be stored as an index directly.
bool level_value(const ImageOp& op) { return op.get_if<ImageOp::PutPixel>()->value_is_level != 0; }

// ---------------------------------------------------------------- the table

// The GPU shader files are the display name in snake case plus ".wgsl",
// except Resize (the nearest-neighbour shader is the entry's own),
// ConvertLab, Filter3x3, Filter5x5, Color3DLut and the ten drawing
// operations, which share "draw.wgsl".
// One field per line, so that a change to a kind touches its own lines.
// clang-format off
constexpr std::array<OpKindDescriptor, IMAGE_OP_KIND_COUNT> TABLE = {{
    {.kind = K::Resize,
     .name = "Resize",
     .shader_file = "resize_nearest.wgsl",
     .cpu = op_geometry_resize,
     .palette_fields = nearest_resample<ImageOp::Resize>,
     .palette_modes = PaletteModes::PA},
    {.kind = K::ResizeBoxed,
     .name = "Resize",
     .shader_file = "resize_nearest.wgsl",
     .cpu = op_geometry_resize,
     .palette_fields = nearest_resample<ImageOp::ResizeBoxed>,
     .palette_modes = PaletteModes::PA},
    {.kind = K::Crop,
     .name = "Crop",
     .shader_file = "crop.wgsl",
     .cpu = op_geometry_crop,
     .palette_keeps = true},
    {.kind = K::Rotate,
     .name = "Rotate",
     .shader_file = "rotate.wgsl",
     .cpu = op_geometry_rotate,
     .palette_fields = rotate_without_fill,
     .palette_modes = PaletteModes::PAndPA},
    {.kind = K::Transpose,
     .name = "Transpose",
     .shader_file = "transpose.wgsl",
     .cpu = op_geometry_transpose,
     .palette_keeps = true},
    {.kind = K::Thumbnail,
     .name = "Thumbnail",
     .shader_file = "thumbnail.wgsl",
     .cpu = op_geometry_thumbnail,
     .palette_fields = nearest_resample<ImageOp::Thumbnail>},
    {.kind = K::Reduce,
     .name = "Reduce",
     .shader_file = "reduce.wgsl",
     .cpu = op_geometry_reduce,
     .palette_keeps = true},
    {.kind = K::Convert,
     .name = "Convert",
     .shader_file = "convert.wgsl",
     .cpu = op_color_convert,
     .plan_mode = plan_convert,
     .fixed_mode = fixed_convert,
     .checkpoint_eligible = false},
    {.kind = K::ConvertLab,
     .name = "ConvertLab",
     .shader_file = "rgb_to_lab.wgsl",
     .cpu = op_color_convert_lab,
     .plan_mode = mode_lab,
     .fixed_mode = mode_lab,
     .checkpoint_eligible = false},
    {.kind = K::RemapPalette,
     .name = "RemapPalette",
     .shader_file = "remap_palette.wgsl",
     .cpu = op_color_remap_palette,
     .plan_mode = plan_none,
     .palette_keeps = true,
     .segment_preserving = true,
     .checkpoint_eligible = false},
    {.kind = K::Filter3x3,
     .name = "Filter3x3",
     .shader_file = "filter_3x3.wgsl",
     .cpu = op_filter_filter_3x3,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true},
    {.kind = K::Filter5x5,
     .name = "Filter5x5",
     .shader_file = "filter_5x5.wgsl",
     .cpu = op_filter_filter_5x5,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true},
    {.kind = K::GaussianBlur,
     .name = "GaussianBlur",
     .shader_file = "gaussian_blur.wgsl",
     .cpu = op_filter_gaussian_blur,
     .segment_preserving = true},
    {.kind = K::BoxBlur,
     .name = "BoxBlur",
     .shader_file = "box_blur.wgsl",
     .cpu = op_filter_box_blur,
     .segment_preserving = true},
    {.kind = K::BoxBlurXY,
     .name = "BoxBlur",
     .shader_file = "box_blur.wgsl",
     .cpu = op_filter_box_blur,
     .segment_preserving = true},
    {.kind = K::MedianFilter,
     .name = "MedianFilter",
     .shader_file = "median_filter.wgsl",
     .cpu = op_filter_median_filter,
     .segment_preserving = true},
    {.kind = K::MaxFilter,
     .name = "MaxFilter",
     .shader_file = "max_filter.wgsl",
     .cpu = op_filter_max_filter,
     .segment_preserving = true},
    {.kind = K::MinFilter,
     .name = "MinFilter",
     .shader_file = "min_filter.wgsl",
     .cpu = op_filter_min_filter,
     .segment_preserving = true},
    {.kind = K::RankFilter,
     .name = "RankFilter",
     .shader_file = "rank_filter.wgsl",
     .cpu = op_filter_rank_filter,
     .segment_preserving = true},
    {.kind = K::Autocontrast,
     .name = "Autocontrast",
     .shader_file = "autocontrast.wgsl",
     .cpu = op_imageops_autocontrast,
     .segment_preserving = true},
    {.kind = K::Equalize,
     .name = "Equalize",
     .shader_file = "equalize.wgsl",
     .cpu = op_imageops_equalize,
     .plan_mode = plan_equalize,
     .segment_preserving = true,
     .checkpoint_eligible = false},
    {.kind = K::EqualizeMasked,
     .name = "Equalize",
     .shader_file = "equalize.wgsl",
     .cpu = op_imageops_equalize,
     .plan_mode = plan_equalize,
     .segment_preserving = true,
     .checkpoint_eligible = false},
    {.kind = K::Invert,
     .name = "Invert",
     .shader_file = "invert.wgsl",
     .cpu = op_imageops_invert,
     .segment_preserving = true},
    {.kind = K::Flip,
     .name = "Flip",
     .shader_file = "flip.wgsl",
     .cpu = op_imageops_flip,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::Mirror,
     .name = "Mirror",
     .shader_file = "mirror.wgsl",
     .cpu = op_imageops_mirror,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::Posterize,
     .name = "Posterize",
     .shader_file = "posterize.wgsl",
     .cpu = op_imageops_posterize,
     .segment_preserving = true},
    {.kind = K::Solarize,
     .name = "Solarize",
     .shader_file = "solarize.wgsl",
     .cpu = op_imageops_solarize,
     .segment_preserving = true},
    {.kind = K::Grayscale,
     .name = "Grayscale",
     .shader_file = "grayscale.wgsl",
     .cpu = op_imageops_grayscale,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false},
    {.kind = K::Colorize,
     .name = "Colorize",
     .shader_file = "colorize.wgsl",
     .cpu = op_imageops_colorize,
     .plan_mode = mode_rgb,
     .fixed_mode = mode_rgb,
     .checkpoint_eligible = false},
    {.kind = K::Contain,
     .name = "Contain",
     .shader_file = "contain.wgsl",
     .cpu = op_imageops_contain,
     .palette_modes = PaletteModes::PAndPA},
    {.kind = K::Cover,
     .name = "Cover",
     .shader_file = "cover.wgsl",
     .cpu = op_imageops_cover,
     .palette_modes = PaletteModes::PAndPA},
    {.kind = K::Fit,
     .name = "Fit",
     .shader_file = "fit.wgsl",
     .cpu = op_imageops_fit,
     .palette_modes = PaletteModes::PAndPA},
    {.kind = K::Pad,
     .name = "Pad",
     .shader_file = "pad.wgsl",
     .cpu = op_imageops_pad,
     .palette_keeps = true},
    {.kind = K::Scale,
     .name = "Scale",
     .shader_file = "scale.wgsl",
     .cpu = op_imageops_scale,
     .palette_keeps = true},
    {.kind = K::Expand,
     .name = "Expand",
     .shader_file = "expand.wgsl",
     .cpu = op_imageops_expand,
     .palette_keeps = true},
    {.kind = K::CropBorder,
     .name = "CropBorder",
     .shader_file = "crop_border.wgsl",
     .cpu = op_imageops_crop_border,
     .palette_keeps = true},
    {.kind = K::Add,
     .name = "Add",
     .shader_file = "add.wgsl",
     .cpu = op_chops_add,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Subtract,
     .name = "Subtract",
     .shader_file = "subtract.wgsl",
     .cpu = op_chops_subtract,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Multiply,
     .name = "Multiply",
     .shader_file = "multiply.wgsl",
     .cpu = op_chops_multiply,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Screen,
     .name = "Screen",
     .shader_file = "screen.wgsl",
     .cpu = op_chops_screen,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Darker,
     .name = "Darker",
     .shader_file = "darker.wgsl",
     .cpu = op_chops_darker,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Lighter,
     .name = "Lighter",
     .shader_file = "lighter.wgsl",
     .cpu = op_chops_lighter,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Difference,
     .name = "Difference",
     .shader_file = "difference.wgsl",
     .cpu = op_chops_difference,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Overlay,
     .name = "Overlay",
     .shader_file = "overlay.wgsl",
     .cpu = op_chops_overlay,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::HardLight,
     .name = "HardLight",
     .shader_file = "hard_light.wgsl",
     .cpu = op_chops_hard_light,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::SoftLight,
     .name = "SoftLight",
     .shader_file = "soft_light.wgsl",
     .cpu = op_chops_soft_light,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::AddModulo,
     .name = "AddModulo",
     .shader_file = "add_modulo.wgsl",
     .cpu = op_chops_add_modulo,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::SubtractModulo,
     .name = "SubtractModulo",
     .shader_file = "subtract_modulo.wgsl",
     .cpu = op_chops_subtract_modulo,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::LogicalAnd,
     .name = "LogicalAnd",
     .shader_file = "logical_and.wgsl",
     .cpu = op_chops_logical_and,
     .segment_preserving = true},
    {.kind = K::LogicalOr,
     .name = "LogicalOr",
     .shader_file = "logical_or.wgsl",
     .cpu = op_chops_logical_or,
     .segment_preserving = true},
    {.kind = K::LogicalXor,
     .name = "LogicalXor",
     .shader_file = "logical_xor.wgsl",
     .cpu = op_chops_logical_xor,
     .segment_preserving = true},
    {.kind = K::Constant,
     .name = "Constant",
     .shader_file = "constant.wgsl",
     .cpu = op_chops_constant,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false},
    {.kind = K::Offset,
     .name = "Offset",
     .shader_file = "offset.wgsl",
     .cpu = op_chops_offset,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::Duplicate,
     .name = "Duplicate",
     .shader_file = "duplicate.wgsl",
     .cpu = op_chops_duplicate,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::InvertChops,
     .name = "InvertChops",
     .shader_file = "invert_chops.wgsl",
     .cpu = op_chops_invert_chops,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true},
    {.kind = K::Brightness,
     .name = "Brightness",
     .shader_file = "brightness.wgsl",
     .cpu = op_enhance_brightness,
     .segment_preserving = true},
    {.kind = K::Contrast,
     .name = "Contrast",
     .shader_file = "contrast.wgsl",
     .cpu = op_enhance_contrast,
     .segment_preserving = true},
    {.kind = K::ColorSaturation,
     .name = "ColorSaturation",
     .shader_file = "color_saturation.wgsl",
     .cpu = op_enhance_color_saturation,
     .segment_preserving = true},
    {.kind = K::Sharpness,
     .name = "Sharpness",
     .shader_file = "sharpness.wgsl",
     .cpu = op_enhance_sharpness,
     .segment_preserving = true},
    {.kind = K::EffectSpread,
     .name = "EffectSpread",
     .shader_file = "effect_spread.wgsl",
     .cpu = op_effects_effect_spread,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::Paste,
     .name = "Paste",
     .shader_file = "paste.wgsl",
     .cpu = op_effects_paste,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::AlphaComposite,
     .name = "AlphaComposite",
     .shader_file = "alpha_composite.wgsl",
     .cpu = op_effects_alpha_composite,
     .plan_mode = plan_none,
     .segment_preserving = true,
     .checkpoint_eligible = false},
    {.kind = K::Merge,
     .name = "Merge",
     .shader_file = "merge.wgsl",
     .cpu = op_effects_merge,
     .plan_mode = plan_merge,
     .fixed_mode = fixed_merge,
     .palette_keeps = true,
     .checkpoint_eligible = false},
    {.kind = K::BlendModule,
     .name = "BlendModule",
     .shader_file = "blend_module.wgsl",
     .cpu = op_effects_blend_module,
     .plan_mode = plan_none,
     .segment_preserving = true,
     .checkpoint_eligible = false},
    {.kind = K::CompositeModule,
     .name = "CompositeModule",
     .shader_file = "composite_module.wgsl",
     .cpu = op_effects_composite_module,
     .plan_mode = plan_none,
     .palette_fields = palette_operand,
     .checkpoint_eligible = false},
    {.kind = K::Eval,
     .name = "Eval",
     .shader_file = "eval.wgsl",
     .cpu = op_effects_eval,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::EffectNoise,
     .name = "EffectNoise",
     .shader_file = "effect_noise.wgsl",
     .cpu = op_effects_effect_noise,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false},
    {.kind = K::Color3DLut,
     .name = "Color3DLut",
     .shader_file = "color_3dlut.wgsl",
     .cpu = op_effects_color_3d_lut,
     .plan_mode = plan_none,
     .fixed_mode = fixed_lut,
     .checkpoint_eligible = false},
    {.kind = K::Transform,
     .name = "Transform",
     .shader_file = "transform.wgsl",
     .cpu = op_effects_transform,
     .plan_mode = plan_none,
     .palette_fields = nearest_affine_level_fill,
     .palette_modes = PaletteModes::PAndPA,
     .checkpoint_eligible = false},
    {.kind = K::PutPixel,
     .name = "PutPixel",
     .shader_file = "put_pixel.wgsl",
     .cpu = cpu_put_pixel,
     .palette_fields = level_value,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true},
    {.kind = K::PutData,
     .name = "PutData",
     .shader_file = "put_data.wgsl",
     .cpu = op_effects_put_data,
     .palette_fields = palette_data,
     .segment_preserving = true},
    {.kind = K::PutAlpha,
     .name = "PutAlpha",
     .shader_file = "put_alpha.wgsl",
     .cpu = op_effects_put_alpha,
     .plan_mode = plan_put_alpha<ImageOp::PutAlpha>,
     .fixed_mode = fixed_put_alpha<ImageOp::PutAlpha>,
     .palette_fields = palette_source<ImageOp::PutAlpha>,
     .checkpoint_eligible = false},
    {.kind = K::PutAlphaData,
     .name = "PutAlphaData",
     .shader_file = "put_alpha_data.wgsl",
     .cpu = op_effects_put_alpha_data,
     .plan_mode = plan_put_alpha<ImageOp::PutAlphaData>,
     .fixed_mode = fixed_put_alpha<ImageOp::PutAlphaData>,
     .palette_fields = palette_source<ImageOp::PutAlphaData>,
     .checkpoint_eligible = false},
    {.kind = K::ExtractBand,
     .name = "ExtractBand",
     .shader_file = "extract_band.wgsl",
     .cpu = op_effects_extract_band,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .palette_keeps = true,
     .checkpoint_eligible = false},
    {.kind = K::DrawLine,
     .name = "DrawLine",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_line,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawRectangle,
     .name = "DrawRectangle",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_rectangle,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawRoundedRect,
     .name = "DrawRoundedRect",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_rounded_rect,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawEllipse,
     .name = "DrawEllipse",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_ellipse,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawCircle,
     .name = "DrawCircle",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_circle,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawPolygon,
     .name = "DrawPolygon",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_polygon,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawArc,
     .name = "DrawArc",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_arc,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawChord,
     .name = "DrawChord",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_chord,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawPieslice,
     .name = "DrawPieslice",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_pieslice,
     .palette_keeps = true,
     .segment_preserving = true},
    {.kind = K::DrawPoint,
     .name = "DrawPoint",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_point,
     .palette_keeps = true,
     .segment_preserving = true},
}};
// clang-format on

constexpr bool rows_in_kind_order() {
  // The function is constexpr and is run by the static_assert below, so it costs nothing at run
  // time. It compares each row's position with the numeric value of its kind: Resize must have the
  // value 0 and ResizeBoxed the value 1, and so on down to DrawPoint in the last row.
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    // The first mismatch settles the matter. Swapping the Flip and Mirror rows, for instance,
    // would leave both at the wrong index, and the loop would stop at the earlier one.
    if (static_cast<std::size_t>(TABLE[i].kind) != i) return false;
  }
  return true;
}
// op_kind uses a kind's value directly as an index, so a misplaced row would pair a kind with
// another kind's executor and rules. The assertion turns that into a build error. When a kind is
// added to the enum, its row has to go in at the matching position.
static_assert(rows_in_kind_order(), "operation-kind rows must stand in kind order");

}  // namespace

// Constant-time lookup by index, with no search; it depends on the row order asserted above. The
// reference points into the constant table, so it stays valid for the whole run and the caller has
// nothing to free.
const OpKindDescriptor& op_kind(ImageOpKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // std::array's operator[] does not check its index, so the test has to come first. An enum
  // variable can hold a value outside the named kinds, for example after a cast from an integer. A
  // value equal to IMAGE_OP_KIND_COUNT is already one past the last row, hence >= and not >.
  if (i >= IMAGE_OP_KIND_COUNT) throw InvariantFailure("ImageOpKind value out of range: " + std::to_string(i));
  return TABLE[i];
}

// Gives the whole table by reference, for code that walks all kinds. Some fields go together
// across the rows: each row that sets plan_mode also sets checkpoint_eligible to false, and no
// other row does; each row with fixed_mode has plan_mode too; and each palette_chops row also has
// palette_keeps and segment_preserving. A new row should be checked against these patterns.
const std::array<OpKindDescriptor, IMAGE_OP_KIND_COUNT>& op_kind_table() { return TABLE; }

// Display names are not unique: ResizeBoxed answers "Resize", BoxBlurXY "BoxBlur" and
// EqualizeMasked "Equalize". A name therefore cannot be mapped back to a single kind. An
// out-of-range kind throws, as in op_kind.
std::string_view op_kind_name(ImageOpKind kind) { return op_kind(kind).name; }

}  // namespace mavrel::compute
