/*
 * Moves finished bytes out of the arithmetic coder and meters the work: flush_byte takes the top
 * bits of the value that `code` builds and withholds 0xFF bytes, which a later carry could still
 * change, until finish forces out the rest.
 */
#include "codecs/webp/encode/vp8/bool_encoder.hpp"

#include <algorithm>

namespace mavrel::codecs::webp::vp8enc {

void Vp8WorkMeter::count_bit() {
  if (bits != std::numeric_limits<std::uint64_t>::max()) ++bits;
  if (bits % 8 != 0) return;
  const std::uint64_t j = bits / 8;
  // Polls once plus once per trailing zero of j, capped by bit_limit: bit 32 gives j = 4, t = 2
  // and three polls.
  const int t = __builtin_ctzll(j);
  checkpoints.poll(1 + static_cast<std::uint64_t>(std::min(t, bit_limit)));
}

void Vp8WorkMeter::count_bytes(std::uint64_t n) {
  const std::uint64_t old = bytes;
  bytes = n > std::numeric_limits<std::uint64_t>::max() - old ? std::numeric_limits<std::uint64_t>::max() : old + n;
  checkpoints.poll(bytes / 1024 - old / 1024);
}

void Vp8BoolEncoder::flush_byte() {
  const int s = bit_count_ + 8;
  const std::int32_t c = value_ >> s;
  value_ -= c << s;
  bit_count_ -= 8;
  if ((c & 0xff) == 0xff) {
    ++run_;
    return;
  }
  std::uint8_t fill = 0xff;
  // A carry turns withheld 0xFF bytes into 0x00 and increments the byte before them, which cannot
  // itself be 0xFF because such bytes are only counted in run_.
  if (c & 0x100) {
    if (!output_.empty()) ++output_.back();
    fill = 0x00;
  }
  while (run_ > 0) {
    const std::uint64_t piece = std::min<std::uint64_t>(run_, 1024);
    output_.insert(output_.end(), static_cast<std::size_t>(piece), fill);
    run_ -= piece;
    if (meter_ != nullptr) meter_->count_bytes(piece);
  }
  output_.push_back(static_cast<std::uint8_t>(c & 0xff));
  if (meter_ != nullptr) meter_->count_bytes(1);
}

std::vector<std::uint8_t> Vp8BoolEncoder::finish() {
  const int k = 9 - bit_count_;
  for (int i = 0; i < k; ++i) code(0, 128);
  bit_count_ = 0;
  flush_byte();
  return std::move(output_);
}

}  // namespace mavrel::codecs::webp::vp8enc
