/*
 * Decides whether a geometry operation can run on this back end and works out the block and tail
 * counts it reports, while the pixels come from the pool_cpu kernels. An executor checks the op
 * kind, builds a ResizeSource, asks its support predicate and refuses on a no. After that it picks
 * a road from sizes, mode and filter and passes the wrapped kernel, a path label and the counts on
 * together. The predicates must run first, because the executors then dereference optionals and
 * divide by sizes on the strength of their answer. No state is kept between calls.
 */
#include "compute/pool_simd/ops/geometry_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compute/geometry_plan.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;
using support::checked_mul;

// Counts saturate instead of wrapping, so a huge size reports the largest value and not a small,
// plausible one.
std::uint64_t ft_mul(std::uint64_t a, std::uint64_t b) { return support::saturating_mul(a, b); }
std::uint64_t ft_add(std::uint64_t a, std::uint64_t b) { return support::saturating_add(a, b); }
ResizeCounts ft_sum(ResizeCounts a, ResizeCounts b) { return {ft_add(a.blocks, b.blocks), ft_add(a.tail, b.tail)}; }
// A fill or copy of n bytes: ceil(n / 16) blocks and n mod 16 tail bytes.
ResizeCounts ft_run(std::uint64_t n) { return {ceil_div(n, 16), n % 16}; }

// An absent mode matches no name here, so callers that accept a missing mode test for it
// separately.
bool ft_mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }
bool ft_mode_in(ModeName mode, std::initializer_list<std::string_view> names) {
  return mode && std::find(names.begin(), names.end(), *mode) != names.end();
}
// These two modes are held as four bytes per pixel under the Rgba8 tag, so they need their own
// size checks and count rules.
bool ft_scalar(ModeName mode) { return ft_mode_is(mode, "I") || ft_mode_is(mode, "F"); }

bool ft_bytes_match(const ResizeSource& s, std::uint64_t c) {
  // Two 32-bit sides cannot overflow 64 bits, so only the multiplication by c is checked. An
  // overflow reads as a mismatch, and an empty image matches an empty buffer.
  const auto n = checked_mul<std::uint64_t>(std::uint64_t{s.width} * s.height, c);
  return n && *n == s.bytes;
}

