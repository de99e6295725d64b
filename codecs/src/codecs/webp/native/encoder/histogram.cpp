// Tile histograms of a reference stream and their clustering into groups.
#include "codecs/webp/native/encoder/histogram.hpp"

#include <algorithm>
#include <limits>

#include "codecs/webp/native/encoder/entropy.hpp"
#include "codecs/webp/native/encoder/tile_sampling.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

// Also serves as "no bound yet" in the search for a tile's cheapest group.
constexpr std::int64_t COST_MAX = std::numeric_limits<std::int64_t>::max();

// The tests are rearranged so that they cannot overflow themselves; signed overflow would be
// undefined. A limit of COST_MAX plus a group's own cost stays at COST_MAX instead of turning
// negative, which would reject every union.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > COST_MAX - b) return COST_MAX;
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

std::int64_t as_cost(std::uint64_t v) { return v > std::uint64_t(COST_MAX) ? COST_MAX : std::int64_t(v); }

// A candidate merge, named by positions in the histogram set with first < second. cost_diff is the
// union's cost minus its parts' costs, so negative means a saving. Positions go stale when a merge
// shrinks the set, and the queue must then be repaired.
struct HistogramPair {
  std::size_t first = 0;
  std::size_t second = 0;
  std::int64_t cost_diff = 0;
  UnionCost cost;
};

// An unordered list that promises only that the pair with the lowest cost_diff sits at slot 0. pop
// can break this, so callers that pop then run over the remaining pairs and call update_head on
// each.
class PairQueue {
 public:
  // The capacity is a limit on pushes, not reserved storage.
  explicit PairQueue(std::size_t capacity) : capacity_(capacity) {}
  std::vector<HistogramPair>& pairs() { return pairs_; }
  bool full() const { return pairs_.size() >= capacity_; }

  void update_head(std::size_t at) {
    if (at != 0 && pairs_[at].cost_diff < pairs_[0].cost_diff) std::swap(pairs_[at], pairs_[0]);
  }
  // The last pair fills the gap, so a loop that pops must look at the same slot again before
  // advancing.
  void pop(std::size_t at) {
    pairs_[at] = pairs_.back();
    pairs_.pop_back();
  }
  // Appends the pair (i, j) when its union is cheaper than its parts by more
  // than -threshold; the cost difference, or 0 when nothing was appended.
  std::int64_t push(const std::vector<Vp8lHistogram>& set, std::size_t i, std::size_t j, std::int64_t threshold) {
    if (full()) return 0;
    // merge_pair needs first < second: it moves the last histogram into second, and first must not
    // be that last one.
    if (i > j) std::swap(i, j);
    const std::int64_t sum = saturating_add(as_cost(set[i].bit_cost), as_cost(set[j].bit_cost));
    // A union is returned only when its total is under threshold + sum. With parts of 100 and 80
    // and a threshold of -10 the limit is 170: 165 is queued with a difference of -15, 172 is
    // refused. Callers pass thresholds of at most 0, so a return of 0 can only mean that nothing
    // was queued.
    auto u = combined_histogram_cost(set[i], set[j], saturating_add(threshold, sum));
    if (!u) return 0;
    HistogramPair p{i, j, as_cost(u->total) - sum, *u};
    pairs_.push_back(p);
    update_head(pairs_.size() - 1);
    return p.cost_diff;
  }
  // Re-evaluates a pair with threshold 0; false when it is no longer cheaper.
  bool reevaluate(const std::vector<Vp8lHistogram>& set, HistogramPair& p) {
    const std::int64_t sum = saturating_add(as_cost(set[p.first].bit_cost), as_cost(set[p.second].bit_cost));
    auto u = combined_histogram_cost(set[p.first], set[p.second], sum);
    if (!u) return false;
    p.cost = *u;
    p.cost_diff = as_cost(u->total) - sum;
    return true;
  }

 private:
  std::size_t capacity_;
  std::vector<HistogramPair> pairs_;
};

// Histogram i becomes i + j with the union's costs; j is replaced by the last one.
void merge_pair(std::vector<Vp8lHistogram>& set, const HistogramPair& p) {
  // Adding also updates the trivial symbols and used flags. The costs come from the pair, which
  // priced this union already, so nothing is recomputed.
  add_histogram(set[p.first], set[p.second]);
  set[p.first].costs = p.cost.costs;
  set[p.first].bit_cost = p.cost.total;
  // The test avoids moving the last histogram onto itself. From here on, any index that named the
  // last histogram must be renamed to second.
  if (p.second != set.size() - 1) set[p.second] = std::move(set.back());
  set.pop_back();
}

