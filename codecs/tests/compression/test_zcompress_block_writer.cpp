// The DEFLATE block writer: the bit writer, the fixed-block writer, and the
// choice between stored, fixed and dynamic blocks.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "codecs/compression/zcompress/block_writer.hpp"
#include "codecs/compression/zcompress/huffman.hpp"
#include "zcompress_test_support.hpp"

namespace {

using namespace mavrel::codecs::compression;
using mavrel::codecs::CodecFault;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using zctest::Bytes;
using zctest::lit;
using zctest::match;

TokenBuffer literals_of(const Bytes& b) {
  TokenBuffer t;
  for (auto x : b) t.push_back(lit(x));
  return t;
}

Bytes write_blocks(const TokenBuffer& tokens, std::uint64_t block_size, unsigned pending_zero_bits = 0) {
  DeflateBitWriter w;
  if (pending_zero_bits) w.write_bits(0, pending_zero_bits);
  write_deflate_blocks(tokens, zctest::expand(tokens), block_size, w);
  const auto bytes = std::move(w).finish();
  return Bytes(bytes.begin(), bytes.end());
}

LimitsController unlimited_writer() {
  return *LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
}

TEST(ZcompressBitWriter, BitsGoOutLeastSignificantFirstAcrossBytes) {
  DeflateBitWriter w({0x78, 0x9C});
  w.write_bits(0b1, 1);
  w.write_bits(0b10, 2);
  w.write_bits(0x1FF, 9);
  w.write_bits(0xABCDE, 20);
  w.write_bits(0x3, 2);
  w.sync();
  EXPECT_EQ(w.pending_count(), 2u);  // 34 bits: 4 bytes and 2 bits
  EXPECT_EQ(w.pending(), 0x3);
  const auto b = std::move(w).finish();
  // bits: 1 | 01 | 111111111 | 0xABCDE (20 bits) | 11
  std::uint64_t v = 0b1 | (0b10ull << 1) | (0x1FFull << 3) | (0xABCDEull << 12) | (0x3ull << 32);
  Bytes want = {0x78, 0x9C};
  for (int i = 0; i < 5; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  EXPECT_EQ(b, want);
}

TEST(ZcompressBlockWriter, NoTokensWriteOneEmptyFinalFixedBlock) {
  EXPECT_EQ(write_blocks({}, 32767), (Bytes{0x03, 0x00}));
  // With the controller: entry, after the (empty) rebuild, and the fixed
  // block's own two.
  LimitsController ctl = unlimited_writer();
  DeflateBitWriter w;
  ASSERT_TRUE(write_deflate_blocks_checked({}, {}, 32767, w, &ctl));
  EXPECT_EQ(std::move(w).finish(), (Bytes{0x03, 0x00}));
  EXPECT_EQ(ctl.counter(), 4u);
}

TEST(ZcompressBlockWriter, FixedBlockBytes) {
  // "abc" then a match of 3 at distance 3, with the fixed code.
  DeflateBitWriter w;
  write_fixed_block(TokenBuffer{lit('a'), lit('b'), lit('c'), match(3, 3)}, true, w);
  const auto b = std::move(w).finish();
  const auto parsed = zctest::parse_deflate(b);
  ASSERT_EQ(parsed.blocks.size(), 1u);
  EXPECT_EQ(parsed.blocks[0].type, 1);
  EXPECT_TRUE(parsed.blocks[0].final);
  EXPECT_EQ(parsed.data, zctest::bytes_of("abcabc"));
  // 3 + 3*8 + (7 + 5) + 7 = 46 bits: 6 bytes.
  EXPECT_EQ(b.size(), 6u);
  // Header 1,1,0 then 'a' = 0x91 (0x30 + 0x61) sent most significant bit first.
  EXPECT_EQ(b[0] & 0x7, 0x3);
}

TEST(ZcompressBlockWriter, BlockCountFollowsTheBlockSize) {
  const Bytes data = zctest::random_bytes(11, 3);
  const TokenBuffer t = literals_of(data);
  struct Case {
    std::size_t tokens;
    std::uint64_t block_size;
    std::vector<std::size_t> sizes;
  };
  for (const Case& c : std::vector<Case>{{10, 10, {10}}, {11, 10, {10, 1}}, {11, 4, {4, 4, 3}}, {11, 1000000, {11}}}) {
    SCOPED_TRACE(c.tokens);
    const TokenBuffer part(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(c.tokens));
    const auto parsed = zctest::parse_deflate(write_blocks(part, c.block_size));
    ASSERT_EQ(parsed.blocks.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& blk = parsed.blocks[i];
      EXPECT_EQ(blk.final, i + 1 == c.sizes.size());
      EXPECT_EQ(blk.type == 0 ? blk.stored.size() : blk.tokens.size(), c.sizes[i]);
    }
    EXPECT_EQ(parsed.data, zctest::expand(part));
  }
}

TEST(ZcompressBlockWriter, IncompressibleBlocksAreStoredBelow65536Bytes) {
  struct Case {
    std::size_t size;
    int type;
  };
  for (const Case& c : std::vector<Case>{{40000, 0}, {65535, 0}, {65536, 2}, {70000, 2}}) {
    SCOPED_TRACE(c.size);
    const Bytes data = zctest::random_bytes(c.size, 11);
    const Bytes out = write_blocks(literals_of(data), 1000000);
    const auto parsed = zctest::parse_deflate(out);
    ASSERT_EQ(parsed.blocks.size(), 1u);
    // A block spanning 65,536 bytes or more cannot be stored, whatever it costs.
    EXPECT_EQ(parsed.blocks[0].type == 0, c.type == 0);
    EXPECT_EQ(parsed.data, data);
    if (c.type == 0) {
      EXPECT_EQ(out.size(), c.size + 5);
    }
  }
}

TEST(ZcompressBlockWriter, StoredBlockAfterFivePendingBitsNeedsNoPadding) {
  const Bytes data = zctest::random_bytes(40000, 5);
  const Bytes out = write_blocks(literals_of(data), 32767 * 2, 5);
  // Five zero bits, then BFINAL = 1 and BTYPE = 00 fill the first byte.
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0], 0x20);
  EXPECT_EQ(out[1], 0x40);  // LEN 40000 = 0x9C40, little-endian
  EXPECT_EQ(out[2], 0x9C);
  EXPECT_EQ(out[3], 0xBF);  // NLEN
  EXPECT_EQ(out[4], 0x63);
  EXPECT_EQ(out.size(), 5 + data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 5));

  // Two pending bits: the header ends at bit 5 and the rest of the byte is padding.
  const Bytes padded = write_blocks(literals_of(data), 32767 * 2, 2);
  EXPECT_EQ(padded[0], 0x04);
  EXPECT_EQ(padded[1], 0x40);
}

