// Float ("F") and 32-bit integer ("I") resampling.
//
// Samples are read and written through memcpy, so the byte storage of the
// ImageRgba8 buffer needs no particular alignment and no copy. Accumulators
// are doubles starting at +0.0 and take their taps in table order:
// - the horizontal passes of resize_f split each tap list: the taps before the
//   last multiple of 16 are added as rounded products, the rest fused
//   (acc = fma(v, s, acc));
// - every other pass fuses every tap.
// Vertical passes sweep a whole row per tap, which keeps each sample's tap
// order and reads the intermediate sequentially.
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
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::DynamicImage;

// Sources more than this many times as high as wide are shrunk vertically
// first by resize_f.
constexpr std::uint64_t TALL_ASPECT_FACTOR = 100;

inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }
inline void store_i32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// Rounded half away from zero, NaN 0, clamped to the 32-bit range.
inline std::int32_t round_i32(double acc) {
  return support::saturate_cast<std::int32_t>(acc >= 0.0 ? acc + 0.5 : acc - 0.5);
}

CoreError wrong_storage(bool integer) {
  return CoreError::ValueError(integer ? "I-mode resize requires four-byte sample storage"
                                       : "F-mode resize requires four-byte sample storage");
}

std::vector<double>& acc_scratch() {
  thread_local std::vector<double> buffer;
  return buffer;
}

// The source samples: min(W × H, bytes / 4) of them, which must cover the
// image for any pass to read it.
struct Samples {
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
};

Samples view_samples(const DynamicImage& source) {
  const auto bytes = source.as_bytes();
  const std::size_t pixels = std::size_t{source.width()} * source.height();
  Samples s{bytes.data(), std::min(pixels, bytes.size() / 4)};
  invariant(s.count == pixels, "32-bit sample image holds fewer samples than its size");
  return s;
}

// Every 4-byte word equal to the first, which is finite and not -0.0 (those
// would not come back unchanged through the filters).
bool constant_sample(const std::uint8_t* bytes, std::size_t words) {
  if (words == 0) return false;
  std::uint32_t first;
  std::memcpy(&first, bytes, 4);
  const float f = std::bit_cast<float>(first);
  if (!std::isfinite(f) || first == 0x8000'0000u) return false;
  for (std::size_t i = 1; i < words; ++i) {
    std::uint32_t v;
    std::memcpy(&v, bytes + i * 4, 4);
    if (v != first) return false;
  }
  return true;
}

DynamicImage rgba8_of(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t> bytes) {
  auto buffer = raster::Rgba8Buffer::from_raw(w, h, std::move(bytes));
  invariant(buffer.has_value(), "32-bit sample resize produced a buffer of the wrong size");
  return DynamicImage(std::move(*buffer));
}

DynamicImage repeated_sample(std::uint32_t w, std::uint32_t h, const std::uint8_t* sample) {
  raster::Samples<std::uint8_t> bytes = raster::zeroed_samples<std::uint8_t>(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) std::memcpy(bytes.data() + i, sample, 4);
  return rgba8_of(w, h, std::move(bytes));
}

std::uint64_t checked_size(std::uint64_t a, std::uint64_t b) {
  const auto r = support::checked_mul(a, b);
  invariant(r.has_value(), "resize buffer size overflows 64 bits");
  return *r;
}

// --- Row routines of resize_f ------------------------------------------------

// Horizontal taps over one row of `in_w` samples into `out_w` samples,
// split sum.
void horizontal_f_row(const std::uint8_t* src_row, const ResizeCoefficients& t, std::uint32_t out_w,
                      std::uint8_t* dst_row) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::size_t n = t.counts[x];
    const std::size_t plain = n & ~std::size_t{15};
    const double* wt = t.weights[x].data();
    const std::uint8_t* taps = src_row + t.starts[x] * 4;
    double acc = 0.0;
    std::size_t k = 0;
    for (; k < plain; ++k) acc = acc + wt[k] * static_cast<double>(load_f32(taps + k * 4));
    for (; k < n; ++k) acc = std::fma(wt[k], static_cast<double>(load_f32(taps + k * 4)), acc);
    store_f32(dst_row + std::size_t{x} * 4, static_cast<float>(acc));
  }
}

