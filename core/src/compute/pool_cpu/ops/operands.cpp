#include "compute/pool_cpu/ops/operands.hpp"

#include <memory>
#include <new>
#include <utility>

#include "image/palette.hpp"
#include "ops/convert/helpers.hpp"

namespace mavrel::compute::pool_cpu {

CoreResult<raster::DynamicImage> materialize_pixel_buffer(const image::CoreImage& img) {
  using image::CoreImage;
  try {
    if (const auto* ix = img.get_if<CoreImage::Indexed>()) {
      return image::expand_palette_indices(ix->indices, ix->palette, ix->palette_alpha);
    }
    if (img.get_if<CoreImage::Pipeline>() != nullptr) {
      auto mode = image::image_mode_name(img);
      if (!mode) return std::unexpected(std::move(mode.error()));
      if (*mode == "P") {
        auto pixels = image::validate_scalar_storage(img);
        if (!pixels) return std::unexpected(std::move(pixels.error()));
        raster::DynamicImage copy = (*pixels)->clone();
        const std::optional<image::Bytes> palette = ops::convert::image_palette_bytes(img);
        if (!palette) return copy;
        const raster::L8Buffer indices = copy.to_luma8();
        const std::optional<image::Bytes> alpha = img.palette_alpha();
        return image::expand_palette_indices(indices, *palette,
                                             alpha ? std::span<const std::uint8_t>(*alpha)
                                                   : std::span<const std::uint8_t>());
      }
    }
    return img.to_owned_pixels();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<SharedPixels> operand_colour_pixels(const image::CoreImage& image) {
  bool expand = image.get_if<image::CoreImage::Indexed>() != nullptr;
  if (!expand && image.get_if<image::CoreImage::Pipeline>() != nullptr) {
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    expand = *mode == "P";
  }
  if (!expand) return image::validate_scalar_storage(image);
  auto pixels = materialize_pixel_buffer(image);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  try {
    return std::make_shared<const raster::DynamicImage>(std::move(*pixels));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::compute::pool_cpu
