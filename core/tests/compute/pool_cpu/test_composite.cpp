/*
 * Checks the executors that combine two or three images: alpha compositing, blending by a factor
 * and compositing through a mask. The first image is passed directly, while the others travel
 * inside the op record as shared images that may carry a logical mode. Small cases are compared
 * with literal bytes, larger ones with the scalar row kernel or the per-byte functions. The tests
 * also fix which image decides the result's size: the input for alpha compositing, the background
 * for masked compositing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Throws instead of asserting because a gtest ASSERT can only return from a void function, and
// this one must return the image.
DynamicImage composite_ok(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

ImageOp alpha_composite(SharedImage image) {
  ImageOp::AlphaComposite p;
  p.image = std::move(image);
  return ImageOp(std::move(p));
}
ImageOp blend(SharedImage image, double alpha) { return ImageOp(ImageOp::BlendModule{alpha, std::move(image)}); }
// The foreground is not part of the record; it is the executor's input. The flag selects the
// mask's alpha band as the weights instead of its grey value.
ImageOp composite(SharedImage background, SharedImage mask, bool mask_alpha = false) {
  return ImageOp(ImageOp::CompositeModule{mask_alpha, std::move(background), std::move(mask)});
}

}  // namespace

TEST(AlphaComposite, Examples) {
  const DynamicImage dst = bytes_image(4, 2, 1, {0, 0, 255, 255, 1, 2, 3, 0});
  const SharedImage src = shared_native(bytes_image(4, 2, 1, {255, 0, 0, 128, 40, 50, 60, 128}));
  // First pixel: red at alpha 128 over opaque blue gives red 255 * 128 / 255 = 128, blue 255 * 127
  // / 255 = 127 and alpha 255. The second destination pixel has alpha 0, so its colour contributes
  // nothing and the source comes through unchanged.
  EXPECT_EQ(bytes_of(composite_ok(op_effects_alpha_composite(dst, alpha_composite(src), "RGBA"))),
            (Bytes{128, 0, 127, 255, 40, 50, 60, 128}));
  const DynamicImage la = bytes_image(2, 1, 1, {0, 255});
  const DynamicImage la_out = composite_ok(op_effects_alpha_composite(la, alpha_composite(shared_native(bytes_image(2, 1, 1, {255, 128}))), "LA"));
  EXPECT_EQ(la_out.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(la_out), (Bytes{128, 255}));
}

// Over the overlap of two sizes only; the rest of the input is kept. Large
// enough to run in parallel, and compared with the scalar row kernel.
TEST(AlphaComposite, OverlapOfTwoSizes) {
  // The source is narrower but taller than this image, so the overlap is 650 x 420. Columns from
  // 650 on keep their bytes, and source rows from 420 on are not used.
  const DynamicImage dst = patterned(DynamicTag::ImageRgba8, 700, 420, 1);
  const DynamicImage src_px = patterned(DynamicTag::ImageRgba8, 650, 450, 2);
  const DynamicImage out = composite_ok(op_effects_alpha_composite(dst, alpha_composite(shared_native(src_px.clone())), "RGBA"));
  Bytes expected = bytes_of(dst);
  const Bytes s = bytes_of(src_px);
  for (std::size_t y = 0; y < 420; ++y) {
    // Source rows advance by 650 pixels and destination rows by 700. The output pointer equals the
    // destination pointer, so the expected image is built in place.
    alpha_composite_row_scalar(s.data() + y * 650 * 4, expected.data() + y * 700 * 4, expected.data() + y * 700 * 4,
                               650, 4);
  }
  EXPECT_EQ(bytes_of(out), expected);
}

TEST(AlphaComposite, LayoutsMustPair) {
  const SharedImage la = shared_native(zeroed(DynamicTag::ImageLumaA8, 2, 2));
  // Both images are 2 x 2, so only the difference in layout can cause this refusal.
  auto r = op_effects_alpha_composite(zeroed(DynamicTag::ImageRgba8, 2, 2), alpha_composite(la), "RGBA");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "images do not match");
  // Any other input is brought to RGBA first.
  const DynamicImage rgb = bytes_image(3, 1, 1, {10, 20, 30});
  // A fully transparent source leaves the colours alone, so the output shows just the conversion
  // of the input: RGB plus alpha 255.
  const SharedImage over = shared_native(bytes_image(4, 1, 1, {0, 0, 0, 0}));
  const DynamicImage out = composite_ok(op_effects_alpha_composite(rgb, alpha_composite(over), "RGB"));
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(out), (Bytes{10, 20, 30, 255}));
  auto wrong = op_effects_alpha_composite(rgb, ImageOp(ImageOp::Invert{}), "RGB");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "expected AlphaComposite op");
}

// Images of zero width have rows of no bytes: the result is an image of the
// same size, never a failed row check.
TEST(AlphaComposite, ImagesWithoutColumnsGiveImagesWithoutColumns) {
  struct Case {
    const char* name;
    DynamicTag tag;
    std::uint32_t width, height;
    // A plain function pointer is enough because the two lambdas below capture nothing.
    ExecutorResult (*run)(const DynamicImage&, std::uint32_t, std::uint32_t);
  };
  const auto over = [](const DynamicImage& dst, std::uint32_t w, std::uint32_t h) {
    return op_effects_alpha_composite(dst, alpha_composite(shared_native(zeroed(dst.tag(), w, h))),
                                      dst.tag() == DynamicTag::ImageRgba8 ? "RGBA" : "LA");
  };
  const auto through_mask = [](const DynamicImage& dst, std::uint32_t w, std::uint32_t h) {
    // The mask stays single-channel grey whatever the layout of the other two images.
    return op_effects_composite_module(
        dst, composite(shared_native(zeroed(dst.tag(), w, h)), shared_native(zeroed(DynamicTag::ImageLuma8, w, h))),
        std::nullopt);
  };
  // The third case is the opposite shape, four columns and no rows.
  for (const Case& c : {Case{"alpha RGBA", DynamicTag::ImageRgba8, 0, 3, over},
                        Case{"alpha LA", DynamicTag::ImageLumaA8, 0, 2, over},
                        Case{"alpha no rows", DynamicTag::ImageRgba8, 4, 0, over},
                        Case{"mask RGB", DynamicTag::ImageRgb8, 0, 3, through_mask},
                        Case{"mask L", DynamicTag::ImageLuma8, 0, 5, through_mask}}) {
    const DynamicImage dst = zeroed(c.tag, c.width, c.height);
    const ExecutorResult out = c.run(dst, c.width, c.height);
    // The streamed message is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->width(), c.width) << c.name;
    EXPECT_EQ(out->height(), c.height) << c.name;
    EXPECT_EQ(out->sample_count(), 0u) << c.name;
  }
}

TEST(BlendModule, FactorsAndClamping) {
  struct Case {
    double alpha;
    std::uint8_t a, b, expected;
  };
  // The rule is a + alpha * (b - a), truncated and limited to a byte. Half of 255 is 127.5 and
  // gives 127; factor 2 gives 300, limited to 255; factor -1 gives exactly 0. Factors 0 and 1
  // return one image unchanged, and a NaN factor must give 0 instead of an undefined conversion.
  const Case cases[] = {{0.5, 0, 255, 127}, {2.0, 100, 200, 255}, {-1.0, 100, 200, 0}, {0.0, 100, 200, 100},
                        {1.0, 100, 200, 200}, {std::numeric_limits<double>::quiet_NaN(), 100, 200, 0}};
  for (const Case& c : cases) {
    const DynamicImage in = bytes_image(1, 1, 1, {c.a});
    const DynamicImage out = composite_ok(op_effects_blend_module(in, blend(shared_native(bytes_image(1, 1, 1, {c.b})), c.alpha), "L"));
    EXPECT_EQ(bytes_of(out), Bytes{c.expected}) << c.alpha;
  }
}

TEST(BlendModule, LabBlendsSignedBytes) {
  const DynamicImage in = bytes_image(3, 1, 1, {10, 0x7F, 0x7F});
  // As signed bytes 0x7F is 127 and 0x81 is -127, so their midpoint is 0. The first channel is the
  // ordinary average of 10 and 30.
  const SharedImage other = shared_native(bytes_image(3, 1, 1, {30, 0x81, 0x81}), "LAB");
  EXPECT_EQ(bytes_of(composite_ok(op_effects_blend_module(in, blend(other, 0.5), "LAB"))), (Bytes{20, 0x00, 0x00}));
  // Read as plain bytes on both sides the same pair gives 128.
  const SharedImage plain = shared_native(bytes_image(3, 1, 1, {30, 0x81, 0x81}));
  EXPECT_EQ(bytes_of(composite_ok(op_effects_blend_module(in, blend(plain, 0.5), "RGB"))), (Bytes{20, 0x80, 0x80}));
}

TEST(BlendModule, ParallelRowsMatchThePerByteRule) {
  const DynamicImage a = patterned(DynamicTag::ImageRgb8, 600, 500, 1);
  const DynamicImage b_px = patterned(DynamicTag::ImageRgb8, 600, 500, 2);
  const DynamicImage out = composite_ok(op_effects_blend_module(a, blend(shared_native(b_px.clone()), 0.3), "RGB"));
  const Bytes x = bytes_of(a), y = bytes_of(b_px), z = bytes_of(out);
  ASSERT_EQ(z.size(), x.size());
  // The executor receives the double 0.3 while the expected byte uses 0.3f, so the factor has to
  // be narrowed to float before blending.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(z[i], blend_factor_byte(x[i], y[i], 0.3f)) << i;
}

TEST(BlendModule, Refusals) {
  // Size and layout agree here, which leaves the 16-bit samples as the reason for refusal.
  auto wide = op_effects_blend_module(zeroed(DynamicTag::ImageLuma16, 2, 2),
                                      blend(shared_native(zeroed(DynamicTag::ImageLuma16, 2, 2)), 0.5), "I;16");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "image has wrong mode");
  auto size = op_effects_blend_module(zeroed(DynamicTag::ImageRgb8, 2, 2),
                                      blend(shared_native(zeroed(DynamicTag::ImageRgb8, 2, 3)), 0.5), "RGB");
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().message(), "images do not match");
}

TEST(CompositeModule, MaskExtremesAndBackgroundSize) {
  const DynamicImage fg = bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6});
  // The background is 3 x 2 while the foreground and the masks are 2 x 1. The result takes the
  // background's size, with the foreground placed at the top left.
  const SharedImage bg = shared_native(bytes_image(3, 3, 2, Bytes(18, 200)));
  const SharedImage full = shared_native(bytes_image(1, 2, 1, {255, 255}));
  const SharedImage none = shared_native(bytes_image(1, 2, 1, {0, 0}));
  Bytes fg_over(18, 200);
  // The temporary vector lives until the end of the full expression, so its iterator stays valid
  // during the copy. Six bytes are the two foreground pixels of the first row.
  std::copy_n(Bytes{1, 2, 3, 4, 5, 6}.begin(), 6, fg_over.begin());
  EXPECT_EQ(bytes_of(composite_ok(op_effects_composite_module(fg, composite(bg, full), "RGB"))), fg_over);
  const DynamicImage kept = composite_ok(op_effects_composite_module(fg, composite(bg, none), "RGB"));
  EXPECT_EQ(kept.width(), 3u);
  EXPECT_EQ(bytes_of(kept), Bytes(18, 200));
}

// The native path (weights read in the mask's own layout) and the general
// path (the mask converted to grey) give the same bytes.
TEST(CompositeModule, NativeAndGeneralPathsAgree) {
  const DynamicImage fg = patterned(DynamicTag::ImageRgba8, 600, 450, 1);
  // Wider but shorter than the foreground, so the paths must agree on strides and on clipping: the
  // blended area is 600 x 440 within a 620 x 440 result.
  const SharedImage bg = shared_native(patterned(DynamicTag::ImageRgba8, 620, 440, 2));
  const DynamicImage mask_rgba = patterned(DynamicTag::ImageRgba8, 600, 450, 3);
  // The same weights as the alpha band of an RGBA mask and as the grey band
  // of an "LA" mask read without the alpha flag (which only the general path
  // reads).
  const Bytes rgba = bytes_of(mask_rgba);
  // The alpha bytes hold a constant 7, so a path that took its weights from them would give a
  // different image.
  Bytes la(600 * 450 * 2, 7);
  for (std::size_t i = 0; i < 600 * 450; ++i) la[2 * i] = rgba[4 * i + 3];
  const DynamicImage native = composite_ok(op_effects_composite_module(fg, composite(bg, shared_native(mask_rgba.clone()), true), "RGBA"));
  const DynamicImage general =
      composite_ok(op_effects_composite_module(fg, composite(bg, shared_native(bytes_image(2, 600, 450, la))), "RGBA"));
  EXPECT_EQ(native, general);
  // One pixel checked against the formula.
  const Bytes f = bytes_of(fg), b = bytes_of(*bg->pixels().value());
  // The foreground and the mask have rows of 600 pixels, the background and the result rows of
  // 620. The green byte is thus at (300 * 600 + 17) * 4 + 1 = 720069 in the foreground and at
  // 744069 in the result.
  const std::size_t x = 17, y = 300;
  const std::uint8_t m = rgba[(y * 600 + x) * 4 + 3];
  EXPECT_EQ(bytes_of(native)[(y * 620 + x) * 4 + 1], blend_masked_byte(f[(y * 600 + x) * 4 + 1], b[(y * 620 + x) * 4 + 1], m));
}

TEST(CompositeModule, PaletteImagesBlendIndices) {
  const DynamicImage fg = bytes_image(1, 2, 1, {10, 200});
  const SharedImage bg = shared_native(bytes_image(1, 2, 1, {110, 100}), "P");
  const SharedImage mask = shared_native(bytes_image(1, 2, 1, {128, 255}));
  // Palette indices are blended as plain numbers, without looking up colours. The second weight is
  // 255, so index 200 replaces 100 outright.
  const DynamicImage out = composite_ok(op_effects_composite_module(fg, composite(bg, mask), "P"));
  EXPECT_EQ(out.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(out), (Bytes{blend_masked_byte(10, 110, 128), 200}));
}
