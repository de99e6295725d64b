#pragma once
// The entropy bit writer of every JPEG scan, and the per-block staging buffer
// of the fast coders.
//
// Bits go out most significant first through a 64-bit accumulator. Inside
// entropy-coded data every 0xFF byte is followed by a stuffed 0x00; marker
// bytes are appended unstuffed. A segment ends with its last byte padded with
// 1-bits. A full accumulator without an 0xFF byte leaves as one 8-byte store.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/buffers.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace bits_detail {
// True when one of the eight bytes of w is 0xFF.
inline bool has_ff_byte(std::uint64_t w) {
  const std::uint64_t x = ~w;
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}
inline std::uint64_t low_mask(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }
}  // namespace bits_detail

// Borrows the caller's output vector for one scan. While the writer lives the
// vector may hold slack bytes beyond the written ones; they are cut off when
// the writer ends (or at `sync`). Use `append_marker` rather than the vector
// while the writer is alive.
class JpegBitWriter {
 public:
  explicit JpegBitWriter(support::FileBytes& out) : out_(out), pos_(out.size()) {}
  ~JpegBitWriter() { out_.resize(pos_); }
  JpegBitWriter(const JpegBitWriter&) = delete;
  JpegBitWriter& operator=(const JpegBitWriter&) = delete;

  // Appends the `length` low bits of `code` (1 to 57 bits) after the pending
  // ones. When they would not fit, the whole pending bytes are written first
  // (leaving at most 7 bits); an accumulator that reaches 64 bits is written
  // at once. The bytes appear in the output at exactly these moments, which
  // the checkpoint pacing of the controller-aware coders relies on.
  void put_bits(std::uint64_t code, unsigned length) {
    code &= bits_detail::low_mask(length);
    if (nbits_ + length > 64) {
      reserve(16);
      while (nbits_ >= 8) {
        nbits_ -= 8;
        put_byte(static_cast<std::uint8_t>(acc_ >> nbits_));
      }
      acc_ &= bits_detail::low_mask(nbits_);
    }
    acc_ = length == 64 ? code : (acc_ << length) | code;
    nbits_ += length;
    if (nbits_ == 64) {
      write_word(acc_);
      acc_ = 0;
      nbits_ = 0;
    }
  }

  // The same bits as `put_bits` (1 to 64 of them), for the one-pass coders
  // that merge staged words: the accumulator is filled to 64 bits and written
  // as one unit, and the remainder stays pending.
  void put_bits_filling(std::uint64_t code, unsigned length) {
    code &= bits_detail::low_mask(length);
    if (nbits_ + length < 64) {
      acc_ = (acc_ << length) | code;
      nbits_ += length;
      return;
    }
    const unsigned room = 64 - nbits_;  // 1..64
    const unsigned rest = length - room;
    const std::uint64_t word = room == 64 ? code : (acc_ << room) | (code >> rest);
    write_word(word);
    acc_ = code & bits_detail::low_mask(rest);
    nbits_ = rest;
  }

  // A 64-bit put: the pending bits followed by the whole word.
  void put_word(std::uint64_t word) {
    if (nbits_ == 0) {
      write_word(word);
      return;
    }
    write_word((acc_ << (64 - nbits_)) | (word >> nbits_));
    acc_ = word & bits_detail::low_mask(nbits_);
  }

  // Writes every pending bit, padding the last byte with 1-bits.
  void flush_to_byte() {
    if (nbits_ == 0) return;
    const unsigned pad = (8 - nbits_ % 8) % 8;
    std::uint64_t acc = acc_;
    unsigned n = nbits_;
    if (pad != 0) {
      acc = (acc << pad) | bits_detail::low_mask(pad);
      n += pad;
    }
    if (n == 64) {
      write_word(acc);
    } else {
      reserve(2 * 8);
      while (n >= 8) {
        n -= 8;
        put_byte(static_cast<std::uint8_t>(acc >> n));
      }
    }
    acc_ = 0;
    nbits_ = 0;
  }

  // Appends FF and `code` (a restart marker) directly, unstuffed. Call after
  // `flush_to_byte`.
  void append_marker(std::uint8_t code) {
    invariant(nbits_ == 0, "JPEG marker written with entropy bits pending");
    reserve(2);
    out_[pos_++] = 0xFF;
    out_[pos_++] = code;
  }

