/*
 * Converts single images between modes: weighted grey, expansion to RGB, plain RGB to CMYK, and
 * the alpha table of a palette image. The grey conversions dispatch on the storage type and hand
 * rows to the layout-row kernel picked at run time, while the others are simple scalar loops.
 * Loops are bounded by the smaller of source and output, and outputs that might not be filled
 * start zeroed, so a short source leaves zeros rather than undefined bytes.
 */
#include "ops/convert/per_mode.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "compute/telemetry.hpp"
#include "image/modes/mode_family.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/layout_rows.hpp"
#include "ops/convert/helpers.hpp"
#include "support/checked.hpp"
#include "support/error.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::convert {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using raster::L8Buffer;
using raster::La8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

// The grey of `pixels` pixels of the source layout through the layout rows,
// in rows under the row-loop rule (the output row spans say how many pixels
// each row has).
CoreResult<GreyRows> rows_grey(PixelSource source, const std::uint8_t* src, std::uint64_t pixels,
                               std::uint32_t width, std::uint32_t height, std::uint32_t c) {
  // The rows write every pixel unless the source is short; then the rest stays 0.
  L8Buffer out = pixels == std::uint64_t{width} * height ? L8Buffer::uninit(width, height)
                                                          : L8Buffer::zeroed(width, height);
  // Only the covered pixels are handed to the row loop, so no row reads past a short source. The
  // callers keep pixels at or below width × height, which first() requires.
  auto target = out.as_bytes_mut().first(static_cast<std::size_t>(pixels));
  const LayoutJob job{.source = source, .target = PixelTarget::L, .round = c};
  // Picked once, so the rows all run the same twin and the tier returned with the result describes
  // the whole image.
  const auto kernel = layout_row_twins().pick();
  const std::size_t stride = layout_bytes(source);
  auto done = from_pool(support::for_each_row(target, width, height, 1, [&](std::size_t y, std::span<std::uint8_t> row) {
    // The source offset depends only on y, so rows can run in any order. For RGB of width 10, row
    // 2 starts at byte 2 × 10 × 3 = 60. The length comes from the output row, which may be shorter
    // at the end.
    kernel.fn(job, src + y * std::size_t{width} * stride, row.data(), row.size());
  }));
  if (!done) return std::unexpected(std::move(done.error()));
  return GreyRows{std::move(out), kernel.tier};
}

// The weighted grey of `pixels` colour pixels, its output counted as one host
// buffer.
CoreResult<GreyRows> weighted_grey(PixelSource source, const std::uint8_t* src, std::uint64_t pixels,
                                   std::uint32_t width, std::uint32_t height, std::uint32_t c) {
  // Counts the full output size, even when the source covers only part of it. LA sources call
  // rows_grey directly and are not counted.
  compute::record_host_buffer(std::uint64_t{width} * height);
  return rows_grey(source, src, pixels, width, height, c);
}

// The first byte of each `stride`-byte pixel, or the mismatch error when the
// storage holds fewer pixels than the image.
CoreResult<L8Buffer> first_bytes(std::span<const std::uint8_t> samples, std::size_t stride, std::uint32_t width,
                                 std::uint32_t height) {
  const std::uint64_t n = std::uint64_t{width} * height;
  if (samples.size() / stride < n) return std::unexpected(CoreError::InternalError("kvx_grayscale buffer mismatch"));
  L8Buffer out = L8Buffer::zeroed(width, height);
  std::uint8_t* o = out.data();
  for (std::uint64_t i = 0; i < n; ++i) o[i] = samples[i * stride];
  return out;
}

// A chroma contribution in fixed point with 6 fractional bits; the reader shifts it right by 6.
// For k = 1.402 and c = 255 the product is 11395.456, the entry 11395, and the shift gives 178.
// Below the centre the shift rounds down: c = 0 gives -11484, which becomes -180.
constexpr std::int32_t chroma_entry(double k, int c) {
  return static_cast<std::int32_t>(k * 64.0 * static_cast<double>(c - 128) + 0.5);  // truncates toward zero
}

// Chroma 128 gives 0 in each table, so neutral pixels come out as (y, y, y).
constexpr YcbcrToRgbTables build_ycbcr_to_rgb() {
  YcbcrToRgbTables t;
  for (int c = 0; c < 256; ++c) {
    const auto i = static_cast<std::size_t>(c);
    t.r_cr[i] = chroma_entry(1.402, c);
    t.g_cb[i] = chroma_entry(-0.34414, c);
    t.g_cr[i] = chroma_entry(-0.71414, c);
    t.b_cb[i] = chroma_entry(1.772, c);
  }
  return t;
}
constexpr YcbcrToRgbTables YCBCR_TO_RGB = build_ycbcr_to_rgb();


