#include "compute/engine/palette_rules.hpp"

#include "compute/engine/op_kinds.hpp"

namespace mavrel::compute {

namespace {

using image::CoreImage;

const std::optional<std::string>* mode_field(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) return &n->mode;
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return &p->mode;
  return nullptr;
}

// The palette mode the per-mode rules look at: the mode of a Native or
// Pipeline image, "P" for an Indexed image; none for an opened image.
std::optional<std::string> rule_mode(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return "P";
  if (const auto* mode = mode_field(image)) return *mode;
  return std::nullopt;
}

// The kinds that the palette mode itself lets run on the indices (and, for
// "PA", on the index and alpha samples together).
bool keeps_by_palette_mode(const std::optional<std::string>& m, PaletteModes modes) {
  if (!m) return false;
  if (*m == "PA") return modes != PaletteModes::None;
  if (*m == "P") return modes == PaletteModes::PAndPA;
  return false;
}

}  // namespace

bool mode_field_is(const CoreImage& image, std::string_view name) {
  const auto* mode = mode_field(image);
  return mode != nullptr && *mode && **mode == name;
}

bool is_palette_source(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) {
    return en->info && en->info->layout == image::PixelLayout::P8;
  }
  return mode_field_is(image, "P") || mode_field_is(image, "PA");
}

std::optional<std::string> palette_mode(const CoreImage& image) {
  if (!is_palette_source(image)) return std::nullopt;
  if (image.get_if<CoreImage::Indexed>() || image.get_if<CoreImage::Encoded>()) return "P";
  return *mode_field(image);
}

bool op_keeps_palette(const CoreImage& image, const ImageOp& op) {
  const OpKindDescriptor& row = op_kind(op.kind());
  if (row.palette_keeps) return true;
  if (row.palette_fields && row.palette_fields(op)) return true;
  return keeps_by_palette_mode(rule_mode(image), row.palette_modes);
}

bool ops_keep_palette(const CoreImage& image, std::span<const ImageOp> ops) {
  for (const ImageOp& op : ops) {
    if (!op_keeps_palette(image, op)) return false;
  }
  return true;
}

}  // namespace mavrel::compute