// Vertical taps down `width` columns of a row-major buffer into one row,
// fused sum. The value kernel turns the accumulator into the stored word.
template <class Load, class Store>
void vertical_row(const std::uint8_t* src, std::uint32_t width, const ResizeCoefficients& t, std::size_t y,
                  std::uint8_t* dst_row, Load load, Store store) {
  auto& scratch = acc_scratch();
  if (scratch.size() < width) scratch.resize(width);
  double* acc = scratch.data();
  std::fill_n(acc, width, 0.0);
  const std::size_t row_len = std::size_t{width} * 4;
  const std::size_t n = t.counts[y];
  for (std::size_t k = 0; k < n; ++k) {
    const double v = t.weights[y][k];
    const std::uint8_t* row = src + (t.starts[y] + k) * row_len;
    for (std::uint32_t x = 0; x < width; ++x) acc[x] = std::fma(v, static_cast<double>(load(row + x * 4)), acc[x]);
  }
  for (std::uint32_t x = 0; x < width; ++x) store(dst_row + std::size_t{x} * 4, acc[x]);
}

void store_f(std::uint8_t* p, double acc) { store_f32(p, static_cast<float>(acc)); }
void store_i(std::uint8_t* p, double acc) { store_i32(p, round_i32(acc)); }
double load_f(const std::uint8_t* p) { return load_f32(p); }
double load_i(const std::uint8_t* p) { return load_i32(p); }

// Runs row(y, row bytes) for every row of a w-sample-wide buffer on the pool,
// whatever its size.
template <class Row>
CoreResult<void> pool_rows(raster::Samples<std::uint8_t>& buffer, std::uint32_t width, std::uint32_t rows, Row&& row) {
  const std::size_t row_len = std::size_t{width} * 4;
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) row(y, buffer.data() + y * row_len);
  };
  if (row_len == 0) return {};
  return from_pool(support::parallel_for(rows, body));
}

CoreResult<void> resize_f_nearest_rows(const Samples& s, std::uint32_t W, const std::vector<std::uint32_t>& columns,
                                       const std::vector<std::uint32_t>& row_map, raster::Samples<std::uint8_t>& out) {
  const auto w = static_cast<std::uint32_t>(columns.size());
  return pool_rows(out, w, static_cast<std::uint32_t>(row_map.size()), [&](std::size_t y, std::uint8_t* d) {
    const std::uint8_t* src_row = s.bytes + std::size_t{row_map[y]} * W * 4;
    for (std::uint32_t x = 0; x < w; ++x) std::memcpy(d + std::size_t{x} * 4, src_row + std::size_t{columns[x]} * 4, 4);
  });
}

CoreResult<void> resize_f_copy_rows(const Samples& s, std::uint32_t W, std::uint32_t H,
                                    raster::Samples<std::uint8_t>& inter) {
  return pool_rows(inter, W, H, [&](std::size_t y, std::uint8_t* d) {
    std::memcpy(d, s.bytes + y * std::size_t{W} * 4, std::size_t{W} * 4);
  });
}

CoreResult<void> resize_f_horizontal_rows(const std::uint8_t* src, std::uint32_t in_w, std::uint32_t rows,
                                          const ResizeCoefficients& t, std::uint32_t w,
                                          raster::Samples<std::uint8_t>& dst) {
  check_coefficient_table(t, w, in_w);
  return pool_rows(dst, w, rows, [&](std::size_t y, std::uint8_t* d) {
    horizontal_f_row(src + y * std::size_t{in_w} * 4, t, w, d);
  });
}

CoreResult<void> resize_f_vertical_rows(const std::uint8_t* src, std::uint32_t in_rows, std::uint32_t width,
                                        const ResizeCoefficients& t, std::uint32_t out_rows,
                                        raster::Samples<std::uint8_t>& dst) {
  check_coefficient_table(t, out_rows, in_rows);
  return pool_rows(dst, width, out_rows,
                   [&](std::size_t y, std::uint8_t* d) { vertical_row(src, width, t, y, d, load_f, store_f); });
}

