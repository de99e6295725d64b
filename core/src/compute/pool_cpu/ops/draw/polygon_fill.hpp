#pragma once
// Straight-edged shapes: the one-pixel line, the corners of a wide line and
// the scan-line polygon fill behind wide lines and polygon fills. The
// arithmetic is integer or single/double precision fixed to each step, so the
// same input always paints the same pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "support/function_ref.hpp"

namespace mavrel::compute::pool_cpu::draw {

// The one-pixel line from (x0, y0) to (x1, y1), both ends included, clipped
// to the target (on a row view, to its rows: each view paints exactly the
// whole line's pixels of its rows). A line of equal end points paints that
// one pixel; no pixel is painted twice.
void bresenham_line(DrawTarget& target, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Ink ink);

// The four corners of a line of `width` pixels (width >= 2 in use), or none
// when the end points are equal.
std::optional<std::array<Point, 4>> wide_line_corners(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                      std::int32_t y1, std::uint32_t width);

// Receives the spans of a fill, already clipped: row y < height, columns
// x0 <= x1 < width.
using SpanSink = support::FunctionRef<void(std::uint32_t y, std::uint32_t x0, std::uint32_t x1)>;

// The pixels of the polygon through `points` (closed from the last point to
// the first) within width × height, as spans: first the horizontal edges,
// then row by row. Fewer than 2 points give nothing. Every span lies within
// the rows of the points' y range. The row scan may be kept to rows
// [row_lo, row_hi): each row's spans are worked out from the sides alone, so
// those rows get exactly their spans of the whole scan (horizontal edges
// still come out for every row).
void fill_polygon_spans(std::span<const Point> points, std::uint32_t width, std::uint32_t height, SpanSink sink,
                        std::uint32_t row_lo = 0, std::uint32_t row_hi = UINT32_MAX);

// fill_polygon_spans painted into the target with `ink`.
void fill_polygon(std::span<const Point> points, DrawTarget& target, Ink ink);

}  // namespace mavrel::compute::pool_cpu::draw
