#pragma once
// Decoding one GIF image block into its own raster: the image descriptor,
// the local colour table, the size checks, the sequence budget, the LZW data
// and the grey or indexed form of the result.
#include <cstdint>
#include <optional>
#include <span>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/format.hpp"
#include "codecs/gif/cursor.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// The most pixels one GIF frame may have.
inline constexpr std::uint64_t GIF_FRAME_PIXEL_LIMIT = 178'956'970;
inline constexpr const char* GIF_BOMB_MESSAGE = "GIF frame expands beyond Mavrel's decompression-bomb limit";
inline constexpr const char* GIF_ZERO_FRAME_MESSAGE = "GIF frame dimensions must be nonzero";

struct DecodedGifFrame {
  // Rows top to bottom whatever the stored order; one index (or grey level) per byte.
  DecodedImage image;
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  bool interlaced = false;
};

// The decoded-byte limits of one frame sequence, updated in place.
struct SequenceDecodeBudget {
  std::optional<std::uint64_t> frame_maximum;
  std::optional<std::uint64_t> remaining;
  std::optional<std::uint64_t> sequence_maximum;
  ImageFormat format = ImageFormat::Gif;
};

// Charges width x height bytes (one per pixel for both `L8` and `P8`); the
// budget is unchanged on failure.
CodecResult<void> charge_frame_decoded_bytes(SequenceDecodeBudget& budget, PixelLayout layout, std::uint32_t width,
                                             std::uint32_t height);

// The frame size checks, in their order: zero width or height, then the
// pixel limit.
CodecResult<void> check_gif_frame_size(std::uint16_t width, std::uint16_t height);

// The table is the identity grey ramp: every entry i (at most 256 compared)
// is (i, i, i) and the length is a multiple of 3.
bool is_identity_grey_ramp(std::span<const std::uint8_t> table);

// The cursor stands just after the separator 0x2C; on success it is after the
// image data's terminator. `global_table` is absent when the screen declares
// none; the transparency values come from the Graphic Control Extension that
// came after the previous image. Without a budget the frame is not charged.
CodecResult<DecodedGifFrame> decode_gif_frame(GifCursor& cursor, std::optional<std::span<const std::uint8_t>> global_table,
                                              bool has_transparency, std::uint8_t transparent_index,
                                              SequenceDecodeBudget* budget, LimitsController* controller);

// `frames` when it is not zero, else Malformed "GIF contains no image frame".
CodecResult<std::size_t> require_gif_frame(std::size_t frames);

}  // namespace mavrel::codecs::gif
