#pragma once
// Header inspection of ICO and CUR files: the container and directory, the
// entry the decoder would choose, described by the PNG probe, the icon DIB
// probe or (behind a synthetic file header) the BMP probe.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::ico {

// The chosen entry's record with the format `Ico`, one frame, and for a
// cursor the entry's hotspot. Faults of the entry's probe are malformed data
// (never a request for more input), labelled "ico_png", "ico_dib" or
// "ico_cur_dib" at the payload's offset.
CodecResult<CoreImageInfo> inspect_ico(std::span<const std::uint8_t> data);

// An icon DIB: size (rows = half the height field), `Rgba8`, the declared
// bits per pixel.
CodecResult<CoreImageInfo> inspect_ico_dib(std::span<const std::uint8_t> payload);

// A cursor DIB, judged by the BMP probe.
CodecResult<CoreImageInfo> inspect_cur_dib(std::span<const std::uint8_t> payload, std::uint32_t declared_size);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_ico(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::ico
