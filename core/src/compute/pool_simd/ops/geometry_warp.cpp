/*
 * Runs the CPU back end's rotation and transform kernels and attaches a path label and block
 * counts. Each executor checks the operation's kind, then layout, byte length and parameters, and
 * refuses what it does not cover. Counts come from formulas on the output size, or from
 * transpose_counts where a rotation is a plain transposition. Where the output size is known only
 * from the result, simd_rotate opens a KernelRunScope, runs the kernel and reports afterwards.
 */
#include "compute/pool_simd/ops/geometry_warp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compute/geometry_plan.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/rotate.hpp"
#include "compute/pool_cpu/ops/transform.hpp"
#include "compute/pool_simd/ops/geometry_moves.hpp"
#include "compute/pool_simd/ops/kernel_report.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;

// Saturates so that a huge size cannot wrap to a small count.
std::uint64_t wp_mul(std::uint64_t a, std::uint64_t b) { return support::saturating_mul(a, b); }
bool wp_mode_in(ModeName mode, std::initializer_list<std::string_view> names) {
  return mode && std::find(names.begin(), names.end(), *mode) != names.end();
}

struct WarpCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
};

// pixels() and its record (kernel_report.hpp).
template <class Pixels>
ExecutorResult wp_counted(Pixels&& pixels, std::string_view path, WarpCounts counts) {
  return reported_run(std::forward<Pixels>(pixels), path, counts.blocks, counts.tail);
}

// Whole pixels in 16-byte groups of 16 / bpp pixels along each of h rows.
WarpCounts wp_pixel_groups(std::uint32_t w, std::uint32_t h, std::uint32_t bpp) {
  // Three-byte pixels fit 5 to a block with one byte unused: w = 12 and h = 10 give 2 blocks and 2
  // tail pixels per row, 20 and 20 in all.
  const std::uint32_t p = 16 / bpp;
  return {wp_mul(h, w / p), wp_mul(h, w % p)};
}
// Groups of eight output pixels, a partial one counted.
WarpCounts wp_groups_of_8(std::uint32_t w, std::uint32_t h) { return {wp_mul(h, ceil_div(w, 8)), 0}; }
// The bilinear rows: one block for rows under 8 pixels, else blocks of 8
// and the rest pixel by pixel.
WarpCounts wp_bilinear(std::uint32_t w, std::uint32_t h) {
  // A short row is one block without a tail, so 5 × 10 gives 10 blocks; 20 × 10 gives 20 blocks
  // and 40 tail pixels.
  if (w < 8) return {h, 0};
  return {wp_mul(h, w / 8), wp_mul(h, w % 8)};
}

bool wp_bytes_match(const DynamicImage& image, std::uint64_t c) {
  const auto n = support::checked_mul<std::uint64_t>(std::uint64_t{image.width()} * image.height(), c);
  return n && *n == image.as_bytes().size();
}

// Converts to 16.16 fixed point, rounding to the nearest step with halves upward: 1.5 becomes
// 98304. The fused multiply-add rounds once, and a value outside 64 bits is clamped.
std::int64_t wp_step(double v) { return support::saturate_cast<std::int64_t>(std::floor(std::fma(v, 65536.0, 0.5))); }

}  // namespace

std::optional<std::uint32_t> rotate_layout_channels(DynamicTag tag, ModeName mode) {
  // 16-bit grey is settled first and counts as 2 bytes per pixel. For other tags the strict set
  // answers if it can, and the lines after it add modes whose pixels a rotation can still move
  // whole.
  if (tag == DynamicTag::ImageLuma16) {
    return (!mode || image::is_i16_mode(*mode)) ? std::optional<std::uint32_t>(2) : std::nullopt;
  }
  if (const auto c = layout_channels(LayoutSet::Strict, tag, mode)) return c;
  if (tag == DynamicTag::ImageLuma8 && wp_mode_in(mode, {"P", "1"})) return 1;
  if (tag == DynamicTag::ImageLumaA8 && wp_mode_in(mode, {"PA"})) return 2;
  if (tag == DynamicTag::ImageRgba8 && wp_mode_in(mode, {"CMYK", "F", "I"})) return 4;
  return std::nullopt;
}