void add_union(Vp8lHistogram& dest, const Vp8lHistogram& source, const UnionCost& u) {
  add_histogram(dest, source);
  dest.costs = u.costs;
  dest.bit_cost = u.total;
}

// True when red, blue and alpha each use a single symbol, so that those channels cost no bits per
// pixel. Green is not considered.
bool all_colour_trivial(const Vp8lHistogram& h) {
  return h.trivial[1] != NO_TRIVIAL_SYMBOL && h.trivial[2] != NO_TRIVIAL_SYMBOL && h.trivial[3] != NO_TRIVIAL_SYMBOL;
}

// Meaningful only after compute_histogram_costs, because clear_histogram marks every alphabet as
// used.
bool any_used(const Vp8lHistogram& h) {
  return std::any_of(h.used.begin(), h.used.end(), [](bool u) { return u; });
}

// A cheap first reduction: histograms are sorted into 64 bins by their costs in the first three
// alphabets, and each is then compared only with the first one of its bin. One linear pass shrinks
// the set before the pair searches, whose work grows faster with its size.
EncodeResult<void> combine_entropy_bins(std::vector<Vp8lHistogram>& set, LimitsController* controller) {
  std::array<std::uint64_t, 3> lo{}, hi{};
  for (std::size_t k = 0; k < 3; ++k) {
    lo[k] = std::numeric_limits<std::uint64_t>::max();
    hi[k] = 0;
  }
  for (const auto& h : set) {
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], h.costs[k]);
      hi[k] = std::max(hi[k], h.costs[k]);
    }
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    std::uint64_t bin = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      std::uint64_t b = 0;
      // Equal bounds would divide by zero, so they leave level 0. The factor just under 4 keeps
      // the maximum in level 3: with costs from 100 to 300, 250 gives level 2 and 300 gives level
      // 3.
      if (hi[k] != lo[k])
        b = static_cast<std::uint64_t>(3.999999 * static_cast<double>(set[i].costs[k] - lo[k]) /
                                       static_cast<double>(hi[k] - lo[k]));
      // Three base-4 digits make a bin from 0 to 63, the size of the arrays below. Levels 2, 0, 3
      // give 35.
      bin = bin * 4 + b;
    }
    set[i].bin = bin;
  }
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::array<std::size_t, 64> first;
  first.fill(NONE);
  std::array<std::uint16_t, 64> failures{};
  std::size_t idx = 0;
  while (idx < set.size()) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const std::size_t bin = set[idx].bin;
    if (first[bin] == NONE) {
      // The first histogram of a bin is its representative. Removals only touch positions from idx
      // on, so this index stays valid for the whole pass.
      first[bin] = idx++;
      continue;
    }
    Vp8lHistogram& f = set[first[bin]];
    const Vp8lHistogram& h = set[idx];
    // The union must save more than 16 % of h's cost. For costs of 1000 and 5000, t is -160 and
    // the limit 5840.
    const std::int64_t t = -((16 * as_cost(h.bit_cost) + 50) / 100);
    const std::int64_t limit = saturating_add(saturating_add(as_cost(h.bit_cost), as_cost(f.bit_cost)), t);
    auto u = combined_histogram_cost(h, f, limit);
    bool take = false;
    if (u) {
      const bool h_all = all_colour_trivial(h), f_all = all_colour_trivial(f);
      const bool trivial_union = h_all && f_all && h.trivial[1] == f.trivial[1] && h.trivial[2] == f.trivial[2] &&
                                 h.trivial[3] == f.trivial[3];
      // Merging is immediate when both have the same single-symbol colours or when neither is all
      // trivial. Other unions would cost a histogram its trivial channels, so the first 32 of them
      // in a bin are refused and later ones accepted.
      if (trivial_union || (!h_all && !f_all)) {
        take = true;
      } else if (failures[bin] >= 32) {
        take = true;
      } else {
        ++failures[bin];
      }
    }
    if (!take) {
      ++idx;
      continue;
    }
    add_union(f, h, *u);
    // idx is not advanced: the histogram moved here has not been examined yet. It carries its own
    // bin along.
    if (idx != set.size() - 1) set[idx] = std::move(set.back());
    set.pop_back();
  }
  return {};
}

