/*
 * Decides whether an image must change its mode before encoding, performs that change, and tests
 * the encoder's size limits beforehand. save_form and check_save_limits both ask
 * save_conversion_target, so the limits are tested for the same form that is later encoded.
 */
#include "ops/convert/save_form.hpp"

#include "codecs/encode.hpp"
#include "image/modes/mode.hpp"
#include "image/open.hpp"
#include "ops/convert/dispatch.hpp"

namespace mavrel::ops::convert {

// The comparison is case-sensitive: "RGBa" keeps an alpha band in "RGBA", while "RGBX" goes to
// "RGB". The returned views point at string literals and never dangle.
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
  // An empty optional is a success and tells the caller to encode the original.
  if (!target) return std::optional<image::CoreImage>{};
  auto converted = convert_image(image, *target, std::nullopt, std::nullopt);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<image::CoreImage>(std::move(*converted));
}

CoreResult<void> check_save_limits(const image::CoreImage& image, std::string_view mode, codecs::ImageFormat format) {
  std::optional<codecs::PixelLayout> layout;
  if (const auto target = save_conversion_target(format, mode)) {
    // For a GIF of a "CMYK" image this looks up the storage of "RGB", not the four bytes now
    // stored.
    const auto storage = image::mode_storage(*target);
    if (storage && !storage->indexed) layout = image::layout_of(storage->tag);
  } else {
    layout = image::planned_save_layout(image);
  }
  if (!layout) return {};
  auto size = image.size();
  // A size that cannot be determined is not reported here.
  if (!size) return {};
  auto fits = codecs::check_encode_limits_with_defaults(size->width, size->height, *layout, format);
  if (!fits) return std::unexpected(CoreError::ImageError(std::move(fits).error()));
  return {};
}

}  // namespace mavrel::ops::convert
