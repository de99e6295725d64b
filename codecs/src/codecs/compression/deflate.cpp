#include "codecs/compression/deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "codecs/compression/adler32.hpp"
#include "codecs/compression/handover.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::compression {

namespace {

// ---------------------------------------------------------------------------
// Failures. Every failure is Malformed with the common prefix, except the two
// truncation faults, which are NeedMore.

enum class Failure : std::uint8_t {
  BitReadExceedsInput,
  BlockTypeReserved,
  StoredLengthComplement,
  NoSymbols,
  Oversubscribed,
  CodeNotPresent,
  RepeatBeforeLength,
  RepeatOverflow,
  LiteralLengthReserved,
  DistanceReserved,
  DistanceTooFar,
  ChecksumMismatch,
};

constexpr const char* kPrefix = "invalid compressed stream: ";

[[gnu::cold, gnu::noinline]] CodecFault make_fault(Failure failure, std::uint64_t region_length) {
  const char* text = "";
  switch (failure) {
    case Failure::BitReadExceedsInput:
      return CodecFault::need_more(support::saturating_add<std::uint64_t>(region_length, 1),
                                   std::string(kPrefix) + "DEFLATE bit read exceeds the input");
    case Failure::BlockTypeReserved: text = "DEFLATE block type is reserved"; break;
    case Failure::StoredLengthComplement: text = "stored DEFLATE length complement does not match"; break;
    case Failure::NoSymbols: text = "Huffman table has no symbols"; break;
    case Failure::Oversubscribed: text = "Huffman code lengths are oversubscribed"; break;
    case Failure::CodeNotPresent: text = "Huffman code is not present in the table"; break;
    case Failure::RepeatBeforeLength: text = "repeat code appears before any code length"; break;
    case Failure::RepeatOverflow: text = "repeated code lengths exceed their table"; break;
    case Failure::LiteralLengthReserved: text = "literal/length symbol is reserved"; break;
    case Failure::DistanceReserved: text = "distance symbol is reserved"; break;
    case Failure::DistanceTooFar: text = "back-reference precedes the inflated output"; break;
    case Failure::ChecksumMismatch: text = "zlib Adler-32 checksum does not match"; break;
  }
  return CodecFault::malformed(std::string(kPrefix) + text);
}

// ---------------------------------------------------------------------------
// Decoding tables.
//
// A table is indexed by the next `index_bits` stream bits (the first bit read
// is the lowest index bit). Codes no longer than that fill every slot that
// starts with them; longer codes sit in second-level tables, one per
// first-level prefix, indexed by the bits after the prefix. An entry is one
// 32-bit word:
//   bits 0-4   the code length in bits (the whole length, also in a
//              second-level entry), 0 for a slot no code starts; for a link,
//              the index width of its second-level table;
//   bits 8-11  for value entries, the number of extra bits that follow;
//   bits 12-15 the kind flags below;
//   bits 16-31 the value: a literal byte, a length or distance base, a
//              code-length symbol, or a link's second-level offset.
// Entries with none of the flags Literal, Value, EndOfBlock and Link are the
// exceptional kinds in bits 8-10.
constexpr std::uint32_t kLengthMask = 0x1F;
constexpr std::uint32_t kLiteral = 0x8000;
constexpr std::uint32_t kValue = 0x4000;
constexpr std::uint32_t kEndOfBlock = 0x2000;
constexpr std::uint32_t kLink = 0x1000;
constexpr std::uint32_t kReserved = 0x0100;  // a symbol the format reserves
constexpr std::uint32_t kAbsent = 0x0200;    // no code of the table starts with these bits
constexpr std::uint32_t kEmpty = 0x0400;     // the table has no symbols at all

constexpr std::uint32_t extra_bits_of(std::uint32_t entry) { return (entry >> 8) & 0xF; }

// Widths of the first-level index.
constexpr unsigned kLiteralLengthIndexBits = 11;
constexpr unsigned kDistanceIndexBits = 8;
constexpr unsigned kCodeLengthIndexBits = 7;
constexpr unsigned kMaxCodeLength = 15;

// Storage bounds: the first level plus, for every symbol at most, one
// second-level table of at most 2^(15 - index bits) entries.
constexpr std::size_t kLiteralLengthStorage = (1u << kLiteralLengthIndexBits) + 288 * (1u << (15 - kLiteralLengthIndexBits));
constexpr std::size_t kDistanceStorage = (1u << kDistanceIndexBits) + 32 * (1u << (15 - kDistanceIndexBits));
constexpr std::size_t kCodeLengthStorage = 1u << kCodeLengthIndexBits;

struct DeflateHuffmanTable {
  const std::uint32_t* entries = nullptr;
  std::uint32_t index_bits = 0;
  std::uint32_t max_length = 0;  // the longest code; 0 for the empty table
};

// RFC 1951 section 3.2.5.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 section 3.2.7: the order of the code-length code lengths.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// What each symbol's entries carry, before the code length is added.
constexpr std::array<std::uint32_t, 288> kLiteralLengthPayload = [] {
  std::array<std::uint32_t, 288> p{};
  for (std::uint32_t s = 0; s < 256; ++s) p[s] = kLiteral | (s << 16);
  p[256] = kEndOfBlock;
  for (std::uint32_t s = 257; s < 286; ++s)
    p[s] = kValue | (std::uint32_t{kLengthBase[s - 257]} << 16) | (std::uint32_t{kLengthExtra[s - 257]} << 8);
  p[286] = kReserved;
  p[287] = kReserved;
  return p;
}();
constexpr std::array<std::uint32_t, 32> kDistancePayload = [] {
  std::array<std::uint32_t, 32> p{};
  for (std::uint32_t s = 0; s < 30; ++s)
    p[s] = kValue | (std::uint32_t{kDistanceBase[s]} << 16) | (std::uint32_t{kDistanceExtra[s]} << 8);
  p[30] = kReserved;
  p[31] = kReserved;
  return p;
}();
constexpr std::array<std::uint32_t, 19> kCodeLengthPayload = [] {
  std::array<std::uint32_t, 19> p{};
  for (std::uint32_t s = 0; s < 19; ++s) p[s] = kValue | (s << 16);
  return p;
}();

// The distance table of a block that codes no distances: any distance symbol
// read from it fails with "no symbols".
constexpr std::uint32_t kEmptyTableEntry[1] = {kEmpty};
constexpr DeflateHuffmanTable kEmptyTable{kEmptyTableEntry, 0, 0};

constexpr std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the decoding table of the canonical code (RFC 1951 section 3.2.2)
// given by `lengths` (0 = unused). Incomplete codes are accepted: the slots
// no code reaches are Absent. Fails when every length is 0 or when a code does
// not fit in its length (the lengths are oversubscribed).
std::optional<Failure> build_deflate_huffman_table(const std::uint8_t* lengths, std::size_t count,
                                                   const std::uint32_t* payload, unsigned index_bits_max,
                                                   std::uint32_t* storage, std::size_t storage_size,
                                                   DeflateHuffmanTable& table) {
  std::array<std::uint32_t, kMaxCodeLength + 1> per_length{};
  for (std::size_t s = 0; s < count; ++s) ++per_length[lengths[s]];
  if (per_length[0] == count) return Failure::NoSymbols;
  unsigned max_length = kMaxCodeLength;
  while (per_length[max_length] == 0) --max_length;

  std::array<std::uint32_t, kMaxCodeLength + 1> next_code{};
  for (unsigned b = 2; b <= kMaxCodeLength; ++b) next_code[b] = (next_code[b - 1] + per_length[b - 1]) << 1;
  std::array<std::uint16_t, 288> codes{};
  for (std::size_t s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    const std::uint32_t code = next_code[length]++;
    if (code >= (1u << length)) return Failure::Oversubscribed;
    codes[s] = static_cast<std::uint16_t>(code);
  }

  const unsigned index_bits = std::min(index_bits_max, max_length);
  const std::size_t first_size = std::size_t{1} << index_bits;
  std::fill_n(storage, first_size, kAbsent);
  std::size_t used = first_size;
  if (max_length > index_bits) {
    // Each first-level prefix of a long code links to a table wide enough for
    // the longest code under it.
    std::array<std::uint8_t, 1u << kLiteralLengthIndexBits> longest{};
    for (std::size_t s = 0; s < count; ++s) {
      const unsigned length = lengths[s];
      if (length <= index_bits) continue;
      const std::uint32_t prefix = codes[s] >> (length - index_bits);
      longest[prefix] = std::max<std::uint8_t>(longest[prefix], static_cast<std::uint8_t>(length));
    }
    for (std::uint32_t prefix = 0; prefix < first_size; ++prefix) {
      if (longest[prefix] == 0) continue;
      const unsigned width = longest[prefix] - index_bits;
      const std::size_t size = std::size_t{1} << width;
      mavrel::invariant(used + size <= storage_size, "inflate table storage is too small");
      storage[reverse_bits(prefix, index_bits)] = kLink | (static_cast<std::uint32_t>(used) << 16) | width;
      std::fill_n(storage + used, size, kAbsent);
      used += size;
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    const std::uint32_t entry = payload[s] | length;
    const std::uint32_t reversed = reverse_bits(codes[s], length);
    if (length <= index_bits) {
      for (std::size_t i = reversed; i < first_size; i += std::size_t{1} << length) storage[i] = entry;
    } else {
      const std::uint32_t link = storage[reversed & (first_size - 1)];
      std::uint32_t* second = storage + (link >> 16);
      const std::size_t size = std::size_t{1} << (link & kLengthMask);
      for (std::size_t i = reversed >> index_bits; i < size; i += std::size_t{1} << (length - index_bits))
        second[i] = entry;
    }
  }
  table = DeflateHuffmanTable{storage, index_bits, max_length};
  return std::nullopt;
}

// The entry for the pending bits; beyond the bits actually available the
// buffer holds zeros, which the callers account for.
inline std::uint32_t lookup(const DeflateHuffmanTable& table, std::uint64_t bits) {
  std::uint32_t e = table.entries[bits & ((std::uint64_t{1} << table.index_bits) - 1)];
  if (e & kLink) [[unlikely]]
    e = table.entries[(e >> 16) + ((bits >> table.index_bits) & ((1u << (e & kLengthMask)) - 1))];
  return e;
}

// The failure of an entry that is not a literal, value or end of block, given
// `available` pending bits (the exact count of bits left in the input when it
// is below the longest code). Reading one bit at a time, a decoder that runs
// out of input before it completes a code or exhausts the longest length
// reports the truncation, not the code.
inline Failure exceptional_failure(std::uint32_t entry, std::uint32_t available, const DeflateHuffmanTable& table,
                                   Failure reserved) {
  if (entry & kEmpty) return Failure::NoSymbols;
  if (entry & kReserved) return (entry & kLengthMask) > available ? Failure::BitReadExceedsInput : reserved;
  return available < table.max_length ? Failure::BitReadExceedsInput : Failure::CodeNotPresent;
}

struct FixedTables {
  std::array<std::uint32_t, 1u << 9> literal_length_storage{};
  std::array<std::uint32_t, 1u << 5> distance_storage{};
  DeflateHuffmanTable literal_length;
  DeflateHuffmanTable distance;
};

// The fixed codes of RFC 1951 section 3.2.6. They never change, so they are
// built once.
const FixedTables& fixed_tables() {
  static const FixedTables tables = [] {
    FixedTables t;
    std::array<std::uint8_t, 288> lit{};
    std::fill(lit.begin(), lit.begin() + 144, 8);
    std::fill(lit.begin() + 144, lit.begin() + 256, 9);
    std::fill(lit.begin() + 256, lit.begin() + 280, 7);
    std::fill(lit.begin() + 280, lit.end(), 8);
    std::array<std::uint8_t, 32> dist{};
    dist.fill(5);
    const auto a = build_deflate_huffman_table(lit.data(), lit.size(), kLiteralLengthPayload.data(),
                                               kLiteralLengthIndexBits, t.literal_length_storage.data(),
                                               t.literal_length_storage.size(), t.literal_length);
    const auto b = build_deflate_huffman_table(dist.data(), dist.size(), kDistancePayload.data(), kDistanceIndexBits,
                                               t.distance_storage.data(), t.distance_storage.size(), t.distance);
    mavrel::invariant(!a && !b, "fixed DEFLATE tables must build");
    return t;
  }();
  return tables;
}

// Tables of the dynamic blocks of one stream, allocated once per stream.
struct DynamicWorkspace {
  std::array<std::uint32_t, kLiteralLengthStorage> literal_length{};
  std::array<std::uint32_t, kDistanceStorage> distance{};
  std::array<std::uint32_t, kCodeLengthStorage> code_length{};
};

// ---------------------------------------------------------------------------
// Bit input.
//
// The region is consumed least significant bit first through a 64-bit
// buffer. After `refill` the buffer holds at least 56 bits, or every bit left
// in the region: a read that needs more than `count` bits right after a refill
// therefore truly runs past the input. Above `count` the buffer may hold the
// following stream bits already (never bits from outside the region): a
// refill ORs the same bits in again.
struct DeflateBitReader {
  const std::uint8_t* next = nullptr;  // first byte not yet in the buffer
  const std::uint8_t* end = nullptr;   // end of the DEFLATE region
  std::uint64_t bits = 0;
  std::uint32_t count = 0;
};

// Tops the buffer up to 56 to 63 bits with one 8-byte load; needs 8 bytes
// of region ahead.
inline void refill_fast(DeflateBitReader& r) {
  r.bits |= support::load_le64(r.next) << r.count;
  r.next += (63 - r.count) >> 3;
  r.count |= 56;
}

inline void refill(DeflateBitReader& r) {
  if (r.end - r.next >= 8) {
    refill_fast(r);
    return;
  }
  while (r.count < 56 && r.next < r.end) {
    r.bits |= std::uint64_t{*r.next++} << r.count;
    r.count += 8;
  }
}

inline void consume(DeflateBitReader& r, std::uint32_t n) {
  r.bits >>= n;
  r.count -= n;
}

// How far back a back-reference reaches.
constexpr std::size_t kWindow = 32768;
// With a reader following the output, the bytes more than kWindow below the
// end are handed over every time the output has grown by this much.
constexpr std::size_t kReleaseStep = std::size_t{1} << 19;

// The state of one call.
struct Inflater {
  explicit Inflater(support::ByteBuffer& buffer) : out(buffer) {}

  DeflateBitReader reader;
  std::uint64_t region_length = 0;
  support::ByteBuffer& out;  // its size is the room allocated so far (not filled)
  std::size_t size = 0;           // bytes produced
  std::uint64_t limit = 0;
  LimitsController* controller = nullptr;
  // A reader following the output (null when nobody does): the output below
  // `summed` is in `adler` and handed over.
  Handover* handover = nullptr;
  std::size_t summed = 0;
  std::uint32_t adler = 1;

  CodecFault fault(Failure f) const { return make_fault(f, region_length); }
};

// Hands the output below end - kWindow to the reader, which may overwrite it:
// no later back-reference reads it, and it is summed into the checksum first.
void release_output(Inflater& s, std::size_t end) {
  if (end <= kWindow + s.summed) return;
  const std::size_t safe = end - kWindow;
  s.adler = adler32_update(s.adler, std::span<const std::uint8_t>(s.out.data() + s.summed, safe - s.summed));
  s.summed = safe;
  s.handover->publish(safe);
}

// Makes room for `need` more bytes (need <= limit - size), growing the
// allocation geometrically but never past the limit.
void grow(Inflater& s, std::size_t need) {
  if (s.out.size() - s.size >= need) return;
  const std::size_t wanted = s.size + need;
  std::size_t grown = std::max<std::size_t>(wanted, support::saturating_mul<std::size_t>(s.out.size(), 2));
  grown = static_cast<std::size_t>(std::min<std::uint64_t>(grown, s.limit));
  s.out.resize(grown);
}

// Reads n <= 32 bits, the first read lowest; fails without consuming anything
// when the region holds fewer.
inline CodecResult<std::uint32_t> read_deflate_bits(Inflater& s, std::uint32_t n) {
  DeflateBitReader& r = s.reader;
  refill(r);
  if (n > r.count) return std::unexpected(s.fault(Failure::BitReadExceedsInput));
  const auto v = static_cast<std::uint32_t>(r.bits & ((std::uint64_t{1} << n) - 1));
  consume(r, n);
  return v;
}

// Decodes one symbol of a table whose entries are all values (the code-length
// code); returns the symbol.
inline CodecResult<std::uint32_t> decode_deflate_symbol(Inflater& s, const DeflateHuffmanTable& table) {
  DeflateBitReader& r = s.reader;
  refill(r);
  const std::uint32_t e = lookup(table, r.bits);
  if (!(e & kValue)) return std::unexpected(s.fault(exceptional_failure(e, r.count, table, Failure::CodeNotPresent)));
  const std::uint32_t length = e & kLengthMask;
  if (length > r.count) return std::unexpected(s.fault(Failure::BitReadExceedsInput));
  consume(r, length);
  return e >> 16;
}

// ---------------------------------------------------------------------------
// Stored blocks.

template <bool kChecked>
CodecResult<bool> copy_stored_block_impl(Inflater& s) {
  DeflateBitReader& r = s.reader;
  consume(r, r.count & 7);  // to the next byte boundary of the region
  std::uint32_t len = 0;
  std::uint32_t nlen = 0;
  if (auto v = read_deflate_bits(s, 16)) len = *v; else return std::unexpected(std::move(v).error());
  if (auto v = read_deflate_bits(s, 16)) nlen = *v; else return std::unexpected(std::move(v).error());
  if (nlen != (len ^ 0xFFFF)) return std::unexpected(s.fault(Failure::StoredLengthComplement));

  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, s.limit - s.size));
  const std::size_t buffered = r.count / 8;
  const std::size_t available = buffered + static_cast<std::size_t>(r.end - r.next);
  const std::size_t copied = std::min(n, available);
  if constexpr (kChecked) {
    // One checkpoint after every 1,024th byte of the block; those before a
    // truncation happen first.
    for (std::size_t k = 0; k < copied / 1024; ++k) MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
  }
  if (copied < n) return std::unexpected(s.fault(Failure::BitReadExceedsInput));

