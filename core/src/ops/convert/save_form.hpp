#pragma once
// The form in which an image is handed to a file format's encoder. GIF holds
// grey, palette and RGB(A) colours only: an image whose stored bytes are not
// such samples ("CMYK", "YCbCr", "LAB", "HSV", "RGBX", "RGBa", "I", "F") is
// converted to "RGB" (or "RGBA" for "RGBa") first, so that its raw bytes are
// never written as colours (CMYK's K byte would otherwise be read as alpha).
#include <optional>
#include <string_view>

#include "codecs/format.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::convert {

// The mode an image of `mode` is converted to before it is saved as `format`, if any.
std::optional<std::string_view> save_conversion_target(codecs::ImageFormat format, std::string_view mode);

// The refusal of the format's own limits that saving the image (of mode
// `mode`) as `format` meets, as the encoder words it (ImageError), found from
// the image's size and the layout of its save form before any pixel is
// computed, converted or copied. Success where the record does not tell the
// layout; the encoder then checks as it always does.
CoreResult<void> check_save_limits(const image::CoreImage& image, std::string_view mode, codecs::ImageFormat format);

// The image converted for saving as `format`, or none when it goes as it is.
CoreResult<std::optional<image::CoreImage>> save_form(const image::CoreImage& image, codecs::ImageFormat format);

}  // namespace mavrel::ops::convert
