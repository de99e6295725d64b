// The 16-bit grey resampler: separable double-precision passes over unsigned
// 16-bit words, on the calling thread.
//
// The big-endian modes ("I;16B", and "I;16N", which this system stores the
// same way) keep their words byte-swapped in the buffer; every word read is
// swapped before use and every result swapped back, so the intermediate and
// the output stay in the source's byte order.
#include <algorithm>
#include <new>

#include "ops/kvx_resize.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::kvx_resize {
namespace {

using compute::ResizeCoefficients;
using raster::DynamicImage;

inline std::uint16_t swap_bytes(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

// A weighted sum to a word: rounded half away from zero, then clamped to
// [0, 65535], in the buffer's byte order.
inline std::uint16_t store_word(double sum, bool swap) {
  const std::int64_t v = support::saturate_cast<std::int64_t>(sum >= 0.0 ? sum + 0.5 : sum - 0.5);
  const auto word = static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
  return swap ? swap_bytes(word) : word;
}

DynamicImage wrap(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint16_t> words) {
  auto buffer = raster::L16Buffer::from_raw(w, h, std::move(words));
  invariant(buffer.has_value(), "16-bit resize produced a buffer of the wrong size");
  return DynamicImage(std::move(*buffer));
}

// Pixel-centre mapping; both positions advance by repeated addition.
DynamicImage resize_nearest(const std::uint16_t* src, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                            std::uint32_t out_h, const std::optional<ResizeBox>& box,
                            raster::Samples<std::uint16_t> out) {
  double origin_x = 0.0;
  double origin_y = 0.0;
  double scale_x = static_cast<double>(in_w) / static_cast<double>(out_w);
  double scale_y = static_cast<double>(in_h) / static_cast<double>(out_h);
  if (box) {
    const float x0 = static_cast<float>(box->x0);
    const float y0 = static_cast<float>(box->y0);
    const float x1 = static_cast<float>(box->x1);
    const float y1 = static_cast<float>(box->y1);
    origin_x = x0;
    origin_y = y0;
    scale_x = static_cast<double>(x1 - x0) / static_cast<double>(out_w);
    scale_y = static_cast<double>(y1 - y0) / static_cast<double>(out_h);
  }
  std::vector<std::uint32_t> columns(out_w);
  double pos = 0.5 * scale_x + origin_x;
  for (std::uint32_t x = 0; x < out_w; ++x) {
    std::uint32_t col = support::saturate_cast<std::uint32_t>(pos);
    if (col >= in_w) col = in_w - 1;
    columns[x] = col;
    pos = pos + scale_x;
  }
  double pos_y = origin_y + 0.5 * scale_y;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint32_t row =
        pos_y >= static_cast<double>(in_h) ? in_h - 1 : support::saturate_cast<std::uint32_t>(pos_y);
    const std::uint16_t* s = src + std::size_t{row} * in_w;
    std::uint16_t* d = out.data() + std::size_t{y} * out_w;
    for (std::uint32_t x = 0; x < out_w; ++x) d[x] = s[columns[x]];
    pos_y = pos_y + scale_y;
  }
  return wrap(out_w, out_h, std::move(out));
}

// Each intermediate word: the taps of one output column over one source row,
// a plain product and a plain addition per tap, in table order.
void horizontal_pass(const std::uint16_t* src, std::uint32_t in_w, std::uint32_t in_h, const ResizeCoefficients& t,
                     std::uint32_t out_w, bool swap, std::uint16_t* inter) {
  for (std::uint32_t r = 0; r < in_h; ++r) {
    const std::uint16_t* s = src + std::size_t{r} * in_w;
    std::uint16_t* d = inter + std::size_t{r} * out_w;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::size_t n = t.counts[x];
      if (n == 0) continue;
      const std::uint16_t* taps = s + t.starts[x];
      const double* w = t.weights[x].data();
      double sum = 0.0;
      if (swap) {
        for (std::size_t k = 0; k < n; ++k) sum = sum + static_cast<double>(swap_bytes(taps[k])) * w[k];
      } else {
        for (std::size_t k = 0; k < n; ++k) sum = sum + static_cast<double>(taps[k]) * w[k];
      }
      d[x] = store_word(sum, swap);
    }
  }
}

