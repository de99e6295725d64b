/*
 * Decides whether the SIMD back end can run an operation on an image, at two levels of knowledge.
 * simd_accepts works from a planner state (size, storage class and mode), while simd_supports_op
 * works from a real raster, for which support_state adds the tag, sample count and byte count.
 * Both fetch a rule from the row of the operation's kind and answer false when the row has none.
 * Rules that take a PlannerState are in simd_rule, those that take a SupportState in simd_support,
 * and some of the second group call the first before testing real lengths. Rule supplies the size
 * and layout terms to both.
 */
#include "compute/engine/simd_accept.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "compute/geometry_plan.hpp"
#include "compute/engine/op_kinds.hpp"
#include "compute/engine/registry.hpp"
#include "compute/pool_simd/ops/blur.hpp"
#include "compute/pool_simd/ops/bands.hpp"
#include "compute/pool_simd/ops/colour.hpp"
#include "compute/pool_simd/ops/draw.hpp"
#include "compute/pool_simd/ops/composite.hpp"
#include "compute/pool_simd/ops/effects.hpp"
#include "compute/pool_simd/ops/filter.hpp"
#include "compute/pool_simd/ops/geometry_fit.hpp"
#include "compute/pool_simd/ops/geometry_moves.hpp"
#include "compute/pool_simd/ops/geometry_resize.hpp"
#include "compute/pool_simd/ops/geometry_warp.hpp"
#include "compute/pool_simd/ops/rank.hpp"
#include "compute/pool_simd/ops/paste.hpp"
#include "support/checked.hpp"

namespace mavrel::compute {

namespace {

using image::ImageMode;
using image::PixelMode;
using support::checked_add;
using support::checked_mul;
using K = ImageOpKind;
using Mode = std::optional<std::string_view>;

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// ---------------------------------------------------------------------------
// Terms of the rules

struct Rule {
  // Held by reference, so a Rule must not outlive the state it was made from. A SupportState can
  // be passed as well as a PlannerState, which lets both groups of rules share these terms.
  const PlannerState& s;

  // The view points into the string inside s, not into the Rule, so a mode taken from a temporary,
  // as in Rule{s}.mode(), stays usable for as long as the state lives.
  Mode mode() const { return s.mode ? Mode(*s.mode) : Mode(); }
  bool mode_is(std::string_view name) const { return s.mode && *s.mode == name; }
  // A missing mode passes here, while mode_is treats it as a mismatch. The choice matters most for
  // RGBA8 storage, which these rules also expect under "I", "F" and "CMYK" images, so the storage
  // class alone does not tell what the four bytes mean.
  bool mode_absent_or(std::initializer_list<std::string_view> names) const {
    return !s.mode || one_of(*s.mode, names);
  }

  std::optional<std::uint32_t> set(LayoutSet set) const { return layout_set_channels(set, s.storage, mode()); }

  bool non_empty() const { return s.width != 0 && s.height != 0; }
  bool empty() const { return !non_empty(); }

  // Class L16 with no mode or an "I;16" spelling.
  bool i16_image() const { return s.storage == StorageClass::L16 && (!s.mode || image::is_i16_mode(*s.mode)); }

  // width × height × c, each product in unsigned 32 bits; none on overflow.
  std::optional<std::uint32_t> frame_bytes(std::uint32_t c) const {
    // The pixel count is checked before the channels are multiplied in. A 40000 by 40000 image has
    // 1600000000 pixels: with two channels its 3200000000 bytes still fit in 32 bits, with three
    // the 4800000000 do not and the result is none. A zero side gives 0, not none.
    auto px = checked_mul(s.width, s.height);
    if (!px) return std::nullopt;
    return checked_mul(*px, c);
  }
  bool frame_fits(std::uint32_t c) const { return empty() || frame_bytes(c).has_value(); }
  // The minimum for blurs whose radius is 0: at least 16 bytes in the whole frame. A 2 by 2 image
  // with four channels just passes with 16; a 5 by 3 image with one channel has 15 and fails, as
  // does an empty image.
  bool copy_size(std::uint32_t c) const {
    const auto bytes = frame_bytes(c);
    return bytes && *bytes >= 16;
  }
  bool row_size(std::uint32_t c, std::uint32_t n) const {
    const auto row = checked_mul(s.width, c);
    return row && *row >= n;
  }
  bool colour_frame() const {
    const auto c = set(LayoutSet::Colour);
    return c && frame_fits(*c);
  }
  // Unlike colour_frame, this sets no upper bound on the bytes of the whole frame but wants rows
  // of 8 bytes: a one-channel image must be at least 8 pixels wide, one with three channels at
  // least 3.
  bool colour_row() const {
    const auto c = set(LayoutSet::Colour);
    return c && (empty() || row_size(*c, 8));
  }

  // Resize's size rule for an output of (ow, oh) with `resample`.
  bool resize_size(std::uint32_t ow, std::uint32_t oh, ResampleFilter resample) const {
    std::optional<std::uint32_t> c;
    // Modes "I" and "F" take the four bytes of RGBA8 storage as one sample, and the "I;16"
    // spellings need L16. When such a mode comes with other storage, c stays empty and the resize
    // is refused; it does not fall back to the Geometry set.
    if (mode_is("I") || mode_is("F")) {
      if (s.storage == StorageClass::RGBA8) c = 4;
    } else if (s.mode && image::is_i16_mode(*s.mode)) {
      if (s.storage == StorageClass::L16) c = 2;
    } else {
      c = set(LayoutSet::Geometry);
    }
    return c && plan_nearest_resize(s.width, s.height, ow, oh, resample, *c);
  }

  // The integer reduction rule with factors (fx, fy).
  bool reduce(std::uint32_t fx, std::uint32_t fy) const {
    if (fx == 0 || fy == 0) return false;
    if (const auto c = set(LayoutSet::Reduce)) {
      const auto bytes = frame_bytes(*c);
      if (!bytes || *bytes == 0) return false;
      if (fx == 1 && fy == 1) return true;
      // Output sides are rounded up so that a partial block at the edge still gives a pixel: a
      // width of 10 with a factor of 3 gives 3 + 1 = 4. Adding the remainder as 0 or 1 cannot wrap
      // around, as s.width + fx - 1 could for a huge factor.
      const std::uint32_t out_w = s.width / fx + (s.width % fx != 0 ? 1 : 0);
      const std::uint32_t out_h = s.height / fy + (s.height % fy != 0 ? 1 : 0);
      const auto out = checked_mul(out_w, out_h);
      if (!out || *out == 0) return false;
      return reduce_block_multipliers(s.width, s.height, fx, fy).has_value();
    }
    // Outside the Reduce set just the reduction that changes nothing is left, with both factors 1,
    // and for it the Geometry set supplies the channel count.
    if (fx != 1 || fy != 1) return false;
    const auto c = set(LayoutSet::Geometry);
    if (!c) return false;
    const auto bytes = frame_bytes(*c);
    return bytes && *bytes != 0;
  }

