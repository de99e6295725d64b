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

// fn(y) for every y in [0, height): on the pool when `parallel`, else in
// order on the calling thread.
template <class Fn>
CoreResult<void> rows(std::uint32_t height, bool parallel, Fn&& fn) {
  return run_range(height, parallel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) fn(y);
  });
}

}  // namespace mavrel::compute::pool_cpu::filter_support
