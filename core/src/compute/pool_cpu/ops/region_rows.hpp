#pragma once
// The row frame of the executors that change one rectangle of an image and
// copy the rest (paste, alpha compositing): every output row is written once,
// the bytes outside the rectangle copied from the destination and the bytes
// inside it produced by the caller's row function.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "raster/dynamic.hpp"
#include "support/error.hpp"
#include "support/function_ref.hpp"

namespace mavrel::compute::pool_cpu {

// Where a source of sw × sh pixels placed with its top-left pixel at (x, y)
// lands in a destination of dw × dh pixels: region pixel (i, j) reads source
// pixel (sx + i, sy + j) and writes destination pixel (dx + i, dy + j), for
// i < w and j < h. Computed in 64 bits, so any x and y are fine.
struct PasteRegion {
  std::uint32_t sx = 0;
  std::uint32_t sy = 0;
  std::uint32_t dx = 0;
  std::uint32_t dy = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool empty() const { return w == 0 || h == 0; }
  friend bool operator==(const PasteRegion&, const PasteRegion&) = default;
};
PasteRegion paste_region(std::int32_t x, std::int32_t y, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                         std::uint32_t dh);

// A fresh raster of the same variant and size, for a caller that writes
// every one of its samples.
raster::DynamicImage uninit_like(const raster::DynamicImage& image);

// The rectangle in bytes of rows of `stride` bytes: rows [top, top + rows),
// bytes [left, left + length) of each.
struct ByteRect {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
  std::size_t left = 0;
  std::size_t length = 0;
};

// out and dst hold `height` rows of `stride` bytes (the caller checks the
// lengths). Rows outside the rectangle are copied from dst; a row inside it
// gets dst's bytes before and after the rectangle and inside(j, out_bytes,
// dst_bytes) for the rectangle's j-th row, pointing at byte `left` of the
// output and destination rows. Rows run on the pool when `parallel` (one
// task per row at the finest), else in order on the calling thread. A failure
// inside a task becomes InternalError.
std::expected<void, CoreError> copy_rows_around(std::span<std::uint8_t> out, const std::uint8_t* dst,
                                                std::size_t stride, std::uint32_t height, const ByteRect& rect,
                                                bool parallel,
                                                support::FunctionRef<void(std::size_t, std::uint8_t*,
                                                                          const std::uint8_t*)> inside);

}  // namespace mavrel::compute::pool_cpu
