#pragma once
// The image-level side of Image.point: a table of 256 floats turning a
// one-band 8-bit image into an "F" image, an affine map s × scale + offset
// over the samples of the 32-bit and 16-bit scalar modes (computed at once),
// and byte tables queued as one lazy Eval operation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::ops {

// An "F" image of the image's size whose every pixel is table[v] (as a
// single-precision float) for its 8-bit grey value v ("P": its palette
// index). Checks in this order: the mode's band count × 256 entries, else
// ValueError "wrong number of lut entries"; mode "1", "L" or "P", else
// ValueError "point operation not supported for this mode"; then the errors
// of reading the pixels.
CoreResult<image::CoreImage> apply_point_lut(const image::CoreImage& image, std::span<const double> table);

// An image of the same mode whose every sample s becomes s × scale + offset
// in double precision: rounded to single precision for "F"; truncated and
// saturated to the signed 32-bit range for "I"; clamped to 0..65535 and
// truncated for "I;16", "I;16L", "I;16B" and "I;16N" (not a number gives 0
// for both). Any other mode: ValueError "point operation not supported for
// this mode"; storage of another shape: InternalError "F image has no
// four-byte scalar storage", "I image has no four-byte scalar storage", "I;16
// image has no 16-bit scalar storage".
CoreResult<image::CoreImage> apply_point_transform(const image::CoreImage& image, double scale, double offset);

// A lazy image with one Eval operation carrying a shared copy of `table`.
image::CoreImage apply_eval_table(const image::CoreImage& image, std::span<const std::uint8_t> table);

// `table` for an image of `bands` bands: 256 × bands entries go as they are,
// 256 entries are repeated once per band. Errors: ValueError "invalid band
// count" outside 1..4, "wrong number of lut entries: expected 256 or {256 ×
// bands} got {length}".
CoreResult<image::CoreImage> check_lut_length(const image::CoreImage& image, std::span<const std::uint8_t> table,
                                              std::size_t bands);

// check_lut_length with the band count of the image's mode names.
CoreResult<image::CoreImage> apply_point_table(const image::CoreImage& image, std::span<const std::uint8_t> table);

}  // namespace mavrel::ops
