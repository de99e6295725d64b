#pragma once
// The lossless encoder's bit writer: values go out least significant bit
// first into a 64-bit accumulator, whose eight bytes are appended to the
// output, little-endian, whenever it fills.
#include <cstdint>
#include <vector>

#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

struct Vp8lBitWriter {
  support::FileBytes bytes;  // completed output
  std::uint64_t bits = 0;           // pending bits, the first written lowest
  std::uint8_t used = 0;            // pending bit count, 0..63
  std::uint64_t written = 0;        // bits written so far (the work the encoder charges)

  // Appends the n low bits of `value` (n ≤ 32; higher bits of value must be 0).
  void put(std::uint32_t value, unsigned n) {
    const unsigned total = used + n;
    written += n;
    if (total < 64) {
      bits |= std::uint64_t{value} << used;
      used = static_cast<std::uint8_t>(total);
      return;
    }
    // used > 32 here: both shifts below are in range.
    const std::uint64_t full = bits | (std::uint64_t{value} << used);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(full >> (8 * i)));
    bits = total == 64 ? 0 : std::uint64_t{value} >> (64 - used);
    used = static_cast<std::uint8_t>(total - 64);
  }

  // Pads with zero bits to a byte boundary and appends the pending bytes.
  void flush() {
    for (unsigned i = 0; i < used; i += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> i));
    bits = 0;
    used = 0;
  }

  // The length the output will have once flushed.
  std::uint64_t flushed_size() const { return bytes.size() + (used + 7u) / 8u; }
};

}  // namespace mavrel::codecs::webp
