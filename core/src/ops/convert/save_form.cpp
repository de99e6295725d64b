#include "ops/convert/save_form.hpp"

#include "ops/convert/dispatch.hpp"

namespace mavrel::ops::convert {

std::optional<std::string_view> save_conversion_target(codecs::ImageFormat format, std::string_view mode) {
  if (format != codecs::ImageFormat::Gif) return std::nullopt;
  if (mode == "RGBa") return "RGBA";
  for (std::string_view m : {"CMYK", "YCbCr", "LAB", "HSV", "RGBX", "I", "F"})
    if (mode == m) return "RGB";
  return std::nullopt;
}

CoreResult<std::optional<image::CoreImage>> save_form(const image::CoreImage& image, codecs::ImageFormat format) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const auto target = save_conversion_target(format, *mode);
  if (!target) return std::optional<image::CoreImage>{};
  auto converted = convert_image(image, *target, std::nullopt, std::nullopt);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<image::CoreImage>(std::move(*converted));
}

}  // namespace mavrel::ops::convert
