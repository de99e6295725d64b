/*
 * Pins down the rules that decide whether an operation's operands can be handled: pixel storage
 * and mode names, clipping, masks, second images and merge bands. The helper functions build real
 * shared images, which the checks then read for mode and size. The smaller rules come first, and
 * check_second_image is tested later because its plan shows their results together: a clip
 * rectangle, a mask layout and a target descriptor. A refusal shows up as an empty optional,
 * false, or an Unsupported kind, not as an exception.
 */
#include "compute/engine/operand_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "image/image.hpp"

namespace mavrel::compute {
namespace {

using image::CoreImage;
using image::ImageMode;

// Throws when creation fails, so a misspelt mode stops the test here instead of reaching a check
// as a null image, which several checks treat as a meaningful input.
SharedImage make_shared_image(const char* mode, std::uint32_t w, std::uint32_t h) {
  auto img = CoreImage::create(mode, w, h, 0);
  if (!img) throw std::runtime_error(img.error().text());
  return std::make_shared<const CoreImage>(std::move(*img));
}

// An image whose mode and size cannot be read: an opened file without a
// header or a decoder for its bytes.
SharedImage unreadable() {
  CoreImage::Encoded e;
  e.source = nullptr;
  e.cache = new_materialized_cache();
  return std::make_shared<const CoreImage>(CoreImage(std::move(e)));
}

// Single-channel 16-bit data has a class of its own, while 16-bit luma with alpha and 32-bit float
// both collapse into Other.
TEST(OperandPlan, StorageClassesClampTheTag) {
  EXPECT_EQ(storage_class_of(raster::DynamicTag::ImageLuma8), StorageClass::L8);
  EXPECT_EQ(storage_class_of(raster::DynamicTag::ImageRgba8), StorageClass::RGBA8);
  EXPECT_EQ(storage_class_of(raster::DynamicTag::ImageLuma16), StorageClass::L16);
  EXPECT_EQ(storage_class_of(raster::DynamicTag::ImageLumaA16), StorageClass::Other);
  EXPECT_EQ(storage_class_of(raster::DynamicTag::ImageRgba32F), StorageClass::Other);
}

TEST(OperandPlan, ResolveMode) {
  using M = std::optional<std::string_view>;
  // Without a mode the storage supplies its default name, such as "RGBA" for RGBA8. A given mode
  // must suit the storage: "P" fits L8, but "LA" does not. L16 and Other resolve to nothing, with
  // or without a name.
  const struct {
    StorageClass storage;
    M mode;
    std::optional<ModeDescriptor> out;
  } cases[] = {
      {StorageClass::L8, std::nullopt, ModeDescriptor{"L", 1}},
      {StorageClass::L8, "1", ModeDescriptor{"1", 1}},
      {StorageClass::L8, "P", ModeDescriptor{"P", 1}},
      {StorageClass::L8, "LA", std::nullopt},
      {StorageClass::LA8, "PA", ModeDescriptor{"PA", 2}},
      {StorageClass::LA8, "La", std::nullopt},
      {StorageClass::RGB8, "YCbCr", ModeDescriptor{"YCbCr", 3}},
      {StorageClass::RGB8, "LAB", std::nullopt},
      {StorageClass::RGBA8, std::nullopt, ModeDescriptor{"RGBA", 4}},
      {StorageClass::RGBA8, "I", ModeDescriptor{"I", 4}},
      {StorageClass::RGBA8, "RGBX", ModeDescriptor{"RGBX", 4}},
      {StorageClass::L16, std::nullopt, std::nullopt},
      {StorageClass::L16, "I;16", std::nullopt},
      {StorageClass::Other, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_mode(c.storage, c.mode), c.out) << static_cast<int>(c.storage) << " " << c.mode.value_or("-");
  }
}

TEST(OperandPlan, ModeBandCount) {
  EXPECT_EQ(mode_band_count("P"), 1u);
  EXPECT_EQ(mode_band_count("PA"), 2u);
  EXPECT_EQ(mode_band_count("YCbCr"), 3u);
  EXPECT_EQ(mode_band_count("RGBX"), 4u);
  // Modes outside the 8-bit band set have no count at all, and neither does the empty name.
  // Callers have to handle nullopt rather than expect zero.
  for (const char* none : {"F", "I", "I;16", "I;16B", "LAB", "La", ""}) {
    EXPECT_EQ(mode_band_count(none), std::nullopt) << none;
  }
}

TEST(OperandPlan, ClipPasteRect) {
  // The fields are source x, source y, target x, target y, width and height. A 4-wide image at x =
  // -2 loses two columns, so reading starts at source x 2 and two columns remain. At y = 8 only
  // rows 8 and 9 of the target are left, giving height 2.
  EXPECT_EQ(clip_paste_rect(10, 10, 4, 4, -2, 8), (ClipRect{2, 0, 0, 8, 2, 2}));
  // These two only touch the target: x = 10 is one past the last column, and an image 4 wide at -4
  // ends just before column 0. No overlap gives nullopt, not an empty rectangle.
  EXPECT_EQ(clip_paste_rect(10, 10, 4, 4, 10, 8), std::nullopt);
  EXPECT_EQ(clip_paste_rect(10, 10, 4, 4, -4, 8), std::nullopt);
  EXPECT_EQ(clip_paste_rect(10, 10, 4, 4, 3, 3), (ClipRect{0, 0, 3, 3, 4, 4}));
  EXPECT_EQ(clip_paste_rect(10, 10, 40, 40, -5, -5), (ClipRect{5, 5, 0, 0, 10, 10}));
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  // Negating the lowest 32-bit value overflows in 32 signed bits, so the clip needs wider
  // arithmetic. The source starts at 2147483648, and the 2147483647 columns left over are cut to
  // the target's 10.
  EXPECT_EQ(clip_paste_rect(10, 10, 0xFFFFFFFF, 4, lowest, 0), (ClipRect{2147483648u, 0, 0, 0, 10, 4}));
}

TEST(OperandPlan, MaskLayouts) {
  // The layout holds bytes per pixel, the index of the coverage byte, the premultiplied flag and
  // the kind. The alpha flag must agree with the mode: "LA" without it and "L" with it are both
  // Unusable, and "RGB" has no alpha to pick.
  const struct {
    const char* mode;
    bool alpha;
    MaskLayout out;
  } cases[] = {
      {"1", false, {1, 0, false, MaskKind::Bilevel}},
      {"L", false, {1, 0, false, MaskKind::Coverage}},
      {"LA", true, {2, 1, false, MaskKind::Coverage}},
      {"RGBA", true, {4, 3, false, MaskKind::Coverage}},
      {"RGBa", true, {4, 3, true, MaskKind::Coverage}},
      {"LA", false, {0, 0, false, MaskKind::Unusable}},
      {"L", true, {0, 0, false, MaskKind::Unusable}},
      {"RGB", true, {0, 0, false, MaskKind::Unusable}},
  };
  for (const auto& c : cases) EXPECT_EQ(simd_layout_for_mode(c.mode, c.alpha), c.out) << c.mode << c.alpha;
}

TEST(OperandPlan, MaskAndChopsOperands) {
  // No mask counts as a match. A mask that is present must have the exact size and a single-band
  // mode, and one that cannot be read is a mismatch rather than an error.
  EXPECT_TRUE(mask_matches(4, 4, nullptr));
  EXPECT_TRUE(mask_matches(4, 4, make_shared_image("1", 4, 4)));
  EXPECT_FALSE(mask_matches(4, 4, make_shared_image("L", 4, 3)));
  EXPECT_FALSE(mask_matches(4, 4, make_shared_image("LA", 4, 4)));
  EXPECT_FALSE(mask_matches(4, 4, unreadable()));

  // The comparison goes by band layout, not by mode name, so an HSV operand passes against a plain
  // RGB state. Unlike a mask, a null operand is refused.
  const PlannerState rgb{4, 4, StorageClass::RGB8, std::nullopt};
  EXPECT_TRUE(check_chops_operand(rgb, make_shared_image("HSV", 4, 4)));
  EXPECT_FALSE(check_chops_operand(rgb, make_shared_image("RGBA", 4, 4)));
  EXPECT_FALSE(check_chops_operand(rgb, make_shared_image("RGB", 4, 5)));
  EXPECT_FALSE(check_chops_operand(rgb, nullptr));
  const PlannerState f{4, 4, StorageClass::RGBA8, std::string("F")};
  EXPECT_FALSE(check_chops_operand(f, make_shared_image("F", 4, 4)));  // "F" is outside the colour set and has no band count
  const PlannerState rgba{4, 4, StorageClass::RGBA8, std::nullopt};
  EXPECT_FALSE(check_chops_operand(rgba, make_shared_image("F", 4, 4)));
  EXPECT_TRUE(check_chops_operand(rgba, make_shared_image("CMYK", 4, 4)));
}

TEST(OperandPlan, SecondImagePlans) {
  const ModeDescriptor rgb{"RGB", 3};
  // Entirely outside the target: accepted, nothing to draw.
  const PastePlan outside = check_second_image(10, 10, rgb, make_shared_image("RGB", 5, 5), 100, 100, 5, 5, nullptr, false, "RGB");
  EXPECT_EQ(outside.kind, PasteKind::NoMask);
  EXPECT_EQ(outside.clip, ClipRect{});
  EXPECT_EQ(outside.region_width, 5u);
  EXPECT_EQ(outside.target, rgb);

  const PastePlan inside = check_second_image(10, 10, rgb, make_shared_image("RGB", 5, 5), -1, 2, 5, 5, nullptr, false, std::nullopt);
  // At x = -1 one column is lost, leaving 4 from source x 1. Rows 2 to 6 fit into the target, so
  // all 5 stay.
  EXPECT_EQ(inside.clip, (ClipRect{1, 0, 0, 2, 4, 5}));
  EXPECT_EQ(inside.swap_shift, 0u);

  const ModeDescriptor i16{"I;16", 2};
  // The descriptor and the source say "I;16" while the last argument says "I;16B". The difference
  // in byte order is accepted and carried as a shift of 8 bits, where the RGB plan above has 0.
  const PastePlan swapped = check_second_image(8, 8, i16, make_shared_image("I;16", 2, 2), 0, 0, 2, 2, nullptr, false, "I;16B");
  EXPECT_EQ(swapped.kind, PasteKind::NoMask);
  EXPECT_EQ(swapped.swap_shift, 8u);
  EXPECT_EQ(check_second_image(8, 8, i16, make_shared_image("I;16N", 2, 2), 0, 0, 2, 2, nullptr, false, "I;16").kind,
            PasteKind::NoMask);

  const PastePlan masked =
      check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, 3, 3, make_shared_image("RGBa", 3, 3), true, "RGB");
  EXPECT_EQ(masked.kind, PasteKind::CoverageMask);
  EXPECT_EQ(masked.mask_bytes, 4u);
  EXPECT_EQ(masked.mask_alpha_index, 3u);
  EXPECT_TRUE(masked.mask_premultiplied);
  EXPECT_EQ(check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, 3, 3, make_shared_image("1", 3, 3), false, "RGB").kind,
            PasteKind::BilevelMask);