Rgb8Buffer ycbcr_to_rgb(const DynamicImage& image) {
  std::optional<Rgb8Buffer> copy;
  const Rgb8Buffer* src = image.get_if<Rgb8Buffer>();
  if (src == nullptr) src = &copy.emplace(image.to_rgb8());
  // Uninitialised memory is allowed only when the source has a byte for each output byte;
  // otherwise the tail has to be zero.
  Rgb8Buffer out = src->sample_count() >= std::size_t{image.width()} * image.height() * 3
                       ? Rgb8Buffer::uninit(image.width(), image.height())
                       : Rgb8Buffer::zeroed(image.width(), image.height());
  const YcbcrToRgbTables& t = YCBCR_TO_RGB;
  const std::uint8_t* s = src->data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(src->sample_count(), out.sample_count()) / 3;
  for (std::size_t i = 0; i < n; ++i, s += 3, o += 3) {
    const std::int32_t y = s[0];
    o[0] = support::saturate_cast<std::uint8_t>(y + (t.r_cr[s[2]] >> 6));
    // The two green terms are added before the single shift, so their fractions are not lost
    // separately. With both chromas at 127 the entries are 22 and 46: together 68 >> 6 = 1, while
    // shifting each alone would give 0.
    o[1] = support::saturate_cast<std::uint8_t>(y + ((t.g_cb[s[1]] + t.g_cr[s[2]]) >> 6));
    o[2] = support::saturate_cast<std::uint8_t>(y + (t.b_cb[s[1]] >> 6));
  }
  return out;
}

// Pixels without a complete palette entry stay black, as does the whole image when there is no
// palette. With a 30-byte palette, index 9 reads bytes 27 to 29, while index 10 would start at 30
// and is skipped.
Rgb8Buffer palette_to_rgb(const DynamicImage& image, const std::optional<image::Bytes>& palette) {
  const L8Buffer indices = image.to_luma8();
  Rgb8Buffer out = Rgb8Buffer::zeroed(image.width(), image.height());
  if (!palette) return out;
  const std::uint8_t* pal = palette->data();
  const std::size_t len = palette->size();
  const std::uint8_t* s = indices.data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(indices.sample_count(), out.sample_count() / 3);
  for (std::size_t i = 0; i < n; ++i, o += 3) {
    const std::size_t at = std::size_t{s[i]} * 3;
    if (at + 2 < len) {
      o[0] = pal[at];
      o[1] = pal[at + 1];
      o[2] = pal[at + 2];
    }
  }
  return out;
}

}  // namespace

CoreResult<L8Buffer> kvx_grayscale(const DynamicImage& image, bool rounding) {
  auto rows = kvx_grayscale_rows(image, rounding);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(rows->grey);
}

CoreResult<GreyRows> kvx_grayscale_rows(const DynamicImage& image, bool rounding) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t n = std::uint64_t{w} * h;
  // Tested before any output is allocated.
  if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
  // Half of 65536, added before the weighted sum is shifted right by 16. Pixel (0, 1, 0) sums to
  // 38470, which gives 0 without it and 71238 >> 16 = 1 with it.
  const std::uint32_t c = rounding ? 32768u : 0u;
  switch (image.tag()) {
    case DynamicTag::ImageLuma8: {
      auto copy = first_bytes(image.get_if<L8Buffer>()->samples(), 1, w, h);
      if (!copy) return std::unexpected(std::move(copy.error()));
      // No kernel ran for this plain copy, so there is no tier to report.
      return GreyRows{std::move(*copy), std::nullopt};
    }
    case DynamicTag::ImageLumaA8: {
      const La8Buffer& la = *image.get_if<La8Buffer>();
      // A short grey-alpha buffer is an error, as for plain grey, whereas the colour cases below
      // convert what is there and leave the rest 0.
      if (la.sample_count() / 2 < n) return std::unexpected(CoreError::InternalError("kvx_grayscale buffer mismatch"));
      return rows_grey(PixelSource::La, la.data(), n, w, h, c);
    }
    case DynamicTag::ImageRgb8: {
      const Rgb8Buffer& rgb = *image.get_if<Rgb8Buffer>();
      return weighted_grey(PixelSource::Rgb, rgb.data(), std::min<std::uint64_t>(n, rgb.sample_count() / 3), w, h, c);
    }
    case DynamicTag::ImageRgba8: {
      const Rgba8Buffer& rgba = *image.get_if<Rgba8Buffer>();
      return weighted_grey(PixelSource::Rgba, rgba.data(), std::min<std::uint64_t>(n, rgba.sample_count() / 4), w, h,
                           c);
    }
    // Other storage types go through an RGB copy, which lives until the rows are done.
    default: {
      const Rgb8Buffer rgb = image.to_rgb8();
      return weighted_grey(PixelSource::Rgb, rgb.data(), std::min<std::uint64_t>(n, rgb.sample_count() / 3), w, h, c);
    }
  }
}

