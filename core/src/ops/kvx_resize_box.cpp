// Box-window resampling: a fractional window of the source onto a requested
// size, with coefficient tables built for the call (never cached).
//
// The box ends are used in single precision throughout (the coefficient
// builders round them the same way), so every back end agrees on where a
// window starts and how wide it is. Whole-image boxes at the same size and
// exact integral boxes of the output size skip the filtering; the horizontal
// pass of a filtered box touches only the source rows that the vertical taps
// read, so a small box in a tall image costs in proportion to the box.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "ops/kvx_resize.hpp"
#include "ops/nearest_rows.hpp"
#include "ops/resample_passes.hpp"
#include "raster/alpha_rows.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::kvx_resize {
namespace {

using compute::ResizeCoefficients;
using raster::DynamicImage;
using raster::DynamicTag;

// The box in single precision.
struct BoxF {
  // Ends are narrowed once from the caller's doubles, so each shortcut test, step and nearest map
  // works from the same rounded values.
  float x0, y0, x1, y1;
  // Both shortcuts in resize_u8_box_impl require this, so a box with an infinite or NaN end goes
  // on to the resampling paths.
  bool finite() const { return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1); }
};

// An empty span counts as all zero, so the caller must rule out an image without pixels first.
bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes) any |= b;
  return any == 0;
}

CoreResult<DynamicImage> wrap(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t> bytes, std::size_t c) {
  return raster::raw_bytes_to_image(w, h, std::move(bytes), c, true);
}

// The buffer is sized from the same w, h and channel count that wrap receives, so a refusal is a
// programming error and fails the invariant instead of returning an error.
DynamicImage zero_image(DynamicTag tag, std::uint32_t w, std::uint32_t h) {
  const std::size_t c = raster::channel_count(tag);
  auto image = wrap(w, h, raster::zeroed_samples<std::uint8_t>(std::size_t{w} * h * c), c);
  invariant(image.has_value(), "box resize produced a buffer of the wrong size");
  return std::move(*image);
}

// floor(position) clamped to [0, size - 1]; NaN gives 0.
std::uint32_t nearest_index(double position, std::uint32_t size) {
  const double f = std::floor(position);
  if (!(f > 0.0)) return 0;  // also NaN
  // The comparison stays in double because casting a value beyond the 32-bit range is undefined.
  // With size 10, 3.9 gives 3 and 12.2 gives 9. size must be at least 1, or size - 1 wraps;
  // callers return early for an empty source.
  if (f >= static_cast<double>(size - 1)) return size - 1;
  return static_cast<std::uint32_t>(f);
}

// Source index of each of `n` outputs: the position starts at step * 0.5 +
// origin and grows by step (accumulated, never recomputed from the index).
std::vector<std::uint32_t> nearest_map(std::uint32_t n, double origin, double step, std::uint32_t size) {
  std::vector<std::uint32_t> map(n);
  double pos = 0.5 * step + origin;
  for (std::uint32_t i = 0; i < n; ++i) {
    map[i] = nearest_index(pos, size);
    // Near a whole number, a position recomputed from i could round differently from this running
    // sum and select the neighbouring pixel.
    pos = pos + step;
  }
  return map;
}

// One source index per output column and row. The steps are kept beside the maps so that box_f can
// check that they are finite.
struct NearestMaps {
  std::vector<std::uint32_t> columns;
  std::vector<std::uint32_t> rows;
  double dx = 0.0;
  double dy = 0.0;
};

NearestMaps nearest_maps(const BoxF& b, std::uint32_t W, std::uint32_t H, std::uint32_t w, std::uint32_t h) {
  NearestMaps m;
  // The width is subtracted in single precision and only then widened. A box from 0.5 to 4.5 onto
  // 2 columns has step 2, so positions 1.5 and 3.5 select columns 1 and 3.
  m.dx = static_cast<double>(b.x1 - b.x0) / static_cast<double>(w);
  m.dy = static_cast<double>(b.y1 - b.y0) / static_cast<double>(h);
  m.columns = nearest_map(w, b.x0, m.dx, W);
  m.rows = nearest_map(h, b.y0, m.dy, H);
  return m;
}

