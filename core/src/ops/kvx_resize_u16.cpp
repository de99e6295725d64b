// The 16-bit grey resampler: separable double-precision passes over unsigned
// 16-bit words (the shared pass kernels, rows on the pool).
//
// The big-endian modes ("I;16B", and "I;16N", which this system stores the
// same way) keep their words byte-swapped in the buffer; every word read is
// swapped before use and every result swapped back, so the intermediate and
// the output stay in the source's byte order.
#include <algorithm>
#include <new>

#include "ops/kvx_resize.hpp"
#include "ops/nearest_rows.hpp"
#include "ops/resample_passes.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::kvx_resize {
namespace {

using compute::ResizeCoefficients;
using raster::DynamicImage;

DynamicImage wrap(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint16_t> words) {
  auto buffer = raster::L16Buffer::from_raw(w, h, std::move(words));
  invariant(buffer.has_value(), "16-bit resize produced a buffer of the wrong size");
  return DynamicImage(std::move(*buffer));
}

// Pixel-centre mapping; both positions advance by repeated addition. The
// words are gathered by ops/nearest_rows.
CoreResult<DynamicImage> resize_nearest(const std::uint16_t* src, std::uint32_t in_w, std::uint32_t in_h,
                                        std::uint32_t out_w, std::uint32_t out_h, const std::optional<ResizeBox>& box,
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
  std::vector<std::uint32_t> rows(out_h);
  double pos_y = origin_y + 0.5 * scale_y;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    rows[y] = pos_y >= static_cast<double>(in_h) ? in_h - 1 : support::saturate_cast<std::uint32_t>(pos_y);
    pos_y = pos_y + scale_y;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(src), std::size_t{in_w} * in_h * 2);
  auto ran = nearest::gather_packed(bytes, in_w, in_h, 2, columns, rows, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return wrap(out_w, out_h, std::move(out));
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
  if (in_w == 0 || in_h == 0) {
    return wrap(out_w, out_h, raster::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(out_pixels)));
  }
  // Every word of the output is written below.
  raster::Samples<std::uint16_t> out = raster::uninit_samples<std::uint16_t>(static_cast<std::size_t>(out_pixels));
  if (filter == ResampleFilter::Nearest) return resize_nearest(src, in_w, in_h, out_w, out_h, box, std::move(out));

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
  // Both passes through the shared kernels (ops/resample_passes.hpp): a
  // plain product and a plain addition per tap in table order, the words
  // read and written in the buffer's byte order, the intermediate rows made
  // in bands as the vertical pass reads them.
  const resample::SampleKind kind = swap ? resample::SampleKind::U16Swapped : resample::SampleKind::U16;
  const resample::PassTable ht = resample::prepare_table(*horizontal, out_w, in_w);
  const resample::PassTable vt = resample::prepare_table(*vertical, out_h, in_h);
  const resample::HorizontalJob hjob{kind,    reinterpret_cast<const std::uint8_t*>(src), std::size_t{in_w} * 2, in_w,
                                     nullptr, 0,                                          out_w,                  &ht};
  auto ran = resample::run_separable(hjob, in_h, vt, reinterpret_cast<std::uint8_t*>(out.data()),
                                     std::size_t{out_w} * 2, out_h);
  if (!ran) return std::unexpected(std::move(ran.error()));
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
