#pragma once
// Bounds-checked big-endian reads over font bytes. Font tables are decoded
// once into native lists; these helpers are what the decoders read with.
// Offsets and lengths are 64-bit so that offset + length cannot wrap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/byte_order.hpp"

namespace mavrel::fontengine {

using Bytes = std::span<const std::uint8_t>;

// True when `len` bytes starting at `off` lie inside `b`.
constexpr bool has_range(Bytes b, std::uint64_t off, std::uint64_t len) {
  return off <= b.size() && len <= b.size() - off;
}

// The `len` bytes at `off`, or nothing when they are not all inside `b`.
constexpr std::optional<Bytes> sub_bytes(Bytes b, std::uint64_t off, std::uint64_t len) {
  if (!has_range(b, off, len)) return std::nullopt;
  return b.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

// Everything from `off` to the end (empty when `off` is at the end), or
// nothing when `off` lies beyond it.
constexpr std::optional<Bytes> tail_bytes(Bytes b, std::uint64_t off) {
  if (off > b.size()) return std::nullopt;
  return b.subspan(static_cast<std::size_t>(off));
}

// Unchecked reads: the caller has checked the range.
constexpr std::uint8_t u8_at(Bytes b, std::size_t off) { return b[off]; }
constexpr std::int8_t i8_at(Bytes b, std::size_t off) { return static_cast<std::int8_t>(b[off]); }
constexpr std::uint16_t u16_at(Bytes b, std::size_t off) { return support::load_be16(b.data() + off); }
constexpr std::int16_t i16_at(Bytes b, std::size_t off) { return static_cast<std::int16_t>(u16_at(b, off)); }
constexpr std::uint32_t u24_at(Bytes b, std::size_t off) {
  return (std::uint32_t{b[off]} << 16) | (std::uint32_t{b[off + 1]} << 8) | std::uint32_t{b[off + 2]};
}
constexpr std::uint32_t u32_at(Bytes b, std::size_t off) { return support::load_be32(b.data() + off); }
constexpr std::int32_t i32_at(Bytes b, std::size_t off) { return static_cast<std::int32_t>(u32_at(b, off)); }

// Checked reads: nothing when the value does not lie wholly inside `b`.
constexpr std::optional<std::uint8_t> read_u8(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 1)) return std::nullopt;
  return u8_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::int8_t> read_i8(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 1)) return std::nullopt;
  return i8_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::uint16_t> read_u16(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 2)) return std::nullopt;
  return u16_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::int16_t> read_i16(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 2)) return std::nullopt;
  return i16_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::uint32_t> read_u24(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 3)) return std::nullopt;
  return u24_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::uint32_t> read_u32(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 4)) return std::nullopt;
  return u32_at(b, static_cast<std::size_t>(off));
}
constexpr std::optional<std::int32_t> read_i32(Bytes b, std::uint64_t off) {
  if (!has_range(b, off, 4)) return std::nullopt;
  return i32_at(b, static_cast<std::size_t>(off));
}

// Reads big-endian fields one after another from the start of `b`. A field
// that does not lie wholly inside `b` reads as 0 and the cursor moves past it
// all the same, so that a record's later fields keep their places; callers
// that need a field check the length first.
class ByteCursor {
 public:
  explicit constexpr ByteCursor(Bytes b) : b_(b) {}

  constexpr std::uint8_t u8() { return take<std::uint8_t>(1, [](Bytes b, std::size_t at) { return u8_at(b, at); }); }
  constexpr std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  constexpr std::uint16_t u16() { return take<std::uint16_t>(2, u16_at); }
  constexpr std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  constexpr std::uint32_t u32() { return take<std::uint32_t>(4, u32_at); }
  constexpr std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // Two u32 words, the high one first (LONGDATETIME).
  constexpr std::int64_t i64() {
    const std::uint64_t high = u32();
    return static_cast<std::int64_t>((high << 32) | u32());
  }
  // Fills `out` with the next bytes (0 past the end).
  template <std::size_t N>
  constexpr void bytes(std::array<std::uint8_t, N>& out) {
    for (std::uint8_t& v : out) v = u8();
  }

 private:
  template <class T, class Read>
  constexpr T take(std::size_t n, Read read) {
    const std::size_t at = at_;
    at_ += n;
    return has_range(b_, at, n) ? read(b_, at) : T{0};
  }

  Bytes b_;
  std::size_t at_ = 0;
};

// A table tag as a u32 whose most significant byte is the first character:
// make_tag("head") == 0x68656164; "CFF " ends in a blank.
constexpr std::uint32_t make_tag(const char (&s)[5]) {
  return (std::uint32_t(static_cast<unsigned char>(s[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[3]));
}

// The four characters of a tag (bytes outside printable ASCII as they are).
inline std::string tag_string(std::uint32_t tag) {
  return std::string{static_cast<char>(tag >> 24), static_cast<char>(tag >> 16), static_cast<char>(tag >> 8),
                     static_cast<char>(tag)};
}

}  // namespace mavrel::fontengine