  // The plans are computed while the table is being built, and the loop only compares kinds. Since
  // each row expects the same Unsupported, the label is what identifies a failing one.
  const struct {
    const char* label;
    PastePlan plan;
  } refused[] = {
      {"bilevel target with a mask",
       check_second_image(10, 10, ModeDescriptor{"1", 1}, make_shared_image("1", 3, 3), 0, 0, 3, 3, make_shared_image("L", 3, 3), false, "1")},
      {"LA mask without mask_alpha",
       check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, 3, 3, make_shared_image("LA", 3, 3), false, "RGB")},
      {"mask of another size",
       check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, 3, 3, make_shared_image("L", 3, 2), false, "RGB")},
      {"negative region", check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, -3, 3, nullptr, false, "RGB")},
      {"other mode", check_second_image(10, 10, rgb, make_shared_image("HSV", 3, 3), 0, 0, 3, 3, nullptr, false, "RGB")},
      {"other size", check_second_image(10, 10, rgb, make_shared_image("RGB", 3, 3), 0, 0, 3, 4, nullptr, false, "RGB")},
      {"unreadable image", check_second_image(10, 10, rgb, unreadable(), 0, 0, 3, 3, nullptr, false, "RGB")},
  };
  for (const auto& c : refused) EXPECT_EQ(c.plan.kind, PasteKind::Unsupported) << c.label;
}