  // The filter a palette or bilevel image is resampled with.
  ResampleFilter nearest_for_p_and_1(ResampleFilter r) const {
    // Palette samples are indexes, so averaging 2 and 10 to 6 would pick an unrelated colour, and
    // a two-level image would gain in-between values. Nearest copies existing samples, so it
    // replaces the requested filter for both modes.
    return (mode_is("P") || mode_is("1")) ? ResampleFilter::Nearest : r;
  }
};

bool finite(double v) { return std::isfinite(v); }
bool finite_f(float v) { return std::isfinite(v); }
// Finite and not negative; -0 passes.
bool non_negative(double v) { return finite(v) && !(v < 0.0); }

// Bytes per pixel of a PutData record's data by its mode code.
std::optional<std::uint64_t> pixel_mode_bytes(PixelMode code) {
  // Indexed by the numeric value of PixelMode, so the entries must keep the order of that enum. A
  // code past the end of the table gives none, which put_data treats as a refusal.
  static constexpr std::uint64_t bytes[] = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3, 4, 4};
  const auto i = static_cast<std::uint32_t>(code);
  if (i >= std::size(bytes)) return std::nullopt;
  return bytes[i];
}

// ---------------------------------------------------------------------------
// Rules with several steps

bool accept_rotate(const Rule& r, const ImageOp::Rotate& op) {
  // The roads are tried in order, and the first that matches gives the final answer: empty image,
  // identity turn, right angle, nearest sampling, then bilinear. The order matters because the
  // first three ignore the filter, so a filter that would be refused at the end is still accepted
  // for a turn that is_right_angle_rotation recognises.
  const PlannerState& s = r.s;
  const bool nearest = op.nearest || r.mode_is("1") || r.mode_is("P");
  const auto rotate_c = r.set(LayoutSet::Rotate);
  // An empty image has no pixels to sample, so a known layout and computable output bounds are
  // enough. L16 goes on to the later roads even when empty, where the identity and right-angle
  // ones both demand pixels.
  if (s.storage != StorageClass::L16 && r.empty()) {
    return rotate_c && rotated_bounds(s.width, s.height, op.expand, op.angle, op.center, op.translate).has_value();
  }
  const bool center_finite = !op.center || (finite((*op.center)[0]) && finite((*op.center)[1]));
  const bool no_translation = !op.translate || ((*op.translate)[0] == 0.0 && (*op.translate)[1] == 0.0);
  // Identity turn. The angle must be finite before it is normalised, and a NaN or infinite centre
  // rules this road out; so does a NaN translation, since NaN == 0.0 is false. The layout comes
  // from the Spread set here, and the byte count is taken in 64 bits, so a frame beyond the 32-bit
  // limit can pass.
  if (finite(op.angle) && normalized_angle(op.angle) == 0.0 && center_finite && no_translation) {
    const auto c = r.set(LayoutSet::Spread);
    if (!c) return false;
    const auto px = checked_mul<std::uint64_t>(s.width, s.height);
    const auto bytes = px ? checked_mul<std::uint64_t>(*px, *c) : std::nullopt;
    return bytes && *bytes != 0;
  }
  if (is_right_angle_rotation(op.angle, op.center.has_value(), op.translate.has_value(), op.expand, s.width,
                              s.height)) {
    return rotate_c && r.non_empty();
  }
  const std::uint64_t c = rotate_c.value_or(0);
  if (nearest) {
    return rotate_output_bytes(s.width, s.height, rotate_c.has_value(), c, op.angle, op.expand, op.center,
                               op.translate);
  }
  if (s.storage == StorageClass::L16) return false;
  if (op.resample != ResampleFilter::Bilinear) return false;
  return rotate_needs_resample(s.width, s.height, rotate_c.has_value(), c, op.angle, op.expand, op.center,
                               op.translate);
}

// Checks two steps, a whole-number reduction and a resize, and refuses the thumbnail when either
// test fails. The resize is checked from the original size, not from the reduced one.
bool accept_thumbnail(const Rule& r, const ImageOp::Thumbnail& op) {
  const PlannerState& s = r.s;
  const bool scalar = r.mode_is("I") || r.mode_is("F");
  if (scalar ? s.storage != StorageClass::RGBA8 : !r.set(LayoutSet::Geometry)) return false;
  if (s.width == 0 || s.height == 0 || op.width == 0 || op.height == 0) return false;
  // A thumbnail does not enlarge a side: 4000 by 3000 asked for 800 by 5000 is checked as 800 by
  // 3000. The aspect ratio is not adjusted here.
  const std::uint32_t tw = std::min(op.width, s.width);
  const std::uint32_t th = std::min(op.height, s.height);
  const ResampleFilter filter = r.nearest_for_p_and_1(op.resample);
  std::uint32_t fx = 1;
  std::uint32_t fy = 1;
  // Layouts outside this list keep both factors at 1 and go straight to the resize test. An RGBA8
  // image needs one of the named modes; neither "RGBA" nor a missing mode is among them.
  const bool reducible = s.storage == StorageClass::L8 || s.storage == StorageClass::RGB8 ||
                         (s.storage == StorageClass::RGBA8 && s.mode &&
                          one_of(*s.mode, {"I", "F", "CMYK", "RGBa", "RGBX"}));
  if (filter != ResampleFilter::Nearest && reducible) {
    fx = thumbnail_reduction_factor(s.width, tw);
    fy = thumbnail_reduction_factor(s.height, th);
  }
  // Modes "I" and "F" skip the reduction test even with a factor above 1; their storage was
  // checked at the top, and resize_size still has to agree.
  if ((fx != 1 || fy != 1) && !scalar && !r.reduce(fx, fy)) return false;
  return r.resize_size(tw, th, filter);
}

// Settles zero sizes first, then the layout, then the resize. Both heights must be non-zero, but a
// zero width is allowed in narrow cases, so code added here must not assume a non-empty source
// before the second width test near the end.
bool accept_fit(const Rule& r, const ImageOp::Fit& op) {
  const PlannerState& s = r.s;
  if (s.height == 0 || op.height == 0) return false;
  // A zero-wide output is accepted just from a zero-wide source of the same height without bleed:
  // 0 by 20 to 0 by 20 passes this test, 0 by 20 to 0 by 30 does not. A zero-wide source going to
  // a real width needs an output at least as tall as itself.
  if (op.width == 0) {
    if (!(s.width == 0 && op.height == s.height && op.bleed == 0.0)) return false;
  } else if (s.width == 0) {
    if (!(op.height >= s.height)) return false;
  }
  const bool offsets_finite = finite(op.bleed) && finite(op.centering[0]) && finite(op.centering[1]);
  if (r.mode_is("F") && s.storage == StorageClass::RGBA8 && offsets_finite) return true;
  const auto c = r.set(LayoutSet::Resize);
  if (!c) return false;
  const std::uint32_t w = std::max<std::uint32_t>(op.width, 1);
  if (!offsets_finite) return false;
  if (s.width == 0) return true;
  const ResampleFilter filter = r.nearest_for_p_and_1(op.resample);
  return plan_nearest_resize(s.width, s.height, w, op.height, filter, *c);
}

bool accept_pad(const Rule& r, const ImageOp::Pad& op) {
  const PlannerState& s = r.s;
  const auto c = r.set(LayoutSet::Pad);
  if (!c) return false;
  // Mode "P" alone is forced to nearest here; a "1" image keeps the requested filter, unlike in
  // accept_thumbnail and accept_fit.
  const ResampleFilter filter = r.mode_is("P") ? ResampleFilter::Nearest : op.resample;
  if (s.width == 0 || s.height == 0) return op.width != 0 && op.height != 0;
  if (op.width == 0 || op.height == 0) return false;
  const auto fitted = contain_size(s.width, s.height, op.width, op.height);
  if (!fitted || fitted->width > op.width || fitted->height > op.height) return false;
  // An image that already has the fitted size needs no resampling, so a filter that
  // plan_nearest_resize would refuse is accepted in this case.
  if (s.width == fitted->width && s.height == fitted->height) return true;
  return plan_nearest_resize(s.width, s.height, fitted->width, fitted->height, filter, *c);
}

// Sized as in accept_pad, but the resize plan is asked even when the size does not change, and the
// requested filter is passed on as it is, for "P" too.
bool accept_contain(const Rule& r, const ImageOp::Contain& op) {
  const PlannerState& s = r.s;
  const auto c = r.set(LayoutSet::Pad);
  if (!c) return false;
  if (s.width == 0 || s.height == 0) return op.width != 0 && op.height != 0;
  if (op.width == 0 || op.height == 0) return false;
  const auto fitted = contain_size(s.width, s.height, op.width, op.height);
  return fitted && plan_nearest_resize(s.width, s.height, fitted->width, fitted->height, op.resample, *c);
}

// An empty source is refused here, while accept_pad and accept_contain let it through. The fitted
// size is not held to the requested box as in accept_pad, because a covering image may extend past
// it along one axis.
bool accept_cover(const Rule& r, const ImageOp::Cover& op) {
  const PlannerState& s = r.s;
  const auto c = r.set(LayoutSet::Pad);
  if (!c) return false;
  if (s.width == 0 || s.height == 0 || op.width == 0 || op.height == 0) return false;
  const auto fitted = cover_size(s.width, s.height, op.width, op.height);
  return fitted && plan_nearest_resize(s.width, s.height, fitted->width, fitted->height, op.resample, *c);
}

// Asks for the general paste plan first and tries the two converting cases when that gives nothing
// supported; a mode that cannot be resolved goes straight to them.
bool accept_paste(const Rule& r, const ImageOp::Paste& op) {
  const PlannerState& s = r.s;
  std::optional<ModeDescriptor> descriptor;
  // An L16 image without a mode, or with another "I;16" spelling, is planned under the plain name
  // "I;16" at 2 bytes a pixel; other images get the descriptor of their own mode.
  if (r.i16_image()) {
    descriptor = ModeDescriptor{"I;16", 2};
  } else {
    descriptor = resolve_mode(s.storage, r.mode());
  }
  if (descriptor) {
    const PastePlan plan = check_second_image(s.width, s.height, *descriptor, op.image, op.x, op.y, op.width,
                                              op.height, op.mask, op.mask_alpha, r.mode());
    if (plan.kind != PasteKind::Unsupported) return true;
  }
  // Two whole-image cases that convert between RGB and RGBA on the way.
  if (op.mask || op.width < 0 || op.height < 0) return false;
  const auto image_mode = operand_mode(op.image);
  if (!image_mode) return false;
  // An RGB8 target may come without a mode, but an RGBA8 target must be named "RGBA", because the
  // same storage class also carries other four-byte modes.
  const bool rgb_from_rgba = s.storage == StorageClass::RGB8 && r.mode_absent_or({"RGB"}) && *image_mode == "RGBA";
  const bool rgba_from_rgb = s.storage == StorageClass::RGBA8 && r.mode_is("RGBA") && *image_mode == "RGB";
  if (!rgb_from_rgba && !rgba_from_rgb) return false;
  // The pasted image must fill the box exactly. Negative box sizes had to be refused above, as the
  // casts would turn -1 into 4294967295.
  const auto size = operand_size(op.image);
  return size && size->width == static_cast<std::uint32_t>(op.width) &&
         size->height == static_cast<std::uint32_t>(op.height);
}

// Takes just the whole-image case: all offsets zero, and two images of the same size and the same
// mode with alpha. The target's mode may be missing, since its storage class then decides; the
// operand's mode must be known.
bool accept_alpha_composite(const Rule& r, const ImageOp::AlphaComposite& op) {
  const PlannerState& s = r.s;
  if (op.dest[0] != 0 || op.dest[1] != 0 || op.source[0] != 0 || op.source[1] != 0) return false;
  std::string_view expected;
  if (s.storage == StorageClass::LA8) {
    expected = "LA";
  } else if (s.storage == StorageClass::RGBA8) {
    expected = "RGBA";
  } else {
    return false;
  }
  if (s.mode && *s.mode != expected) return false;
  const auto image_mode = operand_mode(op.image);
  if (!image_mode || *image_mode != expected) return false;
  const auto size = operand_size(op.image);
  if (!size || size->width != s.width || size->height != s.height) return false;
  // The pixel count must fit in 32 bits and be 0 or at least 8: 4 by 2 passes, 3 by 2 with its 6
  // pixels does not.
  const auto px = checked_mul(s.width, s.height);
  return px && (*px == 0 || *px >= 8);
}

// Accepts a merge when the target mode, the number of bands and the size of each band agree. Both
// op.mode and op.target are tested, so admitting another mode means changing the name list as well
// as the switch.
bool accept_merge(const Rule& r, const ImageOp::Merge& op) {
  const PlannerState& s = r.s;
  if (s.storage != StorageClass::L8) return false;
  if (!one_of(op.mode, {"L", "LA", "RGB", "RGBA", "CMYK"})) return false;
  std::uint64_t bands = 0;
  switch (op.target) {
    case ImageMode::L:
    case ImageMode::Bilevel:
      bands = 1;
      break;
    case ImageMode::LA:
      bands = 2;
      break;
    case ImageMode::RGB:
      bands = 3;
      break;
    case ImageMode::RGBA:
    case ImageMode::CMYK:
      bands = 4;
      break;
    default:
      return false;
  }
  if (!op.bands || op.bands->size() != bands) return false;
  if (!merge_bands_are_luma(op.target, op.bands, r.mode())) return false;
  const auto px = checked_mul<std::uint64_t>(s.width, s.height);
  if (!px || !checked_mul<std::uint64_t>(*px, bands)) return false;
  for (const auto& band : *op.bands) {
    auto size = band.size();
    if (!size || size->width != s.width || size->height != s.height) return false;
  }
  return true;
}

// The state's image sets the mode and the mask size. The operand must have the same mode name and
// a known size, but that size is not compared with the state's, whereas the mask must match it
// exactly. With mask_alpha the mask needs a mode with an alpha channel, otherwise "1" or "L".
bool accept_composite(const Rule& r, const ImageOp::CompositeModule& op) {
  const auto descriptor = resolve_mode(r.s.storage, r.mode());
  if (!descriptor) return false;
  if (!operand_size(op.image)) return false;
  const auto image_mode = operand_mode(op.image);
  if (!image_mode || *image_mode != descriptor->name) return false;
  const auto mask_mode = operand_mode(op.mask);
  if (!mask_mode) return false;
  const bool mask_fits = op.mask_alpha ? one_of(*mask_mode, {"LA", "RGBA", "RGBa"}) : one_of(*mask_mode, {"1", "L"});
  if (!mask_fits) return false;
  const auto size = operand_size(op.mask);
  return size && size->width == r.s.width && size->height == r.s.height;
}

// Matches the source mode with the storage, then the target mode, the table's shape and the image
// size. A missing image mode is accepted, but one that is present must equal the name of
// op.source_mode, and is refused when that code has no name.
bool accept_color_3d_lut(const Rule& r, const ImageOp::Color3DLut& op) {
  const PlannerState& s = r.s;
  const auto source_name = image::pixel_mode_name(op.source_mode);
  if (s.mode && (!source_name || *s.mode != *source_name)) return false;
  const bool source_fits = (op.source_mode == PixelMode::RGB && s.storage == StorageClass::RGB8) ||
                           ((op.source_mode == PixelMode::RGBA || op.source_mode == PixelMode::CMYK) &&
                            s.storage == StorageClass::RGBA8);
  if (!source_fits) return false;
  std::uint32_t out_channels = 0;
  if (op.target_mode == PixelMode::RGB) {
    out_channels = 3;
  } else if (op.target_mode == PixelMode::RGBA || op.target_mode == PixelMode::CMYK) {
    out_channels = 4;
  } else {
    return false;
  }
  for (std::uint32_t n : op.size) {
    if (n < 2 || n > 65) return false;
  }
  // A table may have fewer channels than the output, so 3 into "RGBA" passes, but not more: 4 into
  // "RGB" is refused.
  if ((op.channels != 3 && op.channels != 4) || op.channels > out_channels) return false;
  // A 33 by 33 by 33 table with 3 channels needs 107811 values. The sides are at most 65 by now,
  // so the product stays at or below 1098500 and cannot overflow.
  const std::uint64_t entries = std::uint64_t{op.size[0]} * op.channels * op.size[1] * op.size[2];
  if (!op.table || op.table->size() != entries) return false;
  return std::uint64_t{s.width} * s.height >= 8;
}

// A missing array does not count as finite, but an empty one does, since all_of over nothing
// holds; the callers therefore test the length as well.
bool all_finite(const SharedF64Array& data) {
  return data && std::all_of(data->begin(), data->end(), [](double v) { return std::isfinite(v); });
}

bool accept_transform(const Rule& r, const ImageOp::Transform& op) {
  const PlannerState& s = r.s;
  const std::size_t n = op.data ? op.data->size() : 0;
  switch (op.method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      return n == 8 && op.width != 0 && op.height != 0 && op.resample == ResampleFilter::Nearest &&
             r.set(LayoutSet::Geometry).has_value();
    case TransformMethod::Affine: {
      const bool sizes = op.width != 0 && op.height != 0;
      // The 16-bit road needs the mode spelled out; L16 without a mode goes on to the layout sets.
      // It also demands source pixels, which the general affine test below does not.
      if (s.mode && image::is_i16_mode(*s.mode) && s.storage == StorageClass::L16 &&
          (op.resample == ResampleFilter::Nearest || op.resample == ResampleFilter::Bilinear) && sizes &&
          r.non_empty() && n == 6 && all_finite(op.data)) {
        return true;
      }
      bool layout = false;
      // The filter chooses the layout set, and a filter other than these two leaves layout false,
      // so the transform is refused.
      if (op.resample == ResampleFilter::Bilinear) {
        layout = r.set(LayoutSet::Reduce).has_value();
      } else if (op.resample == ResampleFilter::Nearest) {
        layout = r.set(LayoutSet::Geometry).has_value();
      }
      return layout && n == 6 && sizes && all_finite(op.data);
    }
    default:  // mesh, and any method code above it
      // The data comes in groups of 12 numbers: lengths 12 and 24 pass, 20 and 0 do not.
      return op.width != 0 && op.height != 0 && op.resample == ResampleFilter::Nearest && r.non_empty() && n != 0 &&
             n % 12 == 0 && all_finite(op.data) && r.set(LayoutSet::Geometry).has_value();
  }
}

// The plan table of the PutAlpha and PutAlphaData executors, on an image of
// at least one vector block of pixels.
bool accept_put_alpha(const Rule& r, PixelMode source) {
  const PlannerState& s = r.s;
  // The storage class is turned into a raster tag by its number, which holds only while both enums
  // number the classes up to RGBA8 alike. Later classes are refused before the cast.
  if (static_cast<std::uint8_t>(s.storage) > static_cast<std::uint8_t>(StorageClass::RGBA8)) return false;
  const auto tag = static_cast<raster::DynamicTag>(static_cast<std::uint8_t>(s.storage));
  const auto plan = pool_simd::simd_supports_put_alpha(tag, source, r.mode());
  return plan && std::uint64_t{s.width} * s.height >= plan->block_pixels;
}

// Draw set and a row of at least 16 bytes on a non-empty height.
bool draw_rows(const Rule& r) {
  const auto c = r.set(LayoutSet::Draw);
  return c && r.s.height != 0 && r.row_size(*c, 16);
}

bool accept_draw_line(const Rule& r, const ImageOp::DrawLine& op) {
  if (!draw_rows(r)) return false;
  // The sides are widened to signed 64 bits because comparing a negative 32-bit coordinate with an
  // unsigned width would turn it into a huge number.
  const std::int64_t w = r.s.width;
  const std::int64_t h = r.s.height;
  // The line's bounding box has to meet the image. On 10 by 10, a line from (-5, -5) to (20, 3)
  // passes, while one from (12, 0) to (20, 9) lies wholly to the right and is refused. A slanted
  // line can pass this test without touching a pixel.
  return std::min(op.x0, op.x1) < w && std::max(op.x0, op.x1) >= 0 && std::max(op.y0, op.y1) >= 0 &&
         std::min(op.y0, op.y1) < h;
}

// Equal corners pass, so a box one pixel wide or high counts as ordered; swapped corners are
// refused here, not reordered.
template <class Box>
bool ordered_box(const Box& op) {
  return op.x0 <= op.x1 && op.y0 <= op.y1;
}

}  // namespace

