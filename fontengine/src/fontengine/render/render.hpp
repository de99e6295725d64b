#pragma once
// The render driver: the one place that decides the geometry of a rendered
// glyph (which rasterizer runs, how the outline's box is rounded to whole
// pixels, where the bitmap's top-left corner lies relative to the glyph
// origin, how large the buffer is and which sizes are refused).
#include "fontengine/error.hpp"
#include "fontengine/grays/gray_raster.hpp"
#include "fontengine/render/bitmap.hpp"
#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

// Largest bitmap buffer the driver allocates, in bytes (the 4 × 4
// supersampled buffer of overlapping outlines included): larger sizes fail
// with RasterizerOverflow before anything is allocated.
inline constexpr std::int64_t kMaxGlyphBitmapBytes = std::int64_t{1} << 28;

// Renders `outline` (consumed: Mono and supersampled renders move its points)
// in `mode`. Normal, Lcd and LcdV run the coverage rasterizer with `pool`
// (lent for the call; its lists keep their capacity), Mono the profile
// rasterizer. `check` is the size check word (render_size_check; 0 from the
// text layer). Sizes beyond the limits fail with RasterizerOverflow;
// malformed contours with the rasterizers' InvalidGlyphOutline errors.
//
// Geometry: Normal uses the outline's box and `left`/`top`; Mono rounds the
// control box of the points with `left`/`bottom`; Lcd adds a third of a pixel
// of margin on both sides and rasterizes three shifted passes into
// interleaved bytes (pitch a multiple of 4), LcdV three passes into
// interleaved rows. An outline with no points or no contours gives an empty
// bitmap (Mono: a 1 × 1 bitmap of two zero bytes, top 1).
FontResult<GlyphBitmap> render_glyph(RenderOutline outline, RenderMode mode, RenderSizeCheck check,
                                     GrayCellPool& pool);

}  // namespace mavrel::fontengine
