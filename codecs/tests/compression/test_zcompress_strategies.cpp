// The match-finding strategies, token by token: quick (level 1), greedy
// (2-4), medium (5-6) and lazy (7-9).
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "codecs/compression/zcompress/strategies.hpp"
#include "zcompress_test_support.hpp"

namespace {

using namespace mavrel::codecs::compression;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using zctest::Bytes;
using zctest::lit;
using zctest::match;

constexpr GreedyParams kLevel2{4, 8, 4, true};
constexpr GreedyParams kLevel3{6, 16, 6, false};
constexpr GreedyParams kLevel4{24, 32, 12, false};
constexpr LazyParams kLevel7{32, 8, 128, 256};
constexpr LazyParams kLevel8{128, 32, 258, 1024};

std::uint32_t hash_at(const Bytes& b, std::uint64_t p) { return MatchInput(b).hash4(p); }

// Whether position q was entered into the tables under hash h: chains run
// from the head to ever older positions, so q is on the chain of h.
bool in_chain(const HashChains& t, std::uint32_t h, std::uint64_t q) {
  std::uint64_t e = t.head[h];
  for (int steps = 0; steps < 1000000 && e >= q && e != 0; ++steps) {
    if (e == q) return true;
    e = t.prev[e & kWindowMask];
  }
  return false;
}

// The token that covers input position p, and the position it starts at.
std::pair<DeflateToken, std::uint64_t> token_at(const TokenBuffer& tokens, std::uint64_t p) {
  std::uint64_t at = 0;
  for (auto t : tokens) {
    if (p < at + t.span_length()) return {t, at};
    at += t.span_length();
  }
  throw std::runtime_error("position past the tokens");
}

// Positions from which a match copies (position - distance).
std::vector<std::uint64_t> match_sources(const TokenBuffer& tokens) {
  std::vector<std::uint64_t> out;
  std::uint64_t at = 0;
  for (auto t : tokens) {
    if (t.is_match()) out.push_back(at - t.distance());
    at += t.span_length();
  }
  return out;
}

// Every strategy on one whole input as a single row.
struct Strategy {
  const char* name;
  TokenBuffer (*run)(const Bytes&);
};
TokenBuffer run_quick(const Bytes& b) {
  QuickTokens t;
  Checkpoints<false> cp;
  quick_tokens(b, b.size(), 1, t, cp);
  t.main.insert(t.main.end(), t.tail.begin(), t.tail.end());
  return t.main;
}
TokenBuffer run_greedy2(const Bytes& b) { return compress_greedy(b, b.size(), 1, kLevel2); }
TokenBuffer run_greedy4(const Bytes& b) { return compress_greedy(b, b.size(), 1, kLevel4); }
TokenBuffer run_medium6(const Bytes& b) {
  TokenBuffer t;
  Checkpoints<false> cp;
  medium_tokens(b, b.size(), 1, 128, 128, t, cp);
  return t;
}
TokenBuffer run_lazy7(const Bytes& b) {
  LazyState s = init_lazy_matcher(b, kLevel7);
  lazy_steps(s, b.size(), false);
  lazy_steps(s, b.size(), true);
  return s.tokens;
}
TokenBuffer run_level9(const Bytes& b) {
  TokenBuffer t;
  Checkpoints<false> cp;
  level9_tokens(b, b.size(), 1, t, cp);
  return t;
}
const Strategy kStrategies[] = {{"quick", run_quick},     {"greedy2", run_greedy2}, {"greedy4", run_greedy4},
                                {"medium6", run_medium6}, {"lazy7", run_lazy7},     {"level9", run_level9}};

// ---------------------------------------------------------------------------
// Shared behaviour

TEST(ZcompressStrategies, EmptyInputGivesNoTokens) {
  const Bytes empty;
  for (const auto& s : kStrategies) EXPECT_TRUE(s.run(empty).empty()) << s.name;
}

TEST(ZcompressStrategies, TokensStandForTheInput) {
  const std::vector<Bytes> inputs = {zctest::bytes_of("a"), zctest::bytes_of("ab"), zctest::bytes_of("aaaaaaaaa"),
                                     zctest::text_bytes(5000, 1), zctest::random_bytes(3000, 2),
                                     zctest::png_like_rows(120, 40, 3), Bytes(5000, 0)};
  for (const auto& s : kStrategies) {
    for (const Bytes& in : inputs) {
      const auto tokens = s.run(in);
      EXPECT_EQ(zctest::expand(tokens), in) << s.name << " " << in.size();
      for (auto t : tokens) {
        if (!t.is_match()) continue;
        EXPECT_GE(t.length(), s.name[0] == 'l' ? 6u : 4u) << s.name;
        EXPECT_LE(t.length(), 258u);
        EXPECT_GE(t.distance(), 1u);
        EXPECT_LE(t.distance(), 32506u);
      }
    }
  }
}

TEST(ZcompressStrategies, PositionZeroIsNeverAMatchSourceExceptForQuick) {
  Bytes in;
  for (int i = 0; i < 400; ++i) in.push_back(static_cast<std::uint8_t>("abcdefg"[i % 7]));
  for (const auto& s : kStrategies) {
    const auto sources = match_sources(s.run(in));
    const bool from_zero = std::find(sources.begin(), sources.end(), 0u) != sources.end();
    // The quick strategy reads an empty head as position 0 and tries it.
    EXPECT_EQ(from_zero, std::string(s.name) == "quick") << s.name;
  }
}

TEST(ZcompressStrategies, HeadCandidateDistanceLimit) {
  // The head may lie 32,506 bytes back (32,505 at level 9), never farther.
  // A marker string at q and again at q + d, random bytes elsewhere.
  for (const auto& s : kStrategies) {
    for (std::uint64_t d : {32505u, 32506u, 32507u}) {
      Bytes in = zctest::random_bytes(d + 2000, 17);
      const Bytes marker = zctest::bytes_of("MARKER-STRING-0123456789-XYZ");
      const std::uint64_t q = 500;
      std::copy(marker.begin(), marker.end(), in.begin() + q);
      std::copy(marker.begin(), marker.end(), in.begin() + q + d);
      const auto tokens = s.run(in);
      // Lazy strategies may start the match one byte on; look at p and p + 1.
      bool found = false;
      for (std::uint64_t p : {q + d, q + d + 1}) {
        const auto [t, at] = token_at(tokens, p);
        if (t.is_match() && at == p && t.distance() == d) found = true;
      }
      // Level 9 compares the head with the chain limit too (its search ends at
      // a first entry not above p - 32506 plus the offset, 0 here).
      const std::uint64_t farthest = std::string(s.name) == "level9" ? 32505 : 32506;
      EXPECT_EQ(found, d <= farthest) << s.name << " distance " << d;
    }
  }
}

TEST(ZcompressStrategies, ChainedCandidateAtTheChainLimitEndsTheSearch) {
  // At p the newest candidate gives a short match and an older one, through
  // the chain, a long one. The older one counts only when it lies above
  // p - 32506.
  for (std::uint64_t back : {32505u, 32506u}) {
    Bytes in = zctest::random_bytes(back + 3000, 23);
    const Bytes full = zctest::bytes_of("LONGMATCHSTRING-abcdefghijklmnopqrstuvwxyz");
    const std::uint64_t p = back + 1000;
    const std::uint64_t far = p - back;
    const std::uint64_t near = p - 500;
    std::copy(full.begin(), full.end(), in.begin() + far);
    std::copy(full.begin(), full.begin() + 8, in.begin() + near);  // "LONGMATC" then random
    std::copy(full.begin(), full.end(), in.begin() + p);
    for (const auto& s : {kStrategies[2], kStrategies[3], kStrategies[4]}) {
      const auto tokens = s.run(in);
      auto [t, at] = token_at(tokens, p);
      if (at != p) std::tie(t, at) = token_at(tokens, p + 1);
      ASSERT_TRUE(t.is_match()) << s.name;
      const std::uint64_t src = at - t.distance();
      if (back == 32505) {
        EXPECT_EQ(src, far + (at - p)) << s.name;
      } else {
        EXPECT_EQ(src, near + (at - p)) << s.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Stored blocks

TEST(ZcompressStored, BlockBytesAndCheckpoints) {
  struct Case {
    std::size_t size;
    bool final;
    std::uint64_t checkpoints;  // one after each piece of up to 1,024 bytes
  };
  for (const Case& c : std::vector<Case>{{0, true, 0}, {0, false, 0}, {1, false, 1}, {1024, true, 1},
                                         {1025, true, 2}, {2500, false, 3}, {65535, true, 64}}) {
    SCOPED_TRACE(c.size);
    const Bytes data = zctest::random_bytes(c.size, 1);
    mavrel::support::FileBytes plain = {0xAA}, checked = {0xAA};
    append_stored_block(plain, data, c.final);
    auto ctl = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
    ASSERT_TRUE(append_stored_block_checked(checked, data, c.final, &*ctl));
    EXPECT_EQ(plain, checked);
    EXPECT_EQ(ctl->counter(), c.checkpoints);
    const auto len = static_cast<std::uint16_t>(c.size);
    Bytes want = {0xAA, static_cast<std::uint8_t>(c.final ? 1 : 0), static_cast<std::uint8_t>(len),
                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(~len),
                  static_cast<std::uint8_t>(~len >> 8)};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(plain, want);
  }
}

// ---------------------------------------------------------------------------
// Quick strategy

TEST(ZcompressQuick, EightEqualBytes) {
  const Bytes in(8, 'a');
  const MatchInput data(in);
  std::vector<std::uint64_t> table(kQuickHeadEntries, 0);
  TokenBuffer tokens;
  std::uint64_t p = 0;
  while (p < in.size()) deflate_quick_step(data, in.size(), p, table, tokens);
  // Position 0: the head is empty and reads as position 0, distance 0.
  EXPECT_EQ(tokens, (TokenBuffer{lit('a'), match(7, 1)}));
}

TEST(ZcompressQuick, ThreeByteMatchGivesALiteralAndKeepsThePositionInserted) {
  // At 4 the head of "abcY" is empty: position 0 is tried and matches 3.
  const Bytes in = zctest::bytes_of("abcXabcYZZZZ");
  const MatchInput data(in);
  std::vector<std::uint64_t> table(kQuickHeadEntries, 0);
  TokenBuffer tokens;
  std::uint64_t p = 0;
  for (int i = 0; i < 5; ++i) deflate_quick_step(data, in.size(), p, table, tokens);
  EXPECT_EQ(tokens.back(), lit('a'));
  EXPECT_EQ(p, 5u);
  EXPECT_EQ(quick_hash_insert(data, 4, table), 4u);
}

TEST(ZcompressQuick, RunRuleTable) {
  // p sits in a long run of 'Z'; its head (set by hand) is 1000 back, where
  // only ten 'Z's follow. From position 65,274 on, in the last 261 positions
  // of each 32 KiB stretch, the run at distance 1 replaces the match of 10.
  struct Case {
    std::uint64_t p;
    bool run;
  };
  for (const Case& c : std::vector<Case>{{65274, false},
                                         {65275, true},
                                         {65535, true},
                                         {65536, false},
                                         {98042, false},
                                         {98043, true},
                                         {32763, false},
                                         {130000, false}}) {
    SCOPED_TRACE(c.p);
    Bytes in = zctest::random_bytes(c.p + 600, 5);
    for (std::uint64_t i = c.p - 1; i < c.p + 400; ++i) in[i] = 'Z';
    const std::uint64_t src = c.p - 1000;
    for (std::uint64_t i = src; i < src + 10; ++i) in[i] = 'Z';
    in[src + 10] = 'Q';
    const MatchInput data(in);
    std::vector<std::uint64_t> table(kQuickHeadEntries, 0);
    table[data.hash4(c.p)] = src;
    TokenBuffer tokens;
    std::uint64_t p = c.p;
    deflate_quick_step(data, in.size(), p, table, tokens);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], c.run ? match(258, 1) : match(10, 1000));
  }
}

TEST(ZcompressQuick, RowFeedingSplitsTheTokensInTwoLists) {
  // One row of 300 bytes: steps while at least 262 bytes are ahead (positions
  // 0 to 38 for literals) go to the main list, the rest to the tail.
  const Bytes in = zctest::random_bytes(300, 3);
  QuickTokens t;
  Checkpoints<false> cp;
  quick_tokens(in, 300, 1, t, cp);
  EXPECT_EQ(t.main.size(), 39u);
  EXPECT_EQ(t.tail.size(), 261u);

  QuickTokens u;
  const Bytes small = zctest::random_bytes(261, 3);
  quick_tokens(small, 261, 1, u, cp);
  EXPECT_TRUE(u.main.empty());
  EXPECT_EQ(u.tail.size(), 261u);
}

// ---------------------------------------------------------------------------
// Greedy strategy

TEST(ZcompressGreedy, SearchEndsAtTheFirstCandidateThatIsNotLonger) {
  // Candidates for p, newest first: c1 matches 20, c2 passes the quick check
  // but matches only 10 (ends the search), c3 would match 30.
  const Bytes s = zctest::bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh");
  Bytes in = zctest::random_bytes(2000, 31);
  const std::uint64_t c3 = 100, c2 = 400, c1 = 700, p = 1000;
  std::copy(s.begin(), s.begin() + 30, in.begin() + c3);
  in[c3 + 30] = '#';
  std::copy(s.begin(), s.begin() + 40, in.begin() + c2);
  in[c2 + 10] = '!';
  std::copy(s.begin(), s.begin() + 20, in.begin() + c1);
  in[c1 + 20] = '#';
  std::copy(s.begin(), s.end(), in.begin() + p);
  const auto tokens = compress_greedy(in, in.size(), 1, kLevel4);
  const auto [t, at] = token_at(tokens, p);
  EXPECT_EQ(at, p);
  EXPECT_EQ(t, match(20, p - c1));
  // The medium strategy has no early exit and finds the 30.
  const auto m = run_medium6(in);
  EXPECT_EQ(token_at(m, p).first, match(30, p - c3));
}

TEST(ZcompressGreedy, ThreeByteRepeatsAreLiterals) {
  const Bytes in = zctest::bytes_of("abcXabcYabcZabc!");
  for (const auto& params : {kLevel2, kLevel3, kLevel4}) {
    for (auto t : compress_greedy(in, in.size(), 1, params)) EXPECT_FALSE(t.is_match());
  }
}

// Whether position q was entered into the state's tables.
bool inserted(const GreedyState& s, const Bytes& in, std::uint64_t q) { return in_chain(s.tables, hash_at(in, q), q); }

struct InsertCase {
  const char* name;
  GreedyParams params;
  std::uint64_t n;      // match length
  std::uint64_t after;  // bytes after the match (lookahead - n)
  enum { None, Last, All } rule;
};

TEST(ZcompressGreedy, InsertionRuleTable) {
  const std::vector<InsertCase> cases = {
      {"level 2, match 5: only the last", kLevel2, 5, 100, InsertCase::Last},
      {"level 2, match 4: all, 4 bytes follow", kLevel2, 4, 4, InsertCase::All},
      {"level 2, match 4: nothing, 3 bytes follow", kLevel2, 4, 3, InsertCase::None},
      {"level 3, match 96: all", kLevel3, 96, 100, InsertCase::All},
      {"level 3, match 97: only the last", kLevel3, 97, 100, InsertCase::Last},
      {"level 3, lookahead n + 4: nothing", kLevel3, 20, 4, InsertCase::None},
      {"level 3, lookahead n + 5: all", kLevel3, 20, 5, InsertCase::All},
      {"level 4, match 192: all", kLevel4, 192, 100, InsertCase::All},
      {"level 4, match 193: only the last", kLevel4, 193, 100, InsertCase::Last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A random block R of n bytes at 10 and again at p; the final call runs
    // up to p + n + after.
    const std::uint64_t p = 600;
    Bytes in = zctest::random_bytes(p + c.n + c.after, 41);
    std::copy(in.begin() + 10, in.begin() + 10 + static_cast<std::ptrdiff_t>(c.n), in.begin() + p);
    in[10 + c.n] = static_cast<std::uint8_t>(in[p + c.n] ^ 0x55);  // the match ends at n
    GreedyState s(in, c.params);
    greedy_steps(s, in.size(), true);
    ASSERT_EQ(token_at(s.tokens, p).first, match(static_cast<std::uint32_t>(c.n), p - 10));
    for (std::uint64_t q = p + 1; q < p + c.n; ++q) {
      const bool want = c.rule == InsertCase::All || (c.rule == InsertCase::Last && q == p + c.n - 1);
      ASSERT_EQ(inserted(s, in, q), want) << "position " << q;
    }
  }
}

TEST(ZcompressGreedy, FinalBytesBelowFourAreLiteralsAndNotInserted) {
  Bytes in = zctest::random_bytes(20, 4);
  GreedyState s(in, kLevel2);
  greedy_steps(s, in.size(), true);
  EXPECT_EQ(s.tokens.size(), 20u);
  for (std::uint64_t q = 17; q < 20; ++q) EXPECT_FALSE(inserted(s, in, q)) << q;
  EXPECT_TRUE(inserted(s, in, 16));
}

TEST(ZcompressGreedy, NonFinalCallNeeds262BytesAhead) {
  const Bytes in = zctest::random_bytes(1000, 6);
  GreedyState s(in, kLevel3);
  greedy_steps(s, 261, false);
  EXPECT_EQ(s.position, 0u);
  EXPECT_TRUE(s.tokens.empty());
  greedy_steps(s, 262, false);
  EXPECT_EQ(s.position, 1u);
  EXPECT_EQ(s.tokens.size(), 1u);
}

// ---------------------------------------------------------------------------
// Medium strategy

// Input for a left shift at s: "ABCDE" matches 5 at region1 ("ABCDE!"); at
// s + 5 the look-ahead finds "FGHIJKLMNOPQRSTU" in region2, which starts
// `region2_prefix` (the bytes before "FGH...") earlier.
struct ShiftInput {
  Bytes data;
  std::uint64_t s, a1, a2;
};
ShiftInput shift_input(std::uint64_t s, const std::string& region2_prefix, std::size_t tail_match = 16,
                       std::size_t total = 0) {
  ShiftInput r;
  r.s = s;
  r.a1 = s - 3000;
  r.a2 = s - 2000;
  r.data = zctest::random_bytes(total ? total : s + 1000, 77);
  Bytes tail;
  for (std::size_t i = 0; i < tail_match; ++i) tail.push_back(static_cast<std::uint8_t>('F' + (i % 20)));
  const Bytes r1 = zctest::bytes_of("ABCDE!");
  std::copy(r1.begin(), r1.end(), r.data.begin() + r.a1);
  std::copy(region2_prefix.begin(), region2_prefix.end(), r.data.begin() + r.a2);
  std::copy(tail.begin(), tail.end(), r.data.begin() + r.a2 + region2_prefix.size());
  r.data[r.a2 + region2_prefix.size() + tail.size()] = '#';
  r.data[r.a2 - 1] = '@';
  const Bytes head = zctest::bytes_of("ABCDE");
  std::copy(head.begin(), head.end(), r.data.begin() + s);
  std::copy(tail.begin(), tail.end(), r.data.begin() + s + 5);
  r.data[s + 5 + tail.size()] = '%';
  return r;
}

TokenBuffer medium_run(const Bytes& in, std::uint64_t end, bool final) {
  MediumState s = init_medium_matcher(in, 128, 128);
  medium_steps(s, end, final);
  return s.tokens;
}

TEST(ZcompressMedium, LeftShiftOfTheLookAheadMatch) {
  const std::uint64_t s = 5000;
  {
    // "BCDE" precedes "FGH..." in region2: four shifts leave one literal.
    const ShiftInput in = shift_input(s, "BCDE");
    const auto tokens = medium_run(in.data, s + 263, false);
    const auto [t0, at0] = token_at(tokens, s);
    EXPECT_EQ(at0, s);
    EXPECT_EQ(t0, lit('A'));
    EXPECT_EQ(token_at(tokens, s + 1).first, match(16 + 4, s + 1 - in.a2));
  }
  {
    // With exactly 262 bytes left there is no look-ahead: the match of 5 stands.
    const ShiftInput in = shift_input(s, "BCDE");
    const auto tokens = medium_run(in.data, s + 262, false);
    EXPECT_EQ(token_at(tokens, s).first, match(5, s - in.a1));
  }
  {
    // "B?DE": the shift stops with three bytes of the current match left and
    // is abandoned; both matches stay.
    const ShiftInput in = shift_input(s, "B?DE");
    const auto tokens = medium_run(in.data, in.data.size(), true);
    EXPECT_EQ(token_at(tokens, s).first, match(5, s - in.a1));
    EXPECT_EQ(token_at(tokens, s + 5).first, match(16, s + 5 - (in.a2 + 4)));
  }
}

TEST(ZcompressMedium, NoLookAheadAtTheEmulatedWindowEnd) {
  // The current match ends at s + 5; at window base + 65,274 or beyond the
  // look-ahead (and so the shift) is skipped.
  for (std::uint64_t s : {65268u, 65269u}) {
    const ShiftInput in = shift_input(s, "BCDE");
    const auto tokens = medium_run(in.data, in.data.size(), true);
    const bool shifted = token_at(tokens, s).first == lit('A');
    EXPECT_EQ(shifted, s + 5 < 65274) << s;
  }
}

TEST(ZcompressMedium, WindowSlideTable) {
  const Bytes in = zctest::distinct_bytes(200000, 12);
  struct Case {
    std::uint64_t end;  // one non-final call
    std::uint64_t base;
  };
  // Without repeated four-byte strings every token is a literal: a
  // non-final call stops at end - 261.
  for (const Case& c : std::vector<Case>{{65534, 0}, {65535, 32768}, {98302, 32768}, {98303, 65536}}) {
    SCOPED_TRACE(c.end);
    MediumState s = init_medium_matcher(in, 128, 128);
    medium_steps(s, c.end, false);
    EXPECT_EQ(s.position, c.end - 261);
    EXPECT_EQ(s.window_base, c.base);
    for (auto e : s.tables.head) ASSERT_TRUE(e == 0 || e >= c.base);
    for (auto e : s.tables.prev) ASSERT_TRUE(e == 0 || e >= c.base);
  }
}

TEST(ZcompressMedium, LongMatchesInsertOnlyTheirLastPosition) {
  for (std::uint64_t n : {256u, 257u}) {
    SCOPED_TRACE(n);
    const std::uint64_t p = 2000;
    Bytes in = zctest::random_bytes(p + n + 600, 8);
    std::copy(in.begin() + 100, in.begin() + 100 + static_cast<std::ptrdiff_t>(n), in.begin() + p);
    in[100 + n] = static_cast<std::uint8_t>(in[p + n] ^ 1);
    MediumState s = init_medium_matcher(in, 128, 128);
    medium_steps(s, in.size(), true);
    ASSERT_EQ(token_at(s.tokens, p).first, match(static_cast<std::uint32_t>(n), p - 100));
    for (std::uint64_t q = p + 1; q < p + n; ++q) {
      const bool want = n <= 256 || q == p + n - 1;
      ASSERT_EQ(in_chain(s.tables, hash_at(in, q), q), want) << q;
    }
  }
}

TEST(ZcompressMedium, FindBestBelowFourBytesOfLookaheadIsALiteral) {
  const Bytes in(100, 'x');
  MediumState s = init_medium_matcher(in, 128, 128);
  const MediumMatch m = medium_find_best(s, 50, 3);
  EXPECT_EQ(m.length, 1u);
  EXPECT_EQ(m.match_start, 0u);
  EXPECT_EQ(m.start, 50u);
  EXPECT_EQ(m.first_start, 50u);
  EXPECT_EQ(s.tables.head[hash_at(in, 50)], 0u);  // nothing inserted
}

TEST(ZcompressMedium, ThreeByteMatchIsALiteral) {
  // The head for p is set by hand to a candidate that agrees in three bytes.
  Bytes in = zctest::distinct_bytes(1000, 4);
  const std::uint64_t c = 100, p = 700;
  std::copy(in.begin() + c, in.begin() + c + 3, in.begin() + p);
  in[p + 3] = static_cast<std::uint8_t>(in[c + 3] ^ 1);
  MediumState s = init_medium_matcher(in, 128, 128);
  s.tables.head[hash_at(in, p)] = c;
  const MediumMatch m = medium_find_best(s, p, in.size() - p);
  EXPECT_EQ(m.length, 1u);
  EXPECT_EQ(m.match_start, 0u);
  // With four equal bytes it is a match.
  in[p + 3] = in[c + 3];
  MediumState s2 = init_medium_matcher(in, 128, 128);
  s2.tables.head[hash_at(in, p)] = c;
  const MediumMatch m2 = medium_find_best(s2, p, in.size() - p);
  EXPECT_EQ(m2.length, 4u);
  EXPECT_EQ(m2.match_start, c);
}

TEST(ZcompressMedium, RowStartReinsertionNeverYieldsAMatchFromTheCurrentPosition) {
  // Runs of one byte value fed a byte per row make the row start enter
  // positions again; a chain can then lead to the current position or past
  // it, and such entries are never used.
  Bytes in;
  for (int i = 0; i < 6000; ++i) in.push_back(static_cast<std::uint8_t>((i / 300) % 2 ? 'a' : (i % 7)));
  for (std::uint64_t row : {1u, 2u, 3u, 5u, 263u}) {
    TokenBuffer t;
    Checkpoints<false> cp;
    const std::uint64_t rows = in.size() / row;
    const Bytes part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(rows * row));
    medium_tokens(part, row, rows, 128, 128, t, cp);
    EXPECT_EQ(zctest::expand(t), part) << row;
  }
}

// ---------------------------------------------------------------------------
// Lazy strategies

TEST(ZcompressLazy, FiveByteMatchesAreNotEmitted) {
  Bytes in = zctest::random_bytes(3000, 19);
  const Bytes five = zctest::bytes_of("QWERT");
  for (std::uint64_t at : {100u, 900u, 1700u, 2500u}) std::copy(five.begin(), five.end(), in.begin() + at);
  for (auto run : {run_lazy7, run_level9}) {
    for (auto t : run(in)) EXPECT_FALSE(t.is_match());
  }
}

TEST(ZcompressLazy, WaitingMatchOfLazyLengthIsEmittedWithoutSearch) {
  // At p a match of 40 waits; at p + 1 a match of 100 exists.
  const Bytes s = zctest::random_bytes(120, 99);
  Bytes in = zctest::random_bytes(3000, 98);
  const std::uint64_t a = 200, b = 600, p = 1500;
  std::copy(s.begin(), s.begin() + 40, in.begin() + a);  // s[0..40) then random
  in[a + 40] = static_cast<std::uint8_t>(s[40] ^ 1);
  in[b] = static_cast<std::uint8_t>(s[0] ^ 1);
  std::copy(s.begin() + 1, s.begin() + 101, in.begin() + b + 1);  // s[1..101)
  in[b + 101] = static_cast<std::uint8_t>(s[101] ^ 1);
  std::copy(s.begin(), s.begin() + 102, in.begin() + p);
  for (const auto& [params, lazy_emits] : {std::pair{kLevel7, true}, std::pair{kLevel8, false}}) {
    LazyState st = init_lazy_matcher(in, params);
    lazy_steps(st, in.size(), true);
    const auto [t, at] = token_at(st.tokens, p);
    if (lazy_emits) {
      EXPECT_EQ(t, match(40, p - a));  // P = 40 >= lazy 32: no search at p + 1
    } else {
      EXPECT_EQ(t, lit(s[0]));  // lazy 128: the longer match at p + 1 wins
      EXPECT_EQ(token_at(st.tokens, p + 1).first, match(100, p + 1 - (b + 1)));
    }
  }
}

TEST(ZcompressLazy, InsertionAfterAMatchStopsThreeBytesBeforeTheEnd) {
  // A block of 30 repeats at the very end: the match is emitted at s + 1,
  // after which s + 2 .. end - 3 are inserted and the last two are not.
  const Bytes r = zctest::random_bytes(30, 2);
  Bytes in = zctest::random_bytes(1000, 3);
  std::copy(r.begin(), r.end(), in.begin() + 100);
  in[130] = static_cast<std::uint8_t>(r[0] ^ 1);
  in.insert(in.end(), r.begin(), r.end());
  const std::uint64_t s = 1000, end = in.size();
  for (bool level9 : {false, true}) {
    LazyState st = level9 ? init_level9_matcher(in) : init_lazy_matcher(in, kLevel7);
    if (level9) {
      level9_steps(st, end, true);
    } else {
      lazy_steps(st, end, true);
    }
    ASSERT_EQ(token_at(st.tokens, s).first, match(30, s - 100));
    // Check the tables the way each level hashes.
    for (std::uint64_t q = s + 2; q < end; ++q) {
      std::uint32_t h;
      if (level9) {
        const MatchInput m(in);
        h = ((static_cast<std::uint32_t>(m.byte(q)) << 10) ^ (m.byte(q + 1) << 5) ^ m.byte(q + 2)) & 0x7FFF;
      } else {
        h = hash_at(in, q);
      }
      EXPECT_EQ(in_chain(st.tables, h, q), q <= end - 3) << (level9 ? "level 9 " : "level 7 ") << q;
    }
  }
}

TEST(ZcompressLazy, PendingByteIsEmittedAtTheEnd) {
  for (const char* text : {"a", "ab", "abcabcabcabcabcabcX"}) {
    const Bytes in = zctest::bytes_of(text);
    EXPECT_EQ(zctest::expand(run_lazy7(in)), in) << text;
    EXPECT_EQ(zctest::expand(run_level9(in)), in) << text;
  }
}

TEST(ZcompressLazy, Level9SeedsTheRollingHashFromTheZeroPadding) {
  EXPECT_EQ(init_level9_matcher(zctest::bytes_of("a")).rolling_hash, std::uint32_t{'a'} << 5);
  EXPECT_EQ(init_level9_matcher(Bytes{}).rolling_hash, 0u);
  EXPECT_EQ(init_level9_matcher(zctest::bytes_of("ab")).rolling_hash, (std::uint32_t{'a'} << 5) ^ 'b');
}

TEST(ZcompressLazy, Level9BudgetDependsOnTheWaitingLength) {
  // One step at p over a hand-made chain of 5,000 candidates that all fail:
  // the step costs one checkpoint per candidate examined, plus the pass that
  // takes it, the insertions after an emitted waiting match (P - 2), and the
  // pass that returns (fewer than 262 bytes are left after it).
  const std::uint64_t p = 20000;
  const Bytes in = zctest::distinct_bytes(p + 262, 3);
  struct Case {
    std::uint32_t waiting;
    std::uint64_t budget;
  };
  for (const Case& c : std::vector<Case>{{0, 4096}, {2, 4096}, {6, 4096}, {31, 4096}, {32, 1024}, {100, 1024}}) {
    SCOPED_TRACE(c.waiting);
    LazyState st = init_level9_matcher(in);
    // Every head entry is p - 1, so no later string of the waiting match has
    // an older entry; the chain from p - 1 runs one position back per link.
    std::fill(st.tables.head.begin(), st.tables.head.end(), p - 1);
    for (std::uint64_t x = p - 5000; x < p; ++x) st.tables.prev[x & kWindowMask] = x - 1;
    st.position = p;
    st.prev_length = c.waiting;
    st.prev_start = p - 1 - 700;
    st.pending = true;
    level9_reseed(st);
    auto ctl = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
    ASSERT_TRUE(level9_steps_checked(st, p + 262, false, &*ctl));
    const std::uint64_t inserted = c.waiting >= 3 ? c.waiting - 2 : 0;
    EXPECT_EQ(ctl->counter(), 1 + c.budget + inserted + 1);
  }
}

}  // namespace
