/*
 * Tests the helpers that mode conversion is built on: reading the mode, palette and transparency
 * out of the image record forms, classing mode names, wrapping and converting buffers, and walking
 * several buffers in lock step. A record may be encoded, indexed, native or a pipeline over a
 * parent, and the same question can be answered from a different field in each, so the tests build
 * the forms by hand and set just the fields in question. Walkers carry their position between
 * calls: each step advances all their cursors by one pixel, and an empty result ends the walk.
 */
#include "ops/convert/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/invariant.hpp"

namespace mavrel::ops::convert {
namespace {

using image::CoreImageInfo;
using image::PixelLayout;
using raster::DynamicImage;
using raster::DynamicTag;

// The buffer is one grey pixel whatever the mode says, so the mode is only a label here. That
// suits helpers that read the record's fields, but not code that would read pixels as "LAB" or
// "RGB".
CoreImage native_with_mode(std::optional<std::string> mode) {
  return image_from_buffer(DynamicImage(raster::from_pixel_l8(1, 1, 0)), std::move(mode));
}

TEST(ConvertHelpers, ModeOverrideAndPaletteOfEachForm) {
  // Only the header and an empty cache are filled in, so the palette has to come from the header
  // and not from decoded pixels.
  CoreImage::Encoded encoded;
  CoreImageInfo info;
  info.layout = PixelLayout::P8;
  info.palette = codecs::IndexedPalette{{9, 8, 7}, {0}};
  encoded.info = info;
  encoded.cache = compute::new_materialized_cache();
  const CoreImage opened(std::move(encoded));
  EXPECT_EQ(image_mode_override(opened), std::nullopt);  // even though it would decode as "P"
  EXPECT_EQ(image_palette_bytes(opened), (Bytes{9, 8, 7}));

  // For "P" the fill value is a colour, low byte first: 0x00030201 becomes the palette entry (1,
  // 2, 3).
  const CoreImage indexed = *CoreImage::create("P", 1, 1, 0x00030201);
  EXPECT_EQ(image_mode_override(indexed), "P");
  EXPECT_EQ(image_palette_bytes(indexed), (Bytes{1, 2, 3}));

  CoreImage native = native_with_mode("LAB");
  EXPECT_EQ(image_mode_override(native), "LAB");
  EXPECT_EQ(image_palette_bytes(native), std::nullopt);
  // Edits the record in place through the pointer from get_if. The next check depends on an
  // optional holding empty bytes staying distinct from an unset one.
  native.get_if<CoreImage::Native>()->palette = Bytes{};
  EXPECT_EQ(image_palette_bytes(native), Bytes{});  // an empty palette, not none
  EXPECT_EQ(image_mode_override(native_with_mode(std::nullopt)), std::nullopt);
}

TEST(ConvertHelpers, ImageFromBuffer) {
  const CoreImage image = image_from_buffer(DynamicImage(raster::from_pixel_l16(2, 2, 5)), "I;16B");
  const auto* n = image.get_if<CoreImage::Native>();
  ASSERT_NE(n, nullptr);
  // The layout is taken from the buffer, while the mode is stored as passed; neither is derived
  // from the other.
  EXPECT_EQ(n->layout, PixelLayout::L16);
  EXPECT_EQ(n->mode, "I;16B");
  EXPECT_EQ(*image::image_mode_name(image), "I;16B");
  EXPECT_FALSE(n->palette || n->palette_alpha || n->exif || n->info || n->format);
  // The record is the sole owner of its pixels, so no hidden second reference is left behind by
  // the wrapping.
  EXPECT_EQ(n->pixels.use_count(), 1);

  const CoreImage plain = image_from_buffer(DynamicImage(raster::Rgba32FBuffer::zeroed(1, 1)), std::nullopt);
  EXPECT_EQ(plain.get_if<CoreImage::Native>()->layout, PixelLayout::Rgba32F);
  // Without a stored mode the name follows from the layout, and four float bands read as "RGBA".
  EXPECT_EQ(*image::image_mode_name(plain), "RGBA");
}

TEST(ConvertHelpers, ModeClasses) {
  // The last four names are near misses of the 16-bit modes. They differ by a letter, by case or
  // by a trailing blank, so a prefix or case-blind comparison would fail here.
  const std::vector<std::string> all = {"1",    "L",    "LA",    "La",    "P",     "PA",    "RGB",  "RGBA",
                                        "RGBa", "RGBX", "CMYK",  "YCbCr", "HSV",   "LAB",   "I",    "F",
                                        "I;16", "I;16L", "I;16B", "I;16N", "I;16X", "i;16", "I;16 ", "I;16BB"};
  // These lists are the complete expected classes, and each name above is checked against all
  // three. The classes overlap without matching: "LAB" is an override but needs no RGB expansion,
  // and "PA" is the reverse.
  const std::vector<std::string> overrides = {"1", "F", "I", "P", "HSV", "LAB", "CMYK", "YCbCr"};
  const std::vector<std::string> expansions = {"F", "I", "P", "PA", "HSV", "CMYK", "YCbCr"};
  const std::vector<std::string> i16 = {"I;16", "I;16L", "I;16B", "I;16N"};
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const auto& m : all) {
    EXPECT_EQ(mode_override_for(m), contains(overrides, m) ? std::optional<std::string>(m) : std::nullopt) << m;
    EXPECT_EQ(needs_rgb_expansion(m), contains(expansions, m)) << m;
    EXPECT_EQ(is_i16_mode(m), contains(i16, m)) << m;
  }
}

TEST(ConvertHelpers, ParseDither) {
  // The first optional is the argument, where none means it was not given; the second is the
  // answer, where none means an error. A missing argument turns dithering on, and only the
  // all-upper and all-lower spellings are accepted.
  const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> cases = {
      {std::nullopt, true},  {"NONE", false},           {"none", false},      {"FLOYDSTEINBERG", true},
      {"floydsteinberg", true}, {"None", std::nullopt}, {"FloydSteinberg", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [arg, expected] : cases) {
    // The view borrows the string held in cases, which outlives the call.
    const auto view = arg ? std::optional<std::string_view>(*arg) : std::nullopt;
    const auto r = parse_dither(view);
    if (expected) {
      ASSERT_TRUE(r.has_value()) << arg.value_or("<absent>");
      EXPECT_EQ(*r, *expected);
    } else {
      // Reading *arg is valid in this branch because the only case without an argument expects
      // success.
      ASSERT_FALSE(r.has_value()) << *arg;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::TypeError);
      EXPECT_EQ(r.error().message(), "'str' object cannot be interpreted as an integer");
    }
  }
}

TEST(ConvertHelpers, IntoRgbMovesOrConverts) {
  auto rgb = raster::from_pixel_rgb8(2, 1, 1, 2, 3);
  // The address is taken before the move, so finding it again afterwards proves that an RGB buffer
  // is handed over without copying its samples.
  const auto* storage = rgb.data();
  const auto moved = into_rgb8(DynamicImage(std::move(rgb)));
  EXPECT_EQ(moved.data(), storage);

  // Other layouts are converted: RGB gains an alpha of 255 on each pixel, and grey is repeated
  // over three bands.
  const auto rgba = into_rgba8(DynamicImage(raster::from_pixel_rgb8(2, 1, 1, 2, 3)));
  EXPECT_EQ(Bytes(rgba.samples().begin(), rgba.samples().end()), (Bytes{1, 2, 3, 255, 1, 2, 3, 255}));
  const auto from_grey = into_rgb8(DynamicImage(raster::from_pixel_l8(1, 1, 7)));
  EXPECT_EQ(Bytes(from_grey.samples().begin(), from_grey.samples().end()), (Bytes{7, 7, 7}));
}

TEST(ConvertHelpers, ZeroFilledBuffers) {
  // A zero width keeps the height of 7 instead of collapsing to 0 by 0, and simply holds no
  // samples.
  const auto l8 = new_luma8_buffer(0, 7);
  EXPECT_EQ(l8.width(), 0u);
  EXPECT_EQ(l8.height(), 7u);
  EXPECT_EQ(l8.sample_count(), 0u);
  EXPECT_EQ(new_luma_alpha8_buffer(3, 2).samples().size(), 12u);
  const auto rgba = new_rgba8_buffer(2, 2);
  EXPECT_EQ(Bytes(rgba.samples().begin(), rgba.samples().end()), Bytes(16, 0));
  EXPECT_EQ(zeroed_u32_vec(3), (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(ConvertHelpers, GreyRampAndSharedBytes) {
  // Both ends are included, so 0 to 255 gives 256 entries of three equal bytes, 768 in all.
  const Bytes full = grey_ramp_palette(0, 255);
  ASSERT_EQ(full.size(), 768u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(full[3 * i], i);
    EXPECT_EQ(full[3 * i + 2], i);
  }
  EXPECT_EQ(grey_ramp_palette(5, 6), (Bytes{5, 5, 5, 6, 6, 6}));
  EXPECT_EQ(grey_ramp_palette(7, 7), (Bytes{7, 7, 7}));
  // A start above the end yields an empty palette; the range does not wrap around or swap its
  // ends.
  EXPECT_TRUE(grey_ramp_palette(8, 7).empty());

  // Empty input still gives a non-null pointer to an empty vector, so a null pointer is not how
  // emptiness is expressed.
  const auto empty = shared_bytes_from_vec({});
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*shared_bytes_from_vec({1, 2}), (Bytes{1, 2}));
}

TEST(ConvertHelpers, EmptyOperationList) {
  // The cell is the start of an operation list: no operation, no predecessor and a count of zero.
  const auto node = new_pipeline_op_cell();
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->op.has_value());
  EXPECT_EQ(node->prev, nullptr);
  EXPECT_EQ(node->count, 0u);
  EXPECT_TRUE(node->checkpointable);
  EXPECT_FALSE(node->flat_ops.is_filled());
  // The first cell is still alive while the second is made, so different addresses show that the
  // cell is not a shared singleton.
  EXPECT_NE(new_pipeline_op_cell().get(), node.get());
}

// Puts the alpha table in the header palette, where single_transparent_index looks, and not in the
// record's own palette_alpha. With no alpha given there is no header at all, which differs from a
// header with an empty table.
CoreImage with_transparency(std::optional<Bytes> alpha, std::optional<std::string> mode = "P") {
  CoreImage image = native_with_mode(std::move(mode));
  if (alpha) {
    CoreImageInfo info;
    info.layout = PixelLayout::P8;
    info.palette = codecs::IndexedPalette{Bytes(768, 0), *alpha};
    image.get_if<CoreImage::Native>()->info = info;
  }
  return image;
}

TEST(ConvertHelpers, SingleTransparentIndex) {
  using T = SingleTransparency;
  // The tables run past 256 entries on purpose, as an index is returned in one byte: a zero at 255
  // still fits, while at 256 the whole table has to come back.
  Bytes zero_at_256(300, 255);
  zero_at_256[256] = 0;
  Bytes zero_at_255(300, 255);
  zero_at_255[255] = 0;
  // An index is expected when exactly one entry is 0 and the rest are 255: {255, 255, 0, 255}
  // gives 2. A second zero or a partial value such as 128 returns the table unchanged. Monostate
  // stands for no transparency, and is also the answer when the mode is neither "P" nor "PA", even
  // with a table present.
  const std::vector<std::tuple<const char*, CoreImage, T>> cases = {
      {"one zero", with_transparency(Bytes{255, 255, 0, 255}), std::uint8_t{2}},
      {"two zeros", with_transparency(Bytes{255, 0, 0}), Bytes{255, 0, 0}},
      {"no zero", with_transparency(Bytes{255, 255}), Bytes{255, 255}},
      {"partial alpha", with_transparency(Bytes{128}), Bytes{128}},
      {"zero at 255", with_transparency(zero_at_255), std::uint8_t{255}},
      {"zero at 256", with_transparency(zero_at_256), zero_at_256},
      {"empty table", with_transparency(Bytes{}), std::monostate{}},
      {"no header", with_transparency(std::nullopt), std::monostate{}},
      {"PA record", with_transparency(Bytes{0}, "PA"), std::uint8_t{0}},
      {"RGB record", with_transparency(Bytes{0}, "RGB"), std::monostate{}},
      {"no override", with_transparency(Bytes{0}, std::nullopt), std::monostate{}},
  };
  for (const auto& [label, image, expected] : cases) EXPECT_EQ(single_transparent_index(image), expected) << label;

  // An indexed record reads its header record, not its own alpha table.
  CoreImage indexed = *CoreImage::create("P", 1, 1, 0);
  indexed.get_if<CoreImage::Indexed>()->palette_alpha = Bytes{0};
  EXPECT_EQ(single_transparent_index(indexed), T{std::monostate{}});

  // An encoded record with a P8 header, and a lazy "P" record over it.
  CoreImage::Encoded encoded;
  CoreImageInfo info;
  info.layout = PixelLayout::P8;
  info.palette = codecs::IndexedPalette{Bytes(6, 0), Bytes{255, 0}};
  encoded.info = info;
  encoded.cache = compute::new_materialized_cache();
  const CoreImage opened(std::move(encoded));
  EXPECT_EQ(single_transparent_index(opened), T{std::uint8_t{1}});
  CoreImage::Pipeline lazy;
  // The lazy record has no header of its own, so the answer comes from its parent, but only while
  // its own mode is "P". Once the mode is cleared the same parent no longer counts.
  lazy.mode = "P";
  lazy.parent = std::make_shared<const CoreImage>(opened);
  // Builds the image from a copy of lazy, which is why the mode can be changed and the record used
  // again below.
  EXPECT_EQ(single_transparent_index(CoreImage(lazy)), T{std::uint8_t{1}});
  lazy.mode = std::nullopt;
  EXPECT_EQ(single_transparent_index(CoreImage(lazy)), T{std::monostate{}});
}

TEST(ConvertHelpers, LockStepWalkersEndWithTheShortestBuffer) {
  auto la = raster::from_pixel_la8(3, 1, 10, 20);
  const auto l = raster::from_pixel_l8(2, 1, 30);
  // Three grey and alpha pixels against two grey ones: the walk must stop after two steps and
  // leave the third pixel at (10, 20).
  PixelWalker<std::uint8_t, const std::uint8_t> walker(PixelCursor<std::uint8_t>::over(la),
                                                       PixelCursor<const std::uint8_t>::over(l));
  int steps = 0;
  while (auto step = zip_la_l_next(walker)) {
    auto [dst, src] = *step;
    dst[1] = src[0];  // the walked pixels are writable in place
    ++steps;
  }
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(Bytes(la.samples().begin(), la.samples().end()), (Bytes{10, 30, 10, 30, 10, 20}));

  const auto rgba = raster::from_pixel_rgba8(2, 1, 1, 2, 3, 4);
  const auto rgb = raster::from_pixel_rgb8(2, 1, 5, 6, 7);
  PixelWalker<const std::uint8_t, const std::uint8_t> w2(PixelCursor<const std::uint8_t>::over(rgba),
                                                         PixelCursor<const std::uint8_t>::over(rgb));
  auto first = zip_rgba_rgb_next(w2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<0>(*first)[3], 4);
  EXPECT_EQ(std::get<1>(*first)[2], 7);
  EXPECT_TRUE(zip_rgba_rgb_next(w2).has_value());
  // Both buffers hold two pixels, so the third step is empty even though neither one ran out
  // early.
  EXPECT_FALSE(zip_rgba_rgb_next(w2).has_value());

  // 513 is 0x0201 and does not fit in a byte, so reading it back shows that the cursor steps in
  // 16-bit samples and not in bytes.
  const auto l16 = raster::from_pixel_l16(3, 1, 513);
  PixelWalker<const std::uint8_t, const std::uint16_t> w3(PixelCursor<const std::uint8_t>::over(rgba),
                                                          PixelCursor<const std::uint16_t>::over(l16));
  int n16 = 0;
  while (auto s = rgba_luma16_pixel_pair_next(w3)) {
    EXPECT_EQ(std::get<1>(*s)[0], 513);
    ++n16;
  }
  EXPECT_EQ(n16, 2);

  std::vector<std::uint8_t> bytes = {9, 8, 7};
  // A cursor can also run over plain bytes when told the number of channels. Two RGBA pixels feed
  // three bytes, so the last byte keeps its 7.
  PixelWalker<const std::uint8_t, std::uint8_t> w4(PixelCursor<const std::uint8_t>::over(rgba),
                                                   PixelCursor<std::uint8_t>(std::span<std::uint8_t>(bytes), 1));
  while (auto s = rgba_byte_pair_next(w4)) s->second = s->first[0];
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 1, 7}));
}

