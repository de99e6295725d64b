#pragma once
// The PNG writer: one still raster to one PNG file, never interlaced or
// animated. The PNG colour type and bit depth follow from the raster's pixel
// layout; every row is filtered (adaptively, except for indexed images), the
// filtered rows are compressed into one zlib stream and the chunks are
// written in a fixed order: IHDR, the optional gAMA, sRGB, pHYs, tEXt and
// tIME, PLTE and tRNS for indexed images, IDAT, IEND.
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::png {

// How the zlib level is chosen when `optimize` is not true.
enum class PngCompression : std::uint8_t {
  None = 0,     // level 0 (stored blocks)
  Default = 1,  // level 6
  Best = 2,     // level 9
  Level = 3,    // `compression_level`
  Unset = 4,    // level 6
};

// The writer's options. The defaults (every flag clear, `optimize` and
// `compression` unset) give level 6 and four filter candidates.
struct PngEncodeOptions {
  bool gamma_chunk = false;    // gAMA of 1/2.2
  bool srgb_chunk = false;     // sRGB, perceptual intent
  bool phys_chunk = false;     // pHYs of 2835 pixels per metre both ways
  bool comment_chunk = false;  // tEXt "Comment" = "mavrel"
  bool time_chunk = false;     // tIME of 2026-07-04 00:00:00
  // True: level 9, and the Average filter joins the candidates.
  std::optional<bool> optimize;
  PngCompression compression = PngCompression::Unset;
  // Read only with `PngCompression::Level`; above 9 the compressor refuses it.
  std::uint8_t compression_level = 0;
};

// Appends one PNG file to `output`. The raster is validated first (a failure
// comes back as the fault of the same meaning). Layouts L1, P8, L8, La8, L16,
// Rgb8 and Rgba8 are written; any other fails with Unsupported "PNG cannot
// encode this image mode". With a controller, work is charged once at entry,
// once per 16-bit sample, once per row plus, for every filter candidate
// scored and for the row written, once at each non-zero multiple of 1,024
// bytes into the row, twice around the compressor (besides its own charges),
// once for the signature and three times per chunk. On failure `output`
// holds an incomplete file for the caller to discard.
CodecResult<void> encode_png(const DecodedImage& image, const PngEncodeOptions& options,
                             LimitsController* controller, support::FileBytes& output);

// The PNG file in a new byte vector, with and without a controller; the bytes
// are the same either way.
CodecResult<support::FileBytes> encode_png_with_limits(const DecodedImage& image, const PngEncodeOptions& options,
                                                       LimitsController& controller);
CodecResult<support::FileBytes> encode_png_without_limits(const DecodedImage& image,
                                                          const PngEncodeOptions& options);

}  // namespace mavrel::codecs::png