// An empty buffer counts as all zero. The scan can read every byte, which is why callers test the
// pixel count first.
bool ft_all_zero(const DynamicImage& image) {
  const auto bytes = image.as_bytes();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Fit's layouts: channels and whether the last channel is straight alpha.
struct FitLayout {
  std::uint32_t channels = 0;
  bool straight = false;
};
// Tag and mode must agree: a missing mode takes the tag's default layout, and a pair not listed
// gives nullopt, which makes Fit refuse.
std::optional<FitLayout> ft_fit_layout(DynamicTag tag, ModeName mode) {
  switch (tag) {
    case DynamicTag::ImageLuma8:
      if (!mode || ft_mode_in(mode, {"1", "L", "P"})) return FitLayout{1, false};
      break;
    case DynamicTag::ImageLumaA8:
      if (!mode || ft_mode_is(mode, "LA")) return FitLayout{2, true};
      if (ft_mode_is(mode, "PA")) return FitLayout{2, false};
      break;
    case DynamicTag::ImageRgb8:
      if (!mode || ft_mode_is(mode, "RGB")) return FitLayout{3, false};
      break;
    case DynamicTag::ImageRgba8:
      if (!mode || ft_mode_in(mode, {"RGBA", "RGBX"})) return FitLayout{4, true};
      if (ft_mode_in(mode, {"RGBa", "CMYK"})) return FitLayout{4, false};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Thumbnail's reducing factors (CPU rule: straight alpha is never reduced).
struct ThumbPlan {
  std::uint32_t tw = 0;
  std::uint32_t th = 0;
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t fx = 1;
  std::uint32_t fy = 1;
};
// Clamps the target to the source on each axis separately, so nothing is enlarged: a 1000 × 50
// source asked for 200 × 100 becomes 200 × 50. The support check and the executor both call this,
// which keeps their factors identical.
ThumbPlan ft_thumb_plan(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                        ModeName mode) {
  ThumbPlan p;
  p.tw = std::min(width, s.width);
  p.th = std::min(height, s.height);
  // Palette indices and bilevel samples cannot be averaged into meaningful values, so the
  // requested filter is overridden.
  p.filter = ft_mode_in(mode, {"P", "1"}) ? ResampleFilter::Nearest : filter;
  const bool alpha_storage = s.tag == DynamicTag::ImageLumaA8 || s.tag == DynamicTag::ImageRgba8;
  // The storage tag alone cannot tell straight alpha from four plain channels, so the listed modes
  // lift the restriction. With no mode given, alpha storage stays unreduced.
  const bool reducible = !alpha_storage || ft_mode_in(mode, {"CMYK", "RGBa", "RGBX", "I", "F"});
  if (p.filter != ResampleFilter::Nearest && reducible && p.tw != 0 && p.th != 0) {
    p.fx = thumbnail_reduction_factor(s.width, p.tw);
    p.fy = thumbnail_reduction_factor(s.height, p.th);
  }
  return p;
}

// The Fit window of the record over a W × H source.
std::array<double, 4> ft_fit_window(std::uint32_t sw, std::uint32_t sh, const ImageOp::Fit& op) {
  const double W = sw;
  const double H = sh;
  const double bx = op.bleed * W;
  const double by = op.bleed * H;
  const double lw = W - (bx + bx);
  const double lh = H - (by + by);
  const double r_live = lw / lh;
  const double r_out = static_cast<double>(op.width) / static_cast<double>(op.height);
  double cw = lw;
  double ch = lh;
  // Ratios within the tolerance keep the whole live area, so rounding noise does not trim it. The
  // negated test also lets a NaN ratio in: bleed 0.5 gives 0 / 0, which takes the else arm.
  if (!(std::fabs(r_live - r_out) < 1e-10)) {
    if (r_live >= r_out) {
      cw = r_out * lh;
    } else {
      ch = lw / r_out;
    }
  }
  // Centering shares out the slack on each axis: 0 puts the window at the near edge, 1 at the far
  // edge. The axis that was not narrowed has no slack and ignores it.
  const double x0 = bx + op.centering[0] * (lw - cw);
  const double y0 = by + op.centering[1] * (lh - ch);
  return {x0, y0, cw + x0, ch + y0};
}

}  // namespace

ResizeCounts reduce_counts(std::uint32_t out_w, std::uint32_t out_h) {
  // A row narrower than eight is raised to eight, so it counts as one group without a tail. Width
  // 5 gives 1 and 0 per row, width 20 gives 2 and 4.
  const std::uint64_t b = std::max<std::uint32_t>(out_w, 8) / 8;
  const std::uint64_t t = out_w >= 8 ? out_w % 8 : 0;
  return {ft_mul(out_h, b), ft_mul(out_h, t)};
}

// Zero factors are turned away first because the output size divides by them. A layout that cannot
// be averaged is still accepted when both factors are one, since that is a plain copy, provided it
// is a Geometry layout with a full, nonempty buffer.
bool simd_supports_reduce(const ResizeSource& s, std::uint32_t fx, std::uint32_t fy, ModeName mode) {
  if (fx == 0 || fy == 0) return false;
  const auto c = layout_channels(LayoutSet::Reduce, s.tag, mode);
  if (!c) {
    if (fx != 1 || fy != 1) return false;
    const auto g = layout_channels(LayoutSet::Geometry, s.tag, mode);
    return g && s.bytes != 0 && ft_bytes_match(s, *g);
  }
  if (s.bytes == 0 || !ft_bytes_match(s, *c)) return false;
  // A copy needs no block multipliers, so it is accepted before they are looked up.
  if (fx == 1 && fy == 1) return true;
  const std::uint64_t ow = ceil_div(s.width, fx);
  const std::uint64_t oh = ceil_div(s.height, fy);
  return ow * oh != 0 && reduce_block_multipliers(s.width, s.height, fx, fy).has_value();
}

bool simd_supports_thumbnail(const ResizeSource& s, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                             ModeName mode) {
  if (ft_scalar(mode) ? s.tag != DynamicTag::ImageRgba8 : !layout_channels(LayoutSet::Geometry, s.tag, mode)) {
    return false;
  }
  if (width == 0 || height == 0 || s.width == 0 || s.height == 0) return false;
  const ThumbPlan p = ft_thumb_plan(s, width, height, filter, mode);
  if (p.fx != 1 || p.fy != 1) {
    if (ft_scalar(mode)) {
      const std::uint64_t px = std::uint64_t{s.width} * s.height;
      // The bound on px comes first because it keeps 4 * px within 64 bits.
      if (px >= (std::uint64_t{1} << 62) || s.bytes != 4 * px) return false;
      // The reduced image's pixel count must fit 32 bits.
      if (!checked_mul<std::uint32_t>(static_cast<std::uint32_t>(ceil_div(s.width, p.fx)),
                                      static_cast<std::uint32_t>(ceil_div(s.height, p.fy)))) {
        return false;
      }
    } else if (!simd_supports_reduce(s, p.fx, p.fy, mode)) {
      return false;
    }
  }
  // The resize check sees the original source with the clamped target, even when a reduction will
  // come in between.
  return simd_supports_resize(s, p.tw, p.th, p.filter, mode);
}

bool simd_supports_fit(const ResizeSource& s, const ImageOp::Fit& op, ModeName mode) {
  // Empty sources and targets are the CPU's (its ratios divide by zero).
  if (op.width == 0 || op.height == 0 || s.width == 0 || s.height == 0) return false;
  // NaN or infinite parameters would spread into every edge of the window, so they are refused
  // before any arithmetic.
  const bool finite = std::isfinite(op.bleed) && std::isfinite(op.centering[0]) && std::isfinite(op.centering[1]);
  if (!finite) return false;
  if (ft_mode_is(mode, "F") && s.tag == DynamicTag::ImageRgba8) {
    return std::uint64_t{s.width} * s.height < (std::uint64_t{1} << 62) && ft_bytes_match(s, 4);
  }
  const auto layout = ft_fit_layout(s.tag, mode);
  if (!layout || !ft_bytes_match(s, layout->channels)) return false;
  const ResampleFilter filter = ft_mode_in(mode, {"P", "1"}) ? ResampleFilter::Nearest : op.resample;
  return plan_nearest_resize(s.width, s.height, op.width, op.height, filter, layout->channels);
}

// Accepts a source that can be contained in the target and, where the size changes, resized to it.
// The short-circuit order matters: the layout must be known before its channel count is used.
bool simd_supports_pad(const ResizeSource& s, std::uint32_t tw, std::uint32_t th, ResampleFilter filter,
                       ModeName mode) {
  const auto c = layout_channels(LayoutSet::Pad, s.tag, mode);
  // An empty source is the CPU's.
  if (!c || !ft_bytes_match(s, *c) || s.width == 0 || s.height == 0 || tw == 0 || th == 0) return false;
  if (ft_mode_is(mode, "P")) filter = ResampleFilter::Nearest;
  const auto fitted = contain_size(s.width, s.height, tw, th);
  // The executor subtracts the fitted size from the target in unsigned arithmetic, so a fitted
  // side larger than the target would wrap there.
  if (!fitted || fitted->width > tw || fitted->height > th) return false;
  // With the size unchanged there is only placement to do, so the resize planner is not asked.
  if (fitted->width == s.width && fitted->height == s.height) return true;
  return plan_nearest_resize(s.width, s.height, fitted->width, fitted->height, filter, *c);
}

ExecutorResult simd_reduce(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // The kind check must precede get_if, whose result is dereferenced without a null test.
  if (auto e = pool_cpu::check_kind(op, K::Reduce)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Reduce>();
  const ResizeSource s = resize_source(image);
  if (!simd_supports_reduce(s, p.x_factor, p.y_factor, mode)) return refuse(K::Reduce);
  const auto pixels = [&] { return pool_cpu::op_geometry_reduce(image, op, mode); };
  if (p.x_factor == 1 && p.y_factor == 1) return counted(pixels, "native-copy", ft_run(s.bytes));
  const std::uint32_t ow = static_cast<std::uint32_t>(ceil_div(s.width, p.x_factor));
  const std::uint32_t oh = static_cast<std::uint32_t>(ceil_div(s.height, p.y_factor));
  const std::uint64_t px = std::uint64_t{s.width} * s.height;
  // An all-zero image is counted as one run over the whole output: 5 × 4 output pixels give 3
  // blocks, where the per-row rule gives 4. The size cap is tested first and bounds the cost of
  // the scan.
  if (px <= 65'536 && ft_all_zero(image)) {
    return counted(pixels, "vector", {ceil_div(std::uint64_t{ow} * oh, 8), 0});
  }
  return counted(pixels, "vector", reduce_counts(ow, oh));
}

ExecutorResult simd_thumbnail(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Thumbnail)) return std::unexpected(std::move(*e));
  const auto& t = *op.get_if<ImageOp::Thumbnail>();
  const ResizeSource s = resize_source(image);
  if (!simd_supports_thumbnail(s, t.width, t.height, t.resample, mode)) return refuse(K::Thumbnail);
  const auto pixels = [&] { return pool_cpu::op_geometry_thumbnail(image, op, mode); };
  if (s.width <= t.width && s.height <= t.height) {
    if (!layout_channels(LayoutSet::Geometry, s.tag, mode)) return refuse(K::Thumbnail);
    return counted(pixels, "native-copy", ft_run(s.bytes));
  }
  const ThumbPlan p = ft_thumb_plan(s, t.width, t.height, t.resample, mode);
  if (p.fx == 1 && p.fy == 1) {
    if (ft_mode_is(mode, "F")) return counted(pixels, "vector", f32_counts(s.width, s.height, p.tw, p.th, p.filter));
    if (ft_mode_is(mode, "I")) return counted(pixels, "vector", i32_counts(s.width, s.height, p.tw, p.th, p.filter));
    const std::uint32_t c = *layout_channels(LayoutSet::Geometry, s.tag, mode);
    if (p.filter == ResampleFilter::Nearest) return counted(pixels, "vector", nearest_counts(p.tw, p.th, c));
    return counted(pixels, "vector", driver_counts(p.tw, p.th, s.height, false));
  }
  const std::uint32_t ow = static_cast<std::uint32_t>(ceil_div(s.width, p.fx));
  const std::uint32_t oh = static_cast<std::uint32_t>(ceil_div(s.height, p.fy));
  // The window is measured in reduced pixels and may end inside the last one: 1001 pixels at
  // factor 4 reduce to 251, but the window ends at 250.25, so the partial block weighs only what
  // it covers.
  const std::array<double, 4> window = {0.0, 0.0, static_cast<double>(s.width) / p.fx,
                                        static_cast<double>(s.height) / p.fy};
  if (ft_scalar(mode)) {
    const ResizeCounts reduced{ceil_div(std::uint64_t{ow} * oh, 8), 0};
    const ResizeCounts resized = ft_mode_is(mode, "I")
                                     ? ResizeCounts{ft_mul(p.th, ceil_div(p.tw, 8)), 0}
                                     : window_f32_counts(ow, oh, p.tw, p.th, window, p.filter);
    return counted(pixels, "vector", ft_sum(reduced, resized));
  }
  const std::uint64_t px = std::uint64_t{s.width} * s.height;
  const ResizeCounts reduced =
      px <= 65'536 && ft_all_zero(image) ? ResizeCounts{ceil_div(std::uint64_t{ow} * oh, 8), 0} : reduce_counts(ow, oh);
  // When both factors divide the source evenly, the window is the entire reduced image. RGB
  // bicubic then takes the full-image driver counts, and a fractional edge needs the window
  // counts.
  const bool exact = s.width % p.fx == 0 && s.height % p.fy == 0;
  const ResizeCounts resized = ft_mode_is(mode, "RGB") && p.filter == ResampleFilter::Bicubic && exact
                                   ? driver_counts(p.tw, p.th, oh, false)
                                   : window_u8_counts(ow, oh, p.tw, p.th, window, p.filter);
  return counted(pixels, "vector", ft_sum(reduced, resized));
}

ExecutorResult simd_fit(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Fit)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Fit>();
  const ResizeSource s = resize_source(image);
  if (!simd_supports_fit(s, p, mode)) return refuse(K::Fit);
  const auto pixels = [&] { return pool_cpu::op_imageops_fit(image, op, mode); };
  const std::uint32_t w = p.width;
  const std::uint32_t h = p.height;
  const ResampleFilter filter = ft_mode_in(mode, {"P", "1"}) ? ResampleFilter::Nearest : p.resample;
  const std::array<double, 4> wd = ft_fit_window(s.width, s.height, p);
  // The edges are narrowed to float and widened again for the 8-bit counts, while F keeps the
  // unrounded doubles. Swapping the two arrays can change the counts.
  const float x0 = static_cast<float>(wd[0]);
  const float y0 = static_cast<float>(wd[1]);
  const float x1 = static_cast<float>(wd[2]);
  const float y1 = static_cast<float>(wd[3]);
  const std::array<double, 4> box = {x0, y0, x1, y1};
  // Finite parameters can still produce edges beyond float range, so the shortcuts need this
  // second test.
  if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) {
    // A window that is exactly the source, at the target's size, means the pixels are unchanged
    // and a copy is enough.
    if (s.width == w && s.height == h && x0 == 0.0f && y0 == 0.0f && x1 == static_cast<float>(w) &&
        y1 == static_cast<float>(h) && layout_channels(LayoutSet::Geometry, s.tag, mode)) {
      return counted(pixels, "native-copy", ft_run(s.bytes));
    }
    // A whole-pixel window of the target's size is a pure crop for F, and the kernel's result is
    // returned without counts from here.
    if (ft_mode_is(mode, "F") && x0 == std::trunc(x0) && y0 == std::trunc(y0) && x1 - x0 == static_cast<float>(w) &&
        y1 - y0 == static_cast<float>(h)) {
      return pixels();
    }
  }
  if (ft_mode_is(mode, "F")) return counted(pixels, "vector", window_f32_counts(s.width, s.height, w, h, wd, filter));
  const FitLayout layout = *ft_fit_layout(s.tag, mode);
  if (filter == ResampleFilter::Nearest) return counted(pixels, "vector", nearest_counts(w, h, layout.channels));
  if (pool_cpu::filter_support::is_small_zero_image(image, layout.channels)) {
    // Only whole blocks are counted here, unlike ft_run: 10 × 10 × 3 is 300 bytes, so 18 blocks
    // and 12 tail bytes, not 19 blocks.
    const std::uint64_t n = std::uint64_t{w} * h * layout.channels;
    return counted(pixels, "native-zero-fill", {n / 16, n % 16});
  }
  return counted(pixels, "vector", window_u8_counts(s.width, s.height, w, h, box, filter));
}

