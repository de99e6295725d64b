#pragma once
// The image file formats every layer names, and their names.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mavrel::codecs {

enum class ImageFormat : std::uint8_t { Jpeg = 0, Png = 1, Gif = 2, Bmp = 3, WebP = 4, Tiff = 5, Ico = 6, Avif = 7 };

// Where a format is optional and travels as one byte, 8 means none.
inline constexpr std::uint8_t IMAGE_FORMAT_NONE = 8;

// "Jpeg", "Png", ... (debug and display name).
std::string_view format_name(ImageFormat format);
// "JPEG", "PNG", ... (the name callers use).
std::string_view format_upper_name(ImageFormat format);

inline std::uint8_t format_byte(std::optional<ImageFormat> format) {
  return format ? static_cast<std::uint8_t>(*format) : IMAGE_FORMAT_NONE;
}
inline std::optional<ImageFormat> format_from_byte(std::uint8_t b) {
  if (b >= IMAGE_FORMAT_NONE) return std::nullopt;
  return static_cast<ImageFormat>(b);
}

}  // namespace mavrel::codecs
