#pragma once
// The GIF LZW encoder: index bytes to the variable-length code stream (codes
// least significant bit first), and the framing of that stream as GIF image
// data. Fixed choices: minimum code size 8 whatever the colour table's size,
// the dictionary is cleared only when it is full, and the whole frame is
// coded before it is cut into sub-blocks.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::gif {

inline constexpr std::uint8_t GIF_LZW_MINIMUM_CODE_SIZE = 8;

// The code bytes of one frame (at least one index). With a controller: one
// checkpoint before every index after the first.
CodecResult<std::vector<std::uint8_t>> gif_lzw_encode(std::span<const std::uint8_t> indices,
                                                      LimitsController* controller);

// Appends the image data: the minimum code size byte, the code bytes in
// sub-blocks of at most 255 bytes (each after its length byte), and the
// zero terminator.
void append_gif_image_data(support::FileBytes& out, std::span<const std::uint8_t> code_bytes);

}  // namespace mavrel::codecs::gif
