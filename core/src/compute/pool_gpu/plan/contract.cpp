/*
 * Decides whether a batch of image operations may run on the GPU, by looking for places where the
 * GPU's arithmetic could give another result than the CPU's. The main check walks the operations
 * in order, carries the size each one leaves to the next, and returns the first reason to refuse,
 * or nothing. The resampling resizes of the 16-bit, "I" and "F" modes are judged once more after
 * the walk, over the whole batch. The helpers reach their verdict by replaying both index
 * selections on the host, by comparing fixed-point values, or by bounding sample positions at the
 * output's corners. They share no state, and a proof that cannot be completed counts as a refusal.
 */
#include "compute/pool_gpu/plan/contract.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "compute/pool_gpu/host/coefficient_tables.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/host/transform_geometry.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "compute/pool_gpu/proofs/transform_proof.hpp"
#include "ops/affine_fixed.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// The reasons are views of string literals, so a returned reason stays valid after the batch and
// the image are gone.
constexpr std::string_view BOXED_BOUNDS = "ResizeBoxed float32 bounds are outside the source image";
constexpr std::string_view BOXED_TABLES = "ResizeBoxed coefficient tables exceed the GPU contract";
constexpr std::string_view BOXED_ORDER = "ResizeBoxed requires Mavrel vertical-first pass order";
constexpr std::string_view BOXED_TYPED = "ResizeBoxed typed ordered arithmetic is not proven";
constexpr std::string_view BOXED_ALPHA = "ResizeBoxed straight-alpha pass dependency is not proven";
constexpr std::string_view FIT_LAYOUT = "Fit boxed-resize layout or pass dependency is not proven";
constexpr std::string_view F_ORDER = "F Resize requires Mavrel vertical-first pass order";
constexpr std::string_view THUMBNAIL = "Thumbnail reducing-gap or typed arithmetic is not proven";
constexpr std::string_view PROJECTIVE = "Transform projective sample layout or geometry storage exceeds the native contract";
constexpr std::string_view TRANSFORM_TYPED = "Transform typed-sample arithmetic is not proven";
constexpr std::string_view ROTATE_TYPED = "Rotate typed-sample arithmetic is not proven";
constexpr std::string_view AFFINE_WALK = "Transform fixed-point nearest sampling is not proven";
constexpr std::string_view RESIZE_TYPED = "Resize typed ordered arithmetic or coefficient storage is not proven";
constexpr std::string_view NEAREST_SELECTION = "Resize single-precision nearest selection is not proven";

// -2^-150 rounded away: the most negative double that is -0 in single.
constexpr double SINGLE_NEGATIVE_ZERO_LIMIT = -7.006492321624085e-46;

// True says nothing about the samples: "F" and "I" images also sit in ImageRgba8 storage, so
// typed_image looks at the mode as well.
bool is_8bit(DynamicTag tag) {
  return tag == DynamicTag::ImageLuma8 || tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageRgb8 ||
         tag == DynamicTag::ImageRgba8;
}

// With a mode, an image is plain only if both its storage and its mode name are on the lists: "P"
// in ImageLuma8 and "F" in ImageRgba8 are typed. Without a mode the storage alone decides.
bool typed_image(const DynamicImage& image, ModeName mode) {
  if (mode) return !(is_8bit(image.tag()) && mode_in(mode, {"L", "LA", "RGB", "RGBA"}));
  return !is_8bit(image.tag());
}

// Missing entries read as 0.0, which would turn a short list into a valid-looking map. Callers
// therefore check for six values before they rely on the result.
std::array<double, 6> affine_coefficients(const ImageOp::Transform& t) {
  std::array<double, 6> c{};
  for (std::size_t i = 0; i < 6; ++i) c[i] = t.data && i < t.data->size() ? (*t.data)[i] : 0.0;
  return c;
}

// --- ResizeBoxed and Fit ------------------------------------------------------

