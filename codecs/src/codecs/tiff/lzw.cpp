// TIFF LZW decoding and encoding.
//
// The decoder keeps no string table of its own: every dictionary entry is the
// previous code's string followed by the first byte of the next one, and
// both were written to the output one after the other, so an entry is a
// (start, length) pair in the output that earlier codes produced. Expanding
// a code is then one forward copy instead of a walk down a prefix chain.
#include "codecs/tiff/lzw.hpp"

#include <array>
#include <cstring>
#include <memory>

namespace mavrel::codecs::tiff {

namespace {

constexpr std::uint32_t CLEAR = 256;
constexpr std::uint32_t END = 257;
constexpr std::uint32_t FIRST_ENTRY = 258;
constexpr std::uint32_t TABLE_SIZE = 4096;

template <class T>
CodecResult<T> fail(std::string message) {
  return std::unexpected(CodecFault::malformed(std::move(message)));
}

// Copies `length` bytes from an earlier part of the output to `dst`. The
// source ends at or before `dst`, so reading ahead of the source's end only
// picks up bytes that the copy itself overwrites later; the fast path moves
// 16 bytes at a time while both ends stay inside the buffer.
inline void copy_earlier(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, const std::uint8_t* end) {
  if (dst + length + 16 <= end) {
    for (std::size_t i = 0; i < length; i += 16) {
      std::uint8_t chunk[16];
      std::memcpy(chunk, src + i, 16);
      std::memcpy(dst + i, chunk, 16);
    }
    return;
  }
  std::memcpy(dst, src, length);
}

// Big-endian bit writer for the encoder.
struct BitWriter {
  std::vector<std::uint8_t>& out;
  std::uint64_t buffer = 0;
  unsigned count = 0;

  void put(std::uint32_t code, unsigned width) {
    buffer = (buffer << width) | code;
    count += width;
    while (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> count));
    }
  }
  void flush() {
    if (count > 0) out.push_back(static_cast<std::uint8_t>(buffer << (8 - count)));
    count = 0;
  }
};

// The encoder's dictionary: (prefix code, byte) -> code, open addressing over
// 8192 slots (at most 3836 entries live at once). A reset bumps the
// generation instead of clearing the slots.
class LzwDictionary {
 public:
  LzwDictionary() { stamps_.fill(0); }

  void reset() { ++generation_; }

  // The code of (prefix, byte), or 0 when absent (codes of entries are >= 258).
  std::uint32_t find(std::uint32_t prefix, std::uint8_t byte, std::uint32_t& slot) const {
    const std::uint32_t key = (prefix << 8) | byte;
    std::uint32_t h = hash(key);
    while (stamps_[h] == generation_) {
      if (keys_[h] == key) return codes_[h];
      h = (h + 1) & MASK;
    }
    slot = h;
    return 0;
  }
  void insert_at(std::uint32_t slot, std::uint32_t prefix, std::uint8_t byte, std::uint32_t code) {
    stamps_[slot] = generation_;
    keys_[slot] = (prefix << 8) | byte;
    codes_[slot] = static_cast<std::uint16_t>(code);
  }

 private:
  static constexpr std::uint32_t SLOTS = 8192;
  static constexpr std::uint32_t MASK = SLOTS - 1;
  static std::uint32_t hash(std::uint32_t key) { return (key * 2654435761u) >> 19; }

  std::uint32_t generation_ = 1;
  std::array<std::uint32_t, SLOTS> stamps_;
  std::array<std::uint32_t, SLOTS> keys_{};
  std::array<std::uint16_t, SLOTS> codes_{};
};

}  // namespace