// Repairs the queue after the merge of `merged` (first < second) that moved
// the histogram at `moved_from` into `merged.second`.
void repair_stochastic_queue(PairQueue& queue, const std::vector<Vp8lHistogram>& set, const HistogramPair& merged,
                             std::size_t moved_from) {
  auto& pairs = queue.pairs();
  const std::size_t i = merged.first, j = merged.second;
  for (std::size_t at = 0; at < pairs.size();) {
    HistogramPair& p = pairs[at];
    const bool a = p.first == i || p.first == j;
    const bool b = p.second == i || p.second == j;
    // Both ends now name the same union, so nothing is left to merge.
    if (a && b) {
      queue.pop(at);
      continue;
    }
    bool evaluate = false;
    // A pair touching either merged histogram now refers to the union at i, and its old price no
    // longer applies. Pairs (i, k) and (j, k) both become (i, k); such duplicates fall out
    // together when one of them is merged.
    if (a) {
      p.first = i;
      evaluate = true;
    } else if (b) {
      p.second = i;
      evaluate = true;
    }
    // Renaming must precede the re-evaluation, since the set has already shrunk and moved_from is
    // out of range. With moved_from 9 and j 2, the pair (5, 9) becomes (5, 2) and is then
    // reordered to (2, 5).
    if (p.first == moved_from) p.first = j;
    if (p.second == moved_from) p.second = j;
    if (p.second < p.first) std::swap(p.first, p.second);
    if (evaluate && !queue.reevaluate(set, p)) {
      queue.pop(at);
      continue;
    }
    queue.update_head(at);
    ++at;
  }
}

// Each round samples random pairs, keeps the promising ones in a small queue and merges the best.
// The result tells the caller whether the set became small enough for the exhaustive greedy pass,
// which prices every pair.
EncodeResult<bool> combine_stochastic(std::vector<Vp8lHistogram>& set, std::size_t target,
                                      LimitsController* controller) {
  const std::size_t n0 = set.size();
  // A fixed seed makes the same input cluster the same way on every run.
  std::uint32_t seed = 1;
  PairQueue queue(9);
  std::size_t without_merge = 0;
  for (std::size_t iter = 0; iter < n0; ++iter) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    ++without_merge;
    // Stops at the target, or after about half the initial count of rounds in a row without a
    // merge.
    if (set.size() <= target || without_merge >= n0 / 2) break;
    const std::size_t n = set.size();
    std::int64_t best = queue.pairs().empty() ? 0 : queue.pairs()[0].cost_diff;
    // With one histogram left n / 2 is 0, so the divisions by n - 1 below are not reached.
    for (std::size_t k = 0; k < n / 2; ++k) {
      seed = static_cast<std::uint32_t>((std::uint64_t{seed} * 48271u) % 2147483647u);
      // One random number picks two different indices, each ordered pair having its own r. For n =
      // 5, r = 11 gives i = 2 and j = 3, which steps past i to 4; r = 9 gives i = 2, j = 1.
      const std::uint32_t r = seed % static_cast<std::uint32_t>((n - 1) * n);
      const std::size_t i = r / (n - 1);
      std::size_t j = r % (n - 1);
      if (j >= i) ++j;
      // The threshold tightens with each success, so a pair is queued only if it beats the best
      // one so far and becomes the new head.
      const std::int64_t d = queue.push(set, i, j, best);
      if (d < 0) {
        best = d;
        if (queue.full()) break;
      }
    }
    if (queue.pairs().empty()) continue;
    // Copied, because the repair pops and swaps entries of the queue while still reading this
    // pair.
    const HistogramPair head = queue.pairs()[0];
    const std::size_t moved_from = set.size() - 1;
    merge_pair(set, head);
    without_merge = 0;
    repair_stochastic_queue(queue, set, head, moved_from);
  }
  // One above the target is still accepted as small enough.
  return set.size() <= target + 1;
}