std::optional<FixedAffine> affine_to_fixed_16_16(const std::array<double, 6>& m, std::uint32_t w, std::uint32_t h) {
  const auto [a, b, c, d, e, f] = m;
  // Without the cross terms b and d the map only scales and shifts along the axes, and no
  // fixed-point form is given. simd_transform then counts by pixel size.
  if (b == 0.0 && d == 0.0) return std::nullopt;
  // An affine map takes its extremes at the corners of the output rectangle, so four points bound
  // all source coordinates.
  const double corners[4][2] = {{0, 0}, {double(w), 0}, {0, double(h)}, {double(w), double(h)}};
  for (const auto& p : corners) {
    const double x = std::fma(a, p[0], b * p[1]) + c;
    // Below 32768 in magnitude, a coordinate times 65536 stays under 2^31. The negated comparison
    // also rejects NaN.
    if (!(std::fabs(x) < 32768.0)) return std::nullopt;
    const double y = std::fma(d, p[0], e * p[1]) + f;
    if (!(std::fabs(y) < 32768.0)) return std::nullopt;
  }
  // The start values are taken at the centre of the first output pixel, (0.5, 0.5). With a = 1, b
  // = 0.5 and c = 10 the x start is 10.75, stored as 704512.
  return FixedAffine{wp_step(a), wp_step(b), wp_step((a * 0.5 + c) + b * 0.5),
                     wp_step(d), wp_step(e), wp_step((d * 0.5 + f) + e * 0.5)};
}

ExecutorResult simd_rotate(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Rotate)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Rotate>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const auto bpp = rotate_layout_channels(image.tag(), mode);
  const auto pixels = [&] { return pool_cpu::op_geometry_rotate(image, op, mode); };
  const bool empty = w == 0 || h == 0;
  // A non-empty image whose bytes do not fit its layout is reported as an internal error, not as a
  // refusal.
  if (bpp && !empty && !wp_bytes_match(image, *bpp)) {
    return std::unexpected(CoreError::InternalError("SIMD rotate source buffer shape mismatch"));
  }
  // An empty source can still give a non-empty output, so the blocks are counted from the result's
  // bytes. With none, the label is "scalar-control".
  if (empty && image.tag() != DynamicTag::ImageLuma16 && bpp &&
      rotated_bounds(w, h, p.expand, p.angle, p.center, p.translate)) {
    const KernelRunScope scope;
    auto out = pixels();
    if (!out) return out;
    const std::uint64_t n = out->as_bytes().size();
    return reported(scope, std::move(out), n == 0 ? "scalar-control" : "vector", ceil_div(n, 16), 0);
  }
  // A zero angle is a copy only if the centre, when given, is finite and the translation is
  // exactly zero.
  const bool center_finite = !p.center || (std::isfinite((*p.center)[0]) && std::isfinite((*p.center)[1]));
  const bool still = !p.translate || ((*p.translate)[0] == 0.0 && (*p.translate)[1] == 0.0);
  if (std::isfinite(p.angle) && normalized_angle(p.angle) == 0.0 && center_finite && still) {
    // This road asks for the geometry set, not bpp; a layout outside it falls through to the tests
    // below.
    const auto c = layout_channels(LayoutSet::Geometry, image.tag(), mode);
    if (c && !empty && wp_bytes_match(image, *c)) {
      const std::uint64_t n = image.as_bytes().size();
      return wp_counted(pixels, "native-copy", {ceil_div(n, 16), n % 16});
    }
  }
  const bool right = is_right_angle_rotation(p.angle, p.center.has_value(), p.translate.has_value(), p.expand, w, h);
  if (right && bpp && !empty) {
    const double r = normalized_angle(p.angle);
    const TransposeMethod method = r == 180.0  ? TransposeMethod::Rotate180
                                   : r == 90.0 ? TransposeMethod::Rotate90
                                               : TransposeMethod::Rotate270;
    // A half turn, or a quarter turn with expand, is counted as a whole-image transposition. A
    // quarter turn without expand is counted as whole-pixel groups along the rows of a w × h
    // frame.
    if (r == 180.0 || p.expand) {
      const auto counts = transpose_counts(w, h, *bpp, method);
      if (!counts) return refuse(K::Rotate);
      return wp_counted(pixels, "native-copy", {counts->blocks, counts->tail});
    }
    const WarpCounts quarter = wp_pixel_groups(w, h, *bpp);
    return wp_counted(pixels, "native-copy", quarter);
  }
  // A right angle gets this far only with an unsupported layout or an empty image.
  if (right || !bpp || empty) return refuse(K::Rotate);
  // "1" and "P" pixels cannot be blended, so these modes use nearest whatever filter was asked
  // for.
  const bool nearest = p.nearest || wp_mode_in(mode, {"1", "P"});
  if (!nearest && (p.resample != ResampleFilter::Bilinear || image.tag() == DynamicTag::ImageLuma16)) {
    return refuse(K::Rotate);
  }
  // The output size is read from the result, so the scope opens before the kernel runs and the
  // counts follow.
  const KernelRunScope scope;
  auto out = pixels();
  if (!out) return out;
  const std::uint32_t ow = out->width();
  const std::uint32_t oh = out->height();
  const WarpCounts counts = nearest ? wp_pixel_groups(ow, oh, *bpp) : wp_groups_of_8(ow, oh);
  return reported(scope, std::move(out), "vector", counts.blocks, counts.tail);
}

