/*
 * Checks how the mode name of an operation's result is predicted. Two functions answer the
 * question: op_output_mode, called the plan here, and op_output_mode_with_operands, called the
 * run, which may also look at the record's text and operand images. They disagree for some kinds,
 * and the tables below pin both answers down side by side. The last test covers
 * resolve_pipeline_mode, which combines the storage variant, a list of operations and an optional
 * mode name into one mode.
 */
#include "compute/engine/output_mode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace mavrel::compute {
namespace {

using image::ImageMode;
using image::PixelMode;
using raster::DynamicTag;

SharedImage rgba_image() { return std::make_shared<const image::CoreImage>(*image::CoreImage::create("RGBA", 1, 1, 0)); }

// One record of every kind: default parameters, except where a kind's
// parameters decide its output mode; those are chosen to show where the two
// functions differ.
ImageOp sample_op(ImageOpKind kind) {
  // The chosen values make a wrong source visible. Merge has the target RGB but the text YCbCr, so
  // the plan must answer RGB and the run YCbCr. Color3DLut has different source and target modes
  // for the same reason.
  switch (kind) {
    case ImageOpKind::Convert:
      return ImageOp::Convert{ImageMode::CMYK, DitherCode::NotApplicable, nullptr};
    case ImageOpKind::Merge:
      return ImageOp::Merge{ImageMode::RGB, nullptr, "YCbCr"};
    case ImageOpKind::Color3DLut: {
      ImageOp::Color3DLut lut;
      lut.source_mode = PixelMode::RGB;
      lut.target_mode = PixelMode::HSV;
      return lut;
    }
    case ImageOpKind::PutAlpha:
      return ImageOp::PutAlpha{255, PixelMode::YCbCr};
    case ImageOpKind::PutAlphaData:
      return ImageOp::PutAlphaData{PixelMode::P, nullptr};
    case ImageOpKind::CompositeModule:
      return ImageOp::CompositeModule{false, rgba_image(), rgba_image()};
    default:
      break;
  }
  // The fold compares the kind with every payload position and builds the default payload at the
  // one that matches. This relies on the payload order being the kind numbering.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<ImageOp> op;
    ((static_cast<std::size_t>(kind) == I ? (op.emplace(std::variant_alternative_t<I, ImageOp::Payload>{}), 0) : 0),
     ...);
    // The kind must be below IMAGE_OP_KIND_COUNT; otherwise no position matches and an empty
    // optional is dereferenced.
    return *op;
  }(std::make_index_sequence<IMAGE_OP_KIND_COUNT>{});
}

// The expected answer for a kind given the input mode m.
enum class Rule { Same, None, EqualizeRule, Fixed };
// The fixed text is read only under Rule::Fixed, so the other rules leave it empty.
struct Expect {
  Rule rule;
  std::string fixed;
  std::optional<std::string> apply(const std::string& m) const {
    switch (rule) {
      case Rule::Same:
        return m;
      case Rule::None:
        return std::nullopt;
      case Rule::EqualizeRule:
        // The palette modes P and PA become RGB and every other mode is kept: P gives RGB, L gives
        // L.
        return (m == "P" || m == "PA") ? std::string("RGB") : m;
      case Rule::Fixed:
        return fixed;
    }
    // Reached only if rule holds a value outside the enum.
    return std::nullopt;
  }
};

// The plan (op_output_mode) and the run (op_output_mode_with_operands) of
// the kinds that do not keep the mode unchanged in both.
const std::map<ImageOpKind, std::pair<Expect, Expect>> SPECIAL = {
    {ImageOpKind::Convert, {{Rule::None, ""}, {Rule::Fixed, "CMYK"}}},
    {ImageOpKind::Merge, {{Rule::Fixed, "RGB"}, {Rule::Fixed, "YCbCr"}}},
    {ImageOpKind::ConvertLab, {{Rule::Fixed, "LAB"}, {Rule::Fixed, "LAB"}}},
    {ImageOpKind::Grayscale, {{Rule::Fixed, "L"}, {Rule::Fixed, "L"}}},
    {ImageOpKind::Constant, {{Rule::Fixed, "L"}, {Rule::Fixed, "L"}}},
    {ImageOpKind::EffectNoise, {{Rule::Fixed, "L"}, {Rule::Fixed, "L"}}},
    {ImageOpKind::ExtractBand, {{Rule::Fixed, "L"}, {Rule::Fixed, "L"}}},
    {ImageOpKind::Colorize, {{Rule::Fixed, "RGB"}, {Rule::Fixed, "RGB"}}},
    {ImageOpKind::Equalize, {{Rule::EqualizeRule, ""}, {Rule::EqualizeRule, ""}}},
    {ImageOpKind::EqualizeMasked, {{Rule::EqualizeRule, ""}, {Rule::EqualizeRule, ""}}},
    {ImageOpKind::PutAlpha, {{Rule::Fixed, "RGBA"}, {Rule::Same, ""}}},
    {ImageOpKind::PutAlphaData, {{Rule::Fixed, "PA"}, {Rule::Fixed, "PA"}}},
    {ImageOpKind::RemapPalette, {{Rule::None, ""}, {Rule::Same, ""}}},
    {ImageOpKind::AlphaComposite, {{Rule::None, ""}, {Rule::Same, ""}}},
    {ImageOpKind::BlendModule, {{Rule::None, ""}, {Rule::Same, ""}}},
    {ImageOpKind::CompositeModule, {{Rule::None, ""}, {Rule::Fixed, "RGBA"}}},
    {ImageOpKind::Color3DLut, {{Rule::None, ""}, {Rule::Fixed, "HSV"}}},
    {ImageOpKind::Transform, {{Rule::None, ""}, {Rule::Same, ""}}},
};

