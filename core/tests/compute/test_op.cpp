/*
 * Checks the record that describes one image operation: a variant of payload types whose position
 * gives the operation's kind, and through it the display name. The table of names below is indexed
 * by kind number, so it ties payload order, numbering and names together. The cloning tests then
 * use reference counts and data pointers to show what a copy shares with its original, namely
 * images, band lists and pixel buffers, and what it owns itself, such as the text of a merge mode.
 */
#include "compute/op.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute {
namespace {

// The result of create is dereferenced unchecked, so the arguments must be ones it accepts.
std::shared_ptr<const image::CoreImage> grey_image(std::uint8_t level) {
  return std::make_shared<const image::CoreImage>(*image::CoreImage::create("L", 2, 2, level));
}

// Every kind's display name, in kind order.
const std::vector<std::string> EXPECTED_NAMES = {
    "Resize",         "Resize",          "Crop",           "Rotate",        "Transpose",     "Thumbnail",
    "Reduce",         "Convert",         "ConvertLab",     "RemapPalette",  "Filter3x3",     "Filter5x5",
    "GaussianBlur",   "BoxBlur",         "BoxBlur",        "MedianFilter",  "MaxFilter",     "MinFilter",
    "RankFilter",     "Autocontrast",    "Equalize",       "Equalize",      "Invert",        "Flip",
    "Mirror",         "Posterize",       "Solarize",       "Grayscale",     "Colorize",      "Contain",
    "Cover",          "Fit",             "Pad",            "Scale",         "Expand",        "CropBorder",
    "Add",            "Subtract",        "Multiply",       "Screen",        "Darker",        "Lighter",
    "Difference",     "Overlay",         "HardLight",      "SoftLight",     "AddModulo",     "SubtractModulo",
    "LogicalAnd",     "LogicalOr",       "LogicalXor",     "Constant",      "Offset",        "Duplicate",
    "InvertChops",    "Brightness",      "Contrast",       "ColorSaturation", "Sharpness",   "EffectSpread",
    "Paste",          "AlphaComposite",  "Merge",          "BlendModule",   "CompositeModule", "Eval",
    "EffectNoise",    "Color3DLut",      "Transform",      "PutPixel",      "PutData",       "PutAlpha",
    "PutAlphaData",   "ExtractBand",     "DrawLine",       "DrawRectangle", "DrawRoundedRect", "DrawEllipse",
    "DrawCircle",     "DrawPolygon",     "DrawArc",        "DrawChord",     "DrawPieslice",  "DrawPoint",
};

TEST(ImageOpRecord, EveryKindHasItsDisplayName) {
  // This has to stop the test on a mismatch, because the loop indexes the table with every kind
  // number.
  ASSERT_EQ(EXPECTED_NAMES.size(), IMAGE_OP_KIND_COUNT);
  for (std::size_t k = 0; k < IMAGE_OP_KIND_COUNT; ++k) {
    EXPECT_EQ(op_kind_name(static_cast<ImageOpKind>(k)), EXPECTED_NAMES[k]) << "kind " << k;
  }
  EXPECT_EQ(op_kind_name(ImageOpKind::ResizeBoxed), "Resize");
  EXPECT_EQ(op_kind_name(ImageOpKind::BoxBlurXY), "BoxBlur");
  EXPECT_EQ(op_kind_name(ImageOpKind::EqualizeMasked), "Equalize");
  EXPECT_EQ(op_kind_name(ImageOpKind::DrawPoint), "DrawPoint");
  // The 84 kinds are numbered 0 to 83, so 84 is the first value outside the range.
  EXPECT_THROW(op_kind_name(static_cast<ImageOpKind>(84)), InvariantFailure);
}

// Resize, BoxBlur and Equalize each name two kinds, so 84 kinds give 84 − 3 = 81 names. Code that
// looks things up by display name cannot tell those pairs apart.
TEST(ImageOpRecord, DisplayNamesHaveEightyOneDistinctKeys) {
  std::vector<std::string_view> names;
  for (std::size_t k = 0; k < IMAGE_OP_KIND_COUNT; ++k) names.push_back(op_kind_name(static_cast<ImageOpKind>(k)));
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, which is why the names are sorted first.
  EXPECT_EQ(std::unique(names.begin(), names.end()) - names.begin(), 81);
}

// A record built from each payload type reports the kind of the payload's
// position, so the payload order and the kind numbering agree.
template <std::size_t... I>
void check_payload_kinds(std::index_sequence<I...>) {
  (
      [] {
        const ImageOp op{std::variant_alternative_t<I, ImageOp::Payload>{}};
        EXPECT_EQ(static_cast<std::size_t>(op.kind()), I);
        EXPECT_EQ(op.name(), EXPECTED_NAMES[I]);
      }(),
      ...);
}

TEST(ImageOpRecord, PayloadOrderMatchesKindNumbering) {
  check_payload_kinds(std::make_index_sequence<IMAGE_OP_KIND_COUNT>{});
  EXPECT_EQ(ImageOp(ImageOp::Resize{}).kind(), ImageOpKind::Resize);
  EXPECT_EQ(ImageOp(ImageOp::LogicalXor{}).kind(), ImageOpKind::LogicalXor);
  EXPECT_EQ(ImageOp(ImageOp::DrawPoint{}).kind(), ImageOpKind::DrawPoint);
}

TEST(ImageOpRecord, CloningMergeCopiesModeAndSharesBands) {
  std::vector<image::CoreImage> bands;
  bands.push_back(*image::CoreImage::create("L", 1, 1, 1));
  bands.push_back(*image::CoreImage::create("L", 1, 1, 2));
  auto list = std::make_shared<const std::vector<image::CoreImage>>(std::move(bands));
  const ImageOp merge = ImageOp::Merge{image::ImageMode::RGB, list, "LAB"};
  // The count already includes the record's own reference, so the test compares against it instead
  // of a fixed number.
  const long before = list.use_count();

  ImageOp copy = merge.clone();
  const auto* src = merge.get_if<ImageOp::Merge>();
  auto* dst = copy.get_if<ImageOp::Merge>();
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(dst->mode, "LAB");
  // Different data pointers show that the text was copied, while the band list below is the same
  // object.
  EXPECT_NE(dst->mode.data(), src->mode.data());
  EXPECT_EQ(dst->bands.get(), list.get());
  EXPECT_EQ(list.use_count(), before + 1);
  EXPECT_EQ(dst->target, image::ImageMode::RGB);

  dst->mode = "RGB";  // the copy's text is its own
  EXPECT_EQ(src->mode, "LAB");
}

TEST(ImageOpRecord, CloningAddsOneReferencePerOperandAndReleasingDropsIt) {
  auto mask = grey_image(9);
  auto source = grey_image(3);
  {
    const ImageOp paste = ImageOp::Paste{true, 1, 2, 3, 4, mask, source};
    // One reference is held by the local variable and one by the record.
    EXPECT_EQ(mask.use_count(), 2);
    {
      const ImageOp copy = paste.clone();
      // The clone adds a third reference and no new image; leaving the inner scope drops it again.
      EXPECT_EQ(mask.use_count(), 3);
      EXPECT_EQ(source.use_count(), 3);
      const auto* p = copy.get_if<ImageOp::Paste>();
      EXPECT_EQ(p->mask.get(), mask.get());
      EXPECT_EQ(std::make_tuple(p->mask_alpha, p->x, p->y, p->width, p->height),
                std::make_tuple(true, 1, 2, 3, 4));
    }
    EXPECT_EQ(mask.use_count(), 2);
  }
  // With both records gone, only the local handles remain, so neither record leaked a reference.
  EXPECT_EQ(mask.use_count(), 1);
  EXPECT_EQ(source.use_count(), 1);
}

TEST(ImageOpRecord, AbsentOptionalOperandsStayAbsent) {
  const ImageOp autocontrast = ImageOp::Autocontrast{2.5, nullptr};
  const ImageOp a2 = autocontrast.clone();
  // A null mask means that no mask was given, and cloning must keep it null.
  EXPECT_EQ(a2.get_if<ImageOp::Autocontrast>()->mask, nullptr);
  EXPECT_EQ(a2.get_if<ImageOp::Autocontrast>()->cutoff, 2.5);

  auto mask = grey_image(1);
  const ImageOp with_mask = ImageOp::Autocontrast{0.0, mask};
  const long before = mask.use_count();
  const ImageOp m2 = with_mask.clone();
  EXPECT_EQ(mask.use_count(), before + 1);

  const ImageOp paste = ImageOp::Paste{false, 0, 0, 1, 1, nullptr, grey_image(0)};
  // The temporary clone lives until the end of the full expression, so the pointer from get_if is
  // still valid when the mask is read.
  EXPECT_EQ(paste.clone().get_if<ImageOp::Paste>()->mask, nullptr);

  // Only the angle is set, so the three optional fields keep their empty defaults and must still
  // be empty after the clone.
  ImageOp::Rotate r;
  r.angle = 30.0;
  const ImageOp rotate = r;
  const ImageOp rotate_copy = rotate.clone();
  const auto* rc = rotate_copy.get_if<ImageOp::Rotate>();
  ASSERT_NE(rc, nullptr);
  EXPECT_FALSE(rc->center.has_value());
  EXPECT_FALSE(rc->translate.has_value());
  EXPECT_FALSE(rc->fillcolor.has_value());
  EXPECT_EQ(rc->angle, 30.0);
}

TEST(ImageOpRecord, PutDataBufferIsCopiedThroughItsOwner) {
  const ImageOp put = ImageOp::PutData{image::PixelMode::RGB, PutDataBuffer::from_vector({1, 2, 3, 4, 5, 6})};
  // This refers into the record, so it is valid only while put is alive and unchanged.
  const auto& original = put.get_if<ImageOp::PutData>()->data;
  EXPECT_EQ(original.owner().use_count(), 1);
  {
    const ImageOp copy = put.clone();
    const auto& data = copy.get_if<ImageOp::PutData>()->data;
    EXPECT_EQ(original.owner().use_count(), 2);
    // Equal data pointers show that the clone refers to the same bytes; the shared owner keeps
    // them alive for both records.
    EXPECT_EQ(data.bytes().data(), original.bytes().data());
    EXPECT_EQ(std::vector<std::uint8_t>(data.bytes().begin(), data.bytes().end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  }
  EXPECT_EQ(original.owner().use_count(), 1);
}

TEST(ImageOpRecord, PackedColourBytes) {
  const PackedColor c = pack_color(1, 2, 3, 4);
  // The first component goes into the lowest byte and the fourth into the highest: 1 + 2·2^8 +
  // 3·2^16 + 4·2^24 = 0x04030201. color_byte counts from the low end too, so index 0 gives 1 back.
  EXPECT_EQ(c, 0x04030201u);
  EXPECT_EQ(color_byte(c, 0), 1);
  EXPECT_EQ(color_byte(c, 3), 4);
}

}  // namespace
}  // namespace mavrel::compute
