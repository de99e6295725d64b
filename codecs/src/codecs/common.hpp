#pragma once
// Building blocks several codecs share: the CRC-32 of PNG, the PNG chunk walk,
// checked sub-ranges of the input, checked dimensions and the empty VP8L
// symbol histogram.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/error.hpp"

namespace mavrel::codecs {

// CRC-32 of ISO 3309 as PNG uses it: reflected polynomial 0xEDB88320, register
// preset to all ones and complemented at the end. `crc32_update` continues a
// finished CRC over more bytes, so crc32_update(crc32(a), b) == crc32(a ++ b);
// the CRC of nothing is 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

// The framing of a PNG or APNG chunk: a 4-byte big-endian payload length, a
// 4-byte type, the payload and a 4-byte big-endian CRC over type and payload.
// `cut` names the first field the input does not hold in full (`Range`: the
// chunk's end does not fit 64 bits); the fields before it are filled in.
struct PngChunkFrame {
  enum class Cut { None, Length, Type, Range, Payload, Crc };
  Cut cut = Cut::None;
  std::uint32_t length = 0;
  std::array<std::uint8_t, 4> type{};
  // The payload, a view into the input (set when cut is None).
  std::span<const std::uint8_t> data;
  // Offset just past the CRC (set from Payload on).
  std::uint64_t end = 0;
};

// The chunk whose length field is at `offset` (which may lie past the end).
PngChunkFrame frame_png_chunk(std::span<const std::uint8_t> input, std::uint64_t offset);

// Whether a whole chunk's stored CRC matches its type and payload.
bool png_chunk_crc_matches(const PngChunkFrame& chunk, std::span<const std::uint8_t> input);

// The state of a walk over the chunks of a PNG or APNG stream.
struct PngChunkReader {
  std::span<const std::uint8_t> input;
  // Offset of the next chunk's length field.
  std::uint64_t position = 0;
  // Set by the first failure; no further chunk is read.
  bool done = false;
  // Every chunk's CRC must match. Otherwise a mismatch is tolerated on IDAT
  // and on every chunk after the first IDAT, so that a file damaged only from
  // its image data on still decodes (decoders note the mismatch); the header
  // chunks before it must be intact.
  bool strict_crc = false;
  bool idat_seen = false;

  PngChunkReader(std::span<const std::uint8_t> input, std::uint64_t position, bool strict_crc)
      : input(input), position(position), strict_crc(strict_crc) {}
};

struct PngChunk {
  std::array<std::uint8_t, 4> type{};
  // The payload, a view into the reader's input.
  std::span<const std::uint8_t> data;
  // Offset of the chunk's length field.
  std::uint64_t offset = 0;
  bool crc_matches = false;
};

// The next chunk; none once the reader is done or at the end of its input.
// Every failure is wrapped `At` {the chunk's offset, "png_chunk"}, marks the
// reader done and leaves its position where it was. Chunk types are not
// interpreted and IEND does not stop the walk.
CodecResult<std::optional<PngChunk>> read_png_chunk(PngChunkReader& reader);

// The bytes [start, end) of `bytes`: `Malformed` when end < start, `NeedMore`
// with minimum `end` when the input is shorter than end; both with `message`.
CodecResult<std::span<const std::uint8_t>> payload_slice(std::span<const std::uint8_t> bytes, std::uint64_t start,
                                                          std::uint64_t end, std::string_view message);

// A size computed with overflow detection (none on overflow or when missing),
// or a `Dimensions` fault with `message`.
template <class T>
CodecResult<T> checked_dimension(std::optional<T> size, std::string_view message) {
  if (size) return *size;
  return std::unexpected(CodecFault::dimensions(std::string(message)));
}

// One symbol histogram of the lossless WebP bitstream: the counts of the five
// alphabets and the bookkeeping the lossless encoder attaches to them.
struct Vp8lHistogram {
  // 256 green/literal codes, 24 length prefix codes, then 2^cache_bits colour
  // cache codes when a colour cache is used.
  std::vector<std::uint32_t> literal;
  std::vector<std::uint32_t> red;
  std::vector<std::uint32_t> blue;
  std::vector<std::uint32_t> alpha;
  // 40 distance prefix codes.
  std::vector<std::uint32_t> distance;
  // Population cost of each alphabet, in the order literal, red, blue, alpha, distance.
  std::array<std::uint64_t, 5> costs{};
  std::uint64_t bit_cost = 0;
  std::uint64_t bin = 0;
  // The only symbol with a non-zero count in each alphabet; 0xFFFF for none or several.
  std::array<std::uint16_t, 5> trivial_symbols{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  std::array<bool, 5> used{true, true, true, true, true};

  // An empty histogram for a colour cache of 2^cache_bits entries (0: none).
  static Vp8lHistogram create(std::uint8_t cache_bits);
};

}  // namespace mavrel::codecs
