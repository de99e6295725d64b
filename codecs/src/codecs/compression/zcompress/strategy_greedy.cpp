// The greedy strategy of levels 2 to 4: at each position the longest match a
// short chain search finds is emitted at once. The search also ends early at
// the first fully compared candidate that is not longer than the best so far.
// The levels differ in their parameters and in how many positions of an
// emitted match enter the tables.
#include <algorithm>

#include "codecs/compression/zcompress/strategies.hpp"

namespace mavrel::codecs::compression {

namespace {

template <bool kChecked>
bool insert_all(GreedyState& s, std::uint64_t from, std::uint64_t to, Checkpoints<kChecked>& cp) {
  for (std::uint64_t q = from; q < to; ++q) {
    MAVREL_ZC_POLL(cp);
    s.tables.insert(q, s.input.hash4(q));
  }
  return true;
}

// Enters the positions after p that a match of n covers: none when too little
// input follows the match, only the last for a long match, else all of them.
template <bool kChecked>
bool insert_match(GreedyState& s, std::uint64_t p, std::uint64_t n, std::uint64_t lookahead,
                  Checkpoints<kChecked>& cp) {
  const GreedyParams& g = s.params;
  if (g.level2) {
    if (lookahead - n < 4) return true;
    if (n > g.insert_limit) {
      s.tables.insert(p + n - 1, s.input.hash4(p + n - 1));
      return true;
    }
  } else {
    if (lookahead <= n + 4) return true;
    if (n > 16 * static_cast<std::uint64_t>(g.insert_limit)) {
      s.tables.insert(p + n - 1, s.input.hash4(p + n - 1));
      return true;
    }
  }
  return insert_all(s, p + 1, p + n, cp);
}

template <bool kChecked>
bool greedy_run(GreedyState& s, std::uint64_t end, bool final, Checkpoints<kChecked>& cp) {
  const MatchInput& in = s.input;
  for (;;) {
    MAVREL_ZC_POLL(cp);
    const std::uint64_t p = s.position;
    if (p == end) return true;
    const std::uint64_t lookahead = end - p;
    if (!final && lookahead < kMinLookahead) return true;
    MatchCandidate best{0, 2};
    if (lookahead >= 4) {
      const std::uint64_t c = s.tables.insert(p, in.hash4(p));
      if (c != 0 && p - c <= kMaxHeadDistance) {
        const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch));
        const auto stop = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, s.params.nice_length));
        MAVREL_ZC_RUN((longest_match<true>(in, s.tables, p, c, s.params.chain_length, stop, cap, best, cp)));
      }
    }
    if (best.length >= 4) {
      const std::uint64_t n = best.length;
      s.tokens.push_back(DeflateToken::match(best.length, static_cast<std::uint32_t>(p - best.start)));
      MAVREL_ZC_POLL(cp);
      MAVREL_ZC_RUN(insert_match(s, p, n, lookahead, cp));
      s.position = p + n;
    } else {
      s.tokens.push_back(DeflateToken::literal_byte(in.byte(p)));
      s.position = p + 1;
    }
  }
}

}  // namespace

GreedyState::GreedyState(std::span<const std::uint8_t> data, const GreedyParams& p)
    : input(data), tables(kMultiplicativeHashEntries), params(p) {}

void greedy_steps(GreedyState& state, std::uint64_t end, bool final) {
  Checkpoints<false> cp;
  greedy_run(state, end, final, cp);
}

CodecResult<void> greedy_steps_checked(GreedyState& state, std::uint64_t end, bool final,
                                       LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!greedy_run(state, end, final, cp)) return std::unexpected(cp.take_fault());
  return {};
}

template <bool kChecked>
bool greedy_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   const GreedyParams& params, TokenBuffer& out, Checkpoints<kChecked>& cp, TokenFeed* feed) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  GreedyState s(input, params);
  s.tokens.reserve(input.size());  // at most one token per byte
  std::uint64_t end = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    end += row_length;
    MAVREL_ZC_POLL(cp);
    MAVREL_ZC_RUN(greedy_run(s, end, false, cp));
    MAVREL_ZC_POLL(cp);
    if (feed != nullptr) feed->offer(s.tokens);
  }
  MAVREL_ZC_RUN(greedy_run(s, input.size(), true, cp));
  MAVREL_ZC_POLL(cp);
  out = std::move(s.tokens);
  return true;
}

template bool greedy_tokens<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const GreedyParams&,
                                   TokenBuffer&, Checkpoints<false>&, TokenFeed*);
template bool greedy_tokens<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const GreedyParams&,
                                  TokenBuffer&, Checkpoints<true>&, TokenFeed*);

TokenBuffer compress_greedy(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                          std::uint64_t rows, const GreedyParams& params) {
  Checkpoints<false> cp;
  TokenBuffer tokens;
  greedy_tokens(input, row_length, rows, params, tokens, cp);
  return tokens;
}

CodecResult<TokenBuffer> compress_greedy_checked(std::span<const std::uint8_t> input,
                                                               std::uint64_t row_length, std::uint64_t rows,
                                                               const GreedyParams& params,
                                                               LimitsController* controller) {
  Checkpoints<true> cp(controller);
  TokenBuffer tokens;
  if (!greedy_tokens(input, row_length, rows, params, tokens, cp)) return std::unexpected(cp.take_fault());
  return tokens;
}

}  // namespace mavrel::codecs::compression
