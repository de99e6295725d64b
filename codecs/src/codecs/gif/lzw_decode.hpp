#pragma once
// The GIF LZW decoder: the joined image data of one image to exactly its
// pixel count of colour indices. Strict about the start of the stream and
// about running out of codes (a truncated stream is an error, not a partial
// image); once the frame is full the rest of the data is ignored.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// `minimum_code_size` must lie in 2..8. With a controller: one checkpoint
// before every code, and one per 1024 steps of a string's prefix walk and per
// 1024 bytes of a string written out.
CodecResult<PixelBytes> decode_gif_lzw(std::span<const std::uint8_t> payload, std::uint8_t minimum_code_size,
                                       std::uint64_t pixel_count, LimitsController* controller);

// The rows of an interlaced image (passes of rows 0, 8, 16, ...; 4, 12, ...;
// 2, 6, ...; 1, 3, ...) in top-to-bottom order, as a new buffer.
PixelBytes deinterlace_gif_rows(std::span<const std::uint8_t> rows, std::uint32_t width, std::uint32_t height);

// The destination row of every stored row of an interlaced image, in stored order.
std::vector<std::uint32_t> gif_interlace_order(std::uint32_t height);

}  // namespace mavrel::codecs::gif
