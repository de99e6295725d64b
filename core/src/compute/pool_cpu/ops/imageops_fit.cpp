/*
 * Each executor here checks the record's kind, then works out in double precision either a target
 * size or, for Fit, a source window, before one resample produces the pixels. Contain, Cover and
 * Scale share the rounding helpers and end in resample(), while Fit calls the box resamplers
 * itself because its target size is given and only the window varies. Zero sides are dealt with
 * before the resample: Contain, Cover and Fit can refuse them with an error, Scale raises a
 * computed zero to 1. Pad uses contained_size and the rounding too, so changing them moves its
 * results as well.
 */
#include "compute/pool_cpu/ops/imageops_fit.hpp"

#include <cmath>
#include <utility>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"
#include "ops/kvx_resize.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

bool is_mode(ModeName mode, std::string_view name) { return mode && *mode == name; }

CoreError zero_division(const char* text = "division by zero") { return CoreError::ZeroDivisionError(text); }
CoreError empty_size() { return CoreError::ValueError("height and width must be > 0"); }

// A computed size passes when it is the input's own size for a zero-width
// input, and when both sides are non-zero otherwise.
bool size_passes(std::uint32_t w, std::uint32_t h, std::uint32_t nw, std::uint32_t nh) {
  // With both widths zero the height must stay as it was: 0 x 5 to 0 x 5 passes, 0 x 5 to 0 x 8
  // does not.
  if (w == 0 && nw == 0) return nh == h;
  return nw != 0 && nh != 0;
}

// The resample of the whole image: "F" and "I" through their 32-bit
// resamplers, everything else through the 8-bit one, back to the input's
// 8-bit storage.
ExecutorResult resample(const DynamicImage& image, std::uint32_t nw, std::uint32_t nh, ResampleFilter filter,
                        ModeName mode) {
  // A zero target side skips the 32-bit resamplers even in these modes and is left to the 8-bit
  // call below.
  if ((is_mode(mode, "F") || is_mode(mode, "I")) && image.tag() == DynamicTag::ImageRgba8 && nw != 0 && nh != 0) {
    return resize_by_mode(image, nw, nh, filter, mode);
  }
  auto r = ops::kvx_resize::resize_u8(image, nw, nh, filter, mode);
  if (!r) return r;
  return raster::convert_storage(image.tag(), std::move(*r));
}

}  // namespace

double round_half_even(double x) {
  const double f = std::floor(x);
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For an infinity x - f is NaN, so
  // the test fails and the infinity passes on to the saturation.
  if (x - f == 0.5) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::floor(x + 0.5);
}

std::uint32_t to_u32_saturating(double x) {
  // The negated comparison also catches NaN. Both range tests must come before the cast, which is
  // undefined for a value that does not fit.
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

std::uint32_t rounded_size(double x) { return to_u32_saturating(round_half_even(x)); }

ContainedSize contained_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  const double ir = static_cast<double>(w) / static_cast<double>(h);
  const double dr = static_cast<double>(tw) / static_cast<double>(th);
  if (std::fabs(ir - dr) < ASPECT_TOLERANCE) return {tw, th};
  // A 400 x 200 image in a 100 x 100 request has ratio 2 against 1, so it becomes 100 wide and 0.5
  // * 100 = 50 high.
  if (ir > dr) return {tw, rounded_size((static_cast<double>(h) / static_cast<double>(w)) * tw)};
  return {rounded_size(ir * th), th};
}

ExecutorResult op_imageops_contain(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Contain)) return std::unexpected(std::move(*e));
  const ImageOp::Contain& p = *op.get_if<ImageOp::Contain>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Both heights are divisors in contained_size, where floating-point division would give infinity
  // or NaN instead of an error.
  if (p.height == 0 || h == 0) return std::unexpected(zero_division());
  const ContainedSize n = contained_size(w, h, p.width, p.height);
  // A very flat image can round away: 1000 x 1 in 100 x 100 gives a height of 0.1, hence 0, and is
  // refused here.
  if (!size_passes(w, h, n.width, n.height)) return std::unexpected(empty_size());
  return resample(image, n.width, n.height, p.resample, mode);
}