// The same down the columns. Each output word still receives its taps in
// table order; they are added row by row across the whole output row so that
// the intermediate is read sequentially.
void vertical_pass(const std::uint16_t* inter, std::uint32_t out_w, std::uint32_t out_h, const ResizeCoefficients& t,
                   bool swap, std::uint16_t* out) {
  std::vector<double> acc(out_w);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::size_t n = t.counts[y];
    if (n == 0) continue;
    std::fill(acc.begin(), acc.end(), 0.0);
    const double* w = t.weights[y].data();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint16_t* row = inter + (t.starts[y] + k) * out_w;
      const double wk = w[k];
      if (swap) {
        for (std::uint32_t x = 0; x < out_w; ++x) acc[x] = acc[x] + static_cast<double>(swap_bytes(row[x])) * wk;
      } else {
        for (std::uint32_t x = 0; x < out_w; ++x) acc[x] = acc[x] + static_cast<double>(row[x]) * wk;
      }
    }
    std::uint16_t* d = out + std::size_t{y} * out_w;
    for (std::uint32_t x = 0; x < out_w; ++x) d[x] = store_word(acc[x], swap);
  }
}

CoreResult<DynamicImage> resize_u16_impl(const raster::L16Buffer& source, std::uint32_t out_w, std::uint32_t out_h,
                                         ResampleFilter filter, std::optional<std::string_view> mode,
                                         const std::optional<ResizeBox>& box) {
  const std::uint64_t out_pixels = std::uint64_t{out_w} * out_h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  const bool swap = mode && (*mode == "I;16B" || *mode == "I;16N");
  const std::uint32_t in_w = source.width();
  const std::uint32_t in_h = source.height();
  invariant(source.sample_count() >= std::size_t{in_w} * in_h, "source holds fewer samples than its size");
  const std::uint16_t* src = source.data();
  raster::Samples<std::uint16_t> out = raster::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(out_pixels));

  if (filter == ResampleFilter::Nearest) {
    if (in_w == 0 || in_h == 0) return wrap(out_w, out_h, std::move(out));
    return resize_nearest(src, in_w, in_h, out_w, out_h, box, std::move(out));
  }

  compute::SharedResizeCoefficients shared_h;
  compute::SharedResizeCoefficients shared_v;
  ResizeCoefficients own_h;
  ResizeCoefficients own_v;
  const ResizeCoefficients* horizontal = nullptr;
  const ResizeCoefficients* vertical = nullptr;
  if (box) {
    own_h = compute::precompute_coefficients_per_output(out_w, in_w, box->x0, box->x1, filter);
    own_v = compute::precompute_coefficients_per_output(out_h, in_h, box->y0, box->y1, filter);
    horizontal = &own_h;
    vertical = &own_v;
  } else {
    const compute::ResampleKernel kernel = compute::filter_kernel(filter);
    shared_h = compute::precompute_coefficients(out_w, in_w, kernel.weight, kernel.support);
    shared_v = compute::precompute_coefficients(out_h, in_h, kernel.weight, kernel.support);
    horizontal = shared_h.get();
    vertical = shared_v.get();
  }
  check_coefficient_table(*horizontal, out_w, in_w);
  check_coefficient_table(*vertical, out_h, in_h);
  std::vector<std::uint16_t> inter(std::size_t{out_w} * in_h);
  horizontal_pass(src, in_w, in_h, *horizontal, out_w, swap, inter.data());
  vertical_pass(inter.data(), out_w, out_h, *vertical, swap, out.data());
  return wrap(out_w, out_h, std::move(out));
}

}  // namespace

CoreResult<DynamicImage> resize_u16(const raster::L16Buffer& source, std::uint32_t out_w, std::uint32_t out_h,
                                    ResampleFilter filter, std::optional<std::string_view> mode,
                                    std::optional<ResizeBox> box) {
  try {
    return resize_u16_impl(source, out_w, out_h, filter, mode, box);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::ops::kvx_resize
