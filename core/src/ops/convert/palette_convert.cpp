/*
 * Builds a "PA" image by splitting the work in two: a path chosen by the source mode yields
 * palette indices, optional per-pixel alpha and a palette, and convert_to_pa then interleaves
 * indices and alpha into one buffer. The paths differ in where the indices come from: grey values,
 * existing indices, a quantizer or the fixed palette. An empty alpha vector stands for a fully
 * opaque image, so the paths without transparency allocate nothing for it.
 */
#include "ops/convert/palette_convert.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ops/convert/color_space.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/per_mode.hpp"
#include "ops/quantize/fixed_palette.hpp"
#include "ops/convert/quantize.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::ops::convert {

namespace {

using image::Bytes;
using image::CoreImage;
using raster::DynamicImage;

CoreError conversion_failed() { return CoreError::ValueError("palette conversion failed"); }

// What a source path yields: one index per pixel, the alpha of each pixel
// (missing entries are opaque) and the palette, if the path has one.
struct PaPlanes {
  // May differ in length from the image; convert_to_pa checks it before indexing.
  raster::Samples<std::uint8_t> indices;
  std::vector<std::uint8_t> alpha;
  std::optional<Bytes> palette;
};

raster::Samples<std::uint8_t> samples_of(raster::L8Buffer&& buffer) { return std::move(buffer).into_samples(); }

// The grey value serves directly as the index, because entry i of the ramp is (i, i, i): grey 77
// becomes index 77, which shows as (77, 77, 77).
PaPlanes grey_planes(const DynamicImage& grey_source) {
  return PaPlanes{samples_of(grey_source.to_luma8()), {}, grey_palette()};
}

// Looks up the alpha of each pixel through its index. An index past the end of the table is
// opaque: with the table {0, 128}, index 1 gives 128 and index 5 gives 255. Without a table the
// alpha stays empty.
CoreResult<PaPlanes> palette_planes(const CoreImage& source, const DynamicImage& pixels) {
  PaPlanes planes{samples_of(pixels.to_luma8()), {}, image_palette_bytes(source)};
  if (const std::optional<Bytes> table = palette_alpha_table(source)) {
    planes.alpha.resize(planes.indices.size());
    for (std::size_t i = 0; i < planes.indices.size(); ++i) {
      const std::uint8_t index = planes.indices[i];
      planes.alpha[i] = index < table->size() ? (*table)[index] : 255;
    }
  }
  return planes;
}

// RGBA sources: an adaptive palette for the colours, the alpha kept per pixel.
CoreResult<PaPlanes> rgba_planes(const DynamicImage& pixels) {
  const std::uint32_t width = pixels.width();
  const std::uint32_t height = pixels.height();
  // Owns the converted pixels when the source is not stored as RGBA; rgba only views them, or the
  // source's own samples, which saves a copy.
  std::optional<raster::Rgba8Buffer> converted;
  std::span<const std::uint8_t> rgba;
  if (const auto* own = pixels.get_if<raster::Rgba8Buffer>()) {
    rgba = own->samples();
  } else {
    converted = pixels.to_rgba8();
    rgba = converted->samples();
  }

  const std::uint64_t count = std::uint64_t{width} * height;
  std::uint64_t rgb_len = 0;
  // The product of two 32-bit sizes fits in 64 bits, but three times that product may not, so the
  // limits are tested before anything is allocated.
  if (count >= (std::uint64_t{1} << 62) || __builtin_mul_overflow(count, std::uint64_t{3}, &rgb_len)) {
    return std::unexpected(conversion_failed());
  }
  // The division drops a trailing partial pixel, which keeps the read of byte 4 i + 3 below inside
  // the samples.
  if (rgba.size() / 4 < count) return std::unexpected(conversion_failed());

  const auto n = static_cast<std::size_t>(count);
  raster::Samples<std::uint8_t> rgb = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(rgb_len));
  std::vector<std::uint8_t> alpha(n);
  for (std::size_t i = 0; i < n; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
    alpha[i] = rgba[4 * i + 3];
  }
  // Frees the converted copy before the quantizer runs. From here on rgba may dangle and must not
  // be read.
  converted.reset();

