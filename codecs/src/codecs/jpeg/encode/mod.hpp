#pragma once
// The JPEG encoder: one raster into a complete JPEG file (ITU-T T.81, 8-bit
// samples, Huffman coding, baseline or progressive; grey, YCbCr or CMYK).
#include <cstdint>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::jpeg {

// Accepts `L8`, `L1` (expanded to 0 and 255), `Rgb8` (written as YCbCr with
// the chosen chroma sampling) and `Cmyk8` (baseline only, under an Adobe
// segment). Without a controller, baseline files with standard tables are
// written in one pass where the size allows; otherwise every component is
// transformed first and coded by the general scan coders. The raster is
// only read.
CodecResult<support::FileBytes> encode_jpeg(const DecodedImage& raster, const JpegEncodeOptions& options,
                                            LimitsController* controller);

// The refusals of encode_jpeg that need no pixel, in its order: a layout it
// does not accept (CMYK with the progressive option), then a side above the
// frame header's 65,535.
CodecResult<void> check_jpeg_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    const JpegEncodeOptions& options);

}  // namespace mavrel::codecs::jpeg