TEST(OperandPlan, MergeBandsAreLuma) {
  // Dereferencing the shared image copies it into the list, so the list does not depend on the
  // temporary that made it.
  const auto bands = [](std::initializer_list<const char*> modes) {
    auto list = std::make_shared<std::vector<CoreImage>>();
    for (const char* m : modes) list->push_back(*make_shared_image(m, 2, 2));
    return SharedImageList(std::move(list));
  };
  EXPECT_TRUE(merge_bands_are_luma(ImageMode::RGB, bands({"L", "L", "L"}), "L"));
  EXPECT_TRUE(merge_bands_are_luma(ImageMode::RGB, bands({"L", "L", "L"}), std::nullopt));
  // A "P" band among luma bands is refused when the stated mode is "L". The palette exception
  // below needs three things at once: a colour target, a "P" first band and "P" as the stated
  // mode. The last three checks each break one of them.
  EXPECT_FALSE(merge_bands_are_luma(ImageMode::RGB, bands({"L", "P", "L"}), "L"));
  EXPECT_FALSE(merge_bands_are_luma(ImageMode::RGB, bands({"L", "L", "L"}), "RGB"));
  // The palette case: a "P" image merged into colour with a "P" first band.
  EXPECT_TRUE(merge_bands_are_luma(ImageMode::RGB, bands({"P", "L", "L"}), "P"));
  EXPECT_FALSE(merge_bands_are_luma(ImageMode::L, bands({"P"}), "P"));
  EXPECT_FALSE(merge_bands_are_luma(ImageMode::RGB, bands({"L", "L", "L"}), "P"));
  EXPECT_FALSE(merge_bands_are_luma(ImageMode::RGB, bands({"P", "L", "L"}), "L"));
}

}  // namespace
}  // namespace mavrel::compute
