#include "ops/convert/bilevel.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "image/modes/mode_family.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/per_mode.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::convert {

namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::L8Buffer;

using image::is_palette_mode;

// The expansion modes other than "CMYK" (which has its own grey rule): their
// stored bytes are turned into RGB before the grey is taken.
bool expands_through_rgb(std::string_view mode) { return mode != "CMYK" && needs_rgb_expansion(mode); }

// The grey plane the threshold and the second diffusion source read.
CoreResult<L8Buffer> grey_plane(const CoreImage& source, std::string_view mode, const DynamicImage& pixels) {
  if (mode == "CMYK") return cmyk_to_luma(pixels);
  if (expands_through_rgb(mode)) {
    std::optional<DynamicImage> rgb = expand_to_rgb8(mode, pixels, image_palette_bytes(source));
    if (!rgb) rgb = DynamicImage(pixels.to_rgb8());
    return kvx_grayscale(*rgb, false);
  }
  return kvx_grayscale(pixels, false);
}

L8Buffer threshold(const L8Buffer& grey, std::uint32_t width, std::uint32_t height) {
  L8Buffer out = new_luma8_buffer(width, height);
  PixelWalker<std::uint8_t, const std::uint8_t> walker(PixelCursor<std::uint8_t>::over(out),
                                                      PixelCursor<const std::uint8_t>::over(grey));
  while (auto px = luma_pixel_pair_next(walker)) {
    auto [o, g] = *px;
    o[0] = g[0] >= 128 ? 255 : 0;
  }
  return out;
}

// Floyd–Steinberg error diffusion in one left-to-right pass per row.
//
// `error` holds, for the row being written, the weighted errors of the row
// above: before pixel x is visited, error[x + 1] is 3 e(x + 1) + 5 e(x) +
// e(x − 1) of the previous row (the 3/16, 5/16 and 1/16 shares that land on
// the pixel below-left, below and below-right of their source), and the
// running `right` adds the 7/16 share of the pixel just to the left. While
// the row is written, error[x] is overwritten with the shares for the next
// row; index x + 1 is read before it is overwritten.
template <class Lum>
L8Buffer diffuse(std::uint32_t width, std::uint32_t height, Lum&& lum) {
  L8Buffer out = new_luma8_buffer(width, height);
  std::vector<std::int32_t> error(std::size_t{width} + 1, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::int32_t right = 0;    // 7 e(x − 1)
    std::int32_t pending = 0;  // 5 e(x − 1) + e(x − 2): error[x] without its 3 e(x)
    std::int32_t last = 0;     // e(x − 1)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t t = error[std::size_t{x} + 1] + right;
      const std::int32_t d = t < 0 ? (t + 15) >> 4 : t >> 4;  // t / 16 rounded toward zero
      const std::int32_t v = lum(x, y) + d;
      const std::int32_t level = v > 128 ? 255 : 0;  // the unclamped value is compared
      const std::int32_t clamped = v < 0 ? 0 : (v > 255 ? 255 : v);
      const std::int32_t err = clamped - level;
      luma8_pixel_mut(out, x, y) = static_cast<std::uint8_t>(level);
      error[x] = 3 * err + pending;
      pending = 5 * err + last;
      last = err;
      right = 7 * err;
    }
    error[width] = pending;
  }
  return out;
}

}  // namespace

CoreResult<CoreImage> convert_to_bilevel(const CoreImage& image, std::string_view storage_mode, bool dither) {
  auto shared = validate_scalar_storage(image);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const DynamicImage& pixels = **shared;
  const std::uint32_t width = pixels.width();
  const std::uint32_t height = pixels.height();

  // An image without pixels stays one: the CMYK grey converters refuse zero
  // dimensions, which would turn an empty conversion into a failure.
  if (width == 0 || height == 0) return image_from_buffer(DynamicImage(new_luma8_buffer(width, height)), "1");

  if (storage_mode == "CMYK" && !dither) {
    auto bilevel = cmyk_to_bilevel(pixels);
    if (!bilevel) return std::unexpected(std::move(bilevel.error()));
    return image_from_buffer(DynamicImage(std::move(*bilevel)), "1");
  }

  const bool thresholds = !dither || is_palette_mode(storage_mode);
  const auto* rgb = pixels.get_if<raster::Rgb8Buffer>();
  if (!thresholds && rgb != nullptr && !needs_rgb_expansion(storage_mode)) {
    // Diffusion on the decimal grey of the RGB bytes themselves. The integer
    // grey of the other paths is not needed; only its pixel limit applies.
    if (rgb->pixel_count() > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(rgb->pixel_count()));
    invariant(rgb->sample_count() >= rgb->pixel_count() * 3, "Pixel buffer has too few subpixels");
    const std::uint8_t* s = rgb->data();
    L8Buffer out = diffuse(width, height, [s, width](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = s + (std::size_t{y} * width + x) * 3;
      return static_cast<std::int32_t>((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
    });
    return image_from_buffer(DynamicImage(std::move(out)), "1");
  }

  auto grey = grey_plane(image, storage_mode, pixels);
  if (!grey) return std::unexpected(std::move(grey.error()));
  if (thresholds) return image_from_buffer(DynamicImage(threshold(*grey, width, height)), "1");

  invariant(grey->sample_count() >= grey->pixel_count(), "Pixel buffer has too few subpixels");
  const std::uint8_t* g = grey->data();
  L8Buffer out = diffuse(width, height, [g, width](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::int32_t>(g[std::size_t{y} * width + x]);
  });
  return image_from_buffer(DynamicImage(std::move(out)), "1");
}

}  // namespace mavrel::ops::convert
