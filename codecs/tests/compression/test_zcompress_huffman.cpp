// Huffman code construction of the compressor: lengths, canonical codes,
// costs, and the run-length coding of code lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "codecs/compression/zcompress/huffman.hpp"
#include "zcompress_test_support.hpp"

namespace {

using namespace mavrel::codecs::compression;

// Checks Huffman trees built from symbol counts: code lengths, bit patterns, bit costs, and the
// run-length form in which the lengths are sent. Most tests hand a count vector and a tree spec to
// build_huffman_tree, then apply two shared checks: the Kraft sum shows that the lengths form a
// complete code, and expect_canonical shows that the codes follow from those lengths. The run
// tests go further: scan_code_lengths counts the symbols, a second tree is built from those
// counts, send_code_lengths writes with it, and a small bit reader decodes the result.
std::uint32_t unreverse(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  // The lowest bit of the input becomes the highest of the result: 011 with length 3 goes 0, 1,
  // 11, 110.
  for (unsigned i = 0; i < len; ++i) r = (r << 1) | ((code >> i) & 1u);
  return r;
}

// Kraft sum of the used lengths, scaled by 2^15: exactly 2^15 for a complete code.
std::uint64_t kraft(const HuffmanTree& t) {
  std::uint64_t sum = 0;
  for (int s = 0; s <= t.max_code; ++s) {
    // Length 0 means unused and must be skipped, as it would add a full 2^15 by itself. Lengths 1,
    // 2, 3, 4, 4 give 16384 + 8192 + 4096 + 2048 + 2048 = 32768.
    if (t.length[s]) sum += std::uint64_t{1} << (15 - t.length[s]);
  }
  return sum;
}

// The codes are the canonical ones of their lengths: ordered by (length,
// symbol), each code follows the previous one (shifted to its length).
void expect_canonical(const HuffmanTree& t) {
  std::vector<int> used;
  for (int s = 0; s <= t.max_code; ++s) {
    if (t.length[s]) used.push_back(s);
  }
  // The symbols were gathered in ascending order, so a stable sort by length alone also leaves
  // equal lengths in symbol order.
  std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return t.length[a] < t.length[b]; });
  std::uint32_t next = 0;
  // Needs at least one used symbol. The builder gives codes to two symbols even when no count is
  // set, so the list is not empty here.
  unsigned len = t.length[used[0]];
  for (int s : used) {
    // The lengths are sorted, so the shift is never negative, and it is 0 on the first pass.
    // Lengths 1, 2, 3 give 0, then 1 << 1 = 10, then 11 << 1 = 110.
    next <<= (t.length[s] - len);
    len = t.length[s];
    EXPECT_EQ(unreverse(t.code[s], len), next) << "symbol " << s;
    ++next;
  }
}

TEST(ZcompressHuffman, SmallAlphabetsTable) {
  struct Pairs {
    const char* name;
    // Pairs of symbol and count; symbols not listed keep a count of 0.
    std::vector<std::pair<int, std::uint32_t>> used;
    int max_code;
    std::vector<std::pair<int, int>> lengths;
  };
  const std::vector<Pairs> table = {
      {"no symbol in use gets 0 and 1", {}, 1, {{0, 1}, {1, 1}}},
      {"a single symbol 5 gets symbol 0 added", {{5, 9}}, 5, {{0, 1}, {5, 1}}},
      {"a single symbol 1 gets symbol 2 added", {{1, 9}}, 2, {{1, 1}, {2, 1}}},
      {"a single symbol 0 gets symbol 1 added", {{0, 9}}, 1, {{0, 1}, {1, 1}}},
      {"four equal counts", {{3, 7}, {4, 7}, {8, 7}, {9, 7}}, 9, {{3, 2}, {4, 2}, {8, 2}, {9, 2}}},
      // 1,1,2,2: the node made of the two 1s ties with the 2s; the leaf of
      // lower depth goes first, which keeps the tree flat.
      {"depth breaks frequency ties", {{0, 1}, {1, 1}, {2, 2}, {3, 2}}, 3, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"skewed counts", {{0, 8}, {1, 4}, {2, 2}, {3, 1}, {4, 1}}, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 4}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> f(kDistanceSymbols, 0);
    for (auto [s, n] : c.used) f[s] = n;
    const HuffmanTree t = build_huffman_tree(f, distance_tree_spec());
    EXPECT_EQ(t.max_code, c.max_code);
    std::vector<int> want(kDistanceSymbols, 0);
    for (auto [s, l] : c.lengths) want[s] = l;
    // Runs over the whole alphabet, past max_code too, so a stray length on an unlisted symbol
    // also fails.
    for (int s = 0; s < static_cast<int>(kDistanceSymbols); ++s) EXPECT_EQ(t.length[s], want[s]) << "symbol " << s;
    EXPECT_EQ(kraft(t), 1u << 15);
    expect_canonical(t);
  }
}