ExecutorResult simd_pad(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Pad)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Pad>();
  const ResizeSource s = resize_source(image);
  const auto c = layout_channels(LayoutSet::Pad, s.tag, mode);
  const ResampleFilter filter = ft_mode_is(mode, "P") ? ResampleFilter::Nearest : p.resample;
  if (!c || !simd_supports_pad(s, p.width, p.height, filter, mode)) return refuse(K::Pad);
  // simd_supports_pad takes no centering, so its finiteness is tested here, before it is turned
  // into an integer offset.
  if (!std::isfinite(p.centering[0]) || !std::isfinite(p.centering[1])) return refuse(K::Pad);
  const auto fitted = contain_size(s.width, s.height, p.width, p.height);
  const std::uint32_t tw = p.width;
  const std::uint32_t th = p.height;
  const std::uint32_t rw = fitted->width;
  const std::uint32_t rh = fitted->height;
  const auto clamp01 = [](double v) { return std::min(std::max(0.0, v), 1.0); };
  std::uint64_t ox = 0;
  std::uint64_t oy = 0;
  // Only one axis gets an offset; the other stays at zero. With tw 100, rw 71 and centering 0.5
  // the slack of 29 gives 14.5, which rounds to the even 14 and leaves 15 columns on the right.
  if (rw != tw) {
    ox = static_cast<std::uint64_t>(round_half_even(clamp01(p.centering[0]) * (double(tw) - double(rw))));
  } else {
    oy = static_cast<std::uint64_t>(round_half_even(clamp01(p.centering[1]) * (double(th) - double(rh))));
  }
  const std::uint64_t cc = *c;
  // The fill's used bytes.
  const std::uint32_t colour = p.color.value_or(0);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                 static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 24)};
  // Only bytes the layout uses decide whether the fill is counted. Two channels take the first and
  // the fourth byte, so a colour set only in the middle bytes counts as zero there.
  bool nonzero = false;
  if (cc == 1) nonzero = bytes[0] != 0;
  if (cc == 2) nonzero = bytes[0] != 0 || bytes[3] != 0;
  if (cc == 3) nonzero = bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0;
  if (cc == 4) nonzero = colour != 0;
  const auto pixels = [&] { return pool_cpu::op_imageops_pad(image, op, mode); };
  // Placed without resizing, padded top and bottom only.
  if (rw == tw && tw == s.width && rh == s.height && ox == 0) {
    const bool padded = oy != 0 || std::uint64_t{s.height} + oy != th;
    // Only RGBA with at least one padding row reports anything on this road, and then a single
    // full row. Zero counts change the label to scalar-control.
    const ResizeCounts counts = ft_mode_is(mode, "RGBA") && padded ? ft_run(std::uint64_t{tw} * cc) : ResizeCounts{};
    return counted(pixels, counts.blocks + counts.tail != 0 ? "vector" : "scalar-control", counts);
  }
  const bool resize = s.width != rw || s.height != rh;
  const bool grey = s.tag == DynamicTag::ImageLuma8 && (!mode || ft_mode_is(mode, "L"));
  if (resize && filter != ResampleFilter::Nearest && rw == tw && (grey || ft_mode_is(mode, "RGBX"))) {
    // Resized straight into the canvas: the driver's counts only.
    return counted(pixels, "vector", driver_counts(rw, rh, s.height, false));
  }
  ResizeCounts counts;
  if (resize) {
    if (ft_mode_is(mode, "I")) {
      counts = i32_counts(s.width, s.height, rw, rh, filter);
    } else if (ft_mode_is(mode, "F")) {
      counts = f32_counts(s.width, s.height, rw, rh, filter);
    } else if (filter == ResampleFilter::Nearest) {
      counts = nearest_counts(rw, rh, *c);
    } else {
      counts = driver_counts(rw, rh, s.height, false);
    }
  }
  // The canvas: fill rows above and below, and per placed row the two
  // sides and the row's copy.
  ResizeCounts canvas;
  // A zero fill adds nothing. For a nonzero RGB fill on a 100 × 50 canvas with 40 placed rows, a
  // row of 300 bytes is 19 blocks and 12 tail bytes, so the ten fill rows add 190 and 120.
  if (nonzero) canvas = ResizeCounts{ft_mul(th - rh, ft_run(tw * cc).blocks), ft_mul(th - rh, ft_run(tw * cc).tail)};
  ResizeCounts row = ft_run(rw * cc);
  // Each side is rounded up to blocks on its own, so the sum can exceed the count for one run of
  // the full row. A side of zero width adds nothing.
  if (nonzero) row = ft_sum(ft_sum(row, ft_run(ox * cc)), ft_run((tw - ox - rw) * cc));
  canvas = ft_sum(canvas, ResizeCounts{ft_mul(rh, row.blocks), ft_mul(rh, row.tail)});
  counts = ft_sum(counts, canvas);
  return counted(pixels, counts.blocks + counts.tail != 0 ? "vector" : "scalar-control", counts);
}

}  // namespace mavrel::compute::pool_simd
