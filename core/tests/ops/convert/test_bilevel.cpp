/*
 * Checks the conversion of images to two-level black and white, with and without error diffusion.
 * A source record is built from literal bytes and goes to the converter together with its mode
 * name; one helper then checks the form of the resulting record before handing back its bytes.
 * Dithered bytes are compared with a plain Floyd–Steinberg kept here as the reference. Grey 128
 * needs care throughout: the threshold makes it white (≥ 128), while diffusion makes it black (>
 * 128).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/materialized.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/bilevel.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace {

using namespace mavrel::ops::convert;
using convert_test::bytes_image;
using convert_test::bytes_of;
using convert_test::indexed;
using convert_test::native;
using convert_test::patterned;
using convert_test::scalar_image;
using mavrel::CoreError;
using mavrel::image::Bytes;
using mavrel::image::CoreImage;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;



// Repeats one pixel w × h times, so `pixel` must hold exactly `channels` bytes. The count is
// widened to size_t before multiplying so that it does not wrap at 32 bits.
DynamicImage uniform(std::size_t channels, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixel) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) b.insert(b.end(), pixel.begin(), pixel.end());
  return bytes_image(channels, w, h, std::move(b));
}

// The bytes of a successful conversion, after checking the record it comes in.
std::vector<std::uint8_t> bilevel_bytes(const CoreImage& source, std::string_view mode, bool dither) {
  auto result = convert_to_bilevel(source, mode, dither);
  // ASSERT_* needs a function that returns void, so a failure is recorded by hand. The empty
  // vector returned then also fails the caller's comparison, as the expected bytes of the callers
  // are not empty.
  if (!result) {
    ADD_FAILURE() << mode << ": " << result.error().text();
    return {};
  }
  const auto* n = result->get_if<CoreImage::Native>();
  if (n == nullptr) {
    ADD_FAILURE() << mode << ": not a native record";
    return {};
  }
  // The pixels are ordinary 8-bit grey, so the mode name is what tells a bilevel record from an
  // "L" one.
  EXPECT_EQ(n->mode, std::optional<std::string>("1"));
  EXPECT_FALSE(n->palette || n->palette_alpha || n->exif || n->info || n->format);
  EXPECT_EQ(n->pixels->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(n->layout, mavrel::image::PixelLayout::L8);
  return bytes_of(*n->pixels);
}

// Floyd–Steinberg written the plain way: every pixel adds its 7, 3, 5 and 1
// sixteenths of error to an accumulator per pixel; the value read is the
// accumulated sum divided by 16 toward zero.
std::vector<std::uint8_t> reference_diffusion(const std::vector<int>& lum, std::uint32_t w, std::uint32_t h) {
  // Holds the error in whole sixteenths and divides only on reading, so each pixel is rounded once
  // and not once per neighbour.
  std::vector<long> acc(lum.size(), 0);
  std::vector<std::uint8_t> out(lum.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      // Integer division truncates toward zero: an accumulated −17 gives −1, where an arithmetic
      // shift by 4 would give −2.
      const long v = lum[i] + acc[i] / 16;
      const long level = v > 128 ? 255 : 0;
      // The value is clamped before the error is taken, so a sum pushed outside 0..255 does not
      // carry its excess on. The error therefore stays within −126..128.
      const long err = std::clamp(v, 0L, 255L) - level;
      out[i] = static_cast<std::uint8_t>(level);
      // Shares that would land outside the image are dropped, not handed to other neighbours.
      // Without the x checks they would wrap into the adjacent row of the flat array.
      if (x + 1 < w) acc[i + 1] += 7 * err;
      if (y + 1 < h) {
        if (x > 0) acc[i + w - 1] += 3 * err;
        acc[i + w] += 5 * err;
        if (x + 1 < w) acc[i + w + 1] += err;
      }
    }
  }
  return out;
}

TEST(Bilevel, UniformGrey128) {
  // Undithered, all 15 pixels turn white because the threshold includes 128.
  const CoreImage grey = native(uniform(1, 5, 3, {128}));
  EXPECT_EQ(bilevel_bytes(grey, "L", false), std::vector<std::uint8_t>(15, 255));
  const auto dithered = bilevel_bytes(grey, "L", true);
  ASSERT_EQ(dithered.size(), 15u);
  // 128 is not above 128; its error 128 then pushes the next pixel to
  // 128 + 7 × 128 / 16 = 184.
  EXPECT_EQ(dithered[0], 0);
  EXPECT_EQ(dithered[1], 255);
  EXPECT_EQ(dithered, reference_diffusion(std::vector<int>(15, 128), 5, 3));
}

// Both extremes are fixed points: 0 maps to 0 and 255 to 255 with no error left to spread, so
// dithering has to agree with the threshold. The integer grey weights add up to 65536, which keeps
// white at exactly 255.
TEST(Bilevel, BlackAndWhiteStayWithAndWithoutDither) {
  struct Case {
    const char* mode;
    std::size_t channels;
    std::uint8_t v;
  };
  const Case cases[] = {{"L", 1, 0}, {"L", 1, 255}, {"RGB", 3, 0}, {"RGB", 3, 255}, {"RGBA", 4, 0},
                        {"RGBA", 4, 255}, {"LA", 2, 0}, {"LA", 2, 255}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> px(c.channels, c.v);
    if (c.channels == 2 || c.channels == 4) px.back() = 77;  // alpha plays no part
    // The record carries no mode name here; the converter gets the mode as its separate argument.
    const CoreImage image = native(uniform(c.channels, 6, 4, px), std::nullopt);
    for (bool dither : {false, true}) {
      EXPECT_EQ(bilevel_bytes(image, c.mode, dither), std::vector<std::uint8_t>(24, c.v))
          << c.mode << " " << int(c.v) << " dither " << dither;
    }
  }
}

// Where both columns are 255 the grey is above 128, where both are 0 it is below, and a 255/0 pair
// pins it at exactly 128. For (188, 124, 0) the weighted integer sum is 8,454,140, four short of
// 129 × 65,536, hence 128.
TEST(Bilevel, GreySourceOfEachStorageMode) {
  // One pixel, so that the dithered result is the value compared with 128.
  // (188, 124, 0) has the decimal grey 129 but the integer grey 128 (weights
  // over 65536, no rounding): plain RGB dithers on the decimal grey, the
  // four-byte modes on the integer one; the threshold always uses the
  // integer grey (128 ≥ 128).
  struct Case {
    const char* mode;
    // A lambda without captures converts to this pointer, so a case can run several statements to
    // build its image, as the 16-bit one does.
    DynamicImage (*pixels)();
    std::uint8_t plain;
    std::uint8_t dithered;
  };
  const Case cases[] = {
      {"RGB", [] { return bytes_image(3, 1, 1, {188, 124, 0}); }, 255, 255},
      {"LAB", [] { return bytes_image(3, 1, 1, {188, 124, 0}); }, 255, 255},
      {"RGBA", [] { return bytes_image(4, 1, 1, {188, 124, 0, 255}); }, 255, 0},
      {"RGBX", [] { return bytes_image(4, 1, 1, {188, 124, 0, 0}); }, 255, 0},
      {"RGB", [] { return bytes_image(3, 1, 1, {1, 1, 1}); }, 0, 0},
      // Expansion modes: the RGB of their stored bytes, then the integer grey.
      {"F", [] { return scalar_image<float>({200.5f}); }, 255, 255},
      {"F", [] { return scalar_image<float>({128.9f}); }, 255, 0},
      {"I", [] { return scalar_image<std::int32_t>({-7}); }, 0, 0},
      {"I", [] { return scalar_image<std::int32_t>({1000}); }, 255, 255},
      {"HSV", [] { return bytes_image(3, 1, 1, {0, 0, 200}); }, 255, 255},
      {"YCbCr", [] { return bytes_image(3, 1, 1, {200, 128, 128}); }, 255, 255},
      {"YCbCr", [] { return bytes_image(3, 1, 1, {100, 128, 128}); }, 0, 0},
      // CMYK (0, 0, 0, 127) is grey 128: 255 by the threshold, 0 dithered.
      {"CMYK", [] { return bytes_image(4, 1, 1, {0, 0, 0, 127}); }, 255, 0},
      {"CMYK", [] { return bytes_image(4, 1, 1, {0, 0, 0, 128}); }, 0, 0},
      {"I;16",
       [] {
         auto b = mavrel::raster::L16Buffer::zeroed(1, 1);
         b.samples_mut()[0] = 300;  // above 255: white
         return DynamicImage(std::move(b));
       },
       255, 255},
  };
  for (const Case& c : cases) {
    const CoreImage image = native(c.pixels(), std::string(c.mode));
    EXPECT_EQ(bilevel_bytes(image, c.mode, false), std::vector<std::uint8_t>{c.plain}) << c.mode;
    EXPECT_EQ(bilevel_bytes(image, c.mode, true), std::vector<std::uint8_t>{c.dithered}) << c.mode;
  }
}

// Compares whole images with the reference, so the spread across rows and at the borders is
// covered, which the one-pixel cases cannot do.
TEST(Bilevel, DiffusionMatchesThePlainFormulation) {
  constexpr std::uint32_t W = 37, H = 23;
  struct Case {
    const char* mode;
    DynamicTag tag;
  };
  for (const Case& c : {Case{"L", DynamicTag::ImageLuma8}, Case{"RGB", DynamicTag::ImageRgb8},
                        Case{"RGBA", DynamicTag::ImageRgba8}, Case{"CMYK", DynamicTag::ImageRgba8}}) {
    DynamicImage pixels = patterned(c.tag, W, H, 7);
    // A view into `pixels`; it is read only before `pixels` is moved into the record below.
    const auto b = pixels.as_bytes();
    const std::string_view mode = c.mode;
    std::vector<int> lum(std::size_t{W} * H);
    if (mode == "CMYK") {
      // The decimal grey of the CMYK converter, taken from it as it is.
      auto grey = cmyk_to_luma(pixels);
      ASSERT_TRUE(grey);
      for (std::size_t i = 0; i < lum.size(); ++i) lum[i] = grey->samples()[i];
    }
    // The mode test in the loop condition skips the loop for CMYK, whose greys are already filled
    // in.
    for (std::size_t i = 0; i < lum.size() && mode != "CMYK"; ++i) {
      if (mode == "L") {
        lum[i] = b[i];
      } else if (mode == "RGB") {
        // Decimal weights over 1000, cut off by the integer division. The largest sum is 255 ×
        // 1000, well inside int.
        lum[i] = (299 * b[3 * i] + 587 * b[3 * i + 1] + 114 * b[3 * i + 2]) / 1000;
      } else {
        // Integer weights over 65536, cut off by the shift. The fourth byte of the pixel is not
        // read.
        lum[i] = (19595 * b[4 * i] + 38470 * b[4 * i + 1] + 7471 * b[4 * i + 2]) >> 16;
      }
    }
    const CoreImage image = native(std::move(pixels), std::string(c.mode));
    EXPECT_EQ(bilevel_bytes(image, c.mode, true), reference_diffusion(lum, W, H)) << c.mode;
    // Without dithering RGB uses the integer grey, not the decimal one.
    std::vector<std::uint8_t> plain(lum.size());
    // For RGB `lum` holds the decimal grey, which can differ from the thresholded integer grey by
    // one, so the comparison would be wrong for it.
    if (mode != "RGB") {
      for (std::size_t i = 0; i < lum.size(); ++i) plain[i] = lum[i] >= 128 ? 255 : 0;
      EXPECT_EQ(bilevel_bytes(image, c.mode, false), plain) << c.mode;
    }
  }
}

TEST(Bilevel, PaletteSourcesOnlyThreshold) {
  // Palette greys 100 and 128 in a checkerboard: the threshold gives 0 and
  // 255; diffusion would have changed some of them.
  constexpr std::uint32_t W = 8, H = 4;
  std::vector<std::uint8_t> idx(W * H);
  std::vector<std::uint8_t> expected(W * H);
  for (std::size_t i = 0; i < idx.size(); ++i) {
    // Adding the row number shifts each row by one: pixel 0 gets index 0, and pixel 8, the first
    // of row 1, gets (8 + 1) % 2 = 1.
    idx[i] = static_cast<std::uint8_t>((i + i / W) % 2);
    expected[i] = idx[i] == 1 ? 255 : 0;
  }
  const Bytes palette{100, 100, 100, 128, 128, 128};
  ASSERT_NE(expected, reference_diffusion(std::vector<int>(idx.begin(), idx.end()), W, H));
  const CoreImage p = indexed(W, H, idx, palette);
  // The dither flag must make no difference when the colours come from a palette.
  for (bool dither : {false, true}) EXPECT_EQ(bilevel_bytes(p, "P", dither), expected) << dither;

  std::vector<std::uint8_t> la;
  // A "PA" pixel is an index followed by its own alpha byte.
  for (std::uint8_t i : idx) la.insert(la.end(), {i, 255});
  CoreImage pa = native(bytes_image(2, W, H, la), std::string("PA"));
  pa.get_if<CoreImage::Native>()->palette = palette;
  for (bool dither : {false, true}) EXPECT_EQ(bilevel_bytes(pa, "PA", dither), expected) << dither;
}

// Covers zero width and zero height apart. The CMYK grey helpers refuse a zero dimension with an
// error, so the CMYK case also pins that the error does not surface through this conversion.
TEST(Bilevel, EmptyImagesGiveEmptyBilevelImages) {
  for (const char* mode : {"L", "RGB", "CMYK", "RGBA"}) {
    const std::size_t channels = std::string_view(mode) == "L" ? 1 : (std::string_view(mode) == "RGB" ? 3 : 4);
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 3}, {4, 0}}) {
      const CoreImage image = native(bytes_image(channels, w, h, {}), std::string(mode));
      for (bool dither : {false, true}) {
        auto result = convert_to_bilevel(image, mode, dither);
        ASSERT_TRUE(result) << mode << ": " << result.error().text();
        const auto& px = *result->get_if<CoreImage::Native>()->pixels;
        // The side that is not zero has to survive although there are no pixels.
        EXPECT_EQ(px.width(), w);
        EXPECT_EQ(px.height(), h);
        EXPECT_EQ(px.as_bytes().size(), 0u);
      }
    }
  }
}

// "F" needs four bytes per pixel and this storage has one. The failure must come back as an error
// with its kind and text unchanged.
TEST(Bilevel, ScalarStorageErrorsArePassedUp) {
  const CoreImage bad = native(bytes_image(1, 2, 2, {1, 2, 3, 4}), std::string("F"));
  auto result = convert_to_bilevel(bad, "F", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(result.error().message(), "F image has invalid scalar storage");
}

}  // namespace
