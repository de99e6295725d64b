#pragma once
// The boolean entropy encoder of VP8 partitions (RFC 6386 section 7, in its
// encoding direction): a byte-oriented arithmetic coder that holds back runs
// of 0xFF bytes until a later carry settles them. With a work meter it counts
// its bits and bytes and runs the meter's checkpoints; without one it codes
// the same bytes and counts nothing.
#include <cstdint>
#include <limits>
#include <vector>

#include "codecs/webp/encode/vp8/checkpoints.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Counters of one partition writer, each with its period (see `tick`).
struct Vp8WorkMeter {
  explicit Vp8WorkMeter(Checkpoints& cp, int bit_limit) : checkpoints(cp), bit_limit(bit_limit) {}
  Checkpoints& checkpoints;
  int bit_limit;  // 15 in the first partition, 18 in the token partition
  std::uint64_t probability_nodes = 0;
  std::uint64_t filter_macroblocks = 0;
  std::uint64_t segment_macroblocks = 0;
  std::uint64_t headers = 0;
  std::uint64_t tokens = 0;
  std::uint64_t blocks = 0;
  std::uint64_t macroblocks = 0;
  std::uint64_t bits = 0;
  std::uint64_t bytes = 0;

  // One step of `counter`; a checkpoint when it reaches a multiple of `period`.
  void tick(std::uint64_t& counter, std::uint64_t period) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    if (counter % period == 0) checkpoints.poll();
  }
  void count_bit();
  void count_bytes(std::uint64_t n);
};

class Vp8BoolEncoder {
 public:
  explicit Vp8BoolEncoder(Vp8WorkMeter* meter = nullptr) : meter_(meter) {}

  void put_bool(int bit, int probability) {
    code(bit, probability);
    if (meter_ != nullptr) meter_->count_bit();
  }
  void put_flag(int bit) { put_bool(bit, 128); }
  void put_literal(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) put_flag(static_cast<int>((value >> i) & 1));
  }
  void put_optional_signed(int value, int n) {
    put_flag(value != 0);
    if (value == 0) return;
    put_literal(static_cast<std::uint32_t>(value < 0 ? -value : value), n);
    put_flag(value < 0);
  }
  void put_bits_with_probabilities(std::uint32_t value, int n, const std::uint8_t* probabilities) {
    for (int i = 0; i < n; ++i) put_bool(static_cast<int>((value >> (n - 1 - i)) & 1), probabilities[i]);
  }

  // Pads with zero bits, emits the last byte and hands the bytes over.
  std::vector<std::uint8_t> finish();

  // State, for tests.
  std::int32_t range() const { return range_; }
  std::int32_t value() const { return value_; }
  std::int32_t bit_count() const { return bit_count_; }
  const std::vector<std::uint8_t>& output() const { return output_; }

 private:
  void code(int bit, int probability) {
    const std::int32_t split = (range_ * probability) >> 8;
    if (bit) {
      value_ += split + 1;
      range_ -= split + 1;
    } else {
      range_ = split;
    }
    if (range_ < 127) {
      const int shift = __builtin_clz(static_cast<unsigned>(range_) + 1) - 24;  // doublings until range >= 127
      range_ = ((range_ + 1) << shift) - 1;
      value_ <<= shift;
      bit_count_ += shift;
      if (bit_count_ > 0) flush_byte();
    }
  }
  void flush_byte();

  std::vector<std::uint8_t> output_;
  std::uint64_t run_ = 0;
  std::int32_t range_ = 254;
  std::int32_t value_ = 0;
  std::int32_t bit_count_ = -8;
  Vp8WorkMeter* meter_;
};

}  // namespace mavrel::codecs::webp::vp8enc
