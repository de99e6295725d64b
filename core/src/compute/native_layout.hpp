#pragma once
// Native byte layouts: which pairings of storage and mode name a family of
// vector kernels treats as rows of interleaved 8-bit channels, and how many
// channels a pixel then has.
//
// One table, read by the SIMD planner's acceptance rules and support test
// (compute/engine/simd_accept.hpp) and by the SIMD back end's executors, so
// that the question "may this kernel read these bytes natively" has one
// answer wherever it is asked. A mode name is compared exactly (length and
// letter case); an absent mode stands for the storage's own plain mode.
#include <cstdint>
#include <optional>
#include <string_view>

#include "raster/dynamic.hpp"

namespace mavrel::compute {

// The planner's view of a storage variant: the variant tag clamped to 5, so
// that every 16-bit colour and float variant is Other.
enum class StorageClass : std::uint8_t { L8 = 0, LA8 = 1, RGB8 = 2, RGBA8 = 3, L16 = 4, Other = 5 };

StorageClass storage_class_of(raster::DynamicTag tag);

// The mode names a family of kernels takes per storage class. Every set
// takes an absent mode on the four 8-bit classes; only Rotate takes L16.
//
// | set        | L8            | LA8        | RGB8                     | RGBA8                              |
// |------------|---------------|------------|--------------------------|------------------------------------|
// | Strict     | L             | LA         | RGB                      | RGBA RGBa RGBX                     |
// | Colour     | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Filter     | 1 L           | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Geometry   | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK I F            |
// | Pad        | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBX CMYK I F                 |
// | Spread     | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa CMYK I F                 |
// | Resize     | 1 L P         | LA PA      | RGB                      | RGBA RGBX RGBa CMYK                |
// | Reduce     | L             | LA         | RGB HSV YCbCr            | RGBA CMYK                          |
// | Rotate     | 1 L P         | LA PA      | RGB                      | RGBA RGBa RGBX CMYK I F            |
// | Draw       | 1 L P         | LA PA      | RGB HSV YCbCr RGBA       | RGBA RGBa RGBX CMYK I F            |
// | Invert     | 1 L P         | LA PA      | RGB                      | RGBA CMYK                          |
// | Lut        | 1 L P         | LA         | RGB HSV YCbCr            | RGBA CMYK                          |
// | Enhance    | L             | LA         | RGB HSV YCbCr            | RGBA CMYK                          |
// | Saturation | L             | LA         | RGB                      | RGBA CMYK                          |
// | Sharpness  | L             | LA         | RGB                      | RGBA RGBX CMYK                     |
// | Grayscale  | L             | LA         | RGB YCbCr                | RGBA RGBX RGBa CMYK                |
// | Plain      | L             | LA         | RGB                      | RGBA                               |
//
// Strict is the colour-native test of the SIMD kernels (every byte a colour
// or alpha sample), Colour the channel operations' test, Geometry the test
// of the kernels that only move pixels. Rotate also takes L16 with no mode
// or an "I;16" spelling.
enum class LayoutSet : std::uint8_t {
  Strict,
  Colour,
  Filter,
  Geometry,
  Pad,
  Spread,
  Resize,
  Reduce,
  Rotate,
  Draw,
  Invert,
  Lut,
  Enhance,
  Saturation,
  Sharpness,
  Grayscale,
  Plain,
};

// The channel count (bytes per pixel: 1 to 4, 2 for L16) when the set takes
// the pairing, none otherwise.
std::optional<std::uint32_t> layout_set_channels(LayoutSet set, StorageClass storage,
                                                 std::optional<std::string_view> mode);

// The same for a raster's storage variant.
inline std::optional<std::uint32_t> layout_channels(LayoutSet set, raster::DynamicTag tag,
                                                    std::optional<std::string_view> mode) {
  return layout_set_channels(set, storage_class_of(tag), mode);
}

}  // namespace mavrel::compute
