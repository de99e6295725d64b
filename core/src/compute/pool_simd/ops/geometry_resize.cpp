/*
 * Runs the CPU back end's resamplers for plain, boxed, scaled, contained and covered resizes, and
 * attaches a path label and block counts worked out by formula. A support test on a ResizeSource
 * comes first, and a failed test refuses before the kernel is called. Plain resize, Scale, Contain
 * and Cover all pass through plain_road, which tries the roads in a fixed order and takes the
 * pixels as a callable; resize_boxed does the same for a source box. The count functions work from
 * sizes, box and filter, not from pixels, so they have to agree with the road chosen here.
 */
#include "compute/pool_simd/ops/geometry_resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "compute/geometry_plan.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;
using support::checked_mul;
// Products of counts stop at the 64-bit maximum instead of wrapping, so an extreme size cannot
// turn into a small, plausible count.
std::uint64_t rz_mul(std::uint64_t a, std::uint64_t b) { return support::saturating_mul(a, b); }
std::uint64_t rz_add(std::uint64_t a, std::uint64_t b) { return support::saturating_add(a, b); }

// A missing mode matches no name; callers that accept an image without a mode test for that
// themselves.
bool rz_mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }
bool rz_mode_in(ModeName mode, std::initializer_list<std::string_view> names) {
  return mode && std::find(names.begin(), names.end(), *mode) != names.end();
}
bool rz_scalar_mode(ModeName mode) { return rz_mode_is(mode, "I") || rz_mode_is(mode, "F"); }
bool rz_i16_mode(ModeName mode) { return mode && image::is_i16_mode(*mode); }

// width × height × p equals the byte length (in 64 bits).
bool rz_bytes_match(const ResizeSource& s, std::uint64_t p) {
  // Two 32-bit sides cannot overflow 64 bits, so only the multiplication by p needs the check. An
  // overflow there counts as a mismatch.
  const auto n = checked_mul<std::uint64_t>(std::uint64_t{s.width} * s.height, p);
  return n && *n == s.bytes;
}

