#include "image/bands.hpp"

#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "image/op_mode.hpp"

namespace mavrel::image {

namespace {

std::vector<std::string> bands_of(std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P" || mode == "I" || mode == "F") return {std::string(mode)};
  if (mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N") return {"I"};
  if (mode == "LA") return {"L", "A"};
  if (mode == "La") return {"L", "a"};
  if (mode == "PA") return {"P", "A"};
  if (mode == "RGB") return {"R", "G", "B"};
  if (mode == "LAB") return {"L", "A", "B"};
  if (mode == "HSV") return {"H", "S", "V"};
  if (mode == "YCbCr") return {"Y", "Cb", "Cr"};
  if (mode == "RGBA") return {"R", "G", "B", "A"};
  if (mode == "RGBa") return {"R", "G", "B", "a"};
  if (mode == "RGBX") return {"R", "G", "B", "X"};
  if (mode == "CMYK") return {"C", "M", "Y", "K"};
  return {};
}

bool is_p_mode(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) return en->info && en->info->layout == PixelLayout::P8;
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode && *n->mode == "P";
  const auto& p = std::get<CoreImage::Pipeline>(image.form());
  return p.mode && *p.mode == "P";
}

}  // namespace

CoreResult<std::vector<std::string>> getbands(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return bands_of(*mode);
}

CoreResult<CoreImage> extract_band(const CoreImage& image, std::uint32_t band) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "F" || *mode == "I") return std::unexpected(CoreError::ValueError("image has wrong mode"));
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  if (band >= (*px)->channels()) return std::unexpected(CoreError::ValueError("band index out of range"));
  try {
    if (is_p_mode(image)) {
      CoreImage copy = image.clone();
      std::visit([](auto& f) { f.format = std::nullopt; }, copy.form());
      return copy;
    }
    return image.apply_op(compute::ImageOp(compute::ImageOp::ExtractBand{static_cast<std::uint8_t>(band)}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<void> putalpha(CoreImage& image, const CoreImage& alpha) {
  try {
    auto alpha_px = validate_scalar_storage(alpha);
    if (!alpha_px) return std::unexpected(std::move(alpha_px.error()));
    raster::DynamicImage samples = (*alpha_px)->clone();

    auto alpha_mode = image_mode_name(alpha);
    if (!alpha_mode) return std::unexpected(std::move(alpha_mode.error()));
    if (*alpha_mode != "L" && *alpha_mode != "1") {
      return std::unexpected(CoreError::ValueError("illegal image mode"));
    }

    auto size = image.size();
    if (!size) return std::unexpected(std::move(size.error()));
    if (size->width != samples.width() || size->height != samples.height()) {
      return std::unexpected(CoreError::ValueError("images do not match"));
    }

    raster::L8Buffer grey = samples.get_if<raster::L8Buffer>() ? std::move(*samples.get_if<raster::L8Buffer>())
                                                                : samples.to_luma8();

    auto mode = image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (const auto target = alpha_conversion_target(*mode)) {
      return std::unexpected(
          CoreError::ValueError("conversion from " + *mode + " to " + std::string(*target) + " not supported"));
    }
    const PixelMode code = mode_code_of(*mode);
    if (code == PixelMode::NoCode) {
      return std::unexpected(CoreError::ValueError("unsupported putalpha mode: " + *mode));
    }

    compute::ImageOp::PutAlphaData op;
    op.source_mode = code;
    op.alpha_band = std::make_shared<const raster::DynamicImage>(std::move(grey));
    CoreImage result = image.apply_op(compute::ImageOp(std::move(op)));
    image = std::move(result);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image
