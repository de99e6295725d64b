// Float ("F") and 32-bit integer ("I") resampling.
//
// Samples are read and written through memcpy, so the byte storage of the
// ImageRgba8 buffer needs no particular alignment and no copy. The filtered
// passes are the shared double-precision pass kernels (ops/resample_passes):
// accumulators are doubles starting at +0.0 that take their taps in table
// order, the horizontal passes of resize_f adding the taps before the last
// multiple of 16 as rounded products and fusing the rest, every other pass
// fusing every tap.
#include "compute/pool_cpu/ops/resample_float.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"
#include "ops/nearest_rows.hpp"
#include "ops/resample_passes.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::DynamicImage;
using ops::resample::SampleKind;

// Sources more than this many times as high as wide are shrunk vertically
// first by resize_f.
constexpr std::uint64_t TALL_ASPECT_FACTOR = 100;

CoreError wrong_storage(bool integer) {
  return CoreError::ValueError(integer ? "I-mode resize requires four-byte sample storage"
                                       : "F-mode resize requires four-byte sample storage");
}

// The source samples: min(W × H, bytes / 4) of them, which must cover the
// image for any pass to read it.
struct Samples {
  // Borrowed from the source image, which has to outlive every pass that reads through it.
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
};

Samples view_samples(const DynamicImage& source) {
  const auto bytes = source.as_bytes();
  // The product is formed in size_t, since two 32-bit sides can overflow 32 bits. Bytes beyond the
  // image are left out of the count, while too few of them fail the invariant.
  const std::size_t pixels = std::size_t{source.width()} * source.height();
  Samples s{bytes.data(), std::min(pixels, bytes.size() / 4)};
  invariant(s.count == pixels, "32-bit sample image holds fewer samples than its size");
  return s;
}

// Every 4-byte word equal to the first, which is finite and not -0.0 (those
// would not come back unchanged through the filters).
bool constant_sample(const std::uint8_t* bytes, std::size_t words) {
  // With no words there is no first sample to read or repeat.
  if (words == 0) return false;
  std::uint32_t first;
  std::memcpy(&first, bytes, 4);
  const float f = std::bit_cast<float>(first);
  // An accumulator that starts at +0.0 stays +0.0 when -0.0 is added, so a filtered image of -0.0
  // would lose its sign and must not take the shortcut.
  if (!std::isfinite(f) || first == 0x8000'0000u) return false;
  for (std::size_t i = 1; i < words; ++i) {
    std::uint32_t v;
    std::memcpy(&v, bytes + i * 4, 4);
    // The comparison is on bits, not on float values, so an image mixing +0.0 and -0.0 does not
    // count as constant.
    if (v != first) return false;
  }
  return true;
}

DynamicImage rgba8_of(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t> bytes) {
  auto buffer = raster::Rgba8Buffer::from_raw(w, h, std::move(bytes));
  // The callers size the bytes as w · h · 4, so a mismatch is a programming error and not a result
  // to hand back.
  invariant(buffer.has_value(), "32-bit sample resize produced a buffer of the wrong size");
  return DynamicImage(std::move(*buffer));
}

DynamicImage repeated_sample(std::uint32_t w, std::uint32_t h, const std::uint8_t* sample) {
  // The caller has to check w · h against the pixel limit first, because the whole output is
  // allocated here.
  raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) std::memcpy(bytes.data() + i, sample, 4);
  return rgba8_of(w, h, std::move(bytes));
}

std::uint64_t checked_size(std::uint64_t a, std::uint64_t b) {
  const auto r = support::checked_mul(a, b);
  // Pixel counts are limited before any pass storage is requested, so an overflow here means a
  // caller skipped that check.
  invariant(r.has_value(), "resize buffer size overflows 64 bits");
  return *r;
}

// Storage for `pixels` samples that a pass writes whole (every output of a
// pass is written, positions without taps as 0).
raster::Samples<std::uint8_t> pass_output(std::uint64_t pixels) {
  return raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(checked_size(pixels, 4)));
}

// --- Passes -------------------------------------------------------------------

