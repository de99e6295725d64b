/*
 * Checks how raw bytes and described arrays become images. One group feeds bytes with a mode name
 * and looks at the storage type, the remembered name and the order in which bad input is refused.
 * The other follows the two-step array path: a shape and type string are parsed into a
 * description, which then tells the image builder how to read the data. Both steps validate on
 * their own, and byte order, sign handling and reuse of an owned block are pinned by small literal
 * inputs.
 */
#include "ops/array.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::ops::array {
namespace {

using image::Bytes;
using image::CoreImage;

// Copies the storage bytes as they lie in memory, so multi-byte samples appear in host order. The
// pixels are dereferenced without a check, so the image must have been built successfully.
Bytes stored(const CoreImage& img) {
  const auto px = img.pixels();
  return Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end());
}

TEST(FromRawBytes, ModesStorageAndNames) {
  struct Case {
    const char* mode;
    std::uint32_t bytes_per_pixel;
    raster::DynamicTag tag;
    // True when the storage type alone does not determine the mode, so the name has to be kept
    // beside the pixels. Four-byte storage means "RGBA" by default; "CMYK" or "F" in the same
    // storage would otherwise be lost.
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
    // One byte more than a 2 × 2 image needs, to show that surplus data is accepted.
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
    // 16-bit samples are left out because "I;16B" input is reordered into host order, so its
    // stored bytes differ from the input.
    if (c.tag != T::ImageLuma16) {
      data.pop_back();  // the byte past the image is ignored
      EXPECT_EQ(stored(*img), data) << c.mode;
    }
  }
}

TEST(FromRawBytes, SixteenBitByteOrder) {
  const Bytes data{0x01, 0x02};
  // The same two bytes read as 0x0102 = 258 in big-endian order and as 0x0201 = 513 in
  // little-endian order. The two calls also cover both ways of passing data, a borrowed span and
  // an owned block.
  auto big = from_raw_bytes("I;16B", 1, 1, std::span<const std::uint8_t>(data));
  EXPECT_EQ((*big->pixels())->get_if<raster::L16Buffer>()->samples()[0], 258);
  auto little = from_raw_bytes("I;16", 1, 1, Bytes(data));
  EXPECT_EQ((*little->pixels())->get_if<raster::L16Buffer>()->samples()[0], 513);
}

TEST(FromRawBytes, BilevelRowsExpand) {
  // Ten pixels take two bytes per row, highest bit first, and each row starts on a new byte. The
  // first row's 0x80 sets pixel 0, and the 0x40 in its second byte sets pixel 9. The six low bits
  // of that byte are padding.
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
  // The mode name is checked even when the size needs no data at all.
  auto unknown = from_raw_bytes("XYZ", 0, 0, Bytes{});
  EXPECT_EQ(unknown.error().message(), "unrecognized image mode");
  // An empty image keeps its non-zero side, and the 16-bit case below also keeps its mode name.
  auto empty = from_raw_bytes("L", 0, 5, Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size()->height, 5u);
  auto empty16 = from_raw_bytes("I;16B", 3, 0, Bytes{});
  EXPECT_EQ(*image::image_mode_name(*empty16), "I;16B");
  auto emptyp = from_raw_bytes("P", 0, 0, Bytes{});
  EXPECT_TRUE(emptyp->get_if<CoreImage::Indexed>()->palette.empty());

  EXPECT_EQ(from_raw_bytes("RGB", 2, 2, Bytes(11)).error().message(), "not enough image data");
  EXPECT_TRUE(from_raw_bytes("RGB", 2, 2, Bytes(13)).has_value());
  // Nine bilevel pixels round up to two bytes per row, so two rows need 4 bytes and 3 are too few.
  EXPECT_EQ(from_raw_bytes("1", 9, 2, Bytes(3)).error().message(), "not enough image data");

  // Beyond the pixel limit: the data check comes first, then the limit.
  EXPECT_EQ(from_raw_bytes("L", 65536, 8193, Bytes(16)).error().message(), "not enough image data");
  // 65536 bits are 8192 bytes per row, so this block is exactly long enough. The data check
  // passes, and the pixel limit is what refuses the image.
  const Bytes big(std::size_t{8192} * 4097);  // bilevel rows keep the data small
  const auto over = from_raw_bytes("1", 65536, 4097, std::span<const std::uint8_t>(big));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(over.error().message(), raster::pixel_limit_message(std::uint64_t{65536} * 4097));
}

using Shape = std::vector<std::uint64_t>;

