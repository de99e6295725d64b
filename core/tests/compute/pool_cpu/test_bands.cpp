/*
 * Checks the operations that take pixels apart and put them together: merging bands, extracting
 * one, setting alpha from a constant or a mask, and writing single pixels or raw data. Most tests
 * wrap the parameters in an ImageOp record, hand it to the executor with an input image, and
 * unwrap the result with bands_ok or error_of. Tiny images are compared with literal bytes, which
 * fix the channel order and the treatment of each storage. Images of 600 × 450 are compared pixel
 * by pixel with an interleave computed in the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/bands.hpp"
#include "compute/pool_cpu/ops/pixel_writes.hpp"
#include "ops/convert/color_space.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;
using image::ImageMode;
using image::PixelMode;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the result by value so that the image can be moved out of it. A refusal becomes an
// exception with the error's text, which fails the calling test.
DynamicImage bands_ok(ExecutorResult r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// An unexpected success gives "no error", which matches none of the expected messages, so the
// comparison fails instead of reading an error that is not there.
std::string error_of(ExecutorResult r) { return r ? std::string("no error") : r.error().message(); }

image::CoreImage native(DynamicImage pixels) { return *shared_native(std::move(pixels)); }

ImageOp merge(ImageMode target, std::string mode, std::vector<image::CoreImage> bands) {
  // The bands move into a shared vector that the record keeps, so the record does not depend on
  // the caller's images. Callers that need an image again pass a clone.
  return ImageOp(ImageOp::Merge{target, std::make_shared<const std::vector<image::CoreImage>>(std::move(bands)),
                                std::move(mode)});
}

// A merge of grey bands holding `values`, one pixel each; the record's first
// band is the executor's input.
DynamicImage merge_pixels(ImageMode target, std::string mode, const Bytes& values) {
  std::vector<image::CoreImage> bands;
  for (std::uint8_t v : values) bands.push_back(native(bytes_image(1, 1, 1, {v})));
  // The first value is used twice, as the executor's input and as the record's first band, so
  // `values` must not be empty.
  return bands_ok(op_effects_merge(bytes_image(1, 1, 1, {values[0]}), merge(target, std::move(mode), std::move(bands)),
                             std::nullopt));
}

ImageOp extract(std::uint8_t band) { return ImageOp(ImageOp::ExtractBand{band}); }
ImageOp put_alpha(std::uint8_t a, PixelMode m) { return ImageOp(ImageOp::PutAlpha{a, m}); }
ImageOp put_alpha_data(DynamicImage band, PixelMode m) {
  return ImageOp(ImageOp::PutAlphaData{m, std::make_shared<const DynamicImage>(std::move(band))});
}

}  // namespace

TEST(Merge, TargetsAndLab) {
  // The target is RGB here and on the next line, so the mode's name alone makes the difference.
  // Under "LAB" the second and third band are shifted by 128 modulo 256: 0 becomes 128, and 255
  // becomes 383 - 256 = 127. The first band stays 10.
  EXPECT_EQ(bytes_of(merge_pixels(ImageMode::RGB, "LAB", {10, 0, 255})), (Bytes{10, 128, 127}));
  EXPECT_EQ(bytes_of(merge_pixels(ImageMode::RGB, "RGB", {10, 0, 255})), (Bytes{10, 0, 255}));
  // The four samples are stored unconverted in RGBA storage, with the fourth one in the alpha
  // position.
  const DynamicImage cmyk = merge_pixels(ImageMode::CMYK, "CMYK", {1, 2, 3, 4});
  EXPECT_EQ(cmyk.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(cmyk), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(merge_pixels(ImageMode::LA, "PA", {7, 9}).tag(), DynamicTag::ImageLumaA8);
  const DynamicImage p = merge_pixels(ImageMode::P, "P", {7});
  EXPECT_EQ(p.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(p), Bytes{7});
  // "I" and "F" return the first band as it is, whatever the others hold.
  const DynamicImage first = patterned(DynamicTag::ImageRgba8, 3, 2, 1);
  // The second band is 1 × 1 and 16-bit beside a first band of 3 × 2, so the size check tested in
  // Refusals does not apply to this target.
  EXPECT_EQ(bands_ok(op_effects_merge(first, merge(ImageMode::I, "I", {native(first.clone()), native(zeroed(DynamicTag::ImageLuma16, 1, 1))}),
                                std::nullopt)),
            first);
}

// Bands of 16-bit and palette storage become grey planes; large images run
// in parallel and give the per-pixel interleave.
TEST(Merge, PlanesFromAnyStorage) {
  const std::uint32_t w = 600, h = 450;
  const DynamicImage r = patterned(DynamicTag::ImageLuma8, w, h, 1);
  const DynamicImage g = patterned(DynamicTag::ImageLuma8, w, h, 2);
  const DynamicImage b = patterned(DynamicTag::ImageLuma16, w, h, 3);
  const DynamicImage a = patterned(DynamicTag::ImageLumaA8, w, h, 4);
  const DynamicImage out = bands_ok(op_effects_merge(
      r, merge(ImageMode::RGBA, "RGBA", {native(r.clone()), native(g.clone()), native(b.clone()), native(a.clone())}),
      std::nullopt));
  // Each expected plane is one byte per pixel except `q`, which keeps the grey and alpha pairs of
  // `a`. That is why it is read at 2 * i below: the merge takes the grey sample of such a band and
  // drops its alpha.
  const Bytes x = bytes_of(r), y = bytes_of(g), z = bytes_of(DynamicImage(b.to_luma8())), q = bytes_of(a);
  const Bytes o = bytes_of(out);
  // Widening `w` before the multiplication keeps the product out of 32-bit arithmetic.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    ASSERT_EQ(o[4 * i], x[i]);
    ASSERT_EQ(o[4 * i + 1], y[i]);
    ASSERT_EQ(o[4 * i + 2], z[i]);
    ASSERT_EQ(o[4 * i + 3], q[2 * i]);
  }
  // The three-grey-band shortcut gives the same bytes as the general road.
  const DynamicImage rgb = bands_ok(op_effects_merge(
      r, merge(ImageMode::RGB, "RGB", {native(r.clone()), native(g.clone()), native(r.clone())}), std::nullopt));
  const DynamicImage ycc = bands_ok(op_effects_merge(
      r, merge(ImageMode::YCbCr, "YCbCr", {native(r.clone()), native(g.clone()), native(r.clone())}), std::nullopt));
  // Equal results also show that a YCbCr merge stores the samples as given, without a colour
  // conversion.
  EXPECT_EQ(rgb, ycc);
  // A palette band is read as the grey of its colours.
  image::CoreImage::Indexed ix;
  // The only index is 0 and palette entry 0 is white, so the band must contribute 255. A merge
  // that used the raw index would give 0.
  ix.indices = raster::L8Buffer::zeroed(1, 1);
  ix.palette = {255, 255, 255};
  ix.cache = std::make_shared<MaterializedCache>();
  const DynamicImage la =
      bands_ok(op_effects_merge(bytes_image(1, 1, 1, {5}), merge(ImageMode::LA, "LA", {native(bytes_image(1, 1, 1, {5})), image::CoreImage(std::move(ix))}),
                          std::nullopt));
  EXPECT_EQ(bytes_of(la), (Bytes{5, 255}));
}

// The image layer sends exactly the target's bands of the first band's size;
// anything else is refused, never read past.
TEST(Merge, Refusals) {
  const DynamicImage one = bytes_image(1, 2, 2, Bytes(4, 1));
  // RGB needs three bands and the record holds one.
  EXPECT_EQ(error_of(op_effects_merge(one, merge(ImageMode::RGB, "RGB", {native(one.clone())}), std::nullopt)),
            "wrong number of bands");
  // The count is right for LA, but the second band is 1 × 2 beside a first band of 2 × 2.
  EXPECT_EQ(error_of(op_effects_merge(
                one, merge(ImageMode::LA, "LA", {native(one.clone()), native(bytes_image(1, 1, 2, Bytes(2, 1)))}),
                std::nullopt)),
            "images do not match");
  EXPECT_EQ(error_of(op_effects_merge(one, merge(static_cast<ImageMode>(11), "XYZ", {native(one.clone())}), std::nullopt)),
            "Unsupported merge mode");
  EXPECT_EQ(error_of(op_effects_merge(one, extract(0), std::nullopt)), "expected Merge op");
}

TEST(ExtractBand, BandsByStorage) {
  struct Case {
    DynamicImage image;
    std::uint8_t band;
    Bytes expected;
  };
  std::vector<Case> cases;
  // Band numbers follow RGBA positions whatever the storage: a grey image answers band 2 with its
  // grey samples and band 3, the alpha, with 255.
  cases.push_back({bytes_image(1, 2, 1, {3, 4}), 2, {3, 4}});
  cases.push_back({bytes_image(1, 2, 1, {3, 4}), 3, {255, 255}});
  cases.push_back({bytes_image(2, 2, 1, {3, 9, 4, 8}), 0, {3, 4}});
  // Two-channel storage has no third byte, so band 2 gives the alpha samples. Band 1 gives them
  // too, as LargeImagesGiveEveryBand checks.
  cases.push_back({bytes_image(2, 2, 1, {3, 9, 4, 8}), 2, {9, 8}});
  cases.push_back({bytes_image(3, 1, 1, {1, 2, 3}), 1, {2}});
  cases.push_back({bytes_image(3, 1, 1, {1, 2, 3}), 3, {255}});
  // A number past the last band gives the last band, here the alpha value 4.
  cases.push_back({bytes_image(4, 1, 1, {1, 2, 3, 4}), 5, {4}});
  // The buffer starts uninitialised, so both samples must be written before it is used.
  raster::L16Buffer g16 = raster::L16Buffer::uninit(2, 1);
  g16.samples_mut()[0] = 100;
  g16.samples_mut()[1] = 1000;
  // 16-bit samples are clamped to 8 bits, not scaled: 100 stays 100 and 1000 becomes 255. The
  // buffer is cloned here because the next case moves it away.
  cases.push_back({DynamicImage(g16.clone()), 0, {100, 255}});
  cases.push_back({DynamicImage(std::move(g16)), 3, {255, 255}});
  for (const Case& c : cases) {
    const DynamicImage out = bands_ok(op_effects_extract_band(c.image, extract(c.band), std::nullopt));
    EXPECT_EQ(out.tag(), DynamicTag::ImageLuma8);
    // The casts make the stream print numbers; a std::uint8_t would come out as a character.
    EXPECT_EQ(bytes_of(out), c.expected) << "band " << int(c.band) << " of variant " << int(c.image.tag());
  }
  // An image without pixels is no error, and its 0 × 3 size is kept.
  const DynamicImage empty = bands_ok(op_effects_extract_band(zeroed(DynamicTag::ImageRgb8, 0, 3), extract(0), std::nullopt));
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_EQ(empty.height(), 3u);
}

TEST(ExtractBand, LargeImagesGiveEveryBand) {
  for (DynamicTag tag : {DynamicTag::ImageLumaA8, DynamicTag::ImageRgb8, DynamicTag::ImageRgba8}) {
    const DynamicImage in = patterned(tag, 600, 450, 5);
    const Bytes all = bytes_of(in);
    const std::size_t c = in.channels();
    for (std::uint8_t b = 0; b < c; ++b) {
      const Bytes out = bytes_of(bands_ok(op_effects_extract_band(in, extract(b), std::nullopt)));
      // Checked before the loop, because the loop's indexes into `all` rely on this size.
      ASSERT_EQ(out.size(), all.size() / c);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], all[i * c + b]) << int(b);
    }
  }
}

TEST(PutAlpha, ByModeAndStorage) {
  EXPECT_EQ(bytes_of(bands_ok(op_effects_put_alpha(bytes_image(1, 1, 1, {9}), put_alpha(7, PixelMode::L), std::nullopt))),
            (Bytes{9, 7}));
  // The alpha already there, 1, is replaced and not combined with the new one.
  EXPECT_EQ(bytes_of(bands_ok(op_effects_put_alpha(bytes_image(2, 1, 1, {9, 1}), put_alpha(7, PixelMode::LA), std::nullopt))),
            (Bytes{9, 7}));
  const DynamicImage rgba = bands_ok(op_effects_put_alpha(bytes_image(3, 1, 1, {1, 2, 3}), put_alpha(7, PixelMode::RGB), std::nullopt));
  EXPECT_EQ(rgba.tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(rgba), (Bytes{1, 2, 3, 7}));
  // A "P" image whose indices arrive in grey storage keeps its indices.
  const DynamicImage pa = bands_ok(op_effects_put_alpha(bytes_image(1, 1, 1, {42}), put_alpha(0, PixelMode::P), std::nullopt));
  EXPECT_EQ(pa.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(bytes_of(pa), (Bytes{42, 0}));
  // CMYK takes the colours of its RGB conversion.
  const DynamicImage cmyk_in = bytes_image(4, 1, 1, {10, 200, 30, 40});
  // The expected colours come from the library's own conversion, so this case checks only that
  // put_alpha uses it. The fourth byte, 40 in the input, must not survive as alpha: its place
  // takes the 5.
  const Bytes rgb = bytes_of(ops::convert::cmyk_to_rgb(cmyk_in));
  EXPECT_EQ(bytes_of(bands_ok(op_effects_put_alpha(cmyk_in, put_alpha(5, PixelMode::CMYK), std::nullopt))),
            (Bytes{rgb[0], rgb[1], rgb[2], 5}));
  // Storage without 8-bit samples goes through RGBA.
  const DynamicImage wide = bands_ok(op_effects_put_alpha(zeroed(DynamicTag::ImageRgb16, 1, 1), put_alpha(5, PixelMode::RGB), std::nullopt));
  EXPECT_EQ(bytes_of(wide), (Bytes{0, 0, 0, 5}));
  for (DynamicTag tag : BYTE_TAGS) {
    const DynamicImage empty = bands_ok(op_effects_put_alpha(zeroed(tag, 0, 0), put_alpha(5, PixelMode::RGB), std::nullopt));
    EXPECT_EQ(empty.as_bytes().size(), 0u);
  }
}

TEST(PutAlphaData, MasksOfTheImageSizeAndOthers) {
  // The mask is matched by running pixel index, not by column and row. In the 3 × 1 mask below,
  // the third value, 7, therefore lands on pixel 2, the first of the second row.
  const DynamicImage rgb = bytes_image(3, 2, 2, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4});
  EXPECT_EQ(bytes_of(bands_ok(op_effects_put_alpha_data(rgb, put_alpha_data(bytes_image(1, 2, 2, {9, 8, 7, 6}), PixelMode::RGB),
                                                  std::nullopt))),
            (Bytes{1, 1, 1, 9, 2, 2, 2, 8, 3, 3, 3, 7, 4, 4, 4, 6}));
  // A mask of three pixels leaves the fourth pixel zero in every byte.
  EXPECT_EQ(bytes_of(bands_ok(op_effects_put_alpha_data(rgb, put_alpha_data(bytes_image(1, 3, 1, {9, 8, 7}), PixelMode::RGB),
                                                  std::nullopt))),
            (Bytes{1, 1, 1, 9, 2, 2, 2, 8, 3, 3, 3, 7, 0, 0, 0, 0}));
  const DynamicImage la = bands_ok(op_effects_put_alpha_data(bytes_image(2, 1, 1, {5, 6}),
                                                       put_alpha_data(bytes_image(1, 1, 1, {200}), PixelMode::LA),
                                                       std::nullopt));
  EXPECT_EQ(bytes_of(la), (Bytes{5, 200}));
  const DynamicImage big = patterned(DynamicTag::ImageRgba8, 600, 450, 1);
  const DynamicImage mask = patterned(DynamicTag::ImageLuma8, 600, 450, 2);
  // The record takes ownership of its mask, so a clone goes in and the original stays for the
  // comparison.
  const Bytes o = bytes_of(bands_ok(op_effects_put_alpha_data(big, put_alpha_data(mask.clone(), PixelMode::RGBA), std::nullopt)));
  const Bytes x = bytes_of(big), m = bytes_of(mask);
  for (std::size_t i = 0; i < m.size(); ++i) {
    // The colour byte next to the alpha must come through unchanged while the alpha is replaced.
    ASSERT_EQ(o[4 * i + 2], x[4 * i + 2]);
    ASSERT_EQ(o[4 * i + 3], m[i]);
  }
}

TEST(PixelWrites, PutPixelPerStorage) {
  // The colour is packed with red in the lowest byte and alpha in the highest.
  const std::uint32_t v = 10u | (20u << 8) | (30u << 16) | (40u << 24);
  // Pixel 1 of a four-channel row starts at byte 4, so the first pixel stays zero.
  EXPECT_EQ(bytes_of(put_pixel(bytes_image(4, 2, 1, Bytes(8, 0)), 1, 0, v).value()), (Bytes{0, 0, 0, 0, 10, 20, 30, 40}));
  EXPECT_EQ(bytes_of(put_pixel(bytes_image(3, 1, 1, Bytes(3, 0)), 0, 0, v).value()), (Bytes{10, 20, 30}));
  // Grey with alpha takes the red byte, 10, and the alpha byte, 40; green and blue are dropped.
  EXPECT_EQ(bytes_of(put_pixel(bytes_image(2, 1, 1, Bytes(2, 0)), 0, 0, v).value()), (Bytes{10, 40}));
  EXPECT_EQ(bytes_of(put_pixel(bytes_image(1, 1, 2, Bytes(2, 0)), 0, 1, v).value()), (Bytes{0, 10}));
  // The number is 16 + 32 × 2^8 + 64 × 2^16 + 128 × 2^24. It exceeds the range of a signed 32-bit
  // integer, so the record has to carry it unsigned.
  EXPECT_EQ(bytes_of(bands_ok(cpu_put_pixel(bytes_image(4, 1, 1, Bytes(4, 0)), ImageOp(ImageOp::PutPixel{0, 0, 0, 2151686160u}),
                                      std::nullopt))),
            (Bytes{16, 32, 64, 128}));
  for (DynamicTag tag : {DynamicTag::ImageLuma16, DynamicTag::ImageRgba32F}) {
    // The position (5, 5) also lies outside the 1 × 1 image, so this shows that the storage is
    // refused before the coordinates are checked.
    auto r = put_pixel(zeroed(tag, 1, 1), 5, 5, v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::NotImplementedError);
    EXPECT_EQ(r.error().message(), "putpixel not supported for this image type");
  }
  // Valid columns are 0 and 1, so x = 2 is the first one outside.
  auto outside = put_pixel(bytes_image(1, 2, 2, Bytes(4, 0)), 2, 0, v);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), CoreError::Kind::IndexError);
}

TEST(PixelWrites, PutData) {
  auto put = [](const DynamicImage& image, PixelMode mode, Bytes data) {
    return bands_ok(op_effects_put_data(image, ImageOp(ImageOp::PutData{mode, PutDataBuffer::from_vector(std::move(data))}),
                                  std::nullopt));
  };
  const DynamicImage rgb = bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6});
  // Mode L on an RGB image gives a grey image of the same two pixels, filled from the data.
  const DynamicImage grey = put(rgb, PixelMode::L, {7, 8});
  EXPECT_EQ(grey.tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(grey), (Bytes{7, 8}));
  // Short data overwrites only the leading bytes and may end inside a pixel: five bytes are given,
  // and the sixth keeps its old value, 6.
  EXPECT_EQ(bytes_of(put(rgb, PixelMode::RGB, {9, 9, 9, 9, 9})), (Bytes{9, 9, 9, 9, 9, 6}));
  EXPECT_EQ(bytes_of(put(rgb, PixelMode::RGB, {})), bytes_of(rgb));
  EXPECT_EQ(bytes_of(put(rgb, PixelMode::RGB, Bytes(10, 1))), Bytes(6, 1));  // extra data ignored
  // The grey image is first expanded to 50, 50, 50, 255, 60, 60, 60, 255, and only then do the two
  // data bytes replace the first two. That order is why the rest still holds the old picture.
  const DynamicImage rgba = put(bytes_image(1, 2, 1, {50, 60}), PixelMode::RGBA, {1, 2});
  EXPECT_EQ(bytes_of(rgba), (Bytes{1, 2, 50, 255, 60, 60, 60, 255}));
}
