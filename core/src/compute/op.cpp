#include "compute/op.hpp"

#include <string>

#include "support/invariant.hpp"

namespace mavrel::compute {

namespace {

// Display names in kind order. Three kinds repeat their sibling's name, so
// the registry has 81 distinct keys for 84 kinds.
constexpr std::string_view KIND_NAMES[IMAGE_OP_KIND_COUNT] = {
    "Resize",          "Resize",         "Crop",          "Rotate",          "Transpose",
    "Thumbnail",       "Reduce",         "Convert",       "ConvertLab",      "RemapPalette",
    "Filter3x3",       "Filter5x5",      "GaussianBlur",  "BoxBlur",         "BoxBlur",
    "MedianFilter",    "MaxFilter",      "MinFilter",     "RankFilter",      "Autocontrast",
    "Equalize",        "Equalize",       "Invert",        "Flip",            "Mirror",
    "Posterize",       "Solarize",       "Grayscale",     "Colorize",        "Contain",
    "Cover",           "Fit",            "Pad",           "Scale",           "Expand",
    "CropBorder",      "Add",            "Subtract",      "Multiply",        "Screen",
    "Darker",          "Lighter",        "Difference",    "Overlay",         "HardLight",
    "SoftLight",       "AddModulo",      "SubtractModulo", "LogicalAnd",     "LogicalOr",
    "LogicalXor",      "Constant",       "Offset",        "Duplicate",       "InvertChops",
    "Brightness",      "Contrast",       "ColorSaturation", "Sharpness",     "EffectSpread",
    "Paste",           "AlphaComposite", "Merge",         "BlendModule",     "CompositeModule",
    "Eval",            "EffectNoise",    "Color3DLut",    "Transform",       "PutPixel",
    "PutData",         "PutAlpha",       "PutAlphaData",  "ExtractBand",     "DrawLine",
    "DrawRectangle",   "DrawRoundedRect", "DrawEllipse",  "DrawCircle",      "DrawPolygon",
    "DrawArc",         "DrawChord",      "DrawPieslice",  "DrawPoint",
};

}  // namespace

std::string_view op_kind_name(ImageOpKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  if (i >= IMAGE_OP_KIND_COUNT) throw InvariantFailure("ImageOpKind value out of range: " + std::to_string(i));
  return KIND_NAMES[i];
}

PutDataBuffer PutDataBuffer::from_vector(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return from_owner(std::move(owner), view);
}

}  // namespace mavrel::compute
