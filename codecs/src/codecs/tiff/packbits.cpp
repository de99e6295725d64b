// PackBits decoding and encoding.
#include "codecs/tiff/packbits.hpp"

#include <algorithm>
#include <cstring>

namespace mavrel::codecs::tiff {

CodecResult<void> tiff_packbits_decompress(std::span<const std::uint8_t> data, std::span<std::uint8_t> output,
                                           LimitsController* controller) {
  const std::size_t expected = output.size();
  const std::size_t size = data.size();
  std::size_t produced = 0;
  std::size_t p = 0;
  while (p < size && produced < expected) {
    if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const auto n = static_cast<std::int8_t>(data[p]);
    const std::size_t room = expected - produced;
    if (n == -128) {
      p += 1;
    } else if (n < 0) {
      if (p + 1 >= size) return std::unexpected(CodecFault::malformed("TIFF PackBits repeat packet is truncated"));
      const std::size_t count = std::min<std::size_t>(1 - n, room);
      std::memset(output.data() + produced, data[p + 1], count);
      produced += count;
      p += 2;
    } else {
      const std::size_t literal = static_cast<std::size_t>(n) + 1;
      if (size - p - 1 < literal)
        return std::unexpected(CodecFault::malformed("TIFF PackBits literal packet is truncated"));
      const std::size_t count = std::min(literal, room);
      std::memcpy(output.data() + produced, data.data() + p + 1, count);
      produced += count;
      p += literal + 1;
    }
  }
  if (produced < expected)
    return std::unexpected(CodecFault::malformed("TIFF PackBits stream ended before the expected output"));
  return {};
}

namespace {

// Encoder states: nothing open; a literal packet open; a repeat packet just
// written; a repeat packet written directly after an open literal (which a
// following single byte may fold back into the literal).
enum class State : std::uint8_t { Base, Literal, Run, LiteralRun };

class RowEncoder {
 public:
  explicit RowEncoder(std::vector<std::uint8_t>& out) : out_(out) {}

  // One run of `m` equal bytes `b`.
  void run(std::uint8_t b, std::size_t m) {
    for (;;) {
      switch (state_) {
        case State::Base:
        case State::Run:
          if (m == 1) {
            literal_ = out_.size();
            out_.push_back(0);
            out_.push_back(b);
            state_ = State::Literal;
            return;
          }
          if (repeats(b, m)) continue;
          return;
        case State::Literal:
          if (m == 1) {
            ++out_[literal_];
            out_.push_back(b);
            if (out_[literal_] == 127) state_ = State::Base;
            return;
          }
          {
            const std::size_t c = std::min<std::size_t>(m, 128);
            repeat_ = out_.size();
            out_.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(c)));
            out_.push_back(b);
            m -= c;
            state_ = State::LiteralRun;
          }
          if (m == 0) return;
          continue;
        case State::LiteralRun:
          if (m >= 2) {
            if (repeats(b, m)) continue;
            return;
          }
          if (out_[repeat_] == 0xFF && out_[literal_] <= 125) {
            // Fold the 2-byte repeat into the literal before it.
            out_[literal_] = static_cast<std::uint8_t>(out_[literal_] + 2);
            out_[repeat_] = out_[repeat_ + 1];
            state_ = out_[literal_] == 127 ? State::Base : State::Literal;
          } else {
            state_ = State::Run;
          }
          continue;
      }
    }
  }

 private:
  // Repeat packets of up to 128 bytes while two or more remain; true when one
  // byte is left over for a literal.
  bool repeats(std::uint8_t b, std::size_t& m) {
    while (m >= 2) {
      const std::size_t c = std::min<std::size_t>(m, 128);
      out_.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(c)));
      out_.push_back(b);
      m -= c;
    }
    state_ = State::Run;
    return m == 1;
  }

  std::vector<std::uint8_t>& out_;
  State state_ = State::Base;
  std::size_t literal_ = 0;
  std::size_t repeat_ = 0;
};

}  // namespace

CodecResult<std::vector<std::uint8_t>> tiff_packbits_compress(std::span<const std::uint8_t> data,
                                                              std::uint64_t row_length, LimitsController* controller) {
  std::vector<std::uint8_t> out;
  if (row_length == 0) return out;
  const std::uint64_t rows = data.size() / row_length;
  // Worst case: one header byte per 128 literal bytes, plus one per row.
  out.reserve(static_cast<std::size_t>(rows * (row_length + row_length / 128 + 2)));
  for (std::uint64_t y = 0; y < rows; ++y) {
    if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t* row = data.data() + y * row_length;
    RowEncoder encoder(out);
    std::size_t i = 0;
    while (i < row_length) {
      std::size_t j = i + 1;
      while (j < row_length && row[j] == row[i]) ++j;
      encoder.run(row[i], j - i);
      i = j;
    }
  }
  return out;
}

}  // namespace mavrel::codecs::tiff
