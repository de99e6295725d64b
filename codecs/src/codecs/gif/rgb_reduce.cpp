// Reduction of RGB frames with more than 256 distinct colours.
#include "codecs/gif/rgb_reduce.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "codecs/gif/median_cut.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::gif {

namespace {

constexpr std::size_t CHECK_STEP = 1024;
constexpr std::size_t GROUPS = 256;

// Position 0 is skipped and so are positions between multiples of 1024: a loop over 2500 items
// polls at 1024 and 2048.
CodecResult<void> poll_at(LimitsController* controller, std::size_t position) {
  if (controller != nullptr && position != 0 && position % CHECK_STEP == 0)
    return LimitsController::checkpoint(controller);
  return {};
}

// Distinct colours in order of first occurrence with saturating counts, and
// a table from each colour to its position. Only insertion and lookup are
// used, so the table's layout never shows in the result.
class ColorCountMap {
 public:
  // The slot count must be a power of two, because mask() turns it into a bit mask; grow() doubles
  // it and so keeps this true.
  ColorCountMap() : slots_(1u << 12, 0) {}

  // Counts one pixel and returns its colour's position, probing slot by slot from the hash.
  // Positions follow first occurrence and never change, so they can serve as colour indices
  // outside the map.
  std::uint32_t add(std::uint32_t rgb) {
    const std::uint64_t key = tag(rgb);
    std::size_t s = slot_of(rgb);
    for (;; s = (s + 1) & mask()) {
      const std::uint64_t at = slots_[s];
      // Entries are never removed, so the first free slot proves the colour is new.
      if (at == 0) break;
      if ((at & KEY_MASK) == key) {
        auto& c = counts_[static_cast<std::uint32_t>(at)];
        // The count stops at its maximum; wrapping to 0 would make a very common colour look
        // absent.
        if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
        return static_cast<std::uint32_t>(at);
      }
    }
    const auto position = static_cast<std::uint32_t>(counts_.size());
    slots_[s] = key | position;
    colors_.push_back(static_cast<std::uint8_t>(rgb >> 16));
    colors_.push_back(static_cast<std::uint8_t>(rgb >> 8));
    colors_.push_back(static_cast<std::uint8_t>(rgb));
    counts_.push_back(1);
    // Keeps the table at most half full, so a probe always meets a free slot and ends. The 2049th
    // colour makes 4098 > 4096 and doubles the table to 8192.
    if (counts_.size() * 2 > slots_.size()) grow();
    return position;
  }

  // Probes exactly as add() does, but treats a free slot as a broken invariant, so only colours
  // already added may be asked for.
  std::uint32_t find(std::uint32_t rgb) const {
    const std::uint64_t key = tag(rgb);
    for (std::size_t s = slot_of(rgb);; s = (s + 1) & mask()) {
      const std::uint64_t at = slots_[s];
      if (at == 0) throw InvariantFailure("no entry found for key");
      if ((at & KEY_MASK) == key) return static_cast<std::uint32_t>(at);
    }
  }

  const std::vector<std::uint8_t>& colors() const { return colors_; }
  const std::vector<std::uint32_t>& counts() const { return counts_; }
  std::size_t size() const { return counts_.size(); }

 private:
  // A slot holds (colour + 1) in its high half and the position in its low
  // half; 0 is a free slot.
  static constexpr std::uint64_t KEY_MASK = 0xFFFFFFFF00000000ull;
  // The + 1 keeps black apart from a free slot: colour 0 at position 0 is stored as 1 << 32, not
  // as 0.
  static std::uint64_t tag(std::uint32_t rgb) { return (std::uint64_t{rgb} + 1) << 32; }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t slot_of(std::uint32_t rgb) const {
    return static_cast<std::size_t>((std::uint64_t{rgb} * 0x9E3779B97F4A7C15ull) >> 40) & mask();
  }
  void grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    // After the swap `slots_` is the larger, empty table, so slot_of() and mask() already use the
    // new size when entries are placed again.
    old.swap(slots_);
    for (std::uint64_t at : old) {
      if (at == 0) continue;
      // Undoes tag() to recover the colour; the position in the low half moves along unchanged.
      const auto rgb = static_cast<std::uint32_t>((at >> 32) - 1);
      std::size_t s = slot_of(rgb);
      while (slots_[s] != 0) s = (s + 1) & mask();
      slots_[s] = at;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<std::uint8_t> colors_;
  std::vector<std::uint32_t> counts_;
};

using Rgb = std::array<std::uint8_t, 3>;

// Squared distance, at most 3 * 255 * 255 = 195075, so four times that still fits 32 bits where
// the search below multiplies it.
std::uint32_t distance(const std::uint8_t* a, const Rgb& b) {
  std::uint32_t d = 0;
  for (int c = 0; c < 3; ++c) {
    const int diff = int{a[c]} - int{b[c]};
    d += static_cast<std::uint32_t>(diff * diff);
  }
  return d;
}

std::uint32_t distance(const Rgb& a, const Rgb& b) { return distance(a.data(), b); }

// Entry positions ordered by squared distance to the reference entry, ties by position.
void sort_by_distance_to_reference(std::vector<std::uint32_t>& positions, const std::vector<Rgb>& entries,
                                   std::uint32_t reference) {
  const Rgb& r = entries[reference];
  const auto closer = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t da = distance(entries[a], r), db = distance(entries[b], r);
    return da < db || (da == db && a < b);
  };
  // The order is total, so any correct sort gives this result.
  std::sort(positions.begin(), positions.end(), closer);
}

}  // namespace

