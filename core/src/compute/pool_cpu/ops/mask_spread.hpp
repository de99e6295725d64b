#pragma once
// The index tables that spread one weight per pixel over the bytes of
// pixels of c = 1 to 4 bytes, shared by the vector twins of the masked
// blend rows.
#include <array>
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// Byte k of piece j (16 bytes) of a group of 16 pixels of c bytes lies in
// pixel (16 j + k) / c of the group: byte shuffles, for pieces j < c.
inline constexpr auto MASK_SPREAD16 = [] {
  std::array<std::array<std::array<std::uint8_t, 16>, 4>, 5> t{};
  for (std::size_t c = 1; c <= 4; ++c) {
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t k = 0; k < 16; ++k) t[c][j][k] = static_cast<std::uint8_t>((16 * j + k) / c);
    }
  }
  return t;
}();

// The same for groups of 32 pixels and pieces of 32 bytes, as indices of
// 16-bit lanes (the weights widened to words).
inline constexpr auto MASK_SPREAD32 = [] {
  std::array<std::array<std::array<std::uint16_t, 32>, 4>, 5> t{};
  for (std::size_t c = 1; c <= 4; ++c) {
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t k = 0; k < 32; ++k) t[c][j][k] = static_cast<std::uint16_t>((32 * j + k) / c);
    }
  }
  return t;
}();

}  // namespace mavrel::compute::pool_cpu
