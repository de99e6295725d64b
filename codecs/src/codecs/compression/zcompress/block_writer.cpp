/*
 * Turns a token list (literals and matches) into DEFLATE blocks on a bit writer. Tokens are cut
 * into runs of a given count; each run is counted, given its Huffman trees, priced as stored,
 * fixed and dynamic, and written in the form the price comparison picks. Stored blocks copy their
 * bytes from the original input, so the byte offset carried from block to block must stay in step
 * with the tokens. The checked and unchecked entry points share the same templates, in which false
 * means that the checkpoint object holds a fault. The size bounds price the same runs without
 * writing anything.
 */
#include "codecs/compression/zcompress/block_writer.hpp"

#include <algorithm>
#include <array>

#include "codecs/compression/zcompress/checkpoints.hpp"
#include "codecs/compression/zcompress/huffman.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::compression {

namespace {

using deflate_symbols::kDistanceBase;
using deflate_symbols::kDistanceExtraBits;
using deflate_symbols::kLengthBase;
using deflate_symbols::kLengthExtraBits;

constexpr std::uint32_t kEndOfBlock = 256;
// Largest copy made between two polls when a stored block is written under a controller.
constexpr std::size_t kStoredPiece = 1024;

// DEFLATE sends Huffman codes from their top bit, but this writer fills bytes from the low bit, so
// codes are mirrored once here instead of at each write. For example, code 1 of length 5 (00001)
// becomes 16 (10000).
constexpr std::uint16_t reverse(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1u);
    code >>= 1;
  }
  return static_cast<std::uint16_t>(r);
}

// Lookup tables that replace searches through the base tables and repeated cost sums. Distances
// need two tables: below 256 the symbol ranges can be a single value wide, while from 256 on each
// symbol covers whole groups of 128, so the upper bits alone identify it.
struct SymbolTables {
  std::array<std::uint8_t, 256> length_index{};     // match length - 3 -> length symbol - 257
  std::array<std::uint8_t, 256> distance_low{};     // distance - 1 (below 256) -> distance symbol
  std::array<std::uint8_t, 256> distance_high{};    // (distance - 1) >> 7 -> distance symbol
  std::array<std::uint16_t, 288> fixed_code{};      // bit-reversed fixed literal/length codes
  std::array<std::uint8_t, 288> fixed_length{};
  std::array<std::uint8_t, 30> fixed_distance_code{};  // bit-reversed 5-bit distance codes
  std::array<std::uint8_t, 256> fixed_literal_bits{};   // literal byte -> bits under the fixed code
  std::array<std::uint8_t, 256> fixed_length_bits{};    // match length - 3 -> code and extra bits
  std::array<std::uint8_t, 30> distance_bits{};         // distance symbol -> 5 + extra bits
};

