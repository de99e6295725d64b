/*
 * Answers questions about image modes from constant tables: number to name, name to number, and
 * name to storage, bands and family. The storage, band and family questions all go through
 * mode_row, a linear search of MODE_TABLE, so a mode without a row there is unknown to every one
 * of them. The numbered enums keep name lists of their own. Nothing changes at run time, and the
 * views and spans handed out point at static data, so callers may keep them.
 */
#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"

#include <array>
#include <string>

namespace mavrel::image {

namespace {

// Read by position in both directions, by mode_name and parse_image_mode, so the order must follow
// ImageMode: value 4 is "CMYK" and value 10 is "1".
constexpr std::array<std::string_view, IMAGE_MODE_COUNT> MODE_NAMES = {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr",
                                                                      "HSV", "I", "F", "P", "1"};

// One row per mode an image can be created in: its storage, its band names
// in order, and whether it is a palette mode.
struct ModeRow {
  std::string_view name;
  ModeStorage storage;
  // Slots past band_count are empty views, so the array must not be walked to its full length:
  // "LA" fills two of the four.
  std::array<std::string_view, 4> band_names;
  std::size_t band_count;
  bool palette = false;
};

using raster::DynamicTag;

// "HSV" needs its name kept because tag_mode_name gives "RGB" for ImageRgb8. "I;16" is kept too,
// although its variant implies the same name.
constexpr ModeStorage kept(DynamicTag tag) { return {false, tag, true}; }
constexpr ModeStorage implied(DynamicTag tag) { return {false, tag, false}; }

// clang-format off
constexpr ModeRow MODE_TABLE[] = {
    {"1",     kept(DynamicTag::ImageLuma8),     {"1"},                1},
    {"L",     implied(DynamicTag::ImageLuma8),  {"L"},                1},
    {"LA",    implied(DynamicTag::ImageLumaA8), {"L", "A"},           2},
    {"La",    kept(DynamicTag::ImageLumaA8),    {"L", "a"},           2},
    {"PA",    kept(DynamicTag::ImageLumaA8),    {"P", "A"},           2, true},
    {"RGB",   implied(DynamicTag::ImageRgb8),   {"R", "G", "B"},      3},
    {"LAB",   kept(DynamicTag::ImageRgb8),      {"L", "A", "B"},      3},
    {"HSV",   kept(DynamicTag::ImageRgb8),      {"H", "S", "V"},      3},
    {"YCbCr", kept(DynamicTag::ImageRgb8),      {"Y", "Cb", "Cr"},    3},
    {"RGBA",  implied(DynamicTag::ImageRgba8),  {"R", "G", "B", "A"}, 4},
    {"RGBa",  kept(DynamicTag::ImageRgba8),     {"R", "G", "B", "a"}, 4},
    {"RGBX",  kept(DynamicTag::ImageRgba8),     {"R", "G", "B", "X"}, 4},
    {"CMYK",  kept(DynamicTag::ImageRgba8),     {"C", "M", "Y", "K"}, 4},
    {"I",     kept(DynamicTag::ImageRgba8),     {"I"},                1},
    {"F",     kept(DynamicTag::ImageRgba8),     {"F"},                1},
    {"I;16",  kept(DynamicTag::ImageLuma16),    {"I"},                1},
    {"I;16L", kept(DynamicTag::ImageLuma16),    {"I"},                1},
    {"I;16B", kept(DynamicTag::ImageLuma16),    {"I"},                1},
    {"I;16N", kept(DynamicTag::ImageLuma16),    {"I"},                1},
    {"P",     {true, DynamicTag::ImageLuma8, false}, {"P"},           1, true},
};
// clang-format on

const ModeRow* mode_row(std::string_view mode) {
  for (const auto& row : MODE_TABLE) {
    if (row.name == mode) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> mode_name(ImageMode mode) {
  const auto i = static_cast<std::size_t>(mode);
  // Any byte can be cast to the enum, so the range is checked before indexing; 11 gives none.
  if (i >= IMAGE_MODE_COUNT) return std::nullopt;
  return MODE_NAMES[i];
}

std::optional<std::string_view> pixel_mode_name(PixelMode code) {
  // This order is PixelMode's, not ImageMode's: code 4 is "P" here, while MODE_NAMES holds "CMYK"
  // at 4.
  constexpr std::string_view names[] = {"L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
  const auto i = static_cast<std::size_t>(code);
  if (i >= std::size(names)) return std::nullopt;
  return names[i];
}

CoreResult<ImageMode> parse_image_mode(std::string_view name) {
  for (std::size_t i = 0; i < IMAGE_MODE_COUNT; ++i) {
    if (MODE_NAMES[i] == name) return static_cast<ImageMode>(i);
  }
  return std::unexpected(CoreError::ValueError("Unknown mode: " + std::string(name)));
}

std::optional<ModeStorage> mode_storage(std::string_view mode) {
  const ModeRow* row = mode_row(mode);
  if (!row) return std::nullopt;
  return row->storage;
}

bool is_i16_mode(std::string_view mode) {
  const ModeRow* row = mode_row(mode);
  return row && !row->storage.indexed && row->storage.tag == DynamicTag::ImageLuma16;
}

bool is_palette_mode(std::string_view mode) {
  const ModeRow* row = mode_row(mode);
  return row && row->palette;
}

bool is_32bit_mode(std::string_view mode) {
  const ModeRow* row = mode_row(mode);
  // Four bytes per pixel with a single band is what sets "I" and "F" apart; "CMYK" uses the same
  // variant but has four bands.
  return row && row->storage.tag == DynamicTag::ImageRgba8 && row->band_count == 1;
}

std::span<const std::string_view> mode_band_names(std::string_view mode) {
  const ModeRow* row = mode_row(mode);
  if (!row) return {};
  return std::span<const std::string_view>(row->band_names.data(), row->band_count);
}

PixelLayout layout_of(raster::DynamicTag tag) {
  // The tag's numeric value is the index, so the order must match DynamicTag and the tag must be a
  // declared variant. A new variant needs an entry here and in tag_mode_name.
  constexpr PixelLayout table[raster::DYNAMIC_TAG_COUNT] = {
      PixelLayout::L8,    PixelLayout::La8,    PixelLayout::Rgb8,   PixelLayout::Rgba8,  PixelLayout::L16,
      PixelLayout::La16,  PixelLayout::Rgb16,  PixelLayout::Rgba16, PixelLayout::Rgb32F, PixelLayout::Rgba32F,
  };
  return table[static_cast<std::size_t>(tag)];
}

std::string_view tag_mode_name(raster::DynamicTag tag) {
  // The mapping cannot be reversed: the 8-bit, 16-bit and float RGB variants all give "RGB", while
  // mode_storage("RGB") answers ImageRgb8.
  constexpr std::string_view table[raster::DYNAMIC_TAG_COUNT] = {"L",  "LA",  "RGB",  "RGBA", "I;16",
                                                                 "LA", "RGB", "RGBA", "RGB",  "RGBA"};
  return table[static_cast<std::size_t>(tag)];
}

}  // namespace mavrel::image