// A horizontal pass of `rows` rows of `in_w` samples into rows of `w`
// samples, through the shared pass kernels.
CoreResult<void> horizontal_rows(SampleKind kind, const std::uint8_t* src, std::uint32_t in_w, std::uint32_t rows,
                                 const ResizeCoefficients& t, std::uint32_t w, raster::Samples<std::uint8_t>& dst) {
  // The table maps w outputs onto in_w inputs. The job keeps only a pointer to it, so the table
  // has to stay alive until the run returns.
  const ops::resample::PassTable table = ops::resample::prepare_table(t, w, in_w);
  const ops::resample::HorizontalJob job{kind, src, std::size_t{in_w} * 4, in_w, dst.data(), std::size_t{w} * 4, w,
                                         &table};
  // On success the returned value is dropped; only the error is passed on.
  auto tier = ops::resample::run_horizontal(job, rows);
  if (!tier) return std::unexpected(std::move(tier.error()));
  return {};
}

// A vertical pass over `in_rows` rows of `width` samples into `out_rows` rows.
CoreResult<void> vertical_rows(SampleKind kind, const std::uint8_t* src, std::uint32_t in_rows, std::uint32_t width,
                               const ResizeCoefficients& t, std::uint32_t out_rows, raster::Samples<std::uint8_t>& dst) {
  const ops::resample::PassTable table = ops::resample::prepare_table(t, out_rows, in_rows);
  // A vertical pass leaves the width alone, so source and destination share one stride; only the
  // row count changes, from in_rows to out_rows.
  const ops::resample::VerticalJob job{kind, src, std::size_t{width} * 4, width, dst.data(), std::size_t{width} * 4,
                                       &table};
  auto tier = ops::resample::run_vertical(job, out_rows);
  if (!tier) return std::unexpected(std::move(tier.error()));
  return {};
}

// Both passes of `H` rows of `W` samples into `h` rows of `w` samples, the
// intermediate rows made in bands as the vertical pass reads them.
CoreResult<void> separable_rows(SampleKind kind, const std::uint8_t* src, std::uint32_t W, std::uint32_t H,
                                const ResizeCoefficients& horizontal, const ResizeCoefficients& vertical,
                                std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t>& dst) {
  const ops::resample::PassTable ht = ops::resample::prepare_table(horizontal, w, W);
  const ops::resample::PassTable vt = ops::resample::prepare_table(vertical, h, H);
  // The job has no destination of its own (null, stride 0): the finished rows go to the dst given
  // to run_separable, and no full-size intermediate image is allocated here.
  const ops::resample::HorizontalJob job{kind, src, std::size_t{W} * 4, W, nullptr, 0, w, &ht};
  auto tier = ops::resample::run_separable(job, H, vt, dst.data(), std::size_t{w} * 4, h);
  if (!tier) return std::unexpected(std::move(tier.error()));
  return {};
}

