#pragma once
// The entropy bit reader of JPEG scans: delivers bits most significant first
// from one restart segment, removing the 0x00 that follows every 0xFF data
// byte. Running out of data is never an error: once the segment (or a marker
// inside it) is reached and more bits are needed than are buffered, zero bits
// are supplied and `exhausted` is raised; the caller checks it after each
// unit and stops decoding the segment.
#include <cstdint>
#include <cstring>
#include <span>

namespace mavrel::codecs::jpeg {

// Throws the invariant failure of a reader built over a range outside its input.
[[noreturn]] void jpeg_bit_reader_range_failure();

struct JpegBitReader {
  const std::uint8_t* data = nullptr;  // the whole input, read-only
  std::uint64_t data_length = 0;
  std::uint64_t position = 0;  // next byte to read
  std::uint64_t end = 0;       // segment end: no byte at or after it is read
  std::uint64_t bits = 0;      // the next bit to deliver is bit count - 1
  std::uint32_t count = 0;     // valid bits in `bits`, at most 56
  std::uint8_t exhausted = 0;  // set once zero bits had to be supplied

  JpegBitReader(std::span<const std::uint8_t> input, std::uint64_t start, std::uint64_t segment_end)
      : data(input.data()), data_length(input.size()), position(start), end(segment_end) {
    if (start > segment_end || segment_end > input.size()) [[unlikely]]
      jpeg_bit_reader_range_failure();
  }

  // Loads bytes until more than 48 bits are buffered. Stops early at the
  // segment end or at a marker (the position is then left on the marker code
  // byte, which becomes the segment end); when fewer than `min_bits` bits are
  // then buffered, the buffer is padded with zero bits to 49 and `exhausted`
  // is set.
  void refill(std::uint32_t min_bits) {
    if (count > 48) return;
    // Fast path: the k bytes that bring the buffer above 48 bits hold no
    // 0xFF, so they go in at once (the same bytes the loop would take).
    if (end - position >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + position, 8);
      word = __builtin_bswap64(word);
      const std::uint32_t k = ((48 - count) >> 3) + 1;  // 1 to 7
      const std::uint64_t taken = word >> (64 - 8 * k);
      // A byte of `taken` is 0xFF exactly when that byte of ~taken is 0.
      const std::uint64_t inverted = ~taken & (~std::uint64_t{0} >> (64 - 8 * k));
      const std::uint64_t has_zero_byte =
          (inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL & (~std::uint64_t{0} >> (64 - 8 * k));
      if (has_zero_byte == 0) {
        bits = (bits << (8 * k)) | taken;
        count += 8 * k;
        position += k;
        return;
      }
    }
    while (position < end) {
      const std::uint8_t byte = data[position];
      if (byte != 0xFF) {
        bits = (bits << 8) | byte;
        count += 8;
        ++position;
        if (count > 48) return;
        continue;
      }
      // 0xFF: skip fill bytes, then 0x00 is a stuffed data byte and anything
      // else a marker.
      std::uint64_t next = position + 1;
      while (next < end && data[next] == 0xFF) ++next;
      if (next >= end) {
        position = next;
        break;
      }
      if (data[next] != 0x00) {
        // A marker inside the segment: the position stays on its code byte,
        // and the segment ends there, so that no later refill reads the
        // marker (or what follows it) as data.
        position = next;
        end = next;
        break;
      }
      position = next + 1;
      bits = (bits << 8) | 0xFF;
      count += 8;
      if (count > 48) return;
    }
    if (min_bits > count) {
      bits <<= 49 - count;
      count = 49;
      exhausted = 1;
    }
  }

  // The next s bits (1 to 16) as an unsigned value.
  std::uint32_t read_bits(std::uint32_t s) {
    if (count < s) refill(s);
    count -= s;
    return static_cast<std::uint32_t>(bits >> count) & ((std::uint32_t{1} << s) - 1);
  }

  // One bit.
  std::uint32_t read_bit() {
    if (count < 1) refill(1);
    --count;
    return static_cast<std::uint32_t>(bits >> count) & 1u;
  }
};

// EXTEND of ITU-T T.81 (F.2.2.1): an s-bit magnitude value whose top bit is
// 0 stands for the negative value v - 2^s + 1. s = 0 gives 0.
inline std::int32_t jpeg_extend(std::uint32_t v, std::uint32_t s) {
  if (s == 0) return 0;
  const std::int32_t value = static_cast<std::int32_t>(v);
  return (v >> (s - 1)) != 0 ? value : value - (std::int32_t{1} << s) + 1;
}

}  // namespace mavrel::codecs::jpeg
