/*
 * Maps mode names to the codes that operation records carry, and names the replacement mode where
 * an alpha band cannot be put directly, both by exact comparison.
 */
#include "image/op_mode.hpp"

namespace mavrel::image {

PixelMode mode_code_of(std::string_view mode) {
  struct Row {
    std::string_view name;
    PixelMode code;
  };
  // Three names share code 3, so "RGBX" turned into a code and back through pixel_mode_name comes
  // out as "RGBA".
  static constexpr Row rows[] = {
      {"L", PixelMode::L},         {"LA", PixelMode::LA},   {"RGB", PixelMode::RGB},   {"RGBA", PixelMode::RGBA},
      {"RGBa", PixelMode::RGBA},   {"RGBX", PixelMode::RGBA}, {"P", PixelMode::P},     {"PA", PixelMode::PA},
      {"CMYK", PixelMode::CMYK},   {"1", PixelMode::Bilevel}, {"YCbCr", PixelMode::YCbCr}, {"HSV", PixelMode::HSV},
      {"I", PixelMode::I},         {"F", PixelMode::F},
  };
  for (const auto& row : rows) {
    if (row.name == mode) return row.code;
  }
  return PixelMode::NoCode;
}

std::optional<std::string_view> alpha_conversion_target(std::string_view mode) {
  if (mode == "1" || mode == "F" || mode == "I" || is_i16_mode(mode)) {
    return "LA";
  }
  if (mode == "HSV" || mode == "YCbCr") return "RGBA";
  return std::nullopt;
}

}  // namespace mavrel::image