TEST(ConvertHelpers, AWalkerOverTheWrongBufferIsAnInvariantFailure) {
  const auto la = raster::from_pixel_la8(1, 1, 0, 0);
  const auto l = raster::from_pixel_l8(1, 1, 0);
  // The grey side handed a grey+alpha buffer.
  PixelWalker<const std::uint8_t, const std::uint8_t> w(PixelCursor<const std::uint8_t>::over(l),
                                                        PixelCursor<const std::uint8_t>::over(la));
  // The walker is built outside the try block: the channel count is checked when a step is taken,
  // not on construction. The text is compared as well, to tell which buffer was rejected.
  try {
    (void)luma_pixel_pair_next(w);
    FAIL() << "expected an invariant failure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "Luma expects 1 channel");
  }
  // All three buffers are grey, so the first slot, which wants grey and alpha, is the one
  // reported.
  PixelWalker<const std::uint8_t, const std::uint8_t, const std::uint8_t> w3(
      PixelCursor<const std::uint8_t>::over(l), PixelCursor<const std::uint8_t>::over(l),
      PixelCursor<const std::uint8_t>::over(l));
  try {
    (void)zip_la_l_rgba_next(w3);
    FAIL() << "expected an invariant failure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "LumaA expects 2 channels");
  }
}

TEST(ConvertHelpers, GreyPixelAccess) {
  auto l8 = raster::from_pixel_l8(3, 2, 4);
  // Column 2 of row 1 in a width of 3 is sample 1 * 3 + 2 = 5.
  luma8_pixel_mut(l8, 2, 1) = 77;
  EXPECT_EQ(l8.samples()[5], 77);
  // A column equal to the width is refused, although its offset would still fall inside the
  // buffer, on the next row.
  EXPECT_THROW(luma8_pixel_mut(l8, 3, 0), InvariantFailure);

  LumaEnumerator e(l8);
  std::size_t count = 0;
  while (auto px = luma_pixel_enumerate_next(e)) {
    EXPECT_EQ(px->first, count);
    // The index runs row by row across the whole image, and the reference writes through to the
    // buffer. The conversion below therefore reads 0 to 5, with the earlier 77 overwritten.
    px->second = static_cast<std::uint8_t>(px->first);
    ++count;
  }
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(luma8_to_u32_vec(PixelCursor<const std::uint8_t>::over(std::as_const(l8))),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

  const auto l16 = raster::from_pixel_l16(2, 2, 300);
  const auto samples = luma16_pixels(l16);
  EXPECT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[3], 300);
  // Counts pixels and not samples: 2 by 3 gives 6 entries, where the buffer holds 18 bytes.
  EXPECT_EQ(rgb8_pixels(raster::from_pixel_rgb8(2, 3, 0, 0, 0)).size(), 6u);
}

}  // namespace
}  // namespace mavrel::ops::convert
