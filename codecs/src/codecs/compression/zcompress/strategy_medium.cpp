// The medium strategy of levels 5 and 6. For each position it finds the best
// match, then looks one match ahead: it also finds the best match where the
// current one ends, and when that one can be extended backwards over the tail
// of the current match it is shifted left and the current match shrinks to a
// literal or to nothing. A 64 KiB window sliding by 32 KiB is emulated on top
// of the absolute positions; it decides when the look-ahead is skipped.
#include <algorithm>

#include "codecs/compression/zcompress/strategies.hpp"

namespace mavrel::codecs::compression {

namespace {

constexpr std::uint64_t kWindowSlideAt = 65274;  // 64 KiB less the lookahead
constexpr std::uint64_t kWindowStep = 32768;
constexpr std::uint64_t kLongMatch = MediumState::kInsertLimit * 16;

template <bool kChecked>
bool slide(MediumState& s, Checkpoints<kChecked>& cp) {
  if (s.position - s.window_base < kWindowSlideAt) return true;
  MAVREL_ZC_POLL(cp);
  s.window_base += kWindowStep;
  // Branch-free: about half the entries fall below the base.
  const std::uint64_t base = s.window_base;
  auto clear_below = [base](ZeroTable& table) {
    for (std::uint64_t& e : table) e &= std::uint64_t{0} - static_cast<std::uint64_t>(e >= base);
  };
  clear_below(s.tables.head);
  clear_below(s.tables.prev);
  MAVREL_ZC_POLL(cp);
  return true;
}

template <bool kChecked>
bool find_best(MediumState& s, std::uint64_t p, std::uint64_t lookahead, MediumMatch& out,
               Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  out = MediumMatch{0, 1, p, p};
  if (lookahead < 4) return true;
  const std::uint64_t c = s.tables.insert(p, s.input.hash4(p));
  if (c == 0 || c >= p || p - c > kMaxHeadDistance) return true;
  MatchCandidate best{0, 2};
  const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch));
  const auto stop = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, s.nice_length));
  MAVREL_ZC_RUN((longest_match<false>(s.input, s.tables, p, c, s.chain_length, stop, cap, best, cp)));
  if (best.length >= 4) {
    out.match_start = best.start;
    out.length = best.length;
  }
  return true;
}

// Tries to extend the look-ahead match `next` backwards over the tail of
// `cur` (next starts where cur ends). The shift stands only when it leaves the
// current match with at most one byte.
template <bool kChecked>
bool left_shift(const MatchInput& in, MediumMatch& cur, MediumMatch& next, Checkpoints<kChecked>& cp) {
  std::uint64_t nc = cur.length;
  std::uint64_t mn = next.match_start;
  std::uint64_t nn = next.length;
  std::uint64_t sn = next.start;
  if (nc < 2 || nc > mn + 1 || nc > sn + 1) return true;
  if (in.byte(mn - nc + 1) != in.byte(sn - nc + 1)) return true;
  if (nn >= 256 || mn < 2) return true;
  if (in.byte(mn - 1) != in.byte(sn - 1)) return true;
  do {
    MAVREL_ZC_POLL(cp);
    --mn;
    --sn;
    --nc;
    ++nn;
  } while (nc >= 1 && nn < 256 && mn >= 2 && in.byte(mn - 1) == in.byte(sn - 1));
  if (nc <= 1 && nn != 2) {
    cur.length = nc;
    next = MediumMatch{mn, nn, sn, next.first_start + 1};
  }
  return true;
}

