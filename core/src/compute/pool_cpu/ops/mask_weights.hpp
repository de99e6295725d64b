#pragma once
// Mask weights as the compositing executors read them (paste, masked
// composite), whatever the mask's layout, and the blend of a row through
// them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "compute/materialized.hpp"
#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// bytes_per_pixel bytes per mask pixel, the weight at byte weight_index.
struct MaskWeights {
  SharedPixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_pixel = 1;
  std::size_t weight_index = 0;
  bool premultiplied = false;  // an "RGBa" mask
  bool bilevel = false;        // the mask's mode is "1"

  // True when the weights cover mask columns [x, x + w) of rows [y, y + h).
  bool covers(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
    return std::uint64_t{x} + w <= width && std::uint64_t{y} + h <= height &&
           pixels->as_bytes().size() >= pixel_count(width, height) * bytes_per_pixel;
  }
  // n weights from mask pixel (x, y) on: in place when the mask has one byte
  // per pixel, else gathered into `scratch` (room for n bytes).
  const std::uint8_t* row(std::uint32_t x, std::uint32_t y, std::size_t n, std::uint8_t* scratch) const {
    const std::uint8_t* at = pixels->as_bytes().data() + (std::size_t{y} * width + x) * bytes_per_pixel;
    if (bytes_per_pixel == 1) return at;
    for (std::size_t i = 0; i < n; ++i) scratch[i] = at[i * bytes_per_pixel + weight_index];
    return scratch;
  }
};

// Rows are blended in pieces of at most this many pixels, so that gathered
// weights fit on the stack.
inline constexpr std::size_t MASK_CHUNK = 1024;

// n pixels of c bytes: out = src blended over dst through the weights of
// mask pixels (mx, my) onward (straight, or premultiplied for an "RGBa"
// mask) by `kernel`, a twin of blend_mask_row_twins() the caller picked for
// the whole run. The caller checks that the mask covers them.
void blend_through_mask(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out, std::size_t n,
                        std::size_t c, const MaskWeights& mask, std::uint32_t mx, std::uint32_t my,
                        BlendMaskRow kernel);

}  // namespace mavrel::compute::pool_cpu
