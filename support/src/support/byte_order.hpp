/*
 * Assembles integers from single bytes with shifts and takes them apart the same way, so the
 * fixed-order helpers give the same result on a host of either byte order. The 64-bit load is the
 * exception: it copies the host's own representation and swaps it on a big-endian host. The
 * helpers with a little_endian flag pick one of the fixed-order versions, so a parser can read the
 * order once and pass it along.
 */
#pragma once
// Unsigned integers stored in a given byte order, read from and written to
// byte arrays. Callers check the bounds; the pointers need no alignment.
#include <bit>
#include <cstdint>
#include <cstring>

namespace mavrel::support {

constexpr std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
constexpr std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

constexpr std::uint32_t load_le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// Each byte is widened to 32 bits before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit. Bytes 12 34 56 78 (hex) give 0x12345678.
constexpr std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// One unaligned 8-byte load (the bit readers' refill).
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  // Copying avoids the alignment and aliasing rules a cast pointer would break. Eight bytes are
  // read even if the caller needs fewer.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

constexpr void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
constexpr void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// In the byte order a file declares (TIFF: "II" little, "MM" big).
constexpr std::uint16_t load_u16(const std::uint8_t* p, bool little_endian) {
  return little_endian ? load_le16(p) : load_be16(p);
}
constexpr std::uint32_t load_u32(const std::uint8_t* p, bool little_endian) {
  return little_endian ? load_le32(p) : load_be32(p);
}
constexpr void store_u16(std::uint8_t* p, std::uint16_t v, bool little_endian) {
  little_endian ? store_le16(p, v) : store_be16(p, v);
}
constexpr void store_u32(std::uint8_t* p, std::uint32_t v, bool little_endian) {
  little_endian ? store_le32(p, v) : store_be32(p, v);
}

}  // namespace mavrel::support
