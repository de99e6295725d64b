/*
 * Computes CRC-32s, frames and walks PNG chunks, cuts bounds-checked payload slices and builds
 * zeroed VP8L histograms. The chunk walk frames the bytes at the reader's position, checks the
 * CRC, and only then advances the reader; a failure sets its done flag instead, so later calls
 * yield no chunk. Chunk payloads are views, so the input must outlive them.
 */
#include "codecs/common.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs {

namespace {

// Eight tables for the byte-at-a-time CRC and its eight-bytes-at-a-time form:
// table k maps a byte to the CRC contribution it makes k bytes before the end
// of an eight-byte group.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  // Table k extends table k - 1 by one zero byte, a step that looks up arbitrary entries of table
  // 0, so that table must be complete before this loop starts.
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  }
  return t;
}

// Built once, at compile time.
constexpr auto CRC_TABLES = make_crc_tables();

constexpr const char* PNG_CHUNK = "png_chunk";

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // Undoes the closing complement of the previous call, which lets a finished CRC continue; a crc
  // of 0 becomes the all-ones preset.
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = CRC_TABLES;
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The lookups below take the first input byte from the low bits of lo, so big-endian loads are
    // swapped.
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    // The 32-bit register overlaps only the first four bytes of the group, so hi goes into the
    // lookups unmixed.
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

PngChunkFrame frame_png_chunk(std::span<const std::uint8_t> input, std::uint64_t offset) {
  using Cut = PngChunkFrame::Cut;
  const std::uint64_t n = input.size();
  PngChunkFrame chunk;
  // Bytes left at the offset; an offset past the end has none.
  const std::uint64_t left = offset < n ? n - offset : 0;
  if (left < 4) return chunk.cut = Cut::Length, chunk;
  if (left < 8) return chunk.cut = Cut::Type, chunk;
  const std::uint8_t* head = input.data() + offset;
  chunk.length = support::load_be32(head);
  std::memcpy(chunk.type.data(), head + 4, 4);
  // The 12 counts the length, type and CRC fields. At offset 8 with length 13, the payload is [16,
  // 29) and end is 33.
  const auto end = support::checked_add<std::uint64_t>(offset + 12, chunk.length);
  if (!end) return chunk.cut = Cut::Range, chunk;
  chunk.end = *end;
  // The payload's end is tested before the CRC's, so a cut inside the payload is not reported as a
  // cut CRC.
  if (chunk.end - 4 > n) return chunk.cut = Cut::Payload, chunk;
  if (chunk.end > n) return chunk.cut = Cut::Crc, chunk;
  chunk.data = input.subspan(static_cast<std::size_t>(offset + 8), chunk.length);
  return chunk;
}

// The chunk must have been framed from this input with no cut, since the stored CRC is read at end
// - 4 without a bounds check.
bool png_chunk_crc_matches(const PngChunkFrame& chunk, std::span<const std::uint8_t> input) {
  return crc32_update(crc32(chunk.type), chunk.data) == support::load_be32(input.data() + chunk.end - 4);
}

CodecResult<std::optional<PngChunk>> read_png_chunk(PngChunkReader& reader) {
  using Cut = PngChunkFrame::Cut;
  const std::uint64_t p = reader.position;
  // Only a position exactly at the end finishes quietly; one beyond it is framed and fails as a
  // truncated length.
  if (reader.done || p == reader.input.size()) return std::optional<PngChunk>{};

  auto fail = [&](CodecFault fault) -> CodecResult<std::optional<PngChunk>> {
    reader.done = true;
    return std::unexpected(CodecFault::at(std::move(fault), p, PNG_CHUNK));
  };
  const PngChunkFrame frame = frame_png_chunk(reader.input, p);
  switch (frame.cut) {
    case Cut::None: break;
    case Cut::Length:
      // The position may lie anywhere past the input here, so the sum saturates instead of
      // wrapping.
      return fail(CodecFault::need_more(support::saturating_add<std::uint64_t>(p, 4), "PNG chunk length is truncated"));
    case Cut::Type: return fail(CodecFault::need_more(p + 8, "PNG chunk type is truncated"));
    case Cut::Range: return fail(CodecFault::dimensions("PNG chunk byte range overflows"));
    case Cut::Payload: return fail(CodecFault::need_more(frame.end - 4, "PNG chunk payload is truncated"));
    case Cut::Crc: return fail(CodecFault::need_more(frame.end, "PNG chunk CRC is truncated"));
  }

  const bool is_idat = std::memcmp(frame.type.data(), "IDAT", 4) == 0;
  // is_idat counts here because idat_seen is updated only after acceptance; without it the first
  // IDAT would be held to a strict CRC.
  const bool tolerate_crc = !reader.strict_crc && (reader.idat_seen || is_idat);
  PngChunk chunk;
  chunk.type = frame.type;
  chunk.data = frame.data;
  chunk.crc_matches = png_chunk_crc_matches(frame, reader.input);
  if (!chunk.crc_matches && !tolerate_crc) return fail(CodecFault::malformed("PNG chunk CRC does not match"));

  chunk.offset = p;
  reader.position = frame.end;
  reader.idat_seen = reader.idat_seen || is_idat;
  return chunk;
}

CodecResult<std::span<const std::uint8_t>> payload_slice(std::span<const std::uint8_t> bytes, std::uint64_t start,
                                                          std::uint64_t end, std::string_view message) {
  // Checked first so that, with the size check, start <= end <= size holds and end - start cannot
  // wrap.
  if (end < start) return std::unexpected(CodecFault::malformed(std::string(message)));
  if (bytes.size() < end) return std::unexpected(CodecFault::need_more(end, std::string(message)));
  return bytes.subspan(start, end - start);
}

Vp8lHistogram Vp8lHistogram::create(std::uint8_t cache_bits) {
  std::size_t literal_size = 280;
  if (cache_bits != 0) {
    // A colour cache beyond the address space cannot be allocated; treat it
    // as the allocation failure it would be instead of shifting out of range.
    if (cache_bits >= std::numeric_limits<std::size_t>::digits - 2) throw std::bad_alloc();
    literal_size += std::size_t{1} << cache_bits;
  }
  Vp8lHistogram h;
  h.literal.assign(literal_size, 0);
  h.red.assign(256, 0);
  h.blue.assign(256, 0);
  h.alpha.assign(256, 0);
  h.distance.assign(40, 0);
  return h;
}

}  // namespace mavrel::codecs