// The registry is not consulted here, so a yes says that the layout and parameters fit, not that
// an executor is attached; simd_supports_op tests that too.
bool simd_accepts(const PlannerState& s, const ImageOp& op) {
  const auto rule = op_kind(op.kind()).simd_accepts;
  return rule != nullptr && rule(s, op);
}

namespace simd_rule {

// The payload pointer is dereferenced without a test, so the kind table must name this rule for
// Resize records alone. The same holds for the other rules that begin with a dereferenced get_if.
bool resize(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Resize>();
  return Rule{s}.resize_size(p.width, p.height, p.resample);
}

bool resize_boxed(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::ResizeBoxed>();
  const ResampleFilter filter = r.nearest_for_p_and_1(p.resample);
  std::optional<std::uint32_t> c;
  if (r.mode_is("I") || r.mode_is("F")) {
    if (s.storage != StorageClass::RGBA8) return false;
    // Of the two four-byte modes, "I" is taken with nearest sampling alone, "F" with whatever
    // filter check_resize_box allows.
    if (r.mode_is("I") && filter != ResampleFilter::Nearest) return false;
    c = 4;
  } else {
    c = r.set(LayoutSet::Resize);
  }
  return c && check_resize_box(s.width, s.height, p.width, p.height, filter, p.box, *c);
}

bool crop(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::Crop>();
  const bool layout = r.set(LayoutSet::Geometry).has_value() || (r.i16_image() && r.non_empty());
  // The right and lower bounds are exclusive: on a 10 by 10 image a crop with right = 10 and lower
  // = 10 passes, while a box with left = right holds nothing and is refused.
  return layout && r.non_empty() && p.left < p.right && p.right <= s.width && p.upper < p.lower &&
         p.lower <= s.height;
}

bool rotate(const PlannerState& s, const ImageOp& op) { return accept_rotate(Rule{s}, *op.get_if<ImageOp::Rotate>()); }

bool transpose(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  return r.set(LayoutSet::Geometry).has_value() || (r.i16_image() && r.non_empty());
}

bool thumbnail(const PlannerState& s, const ImageOp& op) {
  return accept_thumbnail(Rule{s}, *op.get_if<ImageOp::Thumbnail>());
}

bool reduce(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Reduce>();
  return Rule{s}.reduce(p.x_factor, p.y_factor);
}

// Answers for particular source modes come before the general Strict test, so the order matters:
// the "I;16", "CMYK" and "RGBX" cases say yes for their listed targets whatever the Strict set
// holds. A record with its own conversion table is refused outright.
bool convert(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::Convert>();
  if (p.conversion_table) return false;
  const ImageMode t = p.target;
  if (s.storage == StorageClass::L16 && s.mode && image::is_i16_mode(*s.mode) &&
      (t == ImageMode::L || t == ImageMode::LA || t == ImageMode::RGB || t == ImageMode::RGBA ||
       t == ImageMode::CMYK)) {
    return true;
  }
  if (r.mode_is("CMYK") && s.storage == StorageClass::RGBA8 && t == ImageMode::RGB &&
      std::uint64_t{s.width} * s.height < (std::uint64_t{1} << 62)) {
    return true;
  }
  if (r.mode_is("RGBX") && s.storage == StorageClass::RGBA8 && (t == ImageMode::YCbCr || t == ImageMode::HSV)) {
    return true;
  }
  if (t == ImageMode::P || t == ImageMode::Bilevel) return false;
  // Compares enum numbers and so relies on the declaration order of ImageMode: a mode declared
  // after F is refused here.
  if (static_cast<std::uint8_t>(t) > static_cast<std::uint8_t>(ImageMode::F)) return false;
  if (r.mode_is("RGBa") && t == ImageMode::L) return false;
  return r.set(LayoutSet::Strict).has_value();
}

bool convert_lab(const PlannerState& s, const ImageOp&) {
  return s.storage == StorageClass::RGB8 && Rule{s}.mode_absent_or({"RGB"});
}

bool remap_palette(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::RemapPalette>();
  return s.storage == StorageClass::L8 && p.dest_map && p.dest_map->size() <= 256 &&
         Rule{s}.mode_absent_or({"L", "P"});
}

// Serves both kernel sizes: a record that is not Filter3x3 is read as Filter5x5. One NaN or
// infinite weight, or a scale that is 0 or not finite, refuses it. An "I" image in RGBA8 storage
// is taken besides the Filter set.
bool filter_kernel(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  bool kernel_ok = false;
  bool scale_ok = false;
  if (const auto* p = op.get_if<ImageOp::Filter3x3>()) {
    kernel_ok = std::all_of(p->kernel.begin(), p->kernel.end(), finite_f);
    scale_ok = finite_f(p->scale) && p->scale != 0.0f;
  } else {
    const auto* q = op.get_if<ImageOp::Filter5x5>();
    kernel_ok = std::all_of(q->kernel.begin(), q->kernel.end(), finite_f);
    scale_ok = finite_f(q->scale) && q->scale != 0.0f;
  }
  const bool layout = r.set(LayoutSet::Filter).has_value() || (r.mode_is("I") && s.storage == StorageClass::RGBA8);
  return kernel_ok && scale_ok && layout && r.non_empty();
}

bool gaussian_blur(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const float radius = op.get_if<ImageOp::GaussianBlur>()->radius;
  const auto c = r.set(LayoutSet::Strict);
  if (radius == 0.0f) return c && r.copy_size(*c);
  if (!finite_f(radius)) return false;
  const auto box = three_pass_box_radius(radius);
  if (!box) return false;
  // The radius is rounded to float before it is judged. The smallest positive float is 2^-149, so
  // the test against 2^-150 comes down to the rounded value being above zero. A double too small
  // for a float becomes 0 and is refused.
  const float box32 = static_cast<float>(*box);
  if (!finite_f(box32) || !(static_cast<double>(box32) > std::ldexp(1.0, -150))) return false;
  return r.non_empty() && c.has_value();
}

bool box_blur(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Strict);
  if (op.get_if<ImageOp::BoxBlur>()->radius == 0) return c && r.copy_size(*c);
  return r.non_empty() && c.has_value();
}

