// Tests of the zlib/DEFLATE decoder and of Adler-32.
//
// Besides hand-made streams and a corpus compressed by Python's zlib module
// (run as a black box), the decoder is compared with a small reference decoder
// below that reads one bit at a time and counts its checkpoints: on valid,
// truncated and corrupted streams both must give the same bytes, the same
// fault and the same number of checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/compression/adler32.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = CodecFault::Kind;

// Serves both as an output limit and as a work budget that no test stream reaches.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// The reference puts this in front of every fault text it throws, so the case tables below hold
// only the part after it.
const std::string kPrefix = "invalid compressed stream: ";

// Adler-32 straight from RFC 1950, one byte at a time.
std::uint32_t slow_adler32(std::span<const std::uint8_t> data) {
  // Starting a at 1 makes the checksum of no data 1, which the tests rely on when they wrap empty
  // output.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t v : data) {
    // Both sums are reduced at every byte, so neither can overflow, and b must add the a that
    // already includes this byte. For the single byte 0x61, a = 98 and b = 98, which gives
    // 0x00620062.
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// ---------------------------------------------------------------------------
// Building streams by hand.

class BitWriter {
 public:
  // n bits of value, lowest first.
  void put(std::uint32_t value, unsigned n) {
    // Counts above 32 are allowed and write zeros for the missing bits, because shifting a 32-bit
    // value by 32 or more is undefined. The dynamic-block tests use this to write 57 zero bits in
    // one call.
    for (unsigned i = 0; i < n; ++i) put_bit(i < 32 ? (value >> i) & 1 : 0);
  }
  // A Huffman code, most significant bit first (RFC 1951 section 3.1.1).
  void put_code(std::uint32_t code, unsigned length) {
    // The loop starts at the code's top bit, the reverse of put. Code 0x30 with length 8 goes out
    // as 0, 0, 1, 1, 0, 0, 0, 0.
    for (unsigned i = length; i-- > 0;) put_bit((code >> i) & 1);
  }
  // Fills the current byte with zero bits and does nothing when the writer already stands on a
  // byte boundary.
  void align() {
    while (bit_ != 0) put_bit(0);
  }
  void put_byte(std::uint8_t v) {
    align();
    bytes_.push_back(v);
  }
  Bytes finish() {
    align();
    return bytes_;
  }
  // Takes the unused bits of the last byte off the byte total. After 3 bits there is one byte and
  // bit_ is 3, so 8 - (8 - 3) = 3.
  std::size_t bit_count() const { return bytes_.size() * 8 - (bit_ == 0 ? 0 : 8 - bit_); }

 private:
  void put_bit(unsigned b) {
    // A byte is added only when its first bit arrives. So bit_ == 0 means that the last byte is
    // full or that nothing has been written, and bit_count and align depend on that.
    if (bit_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(b << bit_);
    bit_ = (bit_ + 1) & 7;
  }
  Bytes bytes_;
  unsigned bit_ = 0;
};

// Canonical codes for a list of lengths (0 = unused).
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
  // Indexed by code length, so lengths must not exceed 15.
  std::array<std::uint32_t, 16> count{};
  for (auto l : lengths) ++count[l];
  // Unused symbols have length 0 and must not take code space; left in, their count would push up
  // the first code of every length.
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  // The first code of each length follows the last code of the length before it, with a zero bit
  // appended. For lengths 2, 9, 2 the 2-bit codes are 00 and 01, next[3] is (0 + 2) << 1 = 4, and
  // six more doublings give 256 as the 9-bit code.
  for (unsigned b = 1; b < 16; ++b) next[b] = (next[b - 1] + count[b - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// Symbols 286 and 287 get codes as well (0xC6 and 0xC7 in 8 bits), although the format reserves
// them; the fault tests need to write them.
void put_fixed_literal_length(BitWriter& w, unsigned sym) {
  if (sym < 144) w.put_code(0x30 + sym, 8);
  else if (sym < 256) w.put_code(0x190 + sym - 144, 9);
  else if (sym < 280) w.put_code(sym - 256, 7);
  else w.put_code(0xC0 + sym - 280, 8);
}
// All 32 five-bit values can be written, including the reserved symbols 30 and 31.
void put_fixed_distance(BitWriter& w, unsigned sym) { w.put_code(sym, 5); }

Bytes zlib_wrap(const Bytes& deflate, std::uint32_t adler) {
  // These two bytes pass the header check: 0x7801 is 30721 = 31 * 991, with method 8 and no
  // dictionary flag.
  Bytes z = {0x78, 0x01};
  z.insert(z.end(), deflate.begin(), deflate.end());
  // The trailer is stored with its most significant byte first, unlike the fields inside the
  // DEFLATE data.
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<std::uint8_t>(adler >> shift));
  return z;
}
// Takes the checksum from the expected output using the slow version, so a mistake in the tested
// adler32 cannot hide itself. Streams that fail before the trailer is compared simply pass empty
// output.
Bytes zlib_wrap(const Bytes& deflate, const Bytes& expected) { return zlib_wrap(deflate, slow_adler32(expected)); }

// Writes one final stored block, so data must fit the 16-bit length field: at most 65,535 bytes.
// In the result, byte 2 is the block header, bytes 3 and 4 are LEN, and bytes 5 and 6 are NLEN.
Bytes stored_stream(const Bytes& data) {
  BitWriter w;
  w.put(1, 1);
  w.put(0, 2);
  w.align();
  w.put(static_cast<std::uint32_t>(data.size()), 16);
  w.put(static_cast<std::uint32_t>(data.size()) ^ 0xFFFF, 16);
  for (auto b : data) w.put_byte(b);
  return zlib_wrap(w.finish(), data);
}

// A dynamic block header whose code-length code gives every one of its 19
// symbols 5 bits (so a code-length symbol s is written as the 5-bit code s).
struct CodeLengthOp {
  unsigned symbol;
  // The raw extra-bits field, before the format's base is added: {18, 127} means 11 + 127 = 138
  // zeros and {16, 0} repeats the previous length 3 times. Symbols 0 to 15 are plain lengths and
  // ignore it.
  unsigned extra = 0;
};
// The header fields hold hlit - 257 and hdist - 1 in 5 bits each, so hlit must be at least 257 and
// hdist at least 1. The operations are written as given, without checking that they add up to hlit
// + hdist; the fault tests use that to overshoot.
void put_dynamic_header(BitWriter& w, bool final_block, unsigned hlit, unsigned hdist,
                        const std::vector<CodeLengthOp>& ops) {
  w.put(final_block ? 1 : 0, 1);
  w.put(2, 2);
  w.put(hlit - 257, 5);
  w.put(hdist - 1, 5);
  w.put(19 - 4, 4);
  // Nineteen codes of equal length are numbered in symbol order, so the order in which the format
  // sends these lengths makes no difference here. They use 19 of the 32 five-bit codes, so a
  // decoder has to accept an incomplete code-length code.
  for (int i = 0; i < 19; ++i) w.put(5, 3);
  for (const auto& op : ops) {
    w.put_code(op.symbol, 5);
    if (op.symbol == 16) w.put(op.extra, 2);
    if (op.symbol == 17) w.put(op.extra, 3);
    if (op.symbol == 18) w.put(op.extra, 7);
  }
}
// Code-length operations that give `lengths` (zeros as runs of 18 and 17).
std::vector<CodeLengthOp> ops_for(const std::vector<std::uint8_t>& lengths) {
  // Non-zero lengths are written one by one and symbol 16 is not produced; tests that need a
  // repeat spell out their own operations.
  std::vector<CodeLengthOp> ops;
  for (std::size_t i = 0; i < lengths.size();) {
    if (lengths[i] != 0) {
      ops.push_back({lengths[i]});
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) ++run;
    // A run is capped at 138 so that run - 11 fits the 7 extra bits. 190 zeros become {18, 127}
    // for 138 and {18, 41} for the other 52. Runs of one or two are too short for symbol 17, so
    // run is set back to 1 and a second zero takes another pass.
    if (run >= 11) ops.push_back({18, static_cast<unsigned>(run - 11)});
    else if (run >= 3) ops.push_back({17, static_cast<unsigned>(run - 3)});
    else run = 1, ops.push_back({0});
    i += run;
  }
  return ops;
}

// ---------------------------------------------------------------------------
// The reference decoder: one bit at a time, as the format is described.

struct Outcome {
  // Tells a decoded stream from a fault. Stopping at the output limit still counts as ok, with
  // truncated set and data holding the bytes up to the limit; kind, message and minimum mean
  // something only when ok is false.
  bool ok = false;
  Bytes data;
  bool truncated = false;
  Kind kind = Kind::Malformed;
  std::string message;
  std::uint64_t minimum = 0;
  // The budget and the count that broke it. The reference has no budget and leaves both at 0, so
  // expect_same does not compare them.
  std::uint64_t maximum = 0;
  std::uint64_t observed = 0;
  // Set by the reference and by inflate_counted; a plain inflate leaves it 0.
  std::uint64_t checkpoints = 0;
};

std::string describe(const Outcome& o) {
  if (o.ok) return "ok " + std::to_string(o.data.size()) + " bytes" + (o.truncated ? " truncated" : "");
  return "fault " + std::to_string(static_cast<int>(o.kind)) + " '" + o.message + "' min " +
         std::to_string(o.minimum) + " max " + std::to_string(o.maximum) + " obs " + std::to_string(o.observed);
}

// Decodes slowly but plainly: helpers read from region_ at bit position pos_, append to out_ and
// throw Fail at the first fault. Position, output and checkpoint count are not reset between runs,
// so each stream needs a new object.
class ReferenceInflater {
 public:
  // Turns a thrown Fail into an Outcome. The checkpoint count is copied on both paths, because a
  // failing stream must also cost the same as in the tested decoder; data stays empty after a
  // fault.
  Outcome run(std::span<const std::uint8_t> input, std::uint64_t limit) {
    Outcome o;
    try {
      decode(input, limit, o);
      o.ok = true;
    } catch (const Fail& f) {
      o.kind = f.kind;
      o.message = f.message;
      o.minimum = f.minimum;
    }
    o.checkpoints = checkpoints_;
    return o;
  }

 private:
  struct Fail {
    Kind kind;
    std::string message;
    std::uint64_t minimum = 0;
  };
  struct Table {
    bool empty = false;
    unsigned max_length = 0;
    std::array<std::uint32_t, 16> first{};  // first canonical code of each length
    std::array<std::uint32_t, 16> count{};
    // Index in symbols where the codes of each length begin, so the symbol for a code is at
    // offset[k] + code - first[k].
    std::array<std::uint32_t, 16> offset{};
    std::vector<std::uint16_t> symbols;  // by length, then symbol
  };

  [[noreturn]] static void malformed(const std::string& text) { throw Fail{Kind::Malformed, kPrefix + text}; }
  [[noreturn]] void truncated_input() const {
    // The minimum is counted within the DEFLATE data, without the 6 bytes of header and trailer. A
    // 20-byte input has 14 such bytes and reports 15.
    throw Fail{Kind::NeedMore, kPrefix + "DEFLATE bit read exceeds the input", region_.size() + 1};
  }
  void checkpoint() { ++checkpoints_; }

  std::uint32_t bits(unsigned n) {
    const std::uint64_t byte = pos_ / 8;
    // Bytes touched from the current one onward: 3 bits at bit position 6 span (6 + 3 + 7) / 8 = 2
    // bytes. Reading 0 bits on a byte boundary needs none, so symbols without extra bits can end
    // exactly with the input.
    const std::uint64_t need = (pos_ % 8 + n + 7) / 8;
    // The whole request is checked before any bit is taken, so a failed read leaves pos_
    // unchanged. Comparing the size with byte first keeps the subtraction from wrapping.
    if (region_.size() < byte || region_.size() - byte < need) truncated_input();
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) v |= ((region_[pos_ / 8] >> (pos_ % 8)) & 1u) << i;
    return v;
  }

  // Makes canonical decoding tables from code lengths. Codes that leave gaps are accepted, and a
  // gap becomes a fault only if the data runs into it; too many codes fail here. An all-zero list
  // is checked first and passes only with allow_empty.
  static Table build(const std::vector<std::uint8_t>& lengths, bool allow_empty) {
    Table t;
    for (auto l : lengths) ++t.count[l];
    if (t.count[0] == lengths.size()) {
      if (!allow_empty) malformed("Huffman table has no symbols");
      t.empty = true;
      return t;
    }
    // Unused symbols must not influence the first code of length 1.
    t.count[0] = 0;
    std::array<std::uint32_t, 16> next{};
    for (unsigned b = 1; b < 16; ++b) next[b] = (next[b - 1] + t.count[b - 1]) << 1;
    // Saved before the next loop advances next, because symbol needs the first code of each
    // length, not the one after the last.
    t.first = next;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == 0) continue;
      // The code about to be given out must still fit its length. With three symbols of length 1
      // the codes would be 0, 1 and 2, and the third fails because 2 >= 1 << 1.
      if (next[lengths[s]]++ >= (1u << lengths[s])) malformed("Huffman code lengths are oversubscribed");
      t.max_length = std::max<unsigned>(t.max_length, lengths[s]);
    }
    // Running total of the counts, giving each length its own section of symbols, shortest codes
    // first.
    for (unsigned b = 1, at = 0; b < 16; ++b) {
      t.offset[b] = at;
      at += t.count[b];
    }
    t.symbols.resize(lengths.size());
    // A copy is advanced while filling so that offset keeps the section starts. Going through the
    // symbols in rising order leaves each section sorted, as canonical codes require.
    auto fill = t.offset;
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) t.symbols[fill[lengths[s]]++] = static_cast<std::uint16_t>(s);
    return t;
  }

  unsigned symbol(const Table& t) {
    // An empty table fails before any bit is read, so the fault is malformed data even when the
    // input has also run out.
    if (t.empty) malformed("Huffman table has no symbols");
    std::uint32_t code = 0;
    // Grows the code bit by bit until it falls within the range of its length. The longest length
    // in use ends the search, so an absent code is reported after max_length bits, while input
    // that ends earlier gives a truncation fault instead.
    for (unsigned k = 1; k <= t.max_length; ++k) {
      code = (code << 1) | bits(1);
      if (code >= t.first[k] && code - t.first[k] < t.count[k]) return t.symbols[t.offset[k] + code - t.first[k]];
    }
    malformed("Huffman code is not present in the table");
  }

  bool stored() {
    // Skips the rest of the block header's byte; stored data starts on a byte boundary, and a
    // position already there does not move.
    pos_ = (pos_ + 7) / 8 * 8;
    const std::uint32_t len = bits(16);
    const std::uint32_t nlen = bits(16);
    if (nlen != (len ^ 0xFFFF)) malformed("stored DEFLATE length complement does not match");
    // The block is cut to the room left under the limit. Input missing beyond that point is
    // therefore not noticed, and the result is truncated output, not a fault.
    const std::uint64_t n = std::min<std::uint64_t>(len, limit_ - out_.size());
    for (std::uint64_t i = 0; i < n; ++i) {
      out_.push_back(static_cast<std::uint8_t>(bits(8)));
      // One checkpoint for each full 1,024 bytes of this block and none for the remainder: 3,000
      // bytes cost two.
      if ((i + 1) % 1024 == 0) checkpoint();
    }
    // True only when the limit cut the block short. A block that ends exactly at the limit returns
    // false, so decoding goes on to the next block or to the checksum.
    return n < len;
  }

  // Decodes symbols until the end of the block, which returns false, or until the output limit,
  // which returns true. Both tables come from build; dist may be empty as long as the block holds
  // no back-reference.
  bool huffman(const Table& lit, const Table& dist) {
    // Length for symbols 257 to 285, to which the extra bits below are added. Symbol 265 has base
    // 11 and one extra bit, so it covers 11 and 12; symbol 285 is 258 with no extra bits.
    static constexpr std::uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    // Distance for symbols 0 to 29, again completed by extra bits: symbol 4 has base 5 and one
    // extra bit and covers 5 and 6.
    static constexpr std::uint16_t kDistBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                  33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr std::uint8_t kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Counts literal and copied bytes together and starts again at 0 in every block, so a
    // remainder below 1,024 is not carried into the next one.
    unsigned counted = 0;
    auto count_byte = [&] {
      if (++counted == 1024) {
        checkpoint();
        counted = 0;
      }
    };
    for (;;) {
      const unsigned sym = symbol(lit);
      if (sym < 256) {
        // The limit is tested only when another byte would be written. An end-of-block symbol at
        // the limit is still accepted, so a limit equal to the full size goes on to check the
        // trailer.
        if (out_.size() == limit_) return true;
        out_.push_back(static_cast<std::uint8_t>(sym));
        count_byte();
      } else if (sym == 256) {
        checkpoint();
        return false;
      } else if (sym >= 286) {
        malformed("literal/length symbol is reserved");
      } else {
        // The reads follow the order in the stream: length bits, distance symbol, distance bits.
        // This order also decides which fault is reported when a stream has several.
        const unsigned length = kLengthBase[sym - 257] + bits(kLengthExtra[sym - 257]);
        const unsigned dsym = symbol(dist);
        if (dsym >= 30) malformed("distance symbol is reserved");
        const unsigned distance = kDistBase[dsym] + bits(kDistExtra[dsym]);
        // The only bound on a distance is the output produced so far, across all blocks; the
        // window size stated in the zlib header is not applied.
        if (distance > out_.size()) malformed("back-reference precedes the inflated output");
        const std::uint64_t n = std::min<std::uint64_t>(length, limit_ - out_.size());
        for (std::uint64_t i = 0; i < n; ++i) {
          // Copying one byte at a time lets a copy read bytes it has just written, so distance 1
          // after 'x' repeats that 'x' for the whole length.
          out_.push_back(out_[out_.size() - distance]);
          count_byte();
        }
        if (n < length) {
          // A copy cut by the limit costs a checkpoint, unlike a literal that meets the limit.
          // This includes a copy with no room at all, where n is 0.
          checkpoint();
          return true;
        }
      }
    }
  }

  void decode(std::span<const std::uint8_t> input, std::uint64_t limit, Outcome& o) {
    // Charged on entry, before the input is looked at, so even an empty input costs one checkpoint
    // and the total is at least 1.
    checkpoint();
    // Size comes before content: five bytes of garbage ask for more input and are not called
    // malformed.
    if (input.size() < 6) throw Fail{Kind::NeedMore, kPrefix + "zlib stream is shorter than its header and trailer", 6};
    const unsigned cmf = input[0];
    const unsigned flg = input[1];
    // The mask 0x8F needs method 8 in the low four bits and a window field of at most 7. Flag bit
    // 0x20 asks for a preset dictionary, and both bytes read as one number must divide by 31:
    // 0x789C is 30876 = 31 * 996.
    if ((cmf & 0x8F) != 8 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0)
      malformed("zlib header is invalid or requests a preset dictionary");
    // The last 4 bytes are set aside as the trailer before decoding, wherever the final block
    // ends. Blocks cannot read into them, and in a cut stream the last 4 bytes present take that
    // place.
    region_ = input.subspan(2, input.size() - 6);
    limit_ = limit;
    for (;;) {
      // Charged before the block's header bits are read, so a header cut short still costs this
      // checkpoint.
      checkpoint();
      const bool final_block = bits(1) != 0;
      const unsigned type = bits(2);
      bool stopped = false;
      if (type == 0) {
        stopped = stored();
      } else if (type == 1) {
        // The fixed code covers 288 literal/length and 32 distance symbols, reserved ones
        // included. Those decode normally here and are refused in huffman, which gives them their
        // own message.
        std::vector<std::uint8_t> lit(288, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        stopped = huffman(build(lit, false), build(std::vector<std::uint8_t>(32, 5), false));
      } else if (type == 2) {
        const unsigned hlit = bits(5) + 257;
        const unsigned hdist = bits(5) + 1;
        const unsigned hclen = bits(4) + 4;
        // The order in which the format sends the code-length lengths. Since hclen is at least 4,
        // entries for 16, 17, 18 and 0 are present in every block, and those not sent keep length
        // 0.
        static constexpr unsigned kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<std::uint8_t> cl(19, 0);
        for (unsigned i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
        const Table clt = build(cl, false);
        std::vector<std::uint8_t> lengths;
        // Lengths for both alphabets are read as one list, so a repeat may start among the
        // literal/length entries and end among the distance ones. They are split only after the
        // list is complete.
        while (lengths.size() < hlit + hdist) {
          const unsigned s = symbol(clt);
          if (s < 16) {
            lengths.push_back(static_cast<std::uint8_t>(s));
            continue;
          }
          std::uint8_t value = 0;
          unsigned repeat = 0;
          if (s == 16) {
            if (lengths.empty()) malformed("repeat code appears before any code length");
            value = lengths.back();
            repeat = 3 + bits(2);
          } else if (s == 17) {
            repeat = 3 + bits(3);
          } else {
            repeat = 11 + bits(7);
          }
          // Checked before inserting, and reaching the total exactly is allowed. With 258 entries
          // expected, 257 present and a repeat of 3, 260 > 258 fails.
          if (lengths.size() + repeat > hlit + hdist) malformed("repeated code lengths exceed their table");
          lengths.insert(lengths.end(), repeat, value);
        }
        const Table lt = build(std::vector<std::uint8_t>(lengths.begin(), lengths.begin() + hlit), false);
        // Only the distance table may be empty, since a block of plain literals needs none; the
        // fault then waits until a distance symbol is read.
        const Table dt = build(std::vector<std::uint8_t>(lengths.begin() + hlit, lengths.end()), true);
        stopped = huffman(lt, dt);
      } else {
        malformed("DEFLATE block type is reserved");
      }
      // Output stopped by the limit is a success, so the remaining blocks and the checksum are
      // left unread and a wrong trailer goes unnoticed.
      if (stopped) {
        o.data = out_;
        o.truncated = true;
        return;
      }
      if (final_block) break;
    }
    // Charges the checksum before comparing it: one for each started run of 5,552 bytes, then one
    // at the end. Empty output costs just the last one, and 5,553 bytes cost three.
    for (std::size_t at = 0; at < out_.size(); at += 5552) checkpoint();
    checkpoint();
    const std::uint8_t* t = input.data() + input.size() - 4;
    const std::uint32_t trailer = (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    if (slow_adler32(out_) != trailer) malformed("zlib Adler-32 checksum does not match");
    o.data = out_;
  }

  // A view into the caller's input, which must stay alive during run.
  std::span<const std::uint8_t> region_;
  // Counted in bits, not bytes, from the start of region_.
  std::uint64_t pos_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t checkpoints_ = 0;
  Bytes out_;
};

// ---------------------------------------------------------------------------
// Running the decoder under test.

Outcome outcome_of(CodecResult<InflateOutput> r) {
  // Copies either side of the result into the form the reference uses, so both can be compared
  // field by field. The checkpoint count is not part of the result and stays 0 here.
  Outcome o;
  if (r) {
    o.ok = true;
    o.data = std::move(r->data);
    o.truncated = r->truncated;
  } else {
    o.kind = r.error().kind();
    o.message = r.error().message();
    o.minimum = r.error().minimum();
    o.maximum = r.error().maximum();
    o.observed = r.error().observed();
  }
  return o;
}

Outcome inflate(std::span<const std::uint8_t> input, std::uint64_t limit = kNoLimit) {
  // The null controller means no work is counted, so this call tests the decoder without
  // checkpoints.
  return outcome_of(inflate_zlib(input, limit, nullptr));
}

// With a controller: the budget (none when absent) and the checkpoint count.
Outcome inflate_counted(std::span<const std::uint8_t> input, std::uint64_t limit,
                        std::optional<std::uint64_t> budget = std::nullopt) {
  auto controller = LimitsController::create(budget.value_or(kNoLimit), LimitResource::DecodeWorkUnits);
  Outcome o = outcome_of(inflate_zlib(input, limit, &*controller));
  // Read from the controller after the call, so the count is available for failed streams as well.
  o.checkpoints = controller->counter();
  return o;
}

void expect_same(const Outcome& want, const Outcome& got, const std::string& where) {
  // A fatal failure here returns only from this helper, not from the test that called it; loops
  // that must stop have to ask HasFatalFailure themselves.
  ASSERT_EQ(want.ok, got.ok) << where << ": want " << describe(want) << ", got " << describe(got);
  if (want.ok) {
    EXPECT_EQ(want.truncated, got.truncated) << where;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which can be tens
    // of thousands of bytes long.
    EXPECT_TRUE(want.data == got.data) << where << ": data differs";
  } else {
    EXPECT_EQ(want.kind, got.kind) << where << ": want " << describe(want) << ", got " << describe(got);
    EXPECT_EQ(want.message, got.message) << where;
    EXPECT_EQ(want.minimum, got.minimum) << where;
  }
}

// The decoder with and without a controller against the reference, and the
// budgets just below the reference's checkpoint count.
void check_against_reference(std::span<const std::uint8_t> input, std::uint64_t limit, const std::string& where,
                             bool budgets = true) {
  const Outcome ref = ReferenceInflater().run(input, limit);
  expect_same(ref, inflate(input, limit), where + " plain");
  const Outcome counted = inflate_counted(input, limit);
  expect_same(ref, counted, where + " checked");
  // Counts must match on faults and limited output too, so moving, adding or dropping a checkpoint
  // in the tested decoder means changing the reference in the same way.
  EXPECT_EQ(ref.checkpoints, counted.checkpoints) << where;
  if (!budgets) return;
  const std::uint64_t t = ref.checkpoints;
  // The count t is at least 1 because the reference charges on entry, so t - 1 cannot wrap. For t
  // = 9 the budgets are 0, 4, 8 and 9, and only the last one suffices.
  for (std::uint64_t b : {std::uint64_t{0}, t / 2, t - 1, t}) {
    const Outcome o = inflate_counted(input, limit, b);
    if (b < t) {
      ASSERT_FALSE(o.ok) << where << " budget " << b;
      EXPECT_EQ(o.kind, Kind::WorkBudgetExceeded) << where << " budget " << b;
      EXPECT_EQ(o.maximum, b) << where;
      // The checkpoint that breaks the budget is reported as observed but not added to the
      // counter: a budget of 5 gives observed 6 and a counter of 5.
      EXPECT_EQ(o.observed, b + 1) << where;
      EXPECT_EQ(o.checkpoints, b) << where;
    } else {
      expect_same(ref, o, where + " full budget");
    }
  }
}

// ---------------------------------------------------------------------------
// Python's zlib module as a black box.

struct PyCase {
  std::string name;
  bool refused = false;  // needs a preset dictionary
  // The bytes that inflating must give back; for a refused stream they are not compared.
  Bytes raw;
  Bytes compressed;
};

// Text, random bytes, long runs and PNG-like filtered rows at every level,
// plus other strategies, windows and flushes, and one stream that needs a
// preset dictionary. Records on stdout: name, flag, raw and compressed bytes,
// each with a 4-byte big-endian length.
constexpr const char* kCorpusScript = R"PY(
import random, struct, sys, zlib
r = random.Random(20240611)
words = [bytes(r.choice(b"etaoinshrdlucmfwyp") for _ in range(r.randrange(1, 9))) for _ in range(400)]
text = b" ".join(r.choice(words) for _ in range(20000))
rand = r.randbytes(60000)
runs = b"".join(bytes([r.randrange(256)]) * r.randrange(1, 2000) for _ in range(150))
png = bytearray()
w = 200 * 3
for y in range(160):
    png.append(y % 5)
    png.extend((((x // 3) * 2 + y) & 7) + (r.randrange(4) if x % 7 == 0 else 0) for x in range(w))
png = bytes(png)
out = sys.stdout.buffer
def emit(name, refused, raw, comp):
    n = name.encode()
    out.write(struct.pack(">I", len(n)) + n + bytes([refused]))
    out.write(struct.pack(">I", len(raw)) + raw + struct.pack(">I", len(comp)) + comp)
for name, data in (("text", text), ("random", rand), ("runs", runs), ("png", png), ("empty", b""), ("one", b"a")):
    for level in range(10):
        emit(name + "-" + str(level), 0, data, zlib.compress(data, level))
mixed = text[:30000] + rand[:5000] + runs[:20000] + png[:30000]
for strategy in (zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED):
    c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, strategy)
    emit("strategy-" + str(strategy), 0, mixed, c.compress(mixed) + c.flush())
for wbits in (9, 12):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    emit("window-" + str(wbits), 0, mixed, c.compress(mixed) + c.flush())
c = zlib.compressobj(6)
parts = [c.compress(text[:5000]), c.flush(zlib.Z_SYNC_FLUSH), c.compress(rand[:3000]), c.flush(zlib.Z_FULL_FLUSH),
         c.compress(runs[:9000]), c.flush(zlib.Z_SYNC_FLUSH), c.flush()]
emit("flushes", 0, text[:5000] + rand[:3000] + runs[:9000], b"".join(parts))
c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, b"preset dictionary text")
emit("zdict", 1, text[:1000], c.compress(text[:1000]) + c.flush())
)PY";

std::optional<Bytes> run_python(const char* script) {
  // The script is passed to the shell between single quotes, so it must not contain a single quote
  // itself. The corpus script uses double quotes throughout.
  std::string command = "/usr/bin/python3 -c '";
  command += script;
  command += "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
  // A non-zero exit status discards whatever was read, so a script that broke off halfway does not
  // leave a partial corpus.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have_python() { return access("/usr/bin/python3", X_OK) == 0; }

const std::vector<PyCase>& python_corpus() {
  // Built on first use and shared by all tests, so Python runs once per process. A failed script
  // leaves the list empty, which REQUIRE_PYTHON_CORPUS reports as a failure.
  static const std::vector<PyCase> corpus = [] {
    std::vector<PyCase> cases;
    auto raw = run_python(kCorpusScript);
    if (!raw) return cases;
    std::size_t at = 0;
    // Both helpers advance at, so their calls must follow the order in which the script writes its
    // fields.
    auto u32 = [&] {
      const std::uint32_t v = (std::uint32_t{(*raw)[at]} << 24) | ((*raw)[at + 1] << 16) | ((*raw)[at + 2] << 8) |
                              (*raw)[at + 3];
      at += 4;
      return v;
    };
    auto take = [&](std::size_t n) {
      Bytes b(raw->begin() + static_cast<std::ptrdiff_t>(at), raw->begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      return b;
    };
    while (at < raw->size()) {
      PyCase c;
      const Bytes name = take(u32());
      c.name.assign(name.begin(), name.end());
      // A single byte without a length in front, unlike the three fields around it.
      c.refused = (*raw)[at++] != 0;
      c.raw = take(u32());
      c.compressed = take(u32());
      cases.push_back(std::move(c));
    }
    return cases;
  }();
  return corpus;
}

// A missing interpreter skips the test, while an interpreter that produces no corpus fails it.
// Both paths return from the enclosing function, so this has to stand directly in a test body.
#define REQUIRE_PYTHON_CORPUS()                                                   \
  do {                                                                            \
    if (!have_python()) GTEST_SKIP() << "/usr/bin/python3 is not available";      \
    ASSERT_FALSE(python_corpus().empty()) << "the corpus script failed";          \
  } while (0)

Bytes hex(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// A small text stream compressed as a fixed-code block by hand: literals,
// a back-reference, end of block.
Bytes fixed_stream(const std::vector<unsigned>& lit_syms, std::optional<std::pair<unsigned, unsigned>> ref,
                   const Bytes& expected, int tail_literals = 0) {
  // Writes one final block with the fixed code. The pair holds a length symbol and a distance
  // symbol, and no extra bits follow either, so only symbols without extra bits make sense unless
  // a fault is wanted. The expected bytes affect nothing but the checksum.
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  for (unsigned s : lit_syms) put_fixed_literal_length(w, s);
  if (ref) {
    put_fixed_literal_length(w, ref->first);
    put_fixed_distance(w, ref->second);
  }
  for (int i = 0; i < tail_literals; ++i) put_fixed_literal_length(w, 'z');
  put_fixed_literal_length(w, 256);
  return zlib_wrap(w.finish(), expected);
}

// ---------------------------------------------------------------------------

TEST(InflateAdler32, KnownValuesAndLongRuns) {
  const std::string wiki = "Wikipedia";
  EXPECT_EQ(adler32(std::span(reinterpret_cast<const std::uint8_t*>(wiki.data()), wiki.size())), 0x11E60398u);
  EXPECT_EQ(adler32({}), 1u);
  std::mt19937 rng(7);
  // The sizes lie just below, on and just above 16 and 5,552, where a checksum that works in
  // blocks changes its path.
  for (std::size_t n : {1, 15, 16, 17, 5551, 5552, 5553, 100000}) {
    Bytes ones(n, 0xFF);  // the largest sums the runs must hold
    EXPECT_EQ(adler32(ones), slow_adler32(ones)) << n;
    Bytes random(n);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(adler32(random), slow_adler32(random)) << n;
    // Splitting at a third tests that a checksum can be continued. For n = 1 the first part is
    // empty and the update starts from the value 1.
    const std::size_t half = n / 3;
    EXPECT_EQ(adler32_update(adler32(std::span(random).first(half)), std::span(random).subspan(half)),
              slow_adler32(random));
  }
}

TEST(InflateAdler32, CheckpointsOnePerRunAndOneAtTheEnd) {
  for (std::size_t n : {0, 1, 5552, 5553, 20000}) {
    Bytes data(n, 0x5A);
    auto c = LimitsController::create(kNoLimit, LimitResource::DecodeWorkUnits);
    auto v = adler32_with_checkpoints(data, &*c);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, slow_adler32(data));
    // Rounds up to whole runs and adds the final checkpoint: 0 bytes give 1, 5,552 give 2, 5,553
    // give 3 and 20,000 give 5.
    EXPECT_EQ(c->counter(), (n + 5551) / 5552 + 1) << n;
  }
}

TEST(Inflate, LimitTruncatesExactly) {
  // A fixed block with two zero bytes as literals and an end of block. The trailer is 0x00020001,
  // because a stays 1 and b grows by 1 for each zero byte.
  const Bytes z = hex({0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
  Outcome full = inflate(z, 2);
  ASSERT_TRUE(full.ok) << describe(full);
  EXPECT_EQ(full.data, hex({0, 0}));
  EXPECT_FALSE(full.truncated);
  Outcome cut = inflate(z, 1);
  ASSERT_TRUE(cut.ok) << describe(cut);
  EXPECT_EQ(cut.data, hex({0}));
  EXPECT_TRUE(cut.truncated);
  // Entry, block, end of block, one checksum run and the final one.
  EXPECT_EQ(inflate_counted(z, 2).checkpoints, 5u);
  check_against_reference(z, 2, "example");
  check_against_reference(z, 1, "example limit 1");
}

TEST(Inflate, HeaderAndLengthFaults) {
  const std::string header = kPrefix + "zlib header is invalid or requests a preset dictionary";
  struct Case {
    const char* name;
    Bytes input;
    Kind kind;
    std::string message;
    std::uint64_t minimum;
  };
  const Bytes body = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // an empty fixed block and Adler-32 of nothing
  // Raises flg until both header bytes divide by 31: 0x7800 leaves remainder 30, so 1 is added.
  // The outer remainder adds nothing when they already divide. At most 30 is added, so the
  // dictionary bit 0x20 stays clear for the level values used below.
  auto check_bits = [](int cmf, int flg) { return flg + (31 - (cmf * 256 + flg) % 31) % 31; };
  auto with_header = [&](int cmf, int flg) {
    Bytes b = {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // Each bad header breaks one rule only. 0x78BB is 30907 = 31 * 997, so the dictionary flag alone
  // refuses it, while 0x789D fails just the check bits.
  const std::vector<Case> cases = {
      {"five bytes", hex({0x78, 0x9C, 0x03, 0x00, 0x00}), Kind::NeedMore,
       kPrefix + "zlib stream is shorter than its header and trailer", 6},
      {"five bytes of garbage", hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Kind::NeedMore,
       kPrefix + "zlib stream is shorter than its header and trailer", 6},
      {"window field 8", with_header(0x88, check_bits(0x88, 0)), Kind::Malformed, header, 0},
      {"method 7", with_header(0x77, check_bits(0x77, 0)), Kind::Malformed, header, 0},
      {"preset dictionary", with_header(0x78, 0xBB), Kind::Malformed, header, 0},
      {"check bits", with_header(0x78, 0x9D), Kind::Malformed, header, 0},
  };
  for (const auto& c : cases) {
    const Outcome o = inflate(c.input);
    ASSERT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.minimum, c.minimum) << c.name;
    check_against_reference(c.input, kNoLimit, c.name);
  }
  // Accepted headers: every window field up to 7, any level bits.
  for (int cmf : {0x08, 0x38, 0x78}) {
    for (int level = 0; level < 4; ++level) {
      const int flg = check_bits(cmf, level << 6);
      const Outcome o = inflate(with_header(cmf, flg));
      EXPECT_TRUE(o.ok && o.data.empty()) << cmf << " " << flg << " " << describe(o);
    }
  }
  EXPECT_TRUE(inflate(with_header(0x78, 0x9C)).ok);
}

TEST(Inflate, StoredBlocks) {
  Bytes data(3000);
  // The low byte of i * 7 repeats only after 256 positions, so a misplaced copy shows up as
  // different data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes z = stored_stream(data);
  Outcome o = inflate(z);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.data, data);
  // Entry, block, after bytes 1,024 and 2,048, one checksum run, the final one.
  EXPECT_EQ(inflate_counted(z, kNoLimit).checkpoints, 6u);
  check_against_reference(z, kNoLimit, "stored");
  // The limits lie on both sides of a checkpoint: 2,047 stops with three charged (entry, block,
  // byte 1,024), and 2,048 reaches the fourth before stopping.
  check_against_reference(z, 2047, "stored limit 2047");
  check_against_reference(z, 2048, "stored limit 2048");

  // NLEN is checked before any byte is copied: no checkpoint after the block's.
  Bytes bad = z;
  bad[5] ^= 0x01;  // zlib header, block header byte, LEN, then the low byte of NLEN
  Outcome f = inflate_counted(bad, kNoLimit);
  ASSERT_FALSE(f.ok);
  EXPECT_EQ(f.kind, Kind::Malformed);
  EXPECT_EQ(f.message, kPrefix + "stored DEFLATE length complement does not match");
  EXPECT_EQ(f.checkpoints, 2u);
  check_against_reference(bad, kNoLimit, "bad nlen");

  // Empty stored block, limit 0: empty output after the checksum check.
  const Bytes empty = stored_stream({});
  Outcome e = inflate(empty, 0);
  ASSERT_TRUE(e.ok);
  EXPECT_TRUE(e.data.empty());
  EXPECT_FALSE(e.truncated);
  Bytes empty_bad = empty;
  empty_bad.back() ^= 1;
  EXPECT_EQ(inflate(empty_bad, 0).message, kPrefix + "zlib Adler-32 checksum does not match");
  // Limit 0 and a stream that produces bytes: empty and truncated.
  Outcome z0 = inflate(z, 0);
  ASSERT_TRUE(z0.ok);
  EXPECT_TRUE(z0.data.empty());
  EXPECT_TRUE(z0.truncated);
}

TEST(Inflate, TrailerPlacementAndChecksum) {
  const Bytes data = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'};
  const Bytes z = fixed_stream({'a', 'b', 'c'}, std::pair{259u, 2u}, data);  // length 5 at distance 3
  Outcome o = inflate(z);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.data, data);

  // Bytes between the end of the final block and the trailer are ignored.
  Bytes padded = z;
  // Inserted before the last 4 bytes, so the trailer stays at the end of the input, where it is
  // looked for.
  padded.insert(padded.end() - 4, {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
  o = inflate(padded);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.data, data);

  // A wrong trailer fails unless the limit stops the stream first.
  Bytes wrong = z;
  wrong.back() ^= 0x40;
  o = inflate(wrong);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.message, kPrefix + "zlib Adler-32 checksum does not match");
  o = inflate(wrong, data.size());
  ASSERT_FALSE(o.ok) << "the limit equal to the size still checks the trailer";
  // One byte short, the limit cuts the back-reference, and the decoder returns before it gets to
  // the wrong trailer.
  o = inflate(wrong, data.size() - 1);
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.data, Bytes(data.begin(), data.end() - 1));
  for (std::uint64_t limit = 0; limit <= data.size() + 1; ++limit)
    check_against_reference(wrong, limit, "wrong trailer limit " + std::to_string(limit));
}

TEST(Inflate, BackReferences) {
  // Distance 1 right after one literal repeats it `length` times.
  const Bytes run(1 + 258, 'x');
  Outcome o = inflate(fixed_stream({'x'}, std::pair{285u, 0u}, run));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.data, run);
  // Every distance up to 40 (the short periods of the copy, both sides of
  // its 8- and 16-byte steps), with the copy near the end of the input and
  // with more data after it (the fast road).
  static constexpr unsigned kBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49};
  static constexpr unsigned kExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  for (unsigned dist = 1; dist <= 40; ++dist) {
    unsigned dsym = 0;
    while (kBase[dsym + 1] <= dist) ++dsym;
    for (int tail : {1, 30}) {
      Bytes expected;
      BitWriter w;
      w.put(1, 1);
      w.put(1, 2);
      // As many different literals as the distance, so a copy from a wrong distance gives
      // different bytes.
      for (unsigned i = 0; i < dist; ++i) {
        expected.push_back(static_cast<std::uint8_t>('a' + i));
        put_fixed_literal_length(w, 'a' + i);
      }
      for (unsigned length_symbol : {285u, 260u}) {  // lengths 258 and 6
        put_fixed_literal_length(w, length_symbol);
        put_fixed_distance(w, dsym);
        w.put(dist - kBase[dsym], kExtra[dsym]);
        const unsigned length = length_symbol == 285 ? 258 : 6;
        // Built byte by byte from what is already there, which gives the right result when the
        // length exceeds the distance.
        for (unsigned i = 0; i < length; ++i) expected.push_back(expected[expected.size() - dist]);
      }
      for (int i = 0; i < tail; ++i) {
        put_fixed_literal_length(w, 'z');
        expected.push_back('z');
      }
      put_fixed_literal_length(w, 256);
      const Bytes z = zlib_wrap(w.finish(), expected);
      const std::string name = "distance " + std::to_string(dist) + " tail " + std::to_string(tail);
      o = inflate(z);
      ASSERT_TRUE(o.ok) << name << " " << describe(o);
      EXPECT_EQ(o.data, expected) << name;
      // The limit falls inside the first copy: the literals fill dist bytes and 100 of the 258
      // copied bytes still fit.
      check_against_reference(z, dist + 100, name + ", cut inside the copy", false);
    }
  }
}

// Each fault of a Huffman-coded block, once at the very end of the input and
// once followed by more data (the decoder's fast road); every cut of each
// stream agrees with the reference too.
TEST(Inflate, BlockFaults) {
  struct Case {
    const char* name;
    // May also hold reserved symbols, since these are written straight as fixed codes.
    std::vector<unsigned> literals;
    std::optional<std::pair<unsigned, unsigned>> reference;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"distance symbol 30", {'a'}, std::pair{257u, 30u}, "distance symbol is reserved"},
      {"distance symbol 31", {'a'}, std::pair{257u, 31u}, "distance symbol is reserved"},
      {"literal/length 286", {'a', 286}, std::nullopt, "literal/length symbol is reserved"},
      {"literal/length 287", {287}, std::nullopt, "literal/length symbol is reserved"},
      // Aligned so that one cut leaves all but the last bit of the reserved
      // code (a 0 bit), which zero fill would complete.
      {"literal/length 286, late", {255, 255, 255, 255, 255, 255, 286}, std::nullopt,
       "literal/length symbol is reserved"},
      {"distance symbol 30, late", {255, 255}, std::pair{257u, 30u}, "distance symbol is reserved"},
      {"distance before output", {}, std::pair{257u, 0u}, "back-reference precedes the inflated output"},
      {"distance past output", {'a', 'b'}, std::pair{257u, 2u}, "back-reference precedes the inflated output"},
  };
  for (const auto& c : cases) {
    for (int tail : {0, 40}) {
      // Empty expected output is enough, because each of these streams fails before its checksum
      // is compared.
      const Bytes input = fixed_stream(c.literals, c.reference, Bytes{}, tail);
      const std::string name = std::string(c.name) + (tail ? " with more data" : "");
      const Outcome o = inflate(input);
      ASSERT_FALSE(o.ok) << name;
      EXPECT_EQ(o.kind, Kind::Malformed) << name;
      EXPECT_EQ(o.message, kPrefix + c.message) << name;
      // Runs up to and including the full length. The extra budget runs are made only for the
      // uncut stream, to keep the number of decodes down.
      for (std::size_t k = 0; k <= input.size(); ++k)
        check_against_reference(std::span(input).first(k), kNoLimit, name + " cut " + std::to_string(k), k == input.size());
    }
  }
  BitWriter w;
  w.put(1, 1);
  w.put(3, 2);
  const Bytes reserved_type = zlib_wrap(w.finish(), Bytes{});
  EXPECT_EQ(inflate(reserved_type).message, kPrefix + "DEFLATE block type is reserved");
  check_against_reference(reserved_type, kNoLimit, "block type 3");
}

// Lengths for a literal/length table of HLIT entries with the given symbols
// coded (each with the given length).
std::vector<std::uint8_t> lengths_with(std::size_t n, std::initializer_list<std::pair<unsigned, std::uint8_t>> set) {
  std::vector<std::uint8_t> l(n, 0);
  for (auto [s, len] : set) l[s] = len;
  return l;
}

TEST(Inflate, DynamicBlocks) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> output;  // absent: fails with the message
    std::string message;
    Kind kind = Kind::Malformed;
  };
  std::vector<Case> cases;
  const unsigned A = 'A';

  // Literal-only data with every distance length 0 decodes; the first
  // distance symbol read from such a block fails.
  for (bool use_distance : {false, true}) {
    // Three codes of 2 bits: 'A' is 00, 256 is 01 and 257 is 10.
    auto lit = lengths_with(258, {{A, 2}, {256, 2}, {257, 2}});
    auto all = lit;
    all.push_back(0);  // HDIST = 1, length 0
    BitWriter w;
    put_dynamic_header(w, true, 258, 1, ops_for(all));
    // Only the literal/length part is passed, because each alphabet numbers its codes separately
    // even though their lengths are sent as one list.
    const auto codes = canonical_codes(lit);
    for (int i = 0; i < 3; ++i) w.put_code(codes[A], 2);
    // Symbol 257 starts a back-reference of length 3, so the decoder must next read a distance
    // symbol, and the table for that is empty.
    if (use_distance) w.put_code(codes[257], 2);
    w.put_code(codes[256], 2);
    const Bytes expected = {'A', 'A', 'A'};
    if (use_distance)
      cases.push_back({"distance from an empty table", zlib_wrap(w.finish(), expected), std::nullopt,
                       "Huffman table has no symbols"});
    else
      cases.push_back({"literal-only block, no distance codes", zlib_wrap(w.finish(), expected), expected, ""});
  }
  // A repeat crosses from the literal/length lengths into the distance ones.
  {
    // The entries add up to 65 + 1 + 138 + 52 + 1 + 3 = 260, which is 258 literal/length lengths
    // and 2 distance lengths. The two zero runs cover symbols 66 to 255.
    std::vector<CodeLengthOp> ops = {{18, 65 - 11}, {2}, {18, 138 - 11}, {18, 52 - 11}, {2}, {16, 0}};
    // lengths: A = 2, 256 = 2, then 16 repeats 2 three times: 257, dist 0, dist 1.
    BitWriter w;
    put_dynamic_header(w, true, 258, 2, ops);
    const auto lit = canonical_codes(lengths_with(258, {{A, 2}, {256, 2}, {257, 2}}));
    const auto dist = canonical_codes({2, 2});
    w.put_code(lit[A], 2);
    w.put_code(lit[257], 2);  // length 3
    w.put_code(dist[0], 2);   // distance 1
    w.put_code(lit[256], 2);
    const Bytes expected = {'A', 'A', 'A', 'A'};
    cases.push_back({"repeat across the alphabets", zlib_wrap(w.finish(), expected), expected, ""});
  }
  // Builds a block that fails while its tables are being read or made. Most cases expect 257 + 1 =
  // 258 lengths; "zeros overshoot" fails at its second operation, since 138 + 138 = 276.
  auto header_only = [](unsigned hlit, unsigned hdist, std::vector<CodeLengthOp> ops) {
    BitWriter w;
    put_dynamic_header(w, true, hlit, hdist, ops);
    w.put(0, 32);  // room for more reads: the failure is not a truncation
    return zlib_wrap(w.finish(), Bytes{});
  };
  cases.push_back({"repeat first", header_only(257, 1, {{16, 0}}), std::nullopt,
                   "repeat code appears before any code length"});
  cases.push_back({"zeros overshoot", header_only(257, 1, {{18, 127}, {18, 127}, {18, 0}}), std::nullopt,
                   "repeated code lengths exceed their table"});
  cases.push_back({"repeat overshoots", header_only(257, 1, {{18, 127}, {18, 107}, {1}, {16, 0}}),
                   std::nullopt, "repeated code lengths exceed their table"});
  cases.push_back({"no literal/length codes", header_only(257, 1, {{18, 127}, {18, 108}, {1}}), std::nullopt,
                   "Huffman table has no symbols"});
  cases.push_back({"literal/length oversubscribed",
                   header_only(257, 1, {{1}, {1}, {1}, {18, 127}, {18, 105}, {1}}), std::nullopt,
                   "Huffman code lengths are oversubscribed"});
  cases.push_back({"distance oversubscribed", header_only(257, 3, {{1}, {18, 127}, {18, 106}, {1}, {1}, {1}, {1}}),
                   std::nullopt, "Huffman code lengths are oversubscribed"});
  {
    // All 19 lengths are sent as 0 (the field 15 means 15 + 4), so the fault comes from making the
    // table, before any code-length symbol is read.
    BitWriter w;  // every code-length code length 0
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(15, 4);
    w.put(0, 19 * 3);
    w.put(0, 16);
    cases.push_back({"no code-length codes", zlib_wrap(w.finish(), Bytes{}), std::nullopt,
                     "Huffman table has no symbols"});
  }
  {
    // The field 0 sends four lengths, for symbols 16, 17, 18 and 0. The first three ask for 1-bit
    // codes, and only two of those exist.
    BitWriter w;  // code-length code: three symbols of length 1
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 4);
    w.put(1, 3);
    w.put(1, 3);
    w.put(1, 3);
    w.put(0, 3);
    w.put(0, 16);
    cases.push_back({"code-length code oversubscribed", zlib_wrap(w.finish(), Bytes{}), std::nullopt,
                     "Huffman code lengths are oversubscribed"});
  }
  // An incomplete literal/length code is accepted: A and 256 take 2 bits
  // (00, 01), 'B' 9 bits; nothing starts with 11. A decoder reading 11 fails
  // with "not present" once 9 bits are there, and as a truncation when the
  // input ends before.
  for (unsigned padding : {0u, 7u}) {
    auto lit = lengths_with(257, {{A, 2}, {'B', 9}, {256, 2}});
    auto all = lit;
    all.push_back(1);
    BitWriter w;
    put_dynamic_header(w, true, 257, 1, ops_for(all));
    const auto codes = canonical_codes(lit);
    // Literals up to a byte boundary, so the bits left after 11 are known.
    if (w.bit_count() % 2) w.put_code(codes['B'], 9);
    while (w.bit_count() % 8) w.put_code(codes[A], 2);
    // Writes the bits 11 on a byte boundary. With no padding, alignment leaves 8 bits, one short
    // of the longest code; with 7 more bits two whole bytes remain.
    w.put_code(3, 2);
    w.put(0, padding);
    // Counts the bits present after alignment: (2 + 0 + 7) / 8 * 8 = 8 is too few, while (2 + 7 +
    // 7) / 8 * 8 = 16 covers the 9 needed to prove that no code matches.
    const bool complete = (2 + padding + 7) / 8 * 8 >= 9;
    cases.push_back({complete ? "code not present" : "code not present, cut", zlib_wrap(w.finish(), Bytes{}), std::nullopt,
                     complete ? "Huffman code is not present in the table" : "DEFLATE bit read exceeds the input",
                     complete ? Kind::Malformed : Kind::NeedMore});
  }
  for (const auto& c : cases) {
    const Outcome o = inflate(c.input);
    if (c.output) {
      ASSERT_TRUE(o.ok) << c.name << ": " << describe(o);
      EXPECT_EQ(o.data, *c.output) << c.name;
    } else {
      ASSERT_FALSE(o.ok) << c.name;
      EXPECT_EQ(o.kind, c.kind) << c.name;
      EXPECT_EQ(o.message, kPrefix + c.message) << c.name;
    }
    check_against_reference(c.input, kNoLimit, c.name);
    // Every shorter prefix must also give the same bytes, fault and checkpoint count, which covers
    // input ending inside each header field and code.
    for (std::size_t k = 0; k < c.input.size(); ++k)
      check_against_reference(std::span(c.input).first(k), kNoLimit, std::string(c.name) + " cut " + std::to_string(k),
                              false);
  }
}

