#pragma once
// The GIF probe: walks every block without decompressing image data, counts
// the frames, applies the decompression-bomb limit to the canvas (the larger
// of the logical screen and every frame's right and bottom edge), and reports
// the first frame as the decoder will hand it out: its own size, the grey
// layout where the decoder gives grey, its colour table and transparency.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/gif/cursor.hpp"
#include "codecs/info.hpp"

namespace mavrel::codecs::gif {

CodecResult<CoreImageInfo> inspect_gif(std::span<const std::uint8_t> data);

// The colour table that bit 7 of `packed` announces, copied; none without it.
CodecResult<std::optional<std::vector<std::uint8_t>>> read_gif_color_table(GifCursor& cursor, std::uint8_t packed);

// The table with alpha bytes (255, 0 at the index) when the transparency flag
// is set and the index lies inside the table; otherwise without alpha.
IndexedPalette gif_palette_with_transparency(std::vector<std::uint8_t> table, bool has_transparency,
                                             std::uint8_t transparent_index);

// The bytes of `input` that are not image data (the walk of metadata
// measurement; codecs/measure.hpp).
CodecResult<std::uint64_t> measure_gif(std::span<const std::uint8_t> input);

}  // namespace mavrel::codecs::gif
