/*
 * Predicts the mode name an image will carry after an operation, without running it.
 * op_output_mode works from the operation and the incoming name alone, while
 * op_output_mode_with_operands also looks into a composite's image and at the name an operation
 * fixes for itself. resolve_pipeline_mode supplies the name from which a walk over a list of
 * operations starts. Throughout, nullopt means that the name is not known.
 */
#include "compute/output_mode.hpp"

#include "image/image.hpp"
#include "image/op_mode.hpp"

namespace mavrel::compute {

namespace {

using image::ImageMode;
using image::PixelMode;

// Convert and Merge targets that the plan can name without operands.
std::optional<std::string> basic_target_mode(ImageMode target) {
  switch (target) {
    case ImageMode::L:
      return "L";
    case ImageMode::LA:
      return "LA";
    case ImageMode::RGB:
      return "RGB";
    case ImageMode::RGBA:
      return "RGBA";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> put_alpha_plan_mode(PixelMode source) {
  switch (source) {
    case PixelMode::L:
    case PixelMode::LA:
      return "LA";
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK:
    case PixelMode::YCbCr:
    case PixelMode::HSV:
      return "RGBA";
    case PixelMode::P:
    case PixelMode::PA:
      return "PA";
    default:
      return std::nullopt;
  }
}

bool is_palette_mode(std::string_view mode) { return mode == "P" || mode == "PA"; }

}  // namespace

std::optional<std::string> op_output_mode(const ImageOp& op, std::string_view mode) {
  using K = ImageOpKind;
  switch (op.kind()) {
    case K::Convert:
      return basic_target_mode(op.get_if<ImageOp::Convert>()->target);
    case K::Merge:
      return basic_target_mode(op.get_if<ImageOp::Merge>()->target);
    case K::ConvertLab:
      return "LAB";
    case K::Grayscale:
    case K::Constant:
    case K::EffectNoise:
    case K::ExtractBand:
      return "L";
    case K::Colorize:
      return "RGB";
    case K::Equalize:
    case K::EqualizeMasked:
      return is_palette_mode(mode) ? std::string("RGB") : std::string(mode);
    case K::PutAlpha:
      return put_alpha_plan_mode(op.get_if<ImageOp::PutAlpha>()->source_mode);
    case K::PutAlphaData:
      return put_alpha_plan_mode(op.get_if<ImageOp::PutAlphaData>()->source_mode);
    // These results depend on operands or other details not examined here, so no name is given,
    // not even the incoming one.
    case K::RemapPalette:
    case K::AlphaComposite:
    case K::BlendModule:
    case K::CompositeModule:
    case K::Color3DLut:
    case K::Transform:
      return std::nullopt;
    default:
      return std::string(mode);
  }
}

std::optional<std::string> op_output_mode_with_operands(const ImageOp& op, std::optional<std::string_view> mode) {
  // A composite takes the mode of its image operand and ignores the incoming name. A missing
  // operand or a failed name lookup gives nullopt.
  if (const auto* composite = op.get_if<ImageOp::CompositeModule>()) {
    if (!composite->image) return std::nullopt;
    auto name = image::image_mode_name(*composite->image);
    if (!name) return std::nullopt;
    return std::move(*name);
  }
  // A name fixed by the operation wins over the incoming mode, so it is asked for first; it works
  // even when mode is absent.
  if (auto fixed = image::mode_code_name(op)) return fixed;
  if ((op.kind() == ImageOpKind::Equalize || op.kind() == ImageOpKind::EqualizeMasked) && mode &&
      is_palette_mode(*mode)) {
    return "RGB";
  }
  if (!mode) return std::nullopt;
  return std::string(*mode);
}

std::optional<std::string> resolve_pipeline_mode(raster::DynamicTag variant, std::span<const ImageOp> ops,
                                                 std::optional<std::string_view> mode) {
  if (!mode) return std::nullopt;
  // "PA" is settled before the operations are looked at, so neither rule below can replace it.
  if (*mode == "PA") return "PA";
  if (ops.empty()) return std::string(*mode);
  // A lookup table in first place states the mode it reads, and that overrides the given name. One
  // further down the list has no such effect.
  if (const auto* lut = ops.front().get_if<ImageOp::Color3DLut>()) {
    const auto name = image::pixel_mode_name(lut->source_mode);
    if (!name) return std::nullopt;
    return std::string(*name);
  }
  // A pipeline that itself produces its current mode starts from the plain
  // mode of its 8-bit storage.
  for (const auto& op : ops) {
    // If the current mode is "L", some operation fixes "L" and the storage is ImageRgb8, the start
    // is "RGB": "L" describes the end of the pipeline, not its beginning.
    const auto fixed = image::mode_code_name(op);
    if (!fixed || *fixed != *mode) continue;
    switch (variant) {
      case raster::DynamicTag::ImageLuma8:
        return "L";
      case raster::DynamicTag::ImageLumaA8:
        return "LA";
      case raster::DynamicTag::ImageRgb8:
        return "RGB";
      case raster::DynamicTag::ImageRgba8:
        return "RGBA";
      default:
        return std::string(*mode);
    }
  }
  return std::string(*mode);
}

}  // namespace mavrel::compute
