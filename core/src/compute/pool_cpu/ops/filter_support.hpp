#pragma once
// Small helpers the filter executors share (convolution, blur, rank).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu::filter_support {

// Every whole pixel of `bpp` bytes equal to the first, byte for byte.
inline bool uniform_pixels(std::span<const std::uint8_t> bytes, std::size_t bpp) {
  for (std::size_t p = bpp; p + bpp <= bytes.size(); p += bpp) {
    if (std::memcmp(bytes.data(), bytes.data() + p, bpp) != 0) return false;
  }
  return true;
}

// Whether every pixel of `image` (`pixel_width` bytes, 1 or more) equals the
// first, byte for byte (bit patterns for float storage): false without a
// look when the image has no pixel or more than `pixel_limit` pixels, or when
// its byte length is not a non-zero multiple of the pixel width.
inline bool image_is_uniform(const DynamicImage& image, std::size_t pixel_width, std::uint64_t pixel_limit) {
  const std::uint64_t pixels = pixel_count(image);
  if (pixels == 0 || pixels - 1 >= pixel_limit || pixel_width == 0) return false;
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  if (bytes.size() < pixel_width || bytes.size() % pixel_width != 0) return false;
  return uniform_pixels(bytes, pixel_width);
}

// Whether `image` has 1 to 65,536 pixels, exactly width × height ×
// `pixel_width` bytes (a product beyond 64 bits never matches), all zero.
inline bool is_small_zero_image(const DynamicImage& image, std::size_t pixel_width) {
  const std::uint64_t pixels = pixel_count(image);
  if (pixels == 0 || pixels > 65'536) return false;
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(pixels, std::uint64_t{pixel_width}, &expected) || expected != bytes.size()) return false;
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// fn(y) for every y in [0, height): on the pool when `parallel`, else in
// order on the calling thread.
template <class Fn>
CoreResult<void> rows(std::uint32_t height, bool parallel, Fn&& fn) {
  return run_range(height, parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) fn(y);
  });
}

}  // namespace mavrel::compute::pool_cpu::filter_support
