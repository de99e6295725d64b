/*
 * Checks the rules that decide, before anything runs, whether SIMD can take an operation on an
 * image of a given size, storage and mode. Small builders make planner states, operand images and
 * operations; each table row pairs a state and an operation with the expected answer, and check()
 * puts them to simd_accepts. No operation is run on pixels, so states may describe huge, empty or
 * odd images without allocating them. Many rows come in pairs that differ in one property, which
 * shows the property the answer depends on.
 */
#include "compute/engine/simd_accept.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace mavrel::compute {
namespace {

using image::CoreImage;
using image::ImageMode;
using image::PixelMode;
using F = ResampleFilter;
using SC = StorageClass;
// NaN compares false with everything, itself included, so a rule written as a plain range check
// can let it through. The rows that use it require a refusal.
constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Storage and mode are given separately and are not checked against each other. Leaving the mode
// out differs from naming one: L16 may be refused without a mode and accepted as "I;16".
PlannerState st(std::uint32_t w, std::uint32_t h, SC storage, std::optional<std::string> mode = std::nullopt) {
  return PlannerState{w, h, storage, std::move(mode)};
}

// Operand images must really exist, unlike the image being judged. A failed creation throws,
// because the ASSERT macros do not work in a function that returns a value.
SharedImage blank_image(const char* mode, std::uint32_t w, std::uint32_t h) {
  auto img = CoreImage::create(mode, w, h, 0);
  if (!img) throw std::runtime_error(img.error().text());
  return std::make_shared<const CoreImage>(std::move(*img));
}

// The scale is a parameter because zero and NaN scales have to be refused.
ImageOp filter3(float scale = 1.0f) {
  ImageOp::Filter3x3 f;
  f.kernel[4] = 1.0f;
  f.scale = scale;
  return f;
}

// `resample` and `nearest` are separate fields. The defaults describe a nearest rotation, so a row
// that wants bilinear or bicubic must also pass false for `nearest`.
ImageOp rotate_op(double angle, bool expand = false, F resample = F::Nearest, bool nearest = true) {
  ImageOp::Rotate r;
  r.angle = angle;
  r.expand = expand;
  r.resample = resample;
  r.nearest = nearest;
  return r;
}

// The conversion table stays unset; a row that needs one adds it afterwards.
ImageOp convert(ImageMode target) {
  ImageOp::Convert c;
  c.target = target;
  c.dither = DitherCode::NotApplicable;
  return c;
}

ImageOp alpha_composite(SharedImage image) {
  ImageOp::AlphaComposite a;
  a.image = std::move(image);
  return a;
}

// The table gets the full length for its sizes and channels, so a refusal cannot come from a short
// table: {2, 3, 4} with 4 channels needs 2 · 4 · 3 · 4 = 96 values. The first factor is widened to
// size_t so that the product is not formed in 32 bits.
ImageOp lut3d(std::array<std::uint32_t, 3> size, std::uint32_t channels, PixelMode source, PixelMode target) {
  ImageOp::Color3DLut l;
  l.size = size;
  l.channels = channels;
  l.source_mode = source;
  l.target_mode = target;
  l.table = std::make_shared<const std::vector<double>>(std::size_t{size[0]} * channels * size[1] * size[2], 0.0);
  return l;
}

// Copies the operand images into one list. All bands go in, the first one too, so an RGB merge
// needs three here.
ImageOp merge(ImageMode target, std::string mode, std::initializer_list<SharedImage> bands) {
  ImageOp::Merge m;
  m.target = target;
  m.mode = std::move(mode);
  auto list = std::make_shared<std::vector<CoreImage>>();
  for (const auto& b : bands) list->push_back(*b);
  m.bands = std::move(list);
  return m;
}

// The pasted width and height are passed separately from the image and have to be kept in step
// with it by the caller. A null mask means a paste without one.
ImageOp paste(SharedImage image, std::int32_t w, std::int32_t h, SharedImage mask = nullptr, bool mask_alpha = false) {
  ImageOp::Paste p;
  p.image = std::move(image);
  p.width = w;
  p.height = h;
  p.mask = std::move(mask);
  p.mask_alpha = mask_alpha;
  return p;
}

// The output size defaults to 4 × 4. The length of `data` has to suit the method: 6 values for
// affine, 8 for perspective and quad, and 12 per cell for a mesh.
ImageOp transform(TransformMethod method, F resample, std::vector<double> data, std::uint32_t w = 4,
                  std::uint32_t h = 4) {
  ImageOp::Transform t;
  t.method = method;
  t.resample = resample;
  t.width = w;
  t.height = h;
  t.fillcolor = 0;
  t.data = std::make_shared<const std::vector<double>>(std::move(data));
  return t;
}

// One row of a table. The label is printed when the row fails and often names the limit being
// tried.
struct Case {
  const char* label;
  PlannerState state;
  ImageOp op;
  bool accepted;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(simd_accepts(c.state, c.op), c.accepted) << c.label;
}

// The answer is the channel count when the set contains the layout, and nullopt when it does not.
TEST(SimdAccept, LayoutSets) {
  EXPECT_EQ(layout_set_channels(LayoutSet::Strict, SC::RGBA8, "RGBa"), 4u);
  // HSV shares its storage with RGB, so the mode alone makes the difference here.
  EXPECT_EQ(layout_set_channels(LayoutSet::Strict, SC::RGB8, "HSV"), std::nullopt);
  // Palette images belong to the Colour set but not to the Filter set, as the next check shows for
  // the same storage.
  EXPECT_EQ(layout_set_channels(LayoutSet::Colour, SC::L8, "P"), 1u);
  EXPECT_EQ(layout_set_channels(LayoutSet::Filter, SC::L8, "P"), std::nullopt);
  EXPECT_EQ(layout_set_channels(LayoutSet::Geometry, SC::RGBA8, "F"), 4u);
  EXPECT_EQ(layout_set_channels(LayoutSet::Pad, SC::RGBA8, "RGBa"), std::nullopt);
  EXPECT_EQ(layout_set_channels(LayoutSet::Spread, SC::RGBA8, "RGBX"), std::nullopt);
  // The storage decides the count: RGB8 gives 3 even though the mode says "RGBA".
  EXPECT_EQ(layout_set_channels(LayoutSet::Draw, SC::RGB8, "RGBA"), 3u);
  // One 16-bit grey sample counts as 2.
  EXPECT_EQ(layout_set_channels(LayoutSet::Rotate, SC::L16, std::nullopt), 2u);
  EXPECT_EQ(layout_set_channels(LayoutSet::Rotate, SC::L16, "I;16B"), 2u);
  // The Geometry set leaves out 16-bit grey that the Rotate set takes, so the two must not be
  // swapped.
  EXPECT_EQ(layout_set_channels(LayoutSet::Geometry, SC::L16, "I;16"), std::nullopt);
  EXPECT_EQ(layout_set_channels(LayoutSet::Geometry, SC::Other, std::nullopt), std::nullopt);
  EXPECT_EQ(layout_set_channels(LayoutSet::Reduce, SC::LA8, std::nullopt), 2u);
}

TEST(SimdAccept, SmallImagesAndStrictSets) {
  // Keeps the default radius of 0, the case in which the number of bytes in the image matters.
  ImageOp::GaussianBlur zero_blur;
  ImageOp::GaussianBlur blur;
  blur.radius = 2.0f;
  ImageOp::DrawLine line;
  // The other coordinates keep their defaults, so the line is longer than the 1-pixel image in the
  // first of its two rows and fits the 16-pixel one.
  line.x1 = 5;
  ImageOp::Contrast contrast;
  contrast.factor = 1.5;
  ImageOp::Brightness bright;
  bright.factor = 1.5;
  ImageOp::Solarize solarize;
  // Pairs of rows show size minimums: a blur of radius 0 is refused at 1 byte and accepted at 16,
  // Contrast is refused at 1 and accepted at 8. Filter3x3 has no such limit and takes a 1 × 1
  // image, but refuses an empty one. The HSV rows show that the mode sets differ by operation:
  // Brightness is accepted where Solarize and Invert are not.
  check({
      {"1x1 L Filter3x3", st(1, 1, SC::L8), filter3(), true},
      {"Filter3x3 with zero scale", st(4, 4, SC::L8), filter3(0.0f), false},
      {"Filter3x3 with a NaN scale", st(4, 4, SC::L8), filter3(NaNf), false},
      {"Filter3x3 on P", st(4, 4, SC::L8, "P"), filter3(), false},
      {"Filter3x3 on I", st(4, 4, SC::RGBA8, "I"), filter3(), true},
      {"Filter3x3 empty", st(0, 4, SC::L8), filter3(), false},
      {"1x1 L GaussianBlur radius 0 (1 byte)", st(1, 1, SC::L8), zero_blur, false},
      {"4x4 L GaussianBlur radius 0 (16 bytes)", st(4, 4, SC::L8), zero_blur, true},
      {"GaussianBlur radius 2", st(2, 2, SC::RGB8), blur, true},
      {"1x1 L Contrast (below 8 bytes)", st(1, 1, SC::L8), contrast, false},
      {"8x1 L Contrast", st(8, 1, SC::L8), contrast, true},
      {"1x1 L DrawLine (1-byte row)", st(1, 1, SC::L8), line, false},
      {"16x1 L DrawLine", st(16, 1, SC::L8), line, true},
      {"Solarize on HSV", st(4, 4, SC::RGB8, "HSV"), solarize, false},
      {"Invert on HSV", st(4, 4, SC::RGB8, "HSV"), ImageOp::Invert{}, false},
      {"Brightness on HSV", st(4, 4, SC::RGB8, "HSV"), bright, true},
      {"Invert on PA", st(4, 4, SC::LA8, "PA"), ImageOp::Invert{}, true},
      {"Invert on RGBX", st(4, 4, SC::RGBA8, "RGBX"), ImageOp::Invert{}, false},
      {"Invert on 16-bit", st(4, 4, SC::L16), ImageOp::Invert{}, false},
  });
}

TEST(SimdAccept, RankFilters) {
  const auto median = [](std::uint32_t size) { return ImageOp(ImageOp::MedianFilter{size}); };
  const auto max = [](std::uint32_t size) { return ImageOp(ImageOp::MaxFilter{size}); };
  const auto rank = [](std::uint32_t size, std::uint32_t r) { return ImageOp(ImageOp::RankFilter{size, r}); };
  // A rank must lie below the window's area: 15 · 15 = 225 makes 224 the last valid rank, and 9 ·
  // 9 = 81 makes it 80. Rank 0 of a 17-wide window is in range, so that refusal comes from the
  // size. MaxFilter takes 17 on L where MedianFilter does not, and on F its limit lies between 9
  // and 11. Median also refuses an even size.
  check({
      {"median 17 on L", st(4, 4, SC::L8), median(17), false},
      {"median 15 on L", st(4, 4, SC::L8), median(15), true},
      {"median 4 on L", st(4, 4, SC::L8), median(4), false},
      {"max 17 on L", st(4, 4, SC::L8), max(17), true},
      {"max 11 on F", st(4, 4, SC::RGBA8, "F"), max(11), false},
      {"max 9 on F", st(4, 4, SC::RGBA8, "F"), max(9), true},
      {"rank 15/224", st(4, 4, SC::L8), rank(15, 224), true},
      {"rank 15/225", st(4, 4, SC::L8), rank(15, 225), false},
      {"rank 17/0 (area 289)", st(4, 4, SC::L8), rank(17, 0), false},
      {"rank 9/80 on F", st(4, 4, SC::RGBA8, "F"), rank(9, 80), true},
  });
}

TEST(SimdAccept, Geometry) {
  ImageOp::Resize bilinear{F::Bilinear, 8, 8};
  // The box covers the whole 4 × 4 image, so these rows turn on mode and filter and not on the
  // box.
  ImageOp::ResizeBoxed boxed{F::Bilinear, 8, 8, {0, 0, 4, 4}};
  ImageOp::ResizeBoxed boxed_nearest{F::Nearest, 8, 8, {0, 0, 4, 4}};
  // Takes two corners, the second one exclusive: (5, 5, 5, 8) has no width and is refused as
  // empty, and (5, 5, 20, 20) runs past a 10 × 10 image.
  const auto crop = [](std::uint32_t l, std::uint32_t u, std::uint32_t r, std::uint32_t d) {
    return ImageOp(ImageOp::Crop{l, u, r, d});
  };
  ImageOp::Thumbnail thumb{F::Bicubic, 100, 75};
  ImageOp::Thumbnail thumb_la{F::Bicubic, 100, 75};
  // A boxed resize is stricter than a plain one: on "I" it takes nearest but not bilinear. Empty
  // images are judged by operation and layout, with Transpose accepted on L8 and refused on L16,
  // and Thumbnail refused. Reduce by 1 is accepted on a palette image, where a factor of 2 is
  // refused. The huge block has 25,000,000 samples, whose sum can reach 6,375,000,000, more than
  // 32 bits hold.
  check({
      {"Resize I bilinear", st(4, 4, SC::RGBA8, "I"), bilinear, true},
      {"Resize I;16 bilinear", st(4, 4, SC::L16, "I;16"), bilinear, true},
      {"Resize L16 without a mode", st(4, 4, SC::L16), bilinear, false},
      {"Resize LAB", st(4, 4, SC::RGB8, "LAB"), bilinear, false},
      {"ResizeBoxed I bilinear", st(4, 4, SC::RGBA8, "I"), boxed, false},
      {"ResizeBoxed I nearest", st(4, 4, SC::RGBA8, "I"), boxed_nearest, true},
      {"ResizeBoxed F bilinear", st(4, 4, SC::RGBA8, "F"), boxed, true},
      {"ResizeBoxed HSV", st(4, 4, SC::RGB8, "HSV"), boxed, false},
      {"Crop inside", st(100, 100, SC::RGB8), crop(0, 0, 10, 10), true},
      {"Crop past the image", st(10, 10, SC::RGB8), crop(5, 5, 20, 20), false},
      {"Crop empty box", st(10, 10, SC::RGB8), crop(5, 5, 5, 8), false},
      {"Crop I;16", st(10, 10, SC::L16, "I;16L"), crop(0, 0, 2, 2), true},
      {"Transpose of an empty image", st(0, 0, SC::L8), ImageOp::Transpose{}, true},
      {"Transpose of an empty I;16 image", st(0, 0, SC::L16), ImageOp::Transpose{}, false},
      {"Thumbnail 4000x3000 RGB to 100x75", st(4000, 3000, SC::RGB8), thumb, true},
      {"Thumbnail of LA (never reduced)", st(4000, 3000, SC::LA8), thumb_la, true},
      {"Thumbnail of an empty image", st(0, 3000, SC::RGB8), thumb, false},
      {"Reduce 3x3", st(10, 10, SC::RGB8), ImageOp::Reduce{3, 3}, true},
      {"Reduce by 0", st(10, 10, SC::RGB8), ImageOp::Reduce{0, 3}, false},
      {"Reduce of P", st(10, 10, SC::L8, "P"), ImageOp::Reduce{2, 2}, false},
      {"Reduce of P by 1", st(10, 10, SC::L8, "P"), ImageOp::Reduce{1, 1}, true},
      {"Reduce of a huge block", st(5000, 5000, SC::L8), ImageOp::Reduce{5000, 5000}, false},
  });
}

// Whole turns, half turns and free angles follow different rules, so one layout can pass at one
// angle and fail at another: I;16 is accepted at 180 and refused at 360. At 45 degrees the filter
// matters: bilinear is accepted on L and refused on 16-bit storage, and bicubic is refused on L.
TEST(SimdAccept, Rotations) {
  // Bicubic on P is accepted because palette images are rotated by nearest whatever filter is
  // asked for; blending palette indices would give unrelated colours.
  check({
      {"360 on I;16 (identity needs the spread set)", st(4, 4, SC::L16, "I;16"), rotate_op(360), false},
      {"180 on I;16", st(4, 4, SC::L16, "I;16"), rotate_op(180), true},
      {"360 on L", st(4, 4, SC::L8), rotate_op(360), true},
      {"0 on an empty L image", st(0, 4, SC::L8), rotate_op(0), true},
      {"45 nearest on RGB", st(8, 8, SC::RGB8), rotate_op(45, true), true},
      {"45 nearest on HSV", st(8, 8, SC::RGB8, "HSV"), rotate_op(45, true), false},
      {"45 bilinear on L", st(8, 8, SC::L8), rotate_op(45, true, F::Bilinear, false), true},
      {"45 bicubic on L", st(8, 8, SC::L8), rotate_op(45, true, F::Bicubic, false), false},
      {"45 bilinear on I;16", st(8, 8, SC::L16), rotate_op(45, true, F::Bilinear, false), false},
      {"45 bicubic on P (forced nearest)", st(8, 8, SC::L8, "P"), rotate_op(45, true, F::Bicubic, false), true},
      {"NaN angle", st(8, 8, SC::L8), rotate_op(NaN), false},
  });
}

TEST(SimdAccept, ConvertAndColour) {
  ImageOp with_table = convert(ImageMode::RGB);
  // The operation was just built as a Convert, so get_if cannot give null here. Having a table is
  // enough for a refusal, even with RGB on both sides.
  with_table.get_if<ImageOp::Convert>()->conversion_table = std::make_shared<const std::vector<double>>(12, 0.0);
  // A conversion is judged by the pair of modes, not by either alone: RGBa and CMYK go to RGB but
  // not to L, and I;16 goes to RGB but not to HSV. For Color3DLut the image's mode must match the
  // table's source mode, the channel count must suit the target (4 into RGBA, not into RGB), and
  // an image of 4 pixels is too small while one of 16 is enough.
  check({
      {"RGBa to L", st(4, 4, SC::RGBA8, "RGBa"), convert(ImageMode::L), false},
      {"RGBa to RGB", st(4, 4, SC::RGBA8, "RGBa"), convert(ImageMode::RGB), true},
      {"RGB to P", st(4, 4, SC::RGB8), convert(ImageMode::P), false},
      {"RGB to 1", st(4, 4, SC::RGB8), convert(ImageMode::Bilevel), false},
      {"RGB to I", st(4, 4, SC::RGB8), convert(ImageMode::I), true},
      {"CMYK to RGB", st(4, 4, SC::RGBA8, "CMYK"), convert(ImageMode::RGB), true},
      {"CMYK to L", st(4, 4, SC::RGBA8, "CMYK"), convert(ImageMode::L), false},
      {"RGBX to HSV", st(4, 4, SC::RGBA8, "RGBX"), convert(ImageMode::HSV), true},
      {"I;16 to RGB", st(4, 4, SC::L16, "I;16"), convert(ImageMode::RGB), true},
      {"I;16 to HSV", st(4, 4, SC::L16, "I;16"), convert(ImageMode::HSV), false},
      {"with a conversion table", st(4, 4, SC::RGB8), with_table, false},
      {"Color3DLut size (2, 2, 66)", st(4, 4, SC::RGB8), lut3d({2, 2, 66}, 3, PixelMode::RGB, PixelMode::RGB), false},
      {"Color3DLut 4 channels into RGB", st(4, 4, SC::RGB8), lut3d({2, 2, 2}, 4, PixelMode::RGB, PixelMode::RGB),
       false},
      {"Color3DLut RGB to RGBA", st(4, 4, SC::RGB8), lut3d({2, 3, 4}, 4, PixelMode::RGB, PixelMode::RGBA), true},
      {"Color3DLut on 2x2", st(2, 2, SC::RGB8), lut3d({2, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB), false},
      {"Color3DLut mode mismatch", st(4, 4, SC::RGB8, "HSV"), lut3d({2, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB),
       false},
  });
}

// These operations carry a second image, so its mode and size are judged along with the state.
// AlphaComposite needs an operand of matching mode and enough pixels, with 4 refused and 8
// accepted. Merge needs every band in L, of one size, in the number the target calls for, and L
// storage to start from. BlendModule and Multiply refuse an operand whose mode does not match,
// even if, like LAB with RGB, it has the same number of channels.
TEST(SimdAccept, OperandImages) {
  // Add on a 1-pixel row passes with scale 1 and fails with scale 2, so the scale picks between
  // rules with different minimums. Paste RGB into RGBA needs the mode named, and RGBA into RGB
  // passes until a mask is added. In CompositeModule the mask must match the 4 × 4 state while the
  // other image may be 9 × 9, and an LA mask is refused while mask_alpha is false. A null
  // Autocontrast mask means there is none, so that refusal comes from the NaN cutoff.
  check({
      {"AlphaComposite of 2x2 RGBA", st(2, 2, SC::RGBA8), alpha_composite(blank_image("RGBA", 2, 2)), false},
      {"AlphaComposite of 4x2 RGBA", st(4, 2, SC::RGBA8), alpha_composite(blank_image("RGBA", 4, 2)), true},
      {"AlphaComposite of an RGB operand", st(4, 2, SC::RGBA8), alpha_composite(blank_image("RGB", 4, 2)), false},
      {"AlphaComposite of LA", st(4, 2, SC::LA8, "LA"), alpha_composite(blank_image("LA", 4, 2)), true},
      {"Merge three L bands", st(2, 2, SC::L8),
       merge(ImageMode::RGB, "RGB", {blank_image("L", 2, 2), blank_image("L", 2, 2), blank_image("L", 2, 2)}), true},
      {"Merge with a P band", st(2, 2, SC::L8),
       merge(ImageMode::RGB, "RGB", {blank_image("L", 2, 2), blank_image("P", 2, 2), blank_image("L", 2, 2)}), false},
      {"Merge with too few bands", st(2, 2, SC::L8), merge(ImageMode::RGB, "RGB", {blank_image("L", 2, 2)}), false},
      {"Merge band of another size", st(2, 2, SC::L8),
       merge(ImageMode::RGB, "RGB", {blank_image("L", 2, 2), blank_image("L", 2, 3), blank_image("L", 2, 2)}), false},
      {"Merge on RGB storage", st(2, 2, SC::RGB8),
       merge(ImageMode::RGB, "RGB", {blank_image("L", 2, 2), blank_image("L", 2, 2), blank_image("L", 2, 2)}), false},
      {"BlendModule", st(4, 4, SC::RGB8), ImageOp::BlendModule{0.5, blank_image("RGB", 4, 4)}, true},
      {"BlendModule with a NaN alpha", st(4, 4, SC::RGB8), ImageOp::BlendModule{NaN, blank_image("RGB", 4, 4)}, false},
      {"BlendModule of another size", st(4, 4, SC::RGB8), ImageOp::BlendModule{0.5, blank_image("RGB", 4, 3)},
       false},
      {"BlendModule of an RGBA operand", st(4, 4, SC::RGB8), ImageOp::BlendModule{0.5, blank_image("RGBA", 4, 4)},
       false},
      {"BlendModule of a LAB operand", st(4, 4, SC::RGB8), ImageOp::BlendModule{0.5, blank_image("LAB", 4, 4)},
       false},
      {"BlendModule on F", st(4, 4, SC::RGBA8, "F"), ImageOp::BlendModule{0.5, blank_image("F", 4, 4)}, false},
      {"Multiply with a matching operand", st(4, 4, SC::RGB8), ImageOp::Multiply{blank_image("RGB", 4, 4)}, true},
      {"Multiply with an F operand", st(4, 4, SC::RGBA8), ImageOp::Multiply{blank_image("F", 4, 4)}, false},
      {"Add with scale 2 on a 1-pixel row", st(1, 4, SC::L8), ImageOp::Add{2.0, 0.0, blank_image("L", 1, 4)}, false},
      {"Add with scale 1 on a 1-pixel row", st(1, 4, SC::L8), ImageOp::Add{1.0, 0.0, blank_image("L", 1, 4)}, true},
      {"Add with a NaN offset", st(4, 4, SC::L8), ImageOp::Add{1.0, NaN, blank_image("L", 4, 4)}, false},
      {"Paste RGB into RGB", st(8, 8, SC::RGB8), paste(blank_image("RGB", 3, 3), 3, 3), true},
      {"Paste RGBA into RGB (whole-image case)", st(8, 8, SC::RGB8), paste(blank_image("RGBA", 3, 3), 3, 3), true},
      {"Paste RGB into RGBA", st(8, 8, SC::RGBA8, "RGBA"), paste(blank_image("RGB", 3, 3), 3, 3), true},
      {"Paste RGB into RGBA without a mode", st(8, 8, SC::RGBA8), paste(blank_image("RGB", 3, 3), 3, 3), false},
      {"Paste RGBA into RGB with a mask", st(8, 8, SC::RGB8), paste(blank_image("RGBA", 3, 3), 3, 3, blank_image("L", 3, 3)),
       false},
      {"Paste I;16 into I;16B", st(8, 8, SC::L16, "I;16B"), paste(blank_image("I;16", 3, 3), 3, 3), true},
      {"Paste L into RGB", st(8, 8, SC::RGB8), paste(blank_image("L", 3, 3), 3, 3), false},
      {"CompositeModule", st(4, 4, SC::RGB8), ImageOp::CompositeModule{false, blank_image("RGB", 9, 9), blank_image("L", 4, 4)},
       true},
      {"CompositeModule with an LA mask and no mask_alpha", st(4, 4, SC::RGB8),
       ImageOp::CompositeModule{false, blank_image("RGB", 9, 9), blank_image("LA", 4, 4)}, false},
      {"CompositeModule with a mask of another size", st(4, 4, SC::RGB8),
       ImageOp::CompositeModule{true, blank_image("RGB", 4, 4), blank_image("RGBA", 4, 5)}, false},
      {"Autocontrast with a matching mask", st(4, 4, SC::L8), ImageOp::Autocontrast{0.0, blank_image("L", 4, 4)}, true},
      {"Autocontrast with a NaN cutoff", st(4, 4, SC::L8), ImageOp::Autocontrast{NaN, nullptr}, false},
      {"EqualizeMasked with a mask of another size", st(4, 4, SC::RGB8),
       ImageOp::EqualizeMasked{blank_image("L", 3, 4)}, false},
  });
}

TEST(SimdAccept, FitPadScaleExpand) {
  ImageOp::Fit fit{F::Bilinear, 4, 4, 0.0, {0.5, 0.5}};
  // Differs from `fit` in the bleed alone, so the pair shows that NaN is refused for 8-bit and F
  // images alike.
  ImageOp::Fit fit_nan{F::Bilinear, 4, 4, NaN, {0.5, 0.5}};
  ImageOp::Pad pad{F::Bilinear, std::nullopt, 8, 4, {0.5, 0.5}};
  ImageOp::Contain contain{F::Bilinear, 8, 4};
  ImageOp::Cover cover{F::Bilinear, 8, 4};
  // An empty image is accepted by Pad and Contain and refused by Fit, Cover and Expand. Scaling 10
  // pixels by 0.01 gives 0.1, which leaves no whole pixel. For the carry, 0xFFFFFFF0 + 16 is
  // already 2^32, so the new width does not fit in 32 bits. CropBorder is accepted although a
  // border of 100 is far larger than the 4 × 4 image: the border plays no part in this decision.
  check({
      {"Fit", st(8, 8, SC::RGB8), fit, true},
      {"Fit with a NaN bleed", st(8, 8, SC::RGB8), fit_nan, false},
      {"Fit on F with a NaN bleed", st(8, 8, SC::RGBA8, "F"), fit_nan, false},
      {"Fit on F", st(8, 8, SC::RGBA8, "F"), fit, true},
      {"Fit of zero height", st(8, 0, SC::RGB8), fit, false},
      {"Pad", st(8, 8, SC::RGB8), pad, true},
      {"Pad on RGBa", st(8, 8, SC::RGBA8, "RGBa"), pad, false},
      {"Pad of an empty image", st(0, 8, SC::RGB8), pad, true},
      {"Contain of an empty image", st(0, 8, SC::RGB8), contain, true},
      {"Cover of an empty image", st(0, 8, SC::RGB8), cover, false},
      {"Cover", st(8, 8, SC::RGB8), cover, true},
      {"Scale by 0.01 of 10x10", st(10, 10, SC::RGB8), ImageOp::Scale{F::Bilinear, 0.01}, false},
      {"Scale by 0.5", st(10, 10, SC::RGB8), ImageOp::Scale{F::Bilinear, 0.5}, true},
      {"Scale by a negative factor", st(10, 10, SC::RGB8), ImageOp::Scale{F::Bilinear, -2.0}, false},
      {"Expand", st(10, 10, SC::L8, "P"), ImageOp::Expand{2, 0}, true},
      {"Expand by a negative border", st(10, 10, SC::L8), ImageOp::Expand{-1, 0}, false},
      {"Expand with a carry", st(0xFFFFFFF0u, 1, SC::L8), ImageOp::Expand{16, 0}, false},
      {"Expand of an empty image by 0", st(0, 10, SC::L8), ImageOp::Expand{0, 0}, false},
      {"CropBorder whatever its border", st(4, 4, SC::L8), ImageOp::CropBorder{100}, true},
  });
}

TEST(SimdAccept, TransformsPutsAndDrawing) {
  // The two forms have different minimums: with L the rows refuse 4 pixels and accept 8, while
  // with RGB 4 pixels are enough.
  ImageOp::PutAlpha put_alpha_l{0, PixelMode::L};
  ImageOp::PutAlpha put_alpha_rgb{0, PixelMode::RGB};
  ImageOp::PutData put_data;
  put_data.data_mode = PixelMode::RGB;
  ImageOp::PutData put_data_l;
  put_data_l.data_mode = PixelMode::L;
  ImageOp::PutPixel pixel{0, 3, 3, 0};
  // Coordinates start at 0, so on a 4 × 4 image 3 is the last valid one and 4 is just outside.
  ImageOp::PutPixel pixel_outside{0, 4, 3, 0};
  ImageOp::DrawRoundedRect rounded;
  rounded.x1 = 3;
  rounded.y1 = 3;
  // Negative zero equals zero in comparisons but carries a sign bit; a rule that looked at the
  // sign would wrongly refuse it.
  rounded.radius = -0.0;
  ImageOp::DrawRectangle reversed;
  // x1 keeps its default, which leaves x0 to its right. The rules refuse such a rectangle and do
  // not swap the corners.
  reversed.x0 = 5;
  ImageOp::DrawPoint no_points;
  ImageOp::DrawLine off_image;
  // Both ends lie to the right of the 16-pixel image the row uses, so no part of the line can
  // touch it.
  off_image.x0 = 20;
  off_image.x1 = 30;
  // Transform data must have the exact length and no NaN: a quad with 6 values and a mesh without
  // a cell are refused, while eight zeros pass for a perspective, so their values are not judged
  // further. Band numbers start at 0, which makes 1 the last band of LA. Constant and EffectNoise
  // accept even storage of the Other kind, but Constant refuses an empty image. Offset refuses 4
  // bytes of L yet accepts a single I;16 pixel of 2 bytes, so its minimum depends on the layout.
  check({
      {"affine nearest", st(4, 4, SC::RGBA8, "I"), transform(TransformMethod::Affine, F::Nearest, {1, 0, 0, 0, 1, 0}),
       true},
      {"affine bilinear on I", st(4, 4, SC::RGBA8, "I"),
       transform(TransformMethod::Affine, F::Bilinear, {1, 0, 0, 0, 1, 0}), false},
      {"affine bilinear on I;16", st(4, 4, SC::L16, "I;16"),
       transform(TransformMethod::Affine, F::Bilinear, {1, 0, 0, 0, 1, 0}), true},
      {"affine with a NaN", st(4, 4, SC::L8), transform(TransformMethod::Affine, F::Nearest, {1, 0, NaN, 0, 1, 0}),
       false},
      {"affine bicubic", st(4, 4, SC::L8), transform(TransformMethod::Affine, F::Bicubic, {1, 0, 0, 0, 1, 0}), false},
      {"perspective", st(4, 4, SC::L8), transform(TransformMethod::Perspective, F::Nearest, std::vector<double>(8)),
       true},
      {"quad with 6 values", st(4, 4, SC::L8), transform(TransformMethod::Quad, F::Nearest, std::vector<double>(6)),
       false},
      {"mesh of one cell", st(4, 4, SC::L8), transform(TransformMethod::Mesh, F::Nearest, std::vector<double>(12)),
       true},
      {"mesh of no cell", st(4, 4, SC::L8), transform(TransformMethod::Mesh, F::Nearest, {}), false},
      {"PutAlpha L on 8 pixels", st(4, 2, SC::L8), put_alpha_l, true},
      {"PutAlpha L on 4 pixels", st(2, 2, SC::L8), put_alpha_l, false},
      {"PutAlpha RGB on 4 pixels", st(2, 2, SC::RGB8), put_alpha_rgb, true},
      {"PutAlpha RGB on HSV", st(2, 2, SC::RGB8, "HSV"), put_alpha_rgb, false},
      {"PutData RGB on RGB", st(2, 2, SC::RGB8), put_data, true},
      {"PutData L on RGB", st(2, 2, SC::RGB8), put_data_l, false},
      {"PutData RGB on LAB", st(2, 2, SC::RGB8, "LAB"), put_data, true},
      {"PutPixel inside", st(4, 4, SC::RGB8, "LAB"), pixel, true},
      {"PutPixel outside", st(4, 4, SC::RGB8), pixel_outside, false},
      {"DrawRoundedRect with radius -0", st(16, 4, SC::L8), rounded, true},
      {"DrawRectangle with x0 > x1", st(16, 4, SC::L8), reversed, false},
      {"DrawRectangle on an empty image", st(0, 0, SC::L8), ImageOp::DrawRectangle{}, true},
      {"DrawPoint without points on a 1x1 image", st(1, 1, SC::L8), no_points, true},
      {"DrawLine beside the image", st(16, 4, SC::L8), off_image, false},
      {"ExtractBand 2 of LA", st(4, 4, SC::LA8), ImageOp::ExtractBand{2}, false},
      {"ExtractBand 1 of LA", st(4, 4, SC::LA8), ImageOp::ExtractBand{1}, true},
      {"Constant on 16-bit colour", st(4, 4, SC::Other), ImageOp::Constant{3}, true},
      {"Constant on an empty image", st(0, 4, SC::Other), ImageOp::Constant{3}, false},
      {"EffectNoise on float", st(4, 4, SC::Other), ImageOp::EffectNoise{2.0}, true},
      {"Offset of a small I;16 image", st(1, 1, SC::L16), ImageOp::Offset{1, 1}, true},
      {"Offset of a 2x2 L image (4 bytes)", st(2, 2, SC::L8), ImageOp::Offset{1, 1}, false},
  });
}

}  // namespace
}  // namespace mavrel::compute
