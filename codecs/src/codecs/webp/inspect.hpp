#pragma once
// The WebP probe: the header record of a WebP file, from the RIFF container
// and the first chunk (simple lossy, lossless or extended); for extended
// files every top-level chunk is walked to check the image chunk against the
// canvas, count animation frames and find the animation control chunk.
// No bitstream is decoded.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::webp {

CodecResult<CoreImageInfo> inspect_webp(std::span<const std::uint8_t> data);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_webp(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::webp