bool box_blur_xy(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::BoxBlurXY>();
  const auto c = r.set(LayoutSet::Strict);
  if (!c || p.passes < 1) return false;
  if (!non_negative(p.radius_x) || !non_negative(p.radius_y)) return false;
  // Two zero radii amount to a copy and need its 16 bytes. One zero radius beside a positive one
  // is still a blur and needs just a non-empty image.
  if (p.radius_x == 0.0f && p.radius_y == 0.0f) return r.copy_size(*c);
  return r.non_empty();
}

// Shared by the median, maximum and minimum filters. The size starts at 0, which is even, so a
// record of another kind would fail the odd test. In the Filter set the median alone is capped, at
// 15; mode "F" caps all three at 9.
bool rank_extreme(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  std::uint32_t size = 0;
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) size = p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) size = p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) size = p->size;
  const bool odd = size % 2 == 1;
  const bool bounded = op.kind() != ImageOpKind::MedianFilter || size <= 15;
  if (r.set(LayoutSet::Filter) && r.non_empty() && odd && bounded) return true;
  return r.mode_is("F") && s.storage == StorageClass::RGBA8 && odd && size <= 9 && r.non_empty();
}

bool rank_filter(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::RankFilter>();
  // Squared in 64 bits, as 65536 times 65536 would wrap to 0 in 32. The limit of 226 admits size
  // 15 with 225 samples and refuses 17 with 289. Ranks count from 0, so size 3 allows ranks 0 to
  // 8.
  const std::uint64_t area = std::uint64_t{p.size} * p.size;
  const bool odd = p.size % 2 == 1;
  if (r.set(LayoutSet::Filter) && odd && area < 226 && p.rank < area && r.non_empty()) return true;
  return r.mode_is("F") && s.storage == StorageClass::RGBA8 && odd && p.size <= 9 && p.rank < area && r.non_empty();
}

