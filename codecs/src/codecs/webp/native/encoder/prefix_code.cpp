// Prefix-code construction: count smoothing, the merge tree under a rising
// count floor, canonical codes; code-length tokens.
#include "codecs/webp/native/encoder/prefix_code.hpp"

#include <algorithm>

namespace mavrel::codecs::webp {

namespace {

// A checkpoint every 64 steps of a scan (with a controller).
template <bool CHECKED>
struct Ticker {
  LimitsController* controller;
  std::uint64_t steps = 0;
  // The count lives in the ticker, which build shares with smooth by reference, so the interval of
  // 64 runs on from one loop to the next.
  EncodeResult<void> tick() {
    if constexpr (CHECKED) {
      if (++steps % 64 == 0) return encoder_checkpoint(controller);
    }
    return {};
  }
  // Checks at once and leaves the step count as it is; meant for points whose spacing the count
  // does not bound, such as each merge.
  EncodeResult<void> now() {
    if constexpr (CHECKED) return encoder_checkpoint(controller);
    return {};
  }
};

std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Evens out the counts in w[0, last_used] for run-length coding.
template <bool CHECKED>
EncodeResult<void> smooth(std::vector<std::uint32_t>& w, std::vector<std::uint8_t>& f, Ticker<CHECKED>& t) {
  // Zeros at the tail stay out of the smoothing, so unused symbols at the end of the alphabet
  // cannot gain a count.
  std::size_t length = w.size();
  while (length > 0 && w[length - 1] == 0) --length;
  if (length == 0) return {};
  f.assign(length, 0);
  // Long runs (5 zeros, 7 of a non-zero count) are left as they are.
  {
    std::uint32_t v = w[0];
    std::size_t r = 0;
    // The extra pass at i == length closes the last run; the test order keeps w[length] from being
    // read there.
    for (std::size_t i = 0; i <= length; ++i) {
      MAVREL_ENCODE_TRY(t.tick());
      if (i == length || w[i] != v) {
        if ((v == 0 && r >= 5) || (v != 0 && r >= 7)) std::fill(f.begin() + (i - r), f.begin() + i, 1);
        r = 1;
        if (i < length) v = w[i];
      } else {
        ++r;
      }
    }
  }
  // Strides of counts near their average become that average.
  std::uint32_t s = 0, sum = 0, m = w[0];
  // A stride grows while each count is within 3 of m. A flagged entry ends the stride before it
  // and the one it starts, so it stands alone and is never rewritten. Counts 5, 6, 5, 7 form one
  // stride with sum 23, and all four become (23 + 2) / 4 = 6.
  for (std::size_t i = 0; i <= length; ++i) {
    MAVREL_ENCODE_TRY(t.tick());
    const bool ends = i == length || f[i] != 0 || (i > 0 && f[i - 1] != 0) || abs_diff(w[i], m) >= 4;
    if (ends) {
      if (s >= 4 || (s == 3 && sum == 0)) {
        std::uint32_t value = (sum + s / 2) / s;
        // A stride with any use must not round down to zero, or a used symbol would lose its code:
        // 1, 0, 0, 0 gives (1 + 2) / 4 = 0 and is raised to 1. An all-zero stride stays unused.
        if (value == 0) value = 1;
        if (sum == 0) value = 0;
        std::fill(w.begin() + static_cast<std::ptrdiff_t>(i - s), w.begin() + static_cast<std::ptrdiff_t>(i), value);
      }
      // The next stride is judged against the rounded mean of the four counts ahead; near the end,
      // where four are not left, against its first count alone.
      if (i + 3 < length)
        m = (w[i] + w[i + 1] + w[i + 2] + w[i + 3] + 2) / 4;
      else if (i < length)
        m = w[i];
      else
        m = 0;
      s = 1;
      sum = i < length ? w[i] : 0;
    } else {
      ++s;
      sum += w[i];
      // From the fourth entry on, the target follows the mean of the stride itself, so a slow
      // drift can continue it.
      if (s >= 4) m = (sum + s / 2) / s;
    }
  }
  return {};
}

// The spans share the alphabet's size. 2^limit must be at least the number of used symbols, since
// no tree of that depth holds more leaves and the floor loop ends only when the depth fits.
template <bool CHECKED>
EncodeResult<void> build(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                         std::span<std::uint16_t> codes, PrefixCodeWorkspace& ws, std::uint8_t limit,
                         LimitsController* controller) {
  Ticker<CHECKED> t{controller};
  MAVREL_ENCODE_TRY(t.now());
  const std::size_t n = counts.size();
  std::vector<std::uint32_t>& w = ws.counts;
  w.assign(counts.begin(), counts.end());
  MAVREL_ENCODE_TRY(smooth(w, ws.run_flags, t));

  std::fill(lengths.begin(), lengths.end(), 0);
  std::fill(codes.begin(), codes.end(), 0);
  std::size_t used = 0;
  std::size_t only = 0;
  for (std::size_t s = 0; s < n; ++s) {
    MAVREL_ENCODE_TRY(t.tick());
    if (w[s] != 0) {
      ++used;
      only = s;
    }
  }
  // A tree needs two leaves. A lone symbol gets length 1 and keeps the code 0 filled in above.
  if (used < 2) {
    if (used == 1) lengths[only] = 1;
    return {};
  }

  using Entry = PrefixCodeWorkspace::Entry;
  // Raising small counts to the floor flattens the tree, and the whole tree is rebuilt for each
  // floor. With limit 3, leaf counts 8, 4, 2, 1, 1 reach depth 4 at floor 1; floor 2 makes them 8,
  // 4, 2, 2, 2, and the depth is 3.
  for (std::uint32_t floor = 1;; floor *= 2) {
    ws.pool.clear();
    ws.leaves.clear();
    for (std::size_t s = 0; s < n; ++s) {
      MAVREL_ENCODE_TRY(t.tick());
      if (w[s] == 0) continue;
      // The leaf must enter the pool before its entry is made, as the entry refers to it by index;
      // an index stays valid when the pool grows.
      ws.pool.push_back({static_cast<std::int64_t>(s), 0, 0});
      ws.leaves.push_back({static_cast<std::int64_t>(s), ws.pool.size() - 1, std::max(w[s], floor)});
    }
    // Largest count first, smaller symbol first among equal counts (stable
    // over the increasing symbols).
    std::stable_sort(ws.leaves.begin(), ws.leaves.end(),
                     [](const Entry& a, const Entry& b) { return a.count > b.count; });
    // The sort itself passes no checkpoint, so its entries are counted here afterwards.
    if constexpr (CHECKED) {
      for (std::size_t i = 0; i < ws.leaves.size(); ++i) MAVREL_ENCODE_TRY(t.tick());
    }
    // The leaf list doubles as the merge queue: it stays sorted with the smallest counts at the
    // back, where both pops take them.
    std::vector<Entry>& list = ws.leaves;
    while (list.size() > 1) {
      MAVREL_ENCODE_TRY(t.now());
      const Entry a = list.back();
      list.pop_back();
      const Entry b = list.back();
      list.pop_back();
      ws.pool.push_back({-1, a.node, b.node});
      const Entry merged{-1, ws.pool.size() - 1, a.count + b.count};
      std::size_t at = 0;
      // The merged node goes in front of entries with an equal count, so those are taken from the
      // back before it. This keeps ties from deepening the tree.
      while (at < list.size() && list[at].count > merged.count) {
        MAVREL_ENCODE_TRY(t.tick());
        ++at;
      }
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), merged);
    }
    std::fill(lengths.begin(), lengths.end(), 0);
    std::uint32_t deepest = 0;
    ws.walk.clear();
    ws.walk.emplace_back(list[0].node, 0);
    // An explicit stack replaces recursion; each leaf's depth is its code length. Symbols with no
    // leaf keep length 0.
    while (!ws.walk.empty()) {
      MAVREL_ENCODE_TRY(t.now());
      const auto [index, depth] = ws.walk.back();
      ws.walk.pop_back();
      const PrefixCodeWorkspace::Node& node = ws.pool[index];
      if (node.symbol >= 0) {
        lengths[static_cast<std::size_t>(node.symbol)] = static_cast<std::uint8_t>(depth);
        deepest = std::max(deepest, depth);
      } else {
        ws.walk.emplace_back(node.right, depth + 1);
        ws.walk.emplace_back(node.left, depth + 1);
      }
    }
    // Lengths from a tree that is too deep are dropped, and the next floor overwrites them.
    if (deepest <= limit) break;
    MAVREL_ENCODE_TRY(t.now());
  }