// The channel count of the box windows' layouts.
std::optional<std::uint32_t> rz_fit_channels(DynamicTag tag, ModeName mode) {
  // Without a mode the storage tag alone decides. With one, the name must belong to that storage:
  // "PA" on ImageLuma8 gives none, although "PA" is valid on ImageLumaA8.
  switch (tag) {
    case DynamicTag::ImageLuma8:
      return (!mode || rz_mode_in(mode, {"1", "L", "P"})) ? std::optional<std::uint32_t>(1) : std::nullopt;
    case DynamicTag::ImageLumaA8:
      return (!mode || rz_mode_in(mode, {"LA", "PA"})) ? std::optional<std::uint32_t>(2) : std::nullopt;
    case DynamicTag::ImageRgb8:
      return (!mode || rz_mode_is(mode, "RGB")) ? std::optional<std::uint32_t>(3) : std::nullopt;
    case DynamicTag::ImageRgba8:
      return (!mode || rz_mode_in(mode, {"RGBA", "RGBX", "RGBa", "CMYK"})) ? std::optional<std::uint32_t>(4)
                                                                         : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::uint64_t rz_groups_of_8(std::uint64_t n) { return ceil_div(n, 8); }

// The zero fill of n bytes: floor(n / 16) blocks and n mod 16 tail bytes.
ResizeCounts rz_zero_fill_counts(std::uint64_t n) { return {n / 16, n % 16}; }
// n zero bytes of an empty source, in blocks (a partial one counted).
ResizeCounts rz_empty_counts(std::uint64_t n) { return {ceil_div(n, 16), 0}; }

// True for an image without bytes as well, which is why both callers deal with an empty source
// before they ask.
bool rz_all_zero(const DynamicImage& image) {
  const auto bytes = image.as_bytes();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The CPU's result when it has the expected size; a different size refuses
// (the CPU back end then answers).
ExecutorResult rz_sized(ExecutorResult out, std::uint32_t w, std::uint32_t h, ImageOpKind kind) {
  // An error passes through unchanged; only a successful image has its size compared.
  if (out && (out->width() != w || out->height() != h)) return refuse(kind);
  return out;
}

}  // namespace

ResizeSource resize_source(const DynamicImage& image) {
  return {image.tag(), image.width(), image.height(), image.sample_count(), image.as_bytes().size()};
}

bool simd_supports_resize(const ResizeSource& s, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                          ModeName mode) {
  std::uint64_t p = 0;
  // "F" and "I" samples occupy the four bytes of an ImageRgba8 pixel, so these modes are tested
  // ahead of the channel layouts and count as 4 bytes per pixel.
  if (rz_scalar_mode(mode)) {
    if (s.tag != DynamicTag::ImageRgba8) return false;
    p = 4;
  } else if (rz_i16_mode(mode)) {
    // 16-bit grey is checked by its sample count, one sample per pixel, and so returns here
    // without reaching the byte-length test at the end.
    if (s.tag != DynamicTag::ImageLuma16 || s.samples != std::uint64_t{s.width} * s.height) return false;
    return plan_nearest_resize(s.width, s.height, w, h, filter, 2);
  } else {
    const auto c = layout_channels(LayoutSet::Geometry, s.tag, mode);
    if (!c) return false;
    p = *c;
  }
  return rz_bytes_match(s, p) && plan_nearest_resize(s.width, s.height, w, h, filter, p);
}

bool simd_supports_resize_box(const ResizeSource& s, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                              const std::array<double, 4>& box, ModeName mode) {
  std::uint64_t p = 0;
  // Palette indices and bilevel pixels cannot be blended, so the requested filter is replaced
  // before the limits are checked. resize_boxed makes the same replacement, and the two must stay
  // in step or the test would cover a different filter from the one counted.
  if (rz_mode_is(mode, "P") || rz_mode_is(mode, "1")) filter = ResampleFilter::Nearest;
  if (rz_scalar_mode(mode)) {
    if (s.tag != DynamicTag::ImageRgba8) return false;
    // "I" has a boxed road for nearest only; "F" continues with the other filters too. This is why
    // resize_boxed needs no window count for a filtered "I".
    if (rz_mode_is(mode, "I") && filter != ResampleFilter::Nearest) return false;
    p = 4;
  } else {
    const auto c = rz_fit_channels(s.tag, mode);
    if (!c) return false;
    p = *c;
  }
  return rz_bytes_match(s, p) && check_resize_box(s.width, s.height, w, h, filter, box, p);
}

std::optional<Size2> contain_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  const auto fitted = contain_size(w, h, tw, th);
  if (!fitted) return std::nullopt;
  return Size2{fitted->width, fitted->height};
}

std::optional<Size2> cover_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  const auto fitted = cover_size(w, h, tw, th);
  if (!fitted) return std::nullopt;
  return Size2{fitted->width, fitted->height};
}

std::optional<Size2> scaled_size(std::uint32_t w, std::uint32_t h, double factor) {
  // The finiteness test removes NaN and infinity, and the second one zero and negative factors, so
  // rounded_side only sees products that are not negative.
  if (!std::isfinite(factor) || !(factor > 0.0)) return std::nullopt;
  const auto nw = rounded_side(static_cast<double>(w) * factor);
  const auto nh = rounded_side(static_cast<double>(h) * factor);
  // Either side can round away on its own: a 4 × 100 image at factor 0.1 gives 0.4 and 10, the
  // width becomes 0, and there is no size.
  if (!nw || !nh || *nw == 0 || *nh == 0) return std::nullopt;
  return Size2{*nw, *nh};
}

bool simd_supports_contain(const ResizeSource& s, std::uint32_t tw, std::uint32_t th, ResampleFilter filter,
                           ModeName mode) {
  const auto c = layout_channels(LayoutSet::Pad, s.tag, mode);
  // An empty source is the CPU's: its ratio is a division by zero there.
  if (!c || s.width == 0 || s.height == 0 || tw == 0 || th == 0) return false;
  const auto size = contain_output_size(s.width, s.height, tw, th);
  // The size test comes first because the plan reads *size. The limits are checked against the
  // fitted size, not the requested tw × th.
  return size && rz_bytes_match(s, *c) && plan_nearest_resize(s.width, s.height, size->width, size->height, filter, *c);
}

bool simd_supports_cover(const ResizeSource& s, std::uint32_t tw, std::uint32_t th, ResampleFilter filter,
                         ModeName mode) {
  const auto c = layout_channels(LayoutSet::Pad, s.tag, mode);
  if (!c || s.width == 0 || s.height == 0 || tw == 0 || th == 0) return false;
  const auto size = cover_output_size(s.width, s.height, tw, th);
  return size && rz_bytes_match(s, *c) && plan_nearest_resize(s.width, s.height, size->width, size->height, filter, *c);
}

