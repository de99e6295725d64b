/*
 * Predicts what an operation does to the image size and mode code, and builds the placement and
 * nearest-sample data that go with it. Sizes come from the operation's own parameters, from
 * helpers shared with the CPU pool or from the kind table's rule. An empty result means that no
 * usable size exists, and in gpu_op_output_size it can also mean an operation that leaves the size
 * alone. The functions keep no state of their own.
 */
#include "compute/pool_gpu/host/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_cpu/ops/imageops_fit.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;

// The size after `op` by the kind table's planned-size rule of its row.
std::optional<ImageSize> planned_by_kind_table(const ImageOp& op, std::uint32_t width, std::uint32_t height) {
  const OpKindDescriptor& row = op_kind(op.kind());
  ImageSize size{width, height};
  // A row without a rule leaves the size as it is. A rule edits the local copy in place and
  // returns false when it has no size to give.
  if (row.planned_size == nullptr) return size;
  if (!row.planned_size(size, op)) return std::nullopt;
  return size;
}

bool mode_is_one_of(ModeName mode, std::initializer_list<std::string_view> names) {
  if (!mode) return false;
  return std::ranges::find(names, *mode) != names.end();
}

}  // namespace

bool op_changes_geometry(ImageOpKind kind) {
  switch (kind) {
    case K::Resize:
    case K::ResizeBoxed:
    case K::Crop:
    case K::Rotate:
    case K::Transpose:
    case K::Thumbnail:
    case K::Reduce:
    case K::Contain:
    case K::Cover:
    case K::Fit:
    case K::Pad:
    case K::Scale:
    case K::Expand:
    case K::CropBorder:
    case K::CompositeModule:
    case K::Transform:
      return true;
    default:
      return false;
  }
}

std::optional<RotateGeometry> rotate_output_geometry(double angle, bool expand, const OptionalPair& center,
                                                     const OptionalPair& translate, std::uint32_t width,
                                                     std::uint32_t height) {
  if (!std::isfinite(angle)) return std::nullopt;
  const RotateGeometry g =
      pool_cpu::rotate_coefficients(width, height, normalized_angle(angle), expand, center, translate);
  if (expand) {
    // The executor clamps a side into 32 bits (NaN and negative give 0);
    // such a side is no geometry of its own.
    const bool empty_input = width == 0 || height == 0;
    if (g.width == UINT32_MAX || g.height == UINT32_MAX) return std::nullopt;
    // A zero side is accepted for an empty input and refused for any other. Without expand neither
    // this test nor the one above runs.
    if (!empty_input && (g.width == 0 || g.height == 0)) return std::nullopt;
  }
  return g;
}

bool rotate_is_right_angle(const ImageOp& op, ModeName mode, std::uint32_t width, std::uint32_t height) {
  const auto* r = op.get_if<ImageOp::Rotate>();
  if (r == nullptr) return false;
  // An unset mode skips the list and leaves the answer to the angle test; a set mode outside the
  // list gives false.
  if (mode && !mode_is_one_of(mode, {"1", "F", "I", "L", "P", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa",
                                     "CMYK", "I;16", "YCbCr", "I;16L", "I;16B", "I;16N"})) {
    return false;
  }
  return is_right_angle_rotation(r->angle, r->center.has_value(), r->translate.has_value(), r->expand, width, height);
}

std::optional<PadContainGeometry> pad_contain_geometry(const ImageOp& op, std::uint32_t width, std::uint32_t height) {
  const auto* p = op.get_if<ImageOp::Pad>();
  if (p == nullptr || width == 0 || height == 0 || p->width == 0 || p->height == 0) return std::nullopt;
  const pool_cpu::ContainedSize n = pool_cpu::contained_size(width, height, p->width, p->height);
  if (n.width == 0 || n.height == 0) return std::nullopt;
  PadContainGeometry g{n.width, n.height, 0, 0};
  // As the executor places it: only the axis with room is offset; a NaN
  // centring counts as 0.
  const auto clamp01 = [](double c) { return std::min(std::max(0.0, c), 1.0); };
  // The argument order in clamp01 is what maps NaN to 0: std::max returns its first argument when
  // the comparison fails. For a contained 100 × 50 in a 100 × 100 pad the widths match, so y gets
  // 0.5 × 50 = 25 at a centring of 0.5.
  if (n.width != p->width) {
    g.x_offset = pool_cpu::rounded_size(clamp01(p->centering[0]) *
                                        (static_cast<double>(p->width) - static_cast<double>(n.width)));
  } else {
    g.y_offset = pool_cpu::rounded_size(clamp01(p->centering[1]) *
                                        (static_cast<double>(p->height) - static_cast<double>(n.height)));
  }
  return g;
}

std::optional<ImageSize> gpu_op_output_size(const ImageOp& op, std::uint32_t width, std::uint32_t height) {
  switch (op.kind()) {
    case K::Fit: {
      const auto& p = *op.get_if<ImageOp::Fit>();
      // The requested size is returned unchecked, even if a side is 0.
      return ImageSize{p.width, p.height};
    }
    case K::Rotate: {
      const auto& p = *op.get_if<ImageOp::Rotate>();
      // Without expand the input size stands and the angle is not looked at, so even a NaN angle
      // gets a size.
      if (!p.expand) return ImageSize{width, height};
      const auto g = rotate_output_geometry(p.angle, true, p.center, p.translate, width, height);
      if (!g) return std::nullopt;
      return ImageSize{g->width, g->height};
    }
    case K::Thumbnail: {
      const auto& p = *op.get_if<ImageOp::Thumbnail>();
      if (width == 0 || height == 0 || p.width == 0 || p.height == 0) return std::nullopt;
      return planned_by_kind_table(op, width, height);
    }
    case K::CompositeModule: {
      const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
      if (!image) return std::nullopt;
      auto size = image->size();
      if (!size) return std::nullopt;
      return *size;
    }
    default:
      break;
  }
  // Kinds that keep the size end here with no result, so a caller needs op_changes_geometry to
  // tell them from a failure.
  if (!op_changes_geometry(op.kind())) return std::nullopt;
  return planned_by_kind_table(op, width, height);
}

SharedFixedResizeCoefficients gpu_axis_coefficients_fixed(std::uint32_t output_size, std::uint32_t input_size,
                                                          ResampleFilter filter, bool centred) {
  // Filters other than Nearest ignore centred.
  if (filter != ResampleFilter::Nearest) return precompute_coefficients_fixed(output_size, input_size, filter);
  auto table = std::make_shared<FixedResizeCoefficients>();
  auto map = nearest_index_map(input_size, output_size);
  // A map that cannot be built gives an empty table, not an error.
  if (!map) return table;
  if (centred) {
    for (std::uint32_t i = 0; i < output_size; ++i) (*map)[i] = pool_cpu::centre_index(i, input_size, output_size);
  }
  // Each output reads one sample at full weight, in the same layout as a filtered table: three
  // outputs get counts 1, 1, 1 and offsets 0, 1, 2.
  table->starts = *map;
  table->counts.assign(map->size(), 1);
  table->offsets.resize(map->size());
  for (std::size_t i = 0; i < map->size(); ++i) table->offsets[i] = i;
  table->weights.assign(map->size(), FIXED_WEIGHT_ONE);
  return table;
}

std::uint32_t op_output_mode_code(std::uint32_t code, const ImageOp& op) {
  switch (op.kind()) {
    case K::Convert: {
      const auto target = static_cast<std::uint32_t>(op.get_if<ImageOp::Convert>()->target);
      // The pixel mode's number is returned directly as a transport code, so the two numberings
      // must agree up to F. A higher target keeps the incoming code.
      return target <= transport::F ? target : code;
    }
    case K::ConvertLab:
    case K::Colorize:
      return transport::RGB;
    case K::Grayscale:
    case K::Constant:
    case K::EffectNoise:
    case K::ExtractBand:
      return transport::L;
    case K::Color3DLut:
      switch (op.get_if<ImageOp::Color3DLut>()->target_mode) {
        case image::PixelMode::RGB: return transport::RGB;
        case image::PixelMode::RGBA: return transport::RGBA;
        case image::PixelMode::CMYK: return transport::CMYK;
        default: return code;
      }
    default:
      return code;
  }
}

}  // namespace mavrel::compute::pool_gpu