TEST(Inflate, CheckpointCounts) {
  // A fixed block producing 5,000 bytes: entry, block, after bytes 1,024 to
  // 4,096 (4), end of block, one checksum run, the final one = 9.
  Bytes expected(5000, 'q');
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  put_fixed_literal_length(w, 'q');
  // Distance symbol 0 is distance 1, so every copy repeats 'q', and none of the length symbols
  // passed in has extra bits to write.
  auto copy = [&](unsigned length_symbol, int times) {
    for (int i = 0; i < times; ++i) {
      put_fixed_literal_length(w, length_symbol);
      put_fixed_distance(w, 0);
    }
  };
  copy(285, 19);  // 19 x 258
  copy(264, 9);   // 9 x 10
  copy(261, 1);   // 7: 1 + 4,902 + 90 + 7 = 5,000
  put_fixed_literal_length(w, 256);
  const Bytes z = zlib_wrap(w.finish(), expected);
  Outcome o = inflate_counted(z, kNoLimit);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.data, expected);
  EXPECT_EQ(o.checkpoints, 9u);
  // A budget of 5 fails at the sixth checkpoint (after byte 4,096).
  o = inflate_counted(z, kNoLimit, 5);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.kind, Kind::WorkBudgetExceeded);
  EXPECT_EQ(o.maximum, 5u);
  EXPECT_EQ(o.observed, 6u);
  // Stopping inside a back-reference costs one more checkpoint; a literal at
  // the limit none. Limit 1,030: entry, block, byte 1,024, the stop.
  EXPECT_EQ(inflate_counted(z, 1030).checkpoints, 4u);
  // Entry, block and the cut copy make three; the literal fills the one allowed byte without a
  // charge.
  EXPECT_EQ(inflate_counted(z, 1).checkpoints, 3u);  // the first copy stops at once
  check_against_reference(z, kNoLimit, "5000 q");
  for (std::uint64_t limit : {0, 1, 2, 1023, 1024, 1025, 4999, 5000})
    check_against_reference(z, limit, "5000 q limit " + std::to_string(limit));

  // Cancellation from the progress callback at the third checkpoint.
  auto c = LimitsController::create(kNoLimit, LimitResource::DecodeWorkUnits);
  // The callback receives the running count, and returning true cancels. Unlike a checkpoint over
  // budget, the cancelling one is included in the counter.
  c->set_progress([](std::uint64_t n) { return n == 3; });
  auto r = inflate_zlib(z, kNoLimit, &*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(c->counter(), 3u);
}