ResizeCounts driver_counts(std::uint32_t w, std::uint32_t h, std::uint32_t source_height, bool tail_blocks) {
  // A row under 8 pixels is one block without a tail. For w = 20, h = 10 and a source height of 30
  // there are 40 rows: 2 blocks and 4 tail pixels per row give 80 and 160, while padded tail
  // blocks give 3 per row, 120 and 0.
  std::uint64_t b = 1;
  std::uint64_t t = 0;
  if (w >= 8) {
    b = tail_blocks ? ceil_div(w, 8) : w / 8;
    t = tail_blocks ? 0 : w % 8;
  }
  // One operand is widened first, so the sum of two 32-bit heights cannot wrap.
  const std::uint64_t rows = std::uint64_t{h} + source_height;
  return {rz_mul(b, rows), rz_mul(t, rows)};
}

ResizeCounts nearest_counts(std::uint32_t w, std::uint32_t h, std::uint32_t p) {
  // Whole pixels per 16-byte block: 16, 8, 5 and 4 for p from 1 to 4. For p = 3, w = 12 and h = 10
  // each row has 2 blocks and 2 tail pixels, giving 20 and 20.
  const std::uint32_t q = 16 / p;
  if (w < q) return {h, 0};
  return {rz_mul(h, w / q), rz_mul(h, w % q)};
}

ResizeCounts f32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  // The recursion goes one level deep: the first call keeps the width (w == sw) and the second
  // keeps the height (h == sh), and either equality fails this condition. For 4 × 1000 to 8 × 100
  // the height step gives 1000 + 100 blocks and the width step 100, in total 1200. The product is
  // taken in 64 bits so that sw × 100 cannot wrap.
  if (filter != ResampleFilter::Nearest && w != 0 && h != 0 && w != sw && h < sh && std::uint64_t{sw} * 100 < sh) {
    // Tall and narrow: the height first, then the width.
    const ResizeCounts a = f32_counts(sw, sh, sw, h, filter);
    const ResizeCounts b = f32_counts(sw, h, w, h, filter);
    return {rz_add(a.blocks, b.blocks), 0};
  }
  // An empty source has no rows to filter, so the output is counted as one run of w × h values in
  // groups of eight, not row by row.
  if (sw == 0 || sh == 0) return {rz_groups_of_8(std::uint64_t{w} * h), 0};
  const std::uint64_t row = rz_groups_of_8(w);
  if (filter == ResampleFilter::Nearest) return {rz_mul(h, row), 0};
  // The width pass covers the source rows and is counted even when the width stays the same; the
  // height pass covers the output rows and drops out when the height is unchanged.
  return {rz_add(rz_mul(sh, row), h == sh ? 0 : rz_mul(h, row)), 0};
}

ResizeCounts i32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  if (sw == 0 || sh == 0) return rz_empty_counts(std::uint64_t{w} * h * 4);
  const std::uint64_t row = rz_groups_of_8(w);
  if (filter == ResampleFilter::Nearest) return {rz_mul(h, row), 0};
  // Unlike f32_counts, both passes are counted here even if one side keeps its size.
  return {rz_mul(std::uint64_t{sh} + h, row), 0};
}

ResizeCounts i16_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  // A same-size 16-bit grey resize is counted here and not on the "native-copy" road, because
  // plain_road handles this layout before its identity test. The pixels form one run: 10 × 3 gives
  // ceil(30 / 8) = 4 blocks, where rows counted one by one would give 6.
  if (sw == 0 || sh == 0 || (sw == w && sh == h)) return {rz_groups_of_8(std::uint64_t{w} * h), 0};
  const std::uint64_t row = rz_groups_of_8(w);
  if (filter == ResampleFilter::Nearest) return {rz_mul(h, row), 0};
  return {rz_mul(std::uint64_t{sh} + h, row), 0};
}

