// The operation-kind table: one row per kind, in kind order, with the small
// per-kind rules the rows name. The executors come from the back ends' own
// files; this is the one place that ties them to their kinds.
#include "compute/engine/op_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "compute/geometry_plan.hpp"
#include "compute/engine/operand_plan.hpp"
#include "compute/engine/palette_rules.hpp"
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
#include "compute/engine/simd_accept.hpp"
#include "compute/pool_simd/ops/blur.hpp"
#include "compute/pool_simd/ops/bands.hpp"
#include "compute/pool_simd/ops/chops.hpp"
#include "compute/pool_simd/ops/colour.hpp"
#include "compute/pool_simd/ops/draw.hpp"
#include "compute/pool_simd/ops/composite.hpp"
#include "compute/pool_simd/ops/effects.hpp"
#include "compute/pool_simd/ops/enhance.hpp"
#include "compute/pool_simd/ops/filter.hpp"
#include "compute/pool_simd/ops/geometry_fit.hpp"
#include "compute/pool_simd/ops/geometry_moves.hpp"
#include "compute/pool_simd/ops/geometry_resize.hpp"
#include "compute/pool_simd/ops/geometry_warp.hpp"
#include "compute/pool_simd/ops/paste.hpp"
#include "compute/pool_simd/ops/point.hpp"
#include "compute/pool_simd/ops/rank.hpp"
#include "compute/pool_simd/ops/tables.hpp"
#include "image/image.hpp"
#include "image/modes/mode_family.hpp"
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
  // A lookup that finds no name stays none instead of becoming an empty string. Copying the
  // characters gives the result its own storage, so a descriptor's answer does not depend on how
  // long the viewed name lives.
  if (!name) return std::nullopt;
  return std::string(*name);
}

// These helpers come in pairs of overloads. The one-argument form fits the fixed_mode column and
// the two-argument form, which also receives the current mode, fits plan_mode. A row can name the
// same helper in both columns because the type of the field picks the overload.
Mode mode_l(const ImageOp&) { return "L"; }
Mode mode_l(const ImageOp&, std::string_view) { return "L"; }
Mode mode_rgb(const ImageOp&) { return "RGB"; }
Mode mode_rgb(const ImageOp&, std::string_view) { return "RGB"; }
// LAB is the answer for ConvertLab alone. Neither overload looks at its arguments, so planned and
// fixed mode cannot disagree for that kind.
Mode mode_lab(const ImageOp&) { return "LAB"; }
Mode mode_lab(const ImageOp&, std::string_view) { return "LAB"; }
// Stands in the plan_mode column of kinds whose resulting mode is not named while planning. Some
// of those rows still know it later: Color3DLut has this in plan_mode and fixed_lut in fixed_mode.
Mode plan_none(const ImageOp&, std::string_view) { return std::nullopt; }

// Convert and Merge targets that the plan can name without operands.
Mode basic_target_mode(ImageMode target) {
  // Just four targets are named here. Any other one, CMYK for example, gives none, while
  // fixed_convert passes every target to the general name lookup. The planned answer can therefore
  // be none where the fixed one is a name.
  switch (target) {
    case ImageMode::L: return "L";
    case ImageMode::LA: return "LA";
    case ImageMode::RGB: return "RGB";
    case ImageMode::RGBA: return "RGBA";
    default: return std::nullopt;
  }
}

// The payload pointer is dereferenced without a test, as in the other per-kind rules below. Such a
// rule may stand only in a table row whose kind carries that payload type.
Mode plan_convert(const ImageOp& op, std::string_view) {
  return basic_target_mode(op.get_if<ImageOp::Convert>()->target);
}
// Planning goes by the record's target, whereas fixed_merge returns the record's own mode field. A
// merge to a target outside the four basic ones plans as none even when that mode field holds a
// name.
Mode plan_merge(const ImageOp& op, std::string_view) { return basic_target_mode(op.get_if<ImageOp::Merge>()->target); }

// Equalize is the one kind whose planned mode depends on the mode before it, which is why the plan
// functions receive that mode at all. The masked variant uses the same rule.
Mode plan_equalize(const ImageOp&, std::string_view mode) {
  // A palette image is planned as RGB, and any other mode passes through unchanged, so "L" stays
  // "L". Both branches build a std::string so that the conditional has one type, and the result
  // owns its text.
  return image::is_palette_mode(mode) ? std::string("RGB") : std::string(mode);
}

// The planned mode after an alpha band is put into an image of `source`.
template <class P>
Mode plan_put_alpha(const ImageOp& op, std::string_view) {
  // The decision rests on the source mode stored in the record, and the current mode passed by the
  // planner is ignored. Grey sources gain a second band and become LA, colour sources end as RGBA,
  // and palette sources keep their indices and become PA. YCbCr and HSV are named here but give
  // none in fixed_put_alpha.
  switch (op.get_if<P>()->source_mode) {
    case PixelMode::L:
    case PixelMode::LA: return "LA";
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK:
    case PixelMode::YCbCr:
    case PixelMode::HSV: return "RGBA";
    case PixelMode::P:
    case PixelMode::PA: return "PA";
    default: return std::nullopt;
  }
}

// Unlike plan_convert this is not limited to four modes: every target goes through
// image::mode_name, and a target without a name comes back as none through owned.
Mode fixed_convert(const ImageOp& op) { return owned(image::mode_name(op.get_if<ImageOp::Convert>()->target)); }
// The mode is read from the record as it was set there and is not worked out from the target, so
// the two fields have to be filled in consistently by whoever builds a Merge.
Mode fixed_merge(const ImageOp& op) { return op.get_if<ImageOp::Merge>()->mode; }
// The target here is a PixelMode and not an ImageMode, hence the separate name lookup. Convert's
// lookup takes the other enumeration.
Mode fixed_lut(const ImageOp& op) {
  return owned(image::pixel_mode_name(op.get_if<ImageOp::Color3DLut>()->target_mode));
}