// Runs both functions for each kind on each of the eleven modes. A kind missing from SPECIAL is
// expected to return the input mode from both, so a new kind that changes the mode needs an entry
// there.
TEST(OpOutputMode, EveryKindOverTheSourceModes) {
  const std::vector<std::string> modes = {"L", "LA", "RGB", "RGBA", "P", "PA", "I", "F", "1", "LAB", "CMYK"};
  for (std::size_t k = 0; k < IMAGE_OP_KIND_COUNT; ++k) {
    const auto kind = static_cast<ImageOpKind>(k);
    const ImageOp op = sample_op(kind);
    // Guards the sample itself: a record of the wrong kind would be checked against another kind's
    // expectations.
    ASSERT_EQ(op.kind(), kind);
    const auto it = SPECIAL.find(kind);
    const Expect plan = it == SPECIAL.end() ? Expect{Rule::Same, ""} : it->second.first;
    const Expect run = it == SPECIAL.end() ? Expect{Rule::Same, ""} : it->second.second;
    for (const auto& m : modes) {
      EXPECT_EQ(op_output_mode(op, m), plan.apply(m)) << op.name() << " (kind " << k << ") on " << m;
      EXPECT_EQ(op_output_mode_with_operands(op, m), run.apply(m)) << op.name() << " (kind " << k << ") on " << m;
    }
  }
}

TEST(OpOutputMode, WithoutAModeOnlyFixedModesAreKnown) {
  // Invert keeps its input mode, so with no input mode there is nothing to report.
  EXPECT_EQ(op_output_mode_with_operands(ImageOp::Invert{}, std::nullopt), std::nullopt);
  // Equalize depends on whether the input is a palette mode, so it has no answer either.
  EXPECT_EQ(op_output_mode_with_operands(ImageOp::Equalize{}, std::nullopt), std::nullopt);
  EXPECT_EQ(op_output_mode_with_operands(ImageOp::Grayscale{}, std::nullopt), "L");
  // The mode comes from the operand images here, so no input mode is needed.
  EXPECT_EQ(op_output_mode_with_operands(sample_op(ImageOpKind::CompositeModule), std::nullopt), "RGBA");
}

TEST(OpOutputMode, ConvertAndMergeTargets) {
  struct Case {
    ImageMode target;
    std::optional<std::string> plan;
    std::string run;
  };
  // The plan names only L, LA, RGB and RGBA and gives nothing for the other targets, while the run
  // names every target. Bilevel is spelled "1".
  const Case cases[] = {
      {ImageMode::L, "L", "L"},          {ImageMode::LA, "LA", "LA"},       {ImageMode::RGB, "RGB", "RGB"},
      {ImageMode::RGBA, "RGBA", "RGBA"}, {ImageMode::CMYK, {}, "CMYK"},     {ImageMode::YCbCr, {}, "YCbCr"},
      {ImageMode::HSV, {}, "HSV"},       {ImageMode::I, {}, "I"},           {ImageMode::F, {}, "F"},
      {ImageMode::P, {}, "P"},           {ImageMode::Bilevel, {}, "1"},
  };
  for (const auto& c : cases) {
    const ImageOp convert = ImageOp::Convert{c.target, DitherCode::NotApplicable, nullptr};
    EXPECT_EQ(op_output_mode(convert, "RGB"), c.plan) << c.run;
    // Convert to CMYK, for example, has no planned mode but runs as CMYK.
    EXPECT_EQ(op_output_mode_with_operands(convert, "RGB"), c.run);
    // Merge: the plan reads the target, the run the record's own text.
    const ImageOp merge = ImageOp::Merge{c.target, nullptr, "RGBX"};
    EXPECT_EQ(op_output_mode(merge, "L"), c.plan) << c.run;
    // RGBX is not among the targets, so this answer can only have come from the record's text.
    EXPECT_EQ(op_output_mode_with_operands(merge, "L"), "RGBX");
  }
}