TEST(ZcompressHuffman, NoSymbolInUseCostsNothingAndCodes0And1) {
  std::vector<std::uint32_t> f(kDistanceSymbols, 0);
  const HuffmanTree t = build_huffman_tree(f, distance_tree_spec());
  EXPECT_EQ(t.code[0], 0);
  EXPECT_EQ(t.code[1], 1);
  // Symbols 0 and 1 have codes of one bit, but their counts are 0, so they add nothing to either
  // cost.
  EXPECT_EQ(t.dynamic_cost, 0);
  EXPECT_EQ(t.static_cost, 0);
}

TEST(ZcompressHuffman, CostsCountCodeAndExtraBits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint32_t> f(kLiteralLengthSymbols, 0);
    for (auto& x : f) x = (rng() % 3 == 0) ? rng() % 1000 : 0;
    // Symbol 256 ends a deflate block. Setting it also ensures that at least one count is not
    // zero.
    f[256] = 1;
    const HuffmanTree t = build_huffman_tree(f, literal_length_tree_spec());
    std::int64_t dyn = 0, fixed = 0;
    for (int s = 0; s < static_cast<int>(kLiteralLengthSymbols); ++s) {
      if (f[s] == 0) continue;
      const int extra = s >= 257 ? deflate_symbols::kLengthExtraBits[s - 257] : 0;
      // These are the code lengths of deflate's fixed literal/length code.
      const int fixed_len = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      // The count is widened before the multiplication. A count of 500 for symbol 265, with a
      // 6-bit code and 1 extra bit, adds 500 * 7 = 3500 here and 500 * 8 = 4000 to the fixed cost.
      dyn += std::int64_t{f[s]} * (t.length[s] + extra);
      fixed += std::int64_t{f[s]} * (fixed_len + extra);
    }
    EXPECT_EQ(t.dynamic_cost, dyn);
    EXPECT_EQ(t.static_cost, fixed);
    EXPECT_EQ(kraft(t), 1u << 15);
    expect_canonical(t);
  }
}

