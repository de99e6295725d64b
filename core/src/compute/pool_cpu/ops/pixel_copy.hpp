#pragma once
// Whole-pixel byte copies shared by the CPU executors' pixel-moving kernels
// of the 8-bit layouts (the mirrors and quarter turns are in
// ops/turn_tiles.hpp). Pixels are moved whole:
// the bytes of one pixel keep their order.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::compute::pool_cpu::detail {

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