constexpr SymbolTables make_tables() {
  SymbolTables t;
  for (std::size_t i = 0; i < 28; ++i) {
    for (std::uint32_t k = 0; k < (1u << kLengthExtraBits[i]); ++k) {
      const std::uint32_t len = kLengthBase[i] + k;
      if (len <= 258) t.length_index[len - 3] = static_cast<std::uint8_t>(i);
    }
  }
  // Must follow the loop: symbol 284 (base 227, 5 extra bits) also reaches 227 + 31 = 258 and has
  // just claimed this entry.
  t.length_index[258 - 3] = 28;  // 258 has a symbol of its own
  for (std::size_t s = 0; s < 30; ++s) {
    for (std::uint32_t k = 0; k < (1u << kDistanceExtraBits[s]); ++k) {
      const std::uint32_t d = kDistanceBase[s] + k - 1;
      if (d < 256) t.distance_low[d] = static_cast<std::uint8_t>(s);
      // Distances below 256 write here too, into entries 0 and 1, but distance_index never reads
      // those two. Distance 300 gives d = 299 and entry 2, which is symbol 16 (base 257, 7 extra
      // bits).
      t.distance_high[(d >> 7) & 0xFF] = static_cast<std::uint8_t>(s);
    }
  }
  // The four ranges of the fixed code in RFC 1951. Literal 65 gets 0x30 + 65 = 0x71 in 8 bits,
  // stored mirrored as 0x8E; end-of-block, 256, gets code 0 in 7 bits.
  for (std::uint32_t s = 0; s < 288; ++s) {
    std::uint32_t code = 0;
    unsigned len = 0;
    if (s < 144) {
      code = 0x30 + s;
      len = 8;
    } else if (s < 256) {
      code = 0x190 + (s - 144);
      len = 9;
    } else if (s < 280) {
      code = s - 256;
      len = 7;
    } else {
      code = 0xC0 + (s - 280);
      len = 8;
    }
    t.fixed_code[s] = reverse(code, len);
    t.fixed_length[s] = static_cast<std::uint8_t>(len);
  }
  for (std::uint32_t s = 0; s < 30; ++s) {
    // Fixed distance codes are the symbol numbers themselves in 5 bits, so mirroring is the only
    // work.
    t.fixed_distance_code[s] = static_cast<std::uint8_t>(reverse(s, 5));
    t.distance_bits[s] = static_cast<std::uint8_t>(5 + kDistanceExtraBits[s]);
  }
  // Reads length_index and fixed_length, so both have to be filled by now. Match length 11 is
  // index 8: symbol 265 costs 7 code bits plus 1 extra bit, giving 8.
  for (std::uint32_t b = 0; b < 256; ++b) {
    t.fixed_literal_bits[b] = t.fixed_length[b];
    const std::uint32_t li = t.length_index[b];
    t.fixed_length_bits[b] = static_cast<std::uint8_t>(t.fixed_length[257 + li] + kLengthExtraBits[li]);
  }
  return t;
}

// Evaluated at compile time, so the tables are ready before any code runs and can be read from
// several threads without locking.
constexpr SymbolTables kTables = make_tables();

// Valid for lengths 3 to 258 only; a smaller one would wrap around and index outside the table.
inline std::uint32_t length_index(std::uint32_t length) { return kTables.length_index[length - 3]; }
// Valid for distances 1 to 32768; the largest gives 32767 >> 7 = 255, the last entry of the high
// table.
inline std::uint32_t distance_index(std::uint32_t distance) {
  const std::uint32_t d = distance - 1;
  return d < 256 ? kTables.distance_low[d] : kTables.distance_high[d >> 7];
}

inline void write_fixed_token(DeflateToken t, DeflateBitWriter& w) {
  if (!t.is_match()) {
    const std::uint32_t lit = t.literal();
    w.write_bits(kTables.fixed_code[lit], kTables.fixed_length[lit]);
    return;
  }
  const std::uint32_t len = t.length();
  const std::uint32_t li = length_index(len);
  const std::uint32_t sym = 257 + li;
  const unsigned code_len = kTables.fixed_length[sym];
  // The code sits in the low bits and goes out first, with the extra bits above it in the same
  // write. Length 12 uses symbol 265 (base 11): mirrored code 72 in 7 bits, extra value 1 shifted
  // to 128, so 200 is written in 8 bits.
  w.write_bits(kTables.fixed_code[sym] | ((len - kLengthBase[li]) << code_len), code_len + kLengthExtraBits[li]);
  const std::uint32_t dist = t.distance();
  const std::uint32_t di = distance_index(dist);
  w.write_bits(kTables.fixed_distance_code[di] | ((dist - kDistanceBase[di]) << 5), 5u + kDistanceExtraBits[di]);
}

// Works like write_fixed_token, but with the block's own trees. Their codes must already be in
// sending order, because extra bits are placed directly above them, and the trees must come from
// counts that include this token, as one_block ensures.
inline void write_dynamic_token(DeflateToken t, const HuffmanTree& lit, const HuffmanTree& dist,
                                DeflateBitWriter& w) {
  if (!t.is_match()) {
    const std::uint32_t b = t.literal();
    w.write_bits(lit.code[b], lit.length[b]);
    return;
  }
  const std::uint32_t len = t.length();
  const std::uint32_t li = length_index(len);
  const std::uint32_t sym = 257 + li;
  const unsigned code_len = lit.length[sym];
  w.write_bits(lit.code[sym] | ((len - kLengthBase[li]) << code_len), code_len + kLengthExtraBits[li]);
  const std::uint32_t d = t.distance();
  const std::uint32_t di = distance_index(d);
  const unsigned dlen = dist.length[di];
  w.write_bits(dist.code[di] | ((d - kDistanceBase[di]) << dlen), dlen + kDistanceExtraBits[di]);
}

