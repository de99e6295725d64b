#pragma once
// The bit reader and the prefix codes of the VP8L lossless bitstream
// (RFC 9649). Shared by the lossless decoder, the alpha decoder and the tests
// of the lossless encoder.
//
// Bits are taken least significant first from a 64-bit buffer. Running out of
// bytes is not an error in itself: a read that needs more bits than remain
// fails with BitStreamError.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/webp/native/decoding_error.hpp"

namespace mavrel::codecs::webp {

class Vp8lBitReader {
 public:
  Vp8lBitReader() = default;
  explicit Vp8lBitReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // Tops the buffer up to at least 56 bits while bytes remain.
  void fill() {
    if (nbits_ <= 56 && size_ - pos_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data_ + pos_, 8);
      buf_ |= w << nbits_;
      pos_ += static_cast<std::size_t>(63 - nbits_) >> 3;
      nbits_ |= 56;
      return;
    }
    fill_tail();
  }

  int available() const { return nbits_; }
  // The next n bits (n <= 32) without consuming them; bits past the end of
  // the input read as 0.
  std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1)); }
  std::uint64_t peek_all() const { return buf_; }
  // Consumes n <= available() bits.
  void consume(int n) {
    buf_ >>= n;
    nbits_ -= n;
  }

  // Reads n bits (0 to 32), or fails with BitStreamError when fewer remain.
  bool read(int n, std::uint32_t& value) {
    if (nbits_ < n) fill();
    if (nbits_ < n) return false;
    value = peek(n);
    consume(n);
    return true;
  }
  WebpResult<std::uint32_t> read_bits(int n) {
    std::uint32_t v = 0;
    if (!read(n, v)) return std::unexpected(WebpDecodingError::BitStreamError);
    return v;
  }

  // Input bytes loaded into the buffer so far.
  std::size_t position() const { return pos_; }

 private:
  void fill_tail() {
    while (nbits_ <= 56 && pos_ < size_) {
      buf_ |= std::uint64_t{data_[pos_++]} << nbits_;
      nbits_ += 8;
    }
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  // Bits at and above nbits_ are either zero or the stream's next bits, so
  // that loading them again changes nothing.
  std::uint64_t buf_ = 0;
  int nbits_ = 0;
};

// Lookup tables of prefix codes. Every code of one image stream lives in one
// arena; a code is the offset of its root table and the root's width in
// bits. A root entry holds a symbol and its code length, or (codes longer
// than the root) a link to a second-level table indexed by the bits that follow.
class HuffmanTables {
 public:
  static constexpr int ROOT_BITS = 8;

  struct Code {
    std::uint32_t offset = 0;
    std::uint8_t root_bits = 0;
    // The code's only symbol when it has exactly one (decoded with no bits);
    // -1 otherwise.
    std::int32_t single_symbol = -1;
  };

  // Builds the code of `lengths` (one length 0..15 per symbol of the
  // alphabet). No symbol, or an incomplete or over-full code of two or more
  // symbols: HuffmanError. Exactly one symbol gives a code of zero bits,
  // whatever its length.
  WebpResult<Code> build(std::span<const std::uint8_t> lengths);
  // The code of one symbol (no bits) and of two distinct symbols (one bit,
  // the lower symbol on 0).
  Code single(std::uint16_t symbol);
  Code pair(std::uint16_t a, std::uint16_t b);

  // Drops every code built so far (the arena keeps its storage).
  void clear() { entries_.clear(); }
  // Drops the codes built after `size()` was `mark`.
  void truncate(std::size_t mark) { entries_.resize(mark); }
  std::size_t size() const { return entries_.size(); }

  // Decodes one symbol, or returns -1 when the buffered bits are fewer than
  // the code needs.
  std::int32_t read_symbol(const Code& code, Vp8lBitReader& br) const {
    const std::uint64_t bits = br.peek_all();
    const std::uint32_t* root = entries_.data() + code.offset;
    std::uint32_t e = root[bits & ((1u << code.root_bits) - 1)];
    if (!(e & LINK)) [[likely]] {
      const int len = static_cast<int>((e >> 16) & 0xFF);
      if (len > br.available()) return -1;
      br.consume(len);
      return static_cast<std::int32_t>(e & 0xFFFF);
    }
    return read_symbol_slow(root, code.root_bits, e, br);
  }

  static constexpr std::uint32_t LINK = 0x80000000u;

 private:
  std::int32_t read_symbol_slow(const std::uint32_t* root, int root_bits, std::uint32_t link, Vp8lBitReader& br) const;

  // value (symbol, or for a link the second-level table's offset from the
  // root) in bits 0..15, the code length (for a link: the second-level
  // table's width) in bits 16..23, LINK in bit 31.
  std::vector<std::uint32_t> entries_;
};

}  // namespace mavrel::codecs::webp
