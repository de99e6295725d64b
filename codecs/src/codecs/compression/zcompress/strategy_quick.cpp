// The quick strategy of level 1: one hash probe per position, no chains, the
// head candidate taken when it matches at least four bytes. Only the position
// of each step is entered into the head table, never the positions a match
// covers. The tokens are written as fixed-code blocks.
#include <algorithm>

#include "codecs/compression/zcompress/strategies.hpp"

namespace mavrel::codecs::compression {

namespace {

// From here on, inside the last 261 positions of every 32 KiB stretch, a long
// run of one byte value is preferred at distance 1 when it is at least as
// long as the match found.
constexpr std::uint64_t kRunRuleStart = 65274;
constexpr std::uint64_t kRunRuleOffset = 32507;

inline std::uint64_t hash_insert(const MatchInput& in, std::uint64_t p, std::uint64_t* table) {
  const std::uint32_t h = in.hash4(p);
  const std::uint64_t old = table[h];
  table[h] = p;
  return old;
}

template <bool kChecked>
bool quick_step(const MatchInput& in, std::uint64_t end, std::uint64_t& position, std::uint64_t* table,
                TokenBuffer& tokens, Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  const std::uint64_t p = position;
  const std::uint64_t lookahead = end - p;
  std::uint32_t n = 0;
  std::uint64_t distance = 0;
  if (lookahead >= 4) {
    // An empty head reads as position 0 and is tried like any other.
    const std::uint64_t c = hash_insert(in, p, table);
    distance = p - c;
    if (distance >= 1 && distance <= kMaxHeadDistance &&
        in.load<std::uint16_t>(c) == in.load<std::uint16_t>(p)) {
      n = in.match_length(c, p, static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch)));
    }
  }
  if (n >= 4) {
    std::uint32_t length = n;
    if (p >= kRunRuleStart && (p & kWindowMask) >= kRunRuleOffset && in.byte(p - 1) == in.byte(p)) {
      const std::uint32_t run =
          in.match_length(p - 1, p, static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, kMaxMatch)));
      if (run >= n) {
        length = run;
        distance = 1;
      }
    }
    tokens.push_back(DeflateToken::match(length, static_cast<std::uint32_t>(distance)));
    position = p + length;
  } else {
    tokens.push_back(DeflateToken::literal_byte(in.byte(p)));
    position = p + 1;
  }
  return true;
}

}  // namespace

std::uint64_t quick_hash_insert(const MatchInput& data, std::uint64_t position, std::span<std::uint64_t> table) {
  return hash_insert(data, position, table.data());
}

void deflate_quick_step(const MatchInput& data, std::uint64_t end, std::uint64_t& position,
                        std::span<std::uint64_t> table, TokenBuffer& tokens) {
  Checkpoints<false> cp;
  quick_step(data, end, position, table.data(), tokens, cp);
}

CodecResult<void> deflate_quick_step_checked(const MatchInput& data, std::uint64_t end, std::uint64_t& position,
                                             std::span<std::uint64_t> table, TokenBuffer& tokens,
                                             LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!quick_step(data, end, position, table.data(), tokens, cp)) return std::unexpected(cp.take_fault());
  return {};
}

template <bool kChecked>
bool quick_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                  QuickTokens& out, Checkpoints<kChecked>& cp) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  const MatchInput in(input);
  const std::uint64_t total = input.size();
  std::vector<std::uint64_t> head(kQuickHeadEntries, 0);
  // At most one token per byte; the tail holds what is left after the rows.
  out.main.reserve(input.size());
  out.tail.reserve(std::min<std::size_t>(input.size(), kMinLookahead));
  std::uint64_t end = 0;
  std::uint64_t p = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    MAVREL_ZC_POLL(cp);
    if (p > 0) {
      MAVREL_ZC_POLL(cp);
      hash_insert(in, p - 1, head.data());
    }
    end += row_length;
    while (end - p >= kMinLookahead) MAVREL_ZC_RUN(quick_step(in, end, p, head.data(), out.main, cp));
  }
  while (p < total) MAVREL_ZC_RUN(quick_step(in, total, p, head.data(), out.tail, cp));
  MAVREL_ZC_POLL(cp);
  return true;
}

template bool quick_tokens<false>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, QuickTokens&,
                                  Checkpoints<false>&);
template bool quick_tokens<true>(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t, QuickTokens&,
                                 Checkpoints<true>&);

}  // namespace mavrel::codecs::compression