// Prices every pair up front and keeps merging the one that saves most until no union is cheaper
// than its parts. It ends because each merge removes one histogram.
EncodeResult<void> combine_greedy(std::vector<Vp8lHistogram>& set, LimitsController* controller) {
  const std::size_t n = set.size();
  // More room than the n * (n - 1) / 2 possible pairs need, so no push is refused for lack of
  // space.
  PairQueue queue(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    for (std::size_t j = i + 1; j < n; ++j) queue.push(set, i, j, 0);
  }
  auto& pairs = queue.pairs();
  while (!pairs.empty()) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const HistogramPair head = pairs[0];
    const std::size_t moved_from = set.size() - 1;
    merge_pair(set, head);
    for (std::size_t at = 0; at < pairs.size();) {
      HistogramPair& p = pairs[at];
      // Every pair touching the merged histograms is dropped rather than re-priced; the loop below
      // offers the union to all remaining histograms anew.
      if (p.first == head.first || p.second == head.first || p.first == head.second || p.second == head.second) {
        queue.pop(at);
        continue;
      }
      if (p.first == moved_from) p.first = head.second;
      if (p.second == moved_from) p.second = head.second;
      if (p.second < p.first) std::swap(p.first, p.second);
      queue.update_head(at);
      ++at;
    }
    for (std::size_t k = 0; k < set.size(); ++k) {
      if (k == head.first) continue;
      queue.push(set, head.first, k, 0);
    }
  }
  return {};
}

}  // namespace

Vp8lHistogram Vp8lHistogram::make(std::uint8_t cache_bits) {
  Vp8lHistogram h;
  // Literals take 0 to 255, length codes start at 256 and cache indices at 280, as add_reference
  // lays them out. Ten cache bits give 280 + 1024 = 1304 entries.
  h.literal.assign(280 + (cache_bits > 0 ? (std::size_t{1} << cache_bits) : 0), 0);
  return h;
}

// The span views the histogram's own storage, so a later assign to literal can invalidate it.
std::span<const std::uint32_t> Vp8lHistogram::population(std::size_t alphabet) const {
  switch (alphabet) {
    case 0: return literal;
    case 1: return red;
    case 2: return blue;
    case 3: return alpha;
    default: return distance;
  }
}

std::span<std::uint32_t> Vp8lHistogram::population(std::size_t alphabet) {
  switch (alphabet) {
    case 0: return literal;
    case 1: return red;
    case 2: return blue;
    case 3: return alpha;
    default: return distance;
  }
}

// Resets in place, so literal can keep its storage between images. The costs read 0 and all
// alphabets count as used until compute_histogram_costs runs.
void clear_histogram(Vp8lHistogram& h, std::uint8_t cache_bits) {
  h.literal.assign(280 + (cache_bits > 0 ? (std::size_t{1} << cache_bits) : 0), 0);
  h.red.fill(0);
  h.blue.fill(0);
  h.alpha.fill(0);
  h.distance.fill(0);
  h.costs.fill(0);
  h.bit_cost = 0;
  h.bin = 0;
  h.trivial.fill(NO_TRIVIAL_SYMBOL);
  h.used.fill(true);
}

void resize_histogram_set(std::vector<Vp8lHistogram>& set, std::size_t n, std::uint8_t cache_bits) {
  set.resize(n);
  for (auto& h : set) clear_histogram(h, cache_bits);
}

void add_histogram(Vp8lHistogram& dest, const Vp8lHistogram& source) {
  for (std::size_t k = 0; k < ALPHABET_COUNT; ++k) {
    auto d = dest.population(k);
    auto s = source.population(k);
    // The shorter length bounds the loop when the two histograms have different cache sizes.
    const std::size_t n = std::min(d.size(), s.size());
    for (std::size_t i = 0; i < n; ++i) d[i] += s[i];
    // Red always 7 in one and always 9 in the other leaves no single symbol. Costs are not touched
    // here; callers that need them set them afterwards.
    if (dest.trivial[k] != source.trivial[k]) dest.trivial[k] = NO_TRIVIAL_SYMBOL;
    dest.used[k] = dest.used[k] || source.used[k];
  }
}