// An empty token span is allowed and gives a valid block of 10 bits: the 3-bit header and the
// 7-bit end-of-block code.
template <bool kChecked>
bool fixed_block(std::span<const DeflateToken> tokens, bool final, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  w.write_bits((final ? 1u : 0u) | (1u << 1), 3);  // BFINAL, then BTYPE = 01
  for (const DeflateToken t : tokens) {
    MAVREL_ZC_POLL(cp);
    write_fixed_token(t, w);
  }
  w.write_bits(kTables.fixed_code[kEndOfBlock], kTables.fixed_length[kEndOfBlock]);
  MAVREL_ZC_POLL(cp);
  return true;
}

// Adds the tree's code-length symbols to `counters` without clearing them, so that calls for both
// trees build one common tally.
template <bool kChecked>
bool scan_lengths(const HuffmanTree& tree, std::span<std::uint32_t, kCodeLengthSymbols> counters,
                  Checkpoints<kChecked>& cp) {
  if constexpr (kChecked) {
    return cp.absorb(scan_code_lengths_checked(tree, tree.max_code, counters, cp.controller()));
  } else {
    scan_code_lengths(tree, tree.max_code, counters);
    return true;
  }
}

// Writes a tree's code lengths using the third tree, `code`, which has to be built from the
// tallies that scan_lengths made of the same trees.
template <bool kChecked>
bool send_lengths(const HuffmanTree& tree, const HuffmanTree& code, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  if constexpr (kChecked) {
    return cp.absorb(send_code_lengths_checked(tree, tree.max_code, code, w, cp.controller()));
  } else {
    send_code_lengths(tree, tree.max_code, code, w);
    return true;
  }
}

// A stored block: header bits, alignment, LEN, NLEN, the span's bytes.
template <bool kChecked>
bool stored_block(std::span<const std::uint8_t> data, bool final, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  w.write_bits(final ? 1u : 0u, 3);  // BFINAL, then BTYPE = 00
  // LEN must start on a byte boundary, and the whole-byte appends below rely on it as well.
  w.align();
  // Only the low 16 bits are written, so the caller must keep the data below 65,536 bytes. Both
  // fields are little-endian and NLEN is the complement: 300 bytes give 2C 01, then D3 FE.
  const std::uint32_t len = static_cast<std::uint32_t>(data.size());
  const std::uint8_t len_bytes[2] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
  const std::uint8_t nlen_bytes[2] = {static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)};
  w.append_bytes(len_bytes);
  MAVREL_ZC_POLL(cp);
  w.append_bytes(nlen_bytes);
  MAVREL_ZC_POLL(cp);
  // Both branches write the same bytes; the pieces only give the controller a chance to stop a
  // long copy. 2,500 bytes go out as 1,024, 1,024 and 452.
  if constexpr (kChecked) {
    for (std::size_t at = 0; at < data.size(); at += kStoredPiece) {
      MAVREL_ZC_POLL(cp);
      w.append_bytes(data.subspan(at, std::min(kStoredPiece, data.size() - at)));
    }
  } else {
    w.append_bytes(data);
  }
  MAVREL_ZC_POLL(cp);
  return true;
}

