/*
 * Builds a 256-entry lookup table per band from the band's histogram and maps the image through
 * it. The table builder reduces the image to 8-bit samples, counts them under the optional mask,
 * and derives a low and a high bin from the cutoff; values between these spread linearly over 0 to
 * 255. The executor refuses or short-circuits special inputs first, then builds the table and
 * applies it to the same 8-bit pixels that were measured.
 */
#include "compute/pool_cpu/ops/autocontrast.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "image/image.hpp"
#include "ops/analysis_scan.hpp"
#include "ops/histogram.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// The 8-bit form of the same channel count: the image itself when it is
// 8-bit already.
DynamicImage to_8bit_same_bands(const DynamicImage& image) {
  switch (image.channels()) {
    case 1: return image.to_luma8();
    case 2: return image.to_luma_alpha8();
    case 3: return image.to_rgb8();
    default: return image.to_rgba8();
  }
}

// The mask's grey samples laid over the image: one byte per image pixel, 0
// wherever the mask does not reach.
std::vector<std::uint8_t> mask_over(const raster::L8Buffer& mask, std::uint32_t w, std::uint32_t h) {
  // Starts at zero so that pixels beyond a smaller mask stay uncounted; a larger mask is cropped.
  // A 3 × 2 mask on a 4 × 4 image fills the first three bytes of rows 0 and 1.
  std::vector<std::uint8_t> m(std::size_t{w} * h, 0);
  const std::uint32_t cw = std::min(w, mask.width());
  const std::uint32_t ch = std::min(h, mask.height());
  for (std::uint32_t y = 0; y < ch; ++y) {
    std::copy_n(mask.data() + std::size_t{y} * mask.width(), cw, m.data() + std::size_t{y} * w);
  }
  return m;
}

// Truncated toward zero into 0..2^64 - 1 (a negative or NaN value gives 0).
std::uint64_t rank_of(double v) { return support::saturate_cast<std::uint64_t>(v); }

// The stretch of one band from its counts.
void stretch_band(const std::uint64_t* h, std::uint64_t count, double cutoff, std::uint8_t* out) {
  // The identity table is written first because both early returns below leave it as the result.
  for (int i = 0; i < 256; ++i) out[i] = static_cast<std::uint8_t>(i);
  if (count == 0) return;
  const double n = static_cast<double>(count);
  const std::uint64_t low_rank = rank_of(n * cutoff / 100.0);
  // Ranks count from 0 in sorted order: 200 samples at cutoff 10 give ranks 20 and 180. At cutoff
  // 0 the formula yields count itself, which no cumulative sum exceeds, so the clamp to count - 1
  // is what finds the highest used bin.
  const std::uint64_t high_rank = std::min(count - 1, rank_of((100.0 - cutoff) * n / 100.0));
  // Walks the bins until the running total passes the rank, which is the bin holding the sample of
  // that rank.
  auto first_above = [&](std::uint64_t rank, int none) {
    std::uint64_t cumulative = 0;
    for (int i = 0; i < 256; ++i) {
      cumulative += h[i];
      if (cumulative > rank) return i;
    }
    return none;
  };
  const int lo = first_above(low_rank, 0);
  const int hi = first_above(high_rank, 255);
  // A band with a single value, or a cutoff of 50 or more, leaves no range to stretch and keeps
  // the identity; this also guards the division by hi - lo.
  if (lo >= hi) return;
  const double scale = 255.0 / static_cast<double>(hi - lo);
  const double offset = static_cast<double>(lo) * scale;
  for (int i = 0; i < 256; ++i) {
    // With lo = 50 and hi = 101 the scale is 5 and the offset 250, so 60 maps to 50, 40 clamps to
    // 0 and 120 clamps to 255. Fractions are cut off, not rounded.
    const double x = static_cast<double>(i) * scale - offset;
    out[i] = x < 0.0 ? 0 : (x > 255.0 ? 255 : static_cast<std::uint8_t>(x));
  }
}

}  // namespace