  grow(s, copied);
  std::uint8_t* out = s.out.data();
  std::size_t left = copied;
  while (left > 0 && r.count >= 8) {
    out[s.size++] = static_cast<std::uint8_t>(r.bits);
    consume(r, 8);
    --left;
  }
  if (left > 0) {
    std::memcpy(out + s.size, r.next, left);
    s.size += left;
    r.next += left;
    r.bits = 0;  // the look-ahead bits belonged to the bytes just copied
  }
  return n < len;
}

CodecResult<bool> copy_stored_block(Inflater& s) { return copy_stored_block_impl<false>(s); }
CodecResult<bool> copy_stored_block_checked(Inflater& s) { return copy_stored_block_impl<true>(s); }

// ---------------------------------------------------------------------------
// Huffman-coded blocks.

// A back-reference copy with room to spare: may write up to 15 bytes past
// dst + len, inside the allocation.
inline void copy_match_fast(std::uint8_t* dst, std::size_t dist, std::size_t len) {
  const std::uint8_t* src = dst - dist;
  std::uint8_t* const end = dst + len;
  if (dist >= 16) {
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (dist >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else {
    // A period shorter than 8: repeat an 8-byte pattern of it, advancing by
    // the largest multiple of the period that fits in 8 bytes.
    std::uint8_t pattern[8];
    for (std::size_t i = 0; i < 8; ++i) pattern[i] = src[i % dist];
    const std::size_t step = dist * (8 / dist);
    do {
      std::memcpy(dst, pattern, 8);
      dst += step;
    } while (dst < end);
  }
}

// The exact form, for the last bytes before the end of the allocation.
inline void copy_match_exact(std::uint8_t* dst, std::size_t dist, std::size_t len) {
  const std::uint8_t* src = dst - dist;
  for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
}

// Room for the longest match and the overrun of the fast copy.
constexpr std::size_t kFastRoom = 258 + 16;

// Decodes symbols until the end of the block or the output limit; true when
// the block stopped at the limit. The checked form adds a checkpoint after
// every 1,024 output bytes of the block, at the end-of-block symbol, and
// before stopping inside a back-reference.
template <bool kChecked>
CodecResult<bool> inflate_huffman_block_impl(Inflater& s, const DeflateHuffmanTable& lt,
                                             const DeflateHuffmanTable& dt) {
  DeflateBitReader r = s.reader;
  std::uint8_t* out = s.out.data();
  std::size_t cap = s.out.size();
  std::size_t pos = s.size;
  const std::uint64_t limit = s.limit;
  [[maybe_unused]] std::uint32_t since_checkpoint = 0;

  const std::uint32_t* const lit_entries = lt.entries;
  const std::uint32_t lit_bits = lt.index_bits;
  const std::uint64_t lit_mask = (std::uint64_t{1} << lit_bits) - 1;
  const std::uint32_t* const dist_entries = dt.entries;
  const std::uint32_t dist_bits = dt.index_bits;
  const std::uint64_t dist_mask = (std::uint64_t{1} << dist_bits) - 1;

  auto fail = [&](Failure f) { return std::unexpected(s.fault(f)); };

  for (;;) {
    if (cap - pos < kFastRoom && cap < limit) {
      s.size = pos;
      grow(s, static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, kFastRoom)));
      out = s.out.data();
      cap = s.out.size();
    }
    // With a reader following, the fast loop also stops every kReleaseStep
    // bytes to hand the output over (the buffer never grows then).
    const std::size_t room_end = s.handover != nullptr ? std::min(cap, pos + kReleaseStep) : cap;

    // The fast loop: 8 bytes of input ahead (so a refill gives at least 56
    // bits, enough for a length, a distance and their extra bits) and room
    // for the longest match inside the limit.
    while (r.end - r.next >= 8 && pos + kFastRoom <= room_end) {
      refill_fast(r);
      std::uint32_t e = lit_entries[r.bits & lit_mask];
      if (e & kLink) [[unlikely]]
        e = lit_entries[(e >> 16) + ((r.bits >> lit_bits) & ((1u << (e & kLengthMask)) - 1))];
      if (e & kLiteral) {
        out[pos++] = static_cast<std::uint8_t>(e >> 16);
        consume(r, e & kLengthMask);
        if constexpr (kChecked) {
          if (++since_checkpoint == 1024) {
            since_checkpoint = 0;
            MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
          }
        }
        // At least 41 bits are still pending: enough for a second literal
        // without a refill (a length and distance may need 48, so anything
        // else goes round again).
        e = lit_entries[r.bits & lit_mask];
        if (e & kLink) [[unlikely]]
          e = lit_entries[(e >> 16) + ((r.bits >> lit_bits) & ((1u << (e & kLengthMask)) - 1))];
        if (e & kLiteral) {
          out[pos++] = static_cast<std::uint8_t>(e >> 16);
          consume(r, e & kLengthMask);
          if constexpr (kChecked) {
            if (++since_checkpoint == 1024) {
              since_checkpoint = 0;
              MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
            }
          }
        }
        continue;
      }
      if (!(e & kValue)) break;  // end of block or a failure: the careful step decides

      const std::uint32_t code_bits = e & kLengthMask;
      const std::uint32_t extra = extra_bits_of(e);
      const std::size_t length = (e >> 16) + ((r.bits >> code_bits) & ((1u << extra) - 1));
      consume(r, code_bits + extra);

      std::uint32_t d = dist_entries[r.bits & dist_mask];
      if (d & kLink) [[unlikely]]
        d = dist_entries[(d >> 16) + ((r.bits >> dist_bits) & ((1u << (d & kLengthMask)) - 1))];
      if (!(d & kValue)) [[unlikely]]  // at least 36 bits are pending: never a truncation here
        return fail(exceptional_failure(d, r.count, dt, Failure::DistanceReserved));
      const std::uint32_t dist_code_bits = d & kLengthMask;
      const std::uint32_t dist_extra = extra_bits_of(d);
      const std::size_t dist = (d >> 16) + ((r.bits >> dist_code_bits) & ((1u << dist_extra) - 1));
      consume(r, dist_code_bits + dist_extra);
      if (dist > pos) [[unlikely]]
        return fail(Failure::DistanceTooFar);
      if (dist == 1) {
        std::memset(out + pos, out[pos - 1], length);
      } else {
        copy_match_fast(out + pos, dist, length);
      }
      pos += length;
      if constexpr (kChecked) {
        since_checkpoint += static_cast<std::uint32_t>(length);
        if (since_checkpoint >= 1024) {
          since_checkpoint -= 1024;
          MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
        }
      }
    }

    if (s.handover != nullptr && pos + kFastRoom > room_end && r.end - r.next >= 8 && cap - pos >= kFastRoom) {
      // Stopped by the hand-over step only: the fast loop goes on from here.
      release_output(s, pos);
      continue;
    }

    // The careful step: one symbol with every check, near the end of the
    // input, near the end of the room, and for the rare symbols.
    refill(r);
    const std::uint32_t e = lookup(lt, r.bits);
    const std::uint32_t code_bits = e & kLengthMask;
    if (e & kLiteral) {
      if (code_bits > r.count) return fail(Failure::BitReadExceedsInput);
      if (pos == limit) {  // the literal is not written
        s.reader = r;
        s.size = pos;
        return true;
      }
      if (pos == cap) {
        s.size = pos;
        grow(s, 1);
        out = s.out.data();
        cap = s.out.size();
      }
      out[pos++] = static_cast<std::uint8_t>(e >> 16);
      consume(r, code_bits);
      if constexpr (kChecked) {
        if (++since_checkpoint == 1024) {
          since_checkpoint = 0;
          MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
        }
      }
      continue;
    }
    if (e & kEndOfBlock) {
      if (code_bits > r.count) return fail(Failure::BitReadExceedsInput);
      consume(r, code_bits);
      if constexpr (kChecked) MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
      s.reader = r;
      s.size = pos;
      return false;
    }
    if (!(e & kValue)) return fail(exceptional_failure(e, r.count, lt, Failure::LiteralLengthReserved));

    const std::uint32_t extra = extra_bits_of(e);
    if (code_bits + extra > r.count) return fail(Failure::BitReadExceedsInput);
    const std::size_t length = (e >> 16) + ((r.bits >> code_bits) & ((1u << extra) - 1));
    consume(r, code_bits + extra);

    const std::uint32_t d = lookup(dt, r.bits);
    if (!(d & kValue)) return fail(exceptional_failure(d, r.count, dt, Failure::DistanceReserved));
    const std::uint32_t dist_code_bits = d & kLengthMask;
    const std::uint32_t dist_extra = extra_bits_of(d);
    if (dist_code_bits + dist_extra > r.count) return fail(Failure::BitReadExceedsInput);
    const std::size_t dist = (d >> 16) + ((r.bits >> dist_code_bits) & ((1u << dist_extra) - 1));
    consume(r, dist_code_bits + dist_extra);
    if (dist > pos) return fail(Failure::DistanceTooFar);

    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit - pos));
    if (cap - pos < n) {
      s.size = pos;
      grow(s, n);
      out = s.out.data();
      cap = s.out.size();
    }
    copy_match_exact(out + pos, dist, n);
    pos += n;
    if constexpr (kChecked) {
      since_checkpoint += static_cast<std::uint32_t>(n);
      if (since_checkpoint >= 1024) {
        since_checkpoint -= 1024;
        MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
      }
    }
    if (n < length) {
      if constexpr (kChecked) MAVREL_CODEC_TRY(LimitsController::checkpoint(s.controller));
      s.reader = r;
      s.size = pos;
      return true;
    }
  }
}