// The writer's byte costs of one block, from the public code builder.
struct Costs {
  std::int64_t dynamic, fixed;
};
Costs block_costs(const TokenBuffer& tokens) {
  std::vector<std::uint32_t> lf(kLiteralLengthSymbols, 0), df(kDistanceSymbols, 0);
  lf[256] = 1;
  for (auto t : tokens) {
    if (t.is_match()) {
      ++lf[deflate_symbols::length_symbol(t.length())];
      ++df[deflate_symbols::distance_symbol(t.distance())];
    } else {
      ++lf[t.literal()];
    }
  }
  const HuffmanTree l = build_huffman_tree(lf, literal_length_tree_spec());
  const HuffmanTree d = build_huffman_tree(df, distance_tree_spec());
  std::array<std::uint32_t, kCodeLengthSymbols> bl{};
  scan_code_lengths(l, l.max_code, bl);
  scan_code_lengths(d, d.max_code, bl);
  const HuffmanTree c = build_huffman_tree(bl, code_length_tree_spec());
  const auto last = static_cast<std::int64_t>(last_code_length_index(c));
  return {(l.dynamic_cost + d.dynamic_cost + c.dynamic_cost + 3 * last + 27) >> 3,
          (l.static_cost + d.static_cost + 10) >> 3};
}

TEST(ZcompressBlockWriter, EqualFixedAndDynamicCostsChooseTheFixedCode) {
  // Search small skewed literal blocks for one whose two costs are equal.
  std::mt19937 rng(1);
  int found = 0;
  for (int round = 0; round < 20000 && found < 3; ++round) {
    TokenBuffer t;
    const int n = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) t.push_back(lit(static_cast<std::uint8_t>('a' + (rng() % (1 + rng() % 6)))));
    const Costs c = block_costs(t);
    if (c.dynamic != c.fixed) continue;
    ++found;
    const auto parsed = zctest::parse_deflate(write_blocks(t, 32767));
    ASSERT_EQ(parsed.blocks.size(), 1u);
    EXPECT_EQ(parsed.blocks[0].type, 1) << "costs " << c.dynamic;
  }
  EXPECT_GT(found, 0);
}