// Copies whole pixels of `bpp` bytes by the two maps (ops/nearest_rows).
CoreResult<raster::Samples<std::uint8_t>> gather(std::span<const std::uint8_t> src, std::uint32_t W, std::uint32_t H,
                                                 std::size_t bpp, const NearestMaps& m) {
  const std::size_t w = m.columns.size();
  // The buffer starts uninitialised, so it is handed on only when the gather succeeds; on failure
  // it is dropped and the error returned.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(w * m.rows.size() * bpp);
  auto ran = nearest::gather_packed(src, W, H, static_cast<std::uint32_t>(bpp), m.columns, m.rows, out.data());
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

void premultiply_copy(const std::uint8_t* src, std::size_t pixels, std::size_t c, std::uint8_t* dst) {
  raster::premultiply_pixels(src, pixels, c, dst);
}

void unpremultiply_copy(const std::uint8_t* src, std::size_t pixels, std::size_t c, std::uint8_t* dst) {
  raster::unpremultiply_pixels(src, pixels, c, dst);
}

// The source rows that the vertical taps read: [first, first + rows), with
// the vertical table rebased onto them. Left alone (all H rows) when the
// table is malformed or no row has taps.
struct SourceRows {
  std::uint64_t first = 0;
  std::uint32_t rows = 0;
};

// Finds the lowest and highest row any tap reads, then shifts the table in place. Starts 100 and
// 103 with 4 taps each give lo 100 and hi 107, so the starts become 0 and 3 over 7 rows. The
// caller must then feed the vertical pass a buffer whose row 0 is source row lo.
SourceRows trim_rows(FixedResizeCoefficients& v, std::uint32_t H) {
  const SourceRows whole{0, H};
  if (v.starts.size() != v.counts.size()) return whole;
  std::uint64_t lo = UINT64_MAX;
  std::uint64_t hi = 0;
  bool any = false;
  for (std::size_t j = 0; j < v.counts.size(); ++j) {
    if (v.counts[j] == 0) continue;
    const auto end = support::checked_add(v.starts[j], v.counts[j]);
    // An overflowing or out-of-range run returns before any start has changed, so the table still
    // matches the full set of rows.
    if (!end || *end > H) return whole;
    lo = std::min(lo, v.starts[j]);
    hi = std::max(hi, *end);
    any = true;
  }
  if (!any) return whole;
  for (std::size_t j = 0; j < v.counts.size(); ++j) {
    // Outputs without taps keep their start: it took no part in lo, and subtracting could wrap
    // below zero.
    if (v.counts[j] != 0) v.starts[j] -= lo;
  }
  return {lo, static_cast<std::uint32_t>(hi - lo)};
}

// --- 8-bit path -------------------------------------------------------------

CoreResult<DynamicImage> box_u8(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0, double y0,
                                double x1, double y1, const BoxF& b, ResampleFilter filter, bool alpha,
                                std::uint64_t threshold) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  const DynamicTag tag = source.tag();
  const std::size_t c = source.channels();
  const std::span<const std::uint8_t> src = source.as_bytes();
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  // Copies and weighted sums of zero bytes are zero, so the result is known before any table is
  // built. The scan is limited to 65,536 pixels, such as 256 x 256, and an empty source is
  // excluded because all_zero would accept it.
  if (src_pixels >= 1 && src_pixels <= 65'536 && all_zero(src)) return zero_image(tag, w, h);

  if (filter == ResampleFilter::Nearest) {
    if (W == 0 || H == 0) return zero_image(tag, w, h);
    auto pixels = gather(src, W, H, c, nearest_maps(b, W, H, w, h));
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    return wrap(w, h, std::move(*pixels), c);
  }

  const compute::ResampleKernel kernel = compute::filter_kernel(filter);
  const FixedResizeCoefficients horizontal =
      compute::precompute_coefficients_box(w, W, x0, x1, kernel.weight, kernel.support);
  // Not const, unlike the horizontal table, because trim_rows may rebase its starts.
  FixedResizeCoefficients vertical = compute::precompute_coefficients_box(h, H, y0, y1, kernel.weight, kernel.support);
  // An axis is skipped when its size is unchanged and the box spans it fully. A 100 x 80 source
  // with box (0, 10, 100, 60) onto 100 x 25 needs only the vertical pass.
  const bool need_h = !(w == W && b.x0 == 0.0f && b.x1 == static_cast<float>(w));
  const bool need_v = !(h == H && b.y0 == 0.0f && b.y1 == static_cast<float>(h));

  // Without a vertical pass h equals H and the box starts at row 0, so source rows and output rows
  // correspond one to one.
  SourceRows src_rows{0, h};
  if (need_v) src_rows = trim_rows(vertical, H);
  const std::uint32_t rows = src_rows.rows;
  const std::size_t row_len = std::size_t{w} * c;
  const std::size_t src_row_len = std::size_t{W} * c;
  // Guards the raw pointer arithmetic below, which copies from row first onwards without a bounds
  // check of its own.
  invariant((src_rows.first + rows) * src_row_len <= src.size(), "box rows lie outside the source");

  // The vector is zero-filled, so anything the horizontal pass leaves unwritten reads as 0 later.
  std::vector<std::uint8_t> inter(row_len * rows);
  if (need_h) {
    // The work is measured in intermediate pixels, after trimming. With w 100 and 50 rows, a
    // threshold of 10,000 selects the serial pass; a threshold of 0 always selects the parallel
    // one.
    const auto pass = std::uint64_t{w} * rows < threshold ? box_horizontal_rows_serial : box_horizontal_rows_parallel;
    auto r = pass(src, W, src_rows.first, rows, c, horizontal, w, inter, alpha);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    const std::uint8_t* s = src.data() + src_rows.first * src_row_len;
    // The later stage expects premultiplied colour when alpha is set, so skipping the horizontal
    // pass must not skip the premultiplication. Here w equals W, so w * rows counts the source
    // pixels exactly.
    if (alpha) {
      premultiply_copy(s, std::size_t{w} * rows, c, inter.data());
    } else {
      std::copy_n(s, inter.size(), inter.data());
    }
  }

  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(std::size_t{w} * h * c);
  if (need_v) {
    // The intermediate holds only the trimmed rows, so its height is rows, not H, to agree with
    // the rebased starts.
    auto r = alpha ? resample_vertical_u8_unpremultiplied(inter, rows, w, h, c, vertical, out, threshold)
                   : resample_vertical_u8(inter, rows, w, h, c, vertical, out, threshold);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    invariant(inter.size() >= out.size(), "box intermediate is shorter than the output");
    // With no vertical pass to divide the alpha back out, it is done here; otherwise premultiplied
    // colour would reach the caller.
    if (alpha) {
      unpremultiply_copy(inter.data(), std::size_t{w} * h, c, out.data());
    } else {
      std::copy_n(inter.data(), out.size(), out.data());
    }
  }
  return wrap(w, h, std::move(out), c);
}

// --- F path (one 32-bit float per four-byte pixel) -------------------------

DynamicImage rgba8_of_bytes(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t> bytes) {
  auto buffer = raster::Rgba8Buffer::from_raw(w, h, std::move(bytes));
  invariant(buffer.has_value(), "F box resize produced a buffer of the wrong size");
  return DynamicImage(std::move(*buffer));
}

CoreResult<DynamicImage> box_f(const DynamicImage& source, std::uint32_t w, std::uint32_t h, const BoxF& b,
                               ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  // An empty source or output yields a zeroed image of the requested size, which also keeps size 0
  // away from the nearest maps.
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  const double bx0 = b.x0, by0 = b.y0, bx1 = b.x1, by1 = b.y1;
  // The size is compared in double here, not in single precision as in box_u8. A width of
  // 16,777,217 whose box end rounds to 16,777,216 therefore still gets its horizontal pass.
  const bool need_h = !(w == W && bx0 == 0.0 && bx1 == static_cast<double>(w));
  const bool need_v = !(h == H && by0 == 0.0 && by1 == static_cast<double>(h));
  const std::span<const std::uint8_t> bytes = source.as_bytes();

  if (filter == ResampleFilter::Nearest) {
    const NearestMaps m = nearest_maps(b, W, H, w, h);
    const auto identity = [](const std::vector<std::uint32_t>& map) {
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i] != i) return false;
      }
      return true;
    };
    // Identity maps can arise from a box that is not the whole image: 0.25 to 4 over 4 columns
    // gives 0.71875, 1.65625, 2.59375 and 3.53125, hence 0 to 3. The finite checks matter because
    // NaN positions map to 0, which would look like identity on a 1 x 1 image.
    if (w == W && h == H && std::isfinite(b.x0) && std::isfinite(b.x1) && std::isfinite(m.dx) &&
        std::isfinite(b.y0) && std::isfinite(b.y1) && std::isfinite(m.dy) && identity(m.columns) &&
        identity(m.rows)) {
      return source.clone();
    }
    // Each four-byte pixel moves whole, so the float inside it is never interpreted or rounded.
    auto pixels = gather(bytes, W, H, 4, m);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    auto out = raster::Rgba8Buffer::from_raw(w, h, std::move(*pixels));
    invariant(out.has_value(), "F box resize produced a buffer of the wrong size");
    return DynamicImage(std::move(*out));
  }

  const std::size_t n_samples = bytes.size() / 4;
  invariant(n_samples >= std::size_t{W} * H, "F image holds fewer samples than its size");
  const ResizeCoefficients horizontal = compute::precompute_coefficients_per_output(w, W, bx0, bx1, filter);
  // This table is not rebased: the horizontal pass covers all H rows, so the starts remain source
  // row numbers.
  const ResizeCoefficients vertical = compute::precompute_coefficients_per_output(h, H, by0, by1, filter);

  // The "F" passes of the shared kernels (ops/resample_passes.hpp).
  using resample::SampleKind;
  raster::Samples<std::uint8_t> inter;
  // Points at the source or at inter, whichever feeds the vertical pass, so inter must stay alive
  // and unmoved until run_vertical returns.
  const std::uint8_t* rows = bytes.data();
  if (need_h) {
    const resample::PassTable t = resample::prepare_table(horizontal, w, W);
    inter = raster::uninit_samples<std::uint8_t>(std::size_t{H} * w * 4);
    const resample::HorizontalJob job{
        SampleKind::F32, bytes.data(), std::size_t{W} * 4, W, inter.data(), std::size_t{w} * 4, w, &t};
    if (auto r = resample::run_horizontal(job, H); !r) return std::unexpected(std::move(r.error()));
    rows = inter.data();
  } else {
    invariant(n_samples == std::size_t{H} * w, "F image sample count differs from its size");
    // Must return here, since inter is still empty and the next step would wrap it as the result.
    if (!need_v) return source.clone();
  }
  // Reached only after a horizontal pass, with h equal to H, so inter already has the output's
  // exact size.
  if (!need_v) return rgba8_of_bytes(w, h, std::move(inter));
  const resample::PassTable t = resample::prepare_table(vertical, h, H);
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * 4);
  const resample::VerticalJob job{SampleKind::F32, rows, std::size_t{w} * 4, w, out.data(), std::size_t{w} * 4, &t};
  if (auto r = resample::run_vertical(job, h); !r) return std::unexpected(std::move(r.error()));
  return rgba8_of_bytes(w, h, std::move(out));
}

