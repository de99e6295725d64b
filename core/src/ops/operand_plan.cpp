/*
 * Decides whether a second image and a mask can be read as they are, and turns a yes into plain
 * numbers for a paste loop. The paste and mask checks read through operand_mode and operand_size,
 * which fold a null handle and a failed read into the same empty answer, so one test covers both.
 * check_second_image joins the pieces: it rejects by region, mode and size first, then asks
 * simd_layout_for_mode about the mask and clip_paste_rect about the visible rectangle.
 */
#include "ops/operand_plan.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace mavrel::ops {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

std::optional<std::string> operand_mode(const SharedImage& image) {
  if (!image) return std::nullopt;
  auto name = image::image_mode_name(*image);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<image::ImageSize> operand_size(const SharedImage& image) {
  if (!image) return std::nullopt;
  auto size = image->size();
  if (!size) return std::nullopt;
  return *size;
}

bool operand_has_size(const SharedImage& image, std::uint64_t width, std::uint64_t height) {
  const auto size = operand_size(image);
  return size && size->width == width && size->height == height;
}

// The name in the result views a literal in this function, not the caller's text, so the
// descriptor may outlive the string passed as `mode`.
std::optional<ModeDescriptor> resolve_mode(StorageClass storage, std::optional<std::string_view> mode) {
  switch (storage) {
    case StorageClass::L8:
      if (!mode || *mode == "L") return ModeDescriptor{"L", 1};
      if (*mode == "1") return ModeDescriptor{"1", 1};
      if (*mode == "P") return ModeDescriptor{"P", 1};
      return std::nullopt;
    case StorageClass::LA8:
      if (!mode || *mode == "LA") return ModeDescriptor{"LA", 2};
      if (*mode == "PA") return ModeDescriptor{"PA", 2};
      return std::nullopt;
    case StorageClass::RGB8:
      if (!mode || *mode == "RGB") return ModeDescriptor{"RGB", 3};
      if (*mode == "HSV") return ModeDescriptor{"HSV", 3};
      if (*mode == "YCbCr") return ModeDescriptor{"YCbCr", 3};
      return std::nullopt;
    case StorageClass::RGBA8: {
      if (!mode || *mode == "RGBA") return ModeDescriptor{"RGBA", 4};
      static constexpr std::array<std::string_view, 5> kept = {"CMYK", "RGBa", "RGBX", "I", "F"};
      for (std::string_view name : kept) {
        if (*mode == name) return ModeDescriptor{name, 4};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> mode_band_count(std::string_view mode) {
  if (one_of(mode, {"1", "L", "P"})) return 1;
  if (one_of(mode, {"LA", "PA"})) return 2;
  if (one_of(mode, {"RGB", "HSV", "YCbCr"})) return 3;
  if (one_of(mode, {"RGBA", "CMYK", "RGBa", "RGBX"})) return 4;
  return std::nullopt;
}

bool mask_matches(std::uint32_t width, std::uint32_t height, const SharedImage& mask) {
  if (!mask) return true;
  const auto mode = operand_mode(mask);
  if (!mode || (*mode != "L" && *mode != "1")) return false;
  return operand_has_size(mask, width, height);
}

// The flag and the mode must agree: "L" with mask_alpha, or "LA" without it, falls through to the
// unusable layout. For "RGBA", pixel 2 of a mask row has its coverage at byte 2 * 4 + 3 = 11.
MaskLayout simd_layout_for_mode(std::string_view mask_mode, bool mask_alpha) {
  if (!mask_alpha) {
    if (mask_mode == "1") return {1, 0, false, MaskKind::Bilevel};
    if (mask_mode == "L") return {1, 0, false, MaskKind::Coverage};
  } else {
    if (mask_mode == "LA") return {2, 1, false, MaskKind::Coverage};
    if (mask_mode == "RGBA") return {4, 3, false, MaskKind::Coverage};
    if (mask_mode == "RGBa") return {4, 3, true, MaskKind::Coverage};
  }
  return {0, 0, false, MaskKind::Unusable};
}

// On each axis a negative position skips pixels of the region and a positive one skips pixels of
// the target. With a target 100 wide and a region 30 wide, x = -10 gives src_x 10, dst_x 0 and
// width min(100, 20) = 20; x = 90 gives src_x 0, dst_x 90 and width min(10, 30) = 10.
std::optional<ClipRect> clip_paste_rect(std::uint32_t target_width, std::uint32_t target_height,
                                        std::uint32_t region_width, std::uint32_t region_height, std::int32_t x,
                                        std::int32_t y) {
  // In 64 bits, so that negating the most negative position cannot wrap.
  const std::int64_t x64 = x;
  const std::int64_t y64 = y;
  ClipRect r;
  // Each offset is capped at the side it is later subtracted from, so the unsigned subtractions
  // below cannot wrap. For a region 30 wide at x = -50, src_x stops at 30 and the width becomes 0.
  r.src_x = static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(-x64, 0), region_width));
  r.src_y = static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(-y64, 0), region_height));
  r.dst_x = static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(x64, 0), target_width));
  r.dst_y = static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(y64, 0), target_height));
  r.width = std::min<std::uint64_t>(target_width - r.dst_x, region_width - r.src_x);
  r.height = std::min<std::uint64_t>(target_height - r.dst_y, region_height - r.src_y);
  if (r.width == 0 || r.height == 0) return std::nullopt;
  return r;
}