CodecResult<bool> inflate_huffman_block(Inflater& s, const DeflateHuffmanTable& lt, const DeflateHuffmanTable& dt) {
  return inflate_huffman_block_impl<false>(s, lt, dt);
}
CodecResult<bool> inflate_huffman_block_checked(Inflater& s, const DeflateHuffmanTable& lt,
                                                const DeflateHuffmanTable& dt) {
  return inflate_huffman_block_impl<true>(s, lt, dt);
}

// ---------------------------------------------------------------------------
// Dynamic block headers.

// Builds the literal/length table from the first `literal_count` lengths and
// the distance table from the rest. A block whose distance lengths are all 0
// codes no distance; it gets the empty table, and only a distance symbol
// actually read from it fails.
std::optional<Failure> build_dynamic_tables(const std::uint8_t* lengths, std::size_t literal_count,
                                            std::size_t distance_count, DynamicWorkspace& ws,
                                            DeflateHuffmanTable& lt, DeflateHuffmanTable& dt) {
  if (auto f = build_deflate_huffman_table(lengths, literal_count, kLiteralLengthPayload.data(),
                                           kLiteralLengthIndexBits, ws.literal_length.data(),
                                           ws.literal_length.size(), lt))
    return f;
  if (auto f = build_deflate_huffman_table(lengths + literal_count, distance_count, kDistancePayload.data(),
                                           kDistanceIndexBits, ws.distance.data(), ws.distance.size(), dt)) {
    if (*f != Failure::NoSymbols) return f;
    dt = kEmptyTable;
  }
  return std::nullopt;
}

