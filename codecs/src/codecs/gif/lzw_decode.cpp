// GIF LZW decoding and deinterlacing.
//
// Strings are not spelled out through their prefix links. Every dictionary
// entry is the string of its prefix code followed by the first byte of the
// string emitted after it, and both already stand side by side in the output:
// an entry is therefore kept as the output position where that string
// starts, and its length. Emitting a code is one block copy from earlier
// output; the output is exactly what walking the prefix links would write,
// cut off at the pixel count the same way. With a limits controller the
// checkpoints of the prefix walk are counted from the string lengths, so the
// polling is that of a decoder that does walk the links.
#include "codecs/gif/lzw_decode.hpp"

#include <array>
#include <cstring>

namespace mavrel::codecs::gif {

namespace {

constexpr std::uint32_t MAX_CODES = 4096;
constexpr std::uint32_t MAX_CODE_SIZE = 12;
constexpr std::uint64_t CHECK_STEP = 1024;

CodecFault malformed(const char* message) { return CodecFault::malformed(message); }

// Reads codes least significant bit first.
class CodeReader {
 public:
  explicit CodeReader(std::span<const std::uint8_t> payload)
      : data_(payload.data()), size_(payload.size()), total_bits_(std::uint64_t{payload.size()} * 8) {}

  // False when fewer than `bits` bits are left.
  bool read(std::uint32_t bits, std::uint32_t& code) {
    if (total_bits_ - position_ < bits) return false;
    const std::size_t byte = static_cast<std::size_t>(position_ >> 3);
    const std::uint32_t shift = static_cast<std::uint32_t>(position_ & 7);
    std::uint32_t window;
    if (byte + 3 <= size_) {
      window = std::uint32_t{data_[byte]} | (std::uint32_t{data_[byte + 1]} << 8) |
               (std::uint32_t{data_[byte + 2]} << 16);
    } else {
      window = data_[byte];
      if (byte + 1 < size_) window |= std::uint32_t{data_[byte + 1]} << 8;
    }
    code = (window >> shift) & ((1u << bits) - 1);
    position_ += bits;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t total_bits_;
  std::uint64_t position_ = 0;
};

// The checkpoints a prefix walk of `length` bytes, `copied` of them written,
// would make.
CodecResult<void> string_checkpoints(LimitsController* controller, std::uint64_t length, std::uint64_t copied) {
  const std::uint64_t count = (length - 1) / CHECK_STEP + copied / CHECK_STEP;
  for (std::uint64_t i = 0; i < count; ++i) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return {};
}

// The most indices `payload` can decode to: it holds at most bits / (m + 1)
// codes, and the string of the i-th code after a clear (or the start) is at
// most i bytes long (each entry is an earlier string plus one byte) and at
// most MAX_CODES bytes. A frame larger than this cannot be filled, so the
// output is never allocated larger: a small file claiming a huge frame costs
// no more than its data can decode to, and fails as it would anyway.
std::uint64_t output_bound(std::span<const std::uint8_t> payload, std::uint32_t m) {
  const std::uint64_t codes = std::uint64_t{payload.size()} * 8 / (m + 1);
  const std::uint64_t ramp = codes < MAX_CODES ? codes : MAX_CODES;
  return ramp * (ramp + 1) / 2 + (codes - ramp) * MAX_CODES;
}

template <bool Checked>
CodecResult<PixelBytes> decode(std::span<const std::uint8_t> payload, std::uint32_t m, std::uint64_t n,
                               LimitsController* controller) {
  const std::uint32_t clear = 1u << m;
  const std::uint32_t end = clear + 1;

  // Writes stay below `limit`, which only a frame the payload cannot fill
  // brings under n (see output_bound).
  const std::uint64_t bound = output_bound(payload, m);
  const std::uint64_t limit = n < bound ? n : bound;
  // Without a fill: the decode succeeds only once all n indices are written.
  PixelBytes output = PixelBytes::uninit(static_cast<std::size_t>(limit));
  std::uint8_t* out = output.data();
  std::uint64_t pos = 0;

  // Output position and length of the string of every entry above `end`.
  std::array<std::uint64_t, MAX_CODES> start{};
  std::array<std::uint32_t, MAX_CODES> length{};

  std::uint32_t next = clear + 2;
  std::uint32_t code_size = m + 1;
  bool have_previous = false;
  // Where the previous code's string starts and how long it is.
  std::uint64_t previous_start = 0;
  std::uint32_t previous_length = 0;

  CodeReader reader(payload);
  for (;;) {
    if constexpr (Checked) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    std::uint32_t code;
    if (!reader.read(code_size, code)) return std::unexpected(malformed("truncated GIF LZW bitstream"));
    if (code == clear) {
      next = clear + 2;
      code_size = m + 1;
      have_previous = false;
      continue;
    }
    if (code == end) {
      if (pos == n) break;
      return std::unexpected(malformed("GIF LZW stream ended before filling the frame"));
    }
    if (!have_previous) {
      if (code >= clear) return std::unexpected(malformed("invalid first GIF LZW code"));
      previous_start = pos;
      if (pos < limit) out[pos++] = static_cast<std::uint8_t>(code);
      previous_length = 1;
      have_previous = true;
      if (pos == n) break;
      continue;
    }

    const std::uint64_t room = limit - pos;
    const std::uint64_t here = pos;
    std::uint32_t here_length;
    if (code < clear) {
      if (pos < limit) out[pos++] = static_cast<std::uint8_t>(code);
      here_length = 1;
    } else if (code < next) {
      here_length = length[code];
      const std::uint64_t copied = here_length < room ? here_length : room;
      if constexpr (Checked) MAVREL_CODEC_TRY(string_checkpoints(controller, here_length, copied));
      std::memcpy(out + pos, out + start[code], static_cast<std::size_t>(copied));
      pos += copied;
    } else if (code == next) {
      // The previous string and its own first byte once more.
      here_length = previous_length + 1;
      const std::uint64_t copied = previous_length < room ? previous_length : room;
      if constexpr (Checked) MAVREL_CODEC_TRY(string_checkpoints(controller, previous_length, copied));
      std::memcpy(out + pos, out + previous_start, static_cast<std::size_t>(copied));
      pos += copied;
      if (pos < limit) out[pos++] = out[previous_start];
    } else {
      return std::unexpected(malformed("GIF LZW code references a future dictionary entry"));
    }
    if (pos == n) break;

    if (next < MAX_CODES) {
      // The previous string followed by this string's first byte, which
      // starts right after it.
      start[next] = previous_start;
      length[next] = previous_length + 1;
      ++next;
      if (next == (1u << code_size) && code_size < MAX_CODE_SIZE) ++code_size;
    }
    previous_start = here;
    previous_length = here_length;
  }
  return output;
}

}  // namespace

CodecResult<PixelBytes> decode_gif_lzw(std::span<const std::uint8_t> payload, std::uint8_t minimum_code_size,
                                       std::uint64_t pixel_count, LimitsController* controller) {
  if (minimum_code_size < 2 || minimum_code_size > 8)
    return std::unexpected(malformed("invalid GIF LZW minimum code size"));
  if (controller != nullptr) return decode<true>(payload, minimum_code_size, pixel_count, controller);
  return decode<false>(payload, minimum_code_size, pixel_count, nullptr);
}

std::vector<std::uint32_t> gif_interlace_order(std::uint32_t height) {
  std::vector<std::uint32_t> order;
  order.reserve(height);
  static constexpr std::uint32_t FIRST[4] = {0, 4, 2, 1};
  static constexpr std::uint32_t STEP[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (std::uint64_t row = FIRST[pass]; row < height; row += STEP[pass]) order.push_back(static_cast<std::uint32_t>(row));
  return order;
}

PixelBytes deinterlace_gif_rows(std::span<const std::uint8_t> rows, std::uint32_t width, std::uint32_t height) {
  // Every row is written once below.
  PixelBytes out = PixelBytes::uninit(rows.size());
  const std::size_t w = width;
  std::size_t source = 0;
  for (std::uint32_t row : gif_interlace_order(height)) {
    std::memcpy(out.data() + row * w, rows.data() + source * w, w);
    ++source;
  }
  return out;
}

}  // namespace mavrel::codecs::gif