// Throws on refusal, which lets the tests below use the description directly.
ArrayDescription describe(Shape shape, std::string_view type, std::optional<std::string_view> mode = std::nullopt) {
  auto d = parse_array_interface(shape, type, mode);
  if (!d) throw std::runtime_error(d.error().text());
  return *d;
}

TEST(ArrayInterface, TypeTableAndDescriptions) {
  struct Case {
    // Shapes list rows before columns, while the description holds width before height, so {2, 3}
    // becomes 3, 2. A single dimension is a column: {7} is 1 wide and 7 high.
    Shape shape;
    const char* type;
    ArrayDescription expect;
  };
  const Case cases[] = {
      {{2, 3}, "|b1", {"1", "1;8", 3, 2}},       {{2, 3}, "|u1", {"L", "L", 3, 2}},
      {{2, 3}, "|i1", {"I", "I;8", 3, 2}},       {{2, 3}, "<u2", {"I", "I;16", 3, 2}},
      {{2, 3}, ">u2", {"I", "I;16B", 3, 2}},     {{2, 3}, "<i2", {"I", "I;16S", 3, 2}},
      {{2, 3}, ">i2", {"I", "I;16BS", 3, 2}},    {{2, 3}, "<u4", {"I", "I;32", 3, 2}},
      {{2, 3}, ">u4", {"I", "I;32B", 3, 2}},     {{2, 3}, "<i4", {"I", "I", 3, 2}},
      {{2, 3}, ">i4", {"I", "I;32BS", 3, 2}},    {{2, 3}, "<f4", {"F", "F", 3, 2}},
      {{2, 3}, ">f4", {"F", "F;32BF", 3, 2}},    {{2, 3}, "<f8", {"F", "F;64F", 3, 2}},
      {{2, 3}, ">f8", {"F", "F;64BF", 3, 2}},    {{2, 3, 2}, "|u1", {"LA", "LA", 3, 2}},
      {{2, 3, 3}, "|u1", {"RGB", "RGB", 3, 2}},  {{2, 3, 4}, "|u1", {"RGBA", "RGBA", 3, 2}},
      {{7}, "|u1", {"L", "L", 1, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.shape, c.type), c.expect) << c.type;
  // A given mode replaces the mode and the raw mode.
  EXPECT_EQ(describe({2, 3, 4}, "|u1", "RGBX"), (ArrayDescription{"RGBX", "RGBX", 3, 2}));
}

TEST(ArrayInterface, RefusalsInOrder) {
  // Returns an empty text when parsing unexpectedly succeeds, so the error is never read from a
  // result that holds a value.
  auto error = [](Shape shape, std::string_view type, std::optional<std::string_view> mode = std::nullopt) {
    auto d = parse_array_interface(shape, type, mode);
    EXPECT_FALSE(d.has_value());
    return d ? std::string() : d.error().message();
  };
  // The message replaces rows and columns with 1, because the lookup depends only on the trailing
  // dimensions and the type.
  EXPECT_EQ(error({2, 3, 5}, "|u1"), "Cannot handle this data type: (1, 1, 5), |u1");
  EXPECT_EQ(error({2, 3, 3, 1}, "|u1"), "Cannot handle this data type: (1, 1, 3, 1), |u1");
  // Naming a mode does not rescue an unknown type: the type lookup comes before the mode is
  // applied.
  EXPECT_EQ(error({2, 3}, "<f2", "L"), "Cannot handle this data type: (1, 1), <f2");
  EXPECT_EQ(parse_array_interface(Shape{2, 3, 5}, "|u1", std::nullopt).error().kind(), CoreError::Kind::TypeError);
  // The type and shape are known here, so the lookup passes and the named mode's own limit of two
  // dimensions refuses the array.
  EXPECT_EQ(error({4, 4, 3}, "|u1", "L"), "Too many dimensions: 3 > 2.");
  EXPECT_EQ(error({}, "|u1"), "tuple index out of range");
  EXPECT_EQ(parse_array_interface(Shape{}, "|u1", std::nullopt).error().kind(), CoreError::Kind::IndexError);
  EXPECT_EQ(error({std::uint64_t{1} << 32, 1}, "|u1"), "signed integer is greater than maximum");
  EXPECT_EQ(error({1, std::uint64_t{1} << 32}, "|u1"), "signed integer is greater than maximum");
}

TEST(ImageFromArray, ConvertedSamples) {
  // Runs one sample through both steps and returns its stored bytes, which the helpers below
  // reinterpret in host order.
  auto scalar = [](const char* type, Bytes data) {
    auto img = image_from_array(describe({1, 1}, type), std::span<const std::uint8_t>(data));
    if (!img) throw std::runtime_error(img.error().text());
    return stored(*img);
  };
  auto as_f32 = [](const Bytes& b) {
    float f = 0;
    std::memcpy(&f, b.data(), 4);
    return f;
  };
  auto as_i32 = [](const Bytes& b) {
    std::int32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    return v;
  };
  EXPECT_EQ(as_f32(scalar(">f8", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0})), 1.0f);
  EXPECT_EQ(as_f32(scalar("<f8", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F})), 1.5f);
  EXPECT_EQ(as_f32(scalar(">f4", {0x40, 0x20, 0, 0})), 2.5f);
  // Signed bytes are read as unsigned, so 0xFF becomes 255 and not −1. The 16-bit signed types
  // below do extend the sign: 0xFFFE becomes −2.
  EXPECT_EQ(as_i32(scalar("|i1", {0xFF})), 255);
  EXPECT_EQ(as_i32(scalar(">i2", {0xFF, 0xFE})), -2);
  EXPECT_EQ(as_i32(scalar("<i2", {0xFE, 0xFF})), -2);
  EXPECT_EQ(as_i32(scalar(">u4", {0, 0, 1, 2})), 258);
  EXPECT_EQ(as_i32(scalar(">i4", {0xFF, 0xFF, 0xFF, 0xFD})), -3);
  EXPECT_EQ(as_i32(scalar("<u4", {7, 0, 0, 0})), 7);

  // "<u2" passes through as "I;16", ">u2" keeps the name "I;16B".
  auto u2 = image_from_array(describe({1, 1}, ">u2"), Bytes{0x01, 0x02});
  EXPECT_EQ(image::image_mode_name(*u2).value(), "I;16B");
  EXPECT_EQ((*u2->pixels())->get_if<raster::L16Buffer>()->samples()[0], 258);
  EXPECT_EQ(image::image_mode_name(*image_from_array(describe({1, 1}, "<u2"), Bytes{1, 2})).value(), "I;16");
  EXPECT_EQ(image::image_mode_name(*image_from_array(describe({1, 1}, "<i4"), Bytes(4))).value(), "I");
}