PastePlan check_second_image(std::uint32_t target_width, std::uint32_t target_height, const ModeDescriptor& target,
                             const SharedImage& image, std::int32_t x, std::int32_t y, std::int32_t region_width,
                             std::int32_t region_height, const SharedImage& mask, bool mask_alpha,
                             std::optional<std::string_view> target_mode) {
  PastePlan unsupported;
  unsupported.kind = PasteKind::Unsupported;
  // Must come before the casts to unsigned 64-bit below, which would turn a negative side into a
  // huge one.
  if (region_width < 0 || region_height < 0) return unsupported;

  const auto image_mode = operand_mode(image);
  if (!image_mode) return unsupported;
  // An "I;16" descriptor accepts any mode that is_i16_mode accepts; other targets need the very
  // same name.
  const bool mode_fits = target.name == "I;16" ? image::is_i16_mode(*image_mode) : *image_mode == target.name;
  if (!mode_fits) return unsupported;
  if (!operand_has_size(image, static_cast<std::uint64_t>(region_width), static_cast<std::uint64_t>(region_height))) {
    return unsupported;
  }

  PastePlan plan;
  plan.region_width = static_cast<std::uint64_t>(region_width);
  plan.region_height = static_cast<std::uint64_t>(region_height);
  plan.target = target;
  if (mask) {
    // Narrower than the unmasked case: "1", "P", "YCbCr" or "I" can be pasted without a mask but
    // are refused with one.
    if (!one_of(target.name, {"L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK", "I;16"})) return unsupported;
    const auto mask_mode = operand_mode(mask);
    if (!mask_mode) return unsupported;
    const MaskLayout layout = simd_layout_for_mode(*mask_mode, mask_alpha);
    if (layout.kind == MaskKind::Unusable) return unsupported;
    if (!operand_has_size(mask, plan.region_width, plan.region_height)) return unsupported;
    plan.mask_bytes = layout.bytes;
    plan.mask_alpha_index = layout.alpha_index;
    plan.mask_premultiplied = layout.premultiplied;
    plan.kind = layout.kind == MaskKind::Bilevel ? PasteKind::BilevelMask : PasteKind::CoverageMask;
  } else {
    plan.kind = PasteKind::NoMask;
  }

  // A region wholly outside the target is still a supported paste: kind keeps its value, so users
  // of the plan must accept an empty rectangle.
  if (const auto clip = clip_paste_rect(target_width, target_height, static_cast<std::uint32_t>(region_width),
                                        static_cast<std::uint32_t>(region_height), x, y)) {
    plan.clip = *clip;
  }
  plan.swap_shift = target_mode && *target_mode == "I;16B" ? 8 : 0;
  return plan;
}

bool merge_bands_are_luma(image::ImageMode target, const SharedImageList& bands,
                          std::optional<std::string_view> mode) {
  if (!bands) return false;
  // With mode "P", bands P, L, L can pass, but L, L, L cannot: without a leading "P" band this is
  // false and the next test refuses mode "P". A failed read of the first band counts as not "P".
  const bool palette_case = mode && *mode == "P" && target != image::ImageMode::L &&
                            target != image::ImageMode::Bilevel && !bands->empty() &&
                            image::image_mode_name(bands->front()).value_or("") == "P";
  if (mode && *mode != "L" && !(palette_case && *mode == "P")) return false;
  // An empty list passes when the mode is absent or "L", since no band can fail the test.
  for (std::size_t i = 0; i < bands->size(); ++i) {
    auto name = image::image_mode_name((*bands)[i]);
    if (!name) return false;
    if (*name == "L") continue;
    if (palette_case && i == 0 && *name == "P") continue;
    return false;
  }
  return true;
}

}  // namespace mavrel::ops
