/*
 * Replaces a lazy or opened image record with one that holds its pixels directly. load_in_place
 * picks the source by the record's form, has the pixels computed, and lets load_pipeline or
 * from_decoded_pixels build a complete new record before it assigns anything. Both builders split
 * the same way: palette images get their own index buffer and a new cache, while the others keep
 * the shared pixels. Allocation failures come back as a MemoryError.
 */
#include "image/load.hpp"

#include <new>

#include "support/invariant.hpp"

namespace mavrel::image {
namespace {

// A private 8-bit grey copy of the pixels: the palette indices of a P image.
raster::L8Buffer grey_indices(const raster::DynamicImage& pixels) {
  if (const auto* l8 = pixels.get_if<raster::L8Buffer>()) return l8->clone();
  return pixels.to_luma8();
}

constexpr std::size_t DECODED_PALETTE_BYTES = 768;  // 256 RGB entries

// `p` has to be the Pipeline held by `image` itself: the pixels come from `image`, everything else
// from `p` and its parent.
CoreResult<CoreImage> load_pipeline(const CoreImage& image, const CoreImage::Pipeline& p) {
  invariant(p.parent != nullptr, "pipeline image without a parent");
  // Tested before the pixels are requested, so a missing palette fails without computing them.
  if (p.mode && *p.mode == "P" && !p.palette) {
    return std::unexpected(CoreError::PaletteError("P-mode pipeline has no retained palette"));
  }
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  if (p.mode && *p.mode == "P") {
    CoreImage::Indexed ix;
    ix.indices = grey_indices(**px);
    ix.palette = *p.palette;
    ix.palette_alpha = p.palette_alpha.value_or(Bytes{});
    ix.exif = p.parent->exif_nonempty();
    ix.info = p.parent->info();
    ix.cache = compute::new_materialized_cache();
    ix.format = p.format;
    return CoreImage(std::move(ix));
  }
  CoreImage::Native n;
  n.mode = p.mode;
  n.palette = p.palette;
  n.palette_alpha = p.palette_alpha;
  n.exif = p.parent->exif_nonempty();
  n.info = p.parent->info();
  n.layout = layout_of((*px)->tag());
  n.pixels = std::move(*px);
  n.format = p.format;
  return CoreImage(std::move(n));
}

}  // namespace

CoreResult<CoreImage> from_decoded_pixels(SharedPixels pixels, std::optional<codecs::ImageFormat> format,
                                          std::optional<CoreImageInfo> info, std::optional<Bytes> exif) {
  invariant(pixels != nullptr, "decoded image without pixels");
  try {
    if (info && info->layout == PixelLayout::P8) {
      if (!info->palette) {
        return std::unexpected(CoreError::PaletteError("decoded P-mode image has no retained palette"));
      }
      CoreImage::Indexed ix;
      ix.indices = grey_indices(*pixels);
      ix.palette = info->palette->rgb;
      // A 16-colour table of 48 bytes gains 720 zeros; a longer one loses its tail.
      ix.palette.resize(DECODED_PALETTE_BYTES, 0);
      ix.palette_alpha = info->palette->alpha;
      ix.exif = std::move(exif);
      // Moved only after the palette and alpha table have been read out of it.
      ix.info = std::move(info);
      ix.cache = compute::new_materialized_cache();
      ix.format = format;
      return CoreImage(std::move(ix));
    }
    CoreImage::Native n;
    if (info) {
      switch (info->layout) {
        case PixelLayout::L1: n.mode = "1"; break;
        case PixelLayout::Cmyk8: n.mode = "CMYK"; break;
        case PixelLayout::F32: n.mode = "F"; break;
        case PixelLayout::I32: n.mode = "I"; break;
        default: break;
      }
      // The header's layout is needed here because Cmyk8, F32 and I32 rasters are all stored as
      // four-byte RGBA pixels, which layout_of would report as Rgba8.
      n.layout = info->layout;
    } else {
      n.layout = layout_of(pixels->tag());
    }
    n.exif = std::move(exif);
    n.info = std::move(info);
    n.pixels = std::move(pixels);
    n.format = format;
    return CoreImage(std::move(n));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<void> load_in_place(CoreImage& image) {
  if (image.get_if<CoreImage::Native>() || image.get_if<CoreImage::Indexed>()) return {};
  // Starting as an error makes a record that matches neither branch below fail.
  CoreResult<CoreImage> loaded = std::unexpected(CoreError::InternalError("image record in no known form"));
  try {
    if (const auto* en = image.get_if<CoreImage::Encoded>()) {
      auto px = image.pixels();
      if (!px) return std::unexpected(std::move(px.error()));
      loaded = from_decoded_pixels(std::move(*px), en->format, en->info, image.exif_nonempty());
    } else if (const auto* p = image.get_if<CoreImage::Pipeline>()) {
      loaded = load_pipeline(image, *p);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Must stay last: `en` and `p` point into `image`, and this assignment ends the record they
  // refer to.
  image = std::move(*loaded);
  return {};
}

}  // namespace mavrel::image
