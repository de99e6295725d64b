/*
 * Maps between mode names, enum codes, pixel storage and layouts through constant tables. Some
 * tables are indexed directly by an enum's numeric value, so their order is part of the mapping;
 * the others are searched by name. Unknown names or codes yield an empty optional, except in
 * parse_image_mode, which returns an error.
 */
#include "image/mode.hpp"

#include <array>
#include <string>

namespace mavrel::image {

namespace {

// The position is the numeric value of ImageMode, and both mode_name and parse_image_mode depend
// on it. Reordering the names without the enum would change both.
constexpr std::array<std::string_view, IMAGE_MODE_COUNT> MODE_NAMES = {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr",
                                                                      "HSV", "I", "F", "P", "1"};

struct StorageRow {
  std::string_view name;
  ModeStorage storage;
};

using raster::DynamicTag;

// Searched by name, so row order is free while names stay unique. "P" alone is marked as indexed.
// "I" and "F" use four-channel storage, one 32-bit value per pixel.
constexpr StorageRow STORAGE_TABLE[] = {
    {"1", {false, DynamicTag::ImageLuma8, true}},     {"L", {false, DynamicTag::ImageLuma8, false}},
    {"LA", {false, DynamicTag::ImageLumaA8, false}},  {"La", {false, DynamicTag::ImageLumaA8, true}},
    {"PA", {false, DynamicTag::ImageLumaA8, true}},   {"RGB", {false, DynamicTag::ImageRgb8, false}},
    {"LAB", {false, DynamicTag::ImageRgb8, true}},    {"HSV", {false, DynamicTag::ImageRgb8, true}},
    {"YCbCr", {false, DynamicTag::ImageRgb8, true}},  {"RGBA", {false, DynamicTag::ImageRgba8, false}},
    {"RGBa", {false, DynamicTag::ImageRgba8, true}},  {"RGBX", {false, DynamicTag::ImageRgba8, true}},
    {"CMYK", {false, DynamicTag::ImageRgba8, true}},  {"I", {false, DynamicTag::ImageRgba8, true}},
    {"F", {false, DynamicTag::ImageRgba8, true}},     {"I;16", {false, DynamicTag::ImageLuma16, true}},
    {"I;16L", {false, DynamicTag::ImageLuma16, true}}, {"I;16B", {false, DynamicTag::ImageLuma16, true}},
    {"I;16N", {false, DynamicTag::ImageLuma16, true}}, {"P", {true, DynamicTag::ImageLuma8, false}},
};

}  // namespace

std::optional<std::string_view> mode_name(ImageMode mode) {
  const auto i = static_cast<std::size_t>(mode);
  if (i >= IMAGE_MODE_COUNT) return std::nullopt;
  return MODE_NAMES[i];
}

std::optional<std::string_view> pixel_mode_name(PixelMode code) {
  // PixelMode has its own numbering: "P" is 4 here but 9 in MODE_NAMES, so codes of the two enums
  // cannot be interchanged.
  constexpr std::string_view names[] = {"L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
  const auto i = static_cast<std::size_t>(code);
  if (i >= std::size(names)) return std::nullopt;
  return names[i];
}

CoreResult<ImageMode> parse_image_mode(std::string_view name) {
  // The match is exact and case-sensitive: "RGB" gives 2, "rgb" is an error.
  for (std::size_t i = 0; i < IMAGE_MODE_COUNT; ++i) {
    if (MODE_NAMES[i] == name) return static_cast<ImageMode>(i);
  }
  return std::unexpected(CoreError::ValueError("Unknown mode: " + std::string(name)));
}

std::optional<ModeStorage> mode_storage(std::string_view mode) {
  // Case matters here too, as "RGBA" and "RGBa" are separate rows.
  for (const auto& row : STORAGE_TABLE) {
    if (row.name == mode) return row.storage;
  }
  return std::nullopt;
}

bool is_i16_mode(std::string_view mode) {
  const auto storage = mode_storage(mode);
  // An unknown mode gives false. "I;16B" gives true, but "I" does not, being stored as ImageRgba8.
  return storage && !storage->indexed && storage->tag == DynamicTag::ImageLuma16;
}

PixelLayout layout_of(raster::DynamicTag tag) {
  // Entries follow the order of DynamicTag, and the index is not range-checked. L1, P8, Cmyk8, F32
  // and I32 never result, since a tag alone cannot reveal them.
  constexpr PixelLayout table[raster::DYNAMIC_TAG_COUNT] = {
      PixelLayout::L8,    PixelLayout::La8,    PixelLayout::Rgb8,   PixelLayout::Rgba8,  PixelLayout::L16,
      PixelLayout::La16,  PixelLayout::Rgb16,  PixelLayout::Rgba16, PixelLayout::Rgb32F, PixelLayout::Rgba32F,
  };
  return table[static_cast<std::size_t>(tag)];
}

std::string_view tag_mode_name(raster::DynamicTag tag) {
  // Also in DynamicTag order. Several tags share a name: 8-bit, 16-bit and float RGB all give
  // "RGB", so the name cannot be turned back into a tag.
  constexpr std::string_view table[raster::DYNAMIC_TAG_COUNT] = {"L",  "LA",  "RGB",  "RGBA", "I;16",
                                                                 "LA", "RGB", "RGBA", "RGB",  "RGBA"};
  return table[static_cast<std::size_t>(tag)];
}

}  // namespace mavrel::image
