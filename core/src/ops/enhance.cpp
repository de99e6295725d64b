/*
 * Builds the grey images and lookup tables that contrast and colour enhancement blend against. For
 * contrast, the mean grey of the picture becomes one flat pixel, computed from the stored bytes
 * or, where storage and mode do not match, through a conversion to "L"; that pixel is spread over
 * an image or turned into a table per band. For colour, pixels are replaced by their own grey in
 * the mode of the source. The contrast image takes its alpha from the source, never from the mean.
 * No function keeps state between calls.
 */
#include "ops/enhance.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "image/bands.hpp"
#include "image/load.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "support/pool.hpp"

namespace mavrel::ops {
namespace {

using image::CoreImage;
using raster::DynamicTag;

// How a pixel yields its grey: the first byte as it stands, the weighted sum of three colour
// bytes, or that same sum after the inks have been combined with K.
enum class GreyRule { Sample, Luma, CmykLuma };

// How the bytes of one pixel are read. alpha is the byte offset of the alpha band within the
// pixel, and cmyk asks for a flat pixel expressed in K instead of in three equal colours.
struct Layout {
  std::size_t bpp;
  std::optional<std::size_t> alpha;
  GreyRule grey;
  bool cmyk = false;
};

// The storage tag alone does not settle the meaning, since "RGBA", "RGBX" and "CMYK" share
// four-byte storage. A given mode must match its storage; without a mode, each tag stands for its
// plain mode, so ImageRgba8 is read as "RGBA".
std::optional<Layout> degenerate_layout(DynamicTag tag, std::optional<std::string_view> mode) {
  const auto is = [&](std::string_view name) { return !mode || *mode == name; };
  switch (tag) {
    case DynamicTag::ImageLuma8:
      if (is("L")) return Layout{1, std::nullopt, GreyRule::Sample};
      break;
    case DynamicTag::ImageLumaA8:
      if (is("LA")) return Layout{2, 1, GreyRule::Sample};
      break;
    case DynamicTag::ImageRgb8:
      if (is("RGB")) return Layout{3, std::nullopt, GreyRule::Luma};
      break;
    case DynamicTag::ImageRgba8:
      if (is("RGBA")) return Layout{4, 3, GreyRule::Luma};
      // Reading *mode is valid here: an absent mode has already matched "RGBA" on the line above.
      if (*mode == "RGBX") return Layout{4, std::nullopt, GreyRule::Luma};
      if (*mode == "CMYK") return Layout{4, std::nullopt, GreyRule::CmykLuma, true};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The grey sum of pixels [begin, end).
std::uint64_t grey_sum_range(std::span<const std::uint8_t> s, std::size_t bpp, GreyRule rule, std::size_t begin,
                             std::size_t end) {
  std::uint64_t sum = 0;
  switch (rule) {
    case GreyRule::Sample:
      // Stepping by bpp skips the alpha byte of "LA" pixels.
      for (std::size_t i = begin; i < end; ++i) sum += s[i * bpp];
      break;
    case GreyRule::Luma:
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t* p = s.data() + i * bpp;
        sum += raster::grey_y8(p[0], p[1], p[2]);
      }
      break;
    case GreyRule::CmykLuma:
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t* p = s.data() + i * bpp;
        // K is combined with each ink before weighting, because the luma weights apply to RGB
        // values and not to ink amounts.
        sum += raster::grey_y8(convert::cmyk_ink_to_rgb(p[0], p[3]), convert::cmyk_ink_to_rgb(p[1], p[3]),
                               convert::cmyk_ink_to_rgb(p[2], p[3]));
      }
      break;
  }
  return sum;
}

// Pixels per piece of a parallel grey sum.
constexpr std::size_t GREY_SUM_PIECE = 65'536;

// The grey sum of the first n pixels: from the parallel threshold on, in
// pieces over the pool (integer sums: the same total in any order).
std::uint64_t grey_sum(std::span<const std::uint8_t> s, std::size_t bpp, GreyRule rule, std::size_t n) {
  if (n < support::PARALLEL_MIN_PIXELS) return grey_sum_range(s, bpp, rule, 0, n);
  // Rounds up so that a partial last piece is counted: 150,000 pixels make 3 pieces, the last
  // running from 131,072 to 150,000.
  const std::size_t pieces = (n + GREY_SUM_PIECE - 1) / GREY_SUM_PIECE;
  std::vector<std::uint64_t> sums(pieces, 0);
  const bool ran = support::run_pieces_isolated(pieces, [&](std::size_t k) {
    const std::size_t begin = k * GREY_SUM_PIECE;
    // Each piece writes its own slot, so no lock is needed; std::min stops the last piece at n.
    sums[k] = grey_sum_range(s, bpp, rule, begin, std::min(n, begin + GREY_SUM_PIECE));
  });
  // When the pool reports failure the slots may be incomplete, so they are dropped and the whole
  // sum is computed again on this thread.
  if (!ran) return grey_sum_range(s, bpp, rule, 0, n);
  std::uint64_t sum = 0;
  for (std::uint64_t v : sums) sum += v;
  return sum;
}

// Adds one half before the conversion to a byte, so a sum of 255 over 2 pixels, 127.5, gives 128.
// An empty image has no mean and yields 0, which also avoids a division by zero.
std::uint8_t rounded_mean(std::uint64_t sum, std::uint64_t n) {
  if (n == 0) return 0;
  return enhance_to_byte(static_cast<double>(sum) / static_cast<double>(n) + 0.5);
}

// The fill (m, m, m, 255) packed first band lowest.
std::uint32_t grey_fill(std::uint8_t m) {
  // Widening to 32 bits comes before the shifts. A mean of 0x40 gives 0xFF404040.
  return std::uint32_t{m} | std::uint32_t{m} << 8 | std::uint32_t{m} << 16 | 0xFF000000u;
}

// Shared by the contrast and colour paths, so that both refuse "RGBa" with the same words.
CoreError rgba_premultiplied_refused() { return CoreError::ValueError("conversion from L to RGBa not supported"); }

// The native path of contrast_degenerate_image; none when the pixels have
// no degenerate pixel in this mode.
CoreResult<std::optional<CoreImage>> native_contrast_degenerate(const CoreImage& image, const std::string& mode) {
  auto pixels = image.pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const raster::DynamicImage& px = **pixels;
  const auto d = contrast_degenerate_pixel(px, mode);
  // An empty result is not an error: it sends the caller on to the route through "L".
  if (!d) return std::optional<CoreImage>();
  const std::span<const std::uint8_t> src = px.as_bytes();
  raster::Samples<std::uint8_t> buf = raster::uninit_samples<std::uint8_t>(src.size());
  // The buffer starts uninitialised, so it is filled completely first. One value serves all the
  // colour bands because they are equal in the flat pixel: the mean, or 0 for the inks of "CMYK".
  // The fourth or alpha byte is corrected afterwards.
  std::fill(buf.begin(), buf.end(), d->pixel[0]);
  const std::size_t bpp = d->bytes_per_pixel;
  if (d->alpha_band) {
    // Copies the source alpha byte by byte. For "RGBA" that means offsets 3, 7, 11 and so on.
    for (std::size_t i = *d->alpha_band; i < src.size(); i += bpp) buf[i] = src[i];
  } else if (bpp == 4) {
    // Four bytes without alpha are "RGBX" or "CMYK" here: the last byte becomes 255 for the former
    // and the K value for the latter.
    for (std::size_t i = 3; i < buf.size(); i += 4) buf[i] = d->pixel[3];
  }
  // An empty image has an empty degenerate image.
  auto out = raster::raw_bytes_to_image(px.width(), px.height(), std::move(buf), bpp, true);
  if (!out) return std::unexpected(std::move(out.error()));
  std::optional<std::string> override;
  // The mode has to travel with the buffer, since four-byte storage by itself would not tell these
  // two from "RGBA".
  if (mode == "RGBX" || mode == "CMYK") override = mode;
  return std::optional<CoreImage>(convert::image_from_buffer(std::move(*out), std::move(override)));
}

// The index of the first band named "A".
CoreResult<std::optional<std::uint32_t>> alpha_band_index(const CoreImage& image) {
  auto bands = image::getbands(image);
  if (!bands) return std::unexpected(std::move(bands.error()));
  for (std::size_t i = 0; i < bands->size(); ++i) {
    if ((*bands)[i] == "A") return std::optional<std::uint32_t>(static_cast<std::uint32_t>(i));
  }
  return std::optional<std::uint32_t>();
}

}  // namespace

// Reduces the whole picture to one flat pixel in its own byte layout, which enhance_blend_lut and
// the native image path both build on. Gives none when tag and mode do not match; a picture
// without pixels gets a mean of 0.
std::optional<DegeneratePixel> contrast_degenerate_pixel(const raster::DynamicImage& image,
                                                         std::optional<std::string_view> mode) {
  const auto layout = degenerate_layout(image.tag(), mode);
  if (!layout) return std::nullopt;
  const std::span<const std::uint8_t> s = image.as_bytes();
  const std::size_t n = s.size() / layout->bpp;
  const std::uint8_t m = rounded_mean(grey_sum(s, layout->bpp, layout->grey, n), n);
  DegeneratePixel d;
  d.alpha_band = layout->alpha;
  d.bytes_per_pixel = layout->bpp;
  d.mean = m;
  // For "CMYK" the grey is carried by K alone: a mean of 200 gives (0, 0, 0, 55). Elsewhere the
  // fourth byte is 255, and bytes past bytes_per_pixel go unused.
  d.pixel = layout->cmyk ? std::array<std::uint8_t, 4>{0, 0, 0, static_cast<std::uint8_t>(255 - m)}
                         : std::array<std::uint8_t, 4>{m, m, m, 255};
  return d;
}

// One 256-entry row per byte of a pixel, so the result for value v in band b is at b * 256 + v;
// four bands make 1,024 entries. A blend then costs one lookup per byte.
std::vector<std::uint8_t> enhance_blend_lut(const DegeneratePixel& degenerate, double factor) {
  const auto f = static_cast<float>(factor);
  std::vector<std::uint8_t> table(degenerate.bytes_per_pixel * 256);
  for (std::size_t b = 0; b < degenerate.bytes_per_pixel; ++b) {
    const auto p = static_cast<float>(degenerate.pixel[b]);
    for (unsigned v = 0; v < 256; ++v) {
      // Computes p + f * (v - p) with a single rounding. With p = 100 and v = 120, factor 0 gives
      // 100, 1 gives 120 and 2 gives 140. The alpha row maps each value to itself, and an empty
      // alpha_band equals no b, so then every row is blended.
      table[b * 256 + v] = degenerate.alpha_band == b
                               ? static_cast<std::uint8_t>(v)
                               : enhance_to_byte(std::fma(f, static_cast<float>(v) - p, p));
    }
  }
  return table;
}

// Tries the direct path over the stored bytes for the six modes it knows, then falls back to
// measuring an "L" conversion, making a flat image of that grey and bringing it to the source's
// mode. Both routes end in an image of the source's size.
CoreResult<CoreImage> contrast_degenerate_image(const CoreImage& image) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "L" || *mode == "LA" || *mode == "RGB" || *mode == "RGBA" || *mode == "RGBX" || *mode == "CMYK") {
    auto native = native_contrast_degenerate(image, *mode);
    if (!native) return std::unexpected(std::move(native.error()));
    if (*native) return std::move(**native);
  }
  auto grey = convert::convert_image(image, "L", std::nullopt, std::nullopt);
  if (!grey) return std::unexpected(std::move(grey.error()));
  auto grey_pixels = grey->pixels();
  if (!grey_pixels) return std::unexpected(std::move(grey_pixels.error()));
  const std::span<const std::uint8_t> g = (*grey_pixels)->as_bytes();
  std::uint64_t sum = 0;
  for (std::uint8_t v : g) sum += v;
  const std::uint8_t m = rounded_mean(sum, g.size());
  const std::uint32_t w = (*grey_pixels)->width();
  const std::uint32_t h = (*grey_pixels)->height();
  auto degenerate = CoreImage::create("L", w, h, grey_fill(m));
  if (!degenerate) return std::unexpected(std::move(degenerate.error()));
  // "RGBX" is created directly from the packed fill, whose top byte sets the fourth band to 255,
  // instead of being converted from "L".
  if (*mode == "RGBX") {
    degenerate = CoreImage::create("RGBX", w, h, grey_fill(m));
    if (!degenerate) return std::unexpected(std::move(degenerate.error()));
  } else if (*mode == "RGBa") {
    // The refusal comes after the conversion to "L" and the reading of its pixels, so errors from
    // those steps are reported first.
    return std::unexpected(rgba_premultiplied_refused());
  } else if (*mode != "L") {
    // Converting the flat grey lets the ordinary mode conversion decide how this grey is written
    // in the target mode.
    degenerate = convert::convert_image(*degenerate, *mode, std::nullopt, std::nullopt);
    if (!degenerate) return std::unexpected(std::move(degenerate.error()));
  }
  // The band named "A" carries alpha, except in "LAB", where it is the a axis
  // of the colour (and "LAB" takes no alpha band).
  auto alpha_index = alpha_band_index(image);
  if (!alpha_index) return std::unexpected(std::move(alpha_index.error()));
  if (*alpha_index && *mode != "LAB") {
    auto alpha = image::extract_band(image, **alpha_index);
    if (!alpha) return std::unexpected(std::move(alpha.error()));
    // Alpha goes in only after the mode conversion, so the source's band is stored as it is and
    // does not pass through that conversion.
    if (auto put = image::putalpha(*degenerate, *alpha); !put) return std::unexpected(std::move(put.error()));
  }
  if (auto loaded = image::load_in_place(*degenerate); !loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*degenerate);
}