// Autocontrast and EqualizeMasked records add tests of their own parameters; a record of another
// kind passes on layout alone. An L8 image in mode "P" is refused, since its samples are palette
// indexes and not brightness values.
bool histogram(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  if (const auto* p = op.get_if<ImageOp::Autocontrast>(); p && !finite(p->cutoff)) return false;
  std::optional<std::uint32_t> c;
  if (s.storage == StorageClass::L8 && r.mode_absent_or({"L"})) c = 1;
  if (s.storage == StorageClass::RGB8 && r.mode_absent_or({"RGB"})) c = 3;
  if (!c || !r.frame_fits(*c)) return false;
  if (const auto* p = op.get_if<ImageOp::Autocontrast>()) return mask_matches(s.width, s.height, p->mask);
  if (const auto* p = op.get_if<ImageOp::EqualizeMasked>()) return mask_matches(s.width, s.height, p->mask);
  return true;
}

bool invert(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Invert);
  return c && r.frame_fits(*c);
}

// In the Geometry set flip also wants the frame's bytes to fit in 32 bits, which mirror does not
// ask; the 16-bit road has no such limit in either.
bool flip(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Geometry);
  return (c && r.non_empty() && r.frame_fits(*c)) || (r.i16_image() && r.non_empty());
}

bool mirror(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  return (r.set(LayoutSet::Geometry) && r.non_empty()) || (r.i16_image() && r.non_empty());
}

bool strict_frame(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Strict);
  return c && r.non_empty() && r.frame_fits(*c);
}

bool grayscale(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Grayscale);
  return c && r.frame_fits(*c);
}

bool colorize(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  return s.storage == StorageClass::L8 && r.mode_absent_or({"L"}) && r.non_empty();
}

bool contain(const PlannerState& s, const ImageOp& op) { return accept_contain(Rule{s}, *op.get_if<ImageOp::Contain>()); }
bool cover(const PlannerState& s, const ImageOp& op) { return accept_cover(Rule{s}, *op.get_if<ImageOp::Cover>()); }
bool fit(const PlannerState& s, const ImageOp& op) { return accept_fit(Rule{s}, *op.get_if<ImageOp::Fit>()); }
bool pad(const PlannerState& s, const ImageOp& op) { return accept_pad(Rule{s}, *op.get_if<ImageOp::Pad>()); }

bool scale(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Scale>();
  if (!finite(p.factor) || !(p.factor > 0.0)) return false;
  // The sides are computed in double, and a factor that shrinks either one to 0, or for which
  // rounded_side gives none, is refused. After that the rule is the one for a plain resize.
  const auto nw = rounded_side(static_cast<double>(s.width) * p.factor);
  const auto nh = rounded_side(static_cast<double>(s.height) * p.factor);
  if (!nw || !nh || *nw == 0 || *nh == 0) return false;
  return Rule{s}.resize_size(*nw, *nh, p.resample);
}

bool expand(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Expand>();
  const auto c = Rule{s}.set(LayoutSet::Colour);
  if (!c || p.border < 0) return false;
  // Both edges grow, so a width of 100 with a border of 10 becomes 120. The border had to be found
  // non-negative first, as the cast would make a huge number of a negative one.
  const std::uint32_t twice = static_cast<std::uint32_t>(p.border) * 2u;
  const auto w = checked_add(s.width, twice);
  const auto h = checked_add(s.height, twice);
  if (!w || !h) return false;
  const auto px = checked_mul<std::uint64_t>(*w, *h);
  const auto bytes = px ? checked_mul<std::uint64_t>(*px, *c) : std::nullopt;
  // The output is tested, not the source: a 0 by 0 image with a border of 1 becomes 2 by 2 and
  // passes.
  return bytes && *bytes != 0;
}

bool crop_border(const PlannerState& s, const ImageOp&) { return Rule{s}.set(LayoutSet::Geometry).has_value(); }

bool add_subtract(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  double scale = 0.0;
  double offset = 0.0;
  SharedImage image;
  if (const auto* p = op.get_if<ImageOp::Add>()) {
    scale = p->scale;
    offset = p->offset;
    image = p->image;
  } else {
    const auto* q = op.get_if<ImageOp::Subtract>();
    scale = q->scale;
    offset = q->offset;
    image = q->image;
  }
  if (!finite(scale) || !finite(offset)) return false;
  if (!check_chops_operand(s, image)) return false;
  // Scale 1 with offset 0 is plain arithmetic and needs the whole frame within 32 bits; other
  // values need rows of 8 bytes instead. The comparison is exact, so a scale of 1.0000001 takes
  // the second road.
  return scale == 1.0 && offset == 0.0 ? r.colour_frame() : r.colour_row();
}

bool chops_operand(const PlannerState& s, const ImageOp& op) {
  // Every payload this rule is named for holds just the operand image.
  const SharedImage image = std::visit(
      [](const auto& p) -> SharedImage {
        // Tests at compile time whether the payload has an image member, so one rule serves
        // several kinds without naming them; a payload without one yields a null image.
        if constexpr (requires { p.image; }) {
          return p.image;
        } else {
          return nullptr;
        }
      },
      op.payload());
  return Rule{s}.colour_frame() && check_chops_operand(s, image);
}

bool constant(const PlannerState& s, const ImageOp&) { return Rule{s}.non_empty(); }

bool offset(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  // An "I;16" image passes without a size test. In the Geometry set the frame needs at least 16
  // bytes or no pixels at all, so a 5 by 1 one-channel image is refused although an empty one is
  // accepted.
  if (r.i16_image()) return true;
  const auto c = r.set(LayoutSet::Geometry);
  if (!c) return false;
  if (r.empty()) return true;
  const auto row = checked_mul(s.width, *c);
  const auto bytes = row ? checked_mul(*row, s.height) : std::nullopt;
  return bytes && *bytes >= 16;
}

bool duplicate(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Geometry);
  return c && r.non_empty() && r.frame_fits(*c);
}

bool brightness(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  if (!finite(op.get_if<ImageOp::Brightness>()->factor)) return false;
  const auto c = r.set(LayoutSet::Enhance);
  return c && r.non_empty() && r.frame_fits(*c);
}

