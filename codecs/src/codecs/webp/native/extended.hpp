#pragma once
// The pieces of the extended WebP format that work on decoded pixels: the
// alpha-plane filter predictor of ALPH chunks and the compositing of an
// animation frame onto its canvas.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "codecs/webp/native/lossless.hpp"

namespace mavrel::codecs::webp {

// The prediction for pixel (x, y) of an ALPH plane filtered with `method`
// (0 none, 1 horizontal, 2 vertical, 3 gradient), from the alpha bytes
// (every fourth byte from byte 3) of the RGBA buffer `rgba`, which already
// hold their final values for every pixel before (x, y) in row order.
std::uint8_t alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint8_t method,
                             const std::uint8_t* rgba);

// Sets the alpha byte of every pixel of the width x height RGBA buffer to
// (alpha_predictor at (x, y) + plane[y * width + x]) mod 256, row by row from
// the top and left to right. The plane holds width x height bytes.
void apply_alpha_plane(const AlphaChunk& chunk, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

struct FrameRect {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Draws one animation frame onto the RGBA canvas: first, when `clear` is
// given, every pixel of the previous frame's rectangle becomes the clear
// colour; then the frame (RGB frames with alpha 255; RGBA frames copied as
// they are, or alpha-blended over the canvas when `blend` is set) over its
// rectangle, both clipped to the canvas.
void composite_webp_frame(std::uint8_t* canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                          const std::optional<std::array<std::uint8_t, 4>>& clear, const std::uint8_t* frame,
                          FrameRect rect, bool frame_is_rgba, bool blend, FrameRect previous);

}  // namespace mavrel::codecs::webp