// The mode of an image after an alpha band is put into an image of `source`.
template <class P>
Mode fixed_put_alpha(const ImageOp& op) {
  // Narrower than plan_put_alpha: YCbCr and HSV sources fall to the default and give none.
  // storage_of_put_alpha follows the same grouping and classes those two as Other, so a change to
  // the cases here needs the same change there.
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

// ---------------------------------------------------------------- sizes and storage

using image::ImageSize;

// The gap between 1.0 and the next double. Doubles near 90 lie 2^-46 apart and those near 270 lie
// 2^-44 apart, so at these magnitudes the tolerance admits only values that have already rounded
// to exactly 90 or 270.
constexpr double TWO_POW_MINUS_52 = 2.220446049250313e-16;

// Adding the remainder test after the division avoids the usual a + b - 1, which could wrap in 32
// bits. For example 7 by 2 gives 3 + 1 = 4, 8 by 2 gives 4, and 0 gives 0. The divisor must not be
// zero; reduced_size sees to that.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// All the size rules share one contract: they receive the size before the operation, overwrite it
// with the size after it and return true, or return false when no size can be given. This one
// always declines. It fills planned_size for kinds such as Add, Paste and Fit, whose result is not
// predicted for a lazy image.
bool unknown_size(ImageSize&, const ImageOp&) { return false; }

// The record's own width and height.
template <class P>
bool target_size(ImageSize& size, const ImageOp& op) {
  // The incoming size plays no part. A zero width or height in the record is passed on as it
  // stands, with no refusal and no clamping.
  const auto& p = *op.get_if<P>();
  size = {p.width, p.height};
  return true;
}

// Reduction rounds up, so a partly filled last block still yields a pixel. An image of 101 × 50
// with factors 2 and 4 becomes 51 × 13.
bool reduced_size(ImageSize& size, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Reduce>();
  // A factor of 0 counts as 1, which leaves that side unchanged and keeps ceil_div from dividing
  // by zero.
  size = {ceil_div(size.width, std::max<std::uint32_t>(p.x_factor, 1)),
          ceil_div(size.height, std::max<std::uint32_t>(p.y_factor, 1))};
  return true;
}

// Always succeeds. A transposition changes the size only by exchanging the sides, so nothing can
// overflow or be refused.
bool transposed_size(ImageSize& size, const ImageOp& op) {
  const TransposeMethod method = op.get_if<ImageOp::Transpose>()->method;
  // The two quarter turns and the two diagonal reflections exchange the sides. Every other method
  // leaves the size alone. A new method that exchanges the sides must be added to this condition,
  // or later operations will be planned with the wrong shape.
  if (method == TransposeMethod::Rotate90 || method == TransposeMethod::Rotate270 ||
      method == TransposeMethod::Transpose || method == TransposeMethod::Transverse) {
    // Both sides are read into a new value before the assignment takes place, so no temporary
    // variable is needed: 640 × 480 becomes 480 × 640.
    size = {size.height, size.width};
  }
  return true;
}

// An expanding rotation: right angles about the image centre swap the sides
// (within 2^-52, so that 90.0000000000000001 counts); anything else takes
// the rotated bounds.
bool rotated_size(ImageSize& size, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Rotate>();
  // Without expansion the canvas keeps its size whatever the angle, centre or translation, so the
  // untouched size is the right answer.
  if (!p.expand) return true;
  // A given centre or translation rules out the shortcut even at a right angle; such a rotation
  // goes through the general bounds below.
  if (!p.center && !p.translate) {
    // The angle is normalized before the comparison, so that 90 and 270 are the only two values
    // that need testing.
    const double r = normalized_angle(p.angle);
    // Exchanging the sides directly keeps trigonometric rounding out of the right-angle case,
    // where a tiny error in the bounds could otherwise add a pixel. An image of 300 × 200 gives
    // exactly 200 × 300.
    if (std::fabs(r - 90.0) <= TWO_POW_MINUS_52 || std::fabs(r - 270.0) <= TWO_POW_MINUS_52) {
      size = {size.height, size.width};
      return true;
    }
  }
  // The general path works from the current size, the angle and the optional centre and
  // translation. It may produce no plan; the rule then returns false and the size keeps its old
  // value.
  const auto plan = rotated_bounds_unchecked_offsets(size.width, size.height, true, p.angle, p.center, p.translate);
  if (!plan) return false;
  size = {plan->width, plan->height};
  return true;
}

bool expanded_size(ImageSize& size, const ImageOp& op) {
  // The border is signed in this record. The negative case must be turned away before the cast
  // below, which would turn -1 into 4294967295.
  const std::int32_t border = op.get_if<ImageOp::Expand>()->border;
  if (border < 0) return false;
  // Both the doubling and the additions are done in 64 bits, so the sums are exact for any 32-bit
  // side and the range test sees the true value.
  const std::uint64_t twice = std::uint64_t{static_cast<std::uint32_t>(border)} * 2;
  const std::uint64_t w = size.width + twice;
  const std::uint64_t h = size.height + twice;
  // A side that no longer fits in 32 bits is refused and not truncated. With a border of
  // 2147483647 the added amount is 4294967294: a width of 1 still fits exactly, while a width of 2
  // is refused.
  if (w > UINT32_MAX || h > UINT32_MAX) return false;
  size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return true;
}

bool cropped_border_size(ImageSize& size, const ImageOp& op) {
  // This border is an unsigned field, as the braced widening to 64 bits requires, so no negative
  // test is needed here as there is in expanded_size. Doubling in 64 bits cannot wrap.
  const std::uint64_t twice = std::uint64_t{op.get_if<ImageOp::CropBorder>()->border} * 2;
  // The comparison comes before the subtraction because the sides are unsigned and would wrap.
  // Removing everything is allowed: a side of 10 with a border of 5 becomes 0, while a border of 6
  // is refused.
  if (size.width < twice || size.height < twice) return false;
  size = {static_cast<std::uint32_t>(size.width - twice), static_cast<std::uint32_t>(size.height - twice)};
  return true;
}

// The SIMD planner's sizes, which refuse what its kernels refuse.

bool pipeline_thumbnail_size(ImageSize& size, const ImageOp& op) {
  // Refuses an empty image and an empty bounding box alike. planned_thumbnail_size has the same
  // arithmetic without this test, so a lazy image can carry a planned side of 0 that the SIMD
  // planner would not accept.
  const auto& p = *op.get_if<ImageOp::Thumbnail>();
  if (size.width == 0 || size.height == 0 || p.width == 0 || p.height == 0) return false;
  // Each side is limited on its own and is never enlarged. For a box of 200 × 200, an image of 400
  // × 300 gives 200 × 200 and an image of 100 × 300 gives 100 × 200.
  size = {std::min(size.width, p.width), std::min(size.height, p.height)};
  return true;
}

// Stricter than planned_crop_size: the box must hold at least one pixel and must end inside the
// image. A box that reaches past the right or lower edge is refused for a SIMD pipeline but is
// still given a size for a lazy image.
bool pipeline_crop_size(ImageSize& size, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Crop>();
  // The right and lower edges are exclusive, so an edge equal to the image's side is accepted. On
  // a 200 × 100 image the box from (10, 20) to (110, 70) passes and gives 100 × 50. The ordering
  // test also guarantees that the subtractions below cannot wrap.
  if (!(p.left < p.right && p.upper < p.lower) || p.right > size.width || p.lower > size.height) return false;
  size = {p.right - p.left, p.lower - p.upper};
  return true;
}

// Contain keeps the size of an empty source; Cover stops there.
template <class P>
bool pipeline_fitted_size(ImageSize& size, const ImageOp& op) {
  // One template serves both kinds, and this compile-time flag picks the helper and the rule for
  // empty sources. It must be instantiated with Contain or Cover, since any type other than Cover
  // is treated as Contain.
  constexpr bool cover = std::is_same_v<P, ImageOp::Cover>;
  const auto& p = *op.get_if<P>();
  // The target is tested before the source, so a zero target is refused even where an empty source
  // would have been allowed to keep its size.
  if (p.width == 0 || p.height == 0) return false;
  // For Contain this returns true with the size untouched. It also keeps zero sides away from the
  // fitting helpers for both kinds.
  if (size.width == 0 || size.height == 0) return !cover;
  const auto fitted = cover ? cover_size(size.width, size.height, p.width, p.height)
                            : contain_size(size.width, size.height, p.width, p.height);
  // The helpers may give no answer, and that is passed on as a refusal with the size unchanged.
  if (!fitted) return false;
  size = {fitted->width, fitted->height};
  return true;
}

// A requested side of 0 becomes 1, so this rule never refuses. The same kind has unknown_size in
// its planned_size column, so the result applies to SIMD planning only.
bool pipeline_fit_size(ImageSize& size, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Fit>();
  size = {std::max<std::uint32_t>(p.width, 1), std::max<std::uint32_t>(p.height, 1)};
  return true;
}

bool pipeline_scale_size(ImageSize& size, const ImageOp& op) {
  // Everything that could leave a side without pixels is refused here. planned_scale_size raises
  // such a side to 1 instead.
  const double factor = op.get_if<ImageOp::Scale>()->factor;
  // Infinities and NaN are rejected first, then zero and negative factors, so the multiplications
  // below only see a positive finite factor.
  if (!std::isfinite(factor) || !(factor > 0.0)) return false;
  // The product is formed in double, which holds every 32-bit side exactly. With a factor of 0.5
  // an image of 100 × 50 gives 50 × 25.
  const auto w = rounded_side(static_cast<double>(size.width) * factor);
  const auto h = rounded_side(static_cast<double>(size.height) * factor);
  // Both sides must have a value and both must be at least 1. The presence tests come first
  // because the values are dereferenced right after them.
  if (!w || !h || *w == 0 || *h == 0) return false;
  size = {*w, *h};
  return true;
}

// The result takes the size of the operand image held by the operation, and the size of the image
// flowing through the pipeline is discarded. The steps planned after a composite therefore depend
// on the operand.
bool pipeline_composite_size(ImageSize& size, const ImageOp& op) {
  const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
  // Without an operand there is nothing to take a size from. Reading the operand's size can fail
  // as well, and both cases refuse the operation instead of passing on the old size.
  if (!image) return false;
  const auto operand = image->size();
  if (!operand) return false;
  size = *operand;
  return true;
}

// A lazy image's planned sizes.

bool planned_thumbnail_size(ImageSize& size, const ImageOp& op) {
  // Accepts empty sides, unlike the SIMD planner's rule: a box of 0 × 50 on an image of 100 × 100
  // plans as 0 × 50.
  const auto& p = *op.get_if<ImageOp::Thumbnail>();
  size = {std::min(size.width, p.width), std::min(size.height, p.height)};
  return true;
}

// The box is not compared with the image, so one that extends past the edges keeps its full
// extent: a box from 50 to 150 on an image 100 wide plans a width of 100.
bool planned_crop_size(ImageSize& size, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Crop>();
  // Only a reversed box is refused, because its unsigned difference would wrap. Equal edges are
  // allowed and plan an empty side of 0.
  if (p.right < p.left || p.lower < p.upper) return false;
  size = {p.right - p.left, p.lower - p.upper};
  return true;
}

// Cover gives at least one pixel a side.
template <class P>
bool planned_fitted_size(ImageSize& size, const ImageOp& op) {
  // The same choice of helper as in pipeline_fitted_size, but the two planners treat empty sources
  // differently: here an empty source gives no size for Contain as well as for Cover.
  constexpr bool cover = std::is_same_v<P, ImageOp::Cover>;
  const auto& p = *op.get_if<P>();
  // All four sides are tested together, so the helpers are called with positive sides only.
  if (size.width == 0 || size.height == 0 || p.width == 0 || p.height == 0) return false;
  const auto fitted = cover ? cover_size(size.width, size.height, p.width, p.height)
                            : contain_size(size.width, size.height, p.width, p.height);
  if (!fitted) return false;
  size = {fitted->width, fitted->height};
  // Applied after the fitting, and to Cover only; Contain's fitted size is passed on exactly as
  // the helper returned it.
  if (cover) size = {std::max<std::uint32_t>(size.width, 1), std::max<std::uint32_t>(size.height, 1)};
  return true;
}

// The factor is not tested here. The only refusal comes from rounded_side giving no value for a
// side, so what happens with odd factors is decided by that helper.
bool planned_scale_size(ImageSize& size, const ImageOp& op) {
  const double factor = op.get_if<ImageOp::Scale>()->factor;
  // Both sides go through the same steps. A side that rounds to 0 is raised to 1, so an image
  // reduced by a very small factor still plans at least one pixel. None is kept apart from 0 and
  // is not raised.
  const auto side = [factor](std::uint32_t s) -> std::optional<std::uint32_t> {
    const auto r = rounded_side(static_cast<double>(s) * factor);
    if (!r) return std::nullopt;
    return std::max<std::uint32_t>(*r, 1);
  };
  const auto w = side(size.width);
  const auto h = side(size.height);
  // One missing side is enough to refuse the whole size, so the caller never sees a size with only
  // one side updated.
  if (!w || !h) return false;
  size = {*w, *h};
  return true;
}

// Storage classes after a kind in a SIMD pipeline.

bool storage_l8(StorageClass& storage, const ImageOp&) {
  // The storage rules follow the contract of the size rules: write the class after the operation
  // and return true, or return false when it cannot be told. Kinds that always produce "L" use
  // this one, among them Grayscale, Constant, EffectNoise and ExtractBand.
  storage = StorageClass::L8;
  return true;
}

// Shared by Colorize and ConvertLab. LAB pixels occupy three 8-bit bands, so they fall in the same
// class as RGB although the mode name differs.
bool storage_rgb8(StorageClass& storage, const ImageOp&) {
  storage = StorageClass::RGB8;
  return true;
}

// A storage class describes only the layout of the pixels, so several modes share one. The mode
// itself is followed separately through plan_mode and fixed_mode.
bool storage_of_convert(StorageClass& storage, const ImageOp& op) {
  switch (op.get_if<ImageOp::Convert>()->target) {
    case ImageMode::L: storage = StorageClass::L8; break;
    case ImageMode::LA: storage = StorageClass::LA8; break;
    // Three modes with three 8-bit bands share one class. storage_of_merge does not do this: it
    // has no case for YCbCr or HSV, which end there as Other.
    case ImageMode::RGB:
    case ImageMode::YCbCr:
    case ImageMode::HSV: storage = StorageClass::RGB8; break;
    // CMYK has no alpha, but its four 8-bit bands have the same layout as RGBA.
    case ImageMode::RGBA:
    case ImageMode::CMYK: storage = StorageClass::RGBA8; break;
    // Other is a real answer and not a failure: the rule still returns true, and the operations
    // after this one are judged against that class.
    default: storage = StorageClass::Other; break;
  }
  return true;
}

// Serves both PutAlpha and PutAlphaData, which carry the same source_mode field. As in the mode
// rules, the stored source mode decides and the incoming storage class is overwritten without
// being read.
template <class P>
bool storage_of_put_alpha(StorageClass& storage, const ImageOp& op) {
  // The groups mirror fixed_put_alpha. Sources that end as LA or PA hold two 8-bit bands, so both
  // are LA8: an index with alpha is laid out like a grey level with alpha. Sources that end as
  // RGBA are RGBA8, and modes without a fixed answer there are Other here.
  switch (op.get_if<P>()->source_mode) {
    case PixelMode::L:
    case PixelMode::LA:
    case PixelMode::P:
    case PixelMode::PA: storage = StorageClass::LA8; break;
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK: storage = StorageClass::RGBA8; break;
    default: storage = StorageClass::Other; break;
  }
  return true;
}

// Uses the merge target and not the record's mode field, which fixed_merge returns. The two must
// describe the same image, or the planned layout and the reported mode will part.
bool storage_of_merge(StorageClass& storage, const ImageOp& op) {
  switch (op.get_if<ImageOp::Merge>()->target) {
    // A bilevel result shares L8 with grey, as mode "1" does in storage_of_composite: both are
    // treated as one 8-bit value per pixel.
    case ImageMode::L:
    case ImageMode::Bilevel: storage = StorageClass::L8; break;
    case ImageMode::LA: storage = StorageClass::LA8; break;
    case ImageMode::RGB: storage = StorageClass::RGB8; break;
    case ImageMode::RGBA:
    case ImageMode::CMYK: storage = StorageClass::RGBA8; break;
    default: storage = StorageClass::Other; break;
  }
  return true;
}

// Only the lookup table's target counts, because the operation writes a new image in that mode.
// For a target of CMYK the class is RGBA8; a target outside the three listed ones, such as L,
// gives Other.
bool storage_of_lut(StorageClass& storage, const ImageOp& op) {
  switch (op.get_if<ImageOp::Color3DLut>()->target_mode) {
    case PixelMode::RGB: storage = StorageClass::RGB8; break;
    case PixelMode::RGBA:
    case PixelMode::CMYK: storage = StorageClass::RGBA8; break;
    default: storage = StorageClass::Other; break;
  }
  return true;
}

// The storage class of the operand image's mode name (the 8-bit modes the
// SIMD kernels know; any other name is Other).
bool storage_of_composite(StorageClass& storage, const ImageOp& op) {
  // As with the size in pipeline_composite_size, the operand's properties replace those of the
  // incoming image. An absent operand or a mode name that cannot be read refuses the operation,
  // while an unfamiliar name is accepted as Other.
  const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
  if (!image) return false;
  const auto name = image::image_mode_name(*image);
  if (!name) return false;
  // The view refers to the text held by name above, which stays in scope until the function
  // returns.
  const std::string_view mode = *name;
  // A palette index is laid out like a grey level, one byte per pixel, so "P" needs no class of
  // its own. The same reasoning puts "PA" beside "LA" below. Whether the palette survives is
  // decided by separate columns of the table.
  if (mode == "1" || mode == "L" || mode == "P") {
    storage = StorageClass::L8;
  } else if (mode == "LA" || mode == "PA") {
    storage = StorageClass::LA8;
  } else if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") {
    storage = StorageClass::RGB8;
  } else if (mode == "RGBA" || mode == "CMYK" || mode == "RGBa" || mode == "RGBX" || mode == "I" || mode == "F") {
    // "I" and "F" have a single band, but its 32-bit value takes four bytes, the same as four
    // 8-bit bands. The class therefore says how wide a pixel is and not how its bytes are to be
    // read; a kernel that does arithmetic on bands must also look at the mode.
    storage = StorageClass::RGBA8;
  } else {
    storage = StorageClass::Other;
  }
  return true;
}

