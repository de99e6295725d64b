// The fast block decoder against the plain one: on coded random blocks and on
// random bytes, with the standard tables, random complete tables (long codes,
// every run/size), and damaged tables (codes without symbols, invalid
// symbols), both must store the same coefficients, return the same result,
// move the predictor alike and leave the same bits behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "codecs/jpeg/decode/block.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;

struct TableDef {
  std::array<std::uint8_t, 16> counts{};
  Bytes values;
};

TableDef standard_def(StandardJpegTable which) {
  const JpegHuffmanSpec standard = standard_jpeg_huffman_spec(which);
  TableDef d;
  d.counts = standard.counts;
  d.values.assign(standard.values.begin(), standard.values.end());
  return d;
}

// Random code lengths filling the code space (or nearly), over `symbols`
// shuffled; `missing` drops that many values from the end (codes without a
// symbol).
TableDef random_def(std::mt19937& rng, Bytes symbols, std::size_t missing) {
  std::shuffle(symbols.begin(), symbols.end(), rng);
  TableDef d;
  // Kraft sum in units of 2^-16; lengths drawn short-biased, one per symbol.
  std::uint32_t room = 1u << 16;
  std::vector<std::uint32_t> lengths;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::uint32_t len = 2 + rng() % 6 + (rng() % 4 == 0 ? rng() % 9 : 0);
    len = std::min<std::uint32_t>(len, 16);
    while (len < 16 && (1u << (16 - len)) > room) ++len;
    if ((1u << (16 - len)) > room) break;
    room -= 1u << (16 - len);
    lengths.push_back(len);
  }
  // Codes of length 16 may not be all ones only when the space is full; the
  // table builder refuses what does not fit, which is a case as good as any.
  std::vector<std::size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  for (std::size_t i : order) {
    ++d.counts[lengths[i] - 1];
    d.values.push_back(symbols[i]);
  }
  for (std::size_t i = 0; i < missing && !d.values.empty(); ++i) d.values.pop_back();
  return d;
}

Bytes dc_symbols(bool with_invalid) {
  Bytes s;
  for (int c = 0; c <= 11; ++c) s.push_back(static_cast<std::uint8_t>(c));
  if (with_invalid) s.insert(s.end(), {12, 15, 16, 200});
  return s;
}

Bytes ac_symbols(bool with_invalid) {
  Bytes s = {0x00, 0xF0};
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size) s.push_back(static_cast<std::uint8_t>(run << 4 | size));
  }
  if (with_invalid) s.insert(s.end(), {0x10, 0x30, 0xE0, 0x0B, 0x0F, 0x5E});
  return s;
}

// Coded blocks of random coefficients over the table's own codes (valid data
// where the table allows it), with random 0xFF-rich filler afterwards.
Bytes coded_stream(std::mt19937& rng, const TableDef& dc, const TableDef& ac) {
  const CodeTable dcc = code_table(dc.counts, dc.values);
  const CodeTable acc = code_table(ac.counts, ac.values);
  EntropyWriter w;
  for (int block = 0; block < 12; ++block) {
    const std::uint8_t cat = dc.values[rng() % dc.values.size()];
    w.symbol(dcc, cat);
    if (cat > 0 && cat < 16) w.put(rng() & ((1u << cat) - 1), cat);
    int k = 1;
    while (k < 64) {
      const std::uint8_t sym = ac.values[rng() % ac.values.size()];
      w.symbol(acc, sym);
      if (sym == 0) break;
      const int size = sym & 15;
      k += (sym >> 4) + 1;
      if (size != 0) w.put(rng() & ((1u << size) - 1), static_cast<unsigned>(size));
    }
  }
  Bytes data = w.finish();
  for (int i = 0; i < 4; ++i) data.push_back(rng() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(rng()));
  return data;
}

Bytes random_stream(std::mt19937& rng) {
  Bytes data(1 + rng() % 200);
  for (auto& b : data) {
    const unsigned pick = rng() % 12;
    b = pick < 2 ? 0xFF : pick == 2 ? 0x00 : pick == 3 ? static_cast<std::uint8_t>(0xD0 + rng() % 8)
                                                       : static_cast<std::uint8_t>(rng());
  }
  return data;
}

