/*
 * Maps an image format to its mixed-case or upper-case name through two tables indexed by the enum
 * value.
 */
#include "support/image_format.hpp"

#include <cstddef>
#include <iterator>

namespace mavrel::codecs {

std::string_view format_name(ImageFormat format) {
  // Same order as the enum: WebP is 4, so names[4]; 8 or more gives "?".
  static constexpr std::string_view names[] = {"Jpeg", "Png", "Gif", "Bmp", "WebP", "Tiff", "Ico", "Avif"};
  const auto i = static_cast<std::size_t>(format);
  return i < std::size(names) ? names[i] : "?";
}

std::string_view format_upper_name(ImageFormat format) {
  static constexpr std::string_view names[] = {"JPEG", "PNG", "GIF", "BMP", "WEBP", "TIFF", "ICO", "AVIF"};
  const auto i = static_cast<std::size_t>(format);
  return i < std::size(names) ? names[i] : "?";
}

}  // namespace mavrel::codecs
