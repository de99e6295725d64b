#pragma once
// Inspection: the header record of one encoded image of a known format, read
// without decoding any pixel data. Opening a file runs detection, metadata
// measurement and then `inspect_image`; the core keeps the record beside the
// encoded bytes for the life of the opened image.
//
// Every probe has the form (bytes) -> CoreImageInfo or CodecFault and fills a
// complete record, starting from `probe_record`. The dispatcher labels a
// probe's fault "inspect" and converts it with the input's format and the
// stage `Inspection`.
#include <cstdint>
#include <expected>
#include <span>

#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs {

// The decompression-bomb limit: the largest pixel count (width x height,
// computed in 64 bits) that inspection accepts for PNG (also PNG entries of
// ICO/CUR files), GIF canvases, WebP and TIFF headers. JPEG, BMP and icon DIB
// entries get no pixel-count check here.
inline constexpr std::uint64_t DECOMPRESSION_BOMB_LIMIT = 178'956'970;

constexpr bool exceeds_decompression_bomb_limit(std::uint64_t width, std::uint64_t height) {
  // Both factors are at most 2^32 - 1, so the product fits 64 bits.
  return width * height > DECOMPRESSION_BOMB_LIMIT;
}

// The record every probe starts from: no palette, empty metadata, no byte
// order, no transparency, one frame, no hotspot, not animated, complete, and
// the probe's own format. (Inline, so that a probe built on its own, as the
// sanitizer tests build them, needs nothing else of the front end.)
inline CoreImageInfo probe_record(ImageFormat format) {
  // The record's defaults are the shared starting values.
  CoreImageInfo record;
  record.format = format;
  return record;
}

// A probe: the whole encoded image in, the header record or a fault out.
using ProbeFn = CodecResult<CoreImageInfo> (*)(std::span<const std::uint8_t> data);

// The probe of `format`'s row, or nullptr where it has none: `Avif`, and the
// formats whose codec is not part of this build (inspecting those refuses
// with a `TargetUnavailable` fault, "GIF inspection is not available").
ProbeFn probe_for_format(ImageFormat format);

// Inspects one encoded image. `data` is the whole image, `format` one of the
// eight formats (as detection found it). `Avif` is refused at once with
// FeatureDisabled "avif", unlabelled.
std::expected<CoreImageInfo, CodecError> inspect_image(std::span<const std::uint8_t> data, ImageFormat format);

}  // namespace mavrel::codecs
