/*
 * Follows an image's size, storage class and mode through a list of operations without touching
 * pixels. plan_pipeline walks the list and returns the first operation that the SIMD path cannot
 * take, using planner_state_after to carry the state from one operation to the next.
 * planned_size_after is a separate, size-only walk with its own rules for edge cases, so a change
 * to one walk does not reach the other. Both share the small size helpers, which report an
 * impossible size as nullopt.
 */
#include "compute/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/geometry_plan.hpp"
#include "compute/output_mode.hpp"
#include "compute/registry.hpp"
#include "compute/simd_accept.hpp"
#include "support/checked.hpp"

namespace mavrel::compute {

namespace {

using image::ImageMode;
using image::ImageSize;
using image::PixelMode;
using K = ImageOpKind;

constexpr double TWO_POW_MINUS_52 = 2.220446049250313e-16;

// Rounds up without forming a + b - 1, which could overflow: 7 / 2 gives 3 plus 1 for the
// remainder, so 4. b must not be zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A factor of 0 is treated as 1, which also keeps ceil_div from dividing by zero. Reducing 101x50
// by 2 in both directions gives 51x25, as a partial block at the edge still yields a pixel.
ImageSize reduced_size(ImageSize s, const ImageOp::Reduce& op) {
  return {ceil_div(s.width, std::max<std::uint32_t>(op.x_factor, 1)),
          ceil_div(s.height, std::max<std::uint32_t>(op.y_factor, 1))};
}

bool swaps_sides(TransposeMethod method) {
  return method == TransposeMethod::Rotate90 || method == TransposeMethod::Rotate270 ||
         method == TransposeMethod::Transpose || method == TransposeMethod::Transverse;
}

// The size of an expanding rotation: right angles about the image centre
// swap the sides (within 2^-52, so that 90.0000000000000001 counts);
// anything else takes the rotated bounds.
std::optional<ImageSize> expanded_rotation_size(ImageSize s, const ImageOp::Rotate& op) {
  // The shortcut needs a turn about the image centre with no shift. With either option present,
  // even 90 degrees goes through the general bounds.
  if (!op.center && !op.translate) {
    const double r = normalized_angle(op.angle);
    if (std::fabs(r - 90.0) <= TWO_POW_MINUS_52 || std::fabs(r - 270.0) <= TWO_POW_MINUS_52) {
      return ImageSize{s.height, s.width};
    }
  }
  const auto plan = rotated_bounds_unchecked_offsets(s.width, s.height, true, op.angle, op.center, op.translate);
  if (!plan) return std::nullopt;
  return ImageSize{plan->width, plan->height};
}

// The border is added on both sides, so 100x50 with a border of 10 becomes 120x70. A negative
// border has no planned size.
std::optional<ImageSize> expanded_size(ImageSize s, std::int32_t border) {
  if (border < 0) return std::nullopt;
  // The sums are made in 64 bits, so a side beyond the 32-bit range is detected below instead of
  // wrapping to a small number.
  const std::uint64_t twice = std::uint64_t{static_cast<std::uint32_t>(border)} * 2;
  const std::uint64_t w = s.width + twice;
  const std::uint64_t h = s.height + twice;
  if (w > UINT32_MAX || h > UINT32_MAX) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<ImageSize> cropped_border_size(ImageSize s, std::uint32_t border) {
  const std::uint64_t twice = std::uint64_t{border} * 2;
  // Tested before subtracting, because the unsigned difference would wrap. A side of 10 with a
  // border of 5 passes and leaves 0; a border of 6 gives nullopt.
  if (s.width < twice || s.height < twice) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(s.width - twice), static_cast<std::uint32_t>(s.height - twice)};
}

// A null operand and a failed size query both become nullopt; the error itself is dropped, since
// the planner needs to know only that the size is unknown.
std::optional<ImageSize> operand_size(const SharedImage& image) {
  if (!image) return std::nullopt;
  auto size = image->size();
  if (!size) return std::nullopt;
  return *size;
}

// The storage class a mode name is carried in.
StorageClass class_of_mode_name(std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P") return StorageClass::L8;
  if (mode == "LA" || mode == "PA") return StorageClass::LA8;
  if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") return StorageClass::RGB8;
  // The class follows the layout, not the meaning: "I" and "F" are single-channel modes but are
  // carried in the four-channel class.
  if (mode == "RGBA" || mode == "CMYK" || mode == "RGBa" || mode == "RGBX" || mode == "I" || mode == "F") {
    return StorageClass::RGBA8;
  }
  return StorageClass::Other;
}

StorageClass class_of_target(ImageMode target) {
  switch (target) {
    case ImageMode::L:
      return StorageClass::L8;
    case ImageMode::LA:
      return StorageClass::LA8;
    case ImageMode::RGB:
    case ImageMode::YCbCr:
    case ImageMode::HSV:
      return StorageClass::RGB8;
    case ImageMode::RGBA:
    case ImageMode::CMYK:
      return StorageClass::RGBA8;
    default:
      return StorageClass::Other;
  }
}

// P and PA land in LA8, since an index and an alpha value take two channels just as grey and alpha
// do.
StorageClass class_after_put_alpha(PixelMode source) {
  switch (source) {
    case PixelMode::L:
    case PixelMode::LA:
    case PixelMode::P:
    case PixelMode::PA:
      return StorageClass::LA8;
    case PixelMode::RGB:
    case PixelMode::RGBA:
    case PixelMode::CMYK:
      return StorageClass::RGBA8;
    default:
      return StorageClass::Other;
  }
}

StorageClass class_after_merge(ImageMode target) {
  switch (target) {
    // Bilevel counts as L8 here, while class_of_target sends it to Other, so the two switches
    // cannot be merged as they stand.
    case ImageMode::L:
    case ImageMode::Bilevel:
      return StorageClass::L8;
    case ImageMode::LA:
      return StorageClass::LA8;
    case ImageMode::RGB:
      return StorageClass::RGB8;
    case ImageMode::RGBA:
    case ImageMode::CMYK:
      return StorageClass::RGBA8;
    default:
      return StorageClass::Other;
  }
}

StorageClass class_after_lut(PixelMode target) {
  switch (target) {
    case PixelMode::RGB:
      return StorageClass::RGB8;
    case PixelMode::RGBA:
    case PixelMode::CMYK:
      return StorageClass::RGBA8;
    default:
      return StorageClass::Other;
  }
}

}  // namespace

// Works on a copy in three steps: the first switch finds the new size, the second the new storage
// class, and the mode name comes last. Kinds missing from a switch keep that property. nullopt
// means that the result cannot be predicted; the given state is never changed.
std::optional<PlannerState> planner_state_after(const PlannerState& state, const ImageOp& op) {
  PlannerState next = state;
  ImageSize size{state.width, state.height};

  switch (op.kind()) {
    case K::Resize: {
      const auto& p = *op.get_if<ImageOp::Resize>();
      size = {p.width, p.height};
      break;
    }
    case K::ResizeBoxed: {
      const auto& p = *op.get_if<ImageOp::ResizeBoxed>();
      size = {p.width, p.height};
      break;
    }
    case K::Transform: {
      const auto& p = *op.get_if<ImageOp::Transform>();
      size = {p.width, p.height};
      break;
    }
    case K::Pad: {
      const auto& p = *op.get_if<ImageOp::Pad>();
      size = {p.width, p.height};
      break;
    }
    case K::Thumbnail: {
      const auto& p = *op.get_if<ImageOp::Thumbnail>();
      if (size.width == 0 || size.height == 0 || p.width == 0 || p.height == 0) return std::nullopt;
      size = {std::min(size.width, p.width), std::min(size.height, p.height)};
      break;
    }
    case K::Crop: {
      const auto& p = *op.get_if<ImageOp::Crop>();
      // The box must be non-empty and lie within the image: on an image 100 wide, right = 100
      // passes and 101 does not. planned_size_after is looser and checks just the order of the
      // edges.
      if (!(p.left < p.right && p.upper < p.lower) || p.right > size.width || p.lower > size.height) {
        return std::nullopt;
      }
      size = {p.right - p.left, p.lower - p.upper};
      break;
    }
    case K::Rotate: {
      const auto& p = *op.get_if<ImageOp::Rotate>();
      if (p.expand) {
        const auto rotated = expanded_rotation_size(size, p);
        if (!rotated) return std::nullopt;
        size = *rotated;
      }
      break;
    }
    case K::Transpose:
      if (swaps_sides(op.get_if<ImageOp::Transpose>()->method)) size = {size.height, size.width};
      break;
    case K::Reduce:
      size = reduced_size(size, *op.get_if<ImageOp::Reduce>());
      break;
    case K::Contain:
    case K::Cover: {
      std::uint32_t tw = 0;
      std::uint32_t th = 0;
      if (const auto* p = op.get_if<ImageOp::Contain>()) {
        tw = p->width;
        th = p->height;
      } else {
        tw = op.get_if<ImageOp::Cover>()->width;
        th = op.get_if<ImageOp::Cover>()->height;
      }
      // The target is tested before the source, so a zero target gives nullopt even for Contain on
      // an empty image.
      if (tw == 0 || th == 0) return std::nullopt;
      if (size.width == 0 || size.height == 0) {
        if (op.kind() == K::Cover) return std::nullopt;
        break;  // Contain keeps the size of an empty source
      }
      const auto fitted = op.kind() == K::Contain ? contain_size(size.width, size.height, tw, th)
                                                  : cover_size(size.width, size.height, tw, th);
      if (!fitted) return std::nullopt;
      size = {fitted->width, fitted->height};
      break;
    }
    case K::Fit: {
      const auto& p = *op.get_if<ImageOp::Fit>();
      size = {std::max<std::uint32_t>(p.width, 1), std::max<std::uint32_t>(p.height, 1)};
      break;
    }
    case K::Scale: {
      const double factor = op.get_if<ImageOp::Scale>()->factor;
      if (!std::isfinite(factor) || !(factor > 0.0)) return std::nullopt;
      const auto w = rounded_side(static_cast<double>(size.width) * factor);
      const auto h = rounded_side(static_cast<double>(size.height) * factor);
      // A side that rounds to 0 ends the prediction here, whereas planned_size_after raises it to
      // 1.
      if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
      size = {*w, *h};
      break;
    }
    case K::Expand: {
      const auto expanded = expanded_size(size, op.get_if<ImageOp::Expand>()->border);
      if (!expanded) return std::nullopt;
      size = *expanded;
      break;
    }
    case K::CropBorder: {
      const auto cropped = cropped_border_size(size, op.get_if<ImageOp::CropBorder>()->border);
      if (!cropped) return std::nullopt;
      size = *cropped;
      break;
    }
    case K::CompositeModule: {
      const auto operand = operand_size(op.get_if<ImageOp::CompositeModule>()->image);
      if (!operand) return std::nullopt;
      size = *operand;
      break;
    }
    default:
      break;
  }

  switch (op.kind()) {
    case K::Convert:
      next.storage = class_of_target(op.get_if<ImageOp::Convert>()->target);
      break;
    case K::ConvertLab:
    case K::Colorize:
      next.storage = StorageClass::RGB8;
      break;
    case K::Grayscale:
    case K::Constant:
    case K::EffectNoise:
    case K::ExtractBand:
      next.storage = StorageClass::L8;
      break;
    case K::PutAlpha:
      next.storage = class_after_put_alpha(op.get_if<ImageOp::PutAlpha>()->source_mode);
      break;
    case K::PutAlphaData:
      next.storage = class_after_put_alpha(op.get_if<ImageOp::PutAlphaData>()->source_mode);
      break;
    case K::Merge:
      next.storage = class_after_merge(op.get_if<ImageOp::Merge>()->target);
      break;
    case K::Color3DLut:
      next.storage = class_after_lut(op.get_if<ImageOp::Color3DLut>()->target_mode);
      break;
    case K::CompositeModule: {
      const auto& image = op.get_if<ImageOp::CompositeModule>()->image;
      if (!image) return std::nullopt;
      const auto name = image::image_mode_name(*image);
      if (!name) return std::nullopt;
      next.storage = class_of_mode_name(*name);
      break;
    }
    default:
      break;
  }

  next.width = size.width;
  next.height = size.height;
  // The name is derived from the mode before this operation, so state.mode is passed; next.mode
  // still holds the same old value at this point.
  next.mode = op_output_mode_with_operands(
      op, state.mode ? std::optional<std::string_view>(*state.mode) : std::optional<std::string_view>());
  return next;
}

// Returns a pointer into ops, valid as long as the caller's operations are. nullptr means that no
// refusing operation was found, either because all were accepted or because the state could not be
// followed further; the caller cannot tell these apart.
const ImageOp* plan_pipeline_with(support::FunctionRef<CoreResult<bool>(const ImageOp&)> has_simd,
                                  const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                                  std::optional<std::string_view> mode) {
  PlannerState state;
  state.width = raster.width();
  state.height = raster.height();
  state.storage = storage_class_of(raster.tag());
  state.mode = resolve_pipeline_mode(raster.tag(), ops, mode);

  for (const ImageOp& op : ops) {
    const auto has = has_simd(op);
    // A failed query counts the same as "no SIMD" and its error is not passed on.
    if (!has || !*has) return &op;
    // Acceptance is judged on the state the operation receives, so it must come before the state
    // is advanced.
    if (!simd_accepts(state, op)) return &op;
    auto next = planner_state_after(state, op);
    if (!next) return nullptr;
    state = std::move(*next);
  }
  return nullptr;
}

const ImageOp* plan_pipeline(const raster::DynamicImage& raster, std::span<const ImageOp> ops,
                             std::optional<std::string_view> mode) {
  return plan_pipeline_with([](const ImageOp& op) { return op_has_simd(op); }, raster, ops, mode);
}

// Two kinds of failure stay apart: an unexpected result carries the parent's own size error, while
// an empty optional inside a good result means that the operations leave the size unknown.
CoreResult<std::optional<ImageSize>> compute_planned_size(const image::CoreImage& parent,
                                                          std::span<const ImageOp> ops) {
  auto parent_size = parent.size();
  if (!parent_size) return std::unexpected(std::move(parent_size.error()));
  return planned_size_after(*parent_size, ops);
}

std::optional<ImageSize> planned_size_after(ImageSize size, std::span<const ImageOp> ops) {
  const std::optional<ImageSize> unknown;

  for (const ImageOp& op : ops) {
    switch (op.kind()) {
      case K::Resize: {
        const auto& p = *op.get_if<ImageOp::Resize>();
        size = {p.width, p.height};
        break;
      }
      case K::ResizeBoxed: {
        const auto& p = *op.get_if<ImageOp::ResizeBoxed>();
        size = {p.width, p.height};
        break;
      }
      case K::Thumbnail: {
        const auto& p = *op.get_if<ImageOp::Thumbnail>();
        size = {std::min(size.width, p.width), std::min(size.height, p.height)};
        break;
      }
      case K::Crop: {
        const auto& p = *op.get_if<ImageOp::Crop>();
        // Equal edges are allowed, giving a side of 0; reversed edges are refused because the
        // unsigned subtraction would wrap.
        if (p.right < p.left || p.lower < p.upper) return unknown;
        size = {p.right - p.left, p.lower - p.upper};
        break;
      }
      case K::Rotate: {
        const auto& p = *op.get_if<ImageOp::Rotate>();
        if (!p.expand) break;
        const auto rotated = expanded_rotation_size(size, p);
        if (!rotated) return unknown;
        size = *rotated;
        break;
      }
      case K::Transpose:
        if (swaps_sides(op.get_if<ImageOp::Transpose>()->method)) size = {size.height, size.width};
        break;
      case K::Reduce:
        size = reduced_size(size, *op.get_if<ImageOp::Reduce>());
        break;
      case K::Contain:
      case K::Cover: {
        const bool cover = op.kind() == K::Cover;
        const std::uint32_t tw = cover ? op.get_if<ImageOp::Cover>()->width : op.get_if<ImageOp::Contain>()->width;
        const std::uint32_t th = cover ? op.get_if<ImageOp::Cover>()->height : op.get_if<ImageOp::Contain>()->height;
        if (size.width == 0 || size.height == 0 || tw == 0 || th == 0) return unknown;
        const auto fitted = cover ? cover_size(size.width, size.height, tw, th)
                                  : contain_size(size.width, size.height, tw, th);
        if (!fitted) return unknown;
        size = {fitted->width, fitted->height};
        // Cover has each side raised to at least 1; Contain keeps what contain_size returned.
        if (cover) {
          size.width = std::max<std::uint32_t>(size.width, 1);
          size.height = std::max<std::uint32_t>(size.height, 1);
        }
        break;
      }
      case K::Pad: {
        const auto& p = *op.get_if<ImageOp::Pad>();
        size = {p.width, p.height};
        break;
      }
      case K::Transform: {
        const auto& p = *op.get_if<ImageOp::Transform>();
        size = {p.width, p.height};
        break;
      }
      case K::Scale: {
        const double factor = op.get_if<ImageOp::Scale>()->factor;
        // Both sides go through the same rule: scale, round, then raise to at least 1. If either
        // fails to round to a valid side, the whole size is unknown.
        const auto side = [factor](std::uint32_t s) -> std::optional<std::uint32_t> {
          const auto r = rounded_side(static_cast<double>(s) * factor);
          if (!r) return std::nullopt;
          return std::max<std::uint32_t>(*r, 1);
        };
        const auto w = side(size.width);
        const auto h = side(size.height);
        if (!w || !h) return unknown;
        size = {*w, *h};
        break;
      }
      case K::Expand: {
        const auto expanded = expanded_size(size, op.get_if<ImageOp::Expand>()->border);
        if (!expanded) return unknown;
        size = *expanded;
        break;
      }
      case K::CropBorder: {
        const auto cropped = cropped_border_size(size, op.get_if<ImageOp::CropBorder>()->border);
        if (!cropped) return unknown;
        size = *cropped;
        break;
      }
      // Unknown ends the walk at once, even if a later operation would fix the size: Paste
      // followed by a Resize to 10x10 is still unknown.
      case K::Fit:
      case K::Add:
      case K::Subtract:
      case K::Multiply:
      case K::Screen:
      case K::Darker:
      case K::Lighter:
      case K::Difference:
      case K::Overlay:
      case K::HardLight:
      case K::SoftLight:
      case K::AddModulo:
      case K::SubtractModulo:
      case K::LogicalAnd:
      case K::LogicalOr:
      case K::LogicalXor:
      case K::Paste:
      case K::AlphaComposite:
      case K::Merge:
      case K::BlendModule:
      case K::CompositeModule:
      case K::PutPixel:
      case K::PutData:
      case K::PutAlpha:
      case K::PutAlphaData:
        return unknown;
      // The remaining kinds, such as Convert, the blurs and the drawing operations, are taken to
      // keep the size.
      default:
        break;
    }
  }
  return std::optional<ImageSize>(size);
}

}  // namespace mavrel::compute