TEST(JpegBlockDecoder, FastFormMatchesThePlainForm) {
  std::mt19937 rng(2112);
  int blocks_compared = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    TableDef dc_def, ac_def;
    const int pick = trial % 4;
    if (pick == 0) {
      dc_def = standard_def(rng() % 2 == 0 ? StandardJpegTable::LuminanceDc : StandardJpegTable::ChrominanceDc);
      ac_def = standard_def(rng() % 2 == 0 ? StandardJpegTable::LuminanceAc : StandardJpegTable::ChrominanceAc);
    } else {
      const bool damaged = pick == 3;
      dc_def = random_def(rng, dc_symbols(damaged), damaged ? rng() % 3 : 0);
      ac_def = random_def(rng, ac_symbols(damaged), damaged ? rng() % 3 : 0);
    }
    const JpegHuffmanTable dc = build_jpeg_huffman_table(dc_def.counts, dc_def.values);
    const JpegHuffmanTable ac = build_jpeg_huffman_table(ac_def.counts, ac_def.values);
    const JpegBlockLookup dc_lookup = build_jpeg_block_lookup(dc, false);
    const JpegBlockLookup ac_lookup = build_jpeg_block_lookup(ac, true);

    const bool coded = trial % 3 != 2 && !dc_def.values.empty() && !ac_def.values.empty();
    const Bytes data = coded ? coded_stream(rng, dc_def, ac_def) : random_stream(rng);
    const std::size_t start = coded ? 0 : rng() % data.size();
    const std::size_t end = coded && rng() % 4 != 0 ? data.size() : start + rng() % (data.size() - start + 1);

    std::array<std::int32_t, 64> q{};
    for (auto& v : q) v = rng() % 8 == 0 ? static_cast<std::int32_t>(rng() % 65536) : 1 + static_cast<int>(rng() % 64);
    std::int32_t pred_fast = rng() % 16 == 0 ? std::numeric_limits<std::int32_t>::max() - 5
                                             : static_cast<std::int32_t>(rng() % 4096) - 2048;
    std::int32_t pred_plain = pred_fast;

    JpegBitReader fast(data, start, end);
    JpegBitReader plain(data, start, end);
    for (int block = 0; block < 40; ++block) {
      alignas(16) std::int32_t cf[64] = {};
      alignas(16) std::int32_t cp[64] = {};
      const int rf = decode_jpeg_block(fast, dc, ac, dc_lookup, ac_lookup, pred_fast, q.data(), cf);
      const int rp = decode_jpeg_block_plain(plain, dc, ac, pred_plain, q.data(), cp);
      ASSERT_EQ(rf, rp) << "trial " << trial << " block " << block;
      if (rp < 0) break;
      ++blocks_compared;
      ASSERT_EQ(pred_fast, pred_plain) << "trial " << trial << " block " << block;
      ASSERT_TRUE(std::equal(cf, cf + 64, cp)) << "trial " << trial << " block " << block;
      ASSERT_EQ(fast.exhausted, plain.exhausted) << "trial " << trial << " block " << block;
      if (plain.exhausted != 0) break;
    }
    // The same bits follow.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(fast.read_bits(13), plain.read_bits(13)) << "trial " << trial;
    ASSERT_EQ(fast.exhausted, plain.exhausted) << "trial " << trial;
  }
  EXPECT_GT(blocks_compared, 10000);
}

