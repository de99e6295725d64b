#pragma once
// The TIFF writer: one raster as a classic little-endian TIFF file with one
// directory and one strip holding the whole image, uncompressed or
// compressed with LZW, Deflate or PackBits, optionally after horizontal
// differencing.
#include <cstdint>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::tiff {

// `predictor` 1 asks for horizontal differencing (any other value: none);
// `compression` 0 none, 1 LZW, 2 Deflate, 3 PackBits, 4 unset (none).
// Differencing is applied, and the Predictor tag written, only for LZW and
// Deflate; it needs samples of 8, 16 or 32 bits whatever the compression.
// Layouts L1, L8, La8, Rgb8, Rgba8, Cmyk8, L16, F32 and I32 are written; any
// other is Unsupported "TIFF cannot encode this image mode". The palette,
// records and info of the image are not written. With a controller,
// checkpoints on entry, around validation, before and after the strip is
// prepared and inside every coding loop; nothing is written when one fails.
CodecResult<support::FileBytes> encode_tiff(const DecodedImage& image, std::uint8_t predictor,
                                            std::uint8_t compression, LimitsController* controller);

}  // namespace mavrel::codecs::tiff