// `last` is the final position in kCodeLengthOrder whose code length is sent. It has to be at
// least 3, since the format always carries four or more of these lengths.
template <bool kChecked>
bool dynamic_block(std::span<const DeflateToken> tokens, bool final, const HuffmanTree& lit, const HuffmanTree& dist,
                   const HuffmanTree& code, std::size_t last, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  w.write_bits((final ? 1u : 0u) | (2u << 1), 3);  // BFINAL, then BTYPE = 10
  MAVREL_ZC_POLL(cp);
  // The header holds counts less their minimum: literal/length codes less 257, distance codes less
  // 1, code-length codes less 4. A highest literal/length symbol of 285 means 286 codes and is
  // written as 29. The first value cannot go negative because one_block always counts symbol 256.
  w.write_bits(static_cast<std::uint32_t>(lit.max_code - 256), 5);
  w.write_bits(static_cast<std::uint32_t>(dist.max_code), 5);
  w.write_bits(static_cast<std::uint32_t>(last - 3), 4);
  for (std::size_t i = 0; i <= last; ++i) {
    MAVREL_ZC_POLL(cp);
    w.write_bits(code.length[kCodeLengthOrder[i]], 3);
  }
  // A decoder reads the two sets of lengths as one sequence, literal/length first, and needs the
  // code-length code sent above to read them.
  MAVREL_ZC_RUN(send_lengths(lit, code, w, cp));
  MAVREL_ZC_RUN(send_lengths(dist, code, w, cp));
  MAVREL_ZC_POLL(cp);
  for (const DeflateToken t : tokens) {
    MAVREL_ZC_POLL(cp);
    write_dynamic_token(t, lit, dist, w);
  }
  MAVREL_ZC_POLL(cp);
  w.write_bits(lit.code[kEndOfBlock], lit.length[kEndOfBlock]);
  MAVREL_ZC_POLL(cp);
  return true;
}

// One block of a token list: its span length and symbol counts decide
// between stored, fixed and dynamic codes. `offset` is where the block's
// span starts in `input`; `span` gets its length.
template <bool kChecked>
bool one_block(std::span<const DeflateToken> block, std::span<const std::uint8_t> input, std::uint64_t offset,
               bool final, std::uint64_t& span_out, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  // Span length and symbol counts in one pass.
  MAVREL_ZC_POLL(cp);
  MAVREL_ZC_POLL(cp);
  std::array<std::uint32_t, kLiteralLengthSymbols> lit_freq{};
  std::array<std::uint32_t, kDistanceSymbols> dist_freq{};
  // Each block ends with this symbol exactly once, so it needs a code and its bits belong in the
  // costs.
  lit_freq[kEndOfBlock] = 1;
  std::uint64_t span = 0;
  for (const DeflateToken t : block) {
    MAVREL_ZC_POLL(cp);
    if (t.is_match()) {
      span += t.length();
      ++lit_freq[257 + length_index(t.length())];
      ++dist_freq[distance_index(t.distance())];
    } else {
      span += 1;
      ++lit_freq[t.literal()];
    }
  }
  span_out = span;

  const HuffmanTree lit = build_huffman_tree(lit_freq, literal_length_tree_spec());
  MAVREL_ZC_POLL(cp);
  const HuffmanTree dist = build_huffman_tree(dist_freq, distance_tree_spec());
  MAVREL_ZC_POLL(cp);
  // One tally covers both trees, so the third tree can be built only after both have been scanned.
  std::array<std::uint32_t, kCodeLengthSymbols> bl_freq{};
  MAVREL_ZC_RUN(scan_lengths(lit, bl_freq, cp));
  MAVREL_ZC_RUN(scan_lengths(dist, bl_freq, cp));
  const HuffmanTree code = build_huffman_tree(bl_freq, code_length_tree_spec());
  MAVREL_ZC_POLL(cp);
  const std::size_t last = last_code_length_index(code);

  // The 27 is 3 block header bits, 14 bits for the three counts, 3 bits for the first of the last
  // + 1 code-length entries, and 7 to round up to a byte.
  const std::int64_t dynamic_bytes =
      (lit.dynamic_cost + dist.dynamic_cost + code.dynamic_cost + 3 * static_cast<std::int64_t>(last) + 27) >> 3;
  // The 10 is 3 header bits plus 7 for rounding up. A lone literal 65 costs 8 + 7 bits, so (15 +
  // 10) >> 3 = 3 bytes, against 5 for the stored form.
  const std::int64_t fixed_bytes = (lit.static_cost + dist.static_cost + 10) >> 3;
  const bool storable = span < 65536;
  // The 4 bytes are LEN and NLEN; header bits and padding are not counted.
  const std::int64_t stored_bytes = static_cast<std::int64_t>(span) + 4;

  // Ties go to the simpler form: stored before fixed, fixed before dynamic. A span of 65,536 bytes
  // or more does not fit LEN and is never stored.
  if (storable && stored_bytes <= std::min(dynamic_bytes, fixed_bytes)) {
    // Testing the offset first keeps the subtraction from wrapping. Without this check, tokens
    // that do not match `input` would make subspan read past its end.
    invariant(offset <= input.size() && span <= input.size() - offset,
              "DEFLATE tokens stand for more bytes than the input holds");
    MAVREL_ZC_RUN(stored_block(input.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(span)),
                               final, w, cp));
  } else if (fixed_bytes <= dynamic_bytes) {
    MAVREL_ZC_RUN(fixed_block(block, final, w, cp));
    MAVREL_ZC_POLL(cp);
  } else {
    MAVREL_ZC_RUN(dynamic_block(block, final, lit, dist, code, last, w, cp));
  }
  MAVREL_ZC_POLL(cp);
  return true;
}