ResizeCounts window_u8_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                              const std::array<double, 4>& box, ResampleFilter filter) {
  const float y0 = static_cast<float>(box[1]);
  const float y1 = static_cast<float>(box[3]);
  // hb is the number of source rows the width pass has to produce. It starts at the full height,
  // which remains the answer when the height pass changes nothing or the windows give no usable
  // range.
  std::uint64_t hb = sh;
  const bool vertical = !(y0 == 0.0f && y1 == static_cast<float>(h) && sh == h);
  if (vertical) {
    const ResampleKernel k = filter_kernel(filter);
    // The same single-precision edges go into the coefficient table, and the union of its windows
    // gives the rows needed. If the windows together reach from row 20 up to, but not including,
    // row 40 of a 100-row source, hb becomes 20.
    const FixedResizeCoefficients t = precompute_coefficients_box(h, sh, y0, y1, k.weight, k.support);
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    bool ok = true;
    for (std::size_t i = 0; i < t.counts.size() && i < t.starts.size(); ++i) {
      // An empty window reads no row, so its start must not widen the range.
      if (t.counts[i] == 0) continue;
      lo = std::min(lo, t.starts[i]);
      const std::uint64_t end = t.starts[i] + t.counts[i];
      // The first comparison catches a sum that wrapped, the second a window past the last source
      // row. Either one makes the whole range unusable, and hb keeps the full height.
      if (end < t.starts[i] || end > sh) ok = false;
      hi = std::max(hi, end);
    }
    // lo < hi also fails when every window was empty, since lo is then still the 64-bit maximum
    // and hi is 0.
    if (ok && lo < hi) hb = hi - lo;
  }
  const std::uint64_t b = w < 8 ? 1 : w / 8;
  const std::uint64_t t = w < 8 ? 0 : w % 8;
  const std::uint64_t rows = hb + h;
  return {rz_mul(b, rows), rz_mul(t, rows)};
}

ResizeCounts window_nearest_counts(std::uint32_t w, std::uint32_t h, std::uint32_t c) {
  return nearest_counts(w, h, c);
}

ResizeCounts window_f32_counts(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                               const std::array<double, 4>& box, ResampleFilter filter) {
  if (sw == 0 || sh == 0) return {std::uint64_t{w} * h / 8, 0};
  const std::uint64_t row = rz_groups_of_8(w);
  if (filter == ResampleFilter::Nearest) return {rz_mul(h, row), 0};
  const auto f = [&](int i) { return static_cast<float>(box[i]); };
  // A pass is left out only if the side keeps its length and the box spans it completely. An equal
  // width with a box from 0.5 still needs the horizontal pass.
  const bool horizontal = !(w == sw && f(0) == 0.0f && f(2) == static_cast<float>(w));
  const bool vertical = !(h == sh && f(1) == 0.0f && f(3) == static_cast<float>(h));
  std::uint64_t blocks = 0;
  // The width pass is counted over the full source height sh, not over the rows inside the box as
  // window_u8_counts does.
  if (horizontal) blocks = rz_mul(sh, row);
  if (vertical) blocks = rz_add(blocks, rz_mul(h, row));
  return {blocks, 0};
}

namespace {

// The plain road's checks and telemetry around `pixels`, the CPU kernel
// that computes the result.
template <class Pixels>
ExecutorResult plain_road(const DynamicImage& image, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                          ModeName mode, bool tail_blocks, ImageOpKind kind, Pixels&& pixels) {
  // The order of the tests matters: 16-bit grey, identity, general support, "F" and "I", empty
  // source, zero fill, and last the filter. Each branch relies on the earlier ones having
  // returned. `pixels` is only called inside counted, so a refusal costs no resampling.
  const ResizeSource s = resize_source(image);
  if (rz_i16_mode(mode) && s.tag == DynamicTag::ImageLuma16) {
    if (!simd_supports_resize(s, w, h, filter, mode)) return refuse(kind);
    return counted(pixels, "vector", i16_counts(s.width, s.height, w, h, filter));
  }
  // The identity road has its own layout and length test and does not ask simd_supports_resize. An
  // empty image is refused, as there is nothing to copy.
  if (w == s.width && h == s.height) {
    const auto c = layout_channels(LayoutSet::Geometry, s.tag, mode);
    if (!c || !rz_bytes_match(s, *c)) return refuse(kind);
    if (w == 0 || h == 0) return refuse(kind);
    const std::uint64_t n = s.bytes;
    // A partial block appears in both numbers: 20 bytes report 2 blocks and a tail of 4.
    return counted(pixels, "native-copy", {ceil_div(n, 16), n % 16});
  }
  if (!simd_supports_resize(s, w, h, filter, mode)) return refuse(kind);
  if (rz_mode_is(mode, "F")) return counted(pixels, "vector", f32_counts(s.width, s.height, w, h, filter));
  if (rz_mode_is(mode, "I")) return counted(pixels, "vector", i32_counts(s.width, s.height, w, h, filter));
  // The dereference holds because "F", "I" and 16-bit grey have returned by now, and for the
  // remaining modes simd_supports_resize has already required this same layout lookup to succeed.
  const std::uint32_t p = *layout_channels(LayoutSet::Geometry, s.tag, mode);
  const std::uint64_t n = std::uint64_t{w} * h * p;
  if (s.width == 0 || s.height == 0) return counted(pixels, "vector", rz_empty_counts(n));
  // The uniform test stands first so that the scan over all bytes runs only for images that pass
  // it. A uniform image of another value goes on to the filter roads.
  if (pool_cpu::filter_support::image_is_uniform(image, p, 4096) && rz_all_zero(image)) {
    return counted(pixels, "native-zero-fill", rz_zero_fill_counts(n));
  }
  if (filter == ResampleFilter::Nearest) return counted(pixels, "vector", nearest_counts(w, h, p));
  return counted(pixels, "vector", driver_counts(w, h, s.height, tail_blocks));
}

}  // namespace

