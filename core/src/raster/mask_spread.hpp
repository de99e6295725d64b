#pragma once
// The index table that spreads one weight per pixel over the bytes of
// pixels of c = 1 to 4 bytes, shared by the vector twins of the masked
// blend rows and of the text coverage rows.
#include <array>
#include <cstddef>
#include <cstdint>

namespace mavrel::raster {

// Byte i of a group of pixels of c bytes lies in pixel i / c of the group,
// for i < 64 c (groups of up to 64 pixels).
inline constexpr auto MASK_SPREAD = [] {
  std::array<std::array<std::uint8_t, 256>, 5> t{};
  for (std::size_t c = 1; c <= 4; ++c) {
    for (std::size_t i = 0; i < 64 * c; ++i) t[c][i] = static_cast<std::uint8_t>(i / c);
  }
  return t;
}();

}  // namespace mavrel::raster
