/*
 * Checks how a paste turns its colour into a destination value, which region it covers, and which
 * inputs it refuses. An accepted paste that covers pixels leaves the destination with a pending
 * operation, and reading the pixels gives its result; a refused one leaves the destination in its
 * native form. The tests use that difference, looking at the pending operation for the source it
 * holds and at the native form to prove that nothing was added. The last test covers alpha
 * compositing in the same way.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "ops/paste.hpp"
#include "raster/buffer.hpp"

namespace mavrel::ops::paste {
namespace {

using image::Bytes;
using image::CoreImage;
using raster::DynamicImage;
using K = PasteColor::Kind;

// The colour is packed with the first channel in the lowest byte: 0x01020304 in "RGBA" reads back
// as 4, 3, 2, 1. The default of 0 therefore also means alpha 0 where there is an alpha channel.
CoreImage made(const char* mode, std::uint32_t w, std::uint32_t h, std::uint32_t colour = 0) {
  auto img = CoreImage::create(mode, w, h, colour);
  EXPECT_TRUE(img.has_value()) << mode;
  return std::move(*img);
}

// Builds an image straight from bytes, with the mode name optional. Without a name the mode
// follows from the pixel layout, so three channels read as "RGB".
CoreImage native(std::optional<std::string> mode, std::size_t channels, std::uint32_t w, std::uint32_t h, Bytes b) {
  CoreImage::Native n;
  n.mode = std::move(mode);
  DynamicImage px = raster::raw_bytes_to_image(w, h, {b.begin(), b.end()}, channels, true).value();
  // The layout must be read before the next line moves px away.
  n.layout = image::layout_of(px.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(px));
  return CoreImage(std::move(n));
}

// On failure it records the error text and returns no bytes, so the caller's comparison fails as
// well instead of reading through an error.
Bytes pixels_of(const CoreImage& image) {
  auto px = image.pixels();
  EXPECT_TRUE(px.has_value()) << (px ? "" : px.error().text());
  if (!px) return {};
  auto s = (*px)->as_bytes();
  return {s.begin(), s.end()};
}

PasteColor bytes(std::initializer_list<std::uint8_t> b) { return PasteColor::bytes(std::vector<std::uint8_t>(b)); }
// Unlike the byte form, these elements can lie outside 0 to 255, which lets the tests reach
// clamping with 300 and -1.
PasteColor ints(std::initializer_list<std::int64_t> v) { return PasteColor::ints(std::vector<std::int64_t>(v)); }

// Success becomes a text too, so a refusal that fails to happen shows up as a plain mismatch of
// messages.
std::string error_of(const CoreResult<void>& r) { return r ? "no error" : r.error().message(); }

// Gives the operation at the head of the destination's pipeline, by reference, so the image must
// outlive the use. A destination that is still native has no pipeline and fails the check.
const compute::ImageOp::Paste& pending_paste(const CoreImage& image) {
  const auto* p = image.get_if<CoreImage::Pipeline>();
  EXPECT_NE(p, nullptr);
  return *p->ops->op->get_if<compute::ImageOp::Paste>();
}

}  // namespace

TEST(PasteColour, ResolvedPerDestinationMode) {
  struct Case {
    PasteColor colour;
    const char* mode;
    std::uint32_t packed;
  };
  // The lowest byte is the first channel and the top byte the fourth. {300, -1, 5, 128} clamps to
  // FF, 00, 05, 80 and packs as 0x800500FF for "RGBA", while "YCbCr" forces the top byte to FF.
  // Grey modes repeat their value in the three low bytes, and "PA" does so with the low byte of a
  // wide integer, keeping its top byte as alpha. A lone byte for "RGB" fills red and leaves the
  // rest 0.
  const Case cases[] = {
      {bytes({128}), "RGB", 128},
      {PasteColor::wide(0xFF8040), "RGB", 0xFFFF8040},
      {bytes({200}), "LA", 0x00C8C8C8},
      {ints({200, 255}), "LA", 0xFFC8C8C8},
      {bytes({9}), "L", 0xFF090909},
      {PasteColor::wide(-5), "L", 0xFF000000},
      {PasteColor::wide(300), "P", 0xFFFFFFFF},
      {ints({300, -1, 5, 128}), "RGBA", 0x800500FF},
      {ints({300, -1, 5, 128}), "YCbCr", 0xFF0500FF},
      {bytes({1, 2, 3, 4}), "RGB", 0xFF030201},
      {PasteColor::wide(0x11223344), "RGBA", 0x11223344},
      {PasteColor::wide(0x11223344), "PA", 0x11444444},
  };
  for (const Case& c : cases) {
    auto v = resolve_paste_color(c.colour, c.mode);
    ASSERT_TRUE(v.has_value()) << c.mode;
    EXPECT_EQ(v->kind, PasteValue::Kind::Packed);
    EXPECT_EQ(v->packed, c.packed) << c.mode << " kind " << int(c.colour.kind);
  }
  // Mode "I" keeps the signed number; the same kind of colour is clamped to 0 for "L" above.
  auto i = resolve_paste_color(PasteColor::wide(-7), "I");
  EXPECT_EQ(i->kind, PasteValue::Kind::Int32);
  EXPECT_EQ(i->int32, -7);
  auto f = resolve_paste_color(PasteColor::of_float(0.1), "F");
  EXPECT_EQ(f->float32, 0.1f);
  auto w = resolve_paste_color(bytes({44}), "I;16B");
  EXPECT_EQ(w->kind, PasteValue::Kind::Word16);
  // Multiplying by 257 repeats the byte in both halves: 44 is 0x2C and becomes 0x2C2C, and 255
  // would become 65535.
  EXPECT_EQ(w->word16, 44 * 257);

  struct Refusal {
    PasteColor colour;
    const char* mode;
    const char* message;
  };
  // 5'000'000'000 is refused because it exceeds the int32 maximum of 2147483647. For "I;16" the
  // integer 300 is refused although 16 bits could hold it. "La" is refused where "LA" is accepted,
  // so the case of a mode name matters.
  const Refusal refusals[] = {
      {bytes({1, 2}), "RGB", "color must be int, or tuple of one, three or four elements"},
      {bytes({1, 2, 3}), "LA", "color must be int, or tuple of one or two elements"},
      {bytes({1, 2}), "L", "color must be int or single-element tuple"},
      {PasteColor::wide(5'000'000'000), "I", "im must be Image or color"},
      {PasteColor::wide(300), "I;16", "color must be int or single-element tuple"},
      {bytes({1, 2, 3}), "F", "must be real number, not tuple"},
      {PasteColor::of_float(1.5), "RGB", "color must be int, or tuple of one, three or four elements"},
      {bytes({1}), "LAB", "unsupported paste destination mode LAB"},
      {bytes({1}), "La", "unsupported paste destination mode La"},
  };
  for (const Refusal& r : refusals) {
    auto v = resolve_paste_color(r.colour, r.mode);
    ASSERT_FALSE(v.has_value()) << r.mode;
    EXPECT_EQ(v.error().message(), r.message) << r.mode;
  }
}

TEST(PasteImage, ColoursFillTheRegion) {
  CoreImage rgb = made("RGB", 3, 1);
  // The right and bottom edges are exclusive: columns 1 and 2 are filled and column 0 stays black.
  ASSERT_TRUE(paste(rgb, bytes({128}), PasteRect{1, 0, 3, 1}, nullptr).has_value());
  EXPECT_EQ(pixels_of(rgb), (Bytes{0, 0, 0, 128, 0, 0, 128, 0, 0}));

  // A colour at a corner takes its size from the mask.
  CoreImage grey = made("L", 12, 12);
  const CoreImage mask = made("L", 10, 10, 255);
  ASSERT_TRUE(paste(grey, bytes({50}), PasteCorner{1, 1}, &mask).has_value());
  EXPECT_EQ(pending_paste(grey).width, 10);
  // The 10 x 10 region starts at (1, 1) in a row of 12, so index 13 is its first pixel. Indices 0
  // and 143 are the corners (0, 0) and (11, 11), just outside it.
  const Bytes g = pixels_of(grey);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[13], 50);
  EXPECT_EQ(g[143], 0);

  // Integer, float and 16-bit destinations get fills of their own kind.
  CoreImage i = made("I", 1, 1);
  ASSERT_TRUE(paste(i, PasteColor::wide(-7), PasteRect{0, 0, 1, 1}, nullptr).has_value());
  // -7 is 0xFFFFFFF9 in two's complement, stored with the low byte first.
  EXPECT_EQ(pixels_of(i), (Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
  CoreImage f = made("F", 1, 1);
  ASSERT_TRUE(paste(f, PasteColor::of_float(2.5), PasteRect{0, 0, 1, 1}, nullptr).has_value());
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(2.5f);
  EXPECT_EQ(pixels_of(f), (Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                 static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)}));
  CoreImage w = made("I;16", 1, 1);
  ASSERT_TRUE(paste(w, bytes({2}), PasteRect{0, 0, 1, 1}, nullptr).has_value());
  EXPECT_EQ(pixels_of(w), (Bytes{2, 2}));  // 2 × 257
  CoreImage p = made("P", 2, 1);
  ASSERT_TRUE(paste(p, bytes({5}), PasteRect{1, 0, 2, 1}, nullptr).has_value());
  // For a palette image the colour is an index, written as it is.
  EXPECT_EQ(pixels_of(p), (Bytes{0, 5}));
  EXPECT_EQ(image::image_mode_name(p).value(), "P");
}

TEST(PasteImage, ImagesMasksAndClipping) {
  // Through an "L" mask of 128, 255 over 0 gives 128.
  CoreImage dst = made("L", 2, 1);
  const CoreImage white = made("L", 2, 1, 255);
  const CoreImage half = made("L", 2, 1, 128);
  ASSERT_TRUE(paste(dst, white, PasteCorner{0, 0}, &half).has_value());
  EXPECT_EQ(pixels_of(dst), (Bytes{128, 128}));

  // RGB into RGBA keeps its mode (no conversion) and gives alpha 255.
  CoreImage rgba = made("RGBA", 2, 1, 0x01020304);
  const CoreImage rgb = native(std::nullopt, 3, 1, 1, {9, 8, 7});
  ASSERT_TRUE(paste(rgba, rgb, PasteCorner{1, 0}, nullptr).has_value());
  // The operation holds the source as it will be pasted, so its mode tells whether a conversion
  // took place. The pixels alone could not show that.
  EXPECT_EQ(image::image_mode_name(*pending_paste(rgba).image).value(), "RGB");
  EXPECT_EQ(pixels_of(rgba), (Bytes{4, 3, 2, 1, 9, 8, 7, 255}));

  // RGBA into RGB is pasted as it is; L into RGB is converted first.
  CoreImage rgb_dst = made("RGB", 1, 1);
  // The source's alpha is 0, yet its colour arrives in full: without a mask, alpha does not blend.
  ASSERT_TRUE(paste(rgb_dst, made("RGBA", 1, 1, 0x00030201), PasteCorner{0, 0}, nullptr).has_value());
  EXPECT_EQ(image::image_mode_name(*pending_paste(rgb_dst).image).value(), "RGBA");
  EXPECT_EQ(pixels_of(rgb_dst), (Bytes{1, 2, 3}));
  CoreImage rgb_dst2 = made("RGB", 1, 1);
  ASSERT_TRUE(paste(rgb_dst2, made("L", 1, 1, 9), PasteCorner{0, 0}, nullptr).has_value());
  EXPECT_EQ(image::image_mode_name(*pending_paste(rgb_dst2).image).value(), "RGB");
  EXPECT_EQ(pixels_of(rgb_dst2), (Bytes{9, 9, 9}));

  // Negative offsets clip.
  CoreImage canvas = made("L", 3, 3);
  const CoreImage src = native(std::nullopt, 1, 2, 2, {1, 2, 3, 4});
  // The 2 x 2 source covers columns and rows -1 and 0, so its last pixel, 4, is the one that
  // lands, at (0, 0).
  ASSERT_TRUE(paste(canvas, src, PasteCorner{-1, -1}, nullptr).has_value());
  EXPECT_EQ(pixels_of(canvas), (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PasteImage, RefusalsLeaveTheImage) {
  const CoreImage four = made("L", 4, 4);
  const CoreImage p_mask = made("P", 4, 4);
  struct Case {
    const char* what;
    PasteSource source;
    PasteBox box;
    const CoreImage* mask;
    const char* message;
  };
  // An image must match the size of its box, even when the box is empty; a colour has no size of
  // its own, so it needs a four-sided box or a mask.
  const Case cases[] = {
      {"a colour at a corner without a mask", bytes({1}), PasteCorner{0, 0}, nullptr,
       "cannot determine region size; use 4-item box"},
      {"a source of another size than the box", four, PasteRect{0, 0, 5, 5}, nullptr, "images do not match"},
      {"an image over an empty box", four, PasteRect{0, 0, 0, 4}, nullptr, "images do not match"},
      {"a palette mask", four, PasteCorner{0, 0}, &p_mask, "bad transparency mask"},
      {"a mask of another size", bytes({1}), PasteRect{0, 0, 2, 2}, &four, "images do not match"},
      {"a colour of the wrong shape", bytes({1, 2}), PasteRect{0, 0, 2, 2}, nullptr,
       "color must be int or single-element tuple"},
  };
  for (const Case& c : cases) {
    CoreImage dst = made("L", 8, 8);
    EXPECT_EQ(error_of(paste(dst, c.source, c.box, c.mask)), c.message) << c.what;
    // Still native means that no operation was queued before the refusal.
    EXPECT_NE(dst.get_if<CoreImage::Native>(), nullptr) << c.what;
  }
  // A colour over an empty box succeeds and changes nothing.
  CoreImage dst = made("L", 8, 8);
  // The box is 0 wide and 6 high. An image over an empty box is refused above, but a colour is
  // accepted and adds no operation.
  EXPECT_TRUE(paste(dst, bytes({1}), PasteRect{3, 3, 3, 9}, nullptr).has_value());
  EXPECT_NE(dst.get_if<CoreImage::Native>(), nullptr);
}

TEST(AlphaCompositeInputs, ModesAndSizes) {
  CoreImage dst = made("RGBA", 1, 1, 0xFFFF0000);  // blue, opaque
  const CoreImage src = made("RGBA", 1, 1, 0x800000FF);  // red, alpha 128
  // Success also composites src onto dst, as the next line shows: red is 255 * 128 / 255 = 128,
  // blue keeps 255 * 127 / 255 = 127, and alpha stays 255.
  ASSERT_TRUE(check_alpha_composite_inputs(dst, src).has_value());
  EXPECT_EQ(pixels_of(dst), (Bytes{128, 0, 127, 255}));
  CoreImage rgb = made("RGB", 1, 1);
  // Two equal modes are not enough; the destination has to be "RGBA". Once it is, a source of
  // another mode gets the same message as one of another size.
  EXPECT_EQ(error_of(check_alpha_composite_inputs(rgb, made("RGB", 1, 1))), "image has wrong mode");
  CoreImage rgba = made("RGBA", 1, 1);
  EXPECT_EQ(error_of(check_alpha_composite_inputs(rgba, made("LA", 1, 1))), "images do not match");
  EXPECT_EQ(error_of(check_alpha_composite_inputs(rgba, made("RGBA", 2, 1))), "images do not match");
  EXPECT_NE(rgba.get_if<CoreImage::Native>(), nullptr);
}

}  // namespace mavrel::ops::paste