CoreResult<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& image, double cutoff,
                                                       const image::CoreImage* mask) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::size_t bands = image.channels();
  auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(bands));
  if (!dims) return std::unexpected(std::move(dims.error()));
  // Recurses once at most, since the converted image is 8-bit. The size check comes first, so an
  // oversized image is refused before it is converted.
  if (!is_8bit(image.tag())) return autocontrast_lut(to_8bit_same_bands(image), cutoff, mask);

  std::vector<std::uint8_t> mask_bytes;
  if (mask != nullptr) {
    auto pixels = materialize_pixel_buffer(*mask);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    raster::L8Buffer grey = pixels->to_luma8();
    if (grey.width() == w && grey.height() == h) {
      auto s = grey.samples();
      mask_bytes.assign(s.begin(), s.end());
    } else {
      mask_bytes = mask_over(grey, w, h);
    }
  }
  const std::size_t n = static_cast<std::size_t>(dims->pixels);
  const std::span<const std::uint8_t> samples = image.as_bytes();

  std::vector<std::uint8_t> table(256 * bands);
  if (bands == 1 && mask == nullptr && cutoff == 0.0) {
    // The first and last non-empty bins are the extreme samples.
    const ops::ByteRange r = ops::byte_range(samples.first(n));
    std::array<std::uint64_t, 256> counts{};
    counts[r.lo] = 1;
    // Adding rather than assigning matters for a flat image: when lo equals hi the bin must hold 2
    // to match the count passed below. With 1, the high rank would never be reached and hi would
    // fall back to 255.
    counts[r.hi] += 1;
    // Two counted samples at lo and hi give the same lo and hi at cutoff 0.
    stretch_band(counts.data(), 2, 0.0, table.data());
    return table;
  }
  std::vector<std::uint64_t> counts(256 * bands, 0);
  if (mask != nullptr) {
    ops::analysis::count_bands_parallel(samples, n, bands, mask_bytes, counts);
  } else {
    ops::analysis::count_bands_parallel(samples, n, bands, {}, counts);
  }
  std::uint64_t counted = 0;
  // Band 0 alone gives the total, because a counted pixel adds one sample to every band. The pixel
  // count n would be too large under a mask, and a mask of zeros gives 0 and so identity tables.
  for (std::size_t v = 0; v < 256; ++v) counted += counts[v];
  for (std::size_t b = 0; b < bands; ++b) stretch_band(counts.data() + 256 * b, counted, cutoff, table.data() + 256 * b);
  return table;
}

ExecutorResult op_imageops_autocontrast(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (mode && (*mode == "LA" || *mode == "RGBA")) {
    return std::unexpected(CoreError::OsError("not supported for mode " + std::string(*mode)));
  }
  if (auto e = check_kind(op, ImageOpKind::Autocontrast)) return std::unexpected(std::move(*e));
  const auto& rec = *op.get_if<ImageOp::Autocontrast>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Has to come before autocontrast_lut, which reports a zero side as an error.
  if (w == 0 || h == 0) return image.clone();
  if (pixel_count(w, h) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(w, h)));

  // 16-bit and float samples are stretched in their 8-bit form: their raw
  // bytes are no 8-bit samples.
  std::optional<DynamicImage> converted;
  // Converting here lets the table be measured and applied on the same pixels, and spares
  // autocontrast_lut a conversion of its own.
  if (!is_8bit(image.tag())) converted = to_8bit_same_bands(image);
  const DynamicImage& work = converted ? *converted : image;

  auto table = autocontrast_lut(work, rec.cutoff, rec.mask.get());
  if (!table) return std::unexpected(std::move(table.error()));
  auto mapped = map_image_tables(work, prepare_lut_tables(*table, work.channels()));
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::move(mapped->image);
}

}  // namespace mavrel::compute::pool_cpu