template <bool kChecked>
bool deflate_blocks(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> input,
                    std::uint64_t block_size, DeflateBitWriter& w, Checkpoints<kChecked>& cp) {
  // The size counts tokens, not input bytes. With zero, the loop below would never advance.
  invariant(block_size > 0, "DEFLATE block size must be positive");
  MAVREL_ZC_POLL(cp);
  const std::size_t total = tokens.size();
  // A DEFLATE stream needs a final block even when there is nothing to encode.
  if (total == 0) {
    MAVREL_ZC_POLL(cp);
    return fixed_block(tokens, true, w, cp);
  }
  // The tokens stand for `input`; a stored block copies its span from there.
  // The work of rebuilding that copy from the tokens is still charged: one
  // unit per token, and one more per started 1,024-byte piece of a match.
  if constexpr (kChecked) {
    for (const DeflateToken t : tokens) {
      MAVREL_ZC_POLL(cp);
      if (t.is_match()) MAVREL_ZC_POLL(cp);
    }
  }
  MAVREL_ZC_POLL(cp);

  std::uint64_t offset = 0;
  for (std::size_t start = 0; start < total;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, total - start));
    const std::span<const DeflateToken> block = tokens.subspan(start, count);
    // Advanced before the call so that start == total marks the final block. Ten tokens with a
    // size of 4 give blocks of 4, 4 and 2, and only the third is final.
    start += count;
    std::uint64_t span = 0;
    MAVREL_ZC_RUN(one_block(block, input, offset, start == total, span, w, cp));
    // Moves by the bytes the tokens cover, not by their number, since one match can cover up to
    // 258.
    offset += span;
  }
  return true;
}

// The bits of a token under the fixed code.
inline std::uint32_t fixed_token_bits(DeflateToken t) {
  if (!t.is_match()) return kTables.fixed_literal_bits[t.literal()];
  return kTables.fixed_length_bits[t.length() - 3] + kTables.distance_bits[distance_index(t.distance())];
}

// Header and end-of-block bits of a fixed block, and its tokens. Literals
// and matches alternate unpredictably, so both costs are looked up and one
// is selected without a branch.
inline std::uint64_t fixed_block_bits(std::span<const DeflateToken> tokens, std::uint64_t& span) {
  // The block header and the end-of-block code, which is 7 bits long in the fixed code.
  std::uint64_t bits = 3 + 7;
  std::uint64_t covered = 0;
  for (const DeflateToken t : tokens) {
    // Length and distance are read for literals too, and the masks keep the unused lookups inside
    // their tables. They leave real matches unchanged, as length - 3 is at most 255 and distance -
    // 1 at most 32,767. The literal cost relies on length() holding the byte value in a literal
    // token. A match of length 3 at distance 1 adds 7 + 5 = 12 bits.
    const std::uint32_t v = t.length();
    const std::uint32_t d = (t.distance() - 1) & 0x7FFF;
    const std::uint32_t di = d < 256 ? kTables.distance_low[d] : kTables.distance_high[d >> 7];
    const std::uint32_t match_bits = kTables.fixed_length_bits[(v - 3) & 0xFF] + kTables.distance_bits[di];
    const std::uint32_t lit_bits = kTables.fixed_literal_bits[v & 0xFF];
    const bool is_match = t.is_match();
    bits += is_match ? match_bits : lit_bits;
    covered += is_match ? v : 1u;
  }
  span = covered;
  return bits;
}

}  // namespace

