#pragma once
// The writing side of the DEFLATE compressor (RFC 1951): the LZ77 token, the
// bit writer of the output stream, and the two writers that turn a token list
// into blocks: one fixed-code block, or blocks of at most N tokens each coded
// stored, fixed or dynamic, whichever counts the fewest bits.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::compression {

// One LZ77 token: a literal byte, or a match of 3..258 bytes copied from
// 1..32,768 bytes back. Packed into four bytes (token lists hold up to one
// token per input byte): a distance of 0 marks a literal, whose byte is kept
// in the length field.
class DeflateToken {
 public:
  static constexpr DeflateToken literal_byte(std::uint8_t byte) { return DeflateToken(0, byte); }
  static constexpr DeflateToken match(std::uint32_t length, std::uint32_t distance) {
    return DeflateToken(static_cast<std::uint16_t>(distance), static_cast<std::uint16_t>(length));
  }

  // 0 for a literal, 1 for a match.
  constexpr std::uint8_t kind() const { return distance_ == 0 ? 0 : 1; }
  constexpr bool is_match() const { return distance_ != 0; }
  constexpr std::uint8_t literal() const { return static_cast<std::uint8_t>(value_); }
  constexpr std::uint32_t length() const { return value_; }
  constexpr std::uint32_t distance() const { return distance_; }
  // The number of input bytes the token stands for.
  constexpr std::uint32_t span_length() const { return distance_ == 0 ? 1u : value_; }

  friend constexpr bool operator==(DeflateToken, DeflateToken) = default;

 private:
  constexpr DeflateToken(std::uint16_t distance, std::uint16_t value) : distance_(distance), value_(value) {}
  std::uint16_t distance_;
  std::uint16_t value_;
};
static_assert(sizeof(DeflateToken) == 4);

// The tokens of a whole input: reserved at one per input byte, so from the
// large-buffer allocator (huge pages, the pages of the last compression reused).
using TokenBuffer = std::vector<DeflateToken, support::BufferAllocator<DeflateToken>>;

// The output of a whole zlib stream: a byte vector and the bits of the byte
// being filled, least significant bit first. Huffman codes are handed over
// already bit-reversed, so everything goes out through `write_bits`.
// Whole bytes are kept in a 64-bit accumulator and moved to the vector four
// at a time; `sync` moves them out so that at most 7 bits stay pending.
class DeflateBitWriter {
 public:
  DeflateBitWriter() = default;
  explicit DeflateBitWriter(support::FileBytes bytes) : bytes_(std::move(bytes)) {}

  // Appends the low `count` (0..32) bits of `bits`, least significant first.
  // Bits above `count` must be zero.
  void write_bits(std::uint32_t bits, unsigned count) {
    acc_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += count;
    if (count_ >= 32) spill();
  }

  // Moves every whole byte to the vector; afterwards 0..7 bits are pending.
  void sync() {
    while (count_ >= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  // Moves to the next byte boundary: the pending byte, if any bit is pending,
  // is appended with its remaining high bits zero.
  void align() {
    sync();
    if (count_ > 0) {
      bytes_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  // Appends bytes at a byte boundary (call `align` first).
  void append_bytes(std::span<const std::uint8_t> data) {
    sync();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // The bits waiting for the byte being filled (valid after `sync`).
  std::uint8_t pending() const { return static_cast<std::uint8_t>(acc_); }
  unsigned pending_count() const { return count_ & 7u; }
  // The bytes written so far (complete after `sync`).
  const support::FileBytes& bytes() const { return bytes_; }
  support::FileBytes& bytes() { return bytes_; }

  // Aligns and hands the bytes over.
  support::FileBytes finish() && {
    align();
    return std::move(bytes_);
  }

 private:
  void spill() {
    std::uint8_t four[4];
    for (int i = 0; i < 4; ++i) four[i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
    bytes_.insert(bytes_.end(), four, four + 4);
    acc_ >>= 32;
    count_ -= 32;
  }

  support::FileBytes bytes_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
};

// One block coded with the fixed Huffman code of RFC 1951 (3.2.6): the header
// (final flag, block type 1), every token, the end-of-block symbol.
void write_fixed_block(std::span<const DeflateToken> tokens, bool final, DeflateBitWriter& writer);
// The same, polling the controller once before the header, once before each
// token and once after the end-of-block symbol.
CodecResult<void> write_fixed_block_checked(std::span<const DeflateToken> tokens, bool final,
                                            DeflateBitWriter& writer, LimitsController* controller);

// Writes a whole token list as blocks of at most `block_size` tokens (the last
// one final), each stored, fixed-code or dynamic-code by the fewest bytes.
// `input` holds the bytes the tokens stand for, in order (stored blocks copy
// their span from it). No tokens: one empty final fixed-code block.
// `block_size` must be positive.
void write_deflate_blocks(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> input,
                          std::uint64_t block_size, DeflateBitWriter& writer);
// One block of such a list: `block` holds its tokens, `offset` is where
// their bytes start in `input`; returns how many bytes they stand for.
// Calling this for each block in turn (the last one final) writes the bits
// write_deflate_blocks writes for a non-empty list.
std::uint64_t write_deflate_block(std::span<const DeflateToken> block, std::span<const std::uint8_t> input,
                                  std::uint64_t offset, bool final, DeflateBitWriter& writer);
// The same with the controller's checkpoints; the same bits.
CodecResult<void> write_deflate_blocks_checked(std::span<const DeflateToken> tokens,
                                               std::span<const std::uint8_t> input, std::uint64_t block_size,
                                               DeflateBitWriter& writer, LimitsController* controller);

// Upper bounds of the bytes the writers append (pending bits included), so
// that the output can be sized once instead of growing by reallocation.
std::uint64_t fixed_block_size_bound(std::span<const DeflateToken> tokens);
std::uint64_t deflate_blocks_size_bound(std::span<const DeflateToken> tokens, std::uint64_t block_size);

// RFC 1951 symbol tables shared by the writers and the code builder.
namespace deflate_symbols {
// Length symbol (257..285) of a match length 3..258, and its extra bits.
std::uint16_t length_symbol(std::uint32_t length);
// Distance symbol (0..29) of a distance 1..32,768.
std::uint8_t distance_symbol(std::uint32_t distance);
inline constexpr std::uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
}  // namespace deflate_symbols

}  // namespace mavrel::codecs::compression
