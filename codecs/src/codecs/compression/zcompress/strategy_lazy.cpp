// The lazy strategies of levels 7 to 9. Every decision is deferred by one
// position: a match found at p is emitted only when the search at p + 1 does
// not find a longer one. Matches shorter than 6 bytes count as no match.
// Levels 7 and 8 use the multiplicative hash and the plain chain search, and
// their routine writes the whole zlib stream. Level 9 uses a rolling
// three-byte hash and the offset-chain search, which reaches older candidates
// through the chains of later positions of the same string.
#include <algorithm>

#include "codecs/compression/zcompress/strategies.hpp"

namespace mavrel::codecs::compression {

namespace {

constexpr std::uint32_t kShortestLazyMatch = 6;
constexpr std::uint32_t kRollingMask = 0x7FFF;

template <bool kLevel9>
inline std::uint64_t lazy_insert(LazyState& s, std::uint64_t p) {
  if constexpr (kLevel9) {
    s.rolling_hash = ((s.rolling_hash << 5) ^ s.input.byte(p + 2)) & kRollingMask;
    return s.tables.insert(p, s.rolling_hash);
  } else {
    return s.tables.insert(p, s.input.hash4(p));
  }
}

// The level-9 search at p from the first candidate c. A match for the string
// at p must also match the string at p + offset, so the candidate may be
// taken from the chain of whichever later string of the match has the oldest
// entry; the walk follows that chain and compares at entry - offset.
template <bool kChecked>
bool offset_chain_search(const LazyState& s, std::uint64_t p, std::uint64_t c, std::uint64_t lookahead,
                         std::uint32_t budget, MatchCandidate& best, Checkpoints<kChecked>& cp) {
  const MatchInput& in = s.input;
  const ZeroTable& head = s.tables.head;
  const ZeroTable& prev = s.tables.prev;
  const std::uint64_t limit_base = chain_limit(p);
  const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch));

  std::uint64_t offset = 0;
  if (best.length >= 3) {
    std::uint32_t h = (static_cast<std::uint32_t>(in.byte(p + 1)) << 5) ^ in.byte(p + 2);
    for (std::uint32_t i = 3; i <= best.length; ++i) {
      h = ((h << 5) ^ in.byte(p + i)) & kRollingMask;
      if (head[h] < c) {
        c = head[h];
        offset = i - 2;
      }
    }
  }
  std::uint64_t limit = limit_base + offset;
  if (c <= limit) return true;

  for (;;) {
    if (c >= p + offset) break;  // never a candidate at or after p
    const std::uint64_t candidate = c - offset;
    MAVREL_ZC_POLL(cp);
    if (in.quick_match_check(candidate, p, best.length)) {
      const std::uint32_t n = in.match_length(candidate, p, cap);
      if (n > best.length) {
        best = MatchCandidate{candidate, n};
        if (n >= lookahead || n >= kMaxMatch) break;
        if (n >= 4 && candidate + n < p) {
          // Re-select the chain: the oldest entry among the strings of the
          // new match, found through their chain links.
          c = candidate;
          offset = 0;
          for (std::uint64_t i = 0; i + 3 <= n; ++i) {
            const std::uint64_t pos = prev[(candidate + i) & kWindowMask];
            if (pos < c) {
              c = pos;
              offset = i;
              if (pos <= limit_base + i) return true;
            }
          }
          limit = limit_base + offset;
          continue;  // without using the budget
        }
      }
    }
    if (--budget == 0) break;
    c = prev[c & kWindowMask];
    if (c <= limit) break;
  }
  return true;
}

template <bool kLevel9, bool kChecked>
bool steps(LazyState& s, std::uint64_t end, bool final, Checkpoints<kChecked>& cp) {
  const MatchInput& in = s.input;
  const LazyParams& lp = s.params;
  for (;;) {
    MAVREL_ZC_POLL(cp);
    const std::uint64_t p = s.position;
    if (p == end) {
      if (final && s.pending) {
        s.tokens.push_back(DeflateToken::literal_byte(in.byte(end - 1)));
        s.pending = false;
      }
      return true;
    }
    const std::uint64_t lookahead = end - p;
    if (!final && lookahead < kMinLookahead) return true;

    const std::uint64_t waiting_start = s.prev_start;
    const std::uint32_t waiting = s.prev_length;
    std::uint32_t r = 2;
    if (lookahead >= 4) {
      const std::uint64_t c = lazy_insert<kLevel9>(s, p);
      if (c != 0 && c < p && p - c <= kMaxHeadDistance && waiting < lp.lazy) {
        MatchCandidate best{s.prev_start, waiting >= 3 ? waiting : 2u};
        const std::uint32_t budget = best.length < lp.good ? lp.chain : lp.chain >> 2;
        if constexpr (kLevel9) {
          MAVREL_ZC_RUN(offset_chain_search(s, p, c, lookahead, budget, best, cp));
        } else {
          const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch));
          const auto stop = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, lp.nice));
          MAVREL_ZC_RUN((longest_match<false>(in, s.tables, p, c, budget, stop, cap, best, cp)));
        }
        r = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, best.length));
        if (r > waiting) s.prev_start = best.start;
        if (r < kShortestLazyMatch) r = 2;
      }
    }

    if (waiting >= 3 && r <= waiting) {
      // The waiting match from p - 1 wins.
      s.tokens.push_back(DeflateToken::match(waiting, static_cast<std::uint32_t>(p - 1 - waiting_start)));
      const std::uint64_t room = end >= p + 3 ? end - 3 - p : 0;
      const std::uint64_t k = std::min<std::uint64_t>(room, waiting - 2);
      for (std::uint64_t q = p + 1; q <= p + k; ++q) {
        MAVREL_ZC_POLL(cp);
        lazy_insert<kLevel9>(s, q);
      }
      s.position = p + waiting - 1;
      s.prev_length = 0;
      s.pending = false;
    } else if (s.pending) {
      s.tokens.push_back(DeflateToken::literal_byte(in.byte(p - 1)));
      s.prev_length = r;
      s.position = p + 1;
    } else {
      s.prev_length = r;
      s.pending = true;
      s.position = p + 1;
    }
  }
}

}  // namespace

