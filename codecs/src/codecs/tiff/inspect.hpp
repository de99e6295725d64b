#pragma once
// The TIFF probe: the header record of a classic TIFF file's first
// directory, with the checks that make sure the decoder will find what it
// needs (a supported compression, usable strip or tile offsets, tile sizes,
// uniform bits per sample), and the number of directories in the chain.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::tiff {

CodecResult<CoreImageInfo> inspect_tiff(std::span<const std::uint8_t> data);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_tiff(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::tiff
