#pragma once
// Whole-pixel byte copies shared by the flip, mirror and transpose kernels of
// the 8-bit layouts (internal to the CPU executors). Pixels are moved whole:
// the bytes of one pixel keep their order.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::compute::pool_cpu::detail {

// dst pixel i = src pixel width-1-i, B bytes per pixel.
template <std::size_t B>
inline void mirror_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::size_t width) {
  if constexpr (B == 1) {
    // 16-byte blocks taken from the end of the source, each reversed as two
    // byte-swapped 8-byte words that also trade places.
    std::size_t i = 0;
    for (; i + 16 <= width; i += 16) {
      const std::uint8_t* s = src + (width - i - 16);
      std::uint64_t lo, hi;
      std::memcpy(&lo, s, 8);
      std::memcpy(&hi, s + 8, 8);
      lo = std::byteswap(lo);
      hi = std::byteswap(hi);
      std::memcpy(dst + i, &hi, 8);
      std::memcpy(dst + i + 8, &lo, 8);
    }
    for (; i < width; ++i) dst[i] = src[width - 1 - i];
  } else {
    for (std::size_t i = 0; i < width; ++i) std::memcpy(dst + i * B, src + (width - 1 - i) * B, B);
  }
}

// Calls f.template operator()<B>() for the runtime pixel size b (1 to 4).
template <class F>
inline decltype(auto) with_pixel_size(std::size_t b, F&& f) {
  switch (b) {
    case 1:
      return f.template operator()<1>();
    case 2:
      return f.template operator()<2>();
    case 3:
      return f.template operator()<3>();
    default:
      return f.template operator()<4>();
  }
}

}  // namespace mavrel::compute::pool_cpu::detail
