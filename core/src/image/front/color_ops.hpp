#pragma once
// The record-level work behind the colour, mode and palette methods of the
// Python `Image` class (bindings/src/lib/image_color.cpp): palette queries and rewrites, transparency
// folding, quantization to a given palette, the 3D colour table operation and
// the one-pixel conversion behind `color_transparency`. Nothing here touches
// the Python C API; every function takes plain values and image records and
// returns a record, plain values or a core error.
//
// Vocabulary (all of it lives in the `CoreImage` record):
// - palette: RGB triples, at most 256 entries (`CoreImage::palette_bytes`);
// - alpha table: one alpha byte per palette entry from the first, entries
//   past its end opaque (`CoreImage::palette_alpha`);
// - transparency value: what `single_transparent_index` reads from the
//   header record at the root of the image's chain: nothing, one index, or a
//   table of per-entry alpha bytes.
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image::color_ops {


// A palette image: Indexed, Encoded with a P8 header, or Native / Pipeline
// whose mode name is exactly "P" (or "PA" when `include_pa`).
bool is_palette_image(const CoreImage& record, bool include_pa);

// None for a record that is not a palette image ("PA" included); "RGBA" when
// it has no transparency value and a non-empty alpha table; "RGB" otherwise.
std::optional<std::string> palette_mode(const CoreImage& record);

// True for the modes "RGBA", "RGBa", "LA", "La", "PA" (a failure to read the
// mode only skips this test), for a transparency value of either kind, and
// for a palette image ("P" rule) with a non-empty alpha table.
bool has_transparency(const CoreImage& record);

// The palette laid out for `rawmode` (absent: `palette_mode`, else "RGB"):
// "RGB" as stored; "RGBA" each entry with its alpha (255 past the table, and
// 255 throughout when the image has a transparency value); "RGBX" each entry
// with 255 (refused when the image has no transparency value but a non-empty
// alpha table); "R", "G", "B" that byte of every entry. Without palette
// bytes: empty for a "P" or "PA" image, none otherwise. Errors: those of
// reading the mode, ValueError "unrecognized raw mode".
CoreResult<std::optional<Bytes>> palette_for_rawmode(const CoreImage& record, std::optional<std::string_view> rawmode);

// Gives an "L", "P", "LA" or "PA" image (ValueError "illegal image mode"
// otherwise) the palette in `data`, laid out by `rawmode` ("RGB", "RGBA",
// "LA"; ValueError "unrecognized raw mode" otherwise; ValueError "invalid
// palette size" for more whole entries than 256). "L" and "P" become an
// Indexed "P" record over their grey values; "LA" and "PA" a Native "PA"
// record in grey-with-alpha storage. Metadata, EXIF block and source format
// are kept. On error the record is unchanged.
CoreResult<void> putpalette(CoreImage& record, std::span<const std::uint8_t> data, std::string_view rawmode);

// A lazy "P" image whose indices are `dest_map` applied to the receiver's
// ("L" or "P", else ValueError "illegal image mode"; at most 256 entries,
// else ValueError "byte must be in range(0, 256)") with the remapped palette
// and alpha table.
CoreResult<CoreImage> remap_palette(const CoreImage& record, std::span<const std::uint8_t> dest_map,
                                    std::optional<std::span<const std::uint8_t>> source_palette);

// The remapped alpha table of `dest_map`: entry k is alpha[dest_map[k]], 255
// past the table's end; none for an empty table.
std::optional<Bytes> remap_alpha_table(std::span<const std::uint8_t> dest_map, std::span<const std::uint8_t> alpha);

// ---------------------------------------------------------------------------
// Palette tables

// The text form of a palette: "# Palette\n# Mode: <mode>\n", then one line
// per index 0 to 255 with the index and the entry's values (4 for "RGBA", 1
// for "L" and "P", 3 otherwise; 0 past the palette's end), space-separated.
Bytes palette_text(std::span<const std::uint8_t> palette, std::string_view mode);

// The index of `colour` in `palette` (entries of 4 bytes for the palette mode
// "RGBA", else 3), appending it when absent. Error texts (the palette is then
// unchanged): "cannot add non-opaque RGBA color to RGB palette", "cannot
// allocate more than 256 colors".
std::variant<std::uint64_t, std::string> palette_add_color(Bytes& palette, std::span<const std::uint8_t> colour,
                                                           std::string_view mode);

// palette_add_color with the colour (r, g, b, a) for "RGBA", else (r, g, b).
std::variant<std::uint64_t, std::string> palette_find_or_append(Bytes& palette, std::uint8_t red, std::uint8_t green,
                                                                std::uint8_t blue, std::uint8_t alpha,
                                                                std::string_view mode);

// The colour profile carried by the most recent ConvertLab operation of a
// lazy image (its pending operations from the last, then its parents').
std::optional<Bytes> latest_lab_profile(const CoreImage& image);

// Folds the transparency value of a palette image into its alpha table and
// clears the value (the record becomes Indexed). Does nothing without a
// value, for a record that is not a "P" palette image, and without palette
// bytes. IndexError "list assignment index out of range" for an index or a
// table beyond the palette; the record is then unchanged.
CoreResult<void> apply_transparency(CoreImage& record);

// An "L" or "RGB" image mapped to the first min(n, 256) entries of the
// palette of `palette_image` (nearest in squared RGB distance, lowest index
// on ties), with Floyd-Steinberg error diffusion when `dither`. The result is
// an Indexed "P" record with that palette and no metadata, EXIF block or
// source format. Errors: DimensionError for zero dimensions or more than
// MAX_PIXELS pixels, and those of reading the pixels.
CoreResult<CoreImage> quantize_to_palette(const CoreImage& record, const CoreImage& palette_image, bool dither);

// The table checks of color3dlut, in order: each size in 2..65 ("Size should
// be in [2, 65] range."), channels 3 or 4 ("Only 3 or 4 output channels are
// supported"), the length channels × size0 × size1 × size2 and not zero.
CoreResult<void> validate_color3dlut(std::size_t table_length, const std::array<std::uint32_t, 3>& size,
                                     std::uint32_t channels);

// The table of a 3D lookup table as given: flat, or one row per grid point.
using Color3DLutTable = std::variant<std::vector<double>, std::vector<std::vector<double>>>;

// The same checks on a table in either form, rows concatenated first (the
// first row of another length than `channels`: ValueError "The elements of
// the table should have a length of {channels}."); returns the flat table.
CoreResult<std::vector<double>> validate_color3dlut(Color3DLutTable table, const std::array<std::uint32_t, 3>& size,
                                                    std::uint32_t channels);

// The lazy image of a validated table: the mode checks of color3dlut, then a
// Color3DLut operation over the record with the target mode's name as the
// result's mode.
CoreResult<CoreImage> color3dlut(const CoreImage& record, const std::array<std::uint32_t, 3>& size,
                                 std::vector<double> table, std::uint32_t channels,
                                 std::optional<std::string_view> target_mode);

// A pixel value as the binding read it: integer, integers, floats, float, or
// none of those.
struct PixelValue {
  struct Invalid {};
  std::variant<std::int64_t, std::vector<std::int64_t>, std::vector<double>, double, Invalid> value;
};

// The grey value that `value`, a colour of the record's mode, converts to:
// a 1×1 image of the mode (with the record's palette for "P") gets the value
// as its only pixel and is converted to "L". `convert_to_l` does that
// conversion (the mode dispatcher in the product). Returns the grey value;
// callers show it as (l, l, l) for "RGB" images.
CoreResult<std::uint8_t> color_transparency_grey(
    const CoreImage& record, const PixelValue& value,
    const std::function<CoreResult<CoreImage>(const CoreImage&)>& convert_to_l);

// ---------------------------------------------------------------------------
// convert and quantize, after the binding has read their arguments

struct ConvertArgs {
  std::optional<std::vector<double>> matrix;
  // The dither: absent (None), a number, a str, or another type (its name).
  bool dither_given = false;
  std::optional<std::uint32_t> dither_number;
  bool dither_str = false;
  std::string dither_other;
  // The mode: absent (None), a str, or another type (its name).
  std::optional<std::string> mode;
  std::optional<std::string> mode_other;
};

// The steps of Image.convert: the mode read, the type of `mode`, the target
// (for "P" without a mode: its palette mode, raised to "RGBA" by
// transparency), the copy of an image already in the target mode (without a
// matrix), the matrix checks, then the mode dispatcher with the dither name
// the `dither` argument stands for.
CoreResult<CoreImage> convert_core(const CoreImage& record, ConvertArgs a);

struct QuantizeArgs {
  std::int32_t colors = 256;
  std::optional<std::int32_t> method;  // none: 2 for "RGBA", 0 otherwise
  std::int32_t kmeans = 0;
  std::optional<bool> dither;         // none: unset (dithers)
  std::optional<CoreImage> palette;   // the palette image, when one was given
};

// The steps of Image.quantize: the colour count, the method rule of "RGBA"
// images, then quantization to the given palette or to an adaptive one.
CoreResult<CoreImage> quantize_core(const CoreImage& record, const QuantizeArgs& a);

}  // namespace mavrel::image::color_ops
