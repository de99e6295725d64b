// The drawing context: modes, inks, coordinate forms, shape builders and
// bitmap drawing.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "draw/image_draw.hpp"
#include "image/image.hpp"
#include "image/front/lazy.hpp"

using namespace mavrel;
using namespace mavrel::draw;
using image::CoreImage;

namespace {

// Builds small zero-filled contexts and checks four stages: colours become packed 32-bit inks,
// coordinate arguments become boxes or point lists, shape builders queue operations on the
// context's image, and bitmaps are composited through a mask. Shape tests read the queue with
// pending(), which looks at the operations without rendering them. Pixel tests call bytes_of(),
// which asks the image for its finished pixels. Refusals come back either as a failed result or as
// an optional error, so for draw_ellipse and draw_bitmap a true value means failure.
ImageDraw context(std::string_view image_mode, std::optional<std::string> mode = std::nullopt,
                  std::uint32_t w = 8, std::uint32_t h = 8) {
  // Filling with zero gives the pixel tests a known background, so a non-zero byte must come from
  // the drawing under test.
  CoreImage im = CoreImage::create(image_mode, w, h, 0).value();
  ImageDraw ctx{std::string(image_mode), std::nullopt, std::move(im), {}};
  // The drawing mode falls back to the image's own mode here, so a context from this helper has an
  // empty mode only where a test resets it.
  ctx.mode = mode ? mode : ctx.image_mode;
  return ctx;
}

// Byte 0 goes into the low bits, so ink(0x34, 0x12, 0, 255) is 0xFF001234. Nothing is masked: an
// argument above 255 would spill into the next byte.
constexpr Ink ink(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

// The ops pending on a lazy image, oldest first.
std::vector<compute::ImageOp> pending(const CoreImage& im) {
  // An image that is not a pipeline has no queue and gives an empty list, so an empty result also
  // fits an image nobody drew on.
  const auto* p = im.get_if<CoreImage::Pipeline>();
  if (!p) return {};
  const auto list = image::flatten_op_chain(p->ops);
  return {list->begin(), list->end()};
}

// Asking for the pixels is what makes queued operations take effect. EXPECT stands here because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one.
std::vector<std::uint8_t> bytes_of(const CoreImage& im) {
  auto px = im.pixels();
  EXPECT_TRUE(px) << px.error().text();
  const auto b = (*px)->as_bytes();
  return {b.begin(), b.end()};
}

// Blending is on for an RGB image drawn in "RGBA" mode. An image that is itself RGBA does not
// blend, so there the ink replaces all four bytes.
TEST(ImageDrawCore, ModeAndBlendFlag) {
  EXPECT_TRUE(context("RGB", "RGBA").blend());
  EXPECT_FALSE(context("RGBA").blend());
  EXPECT_FALSE(context("RGB").blend());
  EXPECT_EQ(context("RGB", "RGBA").draw_mode(), "RGBA");
  ImageDraw unnamed = context("L");
  unnamed.mode.reset();
  EXPECT_EQ(unnamed.draw_mode(), "L");  // the image's mode when none was asked for
}

// Each row pairs a mode and a colour with the packed ink or the exact TypeError text. The same
// colour value can clamp, split into bytes or be refused depending on the mode.
TEST(ImageDrawCore, InksOfEveryColourForm) {
  struct Case {
    const char* mode;
    ColorArg color;
    std::optional<Ink> want;  // none: the TypeError `message`
    const char* message = "";
  };
  const char* T134 = "color must be int, or tuple of one, three or four elements";
  // In "L" an integer is clamped, so 300 and 258 give 255 and -1 gives 0. In the RGB modes it is
  // split into bytes: 258 is 0x102, giving 2, 1, 0, with the fourth byte taken from the value for
  // RGBA (0) but set to 255 for RGB. "LA" takes alpha from the second byte, so 128 has alpha 0 and
  // -1 has 255. "I;16" keeps the low 16 bits, which turns 1 << 31 into 0. "F" stores the bits of
  // the float.
  const std::vector<Case> cases = {
      {"L", ColorArg::of_int(-1), ink(0, 0, 0, 255)},
      {"RGB", ColorArg::of_int(-1), ink(255, 255, 255, 255)},
      {"LA", ColorArg::of_int(-1), ink(255, 255, 255, 255)},
      {"LA", ColorArg::of_int(128), ink(128, 128, 128, 0)},
      {"I", ColorArg::of_int(-1), 0xFFFFFFFFu},
      {"I", ColorArg::of_int(1LL << 31), std::nullopt, T134},
      {"F", ColorArg::of_int(-1), std::bit_cast<std::uint32_t>(-1.0f)},
      {"I;16", ColorArg::of_int(-1), ink(255, 255, 0, 255)},
      {"I;16", ColorArg::of_int(1LL << 31), ink(0, 0, 0, 255)},
      {"L", ColorArg::of_int(300), ink(255, 255, 255, 255)},
      {"RGB", ColorArg::of_int(1LL << 31), std::nullopt, T134},
      {"RGBA", ColorArg::of_int(258), ink(2, 1, 0, 0)},
      {"RGB", ColorArg::of_int(258), ink(2, 1, 0, 255)},
      {"L", ColorArg::of_int(258), ink(255, 255, 255, 255)},
      {"F", ColorArg::of_float(0.5), std::bit_cast<std::uint32_t>(0.5f)},
      {"L", ColorArg::of_float(0.5), std::nullopt, "color must be int or single-element tuple"},
      {"I;16B", ColorArg::of_float(0.5), std::nullopt, "color must be int or single-element tuple"},
      {"RGB", ColorArg::of_float(0.5), std::nullopt, "color must be int or tuple"},
      {"PA", ColorArg::of_sequence({7}), ink(7, 7, 7, 0)},
      {"PA", ColorArg::of_sequence({7, 300}), ink(7, 7, 7, 255)},
      {"PA", ColorArg::of_sequence({1, 2, 3}), std::nullopt, "color must be int, or tuple of one or two elements"},
      {"LA", ColorArg::of_sequence({7}), std::nullopt, "color must be int, or tuple of one or two elements"},
      {"LA", ColorArg::of_sequence({7, 9}), ink(7, 7, 7, 9)},
      {"L", ColorArg::of_sequence({7}), ink(7, 7, 7, 255)},
      {"RGB", ColorArg::of_sequence({7}), std::nullopt, T134},
      {"RGB", ColorArg::of_sequence({1, 2}), std::nullopt, T134},
      {"RGB", ColorArg::of_sequence({300, -5, 10}), ink(255, 0, 10, 255)},
      {"RGBA", ColorArg::of_sequence({1, 2, 3, 4}), ink(1, 2, 3, 4)},
      {"RGB", ColorArg::of_sequence({1, 2, 3, 4, 5}), std::nullopt, T134},
      {"I;16", ColorArg::of_sequence({0x1234}), ink(0x34, 0x12, 0, 255)},
      {"I;16", ColorArg::of_sequence({1, 2}), std::nullopt, "color must be int or single-element tuple"},
      {"L", ColorArg::of_text("red"), ink(255, 0, 0, 255)},
      {"L", ColorArg::absent(), ink(0, 0, 0, 255)},
      {"RGB", ColorArg::absent(), ink(255, 255, 255, 255)},
      {"F", ColorArg::absent(), 0x3F800000u},
      {"RGB", ColorArg::unsupported(), std::nullopt, T134},
  };
  for (const Case& c : cases) {
    const ImageDraw ctx = context(c.mode);
    auto r = resolve_ink(ctx, c.color);
    // A row with an ink must succeed. One without must fail with both the TypeError kind and the
    // full message, since several modes differ only in wording.
    if (c.want) {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::TypeError) << c.mode;
      EXPECT_EQ(r.error().message(), c.message) << c.mode;
    }
  }
  // An unknown colour name is a ValueError, unlike the TypeErrors of the table, so it is checked
  // apart.
  auto bad = resolve_ink(context("RGB"), ColorArg::of_text("no-such-colour"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::ValueError);
}

TEST(ImageDrawCore, TextInksAndDefaults) {
  // With no colour given, text is opaque black in RGBX and I;16 but all ones in RGBa, and 1.0f in
  // F. An explicit colour, as in the "L" case, resolves as resolve_ink would.
  EXPECT_EQ(resolve_text_ink(context("RGBX"), ColorArg::absent()).value(), 0xFF000000u);
  EXPECT_EQ(resolve_text_ink(context("RGBa"), ColorArg::absent()).value(), 0xFFFFFFFFu);
  EXPECT_EQ(resolve_text_ink(context("F"), ColorArg::absent()).value(), 0x3F800000u);
  EXPECT_EQ(resolve_text_ink(context("I;16"), ColorArg::absent()).value(), 0xFF000000u);
  EXPECT_EQ(resolve_text_ink(context("L"), ColorArg::of_int(9)).value(), ink(9, 9, 9, 255));
  EXPECT_EQ(default_ink_for_mode(context("I;16")), 0xFFFFFFFFu);
  // This default of 1 differs from what draw_bitmap writes on an "I" image without an ink, which
  // is -1.
  EXPECT_EQ(default_ink_for_mode(context("I")), 1u);
  EXPECT_EQ(default_ink_for_mode(context("L")), std::nullopt);
  EXPECT_EQ(default_ink_for_mode(context("P")), std::nullopt);
  EXPECT_EQ(default_ink_for_mode(context("RGBa")), std::nullopt);
  // "PA" has a default outline and "1" has none. draw_polygon shows the same split when it gets
  // neither fill nor outline.
  EXPECT_EQ(default_outline(context("PA")), 0xFFFFFFFFu);
  EXPECT_EQ(default_outline(context("1")), std::nullopt);
  // No value means the mode is accepted. "L" passes as long as embedded colour is not asked for.
  EXPECT_FALSE(check_embedded_color_mode(context("L"), false).has_value());
  EXPECT_FALSE(check_embedded_color_mode(context("RGBA"), true).has_value());
  const auto e = check_embedded_color_mode(context("L"), true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "Embedded color supported only in RGB and RGBA modes");
}

// These three helpers build a coordinate argument directly in the form a caller's value would
// already have been sorted into. The kind has to match the vector that is filled, since the other
// one stays empty.
CoordArg flat(std::vector<std::int32_t> v) {
  CoordArg a;
  a.kind = CoordArg::Kind::Flat;
  a.flat = std::move(v);
  return a;
}
CoordArg pairs(std::vector<std::vector<std::int32_t>> v) {
  CoordArg a;
  a.kind = CoordArg::Kind::Pairs;
  a.pairs = std::move(v);
  return a;
}
// Meant for BadItems and NotSequence, which need no coordinates to be refused.
CoordArg of_kind(CoordArg::Kind k) {
  CoordArg a;
  a.kind = k;
  return a;
}

// ASSERT_FALSE returns from this helper only, so the calling test goes on with its next check
// after a failure.
template <class T>
void expect_error(const CoreResult<T>& r, CoreError::Kind kind, const char* message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

TEST(ImageDrawCore, BoxForms) {
  constexpr auto V = CoreError::Kind::ValueError;
  constexpr auto T = CoreError::Kind::TypeError;
  const char* EXACT = "coordinate list must contain exactly 2 coordinates";
  EXPECT_EQ(parse_box_coordinates(flat({1, 2, 3, 4})).value(), (Box{1, 2, 3, 4}));
  EXPECT_EQ(parse_box_coordinates(pairs({{1, 2}, {3, 4}})).value(), (Box{1, 2, 3, 4}));
  EXPECT_EQ(parse_box_coordinates(flat({9, 9, 1, 1})).value(), (Box{9, 9, 1, 1}));  // order unchecked
  // The error does not follow from the count being odd: three numbers give a ValueError, while
  // five give the same TypeError as two.
  expect_error(parse_box_coordinates(flat({1, 2, 3})), V, "wrong number of coordinates");
  expect_error(parse_box_coordinates(flat({1, 2, 3, 4, 5})), T, EXACT);
  expect_error(parse_box_coordinates(flat({1, 2})), T, EXACT);
  // A malformed pair is a ValueError. Three well-formed pairs are a TypeError, because then only
  // the number of points is wrong.
  expect_error(parse_box_coordinates(pairs({{1, 2}, {3}})), V, "incorrect coordinate type");
  expect_error(parse_box_coordinates(pairs({{1, 2}, {3, 4}, {5, 6}})), T, EXACT);
  expect_error(parse_box_coordinates(of_kind(CoordArg::Kind::BadItems)), T, EXACT);
  expect_error(parse_box_coordinates(of_kind(CoordArg::Kind::NotSequence)), T, EXACT);
}

TEST(ImageDrawCore, PointAndLineForms) {
  constexpr auto V = CoreError::Kind::ValueError;
  constexpr auto T = CoreError::Kind::TypeError;
  // Empty input is a valid point list, in contrast to boxes and to lines parsed with the flag
  // false.
  EXPECT_EQ(parse_point_list(flat({})).value(), PointList{});
  EXPECT_EQ(parse_point_list(flat({1, 2, 3, 4})).value(), (PointList{{1, 2}, {3, 4}}));
  EXPECT_EQ(parse_point_list(pairs({})).value(), PointList{});
  EXPECT_EQ(parse_point_list(pairs({{5, 6}})).value(), (PointList{{5, 6}}));
  expect_error(parse_point_list(flat({1, 2, 3})), V, "wrong number of coordinates");
  expect_error(parse_point_list(pairs({{1, 2}, {3, 4, 5}})), V, "incorrect coordinate type");
  // The same BadItems argument is a TypeError for a box but a ValueError here, so the two parsers
  // cannot share one error mapping.
  expect_error(parse_point_list(of_kind(CoordArg::Kind::BadItems)), V, "incorrect coordinate type");
  expect_error(parse_point_list(of_kind(CoordArg::Kind::NotSequence)), T, "argument must be sequence");

  const char* AT_LEAST = "coordinate list must contain at least 2 coordinates";
  // With the flag true, a single point gives an empty list rather than a list of one, so the
  // caller has nothing to draw. The flag forgives only shortness: an odd count or a malformed pair
  // still fails.
  EXPECT_EQ(parse_line_coordinates(pairs({{1, 2}}), true).value(), PointList{});
  EXPECT_EQ(parse_line_coordinates(flat({1, 2}), true).value(), PointList{});
  expect_error(parse_line_coordinates(pairs({{1, 2}}), false), T, AT_LEAST);
  expect_error(parse_line_coordinates(flat({}), false), T, AT_LEAST);
  expect_error(parse_line_coordinates(flat({1, 2, 3}), true), V, "wrong number of coordinates");
  expect_error(parse_line_coordinates(pairs({{1}}), true), V, "incorrect coordinate type");
  EXPECT_EQ(parse_line_coordinates(flat({1, 2, 3, 4}), false).value(), (PointList{{1, 2}, {3, 4}}));
}

TEST(ImageDrawCore, PolygonsNeedTwoPointsAndTakeTheDefaultOutline) {
  ImageDraw ctx = context("RGB");
  // This copy is kept so the pixels can be compared after a polygon that should do nothing.
  const CoreImage before = ctx.image;
  // One point is too few. The image has to stay native with the same pixels, not turn into a
  // pipeline with an empty or useless operation.
  draw_polygon(ctx, {{1, 1}}, std::nullopt, std::nullopt, 1);
  EXPECT_TRUE(ctx.image.get_if<CoreImage::Native>() != nullptr);
  EXPECT_EQ(ctx.image.get_if<CoreImage::Native>()->pixels, before.get_if<CoreImage::Native>()->pixels);

  draw_polygon(ctx, {{1, 1}, {5, 1}, {5, 5}}, std::nullopt, std::nullopt, 1);
  auto ops = pending(ctx.image);
  ASSERT_EQ(ops.size(), 1u);
  const auto& p = *ops[0].get_if<compute::ImageOp::DrawPolygon>();
  EXPECT_EQ(p.fill, std::nullopt);
  // Neither fill nor outline was passed, so this white outline comes from the mode's default.
  EXPECT_EQ(p.outline, 0xFFFFFFFFu);
  EXPECT_EQ(p.points->size(), 3u);

  ImageDraw grey = context("L");
  draw_polygon(grey, {{1, 1}, {5, 1}, {5, 5}}, std::nullopt, std::nullopt, 1);
  // "L" has no default outline, yet the operation is still queued, with both colours empty.
  EXPECT_EQ(pending(grey.image)[0].get_if<compute::ImageOp::DrawPolygon>()->outline, std::nullopt);
  ImageDraw pa = context("PA");
  draw_polygon(pa, {{1, 1}, {5, 1}}, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(pending(pa.image)[0].get_if<compute::ImageOp::DrawPolygon>()->outline, 0xFFFFFFFFu);
  // A fill on its own suppresses the default outline; otherwise every filled polygon would gain a
  // white border.
  ImageDraw fill_only = context("RGB");
  draw_polygon(fill_only, {{1, 1}, {5, 1}, {5, 5}}, 7u, std::nullopt, 1);
  EXPECT_EQ(pending(fill_only.image)[0].get_if<compute::ImageOp::DrawPolygon>()->outline, std::nullopt);
}

TEST(ImageDrawCore, EllipsesCheckTheirOrderAndOperationsCarryTheBlendFlag) {
  ImageDraw ctx = context("RGB", "RGBA");
  auto e = draw_ellipse(ctx, 10, 10, 5, 5, 1u, std::nullopt, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "x1 must be greater than or equal to x0");
  // x0 equals x1 here, which is allowed, so the call gets past the x check and reaches the one for
  // y.
  e = draw_ellipse(ctx, 10, 10, 10, 5, 1u, std::nullopt, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "y1 must be greater than or equal to y0");
  // A refused ellipse must leave the queue untouched, or the count of four below would be off.
  EXPECT_TRUE(pending(ctx.image).empty());
  EXPECT_FALSE(draw_ellipse(ctx, 10, 10, 10, 10, 1u, std::nullopt, 1));
  draw_pieslice(ctx, 0, 0, 5, 5, 200, 100, 1u, std::nullopt, 1);
  draw_line_segments(ctx, {{0, 0}, {3, 3}, {6, 0}}, 9u, 2);
  const auto ops = pending(ctx.image);
  // One ellipse, one pie slice and two lines: three points make two segments, each its own
  // operation that starts where the previous one ended.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_TRUE(ops[0].get_if<compute::ImageOp::DrawEllipse>()->blend);
  const auto& pie = *ops[1].get_if<compute::ImageOp::DrawPieslice>();
  EXPECT_TRUE(pie.blend);
  // A start angle beyond the end angle is passed on as given, neither swapped nor normalised.
  EXPECT_EQ(pie.start, 200);
  EXPECT_EQ(pie.end, 100);
  const auto& l1 = *ops[2].get_if<compute::ImageOp::DrawLine>();
  const auto& l2 = *ops[3].get_if<compute::ImageOp::DrawLine>();
  EXPECT_EQ((std::array{l1.x0, l1.y0, l1.x1, l1.y1}), (std::array{0, 0, 3, 3}));
  EXPECT_EQ((std::array{l2.x0, l2.y0, l2.x1, l2.y1}), (std::array{3, 3, 6, 0}));
  EXPECT_TRUE(l1.blend && l2.blend);
  EXPECT_EQ(l1.width, 2);
  ImageDraw plain = context("RGBA");
  draw_line_segments(plain, {{0, 0}, {3, 3}}, 9u, 1);
  EXPECT_FALSE(pending(plain.image)[0].get_if<compute::ImageOp::DrawLine>()->blend);
}

TEST(ImageDrawCore, InksReachThePixels) {
  ImageDraw rgba = context("RGBA", std::nullopt, 2, 1);
  // A segment from a point to itself still paints that one pixel. The RGBA context stores the ink
  // as it is, alpha 128 included, and the second pixel stays zero.
  draw_line_segments(rgba, {{0, 0}, {0, 0}}, resolve_ink(rgba, ColorArg::of_sequence({255, 255, 255, 128})).value(),
                     1);
  EXPECT_EQ(bytes_of(rgba.image), (std::vector<std::uint8_t>{255, 255, 255, 128, 0, 0, 0, 0}));
  // Over black RGB in an "RGBA" context the ink is mixed by its alpha.
  ImageDraw blended = context("RGB", "RGBA", 2, 1);
  draw_line_segments(blended, {{0, 0}, {0, 0}},
                     resolve_ink(blended, ColorArg::of_sequence({255, 255, 255, 128})).value(), 1);
  // 255 at alpha 128 over 0 gives 255 * 128 / 255 = 128 in each channel.
  EXPECT_EQ(bytes_of(blended.image), (std::vector<std::uint8_t>{128, 128, 128, 0, 0, 0}));
  ImageDraw grey = context("L", std::nullopt, 1, 1);
  draw_line_segments(grey, {{0, 0}, {0, 0}}, resolve_ink(grey, ColorArg::of_text("red")).value(), 1);
  // The grey pixel takes the first byte of the ink for "red", which is 255, and not the colour's
  // luminance.
  EXPECT_EQ(bytes_of(grey.image), (std::vector<std::uint8_t>{255}));
}

// ---------------------------------------------------------------------------
// Bitmaps

CoreImage grey_mask(std::string_view mode, std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  // For a "1" mask both 1 and 255 are used as the value in this file, and both count as full
  // coverage.
  return CoreImage::create(mode, w, h, value).value();
}

TEST(ImageDrawBitmap, MasksOfOtherModesAreRefused) {
  for (std::string_view mode : {"P", "LA", "RGB", "I"}) {
    ImageDraw ctx = context("L");
    const auto e = draw_bitmap(ctx, 0, 0, CoreImage::create(mode, 2, 2, 0).value(), std::nullopt);
    // The mode is refused even though placement and size are fine, and the destination is "L"
    // throughout.
    ASSERT_TRUE(e) << mode;
    EXPECT_EQ(e->kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(e->message(), "bad transparency mask");
  }
}

TEST(ImageDrawBitmap, ClippedPlacementAndDefaultInk) {
  ImageDraw ctx = context("L", std::nullopt, 4, 4);
  // A 4 x 4 mask at (-2, -2) overlaps only columns 0 to 1 and rows 0 to 1. Hence index 4 + 1,
  // pixel (1, 1), is painted, while index 2 and index 2 * 4 are not.
  ASSERT_FALSE(draw_bitmap(ctx, -2, -2, grey_mask("L", 4, 4, 255), std::nullopt));
  const auto b = bytes_of(ctx.image);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[1], 255);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[4 + 1], 255);
  EXPECT_EQ(b[2 * 4], 0);
  ImageDraw outside = context("L", std::nullopt, 4, 4);
  // A mask that misses the image altogether is a success that changes nothing, not an error.
  ASSERT_FALSE(draw_bitmap(outside, 10, 10, grey_mask("L", 2, 2, 255), std::nullopt));
  EXPECT_EQ(bytes_of(outside.image), std::vector<std::uint8_t>(16, 0));
  ImageDraw integer = context("I", std::nullopt, 1, 1);
  ASSERT_FALSE(draw_bitmap(integer, 0, 0, grey_mask("1", 1, 1, 255), std::nullopt));
  EXPECT_EQ(bytes_of(integer.image), (std::vector<std::uint8_t>{255, 255, 255, 255}));  // -1
  EXPECT_EQ(image::image_mode_name(integer.image).value(), "I");
}

TEST(ImageDrawBitmap, CompositingRulesByMode) {
  // RGB fast path: an "L" mask of 128 over black with white ink.
  ImageDraw rgb = context("RGB", std::nullopt, 1, 1);
  ASSERT_FALSE(draw_bitmap(rgb, 0, 0, grey_mask("L", 1, 1, 128), 0xFFFFFFFFu));
  EXPECT_EQ(bytes_of(rgb.image), (std::vector<std::uint8_t>{128, 128, 128}));
  ImageDraw one = context("RGB", std::nullopt, 1, 1);
  // The ink's alpha of 0 has no effect on an RGB image: coverage alone decides, and a set bit in a
  // "1" mask is full coverage.
  ASSERT_FALSE(draw_bitmap(one, 0, 0, grey_mask("1", 1, 1, 1), ink(10, 20, 30, 0)));
  EXPECT_EQ(bytes_of(one.image), (std::vector<std::uint8_t>{10, 20, 30}));
  // RGBA over alpha 0: the ink colour, alpha scaled by the mask.
  ImageDraw rgba = context("RGBA", std::nullopt, 1, 1);
  ASSERT_FALSE(draw_bitmap(rgba, 0, 0, grey_mask("L", 1, 1, 128), ink(10, 20, 30, 200)));
  // The alpha is (25600 + 127) / 255 = 100 in integer division. The colour bytes are not darkened
  // by the transparent black beneath.
  EXPECT_EQ(bytes_of(rgba.image), (std::vector<std::uint8_t>{10, 20, 30, (128 * 200 + 127) / 255}));
  // Palette indices blend as numbers; the palette stays.
  CoreImage p = CoreImage::create("P", 1, 1, 0).value();
  ImageDraw pal{std::string("P"), std::string("P"), p, {}};
  // 200 * 128 / 255 is about 100.4, stored as index 100.
  ASSERT_FALSE(draw_bitmap(pal, 0, 0, grey_mask("L", 1, 1, 128), ink(200, 200, 200, 255)));
  EXPECT_EQ(bytes_of(pal.image), (std::vector<std::uint8_t>{100}));
  EXPECT_TRUE(pal.image.get_if<CoreImage::Indexed>() != nullptr);
  // "RGBa" masks cover their whole overlap.
  ImageDraw full = context("L", std::nullopt, 2, 1);
  // The mask is filled with 0 and both pixels still take 77, so its stored values do not act as
  // coverage.
  ASSERT_FALSE(draw_bitmap(full, 0, 0, CoreImage::create("RGBa", 2, 1, 0).value(), ink(77, 0, 0, 0)));
  EXPECT_EQ(bytes_of(full.image), (std::vector<std::uint8_t>{77, 77}));
  // "F": each of the four bytes of the value blends on its own.
  ImageDraw f = context("F", std::nullopt, 1, 1);
  ASSERT_FALSE(draw_bitmap(f, 0, 0, grey_mask("L", 1, 1, 128), ink(254, 100, 0, 255)));
  // 254, 100, 0 and 255 at coverage 128 give 127, 50, 0 and 128. These are the bytes of the float,
  // not a blend of two float values.
  EXPECT_EQ(bytes_of(f.image), (std::vector<std::uint8_t>{127, 50, 0, 128}));
  EXPECT_EQ(image::image_mode_name(f.image).value(), "F");
}

TEST(ImageDrawBitmap, WriteBackKeepsTheModeOfEveryStorage) {
  for (std::string_view mode : {"1", "L", "LA", "PA", "RGB", "RGBA", "CMYK", "HSV", "YCbCr", "I", "F", "I;16",
                                "I;16B", "RGBX"}) {
    ImageDraw ctx = context(mode, std::nullopt, 3, 2);
    // One covered pixel with the default ink is enough to send the image through drawing and back
    // into its storage. The mode name must come out unchanged, also for modes such as HSV whose
    // channels are not RGB.
    ASSERT_FALSE(draw_bitmap(ctx, 1, 0, grey_mask("L", 1, 1, 255), std::nullopt)) << mode;
    const std::string got = image::image_mode_name(ctx.image).value();
    if (mode == "RGBX") {
      EXPECT_EQ(got, "RGBX");
    } else {
      EXPECT_EQ(got, mode);
    }
  }
}

}  // namespace