CodecResult<void> tiff_lzw_decompress(std::span<const std::uint8_t> data, std::span<std::uint8_t> output,
                                      LimitsController* controller) {
  // Entry strings as (start in the output, length).
  std::array<std::uint32_t, TABLE_SIZE> starts;
  std::array<std::uint32_t, TABLE_SIZE> lengths;

  std::uint8_t* const out = output.data();
  const std::uint8_t* const out_end = out + output.size();
  const std::size_t expected = output.size();
  std::size_t produced = 0;
  if (expected == 0) return {};

  const std::uint8_t* in = data.data();
  const std::size_t in_size = data.size();
  std::size_t in_pos = 0;
  std::uint64_t bits = 0;  // the next unread bits, most significant first
  unsigned bit_count = 0;

  unsigned width = 9;
  std::uint32_t next = FIRST_ENTRY;
  bool have_previous = false;
  std::size_t previous_start = 0;
  std::size_t previous_length = 0;

  for (;;) {
    if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (bit_count < width) {
      if (in_pos + 8 <= in_size) {
        // Take as many whole bytes as fit below the bits already held.
        std::uint64_t word;
        std::memcpy(&word, in + in_pos, 8);
        word = __builtin_bswap64(word);
        const unsigned take = (64 - bit_count) / 8;
        bits |= (take == 8 ? word : word >> (64 - 8 * take)) << (64 - bit_count - 8 * take);
        bit_count += 8 * take;
        in_pos += take;
      } else {
        while (bit_count <= 56 && in_pos < in_size) {
          bits |= std::uint64_t{in[in_pos++]} << (56 - bit_count);
          bit_count += 8;
        }
      }
      if (bit_count < width) return fail<void>("TIFF LZW stream ended before the expected output");
    }
    const auto code = static_cast<std::uint32_t>(bits >> (64 - width));
    bits <<= width;
    bit_count -= width;

    if (code == CLEAR) {
      width = 9;
      next = FIRST_ENTRY;
      have_previous = false;
      continue;
    }
    if (code == END) return fail<void>("TIFF LZW end code preceded the expected output");

    const std::size_t start = produced;
    std::size_t length;
    if (!have_previous) {
      if (code >= 256) return fail<void>("TIFF LZW stream starts with an invalid code");
      out[produced++] = static_cast<std::uint8_t>(code);
      have_previous = true;
      previous_start = start;
      previous_length = 1;
      if (produced == expected) return {};
      continue;
    }
    if (code > next) return fail<void>("TIFF LZW code exceeds the current dictionary");
    const std::size_t room = expected - produced;
    if (code < 256) {
      out[produced++] = static_cast<std::uint8_t>(code);
      length = 1;
    } else if (code == next) {
      // The previous string followed by its own first byte.
      length = previous_length + 1;
      const std::size_t n = length < room ? length : room;
      const std::size_t head = n < previous_length ? n : previous_length;
      copy_earlier(out + produced, out + previous_start, head, out_end);
      if (n > previous_length) out[produced + previous_length] = out[previous_start];
      produced += n;
    } else if (code >= FIRST_ENTRY) {
      length = lengths[code];
      const std::size_t n = length < room ? length : room;
      copy_earlier(out + produced, out + starts[code], n, out_end);
      produced += n;
    } else {
      // 256 and 257 were handled above; nothing else lies between 255 and 258.
      return fail<void>("TIFF LZW code exceeds the current dictionary");
    }
    if (controller != nullptr) {
      // The long-copy checkpoints of an expansion: one after every 1024 bytes.
      const std::size_t copied = produced - start;
      for (std::size_t k = 1024; k <= copied; k += 1024) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
    if (produced == expected) return {};

    if (next < TABLE_SIZE) {
      starts[next] = static_cast<std::uint32_t>(previous_start);
      lengths[next] = static_cast<std::uint32_t>(previous_length + 1);
      ++next;
      if (width < 12 && next == (1u << width) - 1) ++width;
    }
    previous_start = start;
    previous_length = length;
  }
}

CodecResult<std::vector<std::uint8_t>> tiff_lzw_compress(std::span<const std::uint8_t> data,
                                                         LimitsController* controller) {
  std::vector<std::uint8_t> out;
  if (data.empty()) return out;
  out.reserve(data.size() / 2 + 64);
  BitWriter writer{out};
  auto dictionary = std::make_unique<LzwDictionary>();

  writer.put(CLEAR, 9);
  std::uint32_t prefix = data[0];
  std::uint32_t next = FIRST_ENTRY;
  unsigned width = 9;
  std::uint32_t limit = 511;
  std::uint64_t bytes_counted = 1;
  std::uint64_t bits_counted = 9;
  std::uint64_t check_point = 10000;
  std::uint64_t last_ratio = 0;

  const auto reset = [&] {
    dictionary->reset();
    writer.put(CLEAR, width);
    bits_counted = width;
    width = 9;
    limit = 511;
    next = FIRST_ENTRY;
    last_ratio = 0;
    bytes_counted = 0;
  };

  for (std::size_t i = 1; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    ++bytes_counted;
    if (controller != nullptr && bytes_counted % 4096 == 0)
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    std::uint32_t slot = 0;
    if (const std::uint32_t code = dictionary->find(prefix, b, slot); code != 0) {
      prefix = code;
      continue;
    }
    writer.put(prefix, width);
    bits_counted += width;
    dictionary->insert_at(slot, prefix, b, next);
    ++next;
    if (next == 4094) {
      reset();
    } else if (next > limit) {
      ++width;
      limit = (1u << width) - 1;
    } else if (bytes_counted >= check_point) {
      check_point = bytes_counted + 10000;
      const std::uint64_t ratio = bytes_counted * 256 / bits_counted;
      if (ratio <= last_ratio)
        reset();
      else
        last_ratio = ratio;
    }
    prefix = b;
  }

  writer.put(prefix, width);
  ++next;
  if (next == 4094) {
    writer.put(CLEAR, width);
    writer.put(END, 9);
  } else {
    writer.put(END, next > limit ? width + 1 : width);
  }
  if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  writer.flush();
  return out;
}

}  // namespace mavrel::codecs::tiff