// Uses the rounding form of the grey and pairs each value with alpha 255; any alpha of the source
// is dropped.
CoreResult<La8Buffer> grayscale_opaque_la8(const DynamicImage& image) {
  auto grey = kvx_grayscale(image, true);
  if (!grey) return std::unexpected(std::move(grey.error()));
  La8Buffer out = La8Buffer::zeroed(image.width(), image.height());
  const std::uint8_t* g = grey->data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(grey->sample_count(), out.sample_count() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    o[2 * i] = g[i];
    o[2 * i + 1] = 255;
  }
  return out;
}

// Returns nothing for a mode that needs no special expansion, which leaves the choice of a plain
// RGB conversion to the caller. The palette is used only by the palette modes.
std::optional<DynamicImage> expand_to_rgb8(std::string_view mode, const DynamicImage& image,
                                           const std::optional<image::Bytes>& palette) {
  if (image::is_palette_mode(mode)) return DynamicImage(palette_to_rgb(image, palette));
  if (mode == "YCbCr") return DynamicImage(ycbcr_to_rgb(image));
  if (mode == "HSV") return DynamicImage(hsv_to_rgb_image(image));
  if (mode == "CMYK") return cmyk_to_rgb(image);
  if (mode == "F") return float_to_rgb(image);
  if (mode == "I") return int_to_rgb(image);
  return std::nullopt;
}

const YcbcrToRgbTables& ycbcr_to_rgb_tables() { return YCBCR_TO_RGB; }

Rgba8Buffer rgb_to_cmyk(const Rgb8Buffer& rgb) {
  Rgba8Buffer out = Rgba8Buffer::zeroed(rgb.width(), rgb.height());
  const std::uint8_t* s = rgb.data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(rgb.sample_count() / 3, out.sample_count() / 4);
  // Independent bytes: the compiler turns this into 16-pixel vector steps.
  for (std::size_t i = 0; i < n; ++i) {
    // Each ink is the complement of its channel and black stays 0, so no grey is moved into K:
    // (255, 0, 10) becomes (0, 255, 245, 0).
    o[4 * i] = static_cast<std::uint8_t>(255u - s[3 * i]);
    o[4 * i + 1] = static_cast<std::uint8_t>(255u - s[3 * i + 1]);
    o[4 * i + 2] = static_cast<std::uint8_t>(255u - s[3 * i + 2]);
    o[4 * i + 3] = 0;
  }
  return out;
}

// Takes the first byte of each RGB pixel unweighted; storage of another type is converted to RGB
// first.
L8Buffer first_band_to_l8(const DynamicImage& image) {
  std::optional<Rgb8Buffer> copy;
  const Rgb8Buffer* src = image.get_if<Rgb8Buffer>();
  if (src == nullptr) src = &copy.emplace(image.to_rgb8());
  L8Buffer out = L8Buffer::zeroed(image.width(), image.height());
  const std::uint8_t* s = src->data();
  std::uint8_t* o = out.data();
  const std::size_t n = std::min(src->sample_count() / 3, out.sample_count());
  for (std::size_t i = 0; i < n; ++i) o[i] = s[3 * i];
  return out;
}

// Sources are tried in order: a single transparent index, then a table of alphas, then the
// palette's own alpha if it is not empty. A single index becomes a full table, so index 3 gives
// 256 entries of 255 with a 0 at position 3, and callers handle one form only.
std::optional<image::Bytes> palette_alpha_table(const image::CoreImage& image) {
  SingleTransparency t = single_transparent_index(image);
  if (const auto* index = std::get_if<std::uint8_t>(&t)) {
    image::Bytes table(256, 255);
    table[*index] = 0;
    return table;
  }
  if (auto* table = std::get_if<image::Bytes>(&t)) return std::move(*table);
  auto alpha = image.palette_alpha();
  if (alpha && !alpha->empty()) return alpha;
  return std::nullopt;
}

}  // namespace mavrel::ops::convert
