#pragma once
// The lossy (VP8) entries the WebP encoder main calls. Each returns a
// complete WebP file or a fault, which the encoder passes on unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

// RGB bytes (3 per pixel) to "RIFF", size, "WEBP" and one "VP8 " chunk.
CodecResult<support::FileBytes> encode_vp8_simple(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality,
                                                  std::uint8_t method, LimitsController* controller);

// RGBA bytes (4 per pixel) and the ALPH payload (header byte and data) to
// "RIFF", size, "WEBP", "VP8X" (flags 0x10), "ALPH" and "VP8 ".
CodecResult<support::FileBytes> encode_vp8_extended(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t quality,
                                                    std::uint8_t method, std::span<const std::uint8_t> alph,
                                                    LimitsController* controller);

}  // namespace mavrel::codecs::webp