// Whole samples by the two maps, through the shared gathers.
CoreResult<void> nearest_rows(const Samples& s, std::uint32_t W, std::uint32_t H,
                              const std::vector<std::uint32_t>& columns, const std::vector<std::uint32_t>& rows,
                              raster::Samples<std::uint8_t>& out) {
  const std::span<const std::uint8_t> src(s.bytes, std::size_t{s.count} * 4);
  auto ran = ops::nearest::gather_packed(src, W, H, 4, columns, rows, out.data());
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

// Tall order: vertically first over all W columns, then horizontally over the
// h remaining rows.
CoreResult<DynamicImage> resize_f_tall_order(const Samples& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                             std::uint32_t h, const ResampleKernel& kernel) {
  // The intermediate image keeps the source width and already has the final height, W · h samples.
  // It is stored whole because the second pass reads it as its source.
  raster::Samples<std::uint8_t> inter = pass_output(std::uint64_t{W} * h);
  {
    const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
    auto r = vertical_rows(SampleKind::F32, s.bytes, H, W, *vertical, h, inter);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  raster::Samples<std::uint8_t> out = pass_output(std::uint64_t{w} * h);
  {
    const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
    // The source is now the intermediate image, so the pass covers h rows, not H.
    auto r = horizontal_rows(SampleKind::F32, inter.data(), W, h, *horizontal, w, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return rgba8_of(w, h, std::move(out));
}

CoreResult<DynamicImage> resize_f_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                       ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  // Empty sizes leave first, so the divisions by w and h and the `size - 1` limits further down
  // never meet a zero.
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  // This comes before the storage check, so an image of unchanged size is cloned whatever its
  // variant.
  if (w == W && h == H) return source.clone();
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(false));
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  // The output limit has to precede the constant shortcut, which allocates the full output. The
  // source limit comes after it, so a constant source above the limit can still be resized.
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  const auto raw = source.as_bytes();
  if (constant_sample(raw.data(), raw.size() / 4)) return repeated_sample(w, h, raw.data());
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const Samples s = view_samples(source);
  // The first test looked at the entire storage and this one only at the W · H samples of the
  // image. They can differ only when the storage holds extra words after the image.
  if (constant_sample(s.bytes, s.count)) return repeated_sample(w, h, s.bytes);

  if (filter == ResampleFilter::Nearest) {
    auto map = [](std::uint32_t n, std::uint32_t size, double start, double scale) {
      std::vector<std::uint32_t> m(n);
      double pos = start;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Adding up steps may round the last position up to the source size, and the min keeps the
        // index inside. For 8 columns into 2, the scale is 4 and the start 2, giving columns 2 and
        // 6.
        m[i] = std::min(support::saturate_cast<std::uint32_t>(pos), size - 1);
        // The position is a running sum, so its rounding errors build up along the axis. Computing
        // it as start + i · scale could pick other samples, as could the closed formula of
        // centre_index that resize_i uses.
        pos = pos + scale;
      }
      return m;
    };
    const double scale_x = static_cast<double>(W) / static_cast<double>(w);
    const double scale_y = static_cast<double>(H) / static_cast<double>(h);
    const auto columns = map(w, W, 0.5 * scale_x, scale_x);
    const auto rows = map(h, H, scale_y * 0.5, scale_y);
    raster::Samples<std::uint8_t> out = pass_output(out_pixels);
    auto r = nearest_rows(s, W, H, columns, rows, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return rgba8_of(w, h, std::move(out));
  }

  const ResampleKernel kernel = scalar_resample_kernel(filter);
  const std::uint64_t tall_limit = TALL_ASPECT_FACTOR * W;
  // The product is 64 bits wide, and a limit above UINT32_MAX could not be exceeded by H anyway.
  // With W = 10 the limit is 1000: a height of 1001 reduced to 500 takes this route if the width
  // changes too, a height of exactly 1000 does not. With an unchanged width there is only one
  // pass, so no order to choose.
  if (tall_limit <= UINT32_MAX && H > tall_limit && h < H && w != W) {
    return resize_f_tall_order(s, W, H, w, h, kernel);
  }

  // A width kept needs no horizontal pass (the vertical one reads the
  // source), a height kept no vertical one.
  raster::Samples<std::uint8_t> out = pass_output(out_pixels);
  if (w != W && h != H) {
    const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
    const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
    auto r = separable_rows(SampleKind::F32, s.bytes, W, H, *horizontal, *vertical, w, h, out);
    if (!r) return std::unexpected(std::move(r.error()));
  } else if (w != W) {
    const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
    auto r = horizontal_rows(SampleKind::F32, s.bytes, W, H, *horizontal, w, out);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    // Equal sizes returned earlier, so here w equals W and h differs from H. That is why w can
    // stand for the source width in the next call.
    const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
    auto r = vertical_rows(SampleKind::F32, s.bytes, H, w, *vertical, h, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return rgba8_of(w, h, std::move(out));
}

// --- resize_i ----------------------------------------------------------------

CoreResult<void> resize_i_nearest_rows(const Samples& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                       std::uint32_t h, raster::Samples<std::uint8_t>& out) {
  std::vector<std::uint32_t> columns(w);
  // Each index is computed on its own from the output position, so no rounding error carries over
  // from one column or row to the next.
  for (std::uint32_t x = 0; x < w; ++x) columns[x] = centre_index(x, W, w);
  std::vector<std::uint32_t> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = centre_index(y, H, h);
  return nearest_rows(s, W, H, columns, rows, out);
}

// Zero-filled sample storage counted as a kernel host buffer.
raster::Samples<std::uint8_t> counted_output(std::uint64_t pixels) {
  // The samples have no defined values until a pass or gather writes them, so the output must not
  // be read or returned before that step succeeds.
  raster::Samples<std::uint8_t> out = pass_output(pixels);
  // The amount recorded is in bytes, four per sample.
  record_host_buffer(out.size());
  return out;
}

// The two fused passes of an "I" image through the tables.
CoreResult<DynamicImage> resize_i_passes(const Samples& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                         std::uint32_t h, const ResizeCoefficients& horizontal,
                                         const ResizeCoefficients& vertical, bool counted) {
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  // resize_i asks for its output to be counted and resize_i_box does not; the buffer itself is the
  // same either way.
  raster::Samples<std::uint8_t> out = counted ? counted_output(out_pixels) : pass_output(out_pixels);
  // Both passes run even when one side keeps its size, unlike resize_f, which skips the pass for
  // an unchanged side.
  if (auto r = separable_rows(SampleKind::I32, s.bytes, W, H, horizontal, vertical, w, h, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return rgba8_of(w, h, std::move(out));
}

CoreResult<DynamicImage> resize_i_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                       ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  if (w == W && h == H) return source.clone();
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(true));
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  // The source limit is tested before the output limit, the reverse of resize_f, so when both are
  // exceeded the error reports the source's pixel count. There is no shortcut for constant images
  // here.
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const Samples s = view_samples(source);
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));

  // Nearest has to leave before the kernel lookup, since it copies whole samples and uses no
  // coefficient tables.
  if (filter == ResampleFilter::Nearest) {
    raster::Samples<std::uint8_t> out = counted_output(out_pixels);
    auto r = resize_i_nearest_rows(s, W, H, w, h, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return rgba8_of(w, h, std::move(out));
  }
  const ResampleKernel kernel = scalar_resample_kernel(filter);
  const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
  const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
  return resize_i_passes(s, W, H, w, h, *horizontal, *vertical, true);
}

CoreResult<DynamicImage> resize_i_box_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0,
                                           double y0, double x1, double y1, ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  // No clone for equal sizes follows, because the box may cover only part of the source and the
  // result would then differ from it.
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(true));
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  const Samples s = view_samples(source);
  // x0 and x1 bound the box across the columns, y0 and y1 down the rows. The filter goes straight
  // to the coefficient builder, so Nearest gets no separate path and scalar_resample_kernel is not
  // consulted.
  const ResizeCoefficients horizontal = precompute_coefficients_per_output(w, W, x0, x1, filter);
  const ResizeCoefficients vertical = precompute_coefficients_per_output(h, H, y0, y1, filter);
  return resize_i_passes(s, W, H, w, h, horizontal, vertical, false);
}

template <class F>
CoreResult<DynamicImage> guarded(F&& f) {
  // Buffers, index maps and tables are all allocated inside the call, so one handler turns a
  // failed allocation at any stage into a MemoryError. Other exceptions pass through.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace

ResampleKernel scalar_resample_kernel(ResampleFilter filter) {
  // Lanczos is the one filter whose weight function is replaced, by the half-open variant with a
  // support of 3.0. Every other filter keeps its entry from filter_kernel.
  if (filter == ResampleFilter::Lanczos) return {lanczos_filter_half_open, 3.0};
  return filter_kernel(filter);
}

std::uint32_t centre_index(std::uint32_t i, std::uint32_t in, std::uint32_t out) {
  // The centre of output i is scaled into the source, multiplying before dividing. For 8 samples
  // into 2, i = 1 gives 1.5 · 8 / 2 = 6.
  const double pos = ((static_cast<double>(i) + 0.5) * static_cast<double>(in)) / static_cast<double>(out);
  const std::int64_t v = support::saturate_cast<std::int64_t>(pos);
  // `in` has to be at least 1: for 0 the upper bound would be -1, below the lower one, which
  // std::clamp does not allow. The callers in this file return early for empty images.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::int64_t{in} - 1));
}

CoreResult<DynamicImage> resize_f(const DynamicImage& source, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  // The lambda captures by reference, which holds because guarded calls it before returning.
  return guarded([&] { return resize_f_impl(source, w, h, filter); });
}

CoreResult<DynamicImage> resize_i(const DynamicImage& source, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
  return guarded([&] { return resize_i_impl(source, w, h, filter); });
}

CoreResult<DynamicImage> resize_i_box(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0,
                                      double y0, double x1, double y1, ResampleFilter filter) {
  return guarded([&] { return resize_i_box_impl(source, w, h, x0, y0, x1, y1, filter); });
}

}  // namespace mavrel::compute::pool_cpu