std::optional<std::string_view> resize_boxed_reason(const ImageOp::ResizeBoxed& op, std::uint32_t w, std::uint32_t h,
                                                    const DynamicImage& image, ModeName mode) {
  const auto [x0, y0, x1, y1] = op.box;
  const float fx0 = static_cast<float>(x0), fy0 = static_cast<float>(y0);
  const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
  // A tiny negative edge is accepted because it becomes -0 in single precision: -1e-50 passes,
  // -1e-45 does not. The far edges are compared after rounding to float. A NaN edge fails one of
  // the ordered comparisons and is refused.
  const bool bounds = !(x0 < SINGLE_NEGATIVE_ZERO_LIMIT) && !(y0 < SINGLE_NEGATIVE_ZERO_LIMIT) &&
                      fx1 <= static_cast<float>(w) && fy1 <= static_cast<float>(h) && fx0 <= fx1 && fy0 <= fy1;
  if (!bounds) return BOXED_BOUNDS;
  const std::uint32_t tw = op.width, th = op.height;
  // Checked before the tables are built, so their cost is bounded. The products are taken in 64
  // bits; 65536 × 65536 would wrap to 0 in 32 bits and pass.
  if (w == 0 || h == 0 || tw == 0 || th == 0 || std::uint64_t{w} * h > GPU_BATCH_MAX_PIXELS ||
      std::uint64_t{tw} * th > GPU_BATCH_MAX_PIXELS) {
    return BOXED_TABLES;
  }
  const auto tables = box_resize_coefficient_pair(w, h, tw, th, op.box, op.resample);
  if (!validate_fixed_coefficient_table(tables.first) || !validate_fixed_coefficient_table(tables.second)) {
    return BOXED_TABLES;
  }
  const bool nearest = op.resample == ResampleFilter::Nearest;
  // A horizontal pass exists unless the width is kept and the box spans the full source width.
  // Without it there is only one pass, so the pass order cannot matter.
  const bool horizontal = tw != w || !(fx0 == 0.0f) || fx1 != static_cast<float>(w);
  // Very tall sources that shrink in height are refused. For 10 × 2000 resized to 5 × 500, 2000
  // exceeds 100 × 10 and both passes run, so it is refused; resized to 10 × 500 with a full-width
  // box it passes.
  if (!nearest && std::uint64_t{h} > std::uint64_t{100} * w && th < h && horizontal) return BOXED_ORDER;
  if (!nearest) {
    if (is_i16_mode(mode) || mode_in(mode, {"F", "I"})) return BOXED_TYPED;
    // "F" and "I" have already returned, so two- and four-channel storage under a mode not listed
    // here is taken as straight alpha, where colour and alpha depend on each other between the
    // passes. Nearest copies samples without mixing them and skips this test.
    if (!mode_in(mode, {"CMYK", "RGBa", "RGBX", "La", "PA"}) &&
        (image.tag() == DynamicTag::ImageLumaA8 || image.tag() == DynamicTag::ImageRgba8)) {
      return BOXED_ALPHA;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> fit_reason(const ImageOp::Fit& op, std::uint32_t w, std::uint32_t h, ModeName mode) {
  if (!mode) return FIT_LAYOUT;
  // The CPU uses the record's bleed and centring as they are; the GPU tables
  // take the normalised values, so only records already normalised agree.
  const bool normal = op.bleed >= 0.0 && op.bleed < 0.5 && op.centering[0] >= 0.0 && op.centering[0] <= 1.0 &&
                      op.centering[1] >= 0.0 && op.centering[1] <= 1.0;
  // NaN in the bleed or the centring makes a comparison false and ends here too.
  if (!normal) return FIT_LAYOUT;
  if (mode_in(mode, {"L", "P", "PA", "RGB", "RGBX", "RGBa", "CMYK"})) return std::nullopt;
  // "F" is admitted only for Nearest with neither side growing: 100 × 80 to 50 × 80 passes, to 50
  // × 81 does not.
  if (mode_is(mode, "F") && op.resample == ResampleFilter::Nearest && op.width <= w && op.height <= h) {
    return std::nullopt;
  }
  return FIT_LAYOUT;
}

// --- One-pass nearest resizes -------------------------------------------------

// The one-pass nearest program picks source floor((i + 0.5) × in / out) in
// single precision; the CPU walks its pixel centres by repeated addition in
// double. True when both give every index of the axis, with the quotient
// allowed a few units in the last place either way (the device's division
// need not round correctly).
bool single_nearest_axis_matches_cpu(std::uint32_t in, std::uint32_t out) {
  constexpr std::uint32_t EXACT_INTEGERS = 1u << 24;
  // From 2^24 on, float no longer holds every integer, so the index or the side itself could be
  // rounded before the division.
  if (in == 0 || out == 0 || in >= EXACT_INTEGERS || out >= EXACT_INTEGERS) return false;
  const auto map = nearest_index_map(in, out);
  if (!map) return false;
  const float fin = static_cast<float>(in);
  const float fout = static_cast<float>(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    // For 5 source pixels and 2 output pixels this gives 0.5 × 5 / 2 = 1.25 and 1.5 × 5 / 2 =
    // 3.75, so sources 1 and 3.
    const float q = ((static_cast<float>(i) + 0.5f) * fin) / fout;
    float lo = q;
    float hi = q;
    // Three steps to each side stand for the device's division error. A quotient that lands on an
    // integer therefore fails: 2 pixels to 1 gives exactly 1.0, whose lower neighbour floors to 0
    // and whose upper one floors to 1.
    for (int k = 0; k < 3; ++k) {
      lo = std::nextafter(lo, -std::numeric_limits<float>::infinity());
      hi = std::nextafter(hi, std::numeric_limits<float>::infinity());
    }
    const auto pick = [&](float v) { return std::min<double>(std::floor(v), static_cast<double>(in - 1)); };
    if (pick(lo) != pick(hi) || pick(q) != static_cast<double>((*map)[i])) return false;
  }
  return true;
}

// Whether `op` is a Nearest Resize of the one-pass program (the bilevel and
// 16-bit modes) that the CPU's selection does not prove.
bool single_nearest_unproven(const ImageOp& op, ModeName mode, std::uint32_t w, std::uint32_t h) {
  const auto* r = op.get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample != ResampleFilter::Nearest || !(is_i16_mode(mode) || mode_is(mode, "1"))) {
    return false;
  }
  // An unchanged size is accepted without a proof. If only one side changes, both axes are still
  // checked.
  if (r->width == w && r->height == h) return false;
  return !single_nearest_axis_matches_cpu(w, r->width) || !single_nearest_axis_matches_cpu(h, r->height);
}

// --- Transforms on typed images -----------------------------------------------

// The GPU's fixed-point nearest selection against the CPU's double-precision
// nearest selection at the pixel centres, pixel by pixel.
bool fixed_selection_matches_cpu(const ImageOp::Transform& t, const std::array<std::int64_t, 6>& fixed,
                                 std::uint32_t sw, std::uint32_t sh) {
  // Limits the host's work, since each output pixel is visited: 1024 × 1024 is compared, 1025 ×
  // 1024 is refused. False can thus mean "not checked" as well as "different".
  if (std::uint64_t{t.width} * t.height > 1'048'576) return false;
  const auto c = affine_coefficients(t);
  for (std::uint32_t y = 0; y < t.height; ++y) {
    const double v = static_cast<double>(y) + 0.5;
    for (std::uint32_t x = 0; x < t.width; ++x) {
      const double u = static_cast<double>(x) + 0.5;
      // The grouping is part of the proof: c[1] × v is rounded first, then fused with c[0] × u,
      // and the offset is added last. Another grouping can change the last bit and move a position
      // across a pixel edge.
      const double px = std::fma(c[0], u, c[1] * v) + c[2];
      const double py = std::fma(c[3], u, c[4] * v) + c[5];
      if (!std::isfinite(px) || !std::isfinite(py)) return false;
      const bool cpu_inside = px >= 0.0 && px < sw && py >= 0.0 && py < sh;
      // Fixed 16.16 positions, held in 128 bits because a 64-bit step times a 32-bit index can
      // overflow 64. With step 131072 and origin 65536, x = 3 gives 458752, and shifting by 16
      // selects source column 7.
      const __int128 X = static_cast<__int128>(fixed[2]) + static_cast<__int128>(fixed[0]) * x +
                         static_cast<__int128>(fixed[1]) * y;
      const __int128 Y = static_cast<__int128>(fixed[5]) + static_cast<__int128>(fixed[3]) * x +
                         static_cast<__int128>(fixed[4]) * y;
      const bool gpu_inside = X >= 0 && Y >= 0 && (X >> 16) < sw && (Y >> 16) < sh;
      if (cpu_inside != gpu_inside) return false;
      // Indices are compared only inside the source; where both sides fall outside, no source
      // pixel is chosen. Being inside also keeps the casts of px and py in range.
      if (cpu_inside && (static_cast<__int128>(static_cast<std::uint64_t>(px)) != (X >> 16) ||
                         static_cast<__int128>(static_cast<std::uint64_t>(py)) != (Y >> 16))) {
        return false;
      }
    }
  }
  return true;
}

bool fixed_in_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The extent bound of the fixed-point walk: every position stays in i32.
bool fixed_extent_fits(const std::array<std::int64_t, 6>& f, std::uint32_t ow, std::uint32_t oh) {
  // This range check comes first because the negations below would overflow on the smallest 64-bit
  // value.
  for (std::int64_t v : f) {
    if (!fixed_in_i32(v)) return false;
  }
  const auto extent = [&](std::int64_t sx, std::int64_t sy, std::int64_t origin) {
    // The magnitudes are added even when the steps have opposite signs, so the bound may be larger
    // than the real walk but never smaller. Step 65536 with origin 32768 fits at width 32768
    // (2147450880) and fails at width 32769.
    const __int128 e = static_cast<__int128>(sx < 0 ? -sx : sx) * (ow == 0 ? 0 : ow - 1) +
                       static_cast<__int128>(sy < 0 ? -sy : sy) * (oh == 0 ? 0 : oh - 1) + (origin < 0 ? -origin : origin);
    return e <= 2147483647;
  };
  return extent(f[0], f[1], f[2]) && extent(f[3], f[4], f[5]);
}

// Whether the walk of fixed positions stays outside a w × h source, by the
// I;16 rule (no margin, as the shader's sampling at pixel corners) or with
// one pixel of margin.
bool fixed_walk_outside(const std::array<std::int64_t, 6>& f, std::uint32_t ow, std::uint32_t oh, std::uint32_t w,
                        std::uint32_t h, bool corner_rule) {
  // The six values are stored as step, step, origin for each axis, while the range function takes
  // the origin first.
  const auto rx = fixed_affine_corner_range(f[2], f[0], f[1], ow, oh);
  const auto ry = fixed_affine_corner_range(f[5], f[3], f[4], ow, oh);
  const __int128 W = static_cast<__int128>(w) * 65536;
  const __int128 H = static_cast<__int128>(h) * 65536;
  // Being outside on one axis is enough, since a sample needs both coordinates inside. The high
  // end is exclusive: a smallest position equal to the width is already outside.
  if (corner_rule) return ry[0] >= H || rx[0] >= W || rx[1] < 0 || ry[1] < 0;
  // One pixel is 65536 here, so a source 100 wide needs a smallest x position of at least 101 ×
  // 65536 = 6619136.
  return ry[1] <= -65536 || rx[1] <= -65536 || rx[0] >= W + 65536 || ry[0] >= H + 65536;
}

// trunc(fma(v, 65536, ½)) for the "samples nothing" proof; none beyond i64.
std::optional<std::int64_t> truncated_fixed(double v) {
  // The half is added before truncation towards zero, so the two signs behave differently: 1.25
  // gives 81920, but -1.0 gives -65535.
  const double x = std::fma(v, 65536.0, 0.5);
  if (!std::isfinite(x) || x < -9.223372036854776e18 || x > 9.223372036854776e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(x));
}

// The 8-bit modes are tested only for some 8-bit storage, not for a matching channel count. A mode
// that is not listed gets no fill proof.
bool mode_storage_agree_for_fill_proof(DynamicTag tag, ModeName mode) {
  if (mode_in(mode, {"I", "F"})) return tag == DynamicTag::ImageRgba8;
  if (is_i16_mode(mode)) return tag == DynamicTag::ImageLuma16;
  if (mode_in(mode, {"L", "LA", "RGB", "HSV", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr"})) return is_8bit(tag);
  return false;
}

// Both bounds are dereferenced without a test, so the caller must have checked that they hold
// values. One axis lying a full pixel outside is enough.
bool bounds_outside(const std::optional<std::array<double, 2>>& bx, const std::optional<std::array<double, 2>>& by,
                    std::uint32_t w, std::uint32_t h) {
  return (*bx)[1] <= -1.0 || (*bx)[0] >= static_cast<double>(w) + 1.0 || (*by)[1] <= -1.0 ||
         (*by)[0] >= static_cast<double>(h) + 1.0;
}

// Steps 3 to 6 of the typed Transform rule: the output samples nothing of
// the source, for the GPU's positions and for the CPU's pixel centres alike.
bool transform_samples_nothing(const ImageOp::Transform& t, DynamicTag tag, ModeName mode, std::uint32_t w,
                               std::uint32_t h) {
  if (t.method != TransformMethod::Affine || t.width == 0 || t.height == 0 || w == 0 || h == 0) return false;
  if (!t.data || t.data->size() < 6 || !mode || t.fill_level) return false;
  if (!mode_storage_agree_for_fill_proof(tag, mode)) return false;
  const auto a = affine_coefficients(t);
  for (double v : a) {
    if (!finite_both(v)) return false;
  }
  constexpr std::uint32_t SIDE = 16'777'216;
  // Up to 2^24 a side converts to float without rounding, which the single-precision corner bounds
  // depend on.
  if (t.width > SIDE || t.height > SIDE || w > SIDE || h > SIDE) return false;
  const bool i16 = is_i16_mode(mode);
  if (t.resample == ResampleFilter::Nearest || mode_in(mode, {"1", "P"})) {
    if (i16 && affine_coefficients_not_16_16(a)) return false;
    // The GPU's fixed walk (its own origins) and the CPU's pixel centres.
    const std::array<double, 2> origins_gpu = {i16 ? a[2] + 0.5 : a[0] / 2 + a[1] / 2 + a[2],
                                               i16 ? a[5] + 0.5 : a[3] / 2 + a[4] / 2 + a[5]};
    const std::array<double, 2> origins_cpu = {a[0] / 2 + a[1] / 2 + a[2], a[3] / 2 + a[4] / 2 + a[5]};
    for (int pass = 0; pass < 2; ++pass) {
      const std::array<double, 2>& origins = pass == 0 ? origins_gpu : origins_cpu;
      const auto A0 = truncated_fixed(a[0]), A1 = truncated_fixed(a[1]), A3 = truncated_fixed(a[3]),
                 A4 = truncated_fixed(a[4]), X0 = truncated_fixed(origins[0]), Y0 = truncated_fixed(origins[1]);
      if (!A0 || !A1 || !A3 || !A4 || !X0 || !Y0) return false;
      const std::array<std::int64_t, 6> f{*A0, *A1, *X0, *A3, *A4, *Y0};
      if (!fixed_extent_fits(f, t.width, t.height)) return false;
      // The rule without a margin applies only to the GPU's own 16-bit walk; the CPU's positions
      // need the full pixel.
      const bool corner_rule = i16 && pass == 0;
      if (!fixed_walk_outside(f, t.width, t.height, w, h, corner_rule)) return false;
    }
    return true;
  }
  // Filtered sampling has no fixed walk to follow, so the corners are bounded instead: at the
  // pixel corner and the centre for 16-bit modes, at the centre for the others. Each offset must
  // clear the source in double and in single precision.
  for (double c : {i16 ? 0.0 : 0.5, 0.5}) {
    const auto bx = transform_corner_bounds(a[0], a[1], a[2], c, t.width, t.height);
    const auto by = transform_corner_bounds(a[3], a[4], a[5], c, t.width, t.height);
    const auto sx = transform_corner_bounds_single(a[0], a[1], a[2], c, t.width, t.height);
    const auto sy = transform_corner_bounds_single(a[3], a[4], a[5], c, t.width, t.height);
    // Must come before bounds_outside, which dereferences all four.
    if (!bx || !by || !sx || !sy) return false;
    if (!bounds_outside(bx, by, w, h) || !bounds_outside(sx, sy, w, h)) return false;
  }
  return true;
}

// --- the batch's typed resizes ------------------------------------------------

bool has_resampling_resize(std::span<const ImageOp> ops) {
  // Only Resize operations count here; Thumbnail, ResizeBoxed and Fit are judged inside the batch
  // walk.
  return std::ranges::any_of(ops, [](const ImageOp& op) {
    const auto* r = op.get_if<ImageOp::Resize>();
    return r != nullptr && r->resample != ResampleFilter::Nearest;
  });
}

// The raw Thumbnail reduce factor of one axis: trunc(clamp(s / min(s, t) × ½)).
std::uint32_t raw_reduce_factor(std::uint32_t side, std::uint32_t target) {
  // 1000 to 100 gives 5, 300 to 200 gives 0.75 and so 0, and a side that does not shrink also
  // gives 0. Both arguments must be non-zero, or the division has no usable result.
  const double q = static_cast<double>(side) / static_cast<double>(std::min(side, target)) * 0.5;
  return support::saturate_cast<std::uint32_t>(std::min(std::max(q, 0.0), 4294967295.0));
}

}  // namespace

// The position is linear in x and y, so its extremes over the output lie at the four corner pixels
// and four evaluations bound them all. With p = 2, q = 0, r = -10, c = 0.5 and width 4 the range
// is -9 to -3. An empty side is treated as one pixel, and a non-finite corner gives no bounds.
std::optional<std::array<double, 2>> transform_corner_bounds(double p, double q, double r, double c,
                                                             std::uint32_t out_w, std::uint32_t out_h) {
  const double xs[2] = {0.0, static_cast<double>(out_w == 0 ? 0 : out_w - 1)};
  const double ys[2] = {0.0, static_cast<double>(out_h == 0 ? 0 : out_h - 1)};
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (double x : xs) {
    for (double y : ys) {
      const double v = p * (x + c) + q * (y + c) + r;
      if (!std::isfinite(v)) return std::nullopt;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  return std::array<double, 2>{lo, hi};
}

// Works like transform_corner_bounds but in float, as a shader would. Each corner is evaluated
// both with fused and with separate multiply and add, and the range covers both results, so it
// holds whichever form the device uses.
std::optional<std::array<double, 2>> transform_corner_bounds_single(double p, double q, double r, double c,
                                                                    std::uint32_t out_w, std::uint32_t out_h) {
  const float ps = static_cast<float>(p), qs = static_cast<float>(q), rs = static_cast<float>(r);
  const float cs = static_cast<float>(c);
  const float xs[2] = {0.0f, static_cast<float>(out_w == 0 ? 0 : out_w - 1)};
  const float ys[2] = {0.0f, static_cast<float>(out_h == 0 ? 0 : out_h - 1)};
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (float x : xs) {
    for (float y : ys) {
      const float u = x + cs;
      const float v = y + cs;
      const float fused = std::fma(ps, u, std::fma(qs, v, rs));
      const float plain = (ps * u + qs * v) + rs;
      for (float value : {fused, plain}) {
        if (!std::isfinite(value)) return std::nullopt;
        lo = std::min(lo, static_cast<double>(value));
        hi = std::max(hi, static_cast<double>(value));
      }
    }
  }
  return std::array<double, 2>{lo, hi};
}

// The integer form of the corner bounds, and exact: a 64-bit step times a 32-bit index stays far
// below the limit of 128 bits.
std::array<__int128, 2> fixed_affine_corner_range(std::int64_t origin, std::int64_t step_x, std::int64_t step_y,
                                                  std::uint32_t out_w, std::uint32_t out_h) {
  const __int128 xs[2] = {0, out_w == 0 ? 0 : out_w - 1};
  const __int128 ys[2] = {0, out_h == 0 ? 0 : out_h - 1};
  __int128 lo = 0;
  __int128 hi = 0;
  bool first = true;
  for (__int128 x : xs) {
    for (__int128 y : ys) {
      const __int128 v = static_cast<__int128>(origin) + static_cast<__int128>(step_x) * x + static_cast<__int128>(step_y) * y;
      lo = first ? v : std::min(lo, v);
      hi = first ? v : std::max(hi, v);
      first = false;
    }
  }
  return {lo, hi};
}

// The sense is negative: true means some coefficient does not fit signed 16.16 exactly. Scaling by
// 65536 only moves the exponent, so the test adds no rounding of its own: 0.5 becomes 32768 and
// fits, 0.1 becomes 6553.6 and does not, and 32768.0 is just out of range.
bool affine_coefficients_not_16_16(const std::array<double, 6>& coefficients) {
  for (double v : coefficients) {
    const double x = v * 65536.0;
    if (!std::isfinite(x) || x != std::trunc(x) || x < -2147483648.0 || x > 2147483647.0) return true;
  }
  return false;
}

bool f_thumbnail_uniform(const ImageOp& op, const DynamicImage& image) {
  const auto* t = op.get_if<ImageOp::Thumbnail>();
  if (t == nullptr || image.tag() != DynamicTag::ImageRgba8 || !dims_valid(image.width(), image.height())) return false;
  const auto bytes = image.as_bytes();
  if (bytes.size() != std::uint64_t{image.width()} * image.height() * 4) return false;
  const std::uint32_t first = support::load_le32(bytes.data());
  // Samples are compared by their bits, so negative zero, which equals zero as a number, has to be
  // excluded by its pattern. Infinities and NaN are refused as well.
  if (!std::isfinite(std::bit_cast<float>(first)) || first == 0x80000000u) return false;
  for (std::size_t i = 4; i < bytes.size(); i += 4) {
    if (support::load_le32(bytes.data() + i) != first) return false;
  }
  // Weighted sums of +0 stay zero whatever the reduction. Any other constant can pick up rounding
  // when blocks are averaged, so it passes only if neither axis reduces by 2 or more.
  if (first == 0) return true;
  if (t->width == 0 || t->height == 0) return false;
  return raw_reduce_factor(image.width(), t->width) < 2 && raw_reduce_factor(image.height(), t->height) < 2;
}

// True means refuse. An operation that is not a Thumbnail gives false, because this rule has
// nothing to say about it.
bool thumbnail_contract_unproven(const ImageOp& op, std::uint32_t w, std::uint32_t h, const DynamicImage& image,
                                 ModeName mode) {
  const auto* t = op.get_if<ImageOp::Thumbnail>();
  if (t == nullptr) return false;
  if (w == 0 || h == 0 || t->width == 0 || t->height == 0) return true;
  if (mode_in(mode, {"1", "P"}) || t->resample == ResampleFilter::Nearest) return false;
  const std::uint32_t raw_x = raw_reduce_factor(w, t->width);
  const std::uint32_t raw_y = raw_reduce_factor(h, t->height);
  // A raw factor of 0 means no reduction, which is a block size of 1; the remainders below would
  // otherwise divide by zero.
  const std::uint32_t fx = std::max<std::uint32_t>(raw_x, 1);
  const std::uint32_t fy = std::max<std::uint32_t>(raw_y, 1);
  const bool alpha_storage = image.tag() == DynamicTag::ImageLumaA8 || image.tag() == DynamicTag::ImageRgba8;
  const bool straight = alpha_storage && !mode_in(mode, {"CMYK", "RGBa", "RGBX", "F", "I"});
  // A reduction is accepted only if the blocks fill each side exactly. 1000 to 100 has factor 5
  // and no remainder; 1001 to 100 also has factor 5 but leaves a partial block of 1 and is
  // refused. Straight-alpha images are exempt.
  const auto by_divisibility = [&] {
    if ((fx == 1 && fy == 1) || straight) return false;
    return w % fx != 0 || h % fy != 0;
  };
  if (!mode || mode->size() != 1) return by_divisibility();
  if (mode_is(mode, "F")) {
    if (raw_x < 2 && raw_y < 2) return false;
    return !f_thumbnail_uniform(op, image);
  }
  if (mode_is(mode, "I")) return true;
  return by_divisibility();
}

// Admits affine transforms of the typed modes when the GPU's fixed-point walk selects the CPU's
// pixels. The cheap conditions on storage, filter, size and range come first, because the last
// resort visits every output pixel.
bool transform_special_mode_exact(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t w,
                                  std::uint32_t h) {
  const auto* t = op.get_if<ImageOp::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine) return false;
  const bool i16 = is_i16_mode(mode);
  const bool pair = (mode_in(mode, {"I", "F", "CMYK"}) && tag == DynamicTag::ImageRgba8) ||
                    (mode_in(mode, {"1", "P"}) && tag == DynamicTag::ImageLuma8) ||
                    (mode_is(mode, "PA") && tag == DynamicTag::ImageLumaA8) || (i16 && tag == DynamicTag::ImageLuma16);
  if (!pair) return false;
  const bool nearest = t->resample == ResampleFilter::Nearest;
  if (mode_is(mode, "F") && !nearest) return false;
  // The CPU interpolates the 16-bit samples with a filter, and only "1" and
  // "P" are sampled nearest whatever the filter.
  if (!nearest && !mode_in(mode, {"1", "P"})) return false;
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return false;
  if (t->width == 0 || t->height == 0 || t->width > INT32_MAX || !t->data || t->data->size() < 6) return false;
  // This limit holds for "F" even where the six fixed values could be compared without visiting
  // pixels.
  if (mode_is(mode, "F") && std::uint64_t{t->width} * t->height > 1'048'576) return false;
  const auto a = affine_coefficients(*t);
  for (double v : a) {
    if (!finite_both(v)) return false;
  }
  if (i16 && affine_coefficients_not_16_16(a)) return false;
  const auto fixed = transform_fixed_16_16(*t, mode);
  if (!fixed_extent_fits(fixed, t->width, t->height)) return false;
  // The CPU's 8-bit route walks the same fixed-point values for a map with a
  // rotation or shear; any other map it samples in double precision, which
  // the fixed walk must then match pixel by pixel.
  if (tag != DynamicTag::ImageLuma16) {
    // Once the CPU's route supplies its values, their comparison is final: a difference refuses
    // the map, with no fallback to the pixel walk. 16-bit storage always goes to the pixel walk.
    if (const auto cpu = ops::affine_to_fixed_16_16(a[0], a[1], a[2], a[3], a[4], a[5], t->width, t->height)) {
      return cpu->a == fixed[0] && cpu->b == fixed[1] && cpu->c == fixed[2] && cpu->d == fixed[3] &&
             cpu->e == fixed[4] && cpu->f == fixed[5];
    }
  }
  return fixed_selection_matches_cpu(*t, fixed, w, h);
}

// True means no objection, which includes operations the rule does not cover, such as other
// methods and filtered sampling. It does not show that an operation is well formed.
bool affine_nearest_walk_matches_cpu(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t w,
                                     std::uint32_t h) {
  const auto* t = op.get_if<ImageOp::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine) return true;
  if (t->resample != ResampleFilter::Nearest && !mode_in(mode, {"1", "P"})) return true;
  // Depends on the numeric order of DynamicTag: reordering its enumerators changes which storages
  // are checked.
  if (static_cast<std::uint8_t>(tag) > 3 || is_i16_mode(mode)) return true;
  if (w == 0 || h == 0 || t->width == 0 || t->height == 0 || !t->data || t->data->size() < 6) return true;
  const auto a = affine_coefficients(*t);
  for (double v : a) {
    if (!finite_both(v)) return false;
  }
  const auto fixed = transform_fixed_16_16(*t, mode);
  if (!fixed_extent_fits(fixed, t->width, t->height)) return false;
  // A map with a rotation or shear inside the fixed range: the CPU walks
  // the same six values.
  if (const auto cpu = ops::affine_to_fixed_16_16(a[0], a[1], a[2], a[3], a[4], a[5], t->width, t->height)) {
    return cpu->a == fixed[0] && cpu->b == fixed[1] && cpu->c == fixed[2] && cpu->d == fixed[3] &&
           cpu->e == fixed[4] && cpu->f == fixed[5];
  }
  // A rotated or sheared map without CPU fixed values is compared pixel by pixel, with that
  // function's limit on the output size.
  if (!(a[1] == 0.0 && a[3] == 0.0)) return fixed_selection_matches_cpu(*t, fixed, w, h);
  // Without rotation or shear the CPU samples in double precision, and each
  // axis depends on its own coordinate alone: every column and every row
  // must pick the CPU's source column and row (or both fall outside).
  const auto axis = [](double scale, double offset, std::int64_t fs, std::int64_t fo, std::uint32_t n,
                       std::uint32_t size) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // The 0.0 stands for the absent cross term, and the offset is added in a second rounded
      // step, as in fixed_selection_matches_cpu. Fusing the offset in would round once instead of
      // twice and could pick another pixel.
      const double p = std::fma(scale, static_cast<double>(i) + 0.5, 0.0) + offset;
      if (!std::isfinite(p)) return false;
      const bool cpu_inside = p >= 0.0 && p < size;
      const __int128 X = static_cast<__int128>(fo) + static_cast<__int128>(fs) * i;
      const bool gpu_inside = X >= 0 && (X >> 16) < size;
      if (cpu_inside != gpu_inside) return false;
      if (cpu_inside && static_cast<__int128>(static_cast<std::uint64_t>(p)) != (X >> 16)) return false;
    }
    return true;
  };
  return axis(a[0], a[2], fixed[0], fixed[2], t->width, w) && axis(a[4], a[5], fixed[4], fixed[5], t->height, h);
}

// The mode and its storage must agree before the precision proof runs. "I", "F" and the 16-bit
// modes appear in no pair, so they are not admitted this way.
bool transform_projective_admissible(const ImageOp& op, DynamicTag tag, ModeName mode, std::uint32_t w,
                                     std::uint32_t h) {
  const bool agree = (mode_in(mode, {"1", "P", "L"}) && tag == DynamicTag::ImageLuma8) ||
                     (mode_in(mode, {"LA", "PA"}) && tag == DynamicTag::ImageLumaA8) ||
                     (mode_in(mode, {"RGB", "HSV", "YCbCr"}) && tag == DynamicTag::ImageRgb8) ||
                     (mode_in(mode, {"RGBA", "RGBX", "RGBa", "CMYK"}) && tag == DynamicTag::ImageRgba8);
  return agree && transform_single_precision_exact(op, mode, w, h);
}

std::optional<std::string_view> gpu_batch_contract_violation(std::span<const ImageOp> ops, const DynamicImage& image,
                                                             ModeName mode, const TypedAdmissions& admissions) {
  const DynamicTag tag = image.tag();
  const bool typed = typed_image(image, mode);
  // The size follows the operations, while the storage tag, the mode and the image itself remain
  // those of the batch's input.
  std::uint32_t w = image.width();
  std::uint32_t h = image.height();
  for (const ImageOp& op : ops) {
    if (const auto* boxed = op.get_if<ImageOp::ResizeBoxed>()) {
      if (auto reason = resize_boxed_reason(*boxed, w, h, image, mode)) return reason;
    }
    if (const auto* fit = op.get_if<ImageOp::Fit>()) {
      if (auto reason = fit_reason(*fit, w, h, mode)) return reason;
    }
    if (!affine_nearest_walk_matches_cpu(op, tag, mode, w, h)) return AFFINE_WALK;
    if (single_nearest_unproven(op, mode, w, h)) return NEAREST_SELECTION;
    // Both flags are worked out before any is returned because the branches below report them in
    // different orders, which decides the reason a caller sees.
    const bool thumbnail_flag = op.kind() == K::Thumbnail && thumbnail_contract_unproven(op, w, h, image, mode);
    bool projective_flag = false;
    const auto* transform = op.get_if<ImageOp::Transform>();
    if (transform != nullptr && transform->method != TransformMethod::Affine) {
      projective_flag =
          !transform_geometry_supported(op, mode, w, h) && !transform_projective_admissible(op, tag, mode, w, h);
    }
    if (mode_is(mode, "F")) {
      if (const auto* r = op.get_if<ImageOp::Resize>()) {
        // The threshold saturates at the 32-bit maximum instead of wrapping. A 10 × 1500 image
        // resized to 5 × 500 exceeds 1000 and is refused; resized to 10 × 500 it has no horizontal
        // pass and goes on.
        const std::uint64_t tall = std::min<std::uint64_t>(std::uint64_t{100} * w, 4294967295u);
        if (r->height < h && h > tall && r->width != w) return F_ORDER;
      }
    }
    if (!typed) {
      if (thumbnail_flag) return THUMBNAIL;
      if (projective_flag) return PROJECTIVE;
    } else {
      // One of the three proofs is enough. They run only for typed images; plain ones have been
      // settled by the checks above.
      const bool proven_transform =
          transform != nullptr && (transform_special_mode_exact(op, tag, mode, w, h) ||
                                   transform_geometry_supported(op, mode, w, h) ||
                                   transform_projective_admissible(op, tag, mode, w, h));
      if (transform == nullptr || proven_transform) {
        if (thumbnail_flag) return THUMBNAIL;
        if (projective_flag) return PROJECTIVE;
        if (op.kind() == K::Rotate) return ROTATE_TYPED;
      } else if (!transform_samples_nothing(*transform, tag, mode, w, h)) {
        if (projective_flag) return PROJECTIVE;
        if (thumbnail_flag) return THUMBNAIL;
        return TRANSFORM_TYPED;
      }
    }
    // Comes last, so that the checks above see the size the operation receives and not the one it
    // produces. Without a reported size the current one is kept.
    if (const auto next = gpu_op_output_size(op, w, h)) {
      w = next->width;
      h = next->height;
    }
  }
  // Left until after the walk because these routes and admissions concern the batch as a whole, so
  // a reason found at a single operation takes precedence.
  const bool resampled = has_resampling_resize(ops);
  if (resampled) {
    // The host proof is tried only when the batch does not already have the 16-bit route.
    if (is_i16_mode(mode) && typed_resize_route(ops, image, mode) != TypedResizeRoute::I16 &&
        !i16_resize_proof(ops, image, mode)) {
      return RESIZE_TYPED;
    }
    // "I" depends on this one admission, while "F" accepts whichever of them is set.
    if (mode_is(mode, "I") && !admissions[5]) return RESIZE_TYPED;
    if (mode_is(mode, "F") && !std::ranges::any_of(admissions, [](bool a) { return a; })) return RESIZE_TYPED;
  }
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_gpu