ExecutorResult op_imageops_cover(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Cover)) return std::unexpected(std::move(*e));
  const ImageOp::Cover& p = *op.get_if<ImageOp::Cover>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t tw = p.width;
  const std::uint32_t th = p.height;
  if (th == 0 || h == 0) return std::unexpected(zero_division());
  const double ir = static_cast<double>(w) / static_cast<double>(h);
  const double dr = static_cast<double>(tw) / static_cast<double>(th);
  std::uint32_t nw = tw;
  std::uint32_t nh = th;
  // Equal ratios keep the requested size, so rounding cannot shift a side by a pixel.
  if (std::fabs(ir - dr) < ASPECT_TOLERANCE) {
  } else if (ir < dr) {
    if (w == 0) return std::unexpected(zero_division());
    nh = rounded_size((static_cast<double>(h) / static_cast<double>(w)) * tw);
  } else {
    // The opposite choice to Contain: 400 x 200 covering 100 x 100 keeps the height of 100 and
    // widens to 2 * 100 = 200.
    nw = rounded_size(ir * th);
  }
  if (!size_passes(w, h, nw, nh)) return std::unexpected(empty_size());
  return resample(image, nw, nh, p.resample, mode);
}

ExecutorResult op_imageops_scale(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Scale)) return std::unexpected(std::move(*e));
  const ImageOp::Scale& p = *op.get_if<ImageOp::Scale>();
  std::uint32_t nw = rounded_size(static_cast<double>(image.width()) * p.factor);
  std::uint32_t nh = rounded_size(static_cast<double>(image.height()) * p.factor);
  // A small factor can round a side to nothing, as 3 * 0.1 does; a negative or NaN factor also
  // ends up here as 0.
  if (nw == 0) nw = 1;
  if (nh == 0) nh = 1;
  return resample(image, nw, nh, p.resample, mode);
}

std::array<double, 4> fit_source_box(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                                     double bleed, double centering_x, double centering_y) {
  const double bx = bleed * static_cast<double>(w);
  const double by = bleed * static_cast<double>(h);
  // The bleed comes off both sides, so 400 x 200 with bleed 0.1 leaves a live area of 320 x 160.
  // For a square target the window is then 160 wide, and centering 0.5 puts its left edge at 40 +
  // 160 * 0.5 = 120.
  const double lw = static_cast<double>(w) - (bx + bx);
  const double lh = static_cast<double>(h) - (by + by);
  const double lr = lw / lh;
  const double orr = static_cast<double>(tw) / static_cast<double>(th);
  double cw = lw;
  double ch = lh;
  if (std::fabs(lr - orr) < ASPECT_TOLERANCE) {
  } else if (lr >= orr) {
    cw = orr * lh;
  } else {
    ch = lw / orr;
  }
  const double left = bx + (lw - cw) * centering_x;
  const double top = by + (lh - ch) * centering_y;
  return {left, top, left + cw, top + ch};
}

ExecutorResult op_imageops_fit(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Fit)) return std::unexpected(std::move(*e));
  const ImageOp::Fit& p = *op.get_if<ImageOp::Fit>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t tw = p.width;
  const std::uint32_t th = p.height;
  // The order of these tests decides which error is reported when several sides are zero.
  if (h == 0) return std::unexpected(zero_division("float division by zero"));
  if (th == 0) return std::unexpected(zero_division());
  if (tw == 0) {
    if (w == 0 && th == h && p.bleed == 0.0) return image.clone();
    return std::unexpected(empty_size());
  }
  if (w == 0 && th < h) return std::unexpected(empty_size());

  const auto [x0, y0, x1, y1] = fit_source_box(w, h, tw, th, p.bleed, p.centering[0], p.centering[1]);
  // Palette indices are not colours, so blending two of them would name an unrelated entry.
  const ResampleFilter filter = is_mode(mode, "P") ? ResampleFilter::Nearest : p.resample;
  if (is_mode(mode, "I") && image.tag() == DynamicTag::ImageRgba8 && filter != ResampleFilter::Nearest && w != 0) {
    // The 32-bit integers resampled as values (the byte resampler would
    // filter their four bytes as four channels); nearest copies them whole.
    return resize_i_box(image, tw, th, x0, y0, x1, y1, filter);
  }
  auto r = ops::kvx_resize::resize_u8_box(image, tw, th, x0, y0, x1, y1, filter, mode, 1024);
  if (!r) return r;
  return raster::convert_storage(image.tag(), std::move(*r));
}

}  // namespace mavrel::compute::pool_cpu