ExecutorResult simd_resize_plain(const DynamicImage& image, std::uint32_t w, std::uint32_t h, ResampleFilter filter,
                                 ModeName mode, bool tail_blocks) {
  return plain_road(image, w, h, filter, mode, tail_blocks, K::Resize,
                    [&] { return pool_cpu::resize_by_mode(image, w, h, filter, mode); });
}

namespace {

ExecutorResult resize_boxed(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const auto& p = *op.get_if<ImageOp::ResizeBoxed>();
  const ResizeSource s = resize_source(image);
  const std::uint32_t w = p.width;
  const std::uint32_t h = p.height;
  if (!simd_supports_resize_box(s, w, h, p.resample, p.box, mode)) return refuse(K::Resize);
  const float xs0 = static_cast<float>(p.box[0]);
  const float ys0 = static_cast<float>(p.box[1]);
  const float xs1 = static_cast<float>(p.box[2]);
  const float ys1 = static_cast<float>(p.box[3]);
  // The box is tested again after narrowing to float, since the roads below compare and count with
  // these rounded edges. Equal edges pass this test; reversed, negative, non-finite or overhanging
  // ones are refused.
  if (!std::isfinite(xs0) || !std::isfinite(ys0) || !std::isfinite(xs1) || !std::isfinite(ys1) || xs0 < 0.0f ||
      ys0 < 0.0f || xs0 > xs1 || ys0 > ys1 || xs1 > static_cast<float>(s.width) ||
      ys1 > static_cast<float>(s.height)) {
    return refuse(K::Resize);
  }
  ResampleFilter filter = p.resample;
  std::uint32_t c = 0;
  if (rz_mode_is(mode, "P") || rz_mode_is(mode, "1")) filter = ResampleFilter::Nearest;
  if (rz_scalar_mode(mode)) {
    c = 4;
  } else {
    // The support test has already found this layout for the same tag and mode, so the optional
    // holds a value.
    c = *rz_fit_channels(s.tag, mode);
  }
  const auto pixels = [&] { return pool_cpu::op_geometry_resize(image, op, mode); };
  // Equal sizes are not enough for a copy: the box must also cover the whole source, otherwise the
  // same output size comes from a magnified part.
  if (w == s.width && h == s.height && xs0 == 0.0f && ys0 == 0.0f && xs1 == static_cast<float>(s.width) &&
      ys1 == static_cast<float>(s.height)) {
    return counted(pixels, "native-copy", {ceil_div(s.bytes, 16), s.bytes % 16});
  }
  if (s.width == 0 || s.height == 0) return counted(pixels, "vector", rz_empty_counts(std::uint64_t{w} * h * c));
  const std::uint64_t px = std::uint64_t{s.width} * s.height;
  // The pixel limit, reached for instance by 256 × 256, bounds the cost of the zero scan; a larger
  // black image takes the ordinary roads.
  if (px <= 65'536 && s.bytes == px * c && rz_all_zero(image)) {
    return counted(pixels, "native-zero-fill", rz_zero_fill_counts(std::uint64_t{w} * h * c));
  }
  // Marks two- and four-channel images under a blending filter, except in the listed modes. They
  // are kept off the crop road below even if the box lies on whole pixels. An image without a mode
  // is in no list and so counts as straight.
  const bool straight = filter != ResampleFilter::Nearest &&
                        (s.tag == DynamicTag::ImageLumaA8 || s.tag == DynamicTag::ImageRgba8) &&
                        !rz_mode_in(mode, {"F", "I", "La", "PA", "CMYK", "RGBa", "RGBX"});
  // A box on whole pixels with the output's exact size needs no filter. The box (2, 3, 10, 7) to 8
  // × 4 is a crop; (2.5, 3, 10.5, 7) has the same span but starts between pixels and goes on to
  // the window passes.
  if (xs0 == std::trunc(xs0) && ys0 == std::trunc(ys0) && xs1 - xs0 == static_cast<float>(w) &&
      ys1 - ys0 == static_cast<float>(h) && !straight) {
    return counted(pixels, "native-crop", {});
  }
  // The edges go back to double only to fit the count functions' parameter; they keep their
  // single-precision values.
  const std::array<double, 4> box = {xs0, ys0, xs1, ys1};
  if (rz_mode_is(mode, "F") && filter != ResampleFilter::Nearest) {
    return counted(pixels, "vector", window_f32_counts(s.width, s.height, w, h, box, filter));
  }
  if (filter == ResampleFilter::Nearest) return counted(pixels, "vector", window_nearest_counts(w, h, c));
  return counted(pixels, "vector", window_u8_counts(s.width, s.height, w, h, box, filter));
}

}  // namespace

