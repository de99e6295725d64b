#include "ops/array.hpp"

#include <gtest/gtest.h>

namespace mavrel::ops::array {
namespace {

using image::Bytes;
using image::CoreImage;

Bytes stored(const CoreImage& img) {
  const auto px = img.pixels();
  return Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end());
}

TEST(FromRawBytes, ModesStorageAndNames) {
  struct Case {
    const char* mode;
    std::uint32_t bytes_per_pixel;
    raster::DynamicTag tag;
    bool keeps_name;
  };
  using T = raster::DynamicTag;
  const Case cases[] = {
      {"L", 1, T::ImageLuma8, false},   {"LA", 2, T::ImageLumaA8, false}, {"La", 2, T::ImageLumaA8, true},
      {"PA", 2, T::ImageLumaA8, true},  {"RGB", 3, T::ImageRgb8, false},  {"LAB", 3, T::ImageRgb8, true},
      {"HSV", 3, T::ImageRgb8, true},   {"YCbCr", 3, T::ImageRgb8, true}, {"RGBA", 4, T::ImageRgba8, false},
      {"RGBa", 4, T::ImageRgba8, true}, {"RGBX", 4, T::ImageRgba8, true}, {"CMYK", 4, T::ImageRgba8, true},
      {"I", 4, T::ImageRgba8, true},    {"F", 4, T::ImageRgba8, true},    {"I;16", 2, T::ImageLuma16, true},
      {"I;16L", 2, T::ImageLuma16, true}, {"I;16N", 2, T::ImageLuma16, true}, {"I;16B", 2, T::ImageLuma16, true},
  };
  for (const Case& c : cases) {
    Bytes data(2 * 2 * c.bytes_per_pixel + 1);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    auto img = from_raw_bytes(c.mode, 2, 2, std::span<const std::uint8_t>(data));
    ASSERT_TRUE(img.has_value()) << c.mode << ": " << img.error().text();
    const auto* n = img->get_if<CoreImage::Native>();
    ASSERT_NE(n, nullptr) << c.mode;
    EXPECT_EQ(n->pixels->tag(), c.tag) << c.mode;
    EXPECT_EQ(n->mode.has_value(), c.keeps_name) << c.mode;
    EXPECT_EQ(*image::image_mode_name(*img), c.mode);
    EXPECT_EQ(n->layout, image::layout_of(c.tag));
    EXPECT_FALSE(n->palette || n->exif || n->info || n->format);
    if (c.tag != T::ImageLuma16) {
      data.pop_back();  // the byte past the image is ignored
      EXPECT_EQ(stored(*img), data) << c.mode;
    }
  }
}

TEST(FromRawBytes, SixteenBitByteOrder) {
  const Bytes data{0x01, 0x02};
  auto big = from_raw_bytes("I;16B", 1, 1, std::span<const std::uint8_t>(data));
  EXPECT_EQ((*big->pixels())->get_if<raster::L16Buffer>()->samples()[0], 258);
  auto little = from_raw_bytes("I;16", 1, 1, Bytes(data));
  EXPECT_EQ((*little->pixels())->get_if<raster::L16Buffer>()->samples()[0], 513);
}

TEST(FromRawBytes, BilevelRowsExpand) {
  auto img = from_raw_bytes("1", 10, 2, Bytes{0x80, 0x40, 0xFF, 0xC0});
  ASSERT_TRUE(img.has_value());
  Bytes expected(20, 0);
  expected[0] = 255;
  expected[9] = 255;
  for (std::size_t i = 10; i < 20; ++i) expected[i] = 255;
  EXPECT_EQ(stored(*img), expected);
  EXPECT_EQ(*image::image_mode_name(*img), "1");
}

TEST(FromRawBytes, PaletteModeIsIndexedWithAnEmptyPalette) {
  auto img = from_raw_bytes("P", 2, 2, Bytes{0, 1, 2, 3});
  const auto* ix = img->get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  EXPECT_TRUE(ix->palette.empty());
  EXPECT_TRUE(ix->palette_alpha.empty());
  EXPECT_NE(ix->cache, nullptr);
  EXPECT_EQ(ix->indices.samples()[3], 3);
}

TEST(FromRawBytes, OrderOfChecks) {
  auto unknown = from_raw_bytes("XYZ", 0, 0, Bytes{});
  EXPECT_EQ(unknown.error().message(), "unrecognized image mode");
  auto empty = from_raw_bytes("L", 0, 5, Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size()->height, 5u);
  auto empty16 = from_raw_bytes("I;16B", 3, 0, Bytes{});
  EXPECT_EQ(*image::image_mode_name(*empty16), "I;16B");
  auto emptyp = from_raw_bytes("P", 0, 0, Bytes{});
  EXPECT_TRUE(emptyp->get_if<CoreImage::Indexed>()->palette.empty());

  EXPECT_EQ(from_raw_bytes("RGB", 2, 2, Bytes(11)).error().message(), "not enough image data");
  EXPECT_TRUE(from_raw_bytes("RGB", 2, 2, Bytes(13)).has_value());
  EXPECT_EQ(from_raw_bytes("1", 9, 2, Bytes(3)).error().message(), "not enough image data");

  // Beyond the pixel limit: the data check comes first, then the limit.
  EXPECT_EQ(from_raw_bytes("L", 65536, 8193, Bytes(16)).error().message(), "not enough image data");
  const Bytes big(std::size_t{8192} * 4097);  // bilevel rows keep the data small
  const auto over = from_raw_bytes("1", 65536, 4097, std::span<const std::uint8_t>(big));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(over.error().message(), raster::pixel_limit_message(std::uint64_t{65536} * 4097));
}

}  // namespace
}  // namespace mavrel::ops::array
