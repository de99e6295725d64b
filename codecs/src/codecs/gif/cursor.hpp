#pragma once
// Reading primitives of a GIF stream in memory: a cursor with its field
// readers, the data sub-block chains and the Graphic Control Extension. The
// reader, the probe and the length measurement all walk blocks with these.
// Truncation is a `NeedMore` fault whose minimum is the smallest input length
// that could let the read succeed; a failed read leaves the position
// unspecified and the caller abandons the stream.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/gif/sequence.hpp"

namespace mavrel::codecs::gif {

inline constexpr const char* TRUNCATED_FIELD = "truncated GIF field";
inline constexpr const char* TRUNCATED_BYTE = "truncated GIF byte field";

struct GifCursor {
  std::span<const std::uint8_t> input;
  std::uint64_t position = 0;

  std::uint64_t remaining() const { return position < input.size() ? input.size() - position : 0; }

  CodecResult<std::uint16_t> read_u16();
  CodecResult<std::uint8_t> read_u8();
  CodecResult<void> skip(std::uint64_t n);
  // A view into the input.
  CodecResult<std::span<const std::uint8_t>> read_slice(std::uint64_t n);
};

// The size of a colour table whose size bits are the low three of `packed`.
constexpr std::uint64_t color_table_bytes(std::uint8_t packed) { return 3ull << ((packed & 7) + 1); }

struct GifGraphicControl {
  bool has_transparency = false;
  // As stored, also without the transparency bit.
  std::uint8_t transparent_index = 0;
  FrameDisposal disposal = FrameDisposal::Unspecified;
  // The 3-bit field as stored.
  std::uint8_t raw_disposal = 0;
  // Hundredths of a second.
  std::uint16_t delay = 0;
  // The byte after the transparent index was not the terminator: it was
  // taken as the length of one more sub-block, and a chain followed.
  bool trailing_data = false;
  // The block size byte was not 4 (four body bytes are read in any case).
  bool irregular_size = false;
};

// Called with the cursor just after the label 0xF9.
CodecResult<GifGraphicControl> read_gif_graphic_control(GifCursor& cursor);

// The joined payload of a sub-block chain; the cursor ends after the terminator.
CodecResult<std::vector<std::uint8_t>> read_gif_sub_blocks(GifCursor& cursor);
// Passes the chain; returns the number of payload bytes it carries.
CodecResult<std::uint64_t> skip_gif_sub_blocks(GifCursor& cursor);

}  // namespace mavrel::codecs::gif