void add_reference(Vp8lHistogram& h, const BackwardRef& ref, std::uint32_t width) {
  switch (ref.kind) {
    case BackwardRef::Kind::Literal:
      ++h.literal[(ref.argb >> 8) & 0xFF];
      ++h.red[(ref.argb >> 16) & 0xFF];
      ++h.blue[ref.argb & 0xFF];
      ++h.alpha[ref.argb >> 24];
      break;
    case BackwardRef::Kind::CacheIndex:
      ++h.literal[280 + ref.index];
      break;
    case BackwardRef::Kind::Copy:
      // Only the prefix codes of length and distance are counted, not their extra bits. The
      // distance code depends on the image width, so width must be that of the image the
      // references describe.
      ++h.literal[256 + prefix_encode(ref.length).code];
      ++h.distance[prefix_encode(distance_to_plane_code(width, ref.distance)).code];
      break;
  }
}

void compute_histogram_costs(Vp8lHistogram& h) {
  h.bit_cost = 0;
  for (std::size_t k = 0; k < ALPHABET_COUNT; ++k) {
    const auto pop = h.population(k);
    const EntropyStats s = entropy_with_streaks(pop);
    h.costs[k] = population_cost_of(s);
    h.used[k] = s.nonzeros > 0;
    // With one non-zero count the last run starts at that symbol, so the run start is the symbol's
    // index.
    h.trivial[k] = s.nonzeros == 1 ? s.last_nonzero_start : NO_TRIVIAL_SYMBOL;
    h.bit_cost += h.costs[k];
  }
}

std::optional<UnionCost> combined_histogram_cost(const Vp8lHistogram& a, const Vp8lHistogram& b,
                                                 std::int64_t limit) {
  // A limit below 1 admits no union, and a negative one would turn into a huge unsigned number in
  // the comparison below and admit them all.
  if (limit < 1) return std::nullopt;
  UnionCost u;
  for (std::size_t k = 0; k < ALPHABET_COUNT; ++k) {
    std::uint64_t c;
    // The cost of a single-symbol population depends on where the symbol lies, not on its count,
    // so the union costs the same as either part.
    if (a.trivial[k] != NO_TRIVIAL_SYMBOL && a.trivial[k] == b.trivial[k]) {
      c = a.used[k] ? a.costs[k] : b.costs[k];
    } else if (!a.used[k]) {
      c = b.costs[k];
    } else if (b.used[k]) {
      c = population_cost(a.population(k), b.population(k));
    } else {
      c = a.costs[k];
    }
    u.costs[k] = c;
    u.total += c;
    // Costs are unsigned, so the running total cannot shrink and the remaining alphabets need no
    // look. A total equal to the limit is refused too.
    if (u.total >= static_cast<std::uint64_t>(limit)) return std::nullopt;
  }
  return u;
}

