#include "compute/pool_cpu/ops/operands.hpp"

#include <memory>
#include <new>
#include <utility>

#include "compute/pool_cpu/pipeline.hpp"

namespace mavrel::compute::pool_cpu {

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