  auto buffer = raster::Rgb8Buffer::from_raw(width, height, std::move(rgb));
  if (!buffer) return std::unexpected(conversion_failed());
  const CoreImage colours = image_from_buffer(DynamicImage(std::move(*buffer)), std::nullopt);
  // The quantizer sees the colours without their alpha, so transparent pixels influence the
  // palette like opaque ones.
  auto quantized = quantize_image(colours, 256, 0, 0);
  if (!quantized) return std::unexpected(std::move(quantized.error()));
  auto indices = quantized->to_owned_pixels();
  if (!indices) return std::unexpected(std::move(indices.error()));

  PaPlanes planes{samples_of(indices->to_luma8()), std::move(alpha), image_palette_bytes(*quantized)};
  if (planes.indices.size() < n) return std::unexpected(conversion_failed());
  return planes;
}

CoreResult<PaPlanes> fixed_palette_planes(const raster::Rgb8Buffer& rgb, bool dither) {
  auto mapped = quantize::rgb_to_fixed_palette(rgb.samples(), rgb.width(), rgb.height(), dither);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  PaPlanes planes{std::move(mapped->first), {}, std::move(mapped->second)};
  if (planes.indices.size() < rgb.pixel_count()) return std::unexpected(conversion_failed());
  return planes;
}

// Picks the path by mode name. "F" and "I" pixels are first brought to RGB and then reduced to
// grey; a mode not named here is mapped from the plain RGB form of its pixels.
CoreResult<PaPlanes> planes_for(const CoreImage& source, std::string_view mode, const DynamicImage& pixels,
                                bool dither) {
  if (mode == "1" || mode == "L" || mode == "LA") return grey_planes(pixels);
  if (mode == "F") return grey_planes(float_to_rgb(pixels));
  if (mode == "I") return grey_planes(int_to_rgb(pixels));
  if (mode == "P") return palette_planes(source, pixels);
  if (mode == "RGBA") return rgba_planes(pixels);
  if (mode == "HSV" || mode == "CMYK" || mode == "YCbCr") {
    std::optional<DynamicImage> rgb = expand_to_rgb8(mode, pixels, image_palette_bytes(source));
    // Without an expansion for the mode, the stored pixels are taken as RGB.
    if (!rgb) return fixed_palette_planes(pixels.to_rgb8(), dither);
    if (const auto* own = rgb->get_if<raster::Rgb8Buffer>()) return fixed_palette_planes(*own, dither);
    return fixed_palette_planes(rgb->to_rgb8(), dither);
  }
  return fixed_palette_planes(pixels.to_rgb8(), dither);
}

}  // namespace

Bytes grey_palette() { return grey_ramp_palette(0, 255); }

CoreResult<CoreImage> convert_to_pa(const CoreImage& image, std::string_view source_mode, std::uint8_t dither) {
  auto shared = validate_scalar_storage(image);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Refers to pixels reached through shared, which therefore has to stay in scope until the last
  // use.
  const DynamicImage& pixels = **shared;
  // Other values, 3 for instance, turn dithering off instead of failing.
  const bool dithering = dither == 1 || dither == 2;

  auto planes = planes_for(image, source_mode, pixels, dithering);
  if (!planes) return std::unexpected(std::move(planes.error()));

  const std::uint32_t width = pixels.width();
  const std::uint32_t height = pixels.height();
  // The grey and "P" paths do not compare their index count with the image size themselves, so
  // this test is what bounds the reads of indices in the loop below.
  if (planes->indices.size() < std::uint64_t{width} * height) return std::unexpected(conversion_failed());

  raster::La8Buffer out = new_luma_alpha8_buffer(width, height);
  std::span<std::uint8_t> pairs = out.samples_mut();
  const std::size_t count = pairs.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    pairs[2 * i] = planes->indices[i];
    pairs[2 * i + 1] = i < planes->alpha.size() ? planes->alpha[i] : 255;
  }

  CoreImage::Native native;
  // Storage alone cannot tell these pairs from grey with alpha, so the mode is named explicitly.
  native.mode = "PA";
  native.palette = std::move(planes->palette);
  native.exif = image.exif_nonempty();
  native.layout = image::layout_of(raster::DynamicTag::ImageLumaA8);
  native.pixels = std::make_shared<const DynamicImage>(DynamicImage(std::move(out)));
  return CoreImage(std::move(native));
}

}  // namespace mavrel::ops::convert