template <bool kChecked>
bool steps(MediumState& s, std::uint64_t end, bool final, Checkpoints<kChecked>& cp) {
  const MatchInput& in = s.input;
  bool have_next = false;  // the look-ahead match is not kept between calls
  MediumMatch next;
  for (;;) {
    MAVREL_ZC_POLL(cp);
    MAVREL_ZC_RUN(slide(s, cp));
    const std::uint64_t p = s.position;
    if (p == end) return true;
    const std::uint64_t lookahead = end - p;
    MediumMatch cur;
    if (lookahead >= kMinLookahead) {
      if (have_next) {
        cur = next;
      } else {
        MAVREL_ZC_RUN(find_best(s, p, lookahead, cur, cp));
      }
    } else {
      if (!final) return true;
      MAVREL_ZC_RUN(find_best(s, p, lookahead, cur, cp));
    }
    have_next = false;
    MAVREL_ZC_POLL(cp);

    const std::uint64_t start = cur.start;
    const std::uint64_t n = cur.length;
    if (n >= 4 && lookahead > n + 4) {
      if (n > kLongMatch) {
        s.tables.insert(start + n - 1, in.hash4(start + n - 1));
      } else {
        for (std::uint64_t q = std::max(start + 1, cur.first_start); q < start + n; ++q) {
          MAVREL_ZC_POLL(cp);
          s.tables.insert(q, in.hash4(q));
        }
      }
    }

    // The look-ahead is searched with the lookahead of the current position,
    // so its comparison may run past `end`; it is used only once at least
    // kMinLookahead bytes lie ahead of it.
    if (lookahead > kMinLookahead && start + n < s.window_base + kWindowSlideAt) {
      MAVREL_ZC_RUN(find_best(s, start + n, lookahead, next, cp));
      have_next = true;
      if (next.length >= 4) {
        MAVREL_ZC_POLL(cp);
        MAVREL_ZC_RUN(left_shift(in, cur, next, cp));
      }
    }

    const std::uint64_t emitted = cur.length;
    if (emitted >= 4) {
      s.tokens.push_back(DeflateToken::match(static_cast<std::uint32_t>(emitted),
                                             static_cast<std::uint32_t>(start - cur.match_start)));
    } else {
      for (std::uint64_t i = 0; i < emitted; ++i) s.tokens.push_back(DeflateToken::literal_byte(in.byte(start + i)));
    }
    s.position = start + emitted;
  }
}

template <bool kChecked>
bool row_start(MediumState& s, Checkpoints<kChecked>& cp) {
  MAVREL_ZC_RUN(slide(s, cp));
  if (s.position > 0) s.tables.insert(s.position - 1, s.input.hash4(s.position - 1));
  MAVREL_ZC_POLL(cp);
  return true;
}

}  // namespace

MediumState::MediumState(std::span<const std::uint8_t> data, std::uint32_t chain, std::uint32_t nice)
    : input(data), tables(kMultiplicativeHashEntries), chain_length(chain), nice_length(nice) {}

MediumState init_medium_matcher(std::span<const std::uint8_t> input, std::uint32_t chain_length,
                                std::uint32_t nice_length) {
  return MediumState(input, chain_length, nice_length);
}

void medium_slide(MediumState& state) {
  Checkpoints<false> cp;
  slide(state, cp);
}

CodecResult<void> medium_slide_checked(MediumState& state, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!slide(state, cp)) return std::unexpected(cp.take_fault());
  return {};
}

void medium_row_start(MediumState& state) {
  Checkpoints<false> cp;
  row_start(state, cp);
}

CodecResult<void> medium_row_start_checked(MediumState& state, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!row_start(state, cp)) return std::unexpected(cp.take_fault());
  return {};
}

MediumMatch medium_find_best(MediumState& state, std::uint64_t position, std::uint64_t lookahead) {
  Checkpoints<false> cp;
  MediumMatch m;
  find_best(state, position, lookahead, m, cp);
  return m;
}

CodecResult<MediumMatch> medium_find_best_checked(MediumState& state, std::uint64_t position,
                                                  std::uint64_t lookahead, LimitsController* controller) {
  Checkpoints<true> cp(controller);
  MediumMatch m;
  if (!find_best(state, position, lookahead, m, cp)) return std::unexpected(cp.take_fault());
  return m;
}

void medium_steps(MediumState& state, std::uint64_t end, bool final) {
  Checkpoints<false> cp;
  steps(state, end, final, cp);
}

CodecResult<void> medium_steps_checked(MediumState& state, std::uint64_t end, bool final,
                                       LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!steps(state, end, final, cp)) return std::unexpected(cp.take_fault());
  return {};
}

template <bool kChecked>
bool medium_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   std::uint32_t chain_length, std::uint32_t nice_length, TokenBuffer& out,
                   Checkpoints<kChecked>& cp, TokenFeed* feed) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  MediumState s(input, chain_length, nice_length);
  s.tokens.reserve(input.size());  // at most one token per byte
  std::uint64_t end = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    MAVREL_ZC_POLL(cp);
    if (end > 0) MAVREL_ZC_RUN(row_start(s, cp));
    end += row_length;
    MAVREL_ZC_RUN(steps(s, end, false, cp));
    MAVREL_ZC_POLL(cp);
    if (feed != nullptr) feed->offer(s.tokens);
  }
  MAVREL_ZC_RUN(steps(s, input.size(), true, cp));
  MAVREL_ZC_POLL(cp);
  out = std::move(s.tokens);
  return true;
}

template bool medium_tokens<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, std::uint32_t,
                                   std::uint32_t, TokenBuffer&, Checkpoints<false>&, TokenFeed*);
template bool medium_tokens<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, std::uint32_t,
                                  std::uint32_t, TokenBuffer&, Checkpoints<true>&, TokenFeed*);

}  // namespace mavrel::codecs::compression
