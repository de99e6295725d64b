#pragma once
// The GIF writer's reduction of an RGB frame with more than 256 distinct
// colours: median cut into 256 groups, one entry per group from its
// pixel-weighted mean, the exact nearest entry (squared RGB distance) of
// every distinct colour, unused entries dropped. Never a transparent index.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/gif/colors.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// RGB bytes (3 per pixel) to a colour table and one index per pixel.
CodecResult<GifFrameColors> quantize_rgb_frame(std::span<const std::uint8_t> rgb, LimitsController* controller);

}  // namespace mavrel::codecs::gif