// Counts the references per tile, reduces the non-empty histograms to a few clusters by binning,
// random and greedy merging, then assigns each tile to a cluster afresh and sums the tiles into
// the final groups. The result is left in ws.symbols and ws.groups.
EncodeResult<void> cluster_vp8l_histograms(std::span<const BackwardRef> refs, std::uint32_t width,
                                           std::uint32_t height, std::uint8_t cache_bits, int quality,
                                           std::uint8_t bits, HistogramClusterWorkspace& ws,
                                           LimitsController* controller) {
  const std::uint64_t tile = std::uint64_t{1} << bits;
  // Rounds up so that a partial tile at the edge counts; a width of 100 with 5 bits gives 4 tiles.
  // The 64-bit tile size keeps the sum from overflowing.
  const auto tw = static_cast<std::size_t>((width + tile - 1) >> bits);
  const auto th = static_cast<std::size_t>((height + tile - 1) >> bits);
  resize_histogram_set(ws.tiles, tw * th, cache_bits);

  std::uint64_t x = 0, y = 0;
  for (std::size_t r = 0; r < refs.size(); ++r) {
    if (r % 1024 == 1023) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const BackwardRef& ref = refs[r];
    // A copy is counted whole in the tile of its first pixel, even if it runs on into others.
    add_reference(ws.tiles[(x >> bits) + (y >> bits) * tw], ref, width);
    x += ref.kind == BackwardRef::Kind::Copy ? ref.length : 1;
    // A copy can span several rows: at width 10, a copy of 25 pixels from x = 8 reaches 33, which
    // becomes x = 3 three rows down.
    while (x >= width) {
      x -= width;
      ++y;
    }
  }
  for (std::size_t i = 0; i < ws.tiles.size(); ++i) {
    if (i % 16 == 15) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    compute_histogram_costs(ws.tiles[i]);
  }

  // Copied over the set's old histograms, so that their storage is reused.
  std::size_t kept = 0;
  ws.clustered.reserve(ws.tiles.size());
  for (const auto& h : ws.tiles) {
    // Tiles in which no reference starts would only add empty histograms to the clustering; they
    // get a group later.
    if (!any_used(h)) continue;
    if (kept < ws.clustered.size()) {
      ws.clustered[kept] = h;
    } else {
      ws.clustered.push_back(h);
    }
    ++kept;
  }
  // Drops histograms left from a longer earlier call.
  ws.clustered.resize(kept);

  if (ws.clustered.size() >= 129 && quality < 100) MAVREL_ENCODE_TRY(combine_entropy_bins(ws.clustered, controller));

  const auto q = static_cast<std::uint64_t>(quality);
  // The target grows with the cube of quality: 0 at quality 0, 42 at 75 and 99 at 100. A set
  // already within it goes straight to the greedy pass.
  const auto target = static_cast<std::size_t>((99 * q * q * q + 500000) / 1000000);
  bool greedy = true;
  if (ws.clustered.size() > target) {
    auto r = combine_stochastic(ws.clustered, target, controller);
    if (!r) return std::unexpected(r.error());
    greedy = *r;
  }
  if (greedy) MAVREL_ENCODE_TRY(combine_greedy(ws.clustered, controller));

  ws.symbols.assign(ws.tiles.size(), 0);
  // The group of a tile: the one its counts add the least to.
  auto cheapest_group = [&](const Vp8lHistogram& tile) {
    std::int64_t best = COST_MAX;
    std::uint16_t chosen = 0;
    for (std::size_t k = 0; k < ws.clustered.size(); ++k) {
      const std::int64_t own = as_cost(ws.clustered[k].bit_cost);
      // The limit makes a group win only if it adds less than the best so far, so ties go to the
      // lower index. At the start best is COST_MAX and the saturating sum keeps it there.
      auto u = combined_histogram_cost(tile, ws.clustered[k], saturating_add(best, own));
      if (!u) continue;
      best = as_cost(u->total) - own;
      chosen = static_cast<std::uint16_t>(k);
    }
    return chosen;
  };
  // Tiles are independent: without a controller they are mapped on the pool.
  bool mapped = false;
  // Each task writes only the symbols of its own tiles and reads the clusters, which no longer
  // change. With a controller the work stays in the serial loop, where checkpoints can stop it.
  if (controller == nullptr && support::worker_count() > 1 && ws.tiles.size() > 1) {
    mapped = static_cast<bool>(support::parallel_for(ws.tiles.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t)
        if (any_used(ws.tiles[t])) ws.symbols[t] = cheapest_group(ws.tiles[t]);
    }));
  }
  // This pass runs in tile order even after a parallel mapping, because an empty tile depends on
  // the one before it. Empty tiles at the start take group 0.
  std::uint16_t previous = 0;
  for (std::size_t t = 0; t < ws.tiles.size(); ++t) {
    if (t % 16 == 15) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    // An empty tile takes the group of the tile before it.
    if (!any_used(ws.tiles[t])) {
      ws.symbols[t] = previous;
      continue;
    }
    // Also covers a pool run that reported failure: every tile is then mapped again here.
    if (!mapped) ws.symbols[t] = cheapest_group(ws.tiles[t]);
    previous = ws.symbols[t];
  }
  // The groups are summed anew from the tiles, since a tile may have been assigned to another
  // cluster than the one it was merged into. At least one group exists even when every tile is
  // empty, so symbol 0 stays valid. Only counts and flags are filled; the costs remain 0.
  resize_histogram_set(ws.groups, std::max<std::size_t>(ws.clustered.size(), 1), cache_bits);
  for (std::size_t t = 0; t < ws.tiles.size(); ++t)
    if (any_used(ws.tiles[t])) add_histogram(ws.groups[ws.symbols[t]], ws.tiles[t]);
  return {};
}

EncodeResult<std::uint8_t> reduce_entropy_image_sampling(std::vector<std::uint16_t>& indices, std::uint32_t width,
                                                         std::uint32_t height, std::uint8_t bits,
                                                         LimitsController* controller) {
  return coarsen_tile_map(indices, width, height, bits, 64, controller);
}

}  // namespace mavrel::codecs::webp
