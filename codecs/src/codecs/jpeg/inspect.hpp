#pragma once
// JPEG header inspection: a light marker walk from SOI to the first SOS that
// finds the frame header, without parsing tables, scans or entropy-coded
// data. The same walk is the structural check of JPEG verification.
#include <cstdint>
#include <optional>
#include <span>

#include "codecs/error.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::jpeg {

// Walks the markers up to the first SOS and returns the payload (the bytes
// after the length field) of the first SOF0 or SOF2 segment before it, or
// none when SOS comes first. Other frame types are passed over, bytes between
// segments are skipped, and the length field of a non-SOS segment below 2 is
// ignored (the walk goes on right after its marker code). No fault carries a
// structure location.
CodecResult<std::optional<std::span<const std::uint8_t>>> inspect_jpeg(std::span<const std::uint8_t> data);

// The JPEG probe: size, layout (L8, Rgb8 or Cmyk8 by component count) and the
// 8-bit precision from the frame header that `inspect_jpeg` finds.
CodecResult<CoreImageInfo> inspect_jpeg_info(std::span<const std::uint8_t> data);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_jpeg(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::jpeg
