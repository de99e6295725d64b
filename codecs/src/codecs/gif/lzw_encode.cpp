// GIF LZW encoding.
//
// The dictionary maps (prefix code, next byte) to a code. It is an
// open-addressing table with four times as many slots as codes; every slot
// carries the generation it was written in, so a clear is one increment
// instead of a pass over the table.
#include "codecs/gif/lzw_encode.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace mavrel::codecs::gif {

namespace {

// Compresses colour indices by greedy longest match and wraps the resulting bytes as GIF image
// data. The encoder holds the current string as its code and asks the dictionary for that string
// plus the next index. On a miss it writes the code through the bit writer, stores the longer
// string and restarts from that index. The slot reported by a failed find stays valid only until
// the next insert or clear.
constexpr std::uint32_t CLEAR = 256;
constexpr std::uint32_t END = 257;
constexpr std::uint32_t FIRST_FREE = 258;
constexpr std::uint32_t MAX_CODE = 4095;
constexpr std::uint32_t MAX_CODE_SIZE = 12;

// Linear probing over slots that are never removed singly. Codes 258 to 4095 allow at most 3838
// live entries in 16384 slots, so a probe always reaches a free one.
class Dictionary {
 public:
  Dictionary() : slots_(std::make_unique<Slot[]>(SLOTS)) {}

  // The code of (prefix, byte), or -1.
  int find(std::uint32_t prefix, std::uint8_t byte, std::uint32_t& slot) const {
    const std::uint32_t key = tagged(prefix, byte);
    std::uint32_t i = hash(prefix, byte);
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.code;
      // A slot of an older generation counts as free and ends the search.
      if ((s.key >> KEY_BITS) != generation_) {
        slot = i;
        return -1;
      }
      i = (i + 1) & (SLOTS - 1);
    }
  }
  // Stores at the free slot `find` reported.
  void insert(std::uint32_t slot, std::uint32_t prefix, std::uint8_t byte, std::uint32_t code) {
    slots_[slot] = Slot{tagged(prefix, byte), static_cast<std::uint16_t>(code)};
  }
  void clear() {
    // The generation has 12 bits above the key. At 4096 it would overflow them and old slots could
    // look live again, so the table is wiped and counting restarts at 1.
    if (++generation_ == (1u << (32 - KEY_BITS))) {
      std::fill_n(slots_.get(), SLOTS, Slot{});
      generation_ = 1;
    }
  }

 private:
  static constexpr std::uint32_t SLOTS = 16384;
  static constexpr std::uint32_t KEY_BITS = 20;
  struct Slot {
    std::uint32_t key = 0;  // generation << 20 | prefix << 8 | byte; generation 0 is never live
    std::uint16_t code = 0;
  };
  std::uint32_t tagged(std::uint32_t prefix, std::uint8_t byte) const {
    return (generation_ << KEY_BITS) | (prefix << 8) | byte;
  }
  static std::uint32_t hash(std::uint32_t prefix, std::uint8_t byte) {
    // Keeps the top 14 bits, which must match SLOTS = 2^14.
    return (((prefix << 8) | byte) * 2654435761u) >> (32 - 14);
  }

  std::unique_ptr<Slot[]> slots_;
  std::uint32_t generation_ = 1;
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // Packs codes from the lowest bit up; fewer than 8 bits stay pending between calls. Code 256 in
  // 9 bits emits 0x00 and leaves a 1, then code 5 in 9 bits emits 0x0B and leaves two zero bits.
  void write(std::uint32_t code, std::uint32_t bits) {
    pending_ |= std::uint64_t{code} << count_;
    count_ += bits;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(pending_));
      pending_ >>= 8;
      count_ -= 8;
    }
  }
  void finish() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(pending_));
    pending_ = 0;
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t pending_ = 0;
  std::uint32_t count_ = 0;
};

template <bool Checked>
CodecResult<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> indices, LimitsController* controller) {
  std::vector<std::uint8_t> out;
  // Well-compressing frames need far less; this only avoids most regrowth.
  out.reserve(indices.size() / 2 + 16);
  BitWriter writer(out);
  Dictionary dictionary;
  std::uint32_t code_size = 9;
  std::uint32_t next = FIRST_FREE;
  writer.write(CLEAR, code_size);
  // Needs at least one index, which the early return in gif_lzw_encode ensures.
  std::uint32_t prefix = indices[0];
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if constexpr (Checked) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t b = indices[i];
    std::uint32_t slot = 0;
    const int found = dictionary.find(prefix, b, slot);
    if (found >= 0) {
      prefix = static_cast<std::uint32_t>(found);
      continue;
    }
    writer.write(prefix, code_size);
    if (next > MAX_CODE) {
      // The clear code still goes out at the old width, as the reader narrows only after seeing
      // it.
      writer.write(CLEAR, code_size);
      dictionary.clear();
      code_size = 9;
      next = FIRST_FREE;
    } else {
      dictionary.insert(slot, prefix, b, next);
      ++next;
      // A decoder adds each entry one code later than this side, so the width grows when next
      // passes the power of two, not when it reaches it: at 512 codes stay 9 bits, at 513 they
      // become 10.
      if (next > (1u << code_size) && code_size < MAX_CODE_SIZE) ++code_size;
    }
    prefix = b;
  }
  writer.write(prefix, code_size);
  writer.write(END, code_size);
  writer.finish();
  return out;
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> gif_lzw_encode(std::span<const std::uint8_t> indices,
                                                      LimitsController* controller) {
  if (indices.empty()) return std::vector<std::uint8_t>{};
  if (controller != nullptr) return encode<true>(indices, controller);
  return encode<false>(indices, nullptr);
}

void append_gif_image_data(support::FileBytes& out, std::span<const std::uint8_t> code_bytes) {
  // Room for the size byte, one length byte per started block of 255 and the terminator: 300 bytes
  // become blocks of 255 and 45, 304 bytes in all.
  out.reserve(out.size() + code_bytes.size() + code_bytes.size() / 255 + 3);
  // A decoder derives the clear code as 1 shifted by this value, so it has to agree with CLEAR.
  out.push_back(GIF_LZW_MINIMUM_CODE_SIZE);
  for (std::size_t at = 0; at < code_bytes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, code_bytes.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), code_bytes.begin() + static_cast<std::ptrdiff_t>(at),
               code_bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  // A zero length ends the sub-blocks; with no code bytes it directly follows the size byte.
  out.push_back(0);
}

}  // namespace mavrel::codecs::gif