// ---------------------------------------------------------------- palettes

bool is_palette_code(PixelMode code) { return code == PixelMode::P || code == PixelMode::PA; }

// The functions from here to level_value fill the palette_fields column and answer from the
// operation's own fields, without seeing the image. Nearest-neighbour sampling copies existing
// indices, so they still point at the right palette entries. A filter that averages would mix
// indices 3 and 7 into 5, an unrelated colour.
template <class P>
bool nearest_resample(const ImageOp& op) {
  return op.get_if<P>()->resample == ResampleFilter::Nearest;
}
// Tests the mode of the data being written, not that of the image receiving it.
bool palette_data(const ImageOp& op) { return is_palette_code(op.get_if<ImageOp::PutData>()->data_mode); }
// Used for both alpha operations, whose records note the mode of the image the band is put into.
// It is true for P and PA, the same sources that the mode rules turn into PA.
template <class P>
bool palette_source(const ImageOp& op) {
  return is_palette_code(op.get_if<P>()->source_mode);
}
// Looks at the operand because a composite takes its mode and size from there, so the incoming
// image says nothing about the palette of the result.
bool palette_operand(const ImageOp& op) {
  const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
  // The presence test must stay on the left: it stops the evaluation before an absent operand is
  // dereferenced, and an absent operand counts as having no palette.
  return image && is_palette_source(*image);
}
// True only when no fill colour was given. A fill colour is a separate value to be written into
// the uncovered corners, so a rotation with one is not reported here.
bool rotate_without_fill(const ImageOp& op) { return !op.get_if<ImageOp::Rotate>()->fillcolor.has_value(); }
bool nearest_affine_level_fill(const ImageOp& op) {
  const auto& t = *op.get_if<ImageOp::Transform>();
  // All three conditions are needed. Nearest sampling copies indices unmixed, the method must be
  // affine, and the fill must be given as a level, which can be stored directly as an index. An
  // affine transform without fill_level gives false.
  return t.resample == ResampleFilter::Nearest && t.method == TransformMethod::Affine && t.fill_level.has_value();
}
// The field is a number used as a flag, and any value other than 0 counts as set. It tells a pixel
// value given as a raw level from one given in another form.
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
     .simd = pool_simd::simd_resize,
     .palette_fields = nearest_resample<ImageOp::Resize>,
     .palette_modes = PaletteModes::PA,
     .simd_accepts = simd_rule::resize,
     .simd_supports = simd_support::resize,
     .pipeline_size = target_size<ImageOp::Resize>,
     .planned_size = target_size<ImageOp::Resize>},
    {.kind = K::ResizeBoxed,
     .name = "Resize",
     .shader_file = "resize_nearest.wgsl",
     .cpu = op_geometry_resize,
     .simd = pool_simd::simd_resize,
     .palette_fields = nearest_resample<ImageOp::ResizeBoxed>,
     .palette_modes = PaletteModes::PA,
     .simd_accepts = simd_rule::resize_boxed,
     .simd_supports = simd_support::resize_boxed,
     .pipeline_size = target_size<ImageOp::ResizeBoxed>,
     .planned_size = target_size<ImageOp::ResizeBoxed>},
    {.kind = K::Crop,
     .name = "Crop",
     .shader_file = "crop.wgsl",
     .cpu = op_geometry_crop,
     .simd = pool_simd::simd_crop,
     .palette_keeps = true,
     .simd_accepts = simd_rule::crop,
     .simd_supports = simd_support::crop,
     .pipeline_size = pipeline_crop_size,
     .planned_size = planned_crop_size},
    {.kind = K::Rotate,
     .name = "Rotate",
     .shader_file = "rotate.wgsl",
     .cpu = op_geometry_rotate,
     .simd = pool_simd::simd_rotate,
     .palette_fields = rotate_without_fill,
     .palette_modes = PaletteModes::PAndPA,
     .simd_accepts = simd_rule::rotate,
     .simd_supports = simd_support::rotate,
     .pipeline_size = rotated_size,
     .planned_size = rotated_size},
    {.kind = K::Transpose,
     .name = "Transpose",
     .shader_file = "transpose.wgsl",
     .cpu = op_geometry_transpose,
     .simd = pool_simd::simd_transpose,
     .palette_keeps = true,
     .simd_accepts = simd_rule::transpose,
     .simd_supports = simd_support::transpose,
     .pipeline_size = transposed_size,
     .planned_size = transposed_size},
    {.kind = K::Thumbnail,
     .name = "Thumbnail",
     .shader_file = "thumbnail.wgsl",
     .cpu = op_geometry_thumbnail,
     .simd = pool_simd::simd_thumbnail,
     .palette_fields = nearest_resample<ImageOp::Thumbnail>,
     .simd_accepts = simd_rule::thumbnail,
     .simd_supports = simd_support::thumbnail,
     .pipeline_size = pipeline_thumbnail_size,
     .planned_size = planned_thumbnail_size},
    {.kind = K::Reduce,
     .name = "Reduce",
     .shader_file = "reduce.wgsl",
     .cpu = op_geometry_reduce,
     .simd = pool_simd::simd_reduce,
     .palette_keeps = true,
     .simd_accepts = simd_rule::reduce,
     .simd_supports = simd_support::reduce,
     .pipeline_size = reduced_size,
     .planned_size = reduced_size},
    {.kind = K::Convert,
     .name = "Convert",
     .shader_file = "convert.wgsl",
     .cpu = op_color_convert,
     .simd = pool_simd::simd_convert,
     .plan_mode = plan_convert,
     .fixed_mode = fixed_convert,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::convert,
     .simd_supports = simd_support::convert,
     .pipeline_storage = storage_of_convert},
    {.kind = K::ConvertLab,
     .name = "ConvertLab",
     .shader_file = "rgb_to_lab.wgsl",
     .cpu = op_color_convert_lab,
     .simd = pool_simd::simd_convert_lab,
     .plan_mode = mode_lab,
     .fixed_mode = mode_lab,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::convert_lab,
     .simd_supports = simd_support::convert_lab,
     .pipeline_storage = storage_rgb8},
    {.kind = K::RemapPalette,
     .name = "RemapPalette",
     .shader_file = "remap_palette.wgsl",
     .cpu = op_color_remap_palette,
     .simd = pool_simd::simd_remap_palette,
     .plan_mode = plan_none,
     .palette_keeps = true,
     .segment_preserving = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::remap_palette,
     .simd_supports = simd_support::remap_palette},
    {.kind = K::Filter3x3,
     .name = "Filter3x3",
     .shader_file = "filter_3x3.wgsl",
     .cpu = op_filter_filter_3x3,
     .simd = pool_simd::simd_filter_3x3,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true,
     .simd_accepts = simd_rule::filter_kernel,
     .simd_supports = simd_support::filter_kernel},
    {.kind = K::Filter5x5,
     .name = "Filter5x5",
     .shader_file = "filter_5x5.wgsl",
     .cpu = op_filter_filter_5x5,
     .simd = pool_simd::simd_filter_5x5,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true,
     .simd_accepts = simd_rule::filter_kernel,
     .simd_supports = simd_support::filter_kernel},
    {.kind = K::GaussianBlur,
     .name = "GaussianBlur",
     .shader_file = "gaussian_blur.wgsl",
     .cpu = op_filter_gaussian_blur,
     .simd = pool_simd::simd_gaussian_blur,
     .segment_preserving = true,
     .simd_accepts = simd_rule::gaussian_blur,
     .simd_supports = simd_support::blur},
    {.kind = K::BoxBlur,
     .name = "BoxBlur",
     .shader_file = "box_blur.wgsl",
     .cpu = op_filter_box_blur,
     .simd = pool_simd::simd_box_blur,
     .segment_preserving = true,
     .simd_accepts = simd_rule::box_blur,
     .simd_supports = simd_support::blur},
    {.kind = K::BoxBlurXY,
     .name = "BoxBlur",
     .shader_file = "box_blur.wgsl",
     .cpu = op_filter_box_blur,
     .simd = pool_simd::simd_box_blur,
     .segment_preserving = true,
     .simd_accepts = simd_rule::box_blur_xy,
     .simd_supports = simd_support::blur},
    {.kind = K::MedianFilter,
     .name = "MedianFilter",
     .shader_file = "median_filter.wgsl",
     .cpu = op_filter_median_filter,
     .simd = pool_simd::simd_median_filter,
     .segment_preserving = true,
     .simd_accepts = simd_rule::rank_extreme,
     .simd_supports = simd_support::rank},
    {.kind = K::MaxFilter,
     .name = "MaxFilter",
     .shader_file = "max_filter.wgsl",
     .cpu = op_filter_max_filter,
     .simd = pool_simd::simd_max_filter,
     .segment_preserving = true,
     .simd_accepts = simd_rule::rank_extreme,
     .simd_supports = simd_support::rank},
    {.kind = K::MinFilter,
     .name = "MinFilter",
     .shader_file = "min_filter.wgsl",
     .cpu = op_filter_min_filter,
     .simd = pool_simd::simd_min_filter,
     .segment_preserving = true,
     .simd_accepts = simd_rule::rank_extreme,
     .simd_supports = simd_support::rank},
    {.kind = K::RankFilter,
     .name = "RankFilter",
     .shader_file = "rank_filter.wgsl",
     .cpu = op_filter_rank_filter,
     .simd = pool_simd::simd_rank_filter,
     .segment_preserving = true,
     .simd_accepts = simd_rule::rank_filter,
     .simd_supports = simd_support::rank},
    {.kind = K::Autocontrast,
     .name = "Autocontrast",
     .shader_file = "autocontrast.wgsl",
     .cpu = op_imageops_autocontrast,
     .simd = pool_simd::simd_autocontrast,
     .segment_preserving = true,
     .simd_accepts = simd_rule::histogram,
     .simd_supports = simd_support::histogram},
    {.kind = K::Equalize,
     .name = "Equalize",
     .shader_file = "equalize.wgsl",
     .cpu = op_imageops_equalize,
     .simd = pool_simd::simd_equalize,
     .plan_mode = plan_equalize,
     .segment_preserving = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::histogram,
     .simd_supports = simd_support::histogram},
    {.kind = K::EqualizeMasked,
     .name = "Equalize",
     .shader_file = "equalize.wgsl",
     .cpu = op_imageops_equalize,
     .simd = pool_simd::simd_equalize,
     .plan_mode = plan_equalize,
     .segment_preserving = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::histogram,
     .simd_supports = simd_support::histogram},
    {.kind = K::Invert,
     .name = "Invert",
     .shader_file = "invert.wgsl",
     .cpu = op_imageops_invert,
     .simd = pool_simd::simd_invert,
     .segment_preserving = true,
     .simd_accepts = simd_rule::invert,
     .simd_supports = simd_support::invert},
    {.kind = K::Flip,
     .name = "Flip",
     .shader_file = "flip.wgsl",
     .cpu = op_imageops_flip,
     .simd = pool_simd::simd_flip,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::flip,
     .simd_supports = simd_support::flip},
    {.kind = K::Mirror,
     .name = "Mirror",
     .shader_file = "mirror.wgsl",
     .cpu = op_imageops_mirror,
     .simd = pool_simd::simd_mirror,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::mirror,
     .simd_supports = simd_support::mirror},
    {.kind = K::Posterize,
     .name = "Posterize",
     .shader_file = "posterize.wgsl",
     .cpu = op_imageops_posterize,
     .simd = pool_simd::simd_posterize,
     .segment_preserving = true,
     .simd_accepts = simd_rule::strict_frame,
     .simd_supports = simd_support::posterize_solarize},
    {.kind = K::Solarize,
     .name = "Solarize",
     .shader_file = "solarize.wgsl",
     .cpu = op_imageops_solarize,
     .simd = pool_simd::simd_solarize,
     .segment_preserving = true,
     .simd_accepts = simd_rule::strict_frame,
     .simd_supports = simd_support::posterize_solarize},
    {.kind = K::Grayscale,
     .name = "Grayscale",
     .shader_file = "grayscale.wgsl",
     .cpu = op_imageops_grayscale,
     .simd = pool_simd::simd_grayscale,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::grayscale,
     .simd_supports = simd_support::grayscale,
     .pipeline_storage = storage_l8},
    {.kind = K::Colorize,
     .name = "Colorize",
     .shader_file = "colorize.wgsl",
     .cpu = op_imageops_colorize,
     .simd = pool_simd::simd_colorize,
     .plan_mode = mode_rgb,
     .fixed_mode = mode_rgb,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::colorize,
     .simd_supports = simd_support::colorize,
     .pipeline_storage = storage_rgb8},
    {.kind = K::Contain,
     .name = "Contain",
     .shader_file = "contain.wgsl",
     .cpu = op_imageops_contain,
     .simd = pool_simd::simd_contain,
     .palette_modes = PaletteModes::PAndPA,
     .simd_accepts = simd_rule::contain,
     .simd_supports = simd_support::contain,
     .pipeline_size = pipeline_fitted_size<ImageOp::Contain>,
     .planned_size = planned_fitted_size<ImageOp::Contain>},
    {.kind = K::Cover,
     .name = "Cover",
     .shader_file = "cover.wgsl",
     .cpu = op_imageops_cover,
     .simd = pool_simd::simd_cover,
     .palette_modes = PaletteModes::PAndPA,
     .simd_accepts = simd_rule::cover,
     .simd_supports = simd_support::cover,
     .pipeline_size = pipeline_fitted_size<ImageOp::Cover>,
     .planned_size = planned_fitted_size<ImageOp::Cover>},
    {.kind = K::Fit,
     .name = "Fit",
     .shader_file = "fit.wgsl",
     .cpu = op_imageops_fit,
     .simd = pool_simd::simd_fit,
     .palette_modes = PaletteModes::PAndPA,
     .simd_accepts = simd_rule::fit,
     .simd_supports = simd_support::fit,
     .pipeline_size = pipeline_fit_size,
     .planned_size = unknown_size},
    {.kind = K::Pad,
     .name = "Pad",
     .shader_file = "pad.wgsl",
     .cpu = op_imageops_pad,
     .simd = pool_simd::simd_pad,
     .palette_keeps = true,
     .simd_accepts = simd_rule::pad,
     .simd_supports = simd_support::pad,
     .pipeline_size = target_size<ImageOp::Pad>,
     .planned_size = target_size<ImageOp::Pad>},
    {.kind = K::Scale,
     .name = "Scale",
     .shader_file = "scale.wgsl",
     .cpu = op_imageops_scale,
     .simd = pool_simd::simd_scale,
     .palette_keeps = true,
     .simd_accepts = simd_rule::scale,
     .simd_supports = simd_support::scale,
     .pipeline_size = pipeline_scale_size,
     .planned_size = planned_scale_size},
    {.kind = K::Expand,
     .name = "Expand",
     .shader_file = "expand.wgsl",
     .cpu = op_imageops_expand,
     .simd = pool_simd::simd_expand,
     .palette_keeps = true,
     .simd_accepts = simd_rule::expand,
     .simd_supports = simd_support::expand,
     .pipeline_size = expanded_size,
     .planned_size = expanded_size},
    {.kind = K::CropBorder,
     .name = "CropBorder",
     .shader_file = "crop_border.wgsl",
     .cpu = op_imageops_crop_border,
     .simd = pool_simd::simd_crop_border,
     .palette_keeps = true,
     .simd_accepts = simd_rule::crop_border,
     .simd_supports = simd_support::crop_border,
     .pipeline_size = cropped_border_size,
     .planned_size = cropped_border_size},
    {.kind = K::Add,
     .name = "Add",
     .shader_file = "add.wgsl",
     .cpu = op_chops_add,
     .simd = pool_simd::simd_add,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::add_subtract,
     .simd_supports = simd_support::add_subtract,
     .planned_size = unknown_size},
    {.kind = K::Subtract,
     .name = "Subtract",
     .shader_file = "subtract.wgsl",
     .cpu = op_chops_subtract,
     .simd = pool_simd::simd_subtract,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::add_subtract,
     .simd_supports = simd_support::add_subtract,
     .planned_size = unknown_size},
    {.kind = K::Multiply,
     .name = "Multiply",
     .shader_file = "multiply.wgsl",
     .cpu = op_chops_multiply,
     .simd = pool_simd::simd_multiply,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Screen,
     .name = "Screen",
     .shader_file = "screen.wgsl",
     .cpu = op_chops_screen,
     .simd = pool_simd::simd_screen,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Darker,
     .name = "Darker",
     .shader_file = "darker.wgsl",
     .cpu = op_chops_darker,
     .simd = pool_simd::simd_darker,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Lighter,
     .name = "Lighter",
     .shader_file = "lighter.wgsl",
     .cpu = op_chops_lighter,
     .simd = pool_simd::simd_lighter,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Difference,
     .name = "Difference",
     .shader_file = "difference.wgsl",
     .cpu = op_chops_difference,
     .simd = pool_simd::simd_difference,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Overlay,
     .name = "Overlay",
     .shader_file = "overlay.wgsl",
     .cpu = op_chops_overlay,
     .simd = pool_simd::simd_overlay,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::HardLight,
     .name = "HardLight",
     .shader_file = "hard_light.wgsl",
     .cpu = op_chops_hard_light,
     .simd = pool_simd::simd_hard_light,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::SoftLight,
     .name = "SoftLight",
     .shader_file = "soft_light.wgsl",
     .cpu = op_chops_soft_light,
     .simd = pool_simd::simd_soft_light,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::AddModulo,
     .name = "AddModulo",
     .shader_file = "add_modulo.wgsl",
     .cpu = op_chops_add_modulo,
     .simd = pool_simd::simd_add_modulo,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::SubtractModulo,
     .name = "SubtractModulo",
     .shader_file = "subtract_modulo.wgsl",
     .cpu = op_chops_subtract_modulo,
     .simd = pool_simd::simd_subtract_modulo,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::LogicalAnd,
     .name = "LogicalAnd",
     .shader_file = "logical_and.wgsl",
     .cpu = op_chops_logical_and,
     .simd = pool_simd::simd_logical_and,
     .segment_preserving = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::LogicalOr,
     .name = "LogicalOr",
     .shader_file = "logical_or.wgsl",
     .cpu = op_chops_logical_or,
     .simd = pool_simd::simd_logical_or,
     .segment_preserving = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::LogicalXor,
     .name = "LogicalXor",
     .shader_file = "logical_xor.wgsl",
     .cpu = op_chops_logical_xor,
     .simd = pool_simd::simd_logical_xor,
     .segment_preserving = true,
     .simd_accepts = simd_rule::chops_operand,
     .simd_supports = simd_support::chops_operand,
     .planned_size = unknown_size},
    {.kind = K::Constant,
     .name = "Constant",
     .shader_file = "constant.wgsl",
     .cpu = op_chops_constant,
     .simd = pool_simd::simd_constant,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::constant,
     .simd_supports = simd_support::constant,
     .pipeline_storage = storage_l8},
    {.kind = K::Offset,
     .name = "Offset",
     .shader_file = "offset.wgsl",
     .cpu = op_chops_offset,
     .simd = pool_simd::simd_offset,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::offset,
     .simd_supports = simd_support::offset},
    {.kind = K::Duplicate,
     .name = "Duplicate",
     .shader_file = "duplicate.wgsl",
     .cpu = op_chops_duplicate,
     .simd = pool_simd::simd_duplicate,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::duplicate,
     .simd_supports = simd_support::duplicate},
    {.kind = K::InvertChops,
     .name = "InvertChops",
     .shader_file = "invert_chops.wgsl",
     .cpu = op_chops_invert_chops,
     .simd = pool_simd::simd_invert_chops,
     .palette_keeps = true,
     .segment_preserving = true,
     .palette_chops = true,
     .simd_accepts = simd_rule::invert,
     .simd_supports = simd_support::invert},
    {.kind = K::Brightness,
     .name = "Brightness",
     .shader_file = "brightness.wgsl",
     .cpu = op_enhance_brightness,
     .simd = pool_simd::simd_brightness,
     .segment_preserving = true,
     .simd_accepts = simd_rule::brightness,
     .simd_supports = simd_support::brightness},
    {.kind = K::Contrast,
     .name = "Contrast",
     .shader_file = "contrast.wgsl",
     .cpu = op_enhance_contrast,
     .simd = pool_simd::simd_contrast,
     .segment_preserving = true,
     .simd_accepts = simd_rule::contrast_saturation,
     .simd_supports = simd_support::contrast_saturation},
    {.kind = K::ColorSaturation,
     .name = "ColorSaturation",
     .shader_file = "color_saturation.wgsl",
     .cpu = op_enhance_color_saturation,
     .simd = pool_simd::simd_color_saturation,
     .segment_preserving = true,
     .simd_accepts = simd_rule::contrast_saturation,
     .simd_supports = simd_support::contrast_saturation},
    {.kind = K::Sharpness,
     .name = "Sharpness",
     .shader_file = "sharpness.wgsl",
     .cpu = op_enhance_sharpness,
     .simd = pool_simd::simd_sharpness,
     .segment_preserving = true,
     .simd_accepts = simd_rule::sharpness,
     .simd_supports = simd_support::sharpness},
    {.kind = K::EffectSpread,
     .name = "EffectSpread",
     .shader_file = "effect_spread.wgsl",
     .cpu = op_effects_effect_spread,
     .simd = pool_simd::simd_effect_spread,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::effect_spread,
     .simd_supports = simd_support::effect_spread},
    {.kind = K::Paste,
     .name = "Paste",
     .shader_file = "paste.wgsl",
     .cpu = op_effects_paste,
     .simd = pool_simd::simd_paste,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::paste,
     .simd_supports = simd_support::paste,
     .planned_size = unknown_size},
    {.kind = K::AlphaComposite,
     .name = "AlphaComposite",
     .shader_file = "alpha_composite.wgsl",
     .cpu = op_effects_alpha_composite,
     .simd = pool_simd::simd_alpha_composite,
     .plan_mode = plan_none,
     .segment_preserving = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::alpha_composite,
     .simd_supports = simd_support::alpha_composite,
     .planned_size = unknown_size},
    {.kind = K::Merge,
     .name = "Merge",
     .shader_file = "merge.wgsl",
     .cpu = op_effects_merge,
     .simd = pool_simd::simd_merge,
     .plan_mode = plan_merge,
     .fixed_mode = fixed_merge,
     .palette_keeps = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::merge,
     .simd_supports = simd_support::merge,
     .pipeline_storage = storage_of_merge,
     .planned_size = unknown_size},
    {.kind = K::BlendModule,
     .name = "BlendModule",
     .shader_file = "blend_module.wgsl",
     .cpu = op_effects_blend_module,
     .simd = pool_simd::simd_blend_module,
     .plan_mode = plan_none,
     .segment_preserving = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::blend_module,
     .simd_supports = simd_support::blend_module,
     .planned_size = unknown_size},
    {.kind = K::CompositeModule,
     .name = "CompositeModule",
     .shader_file = "composite_module.wgsl",
     .cpu = op_effects_composite_module,
     .simd = pool_simd::simd_composite_module,
     .plan_mode = plan_none,
     .palette_fields = palette_operand,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::composite,
     .simd_supports = simd_support::composite,
     .pipeline_size = pipeline_composite_size,
     .pipeline_storage = storage_of_composite,
     .planned_size = unknown_size},
    {.kind = K::Eval,
     .name = "Eval",
     .shader_file = "eval.wgsl",
     .cpu = op_effects_eval,
     .simd = pool_simd::simd_eval,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::eval,
     .simd_supports = simd_support::eval},
    {.kind = K::EffectNoise,
     .name = "EffectNoise",
     .shader_file = "effect_noise.wgsl",
     .cpu = op_effects_effect_noise,
     .simd = pool_simd::simd_effect_noise,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::effect_noise,
     .simd_supports = simd_support::effect_noise,
     .pipeline_storage = storage_l8},
    {.kind = K::Color3DLut,
     .name = "Color3DLut",
     .shader_file = "color_3dlut.wgsl",
     .cpu = op_effects_color_3d_lut,
     .simd = pool_simd::simd_color_3d_lut,
     .plan_mode = plan_none,
     .fixed_mode = fixed_lut,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::color_3d_lut,
     .simd_supports = simd_support::color_3d_lut,
     .pipeline_storage = storage_of_lut},
    {.kind = K::Transform,
     .name = "Transform",
     .shader_file = "transform.wgsl",
     .cpu = op_effects_transform,
     .simd = pool_simd::simd_transform,
     .plan_mode = plan_none,
     .palette_fields = nearest_affine_level_fill,
     .palette_modes = PaletteModes::PAndPA,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::transform,
     .simd_supports = simd_support::transform,
     .pipeline_size = target_size<ImageOp::Transform>,
     .planned_size = target_size<ImageOp::Transform>},
    {.kind = K::PutPixel,
     .name = "PutPixel",
     .shader_file = "put_pixel.wgsl",
     .cpu = cpu_put_pixel,
     .simd = pool_simd::simd_put_pixel,
     .palette_fields = level_value,
     .palette_modes = PaletteModes::PA,
     .segment_preserving = true,
     .simd_accepts = simd_rule::put_pixel,
     .simd_supports = simd_support::draw,
     .planned_size = unknown_size},
    {.kind = K::PutData,
     .name = "PutData",
     .shader_file = "put_data.wgsl",
     .cpu = op_effects_put_data,
     .simd = pool_simd::simd_put_data,
     .palette_fields = palette_data,
     .segment_preserving = true,
     .simd_accepts = simd_rule::put_data,
     .simd_supports = simd_support::put_data,
     .planned_size = unknown_size},
    {.kind = K::PutAlpha,
     .name = "PutAlpha",
     .shader_file = "put_alpha.wgsl",
     .cpu = op_effects_put_alpha,
     .simd = pool_simd::simd_put_alpha,
     .plan_mode = plan_put_alpha<ImageOp::PutAlpha>,
     .fixed_mode = fixed_put_alpha<ImageOp::PutAlpha>,
     .palette_fields = palette_source<ImageOp::PutAlpha>,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::put_alpha,
     .simd_supports = simd_support::put_alpha,
     .pipeline_storage = storage_of_put_alpha<ImageOp::PutAlpha>,
     .planned_size = unknown_size},
    {.kind = K::PutAlphaData,
     .name = "PutAlphaData",
     .shader_file = "put_alpha_data.wgsl",
     .cpu = op_effects_put_alpha_data,
     .simd = pool_simd::simd_put_alpha_data,
     .plan_mode = plan_put_alpha<ImageOp::PutAlphaData>,
     .fixed_mode = fixed_put_alpha<ImageOp::PutAlphaData>,
     .palette_fields = palette_source<ImageOp::PutAlphaData>,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::put_alpha_data,
     .simd_supports = simd_support::put_alpha_data,
     .pipeline_storage = storage_of_put_alpha<ImageOp::PutAlphaData>,
     .planned_size = unknown_size},
    {.kind = K::ExtractBand,
     .name = "ExtractBand",
     .shader_file = "extract_band.wgsl",
     .cpu = op_effects_extract_band,
     .simd = pool_simd::simd_extract_band,
     .plan_mode = mode_l,
     .fixed_mode = mode_l,
     .palette_keeps = true,
     .checkpoint_eligible = false,
     .simd_accepts = simd_rule::extract_band,
     .simd_supports = simd_support::extract_band,
     .pipeline_storage = storage_l8},
    {.kind = K::DrawLine,
     .name = "DrawLine",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_line,
     .simd = pool_simd::simd_draw_line,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_line,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawRectangle,
     .name = "DrawRectangle",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_rectangle,
     .simd = pool_simd::simd_draw_rectangle,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_rectangle,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawRoundedRect,
     .name = "DrawRoundedRect",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_rounded_rect,
     .simd = pool_simd::simd_draw_rounded_rect,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_rounded_rect,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawEllipse,
     .name = "DrawEllipse",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_ellipse,
     .simd = pool_simd::simd_draw_ellipse,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawCircle,
     .name = "DrawCircle",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_circle,
     .simd = pool_simd::simd_draw_circle,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawPolygon,
     .name = "DrawPolygon",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_polygon,
     .simd = pool_simd::simd_draw_polygon,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawArc,
     .name = "DrawArc",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_arc,
     .simd = pool_simd::simd_draw_arc,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawChord,
     .name = "DrawChord",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_chord,
     .simd = pool_simd::simd_draw_chord,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawPieslice,
     .name = "DrawPieslice",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_pieslice,
     .simd = pool_simd::simd_draw_pieslice,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_shape,
     .simd_supports = simd_support::draw},
    {.kind = K::DrawPoint,
     .name = "DrawPoint",
     .shader_file = "draw.wgsl",
     .cpu = cpu_draw_point,
     .simd = pool_simd::simd_draw_point,
     .palette_keeps = true,
     .segment_preserving = true,
     .simd_accepts = simd_rule::draw_point,
     .simd_supports = simd_support::draw},
}};
// clang-format on

