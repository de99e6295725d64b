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
// Its sides (65,535 at most when compressed) and the 2^32-byte size of an
// uncompressed file are checked before the strip is prepared.
CodecResult<support::FileBytes> encode_tiff(const DecodedImage& image, std::uint8_t predictor,
                                            std::uint8_t compression, LimitsController* controller);

// The refusals of encode_tiff that need no pixel, in its order: the layout,
// the predictor's bit depths, then those size limits.
CodecResult<void> check_tiff_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    std::uint8_t predictor, std::uint8_t compression);

}  // namespace mavrel::codecs::tiff