// Every entry of the lookup is built from what decode_jpeg_symbol finds when
// its bits come next: on standard, random and damaged tables, each entry
// holds that symbol and length (with the value bits where they fit), and
// the entries it leaves empty are those where the symbol decoder reports a
// status or reads past the lookup's bits.
TEST(JpegBlockDecoder, LookupHoldsWhatTheSymbolDecoderFinds) {
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  std::mt19937 rng(77);
  for (int trial = 0; trial < 400; ++trial) {
    const bool ac = trial % 2 == 1;
    TableDef def;
    if (trial < 4) {
      def = standard_def(trial / 2 == 0 ? (ac ? StandardJpegTable::LuminanceAc : StandardJpegTable::LuminanceDc)
                                        : (ac ? StandardJpegTable::ChrominanceAc : StandardJpegTable::ChrominanceDc));
    } else {
      const bool damaged = trial % 3 == 0;
      def = random_def(rng, ac ? ac_symbols(damaged) : dc_symbols(damaged), damaged ? rng() % 3 : 0);
    }
    const JpegHuffmanTable table = build_jpeg_huffman_table(def.counts, def.values);
    const JpegBlockLookup lookup = build_jpeg_block_lookup(table, ac);
    for (std::uint32_t i = 0; i < (1u << N); ++i) {
      JpegBitReader reader(std::span<const std::uint8_t>{}, 0, 0);
      reader.count = 56;
      reader.bits = std::uint64_t{i} << (56 - N);
      const int symbol = decode_jpeg_symbol(table, reader);
      const std::uint32_t length = 56 - reader.count;
      const std::uint32_t e = lookup.entries[i];
      const std::uint32_t kind = e & JpegBlockLookup::KIND;
      if (symbol < 0 || length > N) {
        ASSERT_EQ(e, 0u) << "trial " << trial << " entry " << i;
        continue;
      }
      const std::uint32_t size = ac ? static_cast<std::uint32_t>(symbol) & 15 : static_cast<std::uint32_t>(symbol);
      const std::uint32_t run = ac ? static_cast<std::uint32_t>(symbol) >> 4 : 0;
      if (kind == 0) {
        // Left to the plain way: the faults (invalid categories and runs).
        ASSERT_TRUE(ac ? size == 0 && symbol != 0 && run != 15 : size >= 16) << "trial " << trial << " entry " << i;
        continue;
      }
      ASSERT_EQ((e >> 5) & 31, length) << "trial " << trial << " entry " << i;
      ASSERT_EQ((e >> 10) & 15, run) << "trial " << trial << " entry " << i;
      if (kind == JpegBlockLookup::CODE) {
        ASSERT_EQ(e >> 16, size) << "trial " << trial << " entry " << i;
        ASSERT_EQ(e & 31, length);
      } else if (kind == JpegBlockLookup::END) {
        ASSERT_TRUE(ac && symbol == 0) << "trial " << trial << " entry " << i;
      } else {
        ASSERT_EQ(e & 31, length + size) << "trial " << trial << " entry " << i;
        const std::uint32_t bits = size == 0 ? 0 : (i >> (N - length - size)) & ((1u << size) - 1);
        ASSERT_EQ(static_cast<std::int32_t>(e) >> 16, jpeg_extend(bits, size)) << "trial " << trial << " entry " << i;
      }
    }
  }
}

TEST(JpegBlockDecoder, LookupResolvesShortSymbolsWithTheirValues) {
  // Standard luminance AC: 0x01 is code 00 (2 bits); value bit 1 → +1.
  // End of block is 1010 (4 bits); 0xF0 is 11111111001 (11 bits).
  const JpegHuffmanTable& ac = *standard_jpeg_huffman_table(StandardJpegTable::LuminanceAc);
  const JpegBlockLookup lookup = build_jpeg_block_lookup(ac, true);
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  const std::uint32_t one = lookup.entries[0b001u << (N - 3)];
  EXPECT_EQ(one & JpegBlockLookup::KIND, JpegBlockLookup::VALUE);
  EXPECT_EQ(one & 31, 3u);
  EXPECT_EQ(static_cast<std::int32_t>(one) >> 16, 1);
  const std::uint32_t minus = lookup.entries[0b000u << (N - 3)];
  EXPECT_EQ(static_cast<std::int32_t>(minus) >> 16, -1);
  const std::uint32_t end = lookup.entries[0b1010u << (N - 4)];
  EXPECT_EQ(end & JpegBlockLookup::KIND, JpegBlockLookup::END);
  EXPECT_EQ(end & 31, 4u);
  const std::uint32_t zrl = lookup.entries[0b11111111001u << (N - 11)];
  EXPECT_EQ(zrl & JpegBlockLookup::KIND, JpegBlockLookup::VALUE);
  EXPECT_EQ((zrl >> 10) & 15, 15u);
  EXPECT_EQ(static_cast<std::int32_t>(zrl) >> 16, 0);
  // 16-bit codes are left to the plain way.
  EXPECT_EQ(lookup.entries[(1u << N) - 1], 0u);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
