/*
 * Works out mode names by asking the rules in each operation's row of the kind table, where a row
 * may leave a rule empty. One function serves planning from the operation alone, while another
 * also reads a composite's operand image as a pipeline advances. The starting mode of a pipeline
 * is settled separately, from the input variant and the whole operation list.
 */
#include "compute/engine/output_mode.hpp"

#include "compute/engine/op_kinds.hpp"
#include "image/image.hpp"
#include "image/modes/mode_family.hpp"
#include "image/op_mode.hpp"

namespace mavrel::compute {

namespace {

using image::is_palette_mode;

}  // namespace

std::optional<std::string> op_output_mode(const ImageOp& op, std::string_view mode) {
  const auto rule = op_kind(op.kind()).plan_mode;
  return rule ? rule(op, mode) : std::string(mode);
}

std::optional<std::string> op_output_mode_with_operands(const ImageOp& op, std::optional<std::string_view> mode) {
  if (const auto* composite = op.get_if<ImageOp::CompositeModule>()) {
    // A composite without an operand, or whose operand yields no mode name, gives none even when
    // the current mode is known.
    if (!composite->image) return std::nullopt;
    auto name = image::image_mode_name(*composite->image);
    if (!name) return std::nullopt;
    return std::move(*name);
  }
  // Asked before the Equalize test, so a mode fixed by the operation wins over the palette case.
  if (auto fixed = mode_code_name(op)) return fixed;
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
  if (*mode == "PA") return "PA";
  if (ops.empty()) return std::string(*mode);
  // Only the first operation counts here: its source mode replaces the given mode, even when the
  // two differ.
  if (const auto* lut = ops.front().get_if<ImageOp::Color3DLut>()) {
    const auto name = image::pixel_mode_name(lut->source_mode);
    if (!name) return std::nullopt;
    return std::string(*name);
  }
  // A pipeline that itself produces its current mode starts from the plain
  // mode of its 8-bit storage.
  for (const auto& op : ops) {
    // The match may sit anywhere in the list. With mode "LAB" and an operation that fixes "LAB",
    // an ImageRgb8 input starts as "RGB".
    const auto fixed = mode_code_name(op);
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

std::optional<std::string> mode_code_name(const ImageOp& op) {
  const auto rule = op_kind(op.kind()).fixed_mode;
  if (!rule) return std::nullopt;
  return rule(op);
}

}  // namespace mavrel::compute