CodecResult<void> read_dynamic_header(Inflater& s, DynamicWorkspace& ws, DeflateHuffmanTable& lt,
                                      DeflateHuffmanTable& dt) {
  std::uint32_t header[3];
  constexpr std::uint32_t widths[3] = {5, 5, 4};
  for (int i = 0; i < 3; ++i) {
    auto v = read_deflate_bits(s, widths[i]);
    if (!v) return std::unexpected(std::move(v).error());
    header[i] = *v;
  }
  const std::size_t literal_count = header[0] + 257;
  const std::size_t distance_count = header[1] + 1;
  const std::size_t code_length_count = header[2] + 4;

  std::array<std::uint8_t, 19> code_length_lengths{};
  for (std::size_t i = 0; i < code_length_count; ++i) {
    auto v = read_deflate_bits(s, 3);
    if (!v) return std::unexpected(std::move(v).error());
    code_length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
  }
  DeflateHuffmanTable code_length_table;
  if (auto f = build_deflate_huffman_table(code_length_lengths.data(), code_length_lengths.size(),
                                           kCodeLengthPayload.data(), kCodeLengthIndexBits,
                                           ws.code_length.data(), ws.code_length.size(), code_length_table))
    return std::unexpected(s.fault(*f));

  // One run over both alphabets: a repeat may cross from the literal/length
  // lengths into the distance lengths.
  std::array<std::uint8_t, 288 + 32> lengths{};
  const std::size_t total = literal_count + distance_count;
  std::size_t i = 0;
  while (i < total) {
    auto sym = decode_deflate_symbol(s, code_length_table);
    if (!sym) return std::unexpected(std::move(sym).error());
    if (*sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(*sym);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t base = 0;
    std::uint32_t width = 0;
    if (*sym == 16) {
      if (i == 0) return std::unexpected(s.fault(Failure::RepeatBeforeLength));
      value = lengths[i - 1];
      base = 3;
      width = 2;
    } else if (*sym == 17) {
      base = 3;
      width = 3;
    } else {
      base = 11;
      width = 7;
    }
    auto extra = read_deflate_bits(s, width);
    if (!extra) return std::unexpected(std::move(extra).error());
    const std::size_t repeat = base + *extra;
    if (repeat > total - i) return std::unexpected(s.fault(Failure::RepeatOverflow));
    std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
    i += repeat;
  }
  if (auto f = build_dynamic_tables(lengths.data(), literal_count, distance_count, ws, lt, dt))
    return std::unexpected(s.fault(*f));
  return {};
}

// ---------------------------------------------------------------------------
// The stream.

inline bool zlib_header_ok(std::uint8_t cmf, std::uint8_t flg) {
  return (cmf & 0x8F) == 0x08 && (flg & 0x20) == 0 && (std::uint32_t{cmf} * 256 + flg) % 31 == 0;
}

// The output's length and whether it stopped at the limit.
struct StreamEnd {
  std::size_t size = 0;
  bool truncated = false;
};

// Decodes into `out`: allocated here (at the limit when it is expected, else
// growing from 64 KiB) and cut to the output's length, or, with a hand-over,
// the caller's buffer of the limit's size, left as it is.
template <bool kChecked>
CodecResult<StreamEnd> inflate_stream(std::span<const std::uint8_t> input, std::uint64_t limit,
                                      LimitsController* controller, bool limit_is_expected,
                                      support::ByteBuffer& out, Handover* handover) {
  if constexpr (kChecked) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  if (input.size() < 6)
    return std::unexpected(
        CodecFault::need_more(6, std::string(kPrefix) + "zlib stream is shorter than its header and trailer"));
  if (!zlib_header_ok(input[0], input[1]))
    return std::unexpected(
        CodecFault::malformed(std::string(kPrefix) + "zlib header is invalid or requests a preset dictionary"));

  Inflater s(out);
  s.reader.next = input.data() + 2;
  s.reader.end = input.data() + input.size() - 4;
  s.region_length = input.size() - 6;
  s.limit = limit;
  s.controller = controller;
  s.handover = handover;
  if (handover == nullptr) {
    const std::uint64_t first = limit_is_expected ? limit : std::min<std::uint64_t>(limit, 65536);
    if (first > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    s.out = support::uninit_bytes(static_cast<std::size_t>(first));
  }

  std::unique_ptr<DynamicWorkspace> workspace;
  for (;;) {
    if constexpr (kChecked) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    auto header = read_deflate_bits(s, 3);
    if (!header) return std::unexpected(std::move(header).error());
    const bool final_block = (*header & 1) != 0;
    auto huffman_block = [&s](const DeflateHuffmanTable& lt, const DeflateHuffmanTable& dt) {
      if constexpr (kChecked) return inflate_huffman_block_checked(s, lt, dt);
      else return inflate_huffman_block(s, lt, dt);
    };
    CodecResult<bool> stopped = false;
    switch (*header >> 1) {
      case 0:
        if constexpr (kChecked) stopped = copy_stored_block_checked(s);
        else stopped = copy_stored_block(s);
        break;
      case 1: {
        const FixedTables& fixed = fixed_tables();
        stopped = huffman_block(fixed.literal_length, fixed.distance);
        break;
      }
      case 2: {
        if (!workspace) workspace = std::make_unique<DynamicWorkspace>();
        DeflateHuffmanTable lt;
        DeflateHuffmanTable dt;
        MAVREL_CODEC_TRY(read_dynamic_header(s, *workspace, lt, dt));
        stopped = huffman_block(lt, dt);
        break;
      }
      default:
        return std::unexpected(s.fault(Failure::BlockTypeReserved));
    }
    if (!stopped) return std::unexpected(std::move(stopped).error());
    if (*stopped) {
      if (handover == nullptr) s.out.resize(s.size);
      return StreamEnd{s.size, true};
    }
    if (final_block) break;
    if (handover != nullptr) release_output(s, s.size);
  }

  const std::span<const std::uint8_t> produced(s.out.data(), s.size);
  std::uint32_t adler = 0;
  if constexpr (kChecked) {
    auto value = adler32_with_checkpoints(produced, controller);
    if (!value) return std::unexpected(std::move(value).error());
    adler = *value;
  } else {
    adler = adler32_update(s.adler, produced.subspan(s.summed));
  }
  const std::uint8_t* t = input.data() + input.size() - 4;
  const std::uint32_t trailer = support::load_be32(t);
  if (adler != trailer) return std::unexpected(s.fault(Failure::ChecksumMismatch));
  if (handover == nullptr) s.out.resize(s.size);
  return StreamEnd{s.size, false};
}

}  // namespace

CodecResult<InflateOutput> inflate_zlib(std::span<const std::uint8_t> input, std::uint64_t limit,
                                        LimitsController* controller, bool limit_is_expected) {
  support::ByteBuffer out;
  auto end = controller == nullptr
                 ? inflate_stream<false>(input, limit, nullptr, limit_is_expected, out, nullptr)
                 : inflate_stream<true>(input, limit, controller, limit_is_expected, out, nullptr);
  if (!end) return std::unexpected(std::move(end).error());
  return InflateOutput{std::move(out), end->truncated};
}

CodecResult<InflatedInto> inflate_zlib_into(std::span<const std::uint8_t> input, support::ByteBuffer& out,
                                           Handover& released) {
  auto end = inflate_stream<false>(input, out.size(), nullptr, true, out, &released);
  if (!end) return std::unexpected(std::move(end).error());
  released.publish(end->size);
  return InflatedInto{end->size, end->truncated};
}

}  // namespace mavrel::codecs::compression