  // Codes rise by one in symbol order within a length and double when moving to the next length.
  // Lengths 2, 1, 2 give 10, 0, 11 in binary, stored bit-reversed as 1, 0, 3.
  std::uint16_t k = 0;
  for (std::uint32_t l = 1; l <= limit; ++l) {
    MAVREL_ENCODE_TRY(t.now());
    for (std::size_t s = 0; s < n; ++s) {
      MAVREL_ENCODE_TRY(t.tick());
      if (lengths[s] != l) continue;
      std::uint16_t reversed = 0;
      for (std::uint32_t b = 0; b < l; ++b)
        reversed = static_cast<std::uint16_t>(reversed | (((k >> b) & 1) << (l - 1 - b)));
      codes[s] = reversed;
      ++k;
    }
    k = static_cast<std::uint16_t>(k << 1);
  }
  return {};
}

template <bool CHECKED>
EncodeResult<void> tokens_of(std::span<const std::uint8_t> x, std::vector<CodeLengthToken>& out,
                             LimitsController* controller) {
  out.clear();
  std::uint64_t emitted = 0, scanned = 0;
  auto emit = [&](std::uint8_t code, std::uint8_t extra) -> EncodeResult<void> {
    out.push_back({code, extra});
    if constexpr (CHECKED) {
      if (++emitted % 16 == 0) return encoder_checkpoint(controller);
    }
    return {};
  };
  // Since 8 counts as already seen, an array that opens with a run of 8s can start with a repeat
  // token.
  std::uint8_t previous = 8;
  std::size_t i = 0;
  while (i < x.size()) {
    const std::uint8_t v = x[i];
    std::size_t end = i + 1;
    while (end < x.size() && x[end] == v) ++end;
    if constexpr (CHECKED) {
      for (std::size_t j = i; j < end; ++j)
        if (++scanned % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    std::size_t r = end - i;
    i = end;
    if (v != 0) {
      // Code 16 can only repeat the previous length, so a new value is first written out once.
      // Nine 5s become 5, then 16 with extra 3 for six more, then 5, 5.
      if (v != previous) {
        MAVREL_ENCODE_TRY(emit(v, 0));
        --r;
      }
      while (r > 0) {
        if (r < 3) {
          for (; r > 0; --r) MAVREL_ENCODE_TRY(emit(v, 0));
        } else if (r < 7) {
          MAVREL_ENCODE_TRY(emit(16, static_cast<std::uint8_t>(r - 3)));
          r = 0;
        } else {
          MAVREL_ENCODE_TRY(emit(16, 3));
          r -= 6;
        }
      }
      // Zero runs leave this alone, so in 5, 0, 5, 5, 5 the last three 5s are a single 16 with
      // extra 0.
      previous = v;
    } else {
      // Takes the longest zero token that fits: 150 zeros are 18 with extra 127 (138 zeros), then
      // 18 with extra 1 (12 zeros). One or two left over are written as plain zeros.
      while (r > 2) {
        if (r <= 10) {
          MAVREL_ENCODE_TRY(emit(17, static_cast<std::uint8_t>(r - 3)));
          r = 0;
        } else if (r >= 139) {
          MAVREL_ENCODE_TRY(emit(18, 127));
          r -= 138;
        } else {
          MAVREL_ENCODE_TRY(emit(18, static_cast<std::uint8_t>(r - 11)));
          r = 0;
        }
      }
      for (; r > 0; --r) MAVREL_ENCODE_TRY(emit(0, 0));
    }
  }
  return {};
}

}  // namespace

// The result can be dropped because the unchecked build has no checkpoint that could fail.
void build_prefix_code(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                       std::span<std::uint16_t> codes, PrefixCodeWorkspace& workspace, std::uint8_t limit) {
  (void)build<false>(counts, lengths, codes, workspace, limit, nullptr);
}

EncodeResult<void> build_prefix_code(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                                     std::span<std::uint16_t> codes, PrefixCodeWorkspace& workspace,
                                     std::uint8_t limit, LimitsController* controller) {
  // Without a controller the checkpoints are compiled out; the codes are the same either way.
  if (controller == nullptr) return build<false>(counts, lengths, codes, workspace, limit, nullptr);
  return build<true>(counts, lengths, codes, workspace, limit, controller);
}

void code_length_tokens(std::span<const std::uint8_t> lengths, std::vector<CodeLengthToken>& tokens) {
  (void)tokens_of<false>(lengths, tokens, nullptr);
}

EncodeResult<void> code_length_tokens(std::span<const std::uint8_t> lengths, std::vector<CodeLengthToken>& tokens,
                                      LimitsController* controller) {
  if (controller == nullptr) return tokens_of<false>(lengths, tokens, nullptr);
  return tokens_of<true>(lengths, tokens, controller);
}

}  // namespace mavrel::codecs::webp
