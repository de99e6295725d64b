#pragma once
// The anti-aliased coverage rasterizer: a glyph outline in 26.6 fixed point
// becomes exact 8-bit area coverage. Every line and curve deposits signed
// cover and area into one cell per pixel it touches, kept in a sorted list per
// scanline; a final sweep turns the running cover and each cell's area into
// pixel values under the non-zero or even-odd rule.
//
// One routine serves every gray target through a view (rows, pitch, pixel
// stride, start offset): the 8-bit bitmap, each interleaved pass of the
// subpixel modes and the 4 × 4 supersampled buffer of overlapping outlines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/outline/outline.hpp"
#include "support/function_ref.hpp"

namespace mavrel::fontengine {

// One pixel's accumulation. Positions inside a pixel count in 1/256 pixel
// (24.8): cover is the signed sum of the vertical extents of the segments
// crossing the cell, area the signed sum of (fy2 − fy1) × (fx1 + fx2).
struct GrayCell {
  std::int32_t x = 0;
  std::int32_t cover = 0;
  std::int32_t area = 0;
};

// A cell of the dense store: the accumulation of one pixel of the clip box.
struct GrayAccum {
  std::int32_t cover = 0;
  std::int32_t area = 0;
};

// The rasterizer's scratch store. A run into a buffer whose clip box has at
// most kGrayDenseCells cells (one column more than the box: the column left
// of it that takes the folded coverage) accumulates into `dense`, one cell
// per pixel, row after row; any other run keeps one cell list per scanline
// of the clip box in `rows`, each sorted by x. The caller owns the store and
// lends it to a run; both keep their capacity from run to run, so rendering
// a run of glyphs allocates only when a glyph needs more cells than any
// before it. Both give the same bytes.
inline constexpr std::int64_t kGrayDenseCells = std::int64_t{1} << 16;

struct GrayCellPool {
  std::vector<std::vector<GrayCell>> rows;
  std::vector<GrayAccum> dense;
};

// Receives runs instead of the buffer: (row, first column, length, value).
using GraySpanSink = support::FunctionRef<void(std::int32_t, std::int32_t, std::int32_t, std::uint8_t)>;

// Where a run writes. Row 0 of the view is its top row: scanline y of the
// outline lands in view row (rows − 1 − y), column c at byte c × stride of
// that row, from `start` on. Bytes outside `buffer` are never written; values
// are stored, not added, so passes sharing a buffer never touch each other's
// bytes.
struct GrayTarget {
  std::span<std::uint8_t> buffer;
  std::int64_t rows = 0;
  std::int64_t pitch = 0;
  std::int64_t stride = 1;
  std::int64_t start = 0;
  std::optional<GraySpanSink> sink;  // when set, runs go here instead
  std::int64_t shift_x = 0;          // 26.6, added to every point
  std::int64_t shift_y = 0;
  std::int32_t flags = 0;            // outline_flag::EvenOdd selects the even-odd rule
};

// Half-open clip box in pixels.
struct GrayClip {
  std::int32_t min_ex = 0;
  std::int32_t max_ex = 0;
  std::int32_t min_ey = 0;
  std::int32_t max_ey = 0;
};

// Rasterizes the first min(contours.size(), n_contours) contours. Malformed
// contours fail with InvalidGlyphOutline ("outline: contour end before start",
// "outline: contour end beyond points", "outline: contour starts with cubic",
// "outline: expected conic tag", "outline: bad cubic tag sequence"); geometry
// outside the clip box is never an error (rows outside are skipped, columns
// right of it dropped, columns left of it folded into column min_ex − 1).
FontResult<void> rasterize_gray(GrayCellPool& pool, const GrayTarget& target, std::span<const OutlinePoint> points,
                                std::span<const std::uint8_t> tags, std::span<const std::int16_t> contours,
                                std::int32_t n_contours, const GrayClip& clip);

// The number of lines a conic arc is drawn with, by its deviation
// max(|p0 + p2 − 2 p1|) per axis in 1/256 pixel: one line up to 64 (a quarter
// pixel), else 2^k lines for the least k ≥ 1 with deviation >> 2k ≤ 64.
int gray_conic_lines(std::int64_t deviation);

// The pixel value of an accumulation already shifted down by 9 bits.
constexpr std::uint8_t gray_value(std::int64_t v, bool even_odd) {
  if (even_odd) {
    if (v & 256) v = -v - 1;
    return static_cast<std::uint8_t>(v & 255);
  }
  if (v < 0) v = -v - 1;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

}  // namespace mavrel::fontengine
