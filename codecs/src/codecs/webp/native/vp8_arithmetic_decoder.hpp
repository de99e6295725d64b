#pragma once
// The boolean entropy decoder of VP8 (RFC 6386, section 7): every header
// field, mode and DCT token of a lossy frame is read through it. One decoder
// reads one partition. After the partition's last byte it supplies exactly
// one zero byte of padding; the next time it needs input it enters a sticky
// end state in which every decision yields 0. It never fails by itself: the
// frame decoder polls `at_end` at fixed points and reports the shortfall.
//
// The decoder reads the partition in place (the caller keeps the bytes alive
// for as long as the decoder reads): its whole 4-byte groups 32 bits at a
// time, then the 1 to 3 bytes after the last group, the padding byte and the
// end state one at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace mavrel::codecs::webp {

class Vp8ArithmeticDecoder {
 public:
  // A decoder that was never initialised is in the end state: every read
  // yields zero and `at_end` is true.
  Vp8ArithmeticDecoder() = default;

  // Starts reading `partition` from its first byte, replacing all state.
  void init(std::span<const std::uint8_t> partition) {
    ptr_ = partition.data();
    end_ = partition.data() + partition.size();
    groups_end_ = partition.data() + (partition.size() & ~std::size_t{3});
    value_ = 0;
    range_ = 255;
    bits_ = -8;
    pad_used_ = false;
    at_end_ = false;
  }

  // One decision; `prob` is the probability of a 0, out of 256.
  bool read_bool(std::uint32_t prob) {
    if (bits_ < 0 && !load()) return false;
    const std::uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
    const std::uint64_t bigsplit = static_cast<std::uint64_t>(split) << bits_;
    bool bit;
    if (value_ >= bigsplit) {
      range_ -= split;
      value_ -= bigsplit;
      bit = true;
    } else {
      range_ = split;
      bit = false;
    }
    // range is 1..255; shift it back into 128..255.
    const int shift = __builtin_clz(range_) - 24;
    range_ <<= shift;
    bits_ -= shift;
    return bit;
  }

  bool read_flag() { return read_bool(128); }

  // n flags (1 to 8, or up to 24 for callers that need more), most
  // significant first.
  std::uint32_t read_literal(int n) {
    std::uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | static_cast<std::uint32_t>(read_flag());
    return v;
  }

  // A flag; when set, an n-bit magnitude followed by a sign flag (set =
  // negative). 0 when the flag is clear.
  std::int32_t read_optional_signed(int n) {
    if (!read_flag()) return 0;
    const auto magnitude = static_cast<std::int32_t>(read_literal(n));
    return read_flag() ? -magnitude : magnitude;
  }

  // `value` when the next flag is clear, -value when it is set.
  std::int32_t read_signed(std::int32_t value) { return read_flag() ? -value : value; }

  // True once the decoder has needed input after the padding byte.
  bool at_end() const { return at_end_; }

 private:
  bool load() {
    if (ptr_ < groups_end_) {
      std::uint32_t w;
      std::memcpy(&w, ptr_, 4);
      ptr_ += 4;
      value_ = (value_ << 32) | __builtin_bswap32(w);
      bits_ += 32;
      return true;
    }
    return load_tail();
  }
  bool load_tail();

  const std::uint8_t* ptr_ = nullptr;
  const std::uint8_t* groups_end_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  // Not yet consumed stream bits; the 8 bits above bits_ line up with the range.
  std::uint64_t value_ = 0;
  // The current range, 128..255 between decisions.
  std::uint32_t range_ = 255;
  // Bits held in value_ below the 8 that line up with the range; negative
  // when more input is needed before the next decision.
  int bits_ = -8;
  bool pad_used_ = true;
  bool at_end_ = true;
};

}  // namespace mavrel::codecs::webp