// Tall order: vertically first over all W columns, then horizontally over the
// h remaining rows.
CoreResult<DynamicImage> resize_f_tall_order(const Samples& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                             std::uint32_t h, const ResampleKernel& kernel) {
  raster::Samples<std::uint8_t> inter = raster::zeroed_samples<std::uint8_t>(checked_size(std::uint64_t{W} * h, 4));
  {
    const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
    auto r = resize_f_vertical_rows(s.bytes, H, W, *vertical, h, inter);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(checked_size(std::uint64_t{w} * h, 4));
  {
    const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
    auto r = resize_f_horizontal_rows(inter.data(), W, h, *horizontal, w, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return rgba8_of(w, h, std::move(out));
}

CoreResult<DynamicImage> resize_f_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                       ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  if (w == W && h == H) return source.clone();
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(false));
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  const auto raw = source.as_bytes();
  if (constant_sample(raw.data(), raw.size() / 4)) return repeated_sample(w, h, raw.data());
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const Samples s = view_samples(source);
  if (constant_sample(s.bytes, s.count)) return repeated_sample(w, h, s.bytes);

  if (filter == ResampleFilter::Nearest) {
    auto map = [](std::uint32_t n, std::uint32_t size, double start, double scale) {
      std::vector<std::uint32_t> m(n);
      double pos = start;
      for (std::uint32_t i = 0; i < n; ++i) {
        m[i] = std::min(support::saturate_cast<std::uint32_t>(pos), size - 1);
        pos = pos + scale;
      }
      return m;
    };
    const double scale_x = static_cast<double>(W) / static_cast<double>(w);
    const double scale_y = static_cast<double>(H) / static_cast<double>(h);
    const auto columns = map(w, W, 0.5 * scale_x, scale_x);
    const auto rows = map(h, H, scale_y * 0.5, scale_y);
    raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(checked_size(out_pixels, 4));
    auto r = resize_f_nearest_rows(s, W, columns, rows, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return rgba8_of(w, h, std::move(out));
  }

  const ResampleKernel kernel = scalar_resample_kernel(filter);
  const std::uint64_t tall_limit = TALL_ASPECT_FACTOR * W;
  if (tall_limit <= UINT32_MAX && H > tall_limit && h < H && w != W) {
    return resize_f_tall_order(s, W, H, w, h, kernel);
  }

  raster::Samples<std::uint8_t> inter = raster::zeroed_samples<std::uint8_t>(checked_size(std::uint64_t{w} * H, 4));
  if (w == W) {
    auto r = resize_f_copy_rows(s, W, H, inter);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
    auto r = resize_f_horizontal_rows(s.bytes, W, H, *horizontal, w, inter);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (h == H) return rgba8_of(w, h, std::move(inter));
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(checked_size(out_pixels, 4));
  {
    const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
    auto r = resize_f_vertical_rows(inter.data(), H, w, *vertical, h, out);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return rgba8_of(w, h, std::move(out));
}

// --- resize_i ----------------------------------------------------------------

CoreResult<void> resize_i_nearest_rows(const Samples& s, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                       std::uint32_t h, raster::Samples<std::uint8_t>& out) {
  std::vector<std::uint32_t> columns(w);
  for (std::uint32_t x = 0; x < w; ++x) columns[x] = centre_index(x, W, w);
  return pool_rows(out, w, h, [&](std::size_t y, std::uint8_t* d) {
    const std::uint32_t row = centre_index(static_cast<std::uint32_t>(y), H, h);
    const std::uint8_t* src_row = s.bytes + std::size_t{row} * W * 4;
    for (std::uint32_t x = 0; x < w; ++x) std::memcpy(d + std::size_t{x} * 4, src_row + std::size_t{columns[x]} * 4, 4);
  });
}

// One row of integer samples through a horizontal table, fused sum, I store.
void horizontal_i_row(const std::uint8_t* src_row, const ResizeCoefficients& t, std::uint32_t out_w,
                      std::uint8_t* dst_row) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::size_t n = t.counts[x];
    const double* wt = t.weights[x].data();
    const std::uint8_t* taps = src_row + t.starts[x] * 4;
    double acc = 0.0;
    for (std::size_t k = 0; k < n; ++k) acc = std::fma(wt[k], static_cast<double>(load_i32(taps + k * 4)), acc);
    store_i32(dst_row + std::size_t{x} * 4, round_i32(acc));
  }
}

CoreResult<void> resize_i_horizontal_rows(const Samples& s, std::uint32_t W, std::uint32_t H,
                                          const ResizeCoefficients& t, std::uint32_t w,
                                          raster::Samples<std::uint8_t>& inter) {
  check_coefficient_table(t, w, W);
  return pool_rows(inter, w, H, [&](std::size_t y, std::uint8_t* d) {
    horizontal_i_row(s.bytes + y * std::size_t{W} * 4, t, w, d);
  });
}

CoreResult<void> resize_i_vertical_rows(const raster::Samples<std::uint8_t>& inter, std::uint32_t H, std::uint32_t w,
                                        const ResizeCoefficients& t, std::uint32_t h,
                                        raster::Samples<std::uint8_t>& out) {
  check_coefficient_table(t, h, H);
  return pool_rows(out, w, h,
                   [&](std::size_t y, std::uint8_t* d) { vertical_row(inter.data(), w, t, y, d, load_i, store_i); });
}

// Zero-filled sample storage counted as a kernel host buffer.
raster::Samples<std::uint8_t> counted_output(std::uint64_t pixels) {
  raster::Samples<std::uint8_t> out = raster::filled_byte_vec(static_cast<std::size_t>(checked_size(pixels, 4)), false);
  record_host_buffer(out.size());
  return out;
}

CoreResult<DynamicImage> resize_i_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h,
                                       ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  if (w == W && h == H) return source.clone();
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(true));
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const Samples s = view_samples(source);
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));

  if (filter == ResampleFilter::Nearest) {
    raster::Samples<std::uint8_t> out = counted_output(out_pixels);
    auto r = resize_i_nearest_rows(s, W, H, w, h, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return rgba8_of(w, h, std::move(out));
  }
  const ResampleKernel kernel = scalar_resample_kernel(filter);
  const auto horizontal = precompute_coefficients(w, W, kernel.weight, kernel.support);
  const auto vertical = precompute_coefficients(h, H, kernel.weight, kernel.support);
  raster::Samples<std::uint8_t> inter = raster::zeroed_samples<std::uint8_t>(checked_size(std::uint64_t{H} * w, 4));
  if (auto r = resize_i_horizontal_rows(s, W, H, *horizontal, w, inter); !r) return std::unexpected(std::move(r.error()));
  raster::Samples<std::uint8_t> out = counted_output(out_pixels);
  if (auto r = resize_i_vertical_rows(inter, H, w, *vertical, h, out); !r) return std::unexpected(std::move(r.error()));
  return rgba8_of(w, h, std::move(out));
}