ExecutorResult simd_transform(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Transform)) return std::unexpected(std::move(*e));
  const auto& t = *op.get_if<ImageOp::Transform>();
  const std::uint32_t sw = image.width();
  const std::uint32_t sh = image.height();
  const std::uint32_t ow = t.width;
  const std::uint32_t oh = t.height;
  // Missing data counts as zero coefficients, which fails the length test of each method below.
  const std::size_t n = t.data ? t.data->size() : 0;
  const bool finite = t.data && std::all_of(t.data->begin(), t.data->end(), [](double v) { return std::isfinite(v); });
  const bool sizes = ow != 0 && oh != 0 && sw != 0 && sh != 0;
  const bool nearest = t.resample == ResampleFilter::Nearest;
  const auto pixels = [&] { return pool_cpu::op_effects_transform(image, op, mode); };
  const auto geometry = layout_channels(LayoutSet::Geometry, image.tag(), mode);
  const bool geometry_bytes = geometry && wp_bytes_match(image, *geometry);
  switch (t.method) {
    case TransformMethod::Perspective:
    case TransformMethod::Quad:
      if (n != 8 || !sizes || !nearest || !geometry_bytes) return refuse(K::Transform);
      return wp_counted(pixels, "vector", wp_groups_of_8(ow, oh));
    case TransformMethod::Affine:
      break;
    default: {
      // Data comes in records of 12 values: the first four are an output box, and only these are
      // needed for the counts. One bad record length or non-finite value refuses the whole
      // operation.
      if (n == 0 || n % 12 != 0 || !finite || !sizes || !nearest || !geometry_bytes) return refuse(K::Transform);
      WarpCounts counts;
      const auto& q = *t.data;
      for (std::size_t r = 0; r < n; r += 12) {
        const auto box = [&](std::size_t i) { return support::saturate_cast<std::int64_t>(std::trunc(q[r + i])); };
        const std::int64_t x0 = box(0), y0 = box(1), x1 = box(2), y1 = box(3);
        // An empty or reversed box adds nothing; the clipping below does the same for a box
        // outside the output.
        if (x1 <= x0 || y1 <= y0) continue;
        const std::int64_t cx0 = std::max<std::int64_t>(x0, 0);
        const std::int64_t cy0 = std::max<std::int64_t>(y0, 0);
        const std::int64_t cx1 = std::min<std::int64_t>(ow, std::max<std::int64_t>(x1, 0));
        const std::int64_t cy1 = std::min<std::int64_t>(oh, std::max<std::int64_t>(y1, 0));
        if (cx0 >= cx1 || cy0 >= cy1) continue;
        // The box (-4, 0, 20, 10) on a 16 × 8 output is clipped to 16 × 8 and adds 8 rows of 2
        // blocks, 16 in all.
        counts.blocks += wp_mul(static_cast<std::uint64_t>(cy1 - cy0), ceil_div(static_cast<std::uint64_t>(cx1 - cx0), 8));
      }
      return wp_counted(pixels, "vector", counts);
    }
  }
  // The mode has to be named here: ImageLuma16 without one does not take this road.
  const bool i16 = mode && image.tag() == DynamicTag::ImageLuma16 && image::is_i16_mode(*mode) &&
                   (nearest || t.resample == ResampleFilter::Bilinear) && sizes && n == 6 && finite;
  if (i16) return wp_counted(pixels, "vector", nearest ? wp_groups_of_8(ow, oh) : wp_bilinear(ow, oh));
  if (n != 6 || !finite || ow == 0 || oh == 0) return refuse(K::Transform);
  if (nearest) {
    if (!geometry_bytes) return refuse(K::Transform);
    const auto& q = *t.data;
    const auto fixed = affine_to_fixed_16_16({q[0], q[1], q[2], q[3], q[4], q[5]}, ow, oh);
    // The fixed-point form is used only to choose the count. For 3-byte pixels and ow = 12, a row
    // has 2 groups of eight with it and 3 blocks of five pixels without.
    const WarpCounts counts =
        fixed ? wp_groups_of_8(ow, oh) : WarpCounts{wp_mul(oh, ceil_div(ow, 16 / *geometry)), 0};
    return wp_counted(pixels, "vector", counts);
  }
  // Bilinear looks up the Reduce set, not the geometry set used for nearest, because its pixels
  // are blended and not just moved.
  const auto c = layout_channels(LayoutSet::Reduce, image.tag(), mode);
  if (t.resample != ResampleFilter::Bilinear || !c || !wp_bytes_match(image, *c) || sw == 0 || sh == 0) {
    return refuse(K::Transform);
  }
  return wp_counted(pixels, "vector", wp_bilinear(ow, oh));
}

}  // namespace mavrel::compute::pool_simd
