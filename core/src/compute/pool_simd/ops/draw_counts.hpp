#pragma once
// The block counts of the SIMD drawing executors. Every shape is painted as
// horizontal spans, and a span write of row y, columns xs .. xe costs, once
// clipped to the image: nothing when it misses the image; one masked 16-byte
// block when its bytes number fewer than 16; otherwise one block per whole 16
// bytes and the remaining bytes one at a time. A SpanTally adds up those
// counts for the spans a shape gives, walking the same scan converters that
// paint it (draw/ellipse_ring, draw/clip_ellipse, draw/polygon_fill), without
// touching pixels; rows outside the image cost nothing and are not walked.
#include <cstdint>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/draw/clip_ellipse.hpp"

namespace mavrel::compute::pool_simd {

using DrawPoint = PointI32;

class SpanTally {
 public:
  SpanTally(std::uint32_t width, std::uint32_t height, std::uint32_t channels)
      : width_(width), height_(height), channels_(channels) {}

  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t tail() const { return tail_; }

  // One span write of row y, columns xs .. xe (inclusive).
  void span(std::int64_t y, std::int64_t xs, std::int64_t xe);
  // `times` span writes of columns xs .. xe on rows inside the image.
  void spans(std::uint64_t times, std::int64_t xs, std::int64_t xe);
  // Rows y0 .. y1 (nothing when y1 < y0), each the span x0 .. x1.
  void rows(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
  // The ring of line width w of the ellipse inscribed in the box, span by
  // span as the ring converter gives them (nothing for a reversed box or
  // extents beyond 32 bits).
  void ring(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w);
  // The spans of a clipped ellipse of extents (a, b) whose box starts at
  // (x0, y0); frees its clip tree.
  void clipped(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b, pool_cpu::draw::ClipEllipse& e);
  // The spans of the polygon fill through `points` (nothing below 2 points).
  void polygon(std::span<const DrawPoint> points);
  // The one-pixel line from a to b: one span write per row it visits, that
  // row's run of pixels.
  void line_rows(DrawPoint a, DrawPoint b);
  // The same line written pixel by pixel: one write per pixel.
  void line_pixels(DrawPoint a, DrawPoint b);
  // A polygon's wide outline: bands of width `band` along every side, cut to
  // the polygon's own fill.
  void masked_outline(std::span<const DrawPoint> points, std::uint32_t band);

 private:
  void add(std::uint64_t blocks, std::uint64_t tail);
  // The counts of one write of columns xs .. xe on a row inside the image.
  void span_cost(std::int64_t xs, std::int64_t xe, std::uint64_t& blocks, std::uint64_t& tail) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t channels_;
  std::uint64_t blocks_ = 0;
  std::uint64_t tail_ = 0;
};

}  // namespace mavrel::compute::pool_simd
