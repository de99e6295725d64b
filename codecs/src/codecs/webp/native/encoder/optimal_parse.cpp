// The cost-based parse: per-symbol costs from a first stream, the cheapest
// way to reach every pixel through literals, cache hits and the copies of the
// match chain (offers kept as intervals of equal cost), traced back from the
// last pixel.
#include <algorithm>
#include <limits>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/entropy.hpp"

namespace mavrel::codecs::webp {

namespace {

// Costs are fixed-point integers with ENTROPY_FRACTION_BITS fraction bits, so whole extra bits are
// multiplied by this before they are added to table entries.
constexpr std::int64_t ONE_BIT = std::int64_t{1} << ENTROPY_FRACTION_BITS;
// Marks a pixel that no offer has reached yet, so the first offer to be compared with it wins.
constexpr std::int64_t COST_MAX = std::numeric_limits<std::int64_t>::max();

struct CostModel {
  std::vector<std::uint32_t> literal;
  std::array<std::uint32_t, 256> red{}, blue{}, alpha{};
  std::array<std::uint32_t, 40> distance{};

  std::int64_t literal_cost(std::uint32_t c) const {
    return std::int64_t{literal[(c >> 8) & 0xFF]} + red[(c >> 16) & 0xFF] + blue[c & 0xFF] + alpha[c >> 24];
  }
  std::int64_t distance_cost(std::uint32_t width, std::uint64_t d) const {
    const PrefixCoded p = prefix_encode(distance_to_plane_code(width, d));
    return std::int64_t{distance[p.code]} + std::int64_t{p.extra_bits} * ONE_BIT;
  }
};

// Replaces each count by log2(sum) - log2(count), the ideal code length of that symbol. Counts {4,
// 2, 2} sum to 8 and become 1, 2 and 2 bits in fixed point.
void counts_to_bit_estimates(std::span<std::uint32_t> counts) {
  std::uint32_t sum = 0;
  std::size_t nonzeros = 0;
  for (std::uint32_t c : counts) {
    sum += c;
    if (c != 0) ++nonzeros;
  }
  // With at most one symbol in use the whole alphabet is priced at 0, including symbols that never
  // occurred.
  if (nonzeros <= 1) {
    std::fill(counts.begin(), counts.end(), 0);
    return;
  }
  const std::uint32_t whole = fast_log2(sum);
  for (auto& c : counts) c = whole - fast_log2(c);
}

void build_cost_model(std::span<const BackwardRef> refs, std::uint8_t bits, std::uint32_t width, CostModel& m) {
  // The layout is 256 green values, 24 length codes from 256 on, then the cache indices from 280
  // on. With no cache the table ends at 280, so code that reads past it must check `bits` first.
  m.literal.assign(280 + (bits > 0 ? (std::size_t{1} << bits) : 0), 0);
  m.red.fill(0);
  m.blue.fill(0);
  m.alpha.fill(0);
  m.distance.fill(0);
  for (const BackwardRef& ref : refs) {
    switch (ref.kind) {
      case BackwardRef::Kind::Literal:
        ++m.literal[(ref.argb >> 8) & 0xFF];
        ++m.red[(ref.argb >> 16) & 0xFF];
        ++m.blue[ref.argb & 0xFF];
        ++m.alpha[ref.argb >> 24];
        break;
      case BackwardRef::Kind::CacheIndex:
        ++m.literal[280 + ref.index];
        break;
      case BackwardRef::Kind::Copy:
        ++m.literal[256 + prefix_encode(ref.length).code];
        ++m.distance[prefix_encode(distance_to_plane_code(width, ref.distance)).code];
        break;
    }
  }
  counts_to_bit_estimates(m.literal);
  counts_to_bit_estimates(m.red);
  counts_to_bit_estimates(m.blue);
  counts_to_bit_estimates(m.alpha);
  counts_to_bit_estimates(m.distance);
}

// An offer waiting to be applied: every pixel in [start, end) can be the last pixel of a copy that
// begins at `index`, for the same total cost.
struct CostInterval {
  std::int64_t cost = 0;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::size_t index = 0;
};

// A range of offsets from a copy's start that share one length cost. It turns a long copy into a
// few intervals instead of one offer per pixel.
struct LengthRun {
  std::int64_t cost = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Holds the cheapest known cost of each pixel. Offers lie either directly in `costs` or as pending
// entries in `intervals`, so costs[i] is complete only after update(i) has run. `intervals` stays
// sorted by start and free of overlaps; update and merge both rely on that.
class CostManager {
 public:
  PixelVector<std::int64_t> costs;
  PixelVector<std::uint16_t> dist;  // the length of the step that ends at each pixel (at most MAX_COPY_LENGTH)
  std::vector<std::int64_t> length_costs;
  std::vector<LengthRun> runs;
  std::vector<CostInterval> intervals;

