#pragma once
// Glyph bitmaps: what the render driver produces and what the embedded-bitmap
// and bitmap-font readers fill the same way.
#include <cstdint>
#include <vector>

namespace mavrel::fontengine {

// Internal pixel modes. The handle layer reports them in its public numbering
// (Gray 2, Mono 1, Gray2 3, Gray4 4, Lcd 5, LcdV 6, Bgra 7).
enum class PixelMode : std::uint8_t {
  Gray = 0,   // one byte per pixel, 0 = no coverage, 255 = full
  Mono = 1,   // one bit per pixel, most significant bit leftmost
  Gray2 = 2,
  Gray4 = 3,
  Lcd = 4,    // one byte per subpixel, three per pixel side by side
  LcdV = 5,   // three rows per pixel row
  Bgra = 6,
};

struct GlyphBitmap {
  std::vector<std::uint8_t> buffer;  // rows × pitch bytes, row 0 on top
  std::int32_t width = 0;            // pixels per row (Lcd: subpixels)
  std::int32_t rows = 0;             // rows (LcdV: three per pixel row)
  std::int32_t pitch = 0;            // bytes from one row to the next
  std::int32_t left = 0;             // column of the left edge, from the glyph origin
  std::int32_t top = 0;              // row of the top edge, y up
  std::uint16_t num_grays = 256;
  PixelMode pixel_mode = PixelMode::Gray;

  friend bool operator==(const GlyphBitmap&, const GlyphBitmap&) = default;
};

// How the render driver rasterizes.
enum class RenderMode : std::uint8_t { Normal = 0, Mono = 1, Lcd = 2, LcdV = 3 };

// The size check word of `render_glyph`: bit 0 enables the Normal mode's check
// against ten times the size; bits 16-31 the x ppem, bits 32-47 the y ppem.
using RenderSizeCheck = std::uint64_t;

constexpr RenderSizeCheck render_size_check(std::uint16_t x_ppem, std::uint16_t y_ppem) {
  return 1u | (RenderSizeCheck{x_ppem} << 16) | (RenderSizeCheck{y_ppem} << 32);
}

}  // namespace mavrel::fontengine
