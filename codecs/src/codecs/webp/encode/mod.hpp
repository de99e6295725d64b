#pragma once
// The WebP encode front's container writing: RIFF chunks, and the extended
// file (VP8X, ICCP, the image chunks, EXIF, XMP) that carries metadata
// around the image chunks of a finished simple or extended file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/encode.hpp"
#include "codecs/error.hpp"
#include "codecs/decoded.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::webp {

using FourCcBytes = std::span<const std::uint8_t, 4>;

// Appends FourCC, the payload size (32-bit little-endian), the payload and a
// zero pad byte after an odd payload. With a controller the payload is copied
// in pieces of 1024 bytes with a checkpoint after each full piece.
CodecResult<void> append_riff_chunk(support::FileBytes& out, FourCcBytes fourcc,
                                    std::span<const std::uint8_t> payload, LimitsController* controller);
// Appends `bytes` unchanged (with a controller: a checkpoint per full 1024 bytes).
CodecResult<void> append_payload_with_checkpoints(support::FileBytes& out, std::span<const std::uint8_t> bytes,
                                                  LimitsController* controller);
// Writes the same chunk form at `cursor` of a buffer of final size and
// advances the cursor past the padded chunk.
CodecResult<void> put_riff_chunk_at(std::span<std::uint8_t> buffer, std::size_t& cursor, FourCcBytes fourcc,
                                    std::span<const std::uint8_t> payload);
// Writes the RIFF size field (file length − 8).
CodecResult<void> finish_riff_size(support::FileBytes& file);
// EXIF data without a leading "Exif\0\0", when it has one.
std::optional<std::span<const std::uint8_t>> strip_exif_prefix(std::span<const std::uint8_t> exif);

// The extended file of a finished WebP file (`file`: RIFF header, then the
// image chunks, or the encoder's own VP8X chunk and its image chunks) with
// the metadata of `options`: VP8X (ICC 0x20, alpha 0x10 when `uses_alpha`,
// EXIF 0x08, XMP 0x04; canvas width and height), ICCP, the image chunks as
// they are, EXIF, XMP. Without a controller it is built in `file`'s own
// storage, grown once to its final length.
CodecResult<support::FileBytes> build_extended_webp(support::FileBytes file,
                                                    const WebpEncodeOptions& options, bool uses_alpha,
                                                    std::uint32_t width, std::uint32_t height,
                                                    LimitsController* controller);

}  // namespace mavrel::codecs::webp

namespace mavrel::codecs::webp {

struct Vp8lWorkspace;

// The per-call scratch of the encoder: the alpha plane and the lossless
// workspace shared by every image of the call.
struct WebpEncodeScratch {
  std::vector<std::uint8_t> alpha_plane;
  std::unique_ptr<Vp8lWorkspace> workspace;
  WebpEncodeScratch();
  ~WebpEncodeScratch();
};

struct EncodedWebp {
  support::FileBytes file;
  bool uses_alpha = false;  // an alpha channel with some alpha below 255
};

// One raster to a complete WebP file: lossless (VP8L) when `options.lossless`
// is true, else through the lossy entries with an ALPH chunk when some pixel
// is not opaque. The layout and the sides the path can hold are checked
// before any pixel is converted.
CodecResult<EncodedWebp> encode_webp_main(const DecodedImage& image, const WebpEncodeOptions& options,
                                          WebpEncodeScratch& scratch, LimitsController* controller);

// The WebP encode: option checks, the encoder main, and the extended file
// when ICC, EXIF or XMP data is given.
CodecResult<support::FileBytes> encode_webp(const DecodedImage& image, const WebpEncodeOptions& options,
                                            LimitsController* controller);

// The refusals of encode_webp that need no pixel, in its order: the quality
// and method options, the layout, the sides.
CodecResult<void> check_webp_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    const WebpEncodeOptions& options);

}  // namespace mavrel::codecs::webp