  void init(std::size_t n, const CostModel& model) {
    costs.assign(n, COST_MAX);
    // A step is never 0, so the walk back from the last pixel makes progress at every read.
    dist.assign(n, 1);
    const std::size_t m = std::min<std::size_t>(n, MAX_COPY_LENGTH);
    length_costs.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      if (k == 0) {
        length_costs[k] = model.literal[256];
      } else {
        const PrefixCoded p = prefix_encode(k);
        length_costs[k] = std::int64_t{model.literal[256 + p.code]} + std::int64_t{p.extra_bits} * ONE_BIT;
      }
    }
    runs.clear();
    for (std::size_t k = 0; k < m; ++k) {
      // Lengths with the same prefix code and extra bits cost the same: 5 and 6 share a code with
      // one extra bit, so offsets 5 and 6 fall into one run [5, 7).
      if (k == 0 || length_costs[k] != length_costs[k - 1]) runs.push_back({length_costs[k], k, k + 1});
      else runs.back().end = k + 1;
    }
    intervals.clear();
  }

  // Applies the pending offers to pixel i. `clean` also drops intervals that end at or before i,
  // which is allowed only when no earlier pixel still has to be settled; calls that look ahead
  // must pass false.
  void update(std::size_t i, bool clean) {
    for (const CostInterval& iv : intervals) {
      // The intervals are sorted by start, so none after this one can cover i.
      if (iv.start > i) break;
      if (i < iv.end && iv.cost < costs[i]) {
        costs[i] = iv.cost;
        dist[i] = static_cast<std::uint16_t>(i - iv.index + 1);
      }
    }
    if (clean)
      std::erase_if(intervals, [i](const CostInterval& iv) { return iv.end <= i; });
  }

  // Offers a copy that starts at `position`, where `base` is the cost up to the pixel before it
  // plus the distance cost. A length of 0 offers nothing. The copy must end within the image and
  // be no longer than `length_costs`.
  void push(std::int64_t base, std::size_t position, std::size_t length) {
    // Short copies are cheaper to write pixel by pixel than to merge. Pending intervals are not
    // consulted here; update compares them with these costs later.
    if (length < 10) {
      for (std::size_t k = 0; k < length; ++k) {
        const std::size_t p = position + k;
        const std::int64_t c = base + length_costs[k];
        if (c < costs[p]) {
          costs[p] = c;
          dist[p] = static_cast<std::uint16_t>(k + 1);
        }
      }
      return;
    }
    for (const LengthRun& r : runs) {
      if (r.start >= length) break;
      const std::size_t a = position + r.start, b = position + std::min(r.end, length);
      if (a >= b) continue;
      const std::int64_t c = base + r.cost;
      // Each merge scans the whole list, so once it holds 500 intervals further runs go straight
      // into `costs`. The result is the same minimum, only without the list growing.
      if (intervals.size() >= 500) {
        for (std::size_t p = a; p < b; ++p)
          if (c < costs[p]) {
            costs[p] = c;
            dist[p] = static_cast<std::uint16_t>(p - position + 1);
          }
        continue;
      }
      merge(c, a, b, position);
    }
  }

 private:
  std::vector<std::size_t> points_;
  std::vector<CostInterval> winners_;
  std::vector<CostInterval> rebuilt_;