bool contrast_saturation(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const double factor = op.kind() == ImageOpKind::Contrast ? op.get_if<ImageOp::Contrast>()->factor
                                                           : op.get_if<ImageOp::ColorSaturation>()->factor;
  if (!finite(factor)) return false;
  const auto c = r.set(LayoutSet::Saturation);
  if (!c) return false;
  const auto bytes = r.frame_bytes(*c);
  return bytes && *bytes >= 8;
}

bool sharpness(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  if (!finite(op.get_if<ImageOp::Sharpness>()->factor)) return false;
  const auto c = r.set(LayoutSet::Sharpness);
  // 3 by 3 is the smallest image that has a pixel with neighbours on all sides.
  return c && s.width >= 3 && s.height >= 3 && r.frame_fits(*c);
}

bool effect_spread(const PlannerState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Spread);
  return c && r.frame_fits(*c);
}

bool paste(const PlannerState& s, const ImageOp& op) { return accept_paste(Rule{s}, *op.get_if<ImageOp::Paste>()); }

bool alpha_composite(const PlannerState& s, const ImageOp& op) {
  return accept_alpha_composite(Rule{s}, *op.get_if<ImageOp::AlphaComposite>());
}

bool merge(const PlannerState& s, const ImageOp& op) { return accept_merge(Rule{s}, *op.get_if<ImageOp::Merge>()); }

bool composite(const PlannerState& s, const ImageOp& op) {
  return accept_composite(Rule{s}, *op.get_if<ImageOp::CompositeModule>());
}

bool blend_module(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::BlendModule>();
  if (!finite(p.alpha) || !Rule{s}.colour_frame() || !check_chops_operand(s, p.image)) return false;
  const auto mode = operand_mode(p.image);
  return mode && *mode != "LAB";
}

bool eval(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::Eval>();
  const auto c = r.set(LayoutSet::Lut);
  // The table needs 256 entries for each channel, so 768 for three channels; one table of 256 is
  // not shared among them.
  return c && p.lut && p.lut->size() == std::size_t{256} * *c && r.frame_fits(*c);
}

bool effect_noise(const PlannerState& s, const ImageOp& op) {
  return finite(op.get_if<ImageOp::EffectNoise>()->sigma) && Rule{s}.non_empty();
}

bool color_3d_lut(const PlannerState& s, const ImageOp& op) {
  return accept_color_3d_lut(Rule{s}, *op.get_if<ImageOp::Color3DLut>());
}

bool transform(const PlannerState& s, const ImageOp& op) {
  return accept_transform(Rule{s}, *op.get_if<ImageOp::Transform>());
}

bool put_pixel(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::PutPixel>();
  const bool layout = (s.storage == StorageClass::RGB8 && r.mode_is("LAB")) || r.set(LayoutSet::Draw).has_value();
  return layout && p.x < s.width && p.y < s.height;
}

bool put_data(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::PutData>();
  auto descriptor = resolve_mode(s.storage, r.mode());
  // When the image's own mode does not resolve, the mode name of the incoming data is tried on the
  // same storage. Either way the bytes per pixel must agree with those of the data.
  if (!descriptor) {
    const auto name = image::pixel_mode_name(p.data_mode);
    if (name) descriptor = resolve_mode(s.storage, *name);
  }
  const auto bytes = pixel_mode_bytes(p.data_mode);
  return descriptor && bytes && descriptor->bytes == *bytes;
}

bool put_alpha(const PlannerState& s, const ImageOp& op) {
  return accept_put_alpha(Rule{s}, op.get_if<ImageOp::PutAlpha>()->source_mode);
}

bool put_alpha_data(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::PutAlphaData>();
  // Presence is tested first because the other tests read through the pointer. The band must then
  // hold 8-bit grey samples and have the image's size.
  if (!p.alpha_band || p.alpha_band->tag() != raster::DynamicTag::ImageLuma8 || p.alpha_band->width() != s.width ||
      p.alpha_band->height() != s.height) {
    return false;
  }
  return accept_put_alpha(Rule{s}, p.source_mode);
}

bool extract_band(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Colour);
  return c && op.get_if<ImageOp::ExtractBand>()->band < *c && r.non_empty();
}

bool draw_line(const PlannerState& s, const ImageOp& op) {
  return accept_draw_line(Rule{s}, *op.get_if<ImageOp::DrawLine>());
}

bool draw_rectangle(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::DrawRectangle>();
  const auto c = r.set(LayoutSet::Draw);
  if (!c) return false;
  // Short rows matter just when there are pixels: an empty image passes this test, whereas
  // draw_rows, which the other shapes use, would refuse it.
  if (r.non_empty() && !r.row_size(*c, 16)) return false;
  return ordered_box(p);
}

bool draw_rounded_rect(const PlannerState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::DrawRoundedRect>();
  return draw_rows(Rule{s}) && ordered_box(p) && non_negative(p.radius);
}

bool draw_shape(const PlannerState& s, const ImageOp&) { return draw_rows(Rule{s}); }

bool draw_point(const PlannerState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::DrawPoint>();
  if (!r.set(LayoutSet::Draw)) return false;
  // With no points there is nothing to draw, so the row minimum of draw_rows does not apply and an
  // image of the Draw set passes at whatever size.
  if (!p.points || p.points->empty()) return true;
  return draw_rows(r);
}

}  // namespace simd_rule

// Gathers what both groups of rules read. The mode text is copied into the state, so the state
// does not depend on the caller's view afterwards. Without a mode the field stays empty, which
// mode_absent_or accepts and mode_is does not.
SupportState support_state(const raster::DynamicImage& image, Mode mode) {
  SupportState s;
  s.width = image.width();
  s.height = image.height();
  s.storage = storage_class_of(image.tag());
  if (mode) s.mode = std::string(*mode);
  s.tag = image.tag();
  s.samples = image.sample_count();
  s.bytes = image.as_bytes().size();
  return s;
}

bool simd_supports_op(const raster::DynamicImage& image, const ImageOp& op, Mode mode) {
  // The executor is looked up first. An operation without one and a registry that failed to build
  // both give false, so the build error does not reach the caller from here.
  const auto has = op_has_simd(op);
  if (!has || !*has) return false;
  const auto rule = op_kind(op.kind()).simd_supports;
  return rule != nullptr && rule(support_state(image, mode), op);
}

namespace simd_support {

namespace {

// width × height × c equals the byte length (checked in 64 bits).
bool bytes_are(const SupportState& s, std::uint64_t c) {
  // The product of two 32-bit sides cannot overflow 64 bits; the channel factor can push it over
  // and is checked. A 10 by 4 image with 3 channels must hold exactly 120 bytes, an empty one 0.
  const auto n = checked_mul<std::uint64_t>(std::uint64_t{s.width} * s.height, c);
  return n && *n == s.bytes;
}

// The byte-count guard: both sides non-zero, w × h × c fits in 32 bits.
bool guarded(const Rule& r, std::uint32_t c) { return r.non_empty() && r.frame_bytes(c).has_value(); }

// A non-empty 16-bit grey image ("I;16" in any spelling, or no mode) whose
// sample count is width × height.
bool flip_ok(const SupportState& s) {
  // Counts samples, not bytes: a pixel is one 16-bit sample, so 4 by 3 needs 12.
  return Rule{s}.non_empty() && Rule{s}.i16_image() && s.tag == raster::DynamicTag::ImageLuma16 &&
         s.samples == std::uint64_t{s.width} * s.height;
}

}  // namespace

bool convert(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Convert>();
  return pool_simd::simd_supports_convert(s.tag, s.width, s.height, s.bytes, p.target, p.conversion_table != nullptr,
                                          Rule{s}.mode());
}

bool convert_lab(const SupportState& s, const ImageOp&) {
  return s.tag == raster::DynamicTag::ImageRgb8 && Rule{s}.mode_absent_or({"RGB"}) &&
         s.samples == 3 * std::uint64_t{s.width} * s.height;
}

bool remap_palette(const SupportState& s, const ImageOp& op) {
  const auto& order = op.get_if<ImageOp::RemapPalette>()->dest_map;
  return s.storage == StorageClass::L8 && Rule{s}.mode_absent_or({"L", "P"}) && (!order || order->size() <= 256) &&
         bytes_are(s, 1);
}

bool histogram(const SupportState& s, const ImageOp& op) {
  const Rule r{s};
  if (const auto* p = op.get_if<ImageOp::Autocontrast>(); p && !finite(p->cutoff)) return false;
  std::uint32_t c = 0;
  if (s.storage == StorageClass::L8 && r.mode_absent_or({"L"})) c = 1;
  if (s.storage == StorageClass::RGB8 && r.mode_absent_or({"RGB"})) c = 3;
  if (c == 0 || !bytes_are(s, c)) return false;
  if (const auto* p = op.get_if<ImageOp::Autocontrast>()) return mask_matches(s.width, s.height, p->mask);
  if (const auto* p = op.get_if<ImageOp::EqualizeMasked>()) return mask_matches(s.width, s.height, p->mask);
  return true;
}

bool invert(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Invert);
  if (!c) return false;
  // An empty image must really hold no bytes. For the others the computed size has to fit in 32
  // bits; the raster's own length is not compared.
  if (r.empty()) return s.bytes == 0;
  return r.frame_bytes(*c).has_value();
}

