#pragma once
// The BMP writer: one raster as an uncompressed file with a 40-byte info
// header, stored bottom-up: 1-bit with a black-and-white table for packed
// grey, 8-bit with a colour table for grey (a 256-entry grey ramp) and
// indexed rasters, 24-bit for RGB and 32-bit for RGBA. Every other layout is
// refused.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::bmp {

// Where the file goes: a growable byte vector, an optional limit on the
// file's size (reported under `operation`) and the running count of bytes
// written.
struct BmpOutputSink {
  support::FileBytes& bytes;
  std::optional<std::uint64_t> limit;
  CodecOperation operation = CodecOperation::StillEncode;
  std::uint64_t written = 0;
};

// Writes the file into the sink and returns its size. The raster is
// validated first (its failure comes back as the fault of the same meaning).
// With a controller, work is charged at entry, before the header, once for
// the colour table, twice per row and once at every 1,024th pixel into a row.
CodecResult<std::uint64_t> write_bmp(const DecodedImage& image, LimitsController* controller, BmpOutputSink& sink);

// The size of the file write_bmp writes for `image`, after the same checks
// and with the same refusals (the raster's dimensions against the container
// first, then its validity, its layout and its pixel buffer).
CodecResult<std::uint64_t> bmp_file_size(const DecodedImage& image);

// The container's limits on the file of `image` (its size, layout and
// palette; no pixel is read), the first refusal write_bmp makes.
CodecResult<void> check_bmp_limits(const DecodedImage& image);

// Writes that file into `out`, which holds exactly bmp_file_size(image)
// bytes of any contents: every byte is written (the padding of the rows
// too), the rows of large images on the pool. Nothing is written when the
// image is refused.
CodecResult<void> write_bmp_into(const DecodedImage& image, std::span<std::uint8_t> out);

// The file in a new byte vector, without an output limit; the bytes are the
// same with and without a controller.
CodecResult<support::FileBytes> encode_bmp_with_limits(const DecodedImage& image, LimitsController& controller);
CodecResult<support::FileBytes> encode_bmp_without_limits(const DecodedImage& image);

}  // namespace mavrel::codecs::bmp
