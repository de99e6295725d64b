#pragma once
// Frame preparation for the GIF writer: a single frame is written as it is;
// an animation is played onto an RGBA canvas the way a viewer shows it, a
// frame that leaves the canvas unchanged is dropped (its time goes to the
// frame before), and every later frame is cut to the box of canvas pixels
// that changed, with a colour table computed from the whole canvas. While
// writing, pixels that repeat the previous frame become transparent.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/gif/sequence.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// The largest canvas a frame sequence may be played onto, in pixels.
inline constexpr std::uint64_t GIF_CANVAS_PIXEL_LIMIT = 268'435'456;

// `sequence` has been validated by the writer; `frames` is 1 or all of them.
// With `override_disposal` every source frame is disposed of with that value.
CodecResult<std::vector<SequenceFrame>> prepare_gif_frames(const ImageSequence& sequence, std::size_t frames,
                                                           std::optional<std::uint8_t> override_disposal,
                                                           LimitsController* controller);

// Draws the frame's image at (x, y) on an RGBA canvas `canvas_width` pixels wide.
CodecResult<void> composite_frame_onto_canvas(std::span<std::uint8_t> canvas, std::uint32_t canvas_width,
                                              const DecodedImage& image, std::uint32_t x, std::uint32_t y,
                                              bool skip_transparent);

// Adds c/d seconds to a/b (kept unreduced beyond the common factor of b and d).
CodecResult<FrameDuration> add_durations(FrameDuration a, FrameDuration c);

// One frame's indices with the colour each stands for, as written: the table
// entry and alpha 0 for the declared transparent index, 255 otherwise.
struct WrittenColors {
  std::span<const std::uint8_t> indices;
  std::span<const std::uint8_t> table;
  std::optional<std::uint8_t> transparent;
};

// Every current pixel whose written colour (all four channels) equals the
// previous frame's at the same position becomes `transparent_index`.
void mark_unchanged_pixels_transparent(const WrittenColors& previous, std::span<std::uint8_t> current,
                                       std::span<const std::uint8_t> current_table, std::uint8_t transparent_index);

}  // namespace mavrel::codecs::gif