TEST(ImageFromArray, BilevelShortDataAndOwnedBlocks) {
  // This layout spends a whole byte per pixel, unlike packed "1" data. Any non-zero byte becomes
  // 255, so the 2 at the end counts as set.
  const Bytes bits = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  auto b = image_from_array(describe({1, 9}, "|b1"), std::span<const std::uint8_t>(bits));
  ASSERT_TRUE(b);
  EXPECT_EQ(image::image_mode_name(*b).value(), "1");
  EXPECT_EQ(stored(*b), (Bytes{255, 0, 0, 0, 0, 0, 0, 0, 255}));
  EXPECT_EQ(image_from_array(describe({1, 9}, "|b1"), Bytes(8)).error().message(), "not enough image data");
  EXPECT_EQ(image_from_array(describe({2, 2}, "<f8"), Bytes(31)).error().message(), "not enough image data");
  EXPECT_EQ(image_from_array(describe({2, 2, 3}, "|u1"), Bytes(11)).error().message(), "not enough image data");
  // Built by hand because the parser would refuse this width. The builder repeats the range check,
  // and does so before looking at the data, which is empty here.
  ArrayDescription huge{"I", "I;32", std::uint64_t{1} << 32, 1};
  EXPECT_EQ(image_from_array(huge, Bytes{}).error().message(), "signed integer is greater than maximum");

  // An owned block of exactly the needed length becomes the storage.
  raster::Samples<std::uint8_t> block = raster::copy_samples<std::uint8_t>(Bytes{1, 2, 3, 4, 5, 6});
  // Taken before the move. An equal address afterwards proves that the block itself was adopted,
  // since a copy would have the same bytes at another place.
  const std::uint8_t* where = block.data();
  auto rgb = image_from_array(describe({1, 2, 3}, "|u1"), std::move(block));
  ASSERT_TRUE(rgb);
  EXPECT_EQ((*rgb->pixels())->as_bytes().data(), where);
  EXPECT_EQ(stored(*rgb), (Bytes{1, 2, 3, 4, 5, 6}));
  // Converted layouts read the owned block like the borrowed one.
  auto f = image_from_array(describe({1, 1}, ">f4"), raster::copy_samples<std::uint8_t>(Bytes{0x40, 0x20, 0, 0}));
  // The big-endian bytes of 2.5 come out reversed, so the stored float is in little-endian order
  // whichever way the block was passed.
  EXPECT_EQ(stored(*f), (Bytes{0, 0, 0x20, 0x40}));
}

}  // namespace
}  // namespace mavrel::ops::array