LazyState::LazyState(std::span<const std::uint8_t> data, const LazyParams& p, std::size_t head_entries)
    : input(data), tables(head_entries), params(p) {}

LazyState init_lazy_matcher(std::span<const std::uint8_t> input, const LazyParams& params) {
  return LazyState(input, params, kMultiplicativeHashEntries);
}

LazyState init_level9_matcher(std::span<const std::uint8_t> input) {
  LazyState s(input, kLevel9Params, kChainEntries);
  s.rolling_hash = (static_cast<std::uint32_t>(s.input.byte(0)) << 5) ^ s.input.byte(1);
  return s;
}

void level9_reseed(LazyState& state) {
  state.rolling_hash =
      (static_cast<std::uint32_t>(state.input.byte(state.position)) << 5) ^ state.input.byte(state.position + 1);
}

void lazy_steps(LazyState& state, std::uint64_t end, bool final) {
  Checkpoints<false> cp;
  steps<false>(state, end, final, cp);
}

CodecResult<void> lazy_steps_checked(LazyState& state, std::uint64_t end, bool final, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!steps<false>(state, end, final, cp)) return std::unexpected(cp.take_fault());
  return {};
}

void level9_steps(LazyState& state, std::uint64_t end, bool final) {
  Checkpoints<false> cp;
  steps<true>(state, end, final, cp);
}

CodecResult<void> level9_steps_checked(LazyState& state, std::uint64_t end, bool final,
                                       LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!steps<true>(state, end, final, cp)) return std::unexpected(cp.take_fault());
  return {};
}

template <bool kChecked>
bool lazy_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                 const LazyParams& params, TokenBuffer& out, Checkpoints<kChecked>& cp, TokenFeed* feed) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  LazyState s = init_lazy_matcher(input, params);
  s.tokens.reserve(input.size());  // at most one token per byte
  std::uint64_t end = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    end += row_length;
    MAVREL_ZC_POLL(cp);
    MAVREL_ZC_RUN((steps<false>(s, end, false, cp)));
    MAVREL_ZC_POLL(cp);
    if (feed != nullptr) feed->offer(s.tokens);
  }
  MAVREL_ZC_RUN((steps<false>(s, input.size(), true, cp)));
  MAVREL_ZC_POLL(cp);
  out = std::move(s.tokens);
  return true;
}

template bool lazy_tokens<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const LazyParams&,
                                 TokenBuffer&, Checkpoints<false>&, TokenFeed*);
template bool lazy_tokens<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const LazyParams&,
                                TokenBuffer&, Checkpoints<true>&, TokenFeed*);

template <bool kChecked>
bool lazy_stream(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                 const LazyParams& params, support::FileBytes& out, Checkpoints<kChecked>& cp) {
  TokenBuffer tokens;
  // The tables are released before the blocks are written.
  MAVREL_ZC_RUN(lazy_tokens(input, row_length, rows, params, tokens, cp));
  return emit_zlib_stream(
      0x78, 0xDA, input, deflate_blocks_size_bound(tokens, kLazyBlockTokens),
      [&](DeflateBitWriter& w) { return write_blocks(tokens, input, kLazyBlockTokens, w, cp); }, out, cp);
}

template bool lazy_stream<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const LazyParams&,
                                 support::FileBytes&, Checkpoints<false>&);
template bool lazy_stream<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, const LazyParams&,
                                support::FileBytes&, Checkpoints<true>&);

support::FileBytes compress_lazy_stream(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                               std::uint64_t rows, const LazyParams& params) {
  Checkpoints<false> cp;
  support::FileBytes out;
  lazy_stream(input, row_length, rows, params, out, cp);
  return out;
}

CodecResult<support::FileBytes> compress_lazy_stream_checked(std::span<const std::uint8_t> input,
                                                             std::uint64_t row_length, std::uint64_t rows,
                                                             const LazyParams& params,
                                                             LimitsController* controller) {
  Checkpoints<true> cp(controller);
  support::FileBytes out;
  if (!lazy_stream(input, row_length, rows, params, out, cp)) return std::unexpected(cp.take_fault());
  return out;
}

template <bool kChecked>
bool level9_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   TokenBuffer& out, Checkpoints<kChecked>& cp, TokenFeed* feed) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  LazyState s = init_level9_matcher(input);
  s.tokens.reserve(input.size());  // at most one token per byte
  std::uint64_t end = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    MAVREL_ZC_POLL(cp);
    if (end > 0) {
      // Restart the rolling hash from the two bytes at the current position,
      // so that the next insertion hashes the three bytes there whatever was
      // inserted before.
      MAVREL_ZC_POLL(cp);
      level9_reseed(s);
      MAVREL_ZC_POLL(cp);
    }
    end += row_length;
    MAVREL_ZC_RUN((steps<true>(s, end, false, cp)));
    MAVREL_ZC_POLL(cp);
    if (feed != nullptr) feed->offer(s.tokens);
  }
  MAVREL_ZC_RUN((steps<true>(s, input.size(), true, cp)));
  MAVREL_ZC_POLL(cp);
  out = std::move(s.tokens);
  return true;
}

template bool level9_tokens<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                                   TokenBuffer&, Checkpoints<false>&, TokenFeed*);
template bool level9_tokens<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                                  TokenBuffer&, Checkpoints<true>&, TokenFeed*);

}  // namespace mavrel::codecs::compression