ExecutorResult simd_resize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // The kind must be settled first, because the payload pointers below are dereferenced without a
  // null test.
  if (auto e = pool_cpu::check_kind(op, K::Resize, K::ResizeBoxed)) return std::unexpected(std::move(*e));
  if (op.kind() == K::ResizeBoxed) return resize_boxed(image, op, mode);
  const auto& p = *op.get_if<ImageOp::Resize>();
  return simd_resize_plain(image, p.width, p.height, p.resample, mode, false);
}

ExecutorResult simd_scale(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Scale)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Scale>();
  const auto size = scaled_size(image.width(), image.height(), p.factor);
  // This test also covers a factor that leaves the size unchanged, so a same-size Scale must meet
  // the resize limits that plain_road's identity branch does not ask for.
  if (!size || !simd_supports_resize(resize_source(image), size->width, size->height, p.resample, mode)) {
    return refuse(K::Scale);
  }
  // The resize road's checks and telemetry; the pixels are the CPU's Scale.
  auto out = plain_road(image, size->width, size->height, p.resample, mode, false, K::Scale,
                        [&] { return pool_cpu::op_imageops_scale(image, op, mode); });
  // A NotImplementedError from the road or from the CPU's Scale becomes the refusal for Scale;
  // other errors reach the caller as they are.
  if (!out && out.error().kind() == CoreError::Kind::NotImplementedError) return refuse(K::Scale);
  return rz_sized(std::move(out), size->width, size->height, K::Scale);
}

namespace {

template <class Payload>
ExecutorResult fitted(const DynamicImage& image, const ImageOp& op, ModeName mode, ImageOpKind kind, bool cover) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<Payload>();
  const ResizeSource s = resize_source(image);
  // Test and size apply the same rule to the same source, so the size used for the counts is the
  // one whose limits were checked.
  const bool ok = cover ? simd_supports_cover(s, p.width, p.height, p.resample, mode)
                        : simd_supports_contain(s, p.width, p.height, p.resample, mode);
  const auto size = cover ? cover_output_size(s.width, s.height, p.width, p.height)
                          : contain_output_size(s.width, s.height, p.width, p.height);
  if (!ok || !size) return refuse(kind);
  // The resize road's checks and telemetry (padded driver blocks); the
  // pixels are the CPU's Contain or Cover.
  auto out = plain_road(image, size->width, size->height, p.resample, mode, true, K::Resize, [&] {
    return cover ? pool_cpu::op_imageops_cover(image, op, mode) : pool_cpu::op_imageops_contain(image, op, mode);
  });
  // The counts were worked out for `size`, so a CPU result of another size is refused and not
  // returned with telemetry that does not describe it. This refusal names the operation itself,
  // while one inside plain_road names Resize.
  return rz_sized(std::move(out), size->width, size->height, kind);
}

}  // namespace

ExecutorResult simd_contain(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return fitted<ImageOp::Contain>(image, op, mode, K::Contain, false);
}

ExecutorResult simd_cover(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return fitted<ImageOp::Cover>(image, op, mode, K::Cover, true);
}

}  // namespace mavrel::compute::pool_simd