bool posterize_solarize(const SupportState& s, const ImageOp& op) {
  // More than 8 bits of Posterize is the CPU back end's rule.
  if (const auto* p = op.get_if<ImageOp::Posterize>(); p && p->bits > 8) return false;
  const Rule r{s};
  const auto c = r.set(LayoutSet::Strict);
  return c && guarded(r, *c);
}

bool grayscale(const SupportState& s, const ImageOp&) {
  const auto c = Rule{s}.set(LayoutSet::Grayscale);
  return c && bytes_are(s, *c);
}

bool colorize(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  return s.storage == StorageClass::L8 && r.mode_absent_or({"L"}) && r.non_empty() && bytes_are(s, 1);
}

bool chops_operand(const SupportState& s, const ImageOp& op) {
  const auto c = Rule{s}.set(LayoutSet::Colour);
  return c && bytes_are(s, *c) && simd_rule::chops_operand(s, op);
}

bool add_subtract(const SupportState& s, const ImageOp& op) {
  const Rule r{s};
  double scale = 0.0;
  double offset = 0.0;
  if (const auto* p = op.get_if<ImageOp::Add>()) {
    scale = p->scale;
    offset = p->offset;
  } else {
    scale = op.get_if<ImageOp::Subtract>()->scale;
    offset = op.get_if<ImageOp::Subtract>()->offset;
  }
  // simd_rule::chops_operand finds the operand of Add and Subtract too, since both have an image
  // member. Its frame limit thus also applies to scaled records, which simd_rule::add_subtract
  // judges by their rows.
  if (!finite(scale) || !finite(offset) || !simd_rule::chops_operand(s, op)) return false;
  const auto c = r.set(LayoutSet::Colour);
  if (!c) return false;
  if (scale == 1.0 && offset == 0.0) return bytes_are(s, *c);
  // Rows of at least 8 bytes, or an image without bytes.
  if (r.empty()) return s.bytes == 0;
  return r.row_size(*c, 8);
}

bool constant(const SupportState& s, const ImageOp&) { return Rule{s}.non_empty(); }

bool duplicate(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Geometry);
  return c && guarded(r, *c);
}

bool brightness(const SupportState& s, const ImageOp& op) {
  const Rule r{s};
  if (!finite(op.get_if<ImageOp::Brightness>()->factor)) return false;
  const auto c = r.set(LayoutSet::Enhance);
  return c && guarded(r, *c);
}

bool contrast_saturation(const SupportState& s, const ImageOp& op) {
  const double factor = op.kind() == ImageOpKind::Contrast ? op.get_if<ImageOp::Contrast>()->factor
                                                           : op.get_if<ImageOp::ColorSaturation>()->factor;
  if (!finite(factor)) return false;
  const auto c = Rule{s}.set(LayoutSet::Saturation);
  return c && bytes_are(s, *c) && s.bytes >= 8;
}

bool sharpness(const SupportState& s, const ImageOp& op) {
  if (!finite(op.get_if<ImageOp::Sharpness>()->factor)) return false;
  const auto c = Rule{s}.set(LayoutSet::Sharpness);
  return c && s.width >= 3 && s.height >= 3 && s.bytes != 0 && bytes_are(s, *c);
}

bool effect_spread(const SupportState& s, const ImageOp&) {
  const auto c = Rule{s}.set(LayoutSet::Geometry);
  return c && bytes_are(s, *c);
}

bool eval(const SupportState& s, const ImageOp& op) {
  const auto c = Rule{s}.set(LayoutSet::Lut);
  const SharedBytes& lut = op.get_if<ImageOp::Eval>()->lut;
  return c && lut && lut->size() == std::size_t{256} * *c && bytes_are(s, *c);
}

bool effect_noise(const SupportState& s, const ImageOp& op) {
  return finite(op.get_if<ImageOp::EffectNoise>()->sigma) && Rule{s}.non_empty();
}

bool color_3d_lut(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Color3DLut>();
  // The table pointer is tested first because its size is read in the argument list of the call.
  return p.table && pool_simd::color3dlut_simd_supported(s.tag, s.width, s.height, s.samples, p.size,
                                                         p.table->size(), p.channels, p.source_mode, p.target_mode,
                                                         Rule{s}.mode());
}

bool crop(const SupportState& s, const ImageOp& op) {
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::Crop>();
  const bool layout = r.set(LayoutSet::Geometry).has_value() || flip_ok(s);
  return layout && r.non_empty() && p.left < p.right && p.right <= s.width && p.upper < p.lower &&
         p.lower <= s.height;
}

bool transpose(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Geometry);
  if (!c && !r.i16_image()) return false;
  if (r.non_empty()) return true;
  return c && s.bytes == 0;
}

bool flip(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  const auto c = r.set(LayoutSet::Geometry);
  return (c && r.non_empty() && r.frame_bytes(*c).has_value()) || flip_ok(s);
}

bool mirror(const SupportState& s, const ImageOp&) {
  const Rule r{s};
  // An image of the Geometry set is settled here, and flip_ok is asked just for the rest; flip
  // above tries both roads.
  if (r.set(LayoutSet::Geometry)) return r.non_empty();
  return flip_ok(s);
}

bool expand(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_supports_expand(s.tag, s.width, s.height, s.bytes, op.get_if<ImageOp::Expand>()->border,
                                         Rule{s}.mode())
      .has_value();
}

bool crop_border(const SupportState& s, const ImageOp&) { return Rule{s}.set(LayoutSet::Geometry).has_value(); }

bool offset(const SupportState& s, const ImageOp&) {
  const Mode mode = Rule{s}.mode();
  // The 16-bit test is given samples and the other one bytes, so each measures in its own unit;
  // one yes is enough.
  return pool_simd::simd_supports_offset_i16(s.tag, s.width, s.height, s.samples, mode) ||
         pool_simd::simd_supports_offset_bytes(s.tag, s.width, s.height, s.bytes, mode);
}

namespace {
pool_simd::ResizeSource resize_source_of(const SupportState& s) {
  // Filled by position, so the order must follow the members of ResizeSource.
  return {s.tag, s.width, s.height, s.samples, s.bytes};
}
}  // namespace

bool resize(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Resize>();
  return pool_simd::simd_supports_resize(resize_source_of(s), p.width, p.height, p.resample, Rule{s}.mode());
}

bool resize_boxed(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::ResizeBoxed>();
  return pool_simd::simd_supports_resize_box(resize_source_of(s), p.width, p.height, p.resample, p.box,
                                             Rule{s}.mode());
}

bool scale(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Scale>();
  const auto size = pool_simd::scaled_size(s.width, s.height, p.factor);
  return size && pool_simd::simd_supports_resize(resize_source_of(s), size->width, size->height, p.resample,
                                                 Rule{s}.mode());
}

bool contain(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Contain>();
  return pool_simd::simd_supports_contain(resize_source_of(s), p.width, p.height, p.resample, Rule{s}.mode());
}

bool cover(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Cover>();
  return pool_simd::simd_supports_cover(resize_source_of(s), p.width, p.height, p.resample, Rule{s}.mode());
}

bool thumbnail(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Thumbnail>();
  return pool_simd::simd_supports_thumbnail(resize_source_of(s), p.width, p.height, p.resample, Rule{s}.mode());
}

