// Tests of JPEG entropy decoding: restart segments, the bit reader (against a
// plain reference that removes stuffing first) and Huffman symbol decoding.
#include <gtest/gtest.h>

#include <random>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;
using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Segments are half-open ranges of offsets into data, each ending on the first 0xFF of the marker
// that closes it. In restart_then_eoi the stuffed FF 00 stays inside {0, 4}, the restart takes
// bytes 4 and 5, and {6, 7} ends at the EOI. eoi is the offset of that 0xFF, or 0 when none is
// met.
TEST(JpegRestartSegments, Splits) {
  struct Case {
    const char* name;
    Bytes data;
    std::uint64_t start;
    std::uint64_t end;
    Segments segments;
    std::uint64_t eoi;
  };
  // Two restarts in a row keep an empty segment {3, 3} between them, while a restart that ends the
  // range opens no segment after it. A marker other than restart or EOI discards even the segments
  // already found. Fill before a restart is cut off the segment, but a run of 0xFF that reaches
  // the end stays in it.
  const Case cases[] = {
      {"eoi_only", {0xFF, 0xD9}, 0, 0, {{0, 0}}, 0},
      {"eoi_only_later", {0x00, 0xFF, 0xD9}, 1, 1, {{1, 1}}, 1},
      {"restart_then_eoi", {0xAA, 0xFF, 0x00, 0xBB, 0xFF, 0xD0, 0xCC, 0xFF, 0xD9}, 0, 9, {{0, 4}, {6, 7}}, 7},
      {"no_marker", {0x01, 0x02, 0xFF, 0x00, 0x03}, 0, 5, {{0, 5}}, 0},
      {"other_marker", {0x01, 0xFF, 0xD0, 0x02, 0xFF, 0xC4, 0x03}, 0, 7, {}, 0},
      {"adjacent_restarts", {0xAA, 0xFF, 0xD0, 0xFF, 0xD1, 0xBB}, 0, 6, {{0, 1}, {3, 3}, {5, 6}}, 0},
      {"restart_numbers_unchecked", {0xAA, 0xFF, 0xD5, 0xBB, 0xFF, 0xD2, 0xCC}, 0, 7, {{0, 1}, {3, 4}, {6, 7}}, 0},
      {"fill_before_restart", {0xAA, 0xFF, 0xFF, 0xD0, 0xBB}, 0, 5, {{0, 1}, {4, 5}}, 0},
      {"trailing_fill", {0xAA, 0xFF, 0xFF}, 0, 3, {{0, 3}}, 0},
      {"restart_at_end", {0xAA, 0xFF, 0xD0}, 0, 3, {{0, 1}}, 0},
      {"empty_range", {0xAA, 0xBB}, 1, 1, {}, 0},
      {"marker_beyond_range", {0xAA, 0xFF, 0xC4}, 0, 1, {{0, 1}}, 0},
  };
  for (const Case& c : cases) {
    const RestartSegments r = find_jpeg_restart_segments(c.data, c.start, c.end);
    EXPECT_EQ(r.segments, c.segments) << c.name;
    EXPECT_EQ(r.eoi, c.eoi) << c.name;
  }
}

// The reference: the data bytes of a segment with stuffing and fill removed,
// up to its end or to the first marker.
Bytes destuff(const Bytes& data, std::size_t start, std::size_t end) {
  Bytes out;
  std::size_t i = start;
  while (i < end) {
    if (data[i] != 0xFF) {
      out.push_back(data[i++]);
      continue;
    }
    // Skips the whole run of 0xFF, so FF FF 00 gives one data byte 0xFF, just as FF 00 does.
    std::size_t j = i + 1;
    while (j < end && data[j] == 0xFF) ++j;
    if (j >= end || data[j] != 0x00) break;
    out.push_back(0xFF);
    i = j + 1;
  }
  return out;
}

