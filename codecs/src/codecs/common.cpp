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
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = CRC_TABLES;
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

CodecResult<std::optional<PngChunk>> read_png_chunk(PngChunkReader& reader) {
  const std::uint64_t p = reader.position;
  const std::uint64_t n = reader.input.size();
  if (reader.done || p == n) return std::optional<PngChunk>{};

  auto fail = [&](CodecFault fault) -> CodecResult<std::optional<PngChunk>> {
    reader.done = true;
    return std::unexpected(CodecFault::at(std::move(fault), p, PNG_CHUNK));
  };
  // Bytes left at p; a position past the end (a caller's choice) has none.
  const std::uint64_t left = p < n ? n - p : 0;
  if (left < 4) {
    return fail(CodecFault::need_more(support::saturating_add<std::uint64_t>(p, 4), "PNG chunk length is truncated"));
  }
  if (left < 8) {
    return fail(CodecFault::need_more(p + 8, "PNG chunk type is truncated"));
  }

  const std::uint8_t* head = reader.input.data() + p;
  const std::uint32_t length = support::load_be32(head);
  PngChunk chunk;
  std::memcpy(chunk.type.data(), head + 4, 4);
  const bool is_idat = std::memcmp(chunk.type.data(), "IDAT", 4) == 0;
  const bool tolerate_crc = !reader.strict_crc && (reader.idat_seen || is_idat);

  const auto end = support::checked_add<std::uint64_t>(p + 8, length);
  if (!end) return fail(CodecFault::dimensions("PNG chunk byte range overflows"));
  const std::uint64_t e = *end;
  if (e > n) return fail(CodecFault::need_more(e, "PNG chunk payload is truncated"));
  if (n - e < 4) return fail(CodecFault::need_more(e + 4, "PNG chunk CRC is truncated"));

  chunk.data = reader.input.subspan(p + 8, length);
  const std::uint32_t computed = crc32_update(crc32(chunk.type), chunk.data);
  chunk.crc_matches = computed == support::load_be32(reader.input.data() + e);
  if (!chunk.crc_matches && !tolerate_crc) return fail(CodecFault::malformed("PNG chunk CRC does not match"));

  chunk.offset = p;
  reader.position = e + 4;
  reader.idat_seen = reader.idat_seen || is_idat;
  return chunk;
}

CodecResult<std::span<const std::uint8_t>> payload_slice(std::span<const std::uint8_t> bytes, std::uint64_t start,
                                                          std::uint64_t end, std::string_view message) {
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