// Removes colour by going to grey and back to the source's mode, with "LA" as the halfway form
// when there is a band named "A", so that it is not lost on the way. Images already in the halfway
// mode are returned as a clone.
CoreResult<CoreImage> color_degenerate_image(const CoreImage& image) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto alpha_index = alpha_band_index(image);
  if (!alpha_index) return std::unexpected(std::move(alpha_index.error()));
  const std::string target = *alpha_index ? "LA" : "L";
  if (*mode == target) return image.clone();
  if (*mode == "RGBA") {
    // "RGBA" skips the round trip: a saturation of 0 is applied as an operation and then loaded,
    // so the caller does not receive pending work.
    CoreImage grey = image.apply_op(compute::ImageOp(compute::ImageOp::ColorSaturation{0.0}));
    if (auto loaded = image::load_in_place(grey); !loaded) return std::unexpected(std::move(loaded.error()));
    return grey;
  }
  auto converted = convert::convert_image(image, target, std::nullopt, std::nullopt);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Placed after the conversion, so a failure to convert takes precedence over this refusal.
  if (*mode == "RGBa") return std::unexpected(rgba_premultiplied_refused());
  if (*mode == "RGBX") {
    auto pixels = converted->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // "RGBX" has no band named "A", so the halfway form is "L" with one byte per pixel, which is
    // what grey_to_rgbx_bytes expects.
    auto rgbx = raster::raw_bytes_to_image((*pixels)->width(), (*pixels)->height(),
                                           grey_to_rgbx_bytes((*pixels)->as_bytes()), 4, true);
    if (!rgbx) return std::unexpected(std::move(rgbx.error()));
    return convert::image_from_buffer(std::move(*rgbx), std::string("RGBX"));
  }
  auto back = convert::convert_image(*converted, *mode, std::nullopt, std::nullopt);
  if (!back) return std::unexpected(std::move(back.error()));
  if (auto loaded = image::load_in_place(*back); !loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*back);
}

// The filter flag changes the wording for "P" alone; "PA" and "1" are refused with the same
// message either way. Modes not listed here pass.
CoreResult<void> check_enhance_mode(const CoreImage& image, bool filter) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "PA" || *mode == "1") return std::unexpected(CoreError::ValueError("image has wrong mode"));
  if (*mode == "P") {
    return std::unexpected(CoreError::ValueError(filter ? "cannot filter palette images" : "image has wrong mode"));
  }
  return {};
}

// The output is uninitialised at first, and the loop writes all four bytes of each pixel: a grey
// of 90 becomes (90, 90, 90, 255). Empty input gives an empty buffer.
raster::Samples<std::uint8_t> grey_to_rgbx_bytes(std::span<const std::uint8_t> grey) {
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(grey.size() * 4);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = grey[i];
    out[4 * i + 3] = 255;
  }
  return out;
}

}  // namespace mavrel::ops