TEST(JpegBitReader, MatchesTheReferenceOnRandomStreams) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 300; ++trial) {
    Bytes data(1 + rng() % 60);
    // Uniform bytes would seldom be 0xFF, so about three in ten are forced to it, and one in ten
    // each to 0x00 and to a restart code. Stuffing, fill runs and markers then turn up often even
    // in streams of at most 60 bytes.
    for (auto& b : data) {
      const unsigned pick = rng() % 10;
      b = pick < 3    ? 0xFF
          : pick == 3 ? 0x00
          : pick == 4 ? static_cast<std::uint8_t>(0xD0 + rng() % 8)
                      : static_cast<std::uint8_t>(rng());
    }
    const std::size_t start = rng() % data.size();
    const std::size_t end = start + rng() % (data.size() - start + 1);
    const Bytes bytes = destuff(data, start, end);
    const std::uint64_t available = bytes.size() * 8;

    JpegBitReader reader(data, start, end);
    std::uint64_t consumed = 0;
    bool exhausted = false;
    // Forty reads take 40 to 640 bits while a stream holds at most 480, so reads can run well past
    // the end.
    for (int read = 0; read < 40; ++read) {
      const std::uint32_t n = 1 + rng() % 16;
      if (rng() % 4 == 0) reader.refill(0);  // extra refills never change what is read
      const std::uint32_t got = reader.read_bits(n);
      std::uint32_t want = 0;
      // Builds the expected value most significant bit first. Past the last data bit the reader
      // must supply zeros: a 4-bit read with a single 1 bit left gives 1000.
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t bit = consumed + i;
        const std::uint32_t b = bit < available ? (bytes[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
        want = (want << 1) | b;
      }
      consumed += n;
      // Reading exactly up to the last bit does not exhaust the reader. A read that needs at least
      // one bit more does, and the flag then stays set.
      exhausted = exhausted || consumed > available;
      ASSERT_EQ(got, want) << "trial " << trial << " read " << read;
      ASSERT_EQ(reader.exhausted != 0, exhausted) << "trial " << trial << " read " << read;
      ASSERT_LE(reader.count, 56u);
    }
  }
}

TEST(JpegBitReader, StuffingFillAndMarkers) {
  {
    const Bytes data = {0xFF, 0xFF, 0x00};  // fill byte, then a stuffed 0xFF
    JpegBitReader r(data, 0, 3);
    EXPECT_EQ(r.read_bits(8), 0xFFu);
    EXPECT_EQ(r.exhausted, 0);
    EXPECT_EQ(r.read_bits(8), 0u);
    EXPECT_EQ(r.exhausted, 1);
  }
  {
    const Bytes data = {0x12, 0xFF};  // a segment ending with 0xFF
    JpegBitReader r(data, 0, 2);
    EXPECT_EQ(r.read_bits(8), 0x12u);
    EXPECT_EQ(r.read_bits(4), 0u);
    EXPECT_EQ(r.exhausted, 1);
  }
  {
    const Bytes data = {0x12, 0xFF, 0xD0, 0x34};
    JpegBitReader r(data, 0, 4);
    r.refill(0);
    EXPECT_EQ(r.count, 8u);
    EXPECT_EQ(r.position, 2u);  // left on the marker code byte
    EXPECT_EQ(r.exhausted, 0);  // asking for no bits never exhausts
    EXPECT_EQ(r.read_bits(8), 0x12u);
    // Neither the marker code nor the byte after it is read as data.
    EXPECT_EQ(r.read_bits(1), 0u);
    EXPECT_EQ(r.exhausted, 1);
    EXPECT_EQ(r.count, 48u);  // padded to 49, one taken
    EXPECT_EQ(r.read_bits(16), 0u);
  }
  {
    // Twenty bytes are more than the buffer takes in one go. A refill adds whole bytes and has to
    // end with 49 to 56 bits.
    const Bytes data(20, 0x5A);
    JpegBitReader r(data, 0, 20);
    r.refill(0);
    EXPECT_GT(r.count, 48u);
    EXPECT_LE(r.count, 56u);
  }
}

TEST(JpegBitReader, Extend) {
  EXPECT_EQ(jpeg_extend(0, 0), 0);
  EXPECT_EQ(jpeg_extend(0, 1), -1);
  EXPECT_EQ(jpeg_extend(1, 1), 1);
  // When the top one of the n bits is clear, the value is negative and comes out as value - (2^n -
  // 1), here 3 - 7 = -4. When it is set, as in 100 below, the value stands as it is.
  EXPECT_EQ(jpeg_extend(0b011, 3), -4);
  EXPECT_EQ(jpeg_extend(0b100, 3), 4);
  EXPECT_EQ(jpeg_extend(0, 15), -32767);
  EXPECT_EQ(jpeg_extend(0x7FFF, 15), 32767);
}