CoreResult<DynamicImage> resize_u8_box_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0,
                                            double y0, double x1, double y1, ResampleFilter filter,
                                            std::optional<std::string_view> mode, std::uint64_t threshold) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  const BoxF b{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1), static_cast<float>(y1)};
  // Tested before the pixel limit, so an unchanged image is cloned whatever its size.
  if (w == W && h == H && b.finite() && b.x0 == 0.0f && b.y0 == 0.0f && b.x1 == static_cast<float>(W) &&
      b.y1 == static_cast<float>(H)) {
    return source.clone();
  }
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));

  const bool alpha = straight_alpha(source.tag(), filter, mode);
  // Alpha images are not cropped, because their path premultiplies and divides back, which can
  // alter colour bytes that a crop would keep. Otherwise box (10, 20, 110, 70) onto 100 x 50 is a
  // plain crop at (10, 20). The sign tests come before the unsigned casts, and the sums are 64-bit
  // so they cannot wrap.
  if (!alpha && b.finite() && b.x0 == std::trunc(b.x0) && b.y0 == std::trunc(b.y0) &&
      b.x1 - b.x0 == static_cast<float>(w) && b.y1 - b.y0 == static_cast<float>(h) && b.x0 >= 0.0f &&
      b.y0 >= 0.0f && static_cast<std::uint64_t>(b.x0) + w <= W && static_cast<std::uint64_t>(b.y0) + h <= H) {
    // The crop must also fit the source: single-precision ends of a very wide
    // image can round past its last column.
    return source.crop(static_cast<std::uint32_t>(b.x0), static_cast<std::uint32_t>(b.y0), w, h);
  }

  switch (source.tag()) {
    case DynamicTag::ImageLuma16:
      return resize_u16(*source.get_if<raster::L16Buffer>(), w, h, filter, mode, ResizeBox{x0, y0, x1, y1});
    case DynamicTag::ImageLumaA16:
      // The recursion is one level deep, as the converted image has an 8-bit tag. It repeats the
      // shortcuts and the alpha decision for that tag, drops the mode, and passes threshold 0,
      // which selects the parallel horizontal pass.
      return resize_u8_box_impl(DynamicImage(source.to_luma_alpha8()), w, h, x0, y0, x1, y1, filter, std::nullopt, 0);
    case DynamicTag::ImageRgb16:
    case DynamicTag::ImageRgb32F:
      return resize_u8_box_impl(DynamicImage(source.to_rgb8()), w, h, x0, y0, x1, y1, filter, std::nullopt, 0);
    case DynamicTag::ImageRgba16:
    case DynamicTag::ImageRgba32F:
      return resize_u8_box_impl(DynamicImage(source.to_rgba8()), w, h, x0, y0, x1, y1, filter, std::nullopt, 0);
    case DynamicTag::ImageRgba8:
      // Must branch off before box_u8, which would filter the four bytes of each float as separate
      // channels.
      if (mode && *mode == "F") return box_f(source, w, h, b, filter);
      break;
    default:
      break;
  }
  return box_u8(source, w, h, x0, y0, x1, y1, b, filter, alpha, threshold);
}

}  // namespace

CoreResult<DynamicImage> resize_u8_box(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0,
                                       double y0, double x1, double y1, ResampleFilter filter,
                                       std::optional<std::string_view> mode, std::uint64_t threshold) {
  // Only a failed allocation becomes an error value; other exceptions pass through to the caller.
  try {
    return resize_u8_box_impl(source, w, h, x0, y0, x1, y1, filter, mode, threshold);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::ops::kvx_resize
