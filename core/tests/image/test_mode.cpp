#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavrel::image {
namespace {

using raster::DynamicTag;

TEST(ImageModeTable, ParseEveryModeAndRefuseOthers) {
  const std::pair<const char*, ImageMode> names[] = {
      {"L", ImageMode::L},       {"LA", ImageMode::LA}, {"RGB", ImageMode::RGB}, {"RGBA", ImageMode::RGBA},
      {"CMYK", ImageMode::CMYK}, {"YCbCr", ImageMode::YCbCr}, {"HSV", ImageMode::HSV}, {"I", ImageMode::I},
      {"F", ImageMode::F},       {"P", ImageMode::P},   {"1", ImageMode::Bilevel},
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto [name, mode] = names[i];
    EXPECT_EQ(static_cast<std::size_t>(mode), i);
    auto parsed = parse_image_mode(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(*parsed, mode);
    EXPECT_EQ(mode_name(mode), name);
  }
  for (const char* other : {"LAB", "La", "PA", "RGBa", "RGBX", "I;16", "rgb", "", "L "}) {
    auto parsed = parse_image_mode(other);
    ASSERT_FALSE(parsed.has_value()) << other;
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(parsed.error().message(), std::string("Unknown mode: ") + other);
  }
  EXPECT_EQ(mode_name(static_cast<ImageMode>(11)), std::nullopt);
}

TEST(ImageModeTable, StorageOfEveryMode) {
  struct Row {
    const char* mode;
    bool indexed;
    DynamicTag tag;
    bool keeps_name;
  };
  const Row rows[] = {
      {"1", false, DynamicTag::ImageLuma8, true},      {"L", false, DynamicTag::ImageLuma8, false},
      {"LA", false, DynamicTag::ImageLumaA8, false},   {"La", false, DynamicTag::ImageLumaA8, true},
      {"PA", false, DynamicTag::ImageLumaA8, true},    {"RGB", false, DynamicTag::ImageRgb8, false},
      {"LAB", false, DynamicTag::ImageRgb8, true},     {"HSV", false, DynamicTag::ImageRgb8, true},
      {"YCbCr", false, DynamicTag::ImageRgb8, true},   {"RGBA", false, DynamicTag::ImageRgba8, false},
      {"RGBa", false, DynamicTag::ImageRgba8, true},   {"RGBX", false, DynamicTag::ImageRgba8, true},
      {"CMYK", false, DynamicTag::ImageRgba8, true},   {"I", false, DynamicTag::ImageRgba8, true},
      {"F", false, DynamicTag::ImageRgba8, true},      {"I;16", false, DynamicTag::ImageLuma16, true},
      {"I;16L", false, DynamicTag::ImageLuma16, true}, {"I;16B", false, DynamicTag::ImageLuma16, true},
      {"I;16N", false, DynamicTag::ImageLuma16, true},
  };
  for (const auto& r : rows) {
    const auto s = mode_storage(r.mode);
    ASSERT_TRUE(s.has_value()) << r.mode;
    EXPECT_FALSE(s->indexed) << r.mode;
    EXPECT_EQ(s->tag, r.tag) << r.mode;
    EXPECT_EQ(s->keeps_name, r.keeps_name) << r.mode;
  }
  ASSERT_TRUE(mode_storage("P").has_value());
  EXPECT_TRUE(mode_storage("P")->indexed);
  for (const char* other : {"rgb", "", "I;16S", "LAB ", "P;1"}) EXPECT_FALSE(mode_storage(other).has_value()) << other;
}

TEST(ImageModeTable, FamiliesAndBandNames) {
  struct Row {
    const char* mode;
    std::vector<std::string_view> bands;
    bool palette;
    bool is_32bit;
  };
  const Row rows[] = {
      {"1", {"1"}, false, false},
      {"L", {"L"}, false, false},
      {"P", {"P"}, true, false},
      {"PA", {"P", "A"}, true, false},
      {"LA", {"L", "A"}, false, false},
      {"La", {"L", "a"}, false, false},
      {"RGB", {"R", "G", "B"}, false, false},
      {"LAB", {"L", "A", "B"}, false, false},
      {"HSV", {"H", "S", "V"}, false, false},
      {"YCbCr", {"Y", "Cb", "Cr"}, false, false},
      {"RGBA", {"R", "G", "B", "A"}, false, false},
      {"RGBa", {"R", "G", "B", "a"}, false, false},
      {"RGBX", {"R", "G", "B", "X"}, false, false},
      {"CMYK", {"C", "M", "Y", "K"}, false, false},
      {"I", {"I"}, false, true},
      {"F", {"F"}, false, true},
      {"I;16", {"I"}, false, false},
      {"I;16B", {"I"}, false, false},
      // Not in the table: no bands, no family.
      {"p", {}, false, false},
      {"I;32", {}, false, false},
      {"", {}, false, false},
  };
  for (const Row& row : rows) {
    const auto bands = mode_band_names(row.mode);
    EXPECT_EQ(std::vector<std::string_view>(bands.begin(), bands.end()), row.bands) << row.mode;
    EXPECT_EQ(is_palette_mode(row.mode), row.palette) << row.mode;
    EXPECT_EQ(is_32bit_mode(row.mode), row.is_32bit) << row.mode;
  }
}

TEST(ImageModeTable, VariantsLayoutsAndPixelModeNames) {
  const std::tuple<DynamicTag, PixelLayout, const char*> rows[] = {
      {DynamicTag::ImageLuma8, PixelLayout::L8, "L"},         {DynamicTag::ImageLumaA8, PixelLayout::La8, "LA"},
      {DynamicTag::ImageRgb8, PixelLayout::Rgb8, "RGB"},      {DynamicTag::ImageRgba8, PixelLayout::Rgba8, "RGBA"},
      {DynamicTag::ImageLuma16, PixelLayout::L16, "I;16"},    {DynamicTag::ImageLumaA16, PixelLayout::La16, "LA"},
      {DynamicTag::ImageRgb16, PixelLayout::Rgb16, "RGB"},    {DynamicTag::ImageRgba16, PixelLayout::Rgba16, "RGBA"},
      {DynamicTag::ImageRgb32F, PixelLayout::Rgb32F, "RGB"},  {DynamicTag::ImageRgba32F, PixelLayout::Rgba32F, "RGBA"},
  };
  for (const auto& [tag, layout, name] : rows) {
    EXPECT_EQ(layout_of(tag), layout);
    EXPECT_EQ(tag_mode_name(tag), name);
    EXPECT_EQ(implied_mode_name(layout), name);
  }
  const char* pixel_names[] = {"L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
  for (std::uint32_t c = 0; c < 12; ++c) EXPECT_EQ(pixel_mode_name(static_cast<PixelMode>(c)), pixel_names[c]);
  EXPECT_EQ(pixel_mode_name(PixelMode::NoCode), std::nullopt);
}

}  // namespace
}  // namespace mavrel::image