  // Inserts the offer c over [a, b), keeping it only where it is strictly cheaper than what is
  // pending. With [10, 30) at 50 pending, an offer of 40 over [20, 40) leaves [10, 20) at 50 and
  // [20, 40) at 40.
  void merge(std::int64_t c, std::size_t a, std::size_t b, std::size_t position) {
    // The range is cut at every border of an overlapping interval, so each piece between two
    // neighbouring points is either covered by one interval completely or by none.
    points_.clear();
    points_.push_back(a);
    points_.push_back(b);
    for (const CostInterval& iv : intervals) {
      if (iv.start < b && a < iv.end) {
        points_.push_back(std::max(iv.start, a));
        points_.push_back(std::min(iv.end, b));
      }
    }
    std::sort(points_.begin(), points_.end());
    points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
    winners_.clear();
    for (std::size_t k = 0; k + 1 < points_.size(); ++k) {
      const std::size_t p = points_[k], q = points_[k + 1];
      const CostInterval* cover = nullptr;
      for (const CostInterval& iv : intervals) {
        if (iv.start <= p && iv.end >= q) {
          cover = &iv;
          break;
        }
      }
      if (cover == nullptr || c < cover->cost) winners_.push_back({c, p, q, position});
    }
    if (winners_.empty()) return;
    rebuilt_.clear();
    for (const CostInterval& iv : intervals) {
      // Copies the parts of the old interval that no winner took. The winners are in ascending
      // order, so one cursor moving right is enough.
      std::size_t cursor = iv.start;
      for (const CostInterval& w : winners_) {
        if (!(w.start < iv.end && iv.start < w.end)) continue;
        if (cursor < w.start) rebuilt_.push_back({iv.cost, cursor, w.start, iv.index});
        cursor = std::max(cursor, w.end);
      }
      if (cursor < iv.end) rebuilt_.push_back({iv.cost, cursor, iv.end, iv.index});
    }
    rebuilt_.insert(rebuilt_.end(), winners_.begin(), winners_.end());
    std::stable_sort(rebuilt_.begin(), rebuilt_.end(),
                     [](const CostInterval& x, const CostInterval& y) { return x.start < y.start; });
    intervals.clear();
    for (const CostInterval& iv : rebuilt_) {
      // Joins touching pieces again only if both cost and copy start agree; the start is needed to
      // compute the step length in update.
      if (!intervals.empty() && intervals.back().end == iv.start && intervals.back().cost == iv.cost &&
          intervals.back().index == iv.index) {
        intervals.back().end = iv.end;
      } else {
        intervals.push_back(iv);
      }
    }
  }
};

void add_literal_cost(std::span<const std::uint32_t> argb, std::size_t i, std::int64_t prev_cost,
                      std::uint8_t bits, std::vector<std::uint32_t>& colours, const CostModel& model,
                      CostManager& m) {
  const std::uint32_t c = argb[i];
  std::int64_t step;
  // The cache is advanced for every pixel, whichever step wins it, so its content depends only on
  // the pixels before i and not on the path.
  if (bits > 0 && colours[colour_cache_key(c, bits)] == c) {
    // Cache hits are weighted at 68 percent and literals at 82, rounded: a cost of 1000 counts as
    // 680 or 820. This favours them over copies, whose costs are not scaled.
    step = std::int64_t{model.literal[280 + colour_cache_key(c, bits)]} * 68;
  } else {
    if (bits > 0) colours[colour_cache_key(c, bits)] = c;
    step = model.literal_cost(c) * 82;
  }
  const std::int64_t v = prev_cost + (step + 50) / 100;
  if (v < m.costs[i]) {
    m.costs[i] = v;
    m.dist[i] = 1;
  }
}

// Needs at least one pixel, since argb[0] is read at once. Pixel 0 can only be a literal or a
// cache hit; copies are offered from pixel 1 on.
EncodeResult<BackwardRefs> optimal_parse(std::span<const std::uint32_t> argb, std::uint32_t width,
                                         const HashChain& chain, std::span<const BackwardRef> refs,
                                         std::uint8_t bits, BackwardRefsWorkspace& ws, LimitsController* controller) {
  const std::size_t n = argb.size();
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  CostModel model;
  build_cost_model(refs, bits, width, model);
  CostManager m;
  m.init(n, model);
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  std::vector<std::uint32_t>& colours = ws.colours;
  if (bits > 0) colours.assign(std::size_t{1} << bits, 0);
  add_literal_cost(argb, 0, 0, bits, colours, model, m);
  // A value no match has, so the first usable match takes the branch that computes `dist_cost`.
  std::uint64_t prev_dist = ~std::uint64_t{0};
  std::uint64_t prev_len = 0;
  std::int64_t dist_cost = 0;
  std::size_t reach = 0;
  bool fresh = false;
  std::size_t mark = 256;
  for (std::size_t j = 1; j < n; ++j) {
    if (controller != nullptr && j >= mark) {
      mark = j + 256;
      MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    const std::int64_t prev_cost = m.costs[j - 1];
    const std::uint64_t d = chain[j].distance, len = chain[j].length;
    add_literal_cost(argb, j, prev_cost, bits, colours, model, m);
    if (len >= 2) {
      if (d != prev_dist) {
        dist_cost = model.distance_cost(width, d);
        m.push(prev_cost + dist_cost, j, len);
        fresh = true;
      } else {
        // While the distance stays the same, offers from each pixel would mostly repeat the first
        // one. The last pixel already covered is tracked instead: a copy of 20 pushed at 10 ends
        // at 29, and at j = 11 this gives 11 + 20 - 2 = 29.
        const std::size_t reach2 = fresh ? j + prev_len - 2 : reach;
        if (j + len - 1 <= reach2) {
          reach = reach2;
        } else {
          std::size_t a;
          std::size_t la = 0;
          if (reach2 >= j) {
            // Looks for the furthest start up to reach2 + 1 whose match still has distance d. The
            // trace takes the distance from the chain at the copy's start, so a start with another
            // distance would not fit `dist_cost`. Reading chain[k + 1] stays in range because this
            // match ends beyond reach2.
            a = reach2 + 1;
            for (std::size_t k = j; k <= reach2; ++k) {
              if (chain[k + 1].distance != d) {
                a = k;
                break;
              }
            }
            la = chain[a].length;
          } else {
            a = j;
          }
          // Pixel a - 1 can lie ahead of j, so its pending offers must be applied before its cost
          // serves as the base. Nothing is dropped, as the pixels in between still need their
          // intervals.
          m.update(a - 1, false);
          m.update(a, false);
          m.push(m.costs[a - 1] + dist_cost, a, la);
          reach = a - 1 + la;
        }
        fresh = false;
      }
    }
    // Runs after the offers made at j, because those cover j itself, and makes costs[j] final
    // before the next round reads it as `prev_cost`.
    m.update(j, true);
    prev_dist = d;
    prev_len = len;
  }
  // The path from the last pixel back: each step's length is stored where
  // the step starts (every later read lies before it), so that the path can
  // be followed forwards from pixel 0.
  std::size_t steps = 0;
  for (std::size_t p = n; p > 0; ++steps) {
    // With n = 6 and steps of 4 at pixel 5 and 1 at pixels 1 and 0, the 4 is moved to pixel 2, and
    // the forward walk then visits 0, 1 and 2.
    const std::uint16_t k = m.dist[p - 1];
    m.dist[p - k] = k;
    p -= k;
  }
  // The costing pass left the cache filled, so it starts again from zeros to follow the order in
  // which the stream is written.
  if (bits > 0) colours.assign(std::size_t{1} << bits, 0);
  BackwardRefs out = std::move(ws.scratch);
  out.clear();
  out.reserve(steps);
  for (std::size_t pos = 0; pos < n;) {
    const std::uint64_t k = m.dist[pos];
    if (k != 1) {
      // The step may be shorter than the chain's match, as any prefix of a match is a valid copy
      // at the same distance.
      out.push_back(BackwardRef::copy(chain[pos].distance, k));
      if (bits > 0)
        for (std::size_t q = pos; q < pos + k; ++q) colours[colour_cache_key(argb[q], bits)] = argb[q];
    } else {
      const std::uint32_t c = argb[pos];
      if (bits > 0 && colours[colour_cache_key(c, bits)] == c) {
        out.push_back(BackwardRef::cache_index(colour_cache_key(c, bits)));
      } else {
        if (bits > 0) colours[colour_cache_key(c, bits)] = c;
        out.push_back(BackwardRef::literal(c));
      }
    }
    pos += k;
  }
  return out;
}

}  // namespace

// Reparses the candidate with costs drawn from its own references and keeps whichever stream is
// estimated smaller. The cache size is not changed, and below quality 25 the candidate is returned
// untouched.
EncodeResult<RefsCandidate> refine_refs_by_cost(int quality, std::uint32_t width, std::span<const std::uint32_t> argb,
                                                const HashChain& chain, RefsCandidate candidate,
                                                BackwardRefsWorkspace& ws, LimitsController* controller) {
  if (quality < 25) return candidate;
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  auto refs = optimal_parse(argb, width, chain, candidate.refs, candidate.cache_bits, ws, controller);
  if (!refs) return std::unexpected(refs.error());
  auto cost = estimate_refs_bits(*refs, candidate.cache_bits, ws.literal_counts, controller);
  if (!cost) return std::unexpected(cost.error());
  // Ties keep the old stream. The losing stream's buffer goes back to ws.scratch in both branches,
  // where the next parse picks it up to save an allocation.
  if (*cost < candidate.cost) {
    ws.scratch = std::move(candidate.refs);
    candidate.refs = std::move(*refs);
    candidate.cost = *cost;
  } else {
    ws.scratch = std::move(*refs);
  }
  return candidate;
}

}  // namespace mavrel::codecs::webp
