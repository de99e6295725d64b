#include "image/op_mode.hpp"

namespace mavrel::image {

namespace {

using compute::ImageOp;

// The mode of an image after an alpha band is put into an image of `code`.
std::optional<std::string> alpha_result_mode(PixelMode code) {
  switch (code) {
    case PixelMode::L:
    case PixelMode::LA:
      return "LA";
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK:
      return "RGBA";
    case PixelMode::P:
    case PixelMode::PA:
      return "PA";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> owned(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return std::string(*name);
}

}  // namespace

PixelMode mode_code_of(std::string_view mode) {
  struct Row {
    std::string_view name;
    PixelMode code;
  };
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
  if (mode == "1" || mode == "F" || mode == "I" || mode == "I;16" || mode == "I;16L" || mode == "I;16B" ||
      mode == "I;16N") {
    return "LA";
  }
  if (mode == "HSV" || mode == "YCbCr") return "RGBA";
  return std::nullopt;
}

std::optional<std::string> mode_code_name(const ImageOp& op) {
  using K = compute::ImageOpKind;
  switch (op.kind()) {
    case K::Convert:
      return owned(mode_name(op.get_if<ImageOp::Convert>()->target));
    case K::ConvertLab:
      return "LAB";
    case K::Grayscale:
    case K::Constant:
    case K::EffectNoise:
    case K::ExtractBand:
      return "L";
    case K::Colorize:
      return "RGB";
    case K::Merge:
      return op.get_if<ImageOp::Merge>()->mode;
    case K::Color3DLut:
      return owned(pixel_mode_name(op.get_if<ImageOp::Color3DLut>()->target_mode));
    case K::PutAlpha:
      return alpha_result_mode(op.get_if<ImageOp::PutAlpha>()->source_mode);
    case K::PutAlphaData:
      return alpha_result_mode(op.get_if<ImageOp::PutAlphaData>()->source_mode);
    default:
      return std::nullopt;
  }
}

}  // namespace mavrel::image
