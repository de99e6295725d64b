#pragma once
// Metadata byte measurement: an optional limit on how many bytes of an
// encoded file are not image data. The file's container is walked, every
// byte outside the image data is counted, and a count above the caller's
// maximum fails with LimitExceeded (resource MetadataBytes). Without a
// maximum nothing is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "codecs/error.hpp"
#include "codecs/format.hpp"

namespace mavrel::codecs {

// `operation` names the operation the limit failure is reported under
// (Inspection on the open path, StillDecode before decoding). A fault of the
// walk is labelled "metadata measure" and converted with the format and the
// stage Inspection. AVIF is refused with FeatureDisabled "avif" when a
// maximum is given. A format whose row has no walk is refused with a
// TargetUnavailable fault ("<FORMAT> metadata measurement is not available") when
// a maximum is given.
std::expected<void, CodecError> measure_metadata_bytes(std::optional<std::uint64_t> maximum,
                                                       std::span<const std::uint8_t> input, ImageFormat format,
                                                       CodecOperation operation);

// The container walks: the count of bytes of `input` that are not image data.
// JPEG: the marker structure up to the end of the last scan minus the
// entropy-coded data; PNG: every chunk minus IDAT payloads and fdAT payloads
// after their sequence numbers; GIF: every block minus the image data
// sub-blocks; BMP: the declared pixel-data offset; WebP: the RIFF size minus
// the top-level VP8, VP8L and ALPH payloads; ICO: the header and directory;
// TIFF: the directory chain and the strips or tiles it declares.
CodecResult<std::uint64_t> measure_jpeg(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_png(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_gif(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_bmp(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_webp(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_ico(std::span<const std::uint8_t> input);
CodecResult<std::uint64_t> measure_tiff(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs
