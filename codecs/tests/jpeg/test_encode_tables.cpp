// Quantisation tables and quantisers, Huffman tables (standard, combined and
// optimised) and the marker segment writers of the JPEG encoder.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the table through ZIGZAG_ORDER, so byte k is the entry that stands at position k of a DQT
// segment. The narrowing cast loses nothing as long as entries stay at or below 255; n may not
// exceed the 64 positions.
Bytes zigzag_bytes(const QuantTable& t, std::size_t n) {
  Bytes out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(t[ZIGZAG_ORDER[k]]));
  return out;
}

TEST(JpegEncodeQuant, Quality75Tables) {
  // No quality given means 75, which scales the base tables by 50 percent, rounding halves up: 16
  // becomes 8, and 11 becomes (11 x 50 + 50) / 100 = 6.
  const QuantTableList t = build_quant_tables(std::nullopt, true);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(zigzag_bytes(t[0], 16),
            (Bytes{0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0A, 0x0C, 0x14}));
  EXPECT_EQ(zigzag_bytes(t[1], 16),
            (Bytes{0x09, 0x09, 0x09, 0x0C, 0x0B, 0x0C, 0x18, 0x0D, 0x0D, 0x18, 0x32, 0x21, 0x1C, 0x21, 0x32, 0x32}));
  EXPECT_EQ(build_quant_tables(75, true), t);
  EXPECT_EQ(build_quant_tables(std::nullopt, false).size(), 1u);
}

TEST(JpegEncodeQuant, QualityScalingRule) {
  const QuantTableList q50 = build_quant_tables(50, true);
  EXPECT_EQ(q50[0], LUMINANCE_BASE_TABLE);
  EXPECT_EQ(q50[1], CHROMINANCE_BASE_TABLE);
  EXPECT_EQ(build_quant_tables(0, true), build_quant_tables(1, true));
  EXPECT_EQ(build_quant_tables(200, true), build_quant_tables(100, true));
  // At quality 100 the scale is 0, so every entry would come out as 0; the floor of 1 keeps the
  // divisors usable.
  for (const auto& table : build_quant_tables(100, true)) {
    for (const auto e : table) EXPECT_EQ(e, 1);
  }
  // Quality 1: scale 5000, clamped at 255 (16 x 50 = 800 before the clamp).
  const QuantTableList q1 = build_quant_tables(1, true);
  EXPECT_EQ(q1[0][0], 255);
  // Even the smallest base entry, 10, gives 10 x 50 = 500, so the clamp flattens both tables
  // completely.
  for (const auto& table : q1) {
    for (const auto e : table) EXPECT_EQ(e, 255);
  }
  // Quality 10 (scale 500): 10 x 5 = 50 and 11 x 5 = 55 stay below the clamp.
  EXPECT_EQ(build_quant_tables(10, false)[0][2], 50);
  EXPECT_EQ(build_quant_tables(10, false)[0][1], 55);
  EXPECT_EQ(effective_jpeg_quality(std::nullopt), 75);
  EXPECT_EQ(effective_jpeg_quality(0), 1);
  EXPECT_EQ(effective_jpeg_quality(101), 100);
}

TEST(JpegEncodeQuant, QuantisersDivideExactly) {
  for (std::uint32_t entry = 1; entry <= 255; ++entry) {
    QuantTable t;
    t.fill(static_cast<std::uint16_t>(entry));
    const QuantizerTable q = make_quantizer(t);
    const std::uint32_t d = q.divisor[0];
    ASSERT_EQ(d, 8 * entry);
    // The smallest r with r x d >= 2^32.
    ASSERT_GE(std::uint64_t{q.reciprocal[0]} * d, std::uint64_t{1} << 32);
    // For entry 1, d is 8 and r is 2^29: r x d is exactly 2^32 and (r - 1) x d falls 8 short. The
    // products need 64 bits, since 2^32 itself does not fit in 32.
    ASSERT_LT(std::uint64_t{q.reciprocal[0] - 1} * d, std::uint64_t{1} << 32);
    for (std::int32_t c = -40000; c <= 40000; c += 7) {
      const std::int64_t magnitude = c < 0 ? -std::int64_t{c} : c;
      // Adding half the divisor rounds to nearest, with halves going away from zero because the
      // sign is put back afterwards. With entry 1, c = 5 gives (5 + 4) / 8 = 1, c = -2 gives 0 and
      // c = -9 gives -1.
      const std::int64_t expected = (magnitude + 4 * entry) / (8 * entry);
      ASSERT_EQ(quantize_coefficient(c, d, q.reciprocal[0]), c < 0 ? -expected : expected) << c << " / " << d;
    }
  }
}

TEST(JpegEncodeHuffman, StandardCodeTables) {
  const StandardCodeTables& s = standard_code_tables();
  // Comparing addresses shows that repeated calls hand out the same object instead of building the
  // tables again.
  EXPECT_EQ(&s, &standard_code_tables());
  EXPECT_EQ(s.dc_luminance.code[0], 0u);
  EXPECT_EQ(s.dc_luminance.length[0], 2);
  EXPECT_EQ(s.dc_luminance.code[11], 0x1FEu);
  EXPECT_EQ(s.dc_luminance.length[11], 9);
  EXPECT_EQ(s.ac_luminance.code[0x00], 0xAu);
  EXPECT_EQ(s.ac_luminance.length[0x00], 4);
  EXPECT_EQ(s.ac_luminance.code[0xF0], 0x7F9u);
  EXPECT_EQ(s.ac_luminance.length[0xF0], 11);
  // Length 0 marks a symbol without a code. The standard AC lists stop at size 10 and the DC lists
  // at category 11, so 0x0B, 0xFB and category 12 must have none.
  EXPECT_EQ(s.ac_luminance.length[0x0B], 0);
  EXPECT_EQ(s.ac_luminance.length[0xFB], 0);
  EXPECT_EQ(s.dc_chrominance.length[12], 0);
  // The lists agree with the decoder's copy of Annex K.
  const std::pair<HuffmanSpec, StandardJpegTable> pairs[] = {
      {dc_luminance_spec(), StandardJpegTable::LuminanceDc},
      {dc_chrominance_spec(), StandardJpegTable::ChrominanceDc},
      {ac_luminance_spec(), StandardJpegTable::LuminanceAc},
      {ac_chrominance_spec(), StandardJpegTable::ChrominanceAc}};
  for (const auto& [ours, which] : pairs) {
    const JpegHuffmanSpec theirs = standard_jpeg_huffman_spec(which);
    EXPECT_TRUE(std::equal(ours.bits.begin(), ours.bits.end(), theirs.counts.begin()));
    // The comparison of values runs only to the end of our list, so a list that was cut short
    // would pass it. Tying the size to the sum of the length counts closes that gap.
    ASSERT_EQ(ours.huffval.size(), std::accumulate(ours.bits.begin(), ours.bits.end(), 0u));
    EXPECT_TRUE(std::equal(ours.huffval.begin(), ours.huffval.end(), theirs.values.begin()));
  }
}

TEST(JpegEncodeHuffman, FastAcTablesFollowTheCodeTables) {
  const StandardCodeTables& s = standard_code_tables();
  // An entry holds the Huffman code followed by the value bits from bit 8 up, and their total
  // length in the low byte. Run 0, size 1 has code 00; value bit 1 makes 001, and 3 bits in all.
  EXPECT_EQ(s.fast_ac_luminance.at(0, 1), (0b001u << 8) | 3);
  EXPECT_EQ(s.fast_ac_luminance.at(0, -1), (0b000u << 8) | 3);
  // A zero coefficient has no symbol of its own, it only lengthens the run, so its entry is 0.
  // Real entries can't be 0, even when all their code bits are, because the length byte is set.
  EXPECT_EQ(s.fast_ac_luminance.at(3, 0), 0u);
  for (const auto& [fast, ac] : {std::pair{&s.fast_ac_luminance, &s.ac_luminance},
                                 std::pair{&s.fast_ac_chrominance, &s.ac_chrominance}}) {
    for (unsigned run = 0; run < 16; ++run) {
      for (int v = -127; v <= 127; ++v) {
        if (v == 0) continue;
        const unsigned size = bit_length(static_cast<std::uint32_t>(std::abs(v)));
        const unsigned symbol = run << 4 | size;
        // Negative values are sent as the low bits of v - 1: for v = -3, size is 2 and -4 leaves
        // 00, while v = 3 gives 11.
        const std::uint32_t bits = static_cast<std::uint32_t>(v > 0 ? v : v - 1) & ((1u << size) - 1);
        const std::uint32_t entry = fast->at(run, v);
        ASSERT_NE(entry, 0u);
        // The longest code has 16 bits and values up to 127 add 7, so 23 bits fit in the 24 above
        // the length byte.
        ASSERT_LE(entry & 0xFF, 23u);
        ASSERT_EQ(entry & 0xFF, ac->length[symbol] + size);
        ASSERT_EQ(entry >> 8, (ac->code[symbol] << size) | bits);
      }
    }
  }
}

TEST(JpegEncodeHuffman, ZigzagHelpers) {
  const auto all = zigzag_positions(1, 63);
  ASSERT_EQ(all.size(), 63u);
  EXPECT_EQ(all[0], 1);
  EXPECT_EQ(all[1], 8);
  EXPECT_EQ(all[62], 63);
  // An end just one before the start is an accepted empty range; the next two calls show that
  // position 64 and an end further back are refused.
  EXPECT_TRUE(zigzag_positions(1, 0).empty());
  EXPECT_THROW(zigzag_positions(0, 64), InvariantFailure);
  EXPECT_THROW(zigzag_positions(3, 1), InvariantFailure);

  std::vector<std::int16_t> tables[6];
  std::array<CoefficientRef, 6> refs;
  for (std::size_t i = 0; i < 6; ++i) {
    tables[i].assign(256, 0);
    // Each table has a single nonzero value, at its own index, so a mixed-up table or index shows
    // as a wrong number or as 0.
    tables[i][10 * i] = static_cast<std::int16_t>(-1000 * static_cast<int>(i) - 1);
    refs[i] = {tables[i].data(), 10 * i};
  }
  EXPECT_EQ(gather_six_coefficients(refs), (std::array<std::int32_t, 6>{-1, -1001, -2001, -3001, -4001, -5001}));
  // A reference carries a bare pointer without a size, so only the index itself can be checked.
  refs[3].index = 256;
  EXPECT_THROW(gather_six_coefficients(refs), InvariantFailure);
}

// Kraft sum of a table's code lengths (1 when complete), and whether some
// code consists of 1-bits only.
std::pair<double, bool> kraft(const OptimizedHuffmanTable& t) {
  double sum = 0;
  bool all_ones = false;
  for (std::size_t s = 0; s < 256; ++s) {
    const unsigned len = t.table.length[s];
    if (len == 0) continue;
    // Powers of two this size add up exactly in a double, so callers can compare the sum with 1.0
    // without a tolerance.
    sum += std::ldexp(1.0, -static_cast<int>(len));
    if (t.table.code[s] == (1u << len) - 1) all_ones = true;
  }
  return {sum, all_ones};
}

TEST(JpegEncodeHuffman, OptimisedTableEdgeCases) {
  std::array<std::uint64_t, 256> counts{};
  OptimizedHuffmanTable empty = build_optimized_huffman_table(counts);
  EXPECT_TRUE(empty.huffval.empty());
  EXPECT_EQ(empty.bits, (std::array<std::uint8_t, 16>{}));

  // A lone symbol still needs one bit. It gets code 0, and code 1 stays free because it would be
  // all ones.
  counts[42] = 9;
  OptimizedHuffmanTable one = build_optimized_huffman_table(counts);
  EXPECT_EQ(one.huffval, (Bytes{42}));
  EXPECT_EQ(one.bits[0], 1);
  EXPECT_EQ(one.table.code[42], 0u);
  EXPECT_EQ(one.table.length[42], 1);

  counts = {};
  // On equal counts the lower symbol comes first. The second gets 10 rather than 1, which leaves
  // the all-ones code 11 unused.
  counts[0] = 5;
  counts[1] = 5;
  OptimizedHuffmanTable tie = build_optimized_huffman_table(counts);
  EXPECT_EQ(tie.huffval, (Bytes{0, 1}));
  EXPECT_EQ(tie.bits[0], 1);
  EXPECT_EQ(tie.bits[1], 1);
  EXPECT_EQ(tie.table.code[0], 0u);
  EXPECT_EQ(tie.table.length[0], 1);
  EXPECT_EQ(tie.table.code[1], 0b10u);
  EXPECT_EQ(tie.table.length[1], 2);
}

TEST(JpegEncodeHuffman, OptimisedTableLimitsCodesTo16Bits) {
  std::array<std::uint64_t, 256> counts{};
  // Each count exceeds the sum of all smaller ones, so merging builds a chain with one symbol per
  // level, deeper than the 16 bits a JPEG code may have.
  for (std::size_t i = 0; i < 20; ++i) counts[i] = std::uint64_t{1} << i;
  const OptimizedHuffmanTable t = build_optimized_huffman_table(counts);
  // HUFFVAL keeps the order of the unlimited sizes: the most frequent first.
  Bytes expected;
  for (int i = 19; i >= 0; --i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(t.huffval, expected);
  unsigned longest = 0;
  for (std::size_t i = 0; i < 20; ++i) longest = std::max<unsigned>(longest, t.table.length[i]);
  EXPECT_EQ(longest, 16u);
  const auto [sum, all_ones] = kraft(t);
  EXPECT_LT(sum, 1.0);
  EXPECT_FALSE(all_ones);
}

TEST(JpegEncodeHuffman, OptimisedTablesAreValidPrefixCodes) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint64_t, 256> counts{};
    const int symbols = 1 + static_cast<int>(rng() % 256);
    // This is only an upper bound on the symbols in use: the same index may be drawn twice, and
    // the later count replaces the earlier one.
    for (int i = 0; i < symbols; ++i) {
      const int shift = static_cast<int>(rng() % 40);
      // Every third round spreads the counts over many powers of two to force long codes. The
      // largest, 1000 x 2^39, still fits in 64 bits.
      counts[rng() % 256] = (rng() % 1000 + 1) << (round % 3 == 0 ? shift : 0);
    }
    if (round == 7) counts.fill(4'000'000'000ull);  // merged frequencies pass the participation limit
    const OptimizedHuffmanTable t = build_optimized_huffman_table(counts);
    std::size_t used = 0;
    for (std::size_t s = 0; s < 256; ++s) {
      if (counts[s] != 0) {
        ASSERT_GT(t.table.length[s], 0) << "symbol " << s << " has no code";
        ASSERT_LE(t.table.length[s], 16);
        ++used;
      }
    }
    // Any extra entry in HUFFVAL, such as a placeholder for the reserved code, would make the size
    // differ from the symbols counted.
    ASSERT_EQ(t.huffval.size(), used);
    const auto [sum, all_ones] = kraft(t);
    ASSERT_LE(sum, 1.0);
    ASSERT_FALSE(all_ones);
  }
}

TEST(JpegEncodeMarker, FixedSegments) {
  mavrel::support::FileBytes out;
  write_soi(out);
  write_jfif_app0(out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                        0x00, 0x01, 0x00, 0x00}));
  out.clear();
  write_adobe_app14(out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00}));
  out.clear();
  write_dri(out, 0x1234);
  EXPECT_EQ(out, (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x12, 0x34}));
}

TEST(JpegEncodeMarker, ExifSegment) {
  mavrel::support::FileBytes out;
  ASSERT_TRUE(write_exif_app1(out, {}).has_value());
  EXPECT_EQ(out, (Bytes{0xFF, 0xE1, 0x00, 0x02}));
  out.clear();
  // The length field counts its own two bytes, so 65533 is the largest payload: 65533 + 2 =
  // 0xFFFF. The marker adds two more bytes, 65537 in total.
  const Bytes largest(65533, 0xAB);
  ASSERT_TRUE(write_exif_app1(out, largest).has_value());
  EXPECT_EQ(out.size(), 65537u);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xFF);
  // The earlier contents show that a refused payload leaves the output untouched, without a
  // half-written marker.
  out.assign({1, 2, 3});
  auto r = write_exif_app1(out, Bytes(65534, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Parameter(\"JPEG EXIF payload is too large\")");
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(JpegEncodeMarker, TableAndFrameSegments) {
  mavrel::support::FileBytes out;
  write_dqt(out, 1, LUMINANCE_BASE_TABLE);
  // Marker 2, length 2, table id 1 and 64 entries make 69 bytes; the length field leaves out the
  // marker and reads 67 = 0x43. The entries follow in zigzag order.
  ASSERT_EQ(out.size(), 69u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 13),
            (Bytes{0xFF, 0xDB, 0x00, 0x43, 0x01, 16, 11, 12, 14, 12, 10, 16, 14}));

  out.clear();
  const FrameComponentSpec frame[] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  // The arguments give width before height, but the segment stores the height first: 00 F0, then
  // 01 40. Sampling factors share a byte, 2 x 2 becoming 0x22.
  write_sof(out, SOF2_PROGRESSIVE, 0x0140, 0x00F0, frame);
  EXPECT_EQ(out, (Bytes{0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
                        0x01, 0x03, 0x11, 0x01}));
  EXPECT_THROW(write_sof(out, SOF0_BASELINE, 65536, 1, frame), InvariantFailure);

  out.clear();
  const HuffmanSpec dc = dc_chrominance_spec();
  write_dht(out, 0, 1, dc.bits, dc.huffval);
  // The last term is the 12 DC categories. The length field reads 31, the sum without the marker,
  // and the byte 0x01 packs class 0 above table id 1.
  ASSERT_EQ(out.size(), 2u + 2 + 1 + 16 + 12);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0xFF, 0xC4, 0x00, 31, 0x01}));

  out.clear();
  const ScanComponentSpec scan[] = {{1, 0, 0}, {2, 1, 1}};
  // The band 1 to 5 takes a byte each, while the last two arguments share one: 0 in the high half
  // and 2 in the low half give 0x02.
  write_sos(out, scan, 1, 5, 0, 2);
  EXPECT_EQ(out, (Bytes{0xFF, 0xDA, 0x00, 0x0A, 0x02, 0x01, 0x00, 0x02, 0x11, 0x01, 0x05, 0x02}));
}

TEST(JpegEncodeMarker, ComponentSpecsFromRecords) {
  std::vector<JpegComponentBlocks> records(2);
  records[0].component_id = 1;
  records[0].h_sampling = 2;
  records[0].v_sampling = 1;
  records[1].component_id = 2;
  // Table 1 differs from the first record's selectors as the other fields do, so the checks below
  // also show that the specs keep the order of the records.
  records[1].quant_table = records[1].dc_table = records[1].ac_table = 1;
  const auto frame = frame_component_specs(records);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame[0].h_sampling, 2);
  EXPECT_EQ(frame[0].v_sampling, 1);
  EXPECT_EQ(frame[1].quant_table, 1);
  const auto scan = scan_component_specs(records);
  EXPECT_EQ(scan[1].component_id, 2);
  EXPECT_EQ(scan[1].dc_table, 1);
  EXPECT_EQ(scan[1].ac_table, 1);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
