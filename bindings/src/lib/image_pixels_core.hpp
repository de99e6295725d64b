#pragma once
// The record-level work behind the pixel access methods of `Image`
// (lib/image_pixels.cpp): writing one pixel (with palette colour allocation
// for palette images) and writing sequences of pixel values. Nothing here
// touches the Python C API.
//
// Two ways of writing exist. Most modes receive their values as a lazy
// operation appended to the record (PutPixel, PutData): the record becomes a
// lazy image and the samples are laid in when the pipeline runs. "F" and "I"
// single pixels, every single-entry write and the 16-bit grey modes instead
// make the record concrete and write its storage at once (after taking a
// private copy of pixels shared with another image).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "compute/op.hpp"
#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::bindings::pixels {

using image::Bytes;
using image::CoreImage;

// A pixel value as the binding converted it.
struct PixelArg {
  struct Other {};
  std::variant<std::int64_t, double, std::vector<std::int64_t>, std::vector<double>, Other> value;
};

// One data value of a sequence write: a float, a packed colour (first band
// in the lowest byte) or one integer per band.
struct DataEntry {
  std::variant<double, std::int64_t, std::vector<std::int64_t>> value;
};

// --- single pixels ---------------------------------------------------------

// Checks `value` against the record's mode and writes it at (x, y): levels
// clamped to 0..255 for "1", "L", "P"; "F" and "I" written at once; the
// 16-bit grey modes take the low 16 bits at once; other modes a PutPixel of
// the packed integer's four low bytes or of the clamped tuple (two items:
// grey and alpha; three: alpha 255). Palette colours are resolved first
// (putpixel_palette_index without reserved indices). Errors: IndexError
// "image index out of range"; the "color must be ..." TypeErrors; those of
// palette allocation.
CoreResult<void> pixel_value_for_mode(CoreImage& record, std::uint32_t x, std::uint32_t y, const PixelArg& value);

// For a palette image ("P" or "PA") and a colour of three or four integers,
// or of floats: the palette index (for "PA" the pair index, alpha), adding
// the colour to the palette when it is absent and never choosing a reserved
// index for a new colour. Floats only find colours already present. Any
// other record or value is returned unchanged. Errors: ValueError "cannot
// add non-opaque RGBA color to RGB palette", "cannot allocate more than 256
// colors", "bytes must be in range(0, 256)"; TypeError "'float' object
// cannot be interpreted as an integer"; those of installing the palette.
CoreResult<PixelArg> putpixel_palette_index(CoreImage& record, const PixelArg& value,
                                            std::span<const std::int32_t> reserved);

// The palette index of (r, g, b) in the record's three-byte palette: an
// equal entry, else the smallest free index past the last entry (while the
// palette has fewer than 256 entries), else the largest index no pixel uses
// (index 0 spared when the alpha table is the single byte 0). A new colour
// past the last entry is stored at its index, the entries skipped for
// reserved indices filled with black. The new palette is returned when it
// changed. ValueError "cannot allocate more than
// 256 colors" when no index is left.
CoreResult<std::pair<std::uint8_t, std::optional<Bytes>>> allocate_palette_color(
    const CoreImage& record, const std::array<std::uint8_t, 3>& rgb, std::span<const std::int32_t> reserved);

// Four bytes (first band first) at (x, y) through a PutPixel operation; a
// palette image gets the colour's index (allocated when absent) and "LAB"
// stores its a and b bands offset by 128.
CoreResult<void> putpixel(CoreImage& record, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> value);

// --- sequences ---------------------------------------------------------------

// The bands a putdata entry fills: 1 for the modes written as one number per
// pixel ("1", "F", "I", "L", "P", the "I;16" family), else 2, 3 or 4 by the
// mode's code. ValueError "unsupported putdata mode: {mode}" for a mode
// without one (such as "La" or "LAB").
CoreResult<std::size_t> putdata_band_count(const CoreImage& record);

// Writes entry `entry` at pixel position `index` (row-major) at once.
// TypeError "too many data entries" past the last pixel; the encoding
// errors of the mode (scale and offset apply to floats only).
CoreResult<void> write_pixel_values(CoreImage& record, std::uint64_t index, const DataEntry& entry, double scale,
                                    double offset);

// Numbers, all floats or all integers, from the first pixel on; integers are
// packed colours on multi-band modes and values on the others.
using Numbers = std::variant<std::vector<double>, std::vector<std::int64_t>>;
CoreResult<void> putdata_numbers(CoreImage& record, const Numbers& numbers, double scale, double offset);

// Entries from the first pixel on: one PutData operation, or for the 16-bit
// grey modes written at once (entries before a failing one stay written).
CoreResult<void> putdata_entries(CoreImage& record, std::span<const DataEntry> entries, double scale, double offset);

// Data bytes of length data.size(), counted `count` by the caller (each byte
// one entry). "1", "L", "P": one PutData of the bytes (copied once) when the
// count matches and the scale and offset are the identity, else the bytes
// as float entries. The 16-bit grey modes: sample k becomes byte k (scaled
// and offset when asked, clamped to 0..65535); later samples are kept.
// Returns false (nothing changed) for every other mode.
CoreResult<bool> putdata_bytes(CoreImage& record, std::span<const std::uint8_t> data, std::size_t count, double scale,
                               double offset);

// The same for a shared buffer on "1", "L", "P" with the identity scale and
// offset: a PutData that holds `buffer` itself. Returns false for anything
// else (the buffer is then released).
CoreResult<bool> putdata_shared_bytes(CoreImage& record, compute::PutDataBuffer buffer, std::size_t count,
                                      double scale, double offset);

}  // namespace mavrel::bindings::pixels