// Rounds up to whole bytes and adds one because the block may start inside a partly filled byte.
// No tokens give 10 bits: 2 bytes, plus 1, makes 3.
std::uint64_t fixed_block_size_bound(std::span<const DeflateToken> tokens) {
  std::uint64_t span = 0;
  return (fixed_block_bits(tokens, span) + 7) / 8 + 1;
}

// The writer takes a stored block only when it costs no more than the fixed
// one, and a dynamic block only when it costs less: no block is longer than
// its fixed form, nor (when it can be stored) its stored form.
std::uint64_t deflate_blocks_size_bound(std::span<const DeflateToken> tokens, std::uint64_t block_size) {
  // An empty list still produces the 10-bit final block, bounded as in fixed_block_size_bound.
  if (tokens.empty()) return 3;
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < tokens.size();) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, tokens.size() - start));
    std::uint64_t span = 0;
    const std::uint64_t fixed = (fixed_block_bits(tokens.subspan(start, count), span) + 7) / 8;
    // Uses the same storable test as one_block, and the extra byte allows for a start within a
    // byte. For 1,000 literals of 9 bits each, the fixed form needs 1,127 bytes and the stored one
    // 1,004, so 1,005 is added.
    total += (span < 65536 ? std::min(fixed, span + 4) : fixed) + 1;
    start += count;
  }
  return total;
}

namespace deflate_symbols {
// Covers symbols 257 (length 3) to 285 (length 258), from the same table the writers use, so
// counts made elsewhere agree with the output.
std::uint16_t length_symbol(std::uint32_t length) { return static_cast<std::uint16_t>(257 + length_index(length)); }
std::uint8_t distance_symbol(std::uint32_t distance) { return static_cast<std::uint8_t>(distance_index(distance)); }
}  // namespace deflate_symbols

// The result can be ignored because there is no controller that could raise a fault.
void write_fixed_block(std::span<const DeflateToken> tokens, bool final, DeflateBitWriter& writer) {
  Checkpoints<false> cp;
  fixed_block(tokens, final, writer, cp);
}

// After a fault, bits written before the failing poll stay in `writer`.
CodecResult<void> write_fixed_block_checked(std::span<const DeflateToken> tokens, bool final,
                                            DeflateBitWriter& writer, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!fixed_block(tokens, final, writer, cp)) return std::unexpected(cp.take_fault());
  return {};
}

// For callers that produce blocks one at a time: the returned byte count must be added to `offset`
// for the next call, and the caller decides which block is final.
std::uint64_t write_deflate_block(std::span<const DeflateToken> block, std::span<const std::uint8_t> input,
                                  std::uint64_t offset, bool final, DeflateBitWriter& writer) {
  Checkpoints<false> cp;
  std::uint64_t span = 0;
  one_block(block, input, offset, final, span, writer, cp);
  return span;
}

void write_deflate_blocks(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> input,
                          std::uint64_t block_size, DeflateBitWriter& writer) {
  Checkpoints<false> cp;
  deflate_blocks(tokens, input, block_size, writer, cp);
}

// Gives the same blocks as write_deflate_blocks when no poll fails; a fault leaves the output cut
// short in `writer`.
CodecResult<void> write_deflate_blocks_checked(std::span<const DeflateToken> tokens,
                                               std::span<const std::uint8_t> input, std::uint64_t block_size,
                                               DeflateBitWriter& writer, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!deflate_blocks(tokens, input, block_size, writer, cp)) return std::unexpected(cp.take_fault());
  return {};
}

}  // namespace mavrel::codecs::compression