  // Bytes of the output written so far (headers included).
  std::size_t size() const { return pos_; }
  unsigned pending_bits() const { return nbits_; }
  std::uint64_t pending() const { return acc_; }
  // Cuts the slack off the vector; the writer stays usable.
  void sync() { out_.resize(pos_); }

 private:
  void reserve(std::size_t n) {
    if (pos_ + n > out_.size()) grow(n);
  }
  // The vector grows by half its size (at least 64 KiB) rather than to its
  // whole reserved capacity: each slack byte is zero-filled by the resize, and
  // a reservation sized for the worst case is many times the usual file.
  void grow(std::size_t n) {
    std::size_t target = out_.size() + std::max<std::size_t>(out_.size() / 2, 65536);
    if (target < pos_ + n) target = pos_ + n;
    out_.resize(target);
  }
  void put_byte(std::uint8_t b) {
    out_[pos_++] = b;
    if (b == 0xFF) out_[pos_++] = 0x00;
  }
  void write_word(std::uint64_t w) {
    reserve(16);
    if (!bits_detail::has_ff_byte(w)) {
      const std::uint64_t be = __builtin_bswap64(w);
      std::memcpy(out_.data() + pos_, &be, 8);
      pos_ += 8;
      return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) put_byte(static_cast<std::uint8_t>(w >> shift));
  }

  support::FileBytes& out_;
  std::size_t pos_;
  std::uint64_t acc_ = 0;
  unsigned nbits_ = 0;
};

// Appends the end-of-image marker FF D9.
void append_eoi_marker(support::FileBytes& out);

// The Huffman-coded bits of one block before byte stuffing: up to 32 full
// 64-bit words and a partial word. Emptied before each block.
struct RawBlockBuffer {
  std::array<std::uint64_t, 32> words;
  std::uint64_t word_count = 0;
  std::uint64_t acc = 0;
  std::uint8_t bit_count = 0;

  void clear() {
    word_count = 0;
    acc = 0;
    bit_count = 0;
  }

  // Appends the `length` low bits of `field` (1 to 64 bits).
  void put_bits(std::uint64_t field, unsigned length) {
    field &= bits_detail::low_mask(length);
    const unsigned b = bit_count;
    if (b + length < 64) {
      acc = (acc << length) | field;
      bit_count = static_cast<std::uint8_t>(b + length);
      return;
    }
    const unsigned room = 64 - b;
    const unsigned rest = length - room;
    store((room == 64 ? field : (acc << room) | (field >> rest)));
    acc = field & bits_detail::low_mask(rest);
    bit_count = static_cast<std::uint8_t>(rest);
  }

  // The same appends, on a copy of the bit state that lives in registers
  // while one block is coded (the staging area itself would be written back
  // and read again at every field); the state returns to the buffer when the
  // sink ends.
  class Sink {
   public:
    explicit Sink(RawBlockBuffer& buffer)
        : buffer_(buffer), acc_(buffer.acc), count_(buffer.word_count), bits_(buffer.bit_count) {}
    ~Sink() {
      buffer_.acc = acc_;
      buffer_.word_count = count_;
      buffer_.bit_count = static_cast<std::uint8_t>(bits_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put_bits(std::uint64_t field, unsigned length) {
      field &= bits_detail::low_mask(length);
      if (bits_ + length < 64) {
        acc_ = (acc_ << length) | field;
        bits_ += length;
        return;
      }
      const unsigned room = 64 - bits_;
      const unsigned rest = length - room;
      if (count_ == buffer_.words.size()) [[unlikely]] {
        throw InvariantFailure("baseline JPEG block exceeded raw entropy capacity");
      }
      buffer_.words[count_++] = room == 64 ? field : (acc_ << room) | (field >> rest);
      acc_ = field & bits_detail::low_mask(rest);
      bits_ = rest;
    }

   private:
    RawBlockBuffer& buffer_;
    std::uint64_t acc_;
    std::uint64_t count_;
    unsigned bits_;
  };

  // Appends the staged bits to a writer, in order.
  void flush_into(JpegBitWriter& writer) const {
    for (std::uint64_t i = 0; i < word_count; ++i) writer.put_word(words[i]);
    if (bit_count != 0) writer.put_bits_filling(acc, bit_count);
  }

 private:
  void store(std::uint64_t word) {
    if (word_count == words.size()) [[unlikely]] {
      throw InvariantFailure("baseline JPEG block exceeded raw entropy capacity");
    }
    words[word_count++] = word;
  }
};

}  // namespace mavrel::codecs::jpeg
