// Alpha-plane unfiltering and animation-frame compositing.
#include "codecs/webp/native/extended.hpp"

#include <algorithm>
#include <cstring>

namespace mavrel::codecs::webp {

namespace {

inline std::uint8_t alpha_at(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  return rgba[(std::size_t{y} * width + x) * 4 + 3];
}

// Source (Rs, Gs, Bs, As) over destination, in unsigned 32-bit arithmetic.
inline void blend_pixel(std::uint8_t* dst, const std::uint8_t* src) {
  // Opaque and fully transparent sources need no arithmetic, and a transparent destination has no
  // colour to mix in. Past these exits as is at least 1, so the division by a below cannot be by
  // zero.
  const std::uint32_t as = src[3];
  if (as == 255) {
    std::memcpy(dst, src, 4);
    return;
  }
  if (as == 0) return;
  const std::uint32_t ad = dst[3];
  if (ad == 0) {
    std::memcpy(dst, src, 4);
    return;
  }
  // Using 256 - as keeps o at most 255 - as, so a fits a byte. Source 200 at alpha 128 over 100 at
  // alpha 255 gives o = 127, a = 255 and (25600 + 12700) / 255, which is 150.
  const std::uint32_t o = ((256 - as) * ad) >> 8;
  const std::uint32_t a = as + o;
  const std::uint32_t scale = 16777216u / a;
  // The weighted sum is at most 255 * a and scale at most 2^24 / a, so the product stays below
  // 2^32.
  for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(((src[c] * as + dst[c] * o) * scale) >> 24);
  dst[3] = static_cast<std::uint8_t>(a);
}

}  // namespace

// Reads the neighbours' alpha from rgba, so the pixels to the left, above and above left must
// already hold their final alpha.
std::uint8_t alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint8_t method,
                             const std::uint8_t* rgba) {
  if (method == 0 || (x == 0 && y == 0)) return 0;
  // Edge pixels use the one neighbour they have, whatever the non-zero method.
  if (x == 0) return alpha_at(rgba, width, 0, y - 1);
  if (y == 0) return alpha_at(rgba, width, x - 1, 0);
  switch (method) {
    case 1:
      return alpha_at(rgba, width, x - 1, y);
    case 2:
      return alpha_at(rgba, width, x, y - 1);
    default: {
      // The gradient can leave the byte range: left 200, above 180 and above left 100 give 280,
      // clamped to 255.
      const int v =
          alpha_at(rgba, width, x - 1, y) + alpha_at(rgba, width, x, y - 1) - alpha_at(rgba, width, x - 1, y - 1);
      return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

// Overwrites only the alpha bytes. Rows must go top down, because a filtered row predicts from the
// alpha already restored above it. The plane holds one byte per pixel, without row padding.
void apply_alpha_plane(const AlphaChunk& chunk, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  const std::uint8_t* plane = chunk.plane.data();
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = rgba + y * stride + 3;
    // The top row has nothing above; up then points at the row itself and is not read.
    const std::uint8_t* up = y > 0 ? row - stride : row;
    const std::uint8_t* in = plane + std::size_t{y} * width;
    if (width == 0) continue;
    // The first pixel of a row predicts from the pixel above (0 at the top);
    // the rest of the first row from the left.
    std::uint8_t left = static_cast<std::uint8_t>((chunk.filtering == 0 || y == 0 ? 0 : up[0]) + in[0]);
    row[0] = left;
    if (chunk.filtering == 0) {
      for (std::uint32_t x = 1; x < width; ++x) row[4 * x] = in[x];
    } else if (y == 0 || chunk.filtering == 1) {
      // left carries the restored value, not the stored residual, and sums wrap modulo 256: 250 +
      // 10 gives 4.
      for (std::uint32_t x = 1; x < width; ++x) row[4 * x] = left = static_cast<std::uint8_t>(left + in[x]);
    } else if (chunk.filtering == 2) {
      for (std::uint32_t x = 1; x < width; ++x) row[4 * x] = static_cast<std::uint8_t>(up[4 * x] + in[x]);
    } else {
      for (std::uint32_t x = 1; x < width; ++x) {
        // Only the prediction is clamped; adding the residual still wraps.
        const int v = std::clamp(int{left} + up[4 * x] - up[4 * (x - 1)], 0, 255);
        row[4 * x] = left = static_cast<std::uint8_t>(v + in[x]);
      }
    }
  }
}

void composite_webp_frame(std::uint8_t* canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                          const std::optional<std::array<std::uint8_t, 4>>& clear, const std::uint8_t* frame,
                          FrameRect rect, bool frame_is_rgba, bool blend, FrameRect previous) {
  const std::size_t stride = std::size_t{canvas_width} * 4;
  // The previous frame's area is cleared before the new frame is drawn, as the two may overlap.
  // Ends are summed in 64 bits so that a large offset plus size cannot wrap before it is clipped
  // to the canvas.
  if (clear && previous.x < canvas_width && previous.y < canvas_height) {
    const std::uint32_t x_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{previous.x} + previous.width, canvas_width));
    const std::uint32_t y_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{previous.y} + previous.height, canvas_height));
    for (std::uint32_t y = previous.y; y < y_end; ++y)
      for (std::uint32_t x = previous.x; x < x_end; ++x)
        std::memcpy(canvas + y * stride + 4 * std::size_t{x}, clear->data(), 4);
  }
  // Comes after the clearing, so a frame wholly off the canvas still has its predecessor removed.
  // It also keeps the subtractions below from wrapping.
  if (rect.x >= canvas_width || rect.y >= canvas_height) return;
  const std::uint32_t w = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.width, canvas_width - rect.x));
  const std::uint32_t h = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.height, canvas_height - rect.y));
  const int bpp = frame_is_rgba ? 4 : 3;
  // Source rows advance by the full frame width even when clipped: 20 pixels at x = 90 on a canvas
  // of 100 draw 10 per row but step by 20.
  const std::size_t frame_stride = std::size_t{rect.width} * static_cast<std::size_t>(bpp);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = frame + y * frame_stride;
    std::uint8_t* dst = canvas + (rect.y + y) * stride + 4 * std::size_t{rect.x};
    // Pixels without alpha are opaque, so blending would change nothing and the flag is not
    // consulted.
    if (!frame_is_rgba) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::memcpy(dst + 4 * x, src + 3 * x, 3);
        dst[4 * x + 3] = 255;
      }
    } else if (!blend) {
      // Replaces the canvas pixels outright, so transparent source pixels erase what was there.
      std::memcpy(dst, src, std::size_t{w} * 4);
    } else {
      for (std::uint32_t x = 0; x < w; ++x) blend_pixel(dst + 4 * x, src + 4 * x);
    }
  }
}

}  // namespace mavrel::codecs::webp