// The input mode "X" is in no table, so an answer of "X" shows that the run fell back to its
// input. YCbCr and HSV are where the two functions part: the plan says RGBA, the run keeps "X".
// The value 40 stands for a mode outside the listed ones and must give no plan.
TEST(OpOutputMode, PutAlphaBySourceMode) {
  // source mode → (plan, run on "X")
  const std::vector<std::tuple<PixelMode, std::optional<std::string>, std::optional<std::string>>> cases = {
      {PixelMode::L, "LA", "LA"},        {PixelMode::LA, "LA", "LA"},     {PixelMode::RGB, "RGBA", "RGBA"},
      {PixelMode::RGBA, "RGBA", "RGBA"}, {PixelMode::P, "PA", "PA"},      {PixelMode::PA, "PA", "PA"},
      {PixelMode::CMYK, "RGBA", "RGBA"}, {PixelMode::Bilevel, {}, "X"},   {PixelMode::YCbCr, "RGBA", "X"},
      {PixelMode::HSV, "RGBA", "X"},     {PixelMode::I, {}, "X"},         {PixelMode::F, {}, "X"},
      {static_cast<PixelMode>(40), {}, "X"},
  };
  for (const auto& [source, plan, run] : cases) {
    const ImageOp put = ImageOp::PutAlpha{128, source};
    // The form with an alpha image must follow the same rule as the constant form. It is given no
    // image, so the answer rests on the source mode alone.
    const ImageOp put_data = ImageOp::PutAlphaData{source, nullptr};
    EXPECT_EQ(op_output_mode(put, "X"), plan) << static_cast<int>(source);
    EXPECT_EQ(op_output_mode(put_data, "X"), plan) << static_cast<int>(source);
    EXPECT_EQ(op_output_mode_with_operands(put, "X"), run) << static_cast<int>(source);
    EXPECT_EQ(op_output_mode_with_operands(put_data, "X"), run) << static_cast<int>(source);
  }
}

TEST(OpOutputMode, CompositeModuleWhoseOperandModeFailsGivesNone) {
  // An opened image without a header and without a decoder cannot name its mode.
  image::CoreImage::Encoded encoded;
  encoded.source = std::make_shared<const image::EncodedSource>();
  // The cache is new and empty, so no decoded pixels can supply the mode instead.
  encoded.cache = new_materialized_cache();
  const auto broken = std::make_shared<const image::CoreImage>(std::move(encoded));
  const ImageOp composite = ImageOp::CompositeModule{false, broken, rgba_image()};
  // The failure gives no answer at all: neither the input mode RGB nor the second operand's RGBA
  // is used in its place.
  EXPECT_EQ(op_output_mode_with_operands(composite, "RGB"), std::nullopt);
}

// The variant is how the pixels are stored, the mode is the name they carry. The table shows when
// the name is kept and when the storage decides.
TEST(ResolvePipelineMode, Cases) {
  const ImageOp resize = ImageOp::Resize{ResampleFilter::Nearest, 2, 2};
  const ImageOp to_lab = ImageOp::ConvertLab{};
  const ImageOp to_i = ImageOp::Convert{ImageMode::I, DitherCode::NotApplicable, nullptr};
  const ImageOp to_1 = ImageOp::Convert{ImageMode::Bilevel, DitherCode::FloydSteinberg, nullptr};
  ImageOp::Color3DLut lut;
  // Source and target differ, so the expected CMYK below shows that the table's source mode is the
  // one reported.
  lut.source_mode = PixelMode::CMYK;
  lut.target_mode = PixelMode::RGB;

  struct Case {
    const char* label;
    DynamicTag variant;
    std::vector<ImageOp> ops;
    std::optional<std::string> mode;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no mode", DynamicTag::ImageRgb8, {resize}, std::nullopt, std::nullopt},
      {"PA stays PA", DynamicTag::ImageLumaA8, {to_lab, resize}, "PA", "PA"},
      {"no operations", DynamicTag::ImageRgb8, {}, "LAB", "LAB"},
      {"LAB with ConvertLab", DynamicTag::ImageRgb8, {resize, to_lab}, "LAB", "RGB"},
      {"LAB without", DynamicTag::ImageRgb8, {resize}, "LAB", "LAB"},
      {"I with Convert to I", DynamicTag::ImageRgba8, {to_i}, "I", "RGBA"},
      {"1 with Convert to 1", DynamicTag::ImageLuma8, {resize, to_1}, "1", "L"},
      {"LA storage", DynamicTag::ImageLumaA8, {ImageOp::Grayscale{}}, "L", "LA"},
      {"16-bit storage keeps the mode", DynamicTag::ImageLuma16, {to_i}, "I", "I"},
      {"Color3DLut first", DynamicTag::ImageRgba8, {lut, resize}, "RGBX", "CMYK"},
      {"Color3DLut second", DynamicTag::ImageRgba8, {resize, lut}, "RGBX", "RGBX"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call.
    const auto mode = c.mode ? std::optional<std::string_view>(*c.mode) : std::nullopt;
    EXPECT_EQ(resolve_pipeline_mode(c.variant, c.ops, mode), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace mavrel::compute
