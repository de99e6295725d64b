#pragma once
// The TIFF decoder: the first image of a classic TIFF file to one raster.
// The first directory's decoding tags are validated, its strips or tiles are
// assembled into one raster of whole rows in the file's sample layout (undoing
// compression and the horizontal predictor), and that raster is converted to
// the codec's pixel layout. Later pages are counted by inspection, never
// decoded.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/dispatch.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "codecs/tiff/directory.hpp"

namespace mavrel::codecs::tiff {

// The decode route. The image carries the directory's descriptive records as
// kept segments and its other non-decoding records as unrecognised segments;
// the consumed length is the end of the first directory. Directory faults
// are wrapped with its offset and "tiff_ifd", segment faults with the
// segment's offset and "tiff_strip" or "tiff_tile".
CodecResult<DispatchedImage> decode_tiff(std::span<const std::uint8_t> data, LimitsController* controller);

// The refusals of decode_tiff that the first directory alone decides (its
// field types, dimensions, sample, strip, planar and predictor fields, pixel
// layout, and the strips' or tiles' offsets and byte counts against the
// geometry and each other), with decode_tiff's faults, unwrapped: a
// directory that passes leaves only its strips or tiles to fail (a payload
// beyond the input, data that does not decompress).
CodecResult<void> check_tiff_directory(std::span<const std::uint8_t> data, std::uint64_t first_ifd,
                                       ByteOrder byte_order, const TiffDirectory& dir);

// Converts a raster of whole rows in the file's sample layout (rows of
// ceil(samples x bits x width / 8) bytes) to the decoded image of `kind`.
CodecResult<DecodedImage> decode_tiff_image(std::uint32_t width, std::uint32_t height, PixelBytes raster,
                                            TiffLayoutKind kind,
                                            std::uint8_t parameter, ByteOrder byte_order,
                                            std::optional<IndexedPalette> palette,
                                            std::optional<AlphaKind> transparency, LimitsController* controller);

// Strip i of `strip_count` holds min(rows per strip, the rows left) x row bytes.
std::vector<std::uint64_t> tiff_strip_byte_counts_by_geometry(std::uint64_t rows_per_strip, std::uint64_t height,
                                                              std::uint64_t row_bytes, std::uint64_t strip_count);

// Byte counts of strips that declare none: each strip ends where the next
// begins, the last at the first directory when it begins before it, else at
// the end of the input. Malformed "TIFF strip offsets are not monotonic" when
// a strip would end before it begins.
CodecResult<std::vector<std::uint64_t>> tiff_strip_byte_counts_from_offsets(std::span<const std::uint64_t> offsets,
                                                                            std::uint64_t first_directory_offset,
                                                                            std::uint64_t input_length);

// Samples of 1, 2 or 4 bits (8: a plain copy), each row starting on a byte
// boundary, most significant bits first, to one byte per sample.
CodecResult<PixelBytes> unpack_tiff_samples(std::span<const std::uint8_t> raster, std::uint32_t width,
                                            std::uint32_t height, unsigned bits, LimitsController* controller);

}  // namespace mavrel::codecs::tiff
