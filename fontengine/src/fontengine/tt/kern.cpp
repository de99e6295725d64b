/*
 * Flattens the usable subtables of a kerning table into one sorted list without duplicate keys,
 * which kern_pair_value then searches by bisection. Sorting and searching share key_less, so a
 * change to the order must reach both.
 */
#include "fontengine/tt/kern.hpp"

#include <algorithm>

namespace mavrel::fontengine {
namespace {

bool key_less(const KernPair& a, const KernPair& b) {
  return a.left != b.left ? a.left < b.left : a.right < b.right;
}

}  // namespace

void sort_kern_pairs(std::vector<KernPair>& pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      const KernPair p = pairs[i];
      std::size_t j = i;
      // The strict comparison leaves equal keys in their original order, as the stable sort below
      // does.
      while (j > 0 && key_less(p, pairs[j - 1])) {
        pairs[j] = pairs[j - 1];
        --j;
      }
      pairs[j] = p;
    }
    return;
  }
  std::stable_sort(pairs.begin(), pairs.end(), key_less);
}

std::optional<KernTable> parse_kern(Bytes t) {
  if (t.size() < 4) return std::nullopt;
  KernTable out;
  const std::size_t n_tables = u16_at(t, 2);
  std::uint64_t at = 4;
  for (std::size_t visited = 0; visited < std::min<std::size_t>(n_tables, 32); ++visited) {
    if (!has_range(t, at, 6)) break;
    const std::size_t base = static_cast<std::size_t>(at);
    const std::uint16_t length = u16_at(t, base + 2);
    const std::uint16_t coverage = u16_at(t, base + 4);
    // Ends the whole walk, not just this subtable. It also ensures that each step moves forward.
    if (length < 15) break;
    // The high byte of coverage is the format; the low bits must say horizontal (1) and not
    // minimum values (2). An unusable subtable is still stepped over by its length.
    const bool usable = (coverage >> 8) == 0 && (coverage & 0x3) == 0x1 && has_range(t, at, 14);
    if (usable) {
      const std::size_t pairs = u16_at(t, base + 6);
      // The stated pair count is not relied on: a subtable of length 26 yields at most (26 - 14) /
      // 6 = 2 pairs.
      const std::uint64_t sub_end = std::min<std::uint64_t>(at + length, t.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint64_t p = at + 14 + 6 * std::uint64_t{i};
        if (p + 6 > sub_end) break;
        const std::size_t q = static_cast<std::size_t>(p);
        out.pairs.push_back({u16_at(t, q), u16_at(t, q + 2), i16_at(t, q + 4)});
      }
    }
    at = at + length;  // at most 0x10000 past the table: cannot wrap
  }
  sort_kern_pairs(out.pairs);
  // Keeps the first of each run of equal keys. As the sort is stable, that is the pair met first
  // in the table.
  out.pairs.erase(std::unique(out.pairs.begin(), out.pairs.end(),
                              [](const KernPair& a, const KernPair& b) { return a.left == b.left && a.right == b.right; }),
                  out.pairs.end());
  return out;
}

std::int16_t kern_pair_value(const KernTable& kern, std::uint16_t left, std::uint16_t right) {
  const KernPair key{left, right, 0};
  auto it = std::lower_bound(kern.pairs.begin(), kern.pairs.end(), key, key_less);
  if (it != kern.pairs.end() && it->left == left && it->right == right) return it->value;
  return 0;
}

}  // namespace mavrel::fontengine
