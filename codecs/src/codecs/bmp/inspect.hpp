#pragma once
// Header inspection of BMP files: the header record of the open path, read
// with the decoder's own header reading, so that every file the probe
// accepts decodes to the size and layout it reports.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::bmp {

// Size, declared bits per pixel, layout (`L1`, `L8`, `P8`, `Rgb8` or
// `Rgba8`) and, for `P8`, the palette; one frame, no transparency.
CodecResult<CoreImageInfo> inspect_bmp(std::span<const std::uint8_t> data);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_bmp(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::bmp
