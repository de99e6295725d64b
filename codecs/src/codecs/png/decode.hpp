#pragma once
// The PNG reader: one PNG or APNG file held in memory to one still raster
// (an animated file yields its default image; its animation chunks are
// checked for consistency but never decoded).
//
// The work is split in three:
// - the chunk walk (`decode_png`, decode_chunks.cpp): signature, IHDR, the
//   strictness rules and the findings a decode can step over;
// - the image data (`decode_png_image_data`, decode_image.cpp): inflation
//   under the exact expected length, unfiltering, Adam7, sample conversion
//   and the palette;
// - the ancillary chunks (decode_ancillary.cpp): what the raster carries
//   besides its pixels (colour metadata, kept metadata chunks, unknown chunks).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/common.hpp"
#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/image_metadata.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::png {

// Category byte of the findings: structural ones, and compressed ancillary
// chunks that did not decompress.
inline constexpr std::uint8_t DIAGNOSTIC_STRUCTURE = 0;
inline constexpr std::uint8_t DIAGNOSTIC_COMPRESSED_CHUNK = 1;

// The largest image the decoder accepts, in pixels (width x height).
inline constexpr std::uint64_t DECOMPRESSION_BOMB_LIMIT = 178'956'970;

// Output bound of the trial inflation of a compressed ancillary chunk.
inline constexpr std::uint64_t ANCILLARY_INFLATE_LIMIT = 1'048'576;

struct PngDecoded {
  DecodedImage image;
  // Input bytes the walk read: just past IEND's CRC, or the input length
  // when the file ends without IEND.
  std::uint64_t consumed = 0;
  // Findings in the order they were made.
  std::vector<CodecDiagnostic> diagnostics;
};

// Decodes a PNG or APNG file. With a controller, work is charged once at
// entry, once per chunk after IHDR, by the inflater, and twice per image row.
CodecResult<PngDecoded> decode_png(std::span<const std::uint8_t> input, LimitsController* controller);

// ------------------------------------------------------------------ image data

// The IHDR facts the image-data stage works from. `channels` and
// `output_color_type` follow from the colour type and bit depth.
struct PngImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;
  std::uint8_t bit_depth = 0;
  CodecColorType output_color_type = CodecColorType::L8;
  std::uint8_t channels = 1;
  bool interlaced = false;
};

struct PngImageData {
  DecodedImage image;
  // The zlib stream held more data than the image needs (the extra data and
  // the stream's checksum were not examined).
  bool oversized = false;
};

// Decompresses the concatenated IDAT payloads with exactly the length the
// header implies, reverses the filters and the interlacing and converts the
// samples: 16-bit samples are kept only for plain grey (as L16), every other
// 16-bit image keeps the high byte of each sample; grey of 2 and 4 bits is
// scaled to 8 bits, grey of 1 bit becomes L1 and indexed images P8.
// `plte` is the first PLTE payload (none without a PLTE chunk), `trns` the
// first tRNS payload (empty without one).
CodecResult<PngImageData> decode_png_image_data(const PngImageHeader& header, std::span<const std::uint8_t> data,
                                                std::optional<std::span<const std::uint8_t>> plte,
                                                std::span<const std::uint8_t> trns, LimitsController* controller);

// ------------------------------------------------------------ ancillary chunks

// What the walk collects besides pixels, moved into the raster at the end.
struct PngAncillary {
  std::vector<KeptSegment> metadata_chunks;
  std::vector<UnrecognisedSegment> unknown_chunks;
  ColorMetadata color;
};

enum class AncillaryVerdict : std::uint8_t { Keep, Drop };

// Trial-inflates zTXt, iCCP and iTXt payloads (at most 1 MiB of output);
// every other chunk is kept unexamined. A chunk that does not decompress is
// dropped with a finding of category 1; an unsupported compression method of
// zTXt or iCCP fails the decode. The trial is charged to the controller like
// any other inflation, and its cancellation or budget fault ends the decode.
CodecResult<AncillaryVerdict> check_compressed_chunk(const PngChunk& chunk, std::vector<CodecDiagnostic>& diagnostics,
                                                     LimitsController* controller);

// Sets one field of the colour metadata from a cHRM, gAMA, iCCP or sRGB chunk
// when the field is still unset and the payload has its exact shape;
// otherwise keeps the chunk as a metadata chunk record.
void interpret_color_chunk(const std::array<std::uint8_t, 4>& type, std::span<const std::uint8_t> payload,
                           ColorMetadata& color, std::vector<KeptSegment>& metadata_chunks);

// Files one ancillary chunk that the walk does not handle itself: colour
// chunks into the colour metadata, known metadata chunks into the metadata
// list, APNG control chunks and tRNS nowhere, everything else into the
// unknown list.
CodecResult<void> classify_ancillary_chunk(const PngChunk& chunk, PngAncillary& ancillary,
                                           std::vector<CodecDiagnostic>& diagnostics, LimitsController* controller);

}  // namespace mavrel::codecs::png