CodecResult<GifFrameColors> quantize_rgb_frame(std::span<const std::uint8_t> rgb, LimitsController* controller) {
  const std::size_t n = rgb.size() / 3;
  const auto pack = [&](std::size_t i) {
    const std::uint8_t* p = rgb.data() + 3 * i;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  };

  // 1. Count.
  ColorCountMap map;
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    map.add(pack(i));
  }
  // Capping the group count at this number keeps the precondition of median_cut_groups; with 256
  // colours or fewer each gets its own group.
  const std::size_t distinct = map.size();

  // 2. Group.
  auto groups = median_cut_groups(map.colors(), map.counts(), std::min(distinct, GROUPS), controller);
  if (!groups) return std::unexpected(std::move(groups).error());

  // 3. Entry colours: pixel-weighted means rounded half up.
  std::vector<Rgb> entries(groups->size());
  std::vector<std::uint32_t> group_of(distinct);
  for (std::size_t g = 0; g < groups->size(); ++g) {
    std::uint64_t total = 0;
    std::array<std::uint64_t, 3> sums{};
    for (std::uint32_t member : (*groups)[g]) {
      const std::uint64_t count = map.counts()[member];
      total = support::saturating_add(total, count);
      for (int c = 0; c < 3; ++c)
        sums[c] = support::saturating_add(sums[c], support::saturating_mul(count, std::uint64_t{map.colors()[3 * member + c]}));
      group_of[member] = static_cast<std::uint32_t>(g);
    }
    // Each counted colour has at least one pixel, so this can fail only for an empty frame, which
    // still yields one empty group. It also guards the division below.
    invariant(total != 0, "GIF colour group without pixels");
    for (int c = 0; c < 3; ++c)
      entries[g][c] = static_cast<std::uint8_t>(support::saturating_add(sums[c], total / 2) / total);
  }

  // 4. The nearest entry of every distinct colour. The walk order around a
  // reference entry depends only on that entry, so each group's order is
  // sorted once.
  const std::size_t e = entries.size();
  std::vector<std::vector<std::uint32_t>> order_around(e);
  std::vector<std::uint32_t> nearest(distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    const std::uint32_t u = group_of[i];
    std::vector<std::uint32_t>& order = order_around[u];
    // Orders are built on first use, and an empty list means not built yet, as there is always at
    // least one entry.
    if (order.empty()) {
      order.resize(e);
      for (std::uint32_t j = 0; j < e; ++j) order[j] = j;
      if (e >= 2) sort_by_distance_to_reference(order, entries, u);
    }
    const std::uint8_t* c = map.colors().data() + 3 * i;
    const Rgb& r = entries[u];
    const std::uint32_t d0 = distance(c, r);
    std::uint32_t best = u, best_distance = d0;
    for (std::uint32_t j : order) {
      // By the triangle inequality, an entry nearer to the colour than r lies less than twice that
      // distance from r, or 4 * d0 when squared. With d0 = 9, the first entry beyond 36 ends the
      // search, since the order only gets farther.
      if (distance(r, entries[j]) > 4 * d0) break;
      const std::uint32_t d = distance(c, entries[j]);
      // The comparison is strict, so on a tie the colour stays with its own group's entry, or with
      // the candidate met first.
      if (d < best_distance) {
        best = j;
        best_distance = d;
      }
    }
    nearest[i] = best;
  }
  order_around = {};

  // 5-6. Trim to the entries some colour chose.
  std::vector<std::uint8_t> used(e, 0);
  // An entry can lose all its colours to closer neighbours. If entries 0 and 2 of three are used,
  // they are renumbered 0 and 1 and the table gets two colours.
  for (std::uint32_t j : nearest) used[j] = 1;
  std::vector<std::uint32_t> renumber(e, 0);
  GifFrameColors result;
  std::uint32_t kept = 0;
  for (std::size_t j = 0; j < e; ++j) {
    if (!used[j]) continue;
    renumber[j] = kept++;
    result.table.insert(result.table.end(), entries[j].begin(), entries[j].end());
  }
  // Must follow the trimming, so that `nearest` holds positions in the shortened table.
  for (std::uint32_t& j : nearest) j = renumber[j];

  // 7. Indices.
  result.indices.resize(n);
  // The start value lies above any 24-bit colour, so the first pixel always does a lookup. Runs of
  // equal pixels then reuse the last result.
  std::uint32_t last = 0xFFFFFFFFu, last_index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    const std::uint32_t colour = pack(i);
    if (colour != last) {
      last = colour;
      last_index = nearest[map.find(colour)];
    }
    // There are at most 256 entries, so the index fits a byte.
    result.indices[i] = static_cast<std::uint8_t>(last_index);
  }
  return result;
}

}  // namespace mavrel::codecs::gif