TEST(ZcompressBlockWriter, DynamicBlockHeaderFields) {
  // Skewed text without matches: dynamic, and the distance code still holds
  // symbols 0 and 1 with length 1 (HDIST = 1).
  const Bytes text = zctest::text_bytes(3000, 9);
  const auto parsed = zctest::parse_deflate(write_blocks(literals_of(text), 32767));
  ASSERT_EQ(parsed.blocks.size(), 1u);
  const auto& b = parsed.blocks[0];
  ASSERT_EQ(b.type, 2);
  EXPECT_EQ(b.hdist, 1u);
  EXPECT_EQ(b.dist_lengths, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(b.hlit, 0u);  // the end-of-block symbol is the largest in use
  EXPECT_EQ(parsed.data, text);

  // With matches the largest length symbol sets HLIT.
  TokenBuffer t = literals_of(text);
  t.push_back(match(258, 1000));  // symbol 285
  const auto parsed2 = zctest::parse_deflate(write_blocks(t, 32767));
  ASSERT_EQ(parsed2.blocks[0].type, 2);
  EXPECT_EQ(parsed2.blocks[0].hlit, 285u - 256u);
  EXPECT_EQ(parsed2.blocks[0].tokens, t);
}

TEST(ZcompressBlockWriter, EveryLengthAndDistanceRoundTrips) {
  // Every length 3..258 and distances across every distance symbol.
  Bytes base = zctest::random_bytes(33000, 21);
  TokenBuffer t = literals_of(base);
  std::mt19937 rng(4);
  for (std::uint32_t len = 3; len <= 258; ++len) t.push_back(match(len, 1 + rng() % 32768));
  for (std::uint32_t d : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 16u, 17u, 24u, 25u, 32u, 33u, 48u, 49u, 64u,
                          65u, 96u, 97u, 128u, 129u, 192u, 193u, 256u, 257u, 384u, 385u, 512u, 513u, 768u, 769u,
                          1024u, 1025u, 1536u, 1537u, 2048u, 2049u, 3072u, 3073u, 4096u, 4097u, 6144u, 6145u,
                          8192u, 8193u, 12288u, 12289u, 16384u, 16385u, 24576u, 24577u, 32768u}) {
    t.push_back(match(3 + d % 256, d));
  }
  for (std::uint64_t bs : {std::uint64_t{32767}, std::uint64_t{100}}) {
    SCOPED_TRACE(bs);
    const auto parsed = zctest::parse_deflate(write_blocks(t, bs));
    EXPECT_EQ(parsed.data, zctest::expand(t));
    // Block k holds tokens [k N, (k + 1) N); coded blocks carry them as given.
    ASSERT_EQ(parsed.blocks.size(), (t.size() + bs - 1) / bs);
    for (std::size_t k = 0; k < parsed.blocks.size(); ++k) {
      if (parsed.blocks[k].type == 0) continue;
      const std::size_t from = k * bs, to = std::min<std::size_t>(t.size(), from + bs);
      EXPECT_EQ(parsed.blocks[k].tokens, TokenBuffer(t.begin() + from, t.begin() + to)) << k;
    }
  }
  DeflateBitWriter w;
  write_fixed_block(t, true, w);
  const auto fixed = zctest::parse_deflate(std::move(w).finish());
  EXPECT_EQ(fixed.blocks[0].tokens, t);
}

TEST(ZcompressBlockWriter, CheckedWritersWriteTheSameBitsAndCount) {
  const Bytes text = zctest::text_bytes(5000, 2);
  TokenBuffer t = literals_of(text);
  for (int i = 0; i < 50; ++i) t.push_back(match(3 + i, 1 + 37 * i));
  const Bytes noise = zctest::random_bytes(40000, 8);
  TokenBuffer mixed = literals_of(noise);  // stored blocks too
  mixed.insert(mixed.end(), t.begin(), t.end());
  const Bytes mixed_bytes = zctest::expand(mixed);

  for (std::uint64_t bs : {std::uint64_t{32767}, std::uint64_t{1000}, std::uint64_t{7}}) {
    SCOPED_TRACE(bs);
    DeflateBitWriter a, b;
    a.write_bits(5, 3);
    b.write_bits(5, 3);
    write_deflate_blocks(mixed, mixed_bytes, bs, a);
    LimitsController ctl = unlimited_writer();
    ASSERT_TRUE(write_deflate_blocks_checked(mixed, mixed_bytes, bs, b, &ctl));
    EXPECT_EQ(std::move(a).finish(), std::move(b).finish());
    const std::uint64_t total = ctl.counter();
    // A budget one short stops the writer with the budget fault.
    auto short_ctl = LimitsController::create(total - 1, LimitResource::EncodeWorkUnits);
    DeflateBitWriter c;
    c.write_bits(5, 3);
    auto r = write_deflate_blocks_checked(mixed, mixed_bytes, bs, c, &*short_ctl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum(), total - 1);
    EXPECT_EQ(r.error().observed(), total);
    EXPECT_EQ(r.error().resource(), LimitResource::EncodeWorkUnits);
  }

  // write_fixed_block_checked: one before the header, one per token, one after.
  DeflateBitWriter a, b;
  write_fixed_block(t, false, a);
  LimitsController ctl = unlimited_writer();
  ASSERT_TRUE(write_fixed_block_checked(t, false, b, &ctl));
  EXPECT_EQ(std::move(a).finish(), std::move(b).finish());
  EXPECT_EQ(ctl.counter(), t.size() + 2);
}