constexpr bool rows_in_kind_order() {
  // Runs at compile time, since the table and this function are both constexpr. Row i must carry
  // the kind whose numeric value is i: Resize is 0, ResizeBoxed 1 and Crop 2. If the first two
  // rows changed places, row 0 would hold value 1 and the check would return false at once.
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    if (static_cast<std::size_t>(TABLE[i].kind) != i) return false;
  }
  return true;
}
// op_kind uses the kind as an index without looking at the row's kind field, so a misplaced row
// would silently hand one operation the executors and rules of another. This turns such a mistake
// into a build error. A new kind needs its row at the matching position.
static_assert(rows_in_kind_order(), "operation-kind rows must stand in kind order");

}  // namespace

const OpKindDescriptor& op_kind(ImageOpKind kind) {
  // The enumeration value is the row index, so a lookup takes constant time and needs no search.
  // The table is constant, so the reference returned below stays valid for the whole run and can
  // be read from several threads.
  const auto i = static_cast<std::size_t>(kind);
  // An enumeration variable can hold a number that matches no enumerator, for instance after a
  // cast from an integer. The test keeps such a value from reading past the table and reports the
  // number. It is thrown as an exception and not returned as a CoreError, so callers get no error
  // value to check.
  if (i >= IMAGE_OP_KIND_COUNT) throw InvariantFailure("ImageOpKind value out of range: " + std::to_string(i));
  return TABLE[i];
}

// Gives the whole table for walking over all kinds. Position i is the row of the kind with value
// i, as the static assertion guarantees, and the caller receives a reference to the one shared
// constant and not a copy.
const std::array<OpKindDescriptor, IMAGE_OP_KIND_COUNT>& op_kind_table() { return TABLE; }

// Names are for display and do not identify a kind: Resize and ResizeBoxed both give "Resize",
// BoxBlurXY gives "BoxBlur" and EqualizeMasked gives "Equalize". A name cannot be turned back into
// one kind. The names are string literals, so the view never dangles, and an out-of-range kind
// throws as in op_kind.
std::string_view op_kind_name(ImageOpKind kind) { return op_kind(kind).name; }

}  // namespace mavrel::compute