TEST(Inflate, TruncationAtEveryByte) {
  std::vector<Bytes> streams;
  Bytes text;
  // Repeats every 20 characters, except that every 37th is raised by one, so the data does not
  // have a simple short period.
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<std::uint8_t>("the quick brown fox "[i % 20] + (i % 37 == 0)));
  streams.push_back(stored_stream(text));
  streams.push_back(fixed_stream({'a', 'b', 'c'}, std::pair{259u, 2u}, Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'}));
  if (have_python()) {
    for (const auto& c : python_corpus())
      if (c.name == "text-6" || c.name == "png-1" || c.name == "one-9" || c.name == "empty-0") {
        streams.push_back(c.compressed);
      }
  }
  for (const Bytes& z : streams) {
    // The uncut stream must be valid, or the failures below would say nothing about truncation.
    ASSERT_TRUE(inflate(z).ok);
    // Every cut of the short streams; of the long ones, both ends and a sample.
    for (std::size_t k = 0; k < z.size(); k += (z.size() < 3000 || k < 400 || k + 400 > z.size()) ? 1 : 97) {
      const std::span<const std::uint8_t> cut(z.data(), k);
      const Outcome o = inflate(cut);
      ASSERT_FALSE(o.ok) << "cut at " << k;
      EXPECT_EQ(o.kind, Kind::NeedMore) << "cut at " << k << " " << describe(o);
      // Below 6 bytes the header and trailer do not fit. From there on, k - 6 bytes count as block
      // data and one more is needed, which makes k - 5; a cut at 100 reports 95.
      EXPECT_EQ(o.minimum, k < 6 ? std::uint64_t{6} : std::uint64_t{k - 5}) << "cut at " << k;
      check_against_reference(cut, kNoLimit, "cut " + std::to_string(k), false);
    }
  }
}

TEST(Inflate, CorruptedStreamsAgreeWithTheReference) {
  std::vector<Bytes> streams = {stored_stream(Bytes(700, 'r')),
                                fixed_stream({'a', 'b', 'c'}, std::pair{259u, 2u}, Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'})};
  if (have_python())
    for (const auto& c : python_corpus())
      if (c.name == "text-1" || c.name == "png-9" || c.name == "runs-4" || c.name == "strategy-4") {
        streams.push_back(c.compressed);
      }
  std::mt19937 rng(99);
  for (std::size_t si = 0; si < streams.size(); ++si) {
    const Bytes& z = streams[si];
    // Long streams get fewer trials, because every trial runs the bit-by-bit reference as well.
    const int trials = z.size() > 20000 ? 60 : 300;
    for (int t = 0; t < trials; ++t) {
      Bytes bad = z;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        // Mostly early bytes, where the block headers are.
        const std::size_t window = (rng() % 2) ? std::min<std::size_t>(bad.size(), 64) : bad.size();
        // Starts at byte 2, so the zlib header stays valid and damage reaches the blocks or the
        // trailer. Two flips may cancel each other out; that does no harm, as the result is
        // compared with the reference and need not be a fault.
        bad[2 + rng() % (window - 2)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      // About a quarter of the trials also get a small output limit, so that damage and limit can
      // meet in one stream.
      const std::uint64_t limit = (rng() % 4 == 0) ? rng() % 5000 : kNoLimit;
      check_against_reference(bad, limit, "stream " + std::to_string(si) + " trial " + std::to_string(t), t % 10 == 0);
      // A fatal failure inside the helper does not end this test, so without this check the loop
      // would go on and repeat the report.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(InflatePython, EveryLevelInflatesByteIdentically) {
  REQUIRE_PYTHON_CORPUS();
  std::size_t total = 0;
  for (const auto& c : python_corpus()) {
    if (c.refused) continue;
    total += c.raw.size();
    Outcome o = inflate(c.compressed);
    ASSERT_TRUE(o.ok) << c.name << ": " << describe(o);
    EXPECT_FALSE(o.truncated) << c.name;
    EXPECT_TRUE(o.data == c.raw) << c.name;
    // The exact size as the limit verifies the trailer; one byte less stops.
    o = inflate(c.compressed, c.raw.size());
    ASSERT_TRUE(o.ok && !o.truncated) << c.name;
    // For empty data half the size is still the full size and nothing would be truncated. One byte
    // is enough: half of 1 is 0, which gives empty, truncated output.
    if (!c.raw.empty()) {
      o = inflate(c.compressed, c.raw.size() / 2);
      ASSERT_TRUE(o.ok) << c.name;
      EXPECT_TRUE(o.truncated) << c.name;
      EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), c.raw.begin()) && o.data.size() == c.raw.size() / 2)
          << c.name;
    }
    // The checkpointing form gives the same bytes and the reference's count.
    const Outcome counted = inflate_counted(c.compressed, kNoLimit);
    ASSERT_TRUE(counted.ok) << c.name;
    EXPECT_TRUE(counted.data == c.raw) << c.name;
    EXPECT_EQ(counted.checkpoints, ReferenceInflater().run(c.compressed, kNoLimit).checkpoints) << c.name;
  }
  // Guards against passing on a corpus that is unexpectedly small.
  EXPECT_GT(total, 200000u);
}

TEST(InflatePython, PresetDictionaryIsRefused) {
  REQUIRE_PYTHON_CORPUS();
  bool seen = false;
  for (const auto& c : python_corpus()) {
    if (!c.refused) continue;
    seen = true;
    // Confirms that the stream really carries the dictionary flag, so the refusal below comes from
    // that and not from other damage.
    ASSERT_EQ(c.compressed[1] & 0x20, 0x20);
    const Outcome o = inflate(c.compressed);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.kind, Kind::Malformed);
    EXPECT_EQ(o.message, kPrefix + "zlib header is invalid or requests a preset dictionary");
  }
  // Without this the test would pass when the corpus holds no such stream.
  EXPECT_TRUE(seen);
}

TEST(InflatePython, LimitsAgreeWithTheReference) {
  REQUIRE_PYTHON_CORPUS();
  std::mt19937 rng(5);
  for (const auto& c : python_corpus()) {
    if (c.refused || c.raw.size() < 1000) continue;
    for (int i = 0; i < 3; ++i) {
      // The range includes the full size, where the output is complete and the trailer is checked.
      const std::uint64_t limit = rng() % (c.raw.size() + 1);
      check_against_reference(c.compressed, limit, c.name + " limit " + std::to_string(limit), i == 0);
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::compression