TEST(JpegHuffman, DecodesTheStandardTablesLikeTheyEncode) {
  std::mt19937 rng(7);
  for (int which = 0; which < 4; ++which) {
    const auto table_id = static_cast<StandardJpegTable>(which);
    const CodeTable codes = standard_code_table(table_id);
    const JpegHuffmanTable& table = *standard_jpeg_huffman_table(table_id);
    std::vector<int> symbols;
    for (int sym = 0; sym < 256; ++sym) {
      if (codes.length[static_cast<std::size_t>(sym)] != 0) symbols.push_back(sym);
    }
    std::vector<int> stream;
    EntropyWriter w;
    for (int i = 0; i < 2000; ++i) {
      // Symbols are drawn evenly, not by how often an image would use them, so long codes get
      // decoded as well.
      stream.push_back(symbols[rng() % symbols.size()]);
      w.symbol(codes, stream.back());
    }
    const Bytes data = w.finish();
    JpegBitReader reader(data, 0, data.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
      ASSERT_EQ(decode_jpeg_symbol(table, reader), stream[i]) << "table " << which << " symbol " << i;
    }
    EXPECT_EQ(reader.exhausted, 0);
  }
}

TEST(JpegHuffman, BitByBitNearTheEnd) {
  // Fewer than 10 bits left: symbols are decoded bit by bit.
  const CodeTable codes = standard_code_table(StandardJpegTable::LuminanceDc);
  EntropyWriter w;
  w.symbol(codes, 5);  // 3 bits
  w.symbol(codes, 0);  // 2 bits
  const Bytes data = w.finish();
  // The 5 code bits are padded to one byte. A longer stream could let the reader hold 10 bits or
  // more, and the bit by bit path would not be tested.
  ASSERT_EQ(data.size(), 1u);
  JpegBitReader reader(data, 0, 1);
  const JpegHuffmanTable& table = *standard_jpeg_huffman_table(StandardJpegTable::LuminanceDc);
  EXPECT_EQ(decode_jpeg_symbol(table, reader), 5);
  EXPECT_EQ(decode_jpeg_symbol(table, reader), 0);
  EXPECT_EQ(reader.exhausted, 0);
}

TEST(JpegHuffman, Failures) {
  const Bytes ones(4, 0xFF);
  const Bytes stuffed_ones = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  {
    // No codes at all.
    const std::array<std::uint8_t, 16> counts{};
    const JpegHuffmanTable empty = build_jpeg_huffman_table(counts, Bytes{});
    // The range is empty, so there are no bits to read either: the empty table has to be reported
    // ahead of the missing bits.
    JpegBitReader r(ones, 0, 0);
    auto s = decode_jpeg_huffman(empty, r, 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), CodecFault::Kind::Malformed);
    EXPECT_EQ(s.error().message(), "invalid empty JPEG Huffman table");
    JpegBitReader r2(ones, 0, 0);
    EXPECT_EQ(decode_jpeg_symbol(empty, r2), JPEG_HUFFMAN_EMPTY_TABLE);
  }
  {
    // Sixteen 1-bits match no code of a table whose codes are shorter: symbol 0.
    const std::array<std::uint8_t, 16> counts = {0, 2};  // codes 00 and 01
    // counts[i] is the number of codes of i + 1 bits, so {0, 2} means two 2-bit codes, given to
    // symbols 4 and 5 in that order.
    const JpegHuffmanTable t = build_jpeg_huffman_table(counts, Bytes{4, 5});
    JpegBitReader r(stuffed_ones, 0, stuffed_ones.size());
    EXPECT_EQ(decode_jpeg_symbol(t, r), 0);
    // The three stuffed bytes hold 24 bits. A failed match uses up 17 of them, one more than the
    // longest code length of 16, which leaves 7.
    EXPECT_EQ(r.count, 24u - 17u);
    JpegBitReader r2(stuffed_ones, 0, stuffed_ones.size());
    auto s = decode_jpeg_huffman(t, r2, 11);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, 0);
  }
  {
    // Four codes but two symbols: the last codes have none.
    const std::array<std::uint8_t, 16> counts = {0, 4};
    // The 2-bit codes are 00, 01, 10 and 11, and the stream starts with 11. Its index 3 lies past
    // the two symbols, which is a fault, unlike the unmatched bits above that decode to 0.
    const JpegHuffmanTable t = build_jpeg_huffman_table(counts, Bytes{4, 5});
    JpegBitReader r(stuffed_ones, 0, stuffed_ones.size());
    auto s = decode_jpeg_huffman(t, r, 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "JPEG Huffman code references a missing symbol");
  }
  EXPECT_EQ(jpeg_huffman_fault(JPEG_HUFFMAN_TRUNCATED).message(), "truncated JPEG Huffman code");
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