bool reduce(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Reduce>();
  return pool_simd::simd_supports_reduce(resize_source_of(s), p.x_factor, p.y_factor, Rule{s}.mode());
}

bool fit(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_supports_fit(resize_source_of(s), *op.get_if<ImageOp::Fit>(), Rule{s}.mode());
}

bool pad(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Pad>();
  // The centring is tested here because the call below does not receive it.
  const bool centred = std::isfinite(p.centering[0]) && std::isfinite(p.centering[1]);
  return centred && pool_simd::simd_supports_pad(resize_source_of(s), p.width, p.height, p.resample, Rule{s}.mode());
}

bool rotate(const SupportState& s, const ImageOp& op) {
  // The planner's rule settles angle, filter and layout, and what follows holds the raster to its
  // real length. When rotate_layout_channels has no answer, the Geometry set supplies the channel
  // count instead.
  if (!simd_rule::rotate(s, op)) return false;
  const Rule r{s};
  const auto bpp = pool_simd::rotate_layout_channels(s.tag, r.mode());
  if (r.empty()) return s.bytes == 0;
  if (bpp) return bytes_are(s, *bpp);
  // The identity road copies any geometry layout.
  const auto c = r.set(LayoutSet::Geometry);
  return c && bytes_are(s, *c);
}

bool transform(const SupportState& s, const ImageOp& op) {
  if (!simd_rule::transform(s, op)) return false;
  const Rule r{s};
  const auto& p = *op.get_if<ImageOp::Transform>();
  if (r.i16_image() && s.tag == raster::DynamicTag::ImageLuma16 && p.method == TransformMethod::Affine) {
    return s.mode.has_value() && r.non_empty() && s.samples == std::uint64_t{s.width} * s.height;
  }
  // The planner's rule lets some transforms of an empty source through, such as a perspective one;
  // here they are refused.
  if (r.empty()) return false;
  const bool bilinear = p.method == TransformMethod::Affine && p.resample == ResampleFilter::Bilinear;
  // The same pairing as in accept_transform: a bilinear affine transform uses the Reduce set, the
  // rest the Geometry set. Change the two places together.
  const auto c = r.set(bilinear ? LayoutSet::Reduce : LayoutSet::Geometry);
  return c && bytes_are(s, *c);
}

bool draw(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_draw_accepts(s.tag, s.mode ? Mode(*s.mode) : Mode(), s.width, s.height, s.bytes, op);
}

// The convolutions: finite weights and a finite scale other than 0; then a
// kernel that fits an image of the Filter set or an "I" image in four-byte
// storage, or one that does not fit (the copy).
bool filter_kernel(const SupportState& s, const ImageOp& op) {
  bool weights_ok = false;
  std::uint32_t radius = 1;
  if (const auto* p = op.get_if<ImageOp::Filter3x3>()) {
    weights_ok = std::all_of(p->kernel.begin(), p->kernel.end(), finite_f) && finite_f(p->scale) && p->scale != 0.0f;
  } else {
    const auto* q = op.get_if<ImageOp::Filter5x5>();
    weights_ok = std::all_of(q->kernel.begin(), q->kernel.end(), finite_f) && finite_f(q->scale) && q->scale != 0.0f;
    radius = 2;
  }
  if (!weights_ok) return false;
  const Rule r{s};
  // A radius of 1 gives a side of 3, a radius of 2 a side of 5. An image smaller than that along
  // either axis, such as 4 by 10 with the 5 by 5 kernel, is left to simd_supports_filter, as is a
  // larger one whose layout matches neither test.
  const std::uint32_t side = 2 * radius + 1;
  if (s.width >= side && s.height >= side) {
    if (const auto c = r.set(LayoutSet::Filter)) return bytes_are(s, *c);
    if (r.mode_is("I") && s.tag == raster::DynamicTag::ImageRgba8) return bytes_are(s, 4);
  }
  return pool_simd::simd_supports_filter(s.tag, r.mode(), s.width, s.height, s.bytes, radius);
}

bool blur(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_supports_blur(op, s.tag, Rule{s}.mode(), s.width, s.height, s.bytes);
}

bool rank(const SupportState& s, const ImageOp& op) {
  std::uint32_t size = 0;
  std::uint32_t rank = 0;
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) size = p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) size = p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) size = p->size;
  if (const auto* p = op.get_if<ImageOp::RankFilter>()) {
    size = p->size;
    rank = p->rank;
  }
  return pool_simd::simd_supports_rank(op.kind(), s.tag, Rule{s}.mode(), s.width, s.height, s.bytes, size, rank);
}

namespace {
pool_simd::RasterShape shape_of_state(const SupportState& s) { return {s.tag, s.width, s.height, s.samples, s.bytes}; }
}  // namespace

bool paste(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::Paste>();
  const Mode mode = Rule{s}.mode();
  // The first road that matches decides. The first needs three bytes a pixel in the raster and the
  // second four, and a wrong length there is final: the general plan below is not tried.
  if (pool_simd::simd_supports_paste(s.tag, p, mode)) return bytes_are(s, 3);
  if (pool_simd::simd_supports_paste_rgb_into_rgba(s.tag, p, mode)) return bytes_are(s, 4);
  const PastePlan plan = pool_simd::paste_plan_for_image(s.tag, s.width, s.height, p, mode);
  return plan.kind != PasteKind::Unsupported && bytes_are(s, plan.target.bytes);
}

bool alpha_composite(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::AlphaComposite>();
  if (p.dest[0] != 0 || p.dest[1] != 0 || p.source[0] != 0 || p.source[1] != 0) return false;
  return pool_simd::simd_supports_alpha_composite(shape_of_state(s), p.image, Rule{s}.mode());
}

bool merge(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_supports_merge(shape_of_state(s), *op.get_if<ImageOp::Merge>(), Rule{s}.mode()).has_value();
}

bool blend_module(const SupportState& s, const ImageOp& op) {
  return pool_simd::simd_supports_blend_module(shape_of_state(s), *op.get_if<ImageOp::BlendModule>(), Rule{s}.mode());
}

bool composite(const SupportState& s, const ImageOp& op) {
  const auto plan =
      pool_simd::simd_supports_composite_module(shape_of_state(s), *op.get_if<ImageOp::CompositeModule>(),
                                                Rule{s}.mode());
  // Two gates: the operands must give a plan, and the raster must also fit the plan's target
  // layout.
  return plan && pool_simd::simd_supports_put_pixel_data(shape_of_state(s), plan->target);
}

bool put_data(const SupportState& s, const ImageOp& op) {
  const auto layout = pool_simd::simd_supports_put_data(s.tag, op.get_if<ImageOp::PutData>()->data_mode,
                                                        Rule{s}.mode());
  return layout && pool_simd::simd_supports_put_pixel_data(shape_of_state(s), *layout);
}

bool put_alpha(const SupportState& s, const ImageOp& op) {
  const auto plan = pool_simd::simd_supports_put_alpha(s.tag, op.get_if<ImageOp::PutAlpha>()->source_mode,
                                                       Rule{s}.mode());
  const std::uint64_t pixels = std::uint64_t{s.width} * s.height;
  // An image with fewer pixels than one block of the plan is refused. The byte test uses the
  // channels of the source, not those of the result.
  return plan && pixels >= plan->block_pixels && bytes_are(s, plan->source_channels);
}

bool put_alpha_data(const SupportState& s, const ImageOp& op) {
  const auto& p = *op.get_if<ImageOp::PutAlphaData>();
  if (!p.alpha_band) return false;
  const auto plan = pool_simd::simd_supports_put_alpha_data(shape_of_state(s), *p.alpha_band, p.source_mode,
                                                            Rule{s}.mode());
  const std::uint64_t pixels = std::uint64_t{s.width} * s.height;
  // The band must hold one sample for each pixel, besides the image having the byte length of its
  // source layout.
  return plan && pixels >= plan->block_pixels && p.alpha_band->sample_count() == pixels &&
         bytes_are(s, plan->source_channels);
}

bool extract_band(const SupportState& s, const ImageOp&) {
  const auto c = Rule{s}.set(LayoutSet::Colour);
  // Two zeros count as equal in bytes_are, so an empty image without bytes passes here, while
  // simd_rule::extract_band asks for pixels.
  return c && bytes_are(s, *c);
}

}  // namespace simd_support

}  // namespace mavrel::compute
