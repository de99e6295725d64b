#pragma once
// Little-endian fields of BMP and ICO files, read from and written to raw
// bytes whose bounds the caller has checked.
#include <cstdint>

#include "support/byte_order.hpp"

namespace mavrel::codecs::bmp {

inline std::uint16_t le16(const std::uint8_t* p) { return support::load_le16(p); }
inline std::uint32_t le32(const std::uint8_t* p) { return support::load_le32(p); }

inline void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

}  // namespace mavrel::codecs::bmp
