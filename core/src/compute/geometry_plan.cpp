/*
 * Turns image sizes and operation settings into coefficients, sizes and index maps, or into a yes
 * or no on whether a kernel may run; no pixels are touched. Both public bounds functions end in
 * rotation_plan and differ only in its check_offsets flag, while the two rotation kernel checks
 * first pass rotation_kernel_plan, which turns transposes away. A box resize that its own tests do
 * not settle goes on to plan_nearest_resize. Contain and cover share fit_to_side and differ only
 * in the comparison they hand it.
 */
#include "compute/geometry_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "support/checked.hpp"

namespace mavrel::compute {

namespace {

using support::checked_mul;

constexpr double MAX_SIDE = 4294967295.0;
// 2^-150: half of the smallest f32 subnormal; anything above it survives
// the conversion to f32 as a value other than zero.
const double TWO_POW_MINUS_150 = std::ldexp(1.0, -150);
// Degrees to radians, negated: image rows grow downwards, so a
// counter-clockwise turn on screen is a clockwise one in the maths.
constexpr double NEG_DEG_TO_RAD = -0.017453292519943295;

// A value clamped to [0, 4294967295] and truncated.
std::uint32_t clamp_to_u32(double v) { return support::saturate_cast<std::uint32_t>(v); }

// a × b × c in unsigned 32 bits, none on overflow.
std::optional<std::uint32_t> product_u32(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The operands are checked before they are narrowed; otherwise 2^32 + 1 would be cast to 1 and
  // pass as a small size.
  if (a > UINT32_MAX || b > UINT32_MAX || c > UINT32_MAX) return std::nullopt;
  auto ab = checked_mul(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  if (!ab) return std::nullopt;
  return checked_mul(*ab, static_cast<std::uint32_t>(c));
}

bool product_fits_u64(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  auto ab = checked_mul(a, b);
  return ab && checked_mul(*ab, c);
}

// An absent pair passes, because rotation_plan replaces it with finite defaults.
bool finite_pair(const OptionalPair& p) { return !p || (std::isfinite((*p)[0]) && std::isfinite((*p)[1])); }

std::optional<RotationPlan> rotation_plan(std::uint32_t width, std::uint32_t height, bool expand, double angle,
                                          const OptionalPair& center, const OptionalPair& translate,
                                          bool check_offsets) {
  if (!std::isfinite(angle)) return std::nullopt;
  if (check_offsets && (!finite_pair(center) || !finite_pair(translate))) return std::nullopt;

  const double theta = angle * NEG_DEG_TO_RAD;
  // cos of a quarter turn comes out near 6e-17, not 0. Left in, such a residue could push a corner
  // just past a whole number, and the ceil and floor below would add a column or row.
  const double a = round_15_decimals(std::cos(theta));
  const double b = round_15_decimals(std::sin(theta));
  const double d = round_15_decimals(-std::sin(theta));

  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double cx = center ? (*center)[0] : w * 0.5;
  const double cy = center ? (*center)[1] : h * 0.5;
  const double tx = translate ? (*translate)[0] : 0.0;
  const double ty = translate ? (*translate)[1] : 0.0;

  RotationPlan plan;
  plan.a = a;
  plan.b = b;
  plan.d = d;
  plan.e = a;
  // The offsets are chosen so that the output point (cx + tx, cy + ty) maps back to the source
  // point (cx, cy).
  plan.c = a * (-cx - tx) + b * (-cy - ty) + cx;
  plan.f = d * (-cx - tx) + a * (-cy - ty) + cy;

  if (!expand) {
    plan.width = width;
    plan.height = height;
    return plan;
  }

  // A NaN coordinate never replaces these seeds, so the size becomes minus infinity and is refused
  // by `valid`.
  double max_x = -1.7976931348623157e308;
  double max_y = -1.7976931348623157e308;
  double min_x = 1.7976931348623157e308;
  double min_y = 1.7976931348623157e308;
  const std::array<std::array<double, 2>, 4> corners = {{{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}};
  for (const auto& [x, y] : corners) {
    // The corners go through the output-to-source map. The opposite turn spans the same extents,
    // w·|a| + h·|b| across and w·|d| + h·|a| down, so these bounds also give the output size.
    const double xp = a * x + b * y + plan.c;
    const double yp = d * x + a * y + plan.f;
    max_x = std::max(max_x, xp);
    min_x = std::min(min_x, xp);
    max_y = std::max(max_y, yp);
    min_y = std::min(min_y, yp);
  }
  const double out_w = std::ceil(max_x) - std::floor(min_x);
  const double out_h = std::ceil(max_y) - std::floor(min_y);
  const auto valid = [](double s) { return std::isfinite(s) && s >= 0.0 && s <= MAX_SIDE; };
  if (!valid(out_w) || !valid(out_h)) return std::nullopt;

  // Half the growth is taken off in output space, so it has to pass through the matrix before it
  // joins c and f. For 100 × 50 at 90 degrees, c = 75 and f = -25 give a 50 × 100 output; dx = 25
  // and dy = -25 then make c = 100 and f = 0, so output (0, 0) reads from the source's top right
  // corner.
  const double dx = (out_w - w) * -0.5;
  const double dy = (out_h - h) * -0.5;
  plan.c = plan.c + a * dx + b * dy;
  plan.f = plan.f + d * dx + a * dy;
  plan.width = clamp_to_u32(out_w);
  plan.height = clamp_to_u32(out_h);
  return plan;
}

// The right-angle rotations that are transposes and not rotations proper.
bool is_transpose_rotation(double angle, bool expand, const OptionalPair& center, const OptionalPair& translate,
                           std::uint32_t width, std::uint32_t height) {
  // A given centre or translation counts even when it equals the default.
  if (!std::isfinite(angle) || center || translate) return false;
  const double r = normalized_angle(angle);
  // A quarter turn swaps the sides, so without `expand` only a square image keeps its whole
  // content. An angle of 0 is not caught here and gets an ordinary plan.
  return r == 180.0 || ((r == 90.0 || r == 270.0) && (expand || width == height));
}

// The common part of the two rotation kernel checks: the plan, or none when
// the kernel is not the one to run the rotation.
std::optional<RotationPlan> rotation_kernel_plan(std::uint32_t width, std::uint32_t height, bool layout_accepted,
                                                 double angle, bool expand, const OptionalPair& center,
                                                 const OptionalPair& translate) {
  if (!layout_accepted || width == 0 || height == 0) return std::nullopt;
  if (is_transpose_rotation(angle, expand, center, translate, width, height)) return std::nullopt;
  return rotated_bounds(width, height, expand, angle, center, translate);
}

}  // namespace

double round_15_decimals(double v) {
  // The longest fixed text of a double takes 326 characters: a sign, 309 digits, the point and 15
  // decimals.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 15);
  if (written.ec != std::errc{}) return v;
  double back = 0.0;
  const auto read = std::from_chars(text, written.ptr, back);
  if (read.ec != std::errc{} || read.ptr != written.ptr) return v;
  return back;
}

double round_half_even(double x) {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff < 0.5) return f;
  if (diff > 0.5) return f + 1.0;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return std::fmod(f, 2.0) != 0.0 ? f + 1.0 : f;
}

// Zero is a valid result, as 0.4 rounds to 0, so a caller that needs a non-empty side must test
// for it.
std::optional<std::uint32_t> rounded_side(double x) {
  if (!std::isfinite(x) || x < 0.0 || x > MAX_SIDE) return std::nullopt;
  const double r = round_half_even(x);
  if (r > MAX_SIDE) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

// Going from 5 to 2 gives step 2.5, positions 1.25 and 3.75, and indices 1 and 3; going from 2 to
// 4 gives 0, 0, 1, 1.
std::optional<std::vector<std::uint64_t>> nearest_index_map(std::uint32_t source_size, std::uint32_t output_size) {
  if (source_size == 0 || output_size == 0) return std::nullopt;
  const double step = static_cast<double>(source_size) / static_cast<double>(output_size);
  double pos = step * 0.5;
  std::vector<std::uint64_t> map;
  map.reserve(output_size);
  for (std::uint32_t i = 0; i < output_size; ++i) {
    std::uint64_t index = clamp_to_u32(pos);
    // Rounding errors add up in `pos` and may carry the last positions to source_size, one past
    // the end.
    if (index >= source_size) index = source_size - 1;
    map.push_back(index);
    pos = pos + step;
  }
  return map;
}

// The tests run in order: an empty output is refused, an empty source is accepted, an unchanged
// size must pass a byte-count test, and a filter other than Nearest needs 64-bit byte counts for
// both the output and an image of output width and source height.
bool plan_nearest_resize(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
                         std::uint32_t output_height, ResampleFilter resample, std::uint64_t bytes_per_pixel) {
  if (output_width == 0 || output_height == 0) return false;
  if (source_width == 0 || source_height == 0) return true;
  if (source_width == output_width && source_height == output_height) {
    // An unchanged size needs at least 16 bytes and a count that fits 32 bits, whatever the
    // filter: 2 × 2 pixels pass at 4 bytes each but not at 3.
    const auto bytes = product_u32(output_width, output_height, bytes_per_pixel);
    return bytes && *bytes >= 16;
  }
  if (resample != ResampleFilter::Nearest) {
    return product_fits_u64(output_width, source_height, bytes_per_pixel) &&
           product_fits_u64(output_width, output_height, bytes_per_pixel);
  }
  return true;
}

bool check_resize_box(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
                      std::uint32_t output_height, ResampleFilter resample, const std::array<double, 4>& box,
                      std::uint64_t bytes_per_pixel) {
  if (output_width == 0 || output_height == 0) return false;
  // The upper bounds are compared as floats, so an excess below float resolution is accepted:
  // 1000.00001 becomes 1000 and fits a source 1000 wide.
  const float x0 = static_cast<float>(box[0]);
  const float y0 = static_cast<float>(box[1]);
  const float x1 = static_cast<float>(box[2]);
  const float y1 = static_cast<float>(box[3]);
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1)) return false;
  if (y1 > static_cast<float>(source_height) || x1 > static_cast<float>(source_width)) return false;
  // This looks at the doubles: a negative no larger in size than 2^-150 turns into minus zero as a
  // float and is let through.
  if (box[1] < -TWO_POW_MINUS_150 || box[0] < -TWO_POW_MINUS_150) return false;
  // A NaN y1 gets past the bounds comparison above, since comparing with NaN is false, and is
  // stopped here.
  if (!std::isfinite(y1)) return false;
  if (x0 > x1 || y0 > y1) return false;
  // Reducing the height of a source more than 100 times as tall as wide is refused: width 10
  // passes at height 1000 but not at 1001. The product is 64-bit because width × 100 can overflow
  // 32 bits.
  if (std::uint64_t{source_width} * 100 < source_height && output_height < source_height) return false;
  // The whole source at its own size is accepted here, without the 16-byte minimum that
  // plan_nearest_resize would apply.
  if (source_width == output_width && source_height == output_height && x0 == 0.0f && y0 == 0.0f &&
      x1 == static_cast<float>(source_width) && y1 == static_cast<float>(source_height)) {
    return true;
  }
  return plan_nearest_resize(source_width, source_height, output_width, output_height, resample, bytes_per_pixel);
}

std::optional<ReducePlan> reduce_block_multipliers(std::uint32_t width, std::uint32_t height, std::uint32_t x_factor,
                                                   std::uint32_t y_factor) {
  if (x_factor == 0 || y_factor == 0) return std::nullopt;
  ReducePlan plan;
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  const std::uint64_t fx = x_factor;
  const std::uint64_t fy = y_factor;
  plan.width = w;
  plan.x_factor = fx;
  plan.y_factor = fy;
  // A 10 × 7 image reduced by (4, 3) has 2 full columns and 2 full rows covering 8 × 6, with
  // rest_x = 2 and rest_y = 1. Its blocks hold 12, 6, 4 and 2 pixels; the full one gets multiplier
  // 1398101 and half 6.
  plan.full_columns = w / fx;
  plan.full_rows = h / fy;
  plan.rest_x = w % fx;
  plan.rest_y = h % fy;
  plan.covered_width = fx * plan.full_columns;
  plan.covered_height = fy * plan.full_rows;

  bool too_large = false;
  // `present` is tested first, so an absent block neither divides by a zero count nor sets
  // too_large, even when the factors are huge.
  const auto block = [&too_large](bool present, std::uint64_t pixels) {
    ReduceBlock b;
    if (!present) return b;
    if (pixels > 0xFFFFFF) {
      too_large = true;
      return b;
    }
    b.present = 1;
    b.multiplier = static_cast<std::uint32_t>((std::uint64_t{1} << 24) / pixels);
    b.half = static_cast<std::uint32_t>(pixels / 2);
    return b;
  };
  plan.full = block(fx <= w && fy <= h, fx * fy);
  plan.right_edge = block(fy <= h && plan.rest_x != 0, plan.rest_x * fy);
  plan.bottom_edge = block(fx <= w && plan.rest_y != 0, fx * plan.rest_y);
  plan.corner = block(plan.rest_x != 0 && plan.rest_y != 0, plan.rest_x * plan.rest_y);
  if (too_large) return std::nullopt;
  return plan;
}

std::optional<RotationPlan> rotated_bounds(std::uint32_t width, std::uint32_t height, bool expand, double angle,
                                           const OptionalPair& center, const OptionalPair& translate) {
  return rotation_plan(width, height, expand, angle, center, translate, true);
}

// Without `expand`, a non-finite offset yields a plan with usable sizes but non-finite
// coefficients; with it, the size test still gives none.
std::optional<RotationPlan> rotated_bounds_unchecked_offsets(std::uint32_t width, std::uint32_t height, bool expand,
                                                             double angle, const OptionalPair& center,
                                                             const OptionalPair& translate) {
  return rotation_plan(width, height, expand, angle, center, translate, false);
}

double normalized_angle(double angle) {
  // fmod keeps the sign of the angle, so -450 gives -90 and then 270.
  double r = std::fmod(angle, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

// This is the rule of is_transpose_rotation on presence flags; change both together, or this
// answer and the kernel checks will disagree.
bool is_right_angle_rotation(double angle, bool center_present, bool translate_present, bool expand,
                             std::uint32_t width, std::uint32_t height) {
  if (!std::isfinite(angle) || center_present || translate_present) return false;
  const double r = normalized_angle(angle);
  if (r == 180.0) return true;
  if (r == 90.0 || r == 270.0) return expand || width == height;
  return false;
}

bool rotate_output_bytes(std::uint32_t width, std::uint32_t height, bool layout_accepted,
                         std::uint64_t bytes_per_pixel, double angle, bool expand, const OptionalPair& center,
                         const OptionalPair& translate) {
  const auto plan = rotation_kernel_plan(width, height, layout_accepted, angle, expand, center, translate);
  if (!plan) return false;
  const auto bytes = product_u32(plan->width, plan->height, bytes_per_pixel);
  return bytes && *bytes != 0;
}

// The pixel size plays no part, so an output too large for rotate_output_bytes can still pass
// here.
bool rotate_needs_resample(std::uint32_t width, std::uint32_t height, bool layout_accepted,
                           std::uint64_t /*bytes_per_pixel*/, double angle, bool expand, const OptionalPair& center,
                           const OptionalPair& translate) {
  const auto plan = rotation_kernel_plan(width, height, layout_accepted, angle, expand, center, translate);
  return plan && plan->width != 0 && plan->height != 0;
}

namespace {

// The size of the source's aspect ratio whose width is the target's when
// `width_bound`, else whose height is; an equal aspect gives the target.
std::optional<FittedSize> fit_to_side(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                      std::uint32_t target_height, bool (*width_bound)(double im, double dest)) {
  const double w = width;
  const double h = height;
  const double tw = target_width;
  const double th = target_height;
  const double im = w / h;
  const double dest = tw / th;
  // Nearly equal aspects return the target itself, so no side is recomputed and rounded away from
  // it.
  if (std::fabs(im - dest) < 1e-10) return FittedSize{target_width, target_height};
  if (width_bound(im, dest)) {
    // A very flat source can round to an empty side: 1000 × 1 contained in 100 × 100 gives 0.1 and
    // so a height of 0.
    const auto side = rounded_side(h / w * tw);
    if (!side) return std::nullopt;
    return FittedSize{target_width, *side};
  }
  const auto side = rounded_side(w / h * th);
  if (!side) return std::nullopt;
  return FittedSize{*side, target_height};
}

}  // namespace

// A 400 × 200 source in a 100 × 100 target has aspect 2 against 1, so the width binds and the
// result is 100 × 50.
std::optional<FittedSize> contain_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                       std::uint32_t target_height) {
  // A wider source than the target fills the target's width.
  return fit_to_side(width, height, target_width, target_height, [](double im, double dest) { return im > dest; });
}

// The same 400 × 200 source and 100 × 100 target bind on the height here and give 200 × 100.
std::optional<FittedSize> cover_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                     std::uint32_t target_height) {
  // A narrower source than the target fills the target's width.
  return fit_to_side(width, height, target_width, target_height, [](double im, double dest) { return dest > im; });
}

// A factor of 2 or more leaves at least twice the target size: 1000 to 100 gives 5, while 1000 to
// 300 gives 1.67 and so 1.
std::uint32_t thumbnail_reduction_factor(std::uint32_t source_side, std::uint32_t target_side) {
  const double v = static_cast<double>(source_side) / static_cast<double>(target_side) * 0.5;
  const std::uint32_t factor = clamp_to_u32(v);
  return factor >= 2 ? factor : 1;
}

// Variances add up over passes, so each box gets a third of r². A box of width L has variance (L²
// - 1) / 12, which gives big_l; l is the whole radius below it and `a` the fractional rest. Radius
// 2 gives big_l = 4.123, l = 1, d = -16, a = 0.375 and the result 1.375.
std::optional<double> three_pass_box_radius(float radius) {
  const double r = std::fabs(static_cast<double>(radius));
  const double sigma2 = r * r / 3.0;
  const double big_l = std::sqrt(12.0 * sigma2 + 1.0);
  const double l = std::floor((big_l - 1.0) * 0.5);
  const double d = (sigma2 - (l + 1.0) * (l + 1.0)) * 6.0;
  if (d == 0.0) return std::nullopt;
  const double a = (2.0 * l + 1.0) * (l * (l + 1.0) - 3.0 * sigma2) / d;
  return l + a;
}

}  // namespace mavrel::compute
