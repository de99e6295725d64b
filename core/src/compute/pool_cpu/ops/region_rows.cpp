/*
 * Works out where a source placed over a destination overlaps it, and writes output rows that keep
 * the destination's bytes outside one rectangle. The overlap is in pixels while the row copy works
 * in bytes, so a caller converts between the two. The rectangle's bytes are left entirely to the
 * caller's row function.
 */
#include "compute/pool_cpu/ops/region_rows.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "compute/pool_cpu/ops/frame.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {

PasteRegion paste_region(std::int32_t x, std::int32_t y, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                         std::uint32_t dh) {
  auto clamp = [](std::int64_t v, std::uint32_t hi) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, hi));
  };
  PasteRegion r;
  // Widening before the negation keeps the lowest 32-bit value from overflowing. For x = -3, sw =
  // 10 and dw = 5, sx is 3, dx is 0 and w is min(5, 7) = 5; for x = 8, dx stops at 5 and w is 0.
  r.sx = clamp(-std::int64_t{x}, sw);
  r.sy = clamp(-std::int64_t{y}, sh);
  r.dx = clamp(x, dw);
  r.dy = clamp(y, dh);
  r.w = std::min(dw - r.dx, sw - r.sx);
  r.h = std::min(dh - r.dy, sh - r.sy);
  return r;
}

raster::DynamicImage uninit_like(const raster::DynamicImage& image) {
  return image.visit([](const auto& b) -> raster::DynamicImage {
    using B = std::decay_t<decltype(b)>;
    return B::uninit(b.width(), b.height());
  });
}

std::expected<void, CoreError> copy_rows_around(std::span<std::uint8_t> out, const std::uint8_t* dst,
                                                std::size_t stride, std::uint32_t height, const ByteRect& rect,
                                                bool parallel,
                                                support::FunctionRef<void(std::size_t, std::uint8_t*,
                                                                          const std::uint8_t*)> inside) {
  // Rows of no bytes (an image of zero width) fit any buffer.
  invariant((stride == 0 || out.size() / stride >= height) && rect.left <= stride &&
                rect.length <= stride - rect.left && std::uint64_t{rect.top} + rect.rows <= height,
            "region rows outside the image");
  if (stride == 0 || height == 0) return {};
  const std::size_t after = rect.left + rect.length;
  return run_range(height, parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      std::uint8_t* o = out.data() + y * stride;
      const std::uint8_t* d = dst + y * stride;
      // The sum is taken in size_t so that top + rows cannot wrap. A rectangle of zero length
      // never calls inside.
      if (y < rect.top || y >= std::size_t{rect.top} + rect.rows || rect.length == 0) {
        std::memcpy(o, d, stride);
        continue;
      }
      std::memcpy(o, d, rect.left);
      inside(y - rect.top, o + rect.left, d + rect.left);
      // The invariant keeps `after` within the stride, so this length cannot underflow.
      std::memcpy(o + after, d + after, stride - after);
    }
  });
}

}  // namespace mavrel::compute::pool_cpu
