#pragma once
// Logical image modes and the storage each mode rides on.
//
// The storage variants of DynamicImage cannot tell every mode apart ("LAB"
// and "RGB" are both three bytes per pixel), so an image record keeps the
// mode name beside its pixels whenever the name differs from the one its
// storage implies. ImageMode is the small set of modes that operation
// records and argument parsing name by number.
#include <cstdint>
#include <optional>
#include <string_view>

#include "codecs/layout.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::image {

using codecs::PixelLayout;
// The mode name a layout implies when an image carries no mode name of its own.
using codecs::implied_mode_name;

// The logical mode parsed from its name. Names are matched exactly; "LAB",
// "La", "PA", "RGBa", "RGBX" and the "I;16" family are not ImageMode values.
enum class ImageMode : std::uint8_t {
  L = 0,
  LA = 1,
  RGB = 2,
  RGBA = 3,
  CMYK = 4,
  YCbCr = 5,
  HSV = 6,
  I = 7,
  F = 8,
  P = 9,
  Bilevel = 10,  // "1"
};
inline constexpr std::size_t IMAGE_MODE_COUNT = 11;

// "L", "LA", ..., "1"; none for a byte outside 0..10.
std::optional<std::string_view> mode_name(ImageMode mode);

// The ImageMode of a name, or ValueError "Unknown mode: {name}".
CoreResult<ImageMode> parse_image_mode(std::string_view name);

// The mode code that operation records (Color3DLut, PutData, PutAlpha,
// PutAlphaData) and shader parameter blocks carry. A record may hold any
// 32-bit value; NoCode is what mode_code_of gives a name without a code.
enum class PixelMode : std::uint32_t {
  L = 0,
  LA = 1,
  RGB = 2,
  RGBA = 3,
  P = 4,
  PA = 5,
  CMYK = 6,
  Bilevel = 7,  // "1"
  YCbCr = 8,
  HSV = 9,
  I = 10,
  F = 11,
  NoCode = 12,
};

// The name of a code: "L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1",
// "YCbCr", "HSV", "I", "F"; none for 12 and above.
std::optional<std::string_view> pixel_mode_name(PixelMode code);

// The storage a mode name rides on.
struct ModeStorage {
  bool indexed = false;  // "P": a palette image, no DynamicImage of its own
  raster::DynamicTag tag = raster::DynamicTag::ImageLuma8;  // when not indexed
  bool keeps_name = false;  // the record carries the mode name explicitly
};

// The storage of every mode an image can be created in; none for any other
// name (matched exactly, case included).
//   "1" L8 (kept); "L" L8; "LA" LA8; "La", "PA" LA8 (kept); "RGB" RGB8;
//   "LAB", "HSV", "YCbCr" RGB8 (kept); "RGBA" RGBA8; "RGBa", "RGBX", "CMYK"
//   RGBA8 (kept); "I", "F" RGBA8 holding one little-endian 32-bit value per
//   pixel (kept); "I;16", "I;16L", "I;16B", "I;16N" L16 in native order (kept);
//   "P" indexed.
std::optional<ModeStorage> mode_storage(std::string_view mode);

// The 16-bit grey family: "I;16", "I;16L", "I;16B" and "I;16N" exactly (the
// modes of the table that ride on L16).
bool is_i16_mode(std::string_view mode);

// Storage variant to layout: L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16,
// Rgb32F, Rgba32F.
PixelLayout layout_of(raster::DynamicTag tag);

// The mode name a storage variant alone implies: "L", "LA", "RGB", "RGBA",
// "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA".
std::string_view tag_mode_name(raster::DynamicTag tag);

}  // namespace mavrel::image