CoreResult<DynamicImage> resize_i_box_impl(const DynamicImage& source, std::uint32_t w, std::uint32_t h, double x0,
                                           double y0, double x1, double y1, ResampleFilter filter) {
  const std::uint32_t W = source.width();
  const std::uint32_t H = source.height();
  if (w == 0 || h == 0 || W == 0 || H == 0) return DynamicImage(raster::Rgba8Buffer::zeroed(w, h));
  if (source.tag() != raster::DynamicTag::ImageRgba8) return std::unexpected(wrong_storage(true));
  const std::uint64_t src_pixels = std::uint64_t{W} * H;
  if (src_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(src_pixels));
  const std::uint64_t out_pixels = std::uint64_t{w} * h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  const Samples s = view_samples(source);
  const ResizeCoefficients horizontal = precompute_coefficients_per_output(w, W, x0, x1, filter);
  const ResizeCoefficients vertical = precompute_coefficients_per_output(h, H, y0, y1, filter);
  check_coefficient_table(horizontal, w, W);
  check_coefficient_table(vertical, h, H);
  raster::Samples<std::uint8_t> inter = raster::zeroed_samples<std::uint8_t>(checked_size(std::uint64_t{H} * w, 4));
  for (std::uint32_t r = 0; r < H; ++r) {
    horizontal_i_row(s.bytes + std::size_t{r} * W * 4, horizontal, w, inter.data() + std::size_t{r} * w * 4);
  }
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(checked_size(out_pixels, 4));
  for (std::uint32_t y = 0; y < h; ++y) {
    vertical_row(inter.data(), w, vertical, y, out.data() + std::size_t{y} * w * 4, load_i, store_i);
  }
  return rgba8_of(w, h, std::move(out));
}

template <class F>
CoreResult<DynamicImage> guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace

ResampleKernel scalar_resample_kernel(ResampleFilter filter) {
  if (filter == ResampleFilter::Lanczos) return {lanczos_filter_half_open, 3.0};
  return filter_kernel(filter);
}

std::uint32_t centre_index(std::uint32_t i, std::uint32_t in, std::uint32_t out) {
  const double pos = ((static_cast<double>(i) + 0.5) * static_cast<double>(in)) / static_cast<double>(out);
  const std::int64_t v = support::saturate_cast<std::int64_t>(pos);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::int64_t{in} - 1));
}

CoreResult<DynamicImage> resize_f(const DynamicImage& source, std::uint32_t w, std::uint32_t h, ResampleFilter filter) {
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