TEST(ZcompressBlockWriter, CheckpointCountOfOneFixedBlock) {
  // "hello" as five literals is written as one fixed block:
  //   entry 1, rebuild 5 (one per literal), after the rebuild 1,
  //   block: span 2, counting 5, literal code 1, distance code 1,
  //   literal lengths 0..256 scanned 257 + 1, distance lengths 0..1 scanned 2 + 1,
  //   code-length code 1, fixed block 1 + 5 + 1 then 1, block end 1.
  const TokenBuffer t = literals_of(zctest::bytes_of("hello"));
  LimitsController ctl = unlimited_writer();
  DeflateBitWriter w;
  ASSERT_TRUE(write_deflate_blocks_checked(t, zctest::bytes_of("hello"), 32767, w, &ctl));
  EXPECT_EQ(ctl.counter(), 1u + 5 + 1 + (2 + 5 + 1 + 1 + 258 + 3 + 1 + 7 + 1 + 1));
  EXPECT_EQ(zctest::parse_deflate(std::move(w).finish()).blocks[0].type, 1);

  // A match costs one more in the rebuild; a stored block of 40,000 bytes
  // costs 1 + 2 + 40 + 1 to write.
  const Bytes noise = zctest::random_bytes(40000, 1);
  LimitsController c2 = unlimited_writer();
  DeflateBitWriter w2;
  const TokenBuffer nt = literals_of(noise);
  ASSERT_TRUE(write_deflate_blocks_checked(nt, noise, 65535, w2, &c2));
  const HuffmanTree probe_l = [&] {
    std::vector<std::uint32_t> lf(kLiteralLengthSymbols, 0);
    lf[256] = 1;
    for (auto x : noise) ++lf[x];
    return build_huffman_tree(lf, literal_length_tree_spec());
  }();
  const std::uint64_t scans = (probe_l.max_code + 2) + 3;
  EXPECT_EQ(c2.counter(), 1u + 40000 + 1 + (2 + 40000 + 1 + 1 + scans + 1 + (1 + 2 + 40 + 1) + 1));
  EXPECT_EQ(zctest::parse_deflate(std::move(w2).finish()).blocks[0].type, 0);
}

TEST(ZcompressBlockWriter, SizeBoundsHoldForEveryBlockChoice) {
  std::mt19937 rng(13);
  const Bytes noise = zctest::random_bytes(70000, 3);
  const Bytes text = zctest::text_bytes(70000, 3);
  for (const Bytes* src : {&noise, &text}) {
    TokenBuffer t = literals_of(*src);
    for (int i = 0; i < 3000; ++i) t.push_back(match(3 + rng() % 256, 1 + rng() % 32768));
    for (std::uint64_t bs : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{32767}, std::uint64_t{1} << 40}) {
      for (unsigned pending : {0u, 3u, 7u}) {
        DeflateBitWriter w;
        w.write_bits(0, pending);
        w.sync();
        const std::size_t before = w.bytes().size();
        write_deflate_blocks(t, zctest::expand(t), bs, w);
        EXPECT_LE(std::move(w).finish().size() - before, deflate_blocks_size_bound(t, bs)) << bs;
      }
    }
    DeflateBitWriter f;
    f.write_bits(0, 5);
    write_fixed_block(t, false, f);
    EXPECT_LE(std::move(f).finish().size(), fixed_block_size_bound(t));
  }
  EXPECT_EQ(deflate_blocks_size_bound({}, 32767), 3u);
}

}  // namespace