TEST(ZcompressHuffman, LengthsBeyondTheLimitAreRepaired) {
  // Fibonacci-like counts over 20 symbols would need lengths up to 19.
  std::vector<std::uint32_t> f(kDistanceSymbols, 0);
  std::uint32_t a = 1, b = 1;
  for (int s = 0; s < 20; ++s) {
    // With such counts each merged node is again among the two smallest, so every merge adds a
    // level: 1+1=2, 2+2=4, 4+3=7, 7+5=12.
    f[s] = a;
    const std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  const HuffmanTree t = build_huffman_tree(f, distance_tree_spec());
  int longest = 0;
  std::int64_t dyn = 0;
  for (int s = 0; s < 20; ++s) {
    EXPECT_GT(t.length[s], 0);
    longest = std::max<int>(longest, t.length[s]);
    dyn += std::int64_t{f[s]} * (t.length[s] + deflate_symbols::kDistanceExtraBits[s]);
  }
  // Exactly 15, not merely at most 15: the limit has to be reached.
  EXPECT_EQ(longest, 15);
  EXPECT_EQ(kraft(t), 1u << 15);
  EXPECT_EQ(t.dynamic_cost, dyn);  // the repair keeps the cost in step
  expect_canonical(t);

  // The code-length alphabet is limited to 7.
  std::vector<std::uint32_t> g(kCodeLengthSymbols, 0);
  a = 1;
  b = 1;
  for (int s = 0; s < 12; ++s) {
    g[s] = a;
    const std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  const HuffmanTree u = build_huffman_tree(g, code_length_tree_spec());
  for (int s = 0; s < 12; ++s) EXPECT_LE(u.length[s], 7);
  // The scale stays 2^15 under the limit of 7; a length of 7 simply adds 256.
  EXPECT_EQ(kraft(u), 1u << 15);
}

// Reads back what send_code_lengths wrote: (symbol, extra) pairs.
std::vector<std::pair<int, unsigned>> read_code_length_symbols(std::span<const std::uint8_t> bytes,
                                                               const HuffmanTree& code, std::size_t count) {
  std::vector<std::pair<int, unsigned>> out;
  std::size_t pos = 0;
  auto bits = [&](unsigned n) {
    unsigned v = 0;
    // Bits are taken from the lowest of each byte upwards, and the first one read becomes the
    // lowest of the value. pos runs on across calls and byte borders.
    for (unsigned i = 0; i < n; ++i, ++pos) v |= ((bytes[pos / 8] >> (pos % 8)) & 1u) << i;
    return v;
  };
  while (out.size() < count) {
    // Decode by matching the bit-reversed codes, read bit by bit.
    std::uint32_t acc = 0;
    int found = -1;
    for (unsigned len = 1; len <= 7 && found < 0; ++len) {
      // Each new bit goes above the earlier ones, which matches the reversed form the tree stores.
      // No prefix of a code is itself a code, so the first hit is the right one.
      acc |= bits(1) << (len - 1);
      for (int s = 0; s < 19; ++s) {
        if (code.length[s] == len && code.code[s] == acc) found = s;
      }
    }
    // An unknown code ends the reading early; the shorter list then fails the caller's comparison.
    if (found < 0) break;
    const unsigned extra = found == 16 ? bits(2) : found == 17 ? bits(3) : found == 18 ? bits(7) : 0;
    out.push_back({found, extra});
  }
  return out;
}

// The second number of a symbol pair is the raw extra value, not the run length. Codes 16 and 17
// stand for 3 + extra entries and code 18 for 11 + extra, so {18, 127} is 138 zeros and {16, 3} is
// six repeats.
struct LengthRunCase {
  const char* name;
  std::vector<std::uint16_t> lengths;
  std::vector<std::pair<int, unsigned>> symbols;  // as written
};

TEST(ZcompressHuffman, CodeLengthRunsTable) {
  auto rep = [](std::size_t n, std::uint16_t v) { return std::vector<std::uint16_t>(n, v); };
  auto cat = [](std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<LengthRunCase> cases = {
      {"140 zeros: a run of 138, then two single zeros", rep(140, 0), {{18, 127}, {0, 0}, {0, 0}}},
      {"seven 8s: one 8, then six repeats", rep(7, 8), {{8, 0}, {16, 3}}},
      {"eight 8s: one 8, six repeats, one 8", rep(8, 8), {{8, 0}, {16, 3}, {8, 0}}},
      {"ten 8s: one 8, six repeats, three repeats", rep(10, 8), {{8, 0}, {16, 3}, {16, 0}}},
      {"three zeros use code 17", cat(rep(3, 0), {5, 5}), {{17, 0}, {5, 0}, {5, 0}}},
      {"eleven zeros use code 18", cat(rep(11, 0), {4, 4}), {{18, 0}, {4, 0}, {4, 0}}},
      {"ten zeros use code 17", cat(rep(10, 0), {4, 4}), {{17, 7}, {4, 0}, {4, 0}}},
      {"mixed", cat(cat(rep(4, 3), rep(2, 0)), rep(5, 6)), {{3, 0}, {16, 0}, {0, 0}, {0, 0}, {6, 0}, {16, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HuffmanTree t;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) t.length[i] = c.lengths[i];
    t.max_code = static_cast<int>(c.lengths.size()) - 1;

    std::array<std::uint32_t, kCodeLengthSymbols> counters{};
    scan_code_lengths(t, t.max_code, counters);
    std::array<std::uint32_t, kCodeLengthSymbols> want{};
    for (auto [s, e] : c.symbols) ++want[s];
    EXPECT_EQ(counters, want);

    // The code is built from the scanned counts, so scanning and sending must split runs alike;
    // otherwise a symbol could be sent that has no code.
    const HuffmanTree code = build_huffman_tree(counters, code_length_tree_spec());
    DeflateBitWriter w;
    send_code_lengths(t, t.max_code, code, w);
    const auto bytes = std::move(w).finish();
    EXPECT_EQ(read_code_length_symbols(bytes, code, c.symbols.size()), c.symbols);
  }
}

TEST(ZcompressHuffman, CheckedCodeLengthRoutinesCountOnePerEntryAndOneAtTheEnd) {
  HuffmanTree t;
  // Lengths 0, 1, 2, 0, ... have no equal neighbours, so no runs form.
  for (int i = 0; i < 20; ++i) t.length[i] = static_cast<std::uint16_t>(i % 3);
  t.max_code = 19;
  auto ctl = mavrel::codecs::LimitsController::create(std::numeric_limits<std::uint64_t>::max(),
                                                      mavrel::codecs::LimitResource::EncodeWorkUnits);
  std::array<std::uint32_t, kCodeLengthSymbols> plain{}, checked{};
  scan_code_lengths(t, t.max_code, plain);
  ASSERT_TRUE(scan_code_lengths_checked(t, t.max_code, checked, &*ctl));
  EXPECT_EQ(plain, checked);
  // 20 entries plus one at the end. The same controller serves the send below, which brings it to
  // 42.
  EXPECT_EQ(ctl->counter(), 21u);

  const HuffmanTree code = build_huffman_tree(plain, code_length_tree_spec());
  DeflateBitWriter a, b;
  send_code_lengths(t, t.max_code, code, a);
  ASSERT_TRUE(send_code_lengths_checked(t, t.max_code, code, b, &*ctl));
  EXPECT_EQ(ctl->counter(), 42u);
  EXPECT_EQ(std::move(a).finish(), std::move(b).finish());

  // A budget of 10 is below the 21 units the scan needs, so it must fail partway.
  auto limited = mavrel::codecs::LimitsController::create(10, mavrel::codecs::LimitResource::EncodeWorkUnits);
  auto r = scan_code_lengths_checked(t, t.max_code, checked, &*limited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), mavrel::codecs::CodecFault::Kind::WorkBudgetExceeded);
}

TEST(ZcompressHuffman, LastCodeLengthIndex) {
  HuffmanTree t;
  // The result is an index into the order in which deflate sends these lengths (16, 17, 18, 0, 8,
  // 7, ...). It is never below 3, as the format sends at least four.
  EXPECT_EQ(last_code_length_index(t), 3u);  // none in use
  t.length[16] = 1;
  t.length[17] = 1;
  EXPECT_EQ(last_code_length_index(t), 3u);  // only order[0..2]
  t.length[0] = 2;
  EXPECT_EQ(last_code_length_index(t), 3u);  // order[3] is 0
  t.length[7] = 2;
  EXPECT_EQ(last_code_length_index(t), 5u);  // order[5] is 7
  t.length[15] = 3;
  // 15 is last in that order, so the unused entries before it do not matter.
  EXPECT_EQ(last_code_length_index(t), 18u);
}

}  // namespace
