// Reference records, match lengths, the greedy parse and distance codes.
#include "codecs/webp/native/encoder/backward_refs.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "codecs/webp/native/distance_map.hpp"
#include "codecs/webp/native/encoder/entropy.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

template <bool CHECKED>
EncodeResult<std::uint64_t> match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                         std::uint64_t max_len, LimitsController* controller) {
  std::uint64_t k = 0;
  while (k < max_len && argb[a + k] == argb[b + k]) {
    ++k;
    if constexpr (CHECKED) {
      if (k % 256 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
  }
  return k;
}

template <bool CHECKED>
EncodeResult<void> lz77(std::span<const std::uint32_t> argb, const HashChain& chain, LimitsController* controller,
                        BackwardRefs& out) {
  out.clear();
  out.reserve(argb.size());
  const std::size_t n = argb.size();
  std::size_t mark = 1024;
  auto poll = [&](std::size_t pixel) -> EncodeResult<void> {
    if constexpr (CHECKED) {
      if (pixel >= mark) {
        mark = pixel > std::numeric_limits<std::size_t>::max() - 1024 ? std::numeric_limits<std::size_t>::max()
                                                                       : pixel + 1024;
        return encoder_checkpoint(controller);
      }
    }
    return {};
  };
  std::size_t i = 0;
  while (i < n) {
    MAVREL_ENCODE_TRY(poll(i));
    const std::uint64_t length = chain[i].length;
    if (length < MIN_COPY_LENGTH) {
      out.push_back(BackwardRef::literal(argb[i]));
      ++i;
      continue;
    }
    const std::size_t j_max = std::min<std::size_t>(n - 1, i + length);
    std::uint64_t chosen = length;
    std::size_t max_reach = 0;
    for (std::size_t j = i + 1; j <= j_max; ++j) {
      MAVREL_ENCODE_TRY(poll(j));
      const std::uint64_t lj = chain[j].length;
      const std::size_t reach = j + (lj >= MIN_COPY_LENGTH ? lj : 1);
      if (reach > max_reach) {
        chosen = j - i;
        if (reach >= n) break;
        max_reach = reach;
      }
    }
    if (chosen == 1) {
      out.push_back(BackwardRef::literal(argb[i]));
      ++i;
    } else {
      out.push_back(BackwardRef::copy(chain[i].distance, chosen));
      i += chosen;
    }
  }
  return {};
}

}  // namespace

EncodeResult<std::uint64_t> find_match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                              std::uint64_t max_len, LimitsController* controller) {
  if (controller == nullptr) return match_length<false>(argb, a, b, max_len, nullptr);
  return match_length<true>(argb, a, b, max_len, controller);
}

EncodeResult<void> backward_refs_lz77(std::span<const std::uint32_t> argb, const HashChain& chain,
                                      LimitsController* controller, BackwardRefs& out) {
  if (controller == nullptr) return lz77<false>(argb, chain, nullptr, out);
  return lz77<true>(argb, chain, controller, out);
}

const std::array<std::uint8_t, 128>& plane_code_table() {
  static const std::array<std::uint8_t, 128> table = [] {
    std::array<std::uint8_t, 128> t;
    t.fill(255);
    for (std::size_t c = 0; c < 120; ++c)
      t[static_cast<std::size_t>(16 * VP8L_DISTANCE_MAP[c][1] + 8 - VP8L_DISTANCE_MAP[c][0])] =
          static_cast<std::uint8_t>(c);
    return t;
  }();
  return table;
}

std::uint64_t distance_to_plane_code(std::uint32_t width, std::uint64_t distance) {
  const std::uint64_t y = distance / width;
  const std::uint64_t x = distance % width;
  const auto& table = plane_code_table();
  if (x <= 8 && y < 8) return std::uint64_t{table[16 * y + 8 - x]} + 1;
  if (x + 8 > width && y < 7) return std::uint64_t{table[16 * (y + 1) + 8 + (width - x)]} + 1;
  return distance + 120;
}

PrefixCoded prefix_encode(std::uint64_t value) {
  if (value <= 4) return {static_cast<std::uint32_t>(value - 1), 0, 0};
  const std::uint64_t d = value - 1;
  const auto h = static_cast<std::uint32_t>(std::bit_width(d) - 1);
  return {2 * h + static_cast<std::uint32_t>((d >> (h - 1)) & 1), h - 1,
          static_cast<std::uint32_t>(d & ((std::uint64_t{1} << (h - 1)) - 1))};
}


namespace {

constexpr std::uint64_t ONE_BIT = std::uint64_t{1} << ENTROPY_FRACTION_BITS;
constexpr std::size_t WINDOW_MAX = (std::size_t{1} << 20) - 120;
constexpr std::int64_t NO_LINK = -1;

std::uint32_t pair_hash(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(a * 0x5BD1E996u + b * 0xC6A4A793u) >> 14;
}

// Counts literals into the four colour populations (and the literal table's
// cache and length entries); copies into `distance` when given.
EncodeResult<void> count_refs(std::span<const BackwardRef> refs, std::vector<std::uint32_t>& literal,
                              std::span<std::uint32_t, 256> red, std::span<std::uint32_t, 256> blue,
                              std::span<std::uint32_t, 256> alpha, std::uint32_t* distance,
                              std::uint64_t* extra_bits, LimitsController* controller) {
  for (std::size_t r = 0; r < refs.size(); ++r) {
    if (controller != nullptr && r % 1024 == 1023) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const BackwardRef& ref = refs[r];
    switch (ref.kind) {
      case BackwardRef::Kind::Literal:
        ++literal[(ref.argb >> 8) & 0xFF];
        ++red[(ref.argb >> 16) & 0xFF];
        ++blue[ref.argb & 0xFF];
        ++alpha[ref.argb >> 24];
        break;
      case BackwardRef::Kind::CacheIndex:
        ++literal[280 + ref.index];
        break;
      case BackwardRef::Kind::Copy: {
        const PrefixCoded len = prefix_encode(ref.length);
        ++literal[256 + len.code];
        if (distance != nullptr) {
          const PrefixCoded dist = prefix_encode(ref.distance);
          ++distance[dist.code];
          *extra_bits += len.extra_bits + dist.extra_bits;
        }
        break;
      }
    }
  }
  return {};
}

EncodeResult<std::uint64_t> priced(std::span<const std::uint32_t> counts, LimitsController* controller) {
  if (controller == nullptr) return population_cost(counts);
  return population_cost(counts, {}, controller);
}

// Enters the `length` pixels a copy at `p` produces into the colour cache.
EncodeResult<void> cache_copied_colours(std::span<const std::uint32_t> argb, std::size_t p, std::uint64_t length,
                                        std::uint8_t bits, std::vector<std::uint32_t>& colours,
                                        LimitsController* controller) {
  for (std::uint64_t q = 0; q < length; ++q) {
    if (controller != nullptr && q % 256 == 255) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    colours[colour_cache_key(argb[p + q], bits)] = argb[p + q];
  }
  return {};
}

// Rewrites `refs` for a colour cache of `bits` into `out`.
EncodeResult<void> apply_cache(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs,
                               std::uint8_t bits, std::vector<std::uint32_t>& colours, BackwardRefs& out,
                               LimitsController* controller) {
  out.clear();
  out.reserve(refs.size());
  if (bits == 0) {
    out.assign(refs.begin(), refs.end());
    return {};
  }
  colours.assign(std::size_t{1} << bits, 0);
  std::size_t p = 0;
  for (const BackwardRef& ref : refs) {
    if (controller != nullptr && p % 1024 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    switch (ref.kind) {
      case BackwardRef::Kind::Literal: {
        const std::uint32_t k = colour_cache_key(ref.argb, bits);
        if (colours[k] == ref.argb) {
          out.push_back(BackwardRef::cache_index(k));
        } else {
          out.push_back(ref);
          colours[k] = ref.argb;
        }
        ++p;
        break;
      }
      case BackwardRef::Kind::Copy:
        out.push_back(ref);
        MAVREL_ENCODE_TRY(cache_copied_colours(argb, p, ref.length, bits, colours, controller));
        p += ref.length;
        break;
      case BackwardRef::Kind::CacheIndex:
        out.push_back(ref);
        ++p;
        break;
    }
  }
  return {};
}

// apply_cache on the stream itself (a literal becomes a cache index or stays,
// every reference keeps its place).
void apply_cache_in_place(std::span<const std::uint32_t> argb, std::span<BackwardRef> refs, std::uint8_t bits,
                          std::vector<std::uint32_t>& colours) {
  if (bits == 0) return;
  colours.assign(std::size_t{1} << bits, 0);
  std::size_t p = 0;
  for (BackwardRef& ref : refs) {
    if (ref.kind == BackwardRef::Kind::Literal) {
      const std::uint32_t k = colour_cache_key(ref.argb, bits);
      if (colours[k] == ref.argb) {
        ref = BackwardRef::cache_index(k);
      } else {
        colours[k] = ref.argb;
      }
      ++p;
    } else if (ref.kind == BackwardRef::Kind::Copy) {
      for (std::size_t q = p; q < p + ref.length; ++q) colours[colour_cache_key(argb[q], bits)] = argb[q];
      p += ref.length;
    } else {
      ++p;
    }
  }
}

// The best match of the run at one base position: the row above, the
// previous pixel, then the chain of earlier positions of the same pair hash.
// A function of the position alone (the links are complete), so bases can be
// searched in any order.
struct MatchSearch {
  std::span<const std::uint32_t> argb;
  const ChainNode* nodes;
  const TripleNode* triples;
  std::size_t xsize;
  std::size_t window;
  std::uint64_t iterations;

  // find_match_length over the pixels of the nodes.
  std::uint64_t match(std::size_t a, std::size_t b, std::uint64_t max_len) const {
    std::uint64_t k = 0;
    while (k < max_len && nodes[a + k].pixel == nodes[b + k].pixel) ++k;
    return k;
  }

  HashChainEntry at(std::size_t b) const;
};

// Candidates of the triple chain that are not of the base's three pixels
// (other triples of the same hash) the walk passes before it goes back to
// the pair chain.
constexpr std::uint32_t STRAY_LIMIT = 32;

// The search of one base as a walk of single candidate steps, so that one
// thread can interleave the walks of several bases. The pair chain is walked
// in order while the best match is shorter than 2 pixels. From 2 pixels on
// only a candidate whose first three pixels are the base's can be longer;
// all of them lie on the base's triple chain (each pair-hashed position links
// to the previous one of the same three-pixel hash), so the walk continues
// there, skipping other triples. Such a candidate has the base's pair, so it
// is on the base's pair chain too, as the rank(base) - rank(candidate)-th
// step: the step budget is checked on it without walking the candidates in
// between, which could not have been longer. The matches, and their order,
// are therefore those of the walk along the pair chain.
class BaseWalk {
 public:
  void begin(const MatchSearch& s, std::size_t b) {
    const std::size_t n = s.argb.size();
    b_ = b;
    maxlen_ = std::min<std::uint64_t>(n - 1 - b, MAX_COPY_LENGTH);
    lenmax_ = std::min<std::uint64_t>(n - 1 - b, 256);
    lowest_ = b < s.window ? 0 : static_cast<std::int64_t>(b - s.window);
    probe_len_ = 0;
    probe_dist_ = 0;
    budget0_ = s.iterations - 2;
    if (b >= s.xsize) {
      probe_len_ = s.match(b - s.xsize, b, maxlen_);
      if (probe_len_ > 0) probe_dist_ = s.xsize;
      budget0_ = s.iterations - 3;
    }
    const std::uint64_t lp = s.match(b - 1, b, maxlen_);
    if (lp > probe_len_) {
      probe_len_ = lp;
      probe_dist_ = 1;
    }
    const bool triples = maxlen_ >= 3 && s.triples[b].link != TripleNode::NONE;
    start_pairs(s, triples ? Phase::Pairs : Phase::PairsOnly);
  }

  // One candidate; false when the search of the base is over.
  bool step(const MatchSearch& s) {
    if (phase_ == Phase::Triples) return step_triples(s);
    if (budget_ == 0 || c_ == NO_LINK || c_ < lowest_) return false;
    if (phase_ == Phase::Pairs && len_ >= 2) {
      start_triples(s);
      return true;
    }
    --budget_;
    const auto cu = static_cast<std::size_t>(c_);
    if (examine(s, cu)) return false;
    last_ = cu;
    c_ = s.nodes[cu].link;
    // Other walks step before this one again: time for the line to arrive.
    if (c_ >= 0) __builtin_prefetch(&s.nodes[static_cast<std::size_t>(c_) + len_]);
    return true;
  }

  std::size_t base() const { return b_; }
  HashChainEntry result() const { return {dist_, len_}; }

 private:
  enum class Phase : std::uint8_t { Pairs, PairsOnly, Triples };
  Phase phase_ = Phase::PairsOnly;
  std::size_t b_ = 0, last_ = 0;
  std::int64_t c_ = NO_LINK, lowest_ = 0;
  std::uint64_t budget0_ = 0, budget_ = 0, len_ = 0, dist_ = 0, maxlen_ = 0, lenmax_ = 0;
  std::uint64_t probe_len_ = 0, probe_dist_ = 0;
  std::uint32_t strays_ = 0;

  void start_pairs(const MatchSearch& s, Phase phase) {
    phase_ = phase;
    len_ = probe_len_;
    dist_ = probe_dist_;
    budget_ = budget0_;
    last_ = b_;
    c_ = len_ < MAX_COPY_LENGTH ? s.nodes[b_].link : NO_LINK;
    if (c_ >= 0) __builtin_prefetch(&s.nodes[static_cast<std::size_t>(c_) + len_]);
  }

  void start_triples(const MatchSearch& s) {
    phase_ = Phase::Triples;
    strays_ = 0;
    // The pair chain's walk has examined the positions from `last_` up.
    std::int64_t c = s.triples[b_].link;
    while (c != NO_LINK && c >= static_cast<std::int64_t>(last_)) c = s.triples[c].link;
    c_ = c;
    prefetch_triple(s);
  }

  void prefetch_triple(const MatchSearch& s) const {
    if (c_ < 0) return;
    __builtin_prefetch(&s.nodes[static_cast<std::size_t>(c_)]);
    __builtin_prefetch(&s.triples[static_cast<std::size_t>(c_)]);
  }

  bool step_triples(const MatchSearch& s) {
    if (c_ == NO_LINK || c_ < lowest_) return false;
    const auto cu = static_cast<std::size_t>(c_);
    const ChainNode* at = s.nodes + cu;
    const ChainNode* base = s.nodes + b_;
    if (at[0].pixel != base[0].pixel || at[1].pixel != base[1].pixel || at[2].pixel != base[2].pixel) {
      // A long run of other triples: the pair chain instead, from the start.
      if (++strays_ > STRAY_LIMIT) {
        start_pairs(s, Phase::PairsOnly);
        return true;
      }
      c_ = s.triples[cu].link;
      prefetch_triple(s);
      return true;
    }
    if (s.triples[b_].rank - s.triples[cu].rank > budget0_) return false;
    if (examine(s, cu)) return false;
    c_ = s.triples[cu].link;
    prefetch_triple(s);
    return true;
  }

  // Takes the candidate when it is longer; true when the walk ends with it.
  bool examine(const MatchSearch& s, std::size_t cu) {
    if (s.nodes[cu + len_].pixel == s.nodes[b_ + len_].pixel) {
      const std::uint64_t l = s.match(cu, b_, maxlen_);
      if (l > len_) {
        len_ = l;
        dist_ = b_ - cu;
      }
    }
    return len_ >= lenmax_;
  }
};

HashChainEntry MatchSearch::at(std::size_t b) const {
  BaseWalk walk;
  walk.begin(*this, b);
  while (walk.step(*this)) {
  }
  return walk.result();
}

struct Extended {
  std::size_t next = 0;  // the next base to search
  bool below_floor = false;
};

// Stores the match found at base b at b and, while the pixels before keep
// matching at the same distance, at the positions before it (one pixel
// longer each, up to the maximum length). Positions below `floor` are not
// written: the extension then stops and says so.
Extended extend_match(std::span<const std::uint32_t> argb, HashChain& chain, std::size_t b, HashChainEntry m,
                      std::size_t floor) {
  const std::uint64_t dist = m.distance;
  std::uint64_t len = m.length;
  std::size_t top = b;
  for (;;) {
    chain[b] = {dist, len};
    if (dist == 0 || b - 1 == 0) return {b - 1, false};
    --b;
    if (b < floor) return {b, true};
    if (b < dist || argb[b - dist] != argb[b]) return {b, false};
    if (len == MAX_COPY_LENGTH && dist != 1 && b + MAX_COPY_LENGTH < top) return {b, false};
    if (len < MAX_COPY_LENGTH) {
      ++len;
      top = b;
    }
  }
}

// Positions per piece of the search in pieces (fixed, so that the pieces do
// not depend on the number of workers), and the pieces one thread searches
// side by side.
constexpr std::size_t SEARCH_PIECE = std::size_t{1} << 15;
constexpr std::size_t SEARCH_LANES = 8;

// The search of one piece as a walk that advances one chain step at a time,
// so that one thread can interleave the walks of several pieces: each walk is
// a chain of dependent loads, and the loads of different pieces overlap.
class PieceWalk {
 public:
  struct Exit {
    std::size_t base = 0;  // 0: the piece ended at position 0
    HashChainEntry match;
  };

  PieceWalk(const MatchSearch& search, HashChain& chain, std::uint8_t* bases, std::size_t top, std::size_t floor,
            Exit& exit)
      : s_(search), chain_(chain), bases_(bases), floor_(floor), exit_(exit) {
    walk_.begin(s_, top);
  }

  bool active() const { return active_; }

  // One step of the chain walk (the start of the next base's walk when the
  // current one is over).
  void step() {
    if (walk_.step(s_)) return;
    const std::size_t b = walk_.base();
    const HashChainEntry m = walk_.result();
    bases_[b] = 1;
    const Extended e = extend_match(s_.argb, chain_, b, m, floor_);
    if (e.next == 0) {
      active_ = false;
    } else if (e.below_floor || e.next < floor_) {
      exit_ = {b, m};
      active_ = false;
    } else {
      walk_.begin(s_, e.next);
    }
  }

 private:
  const MatchSearch& s_;
  HashChain& chain_;
  std::uint8_t* bases_;
  std::size_t floor_;
  Exit& exit_;
  bool active_ = true;
  BaseWalk walk_;
};

// The match search of bases n - 2 down to 1 in pieces of SEARCH_PIECE
// positions, SEARCH_LANES pieces side by side per task, on the pool when it
// has more than one worker. Each piece starts at its top position as if it
// were a base, marks the bases it searched and keeps the base whose extension
// left the piece. Afterwards, from the top piece down, that extension is
// redone into the piece below, and the search continues serially from where
// it stopped until it reaches a base the piece below searched itself: from
// there on the piece's results are those of the serial search (the search of
// a base depends on the base alone, the extension on its match).
void search_in_pieces(const MatchSearch& search, HashChain& chain, BackwardRefsWorkspace& ws) {
  const std::span<const std::uint32_t> argb = search.argb;
  const std::size_t top = argb.size() - 2;  // bases are 1 ..= top
  const std::size_t pieces = (top + SEARCH_PIECE - 1) / SEARCH_PIECE;
  const std::size_t groups = (pieces + SEARCH_LANES - 1) / SEARCH_LANES;
  ws.bases.assign(top + 1, 0);
  std::vector<PieceWalk::Exit> exits(pieces);
  // Piece k holds the positions (top - (k + 1) * SEARCH_PIECE, top - k * SEARCH_PIECE], clipped at 1.
  auto piece_floor = [&](std::size_t k) {
    const std::size_t span = (k + 1) * SEARCH_PIECE;
    return span >= top ? std::size_t{1} : top - span + 1;
  };
  auto run_groups = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t g = lo; g < hi; ++g) {
      std::array<std::optional<PieceWalk>, SEARCH_LANES> lanes;
      std::size_t active = 0;
      for (std::size_t l = 0; l < SEARCH_LANES; ++l) {
        const std::size_t k = g * SEARCH_LANES + l;
        if (k >= pieces) break;
        lanes[l].emplace(search, chain, ws.bases.data(), top - k * SEARCH_PIECE, piece_floor(k), exits[k]);
        ++active;
      }
      while (active > 0) {
        for (auto& lane : lanes) {
          if (!lane || !lane->active()) continue;
          lane->step();
          if (!lane->active()) --active;
        }
      }
    }
  };
  if (support::worker_count() <= 1 || !support::parallel_for(groups, run_groups)) run_groups(0, groups);
  std::size_t k = 0;
  while (k < pieces && exits[k].base != 0) {
    std::size_t b = extend_match(argb, chain, exits[k].base, exits[k].match, 0).next;
    while (b > 0 && ws.bases[b] == 0) b = extend_match(argb, chain, b, search.at(b), 0).next;
    if (b == 0) break;
    // b is a base of the piece that holds it: that piece is exact from b on.
    k = (top - b) / SEARCH_PIECE;
  }
}

std::uint32_t triple_hash(const std::uint32_t* px, unsigned bits) {
  return static_cast<std::uint32_t>(px[0] * 0x5BD1E996u + px[1] * 0xC6A4A793u + px[2] * 0x1E35A7BDu) >> (32 - bits);
}

// Enters the positions 0 .. n - 3 in order into the buckets of their pair
// hash with enter(p, hash, paired): paired, the hash of the pixel and the
// next one; otherwise (inside a run) of the pixel and the length left of the
// run. The first positions of a run longer than the longest copy go to
// skip(p) instead. Returns the hash of position n - 2, which links to its
// bucket without entering it.
template <bool CHECKED, class Enter, class Skip>
EncodeResult<std::uint32_t> hash_positions(std::span<const std::uint32_t> argb, LimitsController* controller,
                                           Enter&& enter, Skip&& skip) {
  const std::size_t n = argb.size();
  bool e = argb[0] == argb[1];
  std::size_t p = 0;
  while (p < n - 2) {
    if constexpr (CHECKED) {
      if (p != 0 && p % 1024 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    const bool f = argb[p + 1] == argb[p + 2];
    if (e && f) {
      std::size_t r = 1;
      while (p + r + 2 < n && argb[p + r + 2] == argb[p]) {
        ++r;
        if constexpr (CHECKED) {
          if (r % 256 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        }
      }
      if (r > MAX_COPY_LENGTH) {
        for (std::size_t q = p; q < p + r - MAX_COPY_LENGTH; ++q) skip(q);
        p += r - MAX_COPY_LENGTH;
        r = MAX_COPY_LENGTH;
      }
      for (std::size_t k = r; k > 0; --k) {
        if constexpr (CHECKED) {
          if ((r - k) % 256 == 255) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        }
        enter(p, pair_hash(argb[p], static_cast<std::uint32_t>(k)), false);
        ++p;
      }
      e = false;
    } else {
      enter(p, pair_hash(argb[p], argb[p + 1]), true);
      ++p;
      e = f;
    }
  }
  return pair_hash(argb[p], argb[p + 1]);
}

template <bool CHECKED>
EncodeResult<void> fill_hash_chain(std::span<const std::uint32_t> argb, std::uint32_t xsize, int quality,
                                   BackwardRefsWorkspace& ws, LimitsController* controller) {
  const std::size_t n = argb.size();
  HashChain& chain = ws.chain;
  ws.buckets.assign(std::size_t{1} << 18, -1);
  std::vector<std::int32_t>& buckets = ws.buckets;
  if constexpr (CHECKED) {
    // The links live beside the chain, 32 bits each (positions stay below
    // 2^28), so that the walks touch less memory.
    ws.links.assign(n, -1);
    auto last = hash_positions<true>(
        argb, controller,
        [&](std::size_t p, std::uint32_t h, bool) {
          ws.links[p] = buckets[h];
          buckets[h] = static_cast<std::int32_t>(p);
        },
        [&](std::size_t p) { ws.links[p] = static_cast<std::int32_t>(NO_LINK); });
    if (!last) return std::unexpected(last.error());
    ws.links[n - 2] = buckets[*last];
  } else {
    // Each link beside the pixel of its position: a chain step then reads
    // one cache line where the pixel compared is near the candidate. Every
    // position's nodes are written here.
    ws.nodes.resize(n);
    ws.triples.resize(n);
    ChainNode* nodes = ws.nodes.data();
    TripleNode* triples = ws.triples.data();
    ws.bucket_sizes.assign(std::size_t{1} << 18, 0);
    const unsigned bits = std::clamp(static_cast<unsigned>(std::bit_width(n)) - 1, 8u, 21u);
    ws.triple_heads.assign(std::size_t{1} << bits, static_cast<std::int32_t>(NO_LINK));
    std::uint32_t* sizes = ws.bucket_sizes.data();
    std::int32_t* heads = ws.triple_heads.data();
    const std::uint32_t last = *hash_positions<false>(
        argb, nullptr,
        [&](std::size_t p, std::uint32_t h, bool paired) {
          nodes[p] = {buckets[h], argb[p]};
          buckets[h] = static_cast<std::int32_t>(p);
          TripleNode t{TripleNode::NONE, sizes[h]++};
          if (paired) {
            const std::uint32_t k = triple_hash(&argb[p], bits);
            t.link = heads[k];
            heads[k] = static_cast<std::int32_t>(p);
          }
          triples[p] = t;
        },
        [&](std::size_t p) {
          nodes[p] = {static_cast<std::int32_t>(NO_LINK), argb[p]};
          triples[p] = {TripleNode::NONE, 0};
        });
    nodes[n - 2] = {buckets[last], argb[n - 2]};
    nodes[n - 1] = {static_cast<std::int32_t>(NO_LINK), argb[n - 1]};
    triples[n - 2] = triples[n - 1] = {TripleNode::NONE, 0};
  }

  std::size_t window = quality > 75 ? WINDOW_MAX
                       : quality > 50 ? std::size_t{256} * xsize
                       : quality > 25 ? std::size_t{64} * xsize
                                      : std::size_t{16} * xsize;
  window = std::min(window, WINDOW_MAX);
  const auto q = static_cast<std::uint64_t>(quality);
  const std::uint64_t iterations = q * q / 128 + 8;
  if constexpr (!CHECKED) {
    const MatchSearch search{argb, ws.nodes.data(), ws.triples.data(), xsize, window, iterations};
    if (n - 2 >= 2 * SEARCH_PIECE) {
      search_in_pieces(search, chain, ws);
    } else {
      std::size_t b = n - 2;
      while (b > 0) b = extend_match(argb, chain, b, search.at(b), 0).next;
    }
    chain[0] = {0, 0};
    return {};
  }
  std::uint64_t walked = 0;

  std::size_t b = n - 2;
  while (b > 0) {
    if constexpr (CHECKED) {
      if (b % 1024 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    const std::uint64_t maxlen = std::min<std::uint64_t>(n - 1 - b, MAX_COPY_LENGTH);
    const std::uint64_t lenmax = std::min<std::uint64_t>(n - 1 - b, 256);
    const std::size_t lowest = b < window ? 0 : b - window;
    std::uint64_t best_len = 0, best_dist = 0;
    std::uint64_t budget = iterations - 2;
    if (b >= xsize) {
      auto l = match_length<CHECKED>(argb, b - xsize, b, maxlen, controller);
      if (!l) return std::unexpected(l.error());
      best_len = *l;
      if (best_len > 0) best_dist = xsize;
      budget = iterations - 3;
    }
    {
      auto l = match_length<CHECKED>(argb, b - 1, b, maxlen, controller);
      if (!l) return std::unexpected(l.error());
      if (*l > best_len) {
        best_len = *l;
        best_dist = 1;
      }
    }
    if (best_len < MAX_COPY_LENGTH) {
      std::int64_t c = ws.links[b];
      while (budget > 0 && c != NO_LINK && c >= static_cast<std::int64_t>(lowest)) {
        --budget;
        if constexpr (CHECKED) {
          if (++walked % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        }
        const auto cu = static_cast<std::size_t>(c);
        if (argb[cu + best_len] == argb[b + best_len]) {
          auto l = match_length<CHECKED>(argb, cu, b, maxlen, controller);
          if (!l) return std::unexpected(l.error());
          if (*l > best_len) {
            best_len = *l;
            best_dist = b - cu;
          }
        }
        if (best_len >= lenmax) break;
        c = ws.links[cu];
      }
    }
    std::size_t top = b;
    std::uint64_t extended = 0;
    for (;;) {
      chain[b] = {best_dist, best_len};
      if (best_dist == 0 || b - 1 == 0) {
        --b;
        break;
      }
      --b;
      if (b < best_dist || argb[b - best_dist] != argb[b]) break;
      if (best_len == MAX_COPY_LENGTH && best_dist != 1 && b + MAX_COPY_LENGTH < top) break;
      if (best_len < MAX_COPY_LENGTH) {
        ++best_len;
        top = b;
      }
      if constexpr (CHECKED) {
        if (++extended % 256 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      }
    }
  }
  chain[0] = {0, 0};
  return {};
}

template <bool CHECKED>
EncodeResult<void> rle_refs(std::span<const std::uint32_t> argb, std::uint32_t xsize, BackwardRefs& out,
                            LimitsController* controller) {
  out.clear();
  out.reserve(argb.size());
  const std::size_t n = argb.size();
  out.push_back(BackwardRef::literal(argb[0]));
  std::size_t i = 1;
  std::size_t mark = 1024;
  while (i < n) {
    if constexpr (CHECKED) {
      if (i >= mark) {
        mark = (i / 1024 + 1) * 1024;
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      }
    }
    const std::uint64_t m = std::min<std::uint64_t>(n - i, MAX_COPY_LENGTH);
    auto lr = match_length<CHECKED>(argb, i - 1, i, m, controller);
    if (!lr) return std::unexpected(lr.error());
    std::uint64_t la = 0;
    if (i >= xsize) {
      auto l = match_length<CHECKED>(argb, i - xsize, i, m, controller);
      if (!l) return std::unexpected(l.error());
      la = *l;
    }
    if (*lr >= MIN_COPY_LENGTH && *lr >= la) {
      out.push_back(BackwardRef::copy(1, *lr));
      i += *lr;
    } else if (la >= MIN_COPY_LENGTH) {
      out.push_back(BackwardRef::copy(xsize, la));
      i += la;
    } else {
      out.push_back(BackwardRef::literal(argb[i]));
      ++i;
    }
  }
  return {};
}

}  // namespace

EncodeResult<std::uint64_t> estimate_refs_bits(std::span<const BackwardRef> refs, std::uint8_t cache_bits,
                                               std::vector<std::uint32_t>& literal, LimitsController* controller) {
  literal.assign(280 + (cache_bits > 0 ? (std::size_t{1} << cache_bits) : 0), 0);
  std::array<std::uint32_t, 256> red{}, blue{}, alpha{};
  std::array<std::uint32_t, 40> distance{};
  std::uint64_t extra = 0;
  MAVREL_ENCODE_TRY(count_refs(refs, literal, red, blue, alpha, distance.data(), &extra, controller));
  std::uint64_t total = extra * ONE_BIT + population_cost(distance);
  for (std::span<const std::uint32_t> t : {std::span<const std::uint32_t>(literal), std::span<const std::uint32_t>(red),
                                           std::span<const std::uint32_t>(blue), std::span<const std::uint32_t>(alpha)}) {
    auto c = priced(t, controller);
    if (!c) return std::unexpected(c.error());
    total += *c;
  }
  return total;
}

namespace {

// The counts the stream would have once rewritten for a cache of `bits`,
// without writing the rewritten stream.
EncodeResult<void> count_with_cache(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs,
                                    std::uint8_t bits, std::vector<std::uint32_t>& colours,
                                    std::vector<std::uint32_t>& literal, std::span<std::uint32_t, 256> red,
                                    std::span<std::uint32_t, 256> blue, std::span<std::uint32_t, 256> alpha,
                                    LimitsController* controller) {
  if (bits > 0) colours.assign(std::size_t{1} << bits, 0);
  std::size_t p = 0;
  for (std::size_t r = 0; r < refs.size(); ++r) {
    if (controller != nullptr && (p % 1024 == 0 || r % 1024 == 1023)) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const BackwardRef& ref = refs[r];
    switch (ref.kind) {
      case BackwardRef::Kind::Literal: {
        if (bits > 0) {
          const std::uint32_t k = colour_cache_key(ref.argb, bits);
          if (colours[k] == ref.argb) {
            ++literal[280 + k];
            ++p;
            break;
          }
          colours[k] = ref.argb;
        }
        ++literal[(ref.argb >> 8) & 0xFF];
        ++red[(ref.argb >> 16) & 0xFF];
        ++blue[ref.argb & 0xFF];
        ++alpha[ref.argb >> 24];
        ++p;
        break;
      }
      case BackwardRef::Kind::Copy:
        ++literal[256 + prefix_encode(ref.length).code];
        if (bits > 0) MAVREL_ENCODE_TRY(cache_copied_colours(argb, p, ref.length, bits, colours, controller));
        p += ref.length;
        break;
      case BackwardRef::Kind::CacheIndex:
        ++literal[280 + ref.index];
        ++p;
        break;
    }
  }
  return {};
}

// The counts of the stream rewritten for a cache of each size 0..max_bits
// (out[bits]), from one pass over the stream. A cache slot holds the last
// colour entered with its key (0 before any), and the key of a size is the
// top bits of the key of the next size, so a colour found in the cache of
// one size is found in every larger one: each literal has a smallest size
// that holds it. Literals are counted by that size (their colours, and their
// key at the largest size when found); a size's colour populations are then
// the sum over the larger sizes and the never found, its cache indices the
// sum over its own and the smaller sizes of the keys cut to its bits. The
// stream holds literals and copies only.
struct CacheSizeCounts {
  std::vector<std::uint32_t> literal;
  std::array<std::uint32_t, 256> red{}, blue{}, alpha{};
};

// What the rewrite leaves as it is: the copies' distance codes and extra bits.
struct CopyCounts {
  std::array<std::uint32_t, 40> distance{};
  std::uint64_t extra_bits = 0;
};

void count_cache_sizes(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs, unsigned max_bits,
                       std::span<CacheSizeCounts> out, CopyCounts& copies) {
  // Level k < max_bits: the literals first found at size k + 1; level
  // max_bits: those never found.
  std::array<std::uint32_t*, 11> slots{};
  std::vector<std::uint32_t> caches((std::size_t{2} << max_bits) - 2, 0);
  for (unsigned k = 0; k < max_bits; ++k) slots[k] = caches.data() + (std::size_t{2} << k) - 2;
  const std::size_t key_count = std::size_t{1} << max_bits;
  std::vector<std::uint32_t> keys(std::size_t{max_bits} * key_count, 0);
  std::vector<std::array<std::uint32_t, 1024>> colours(max_bits + 1);  // green, red, blue, alpha
  for (auto& c : colours) c.fill(0);
  std::array<std::uint32_t, 24> lengths{};
  std::size_t p = 0;
  for (const BackwardRef& ref : refs) {
    if (ref.kind == BackwardRef::Kind::Literal) {
      const std::uint32_t c = ref.argb;
      const std::uint32_t h = 0x1E35A7BDu * c;
      // Bit k: found at size k + 1. Every slot of c holds c afterwards.
      std::uint32_t found = 1u << max_bits;
      for (unsigned k = 0; k < max_bits; ++k) {
        std::uint32_t& slot = slots[k][h >> (31 - k)];
        found |= static_cast<std::uint32_t>(slot == c) << k;
        slot = c;
      }
      const auto level = static_cast<unsigned>(std::countr_zero(found));
      if (level < max_bits) ++keys[level * key_count + (h >> (32 - max_bits))];
      std::uint32_t* counts = colours[level].data();
      ++counts[(c >> 8) & 0xFF];
      ++counts[256 + ((c >> 16) & 0xFF)];
      ++counts[512 + (c & 0xFF)];
      ++counts[768 + (c >> 24)];
      ++p;
    } else {
      const PrefixCoded len = prefix_encode(ref.length);
      const PrefixCoded dist = prefix_encode(ref.distance);
      ++lengths[len.code];
      ++copies.distance[dist.code];
      copies.extra_bits += len.extra_bits + dist.extra_bits;
      for (std::size_t q = p; q < p + ref.length; ++q) {
        const std::uint32_t c = argb[q];
        const std::uint32_t h = 0x1E35A7BDu * c;
        for (unsigned k = 0; k < max_bits; ++k) slots[k][h >> (31 - k)] = c;
      }
      p += ref.length;
    }
  }
  std::vector<std::uint32_t> found_keys(key_count, 0);  // keys of the levels up to the current size
  for (unsigned b = 0; b <= max_bits; ++b) {
    CacheSizeCounts& o = out[b];
    o.literal.assign(280 + (b > 0 ? (std::size_t{1} << b) : 0), 0);
    // The literals not found at this size: levels of larger sizes, and the last.
    for (unsigned k = b; k <= max_bits; ++k) {
      const std::uint32_t* counts = colours[k].data();
      for (std::size_t v = 0; v < 256; ++v) {
        o.literal[v] += counts[v];
        o.red[v] += counts[256 + v];
        o.blue[v] += counts[512 + v];
        o.alpha[v] += counts[768 + v];
      }
    }
    for (std::size_t c = 0; c < lengths.size(); ++c) o.literal[256 + c] += lengths[c];
    if (b > 0) {
      const std::uint32_t* level = keys.data() + (b - 1) * key_count;
      for (std::size_t j = 0; j < key_count; ++j) {
        found_keys[j] += level[j];
        o.literal[280 + (j >> (max_bits - b))] += found_keys[j];
      }
    }
  }
}

// The stream rewritten for the chosen cache with its full estimate.
EncodeResult<RefsCandidate> rewrite_for_cache(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs,
                                              std::uint8_t bits, BackwardRefsWorkspace& ws,
                                              LimitsController* controller) {
  RefsCandidate best;
  best.cache_bits = bits;
  best.refs = std::move(ws.scratch);
  MAVREL_ENCODE_TRY(apply_cache(argb, refs, bits, ws.colours, best.refs, controller));
  auto full = estimate_refs_bits(best.refs, best.cache_bits, ws.literal_counts, controller);
  if (!full) return std::unexpected(full.error());
  best.cost = *full;
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  return best;
}

}  // namespace

CachePrice price_colour_cache_bits(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs,
                                   std::uint8_t max_bits) {
  std::vector<CacheSizeCounts> counts(std::size_t{max_bits} + 1);
  CopyCounts copies;
  count_cache_sizes(argb, refs, max_bits, counts, copies);
  CachePrice best;
  for (std::uint8_t bits = 0; bits <= max_bits; ++bits) {
    const CacheSizeCounts& c = counts[bits];
    const std::uint64_t cost =
        population_cost(c.literal) + population_cost(c.red) + population_cost(c.blue) + population_cost(c.alpha);
    if (bits == 0 || cost < best.cost) {
      best.bits = bits;
      best.cost = cost;
    }
  }
  // estimate_refs_bits of the rewritten stream.
  best.cost += copies.extra_bits * ONE_BIT + population_cost(copies.distance);
  return best;
}

EncodeResult<RefsCandidate> choose_colour_cache_bits(std::span<const std::uint32_t> argb,
                                                     std::span<const BackwardRef> refs, std::uint8_t max_bits,
                                                     BackwardRefsWorkspace& ws, LimitsController* controller) {
  // Each size is priced from the counts of its rewrite; only the cheapest
  // rewrite is then written out.
  std::uint8_t best_bits = 0;
  std::uint64_t best_cost = 0;
  if (controller == nullptr) {
    return rewrite_for_cache(argb, refs, price_colour_cache_bits(argb, refs, max_bits).bits, ws, nullptr);
  }
  for (std::uint8_t bits = 0; bits <= max_bits; ++bits) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    ws.literal_counts.assign(280 + (bits > 0 ? (std::size_t{1} << bits) : 0), 0);
    std::array<std::uint32_t, 256> red{}, blue{}, alpha{};
    MAVREL_ENCODE_TRY(count_with_cache(argb, refs, bits, ws.colours, ws.literal_counts, red, blue, alpha, controller));
    std::uint64_t cost = 0;
    for (std::span<const std::uint32_t> t :
         {std::span<const std::uint32_t>(ws.literal_counts), std::span<const std::uint32_t>(red),
          std::span<const std::uint32_t>(blue), std::span<const std::uint32_t>(alpha)}) {
      auto c = priced(t, controller);
      if (!c) return std::unexpected(c.error());
      cost += *c;
    }
    if (bits == 0 || cost < best_cost) {
      best_bits = bits;
      best_cost = cost;
    }
  }
  return rewrite_for_cache(argb, refs, best_bits, ws, controller);
}

EncodeResult<void> build_box_chain(std::span<const std::uint32_t> argb, std::uint32_t width, HashChain& chain,
                                   PixelVector<std::uint16_t>& counts, LimitsController* controller) {
  const std::size_t n = argb.size();
  if (n < 2) return {};
  counts.assign(n, 1);
  for (std::size_t m = n - 1; m >= 1; --m) {
    if (controller != nullptr && (m - 1) % 1024 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    if (argb[m - 1] == argb[m])
      counts[m - 1] = counts[m] == MAX_COPY_LENGTH ? std::uint16_t{MAX_COPY_LENGTH}
                                                   : static_cast<std::uint16_t>(counts[m] + 1);
  }
  std::array<std::uint64_t, 32> slots{};
  for (std::int64_t y = 0; y <= 6; ++y) {
    for (std::int64_t x = -6; x <= 6; ++x) {
      const std::int64_t offset = y * std::int64_t{width} + x;
      if (offset <= 0) continue;
      const std::uint64_t c = distance_to_plane_code(width, static_cast<std::uint64_t>(offset));
      if (c - 1 < 32) slots[c - 1] = static_cast<std::uint64_t>(offset);
    }
  }
  std::vector<std::uint64_t> window, reduced;
  for (std::uint64_t o : slots)
    if (o != 0) window.push_back(o);
  for (std::uint64_t o : window)
    if (std::find(window.begin(), window.end(), o - 1) == window.end()) reduced.push_back(o);

  chain[0] = {0, 0};
  HashChainEntry previous{0, 0};
  std::uint64_t examined = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (controller != nullptr && i % 1024 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const HashChainEntry standard = chain[i];
    if (standard.length >= MAX_COPY_LENGTH &&
        std::find(window.begin(), window.end(), standard.distance) != window.end()) {
      previous = standard;
      continue;
    }
    std::uint64_t best_len = 0, best_offset = 0;
    const std::vector<std::uint64_t>* list = &window;
    if (previous.length >= 2 && previous.length <= MAX_COPY_LENGTH - 1) {
      best_len = previous.length - 1;
      best_offset = previous.distance;
      list = &reduced;
    }
    for (std::uint64_t o : *list) {
      if (controller != nullptr && ++examined % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      if (o > i || argb[i - o] != argb[i]) continue;
      std::size_t p = i - o, q = i;
      std::uint64_t len = 0;
      std::uint64_t next_mark = 256;
      for (;;) {
        if (counts[p] != counts[q]) {
          len += std::min(counts[p], counts[q]);
          break;
        }
        len += counts[p];
        if (controller != nullptr && len >= next_mark) {
          next_mark = (len / 256 + 1) * 256;
          MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        }
        if (len > MAX_COPY_LENGTH) break;
        const std::size_t step = counts[p];
        q += step;
        if (q >= n) break;
        p += step;
        if (argb[p] != argb[q]) break;
      }
      if (len > best_len) {
        best_offset = o;
        if (len >= MAX_COPY_LENGTH) {
          best_len = MAX_COPY_LENGTH;
          break;
        }
        best_len = len;
      }
    }
    if (best_len <= 4) {
      chain[i] = {0, 0};
    } else {
      chain[i] = {best_offset, best_len};
    }
    previous = chain[i];
  }
  return {};
}

EncodeResult<void> find_backward_refs(std::span<const std::uint32_t> argb, std::uint32_t width,
                                      bool cache_allowed, int quality, std::uint8_t cache_bits_max,
                                      BackwardRefsWorkspace& ws, LimitsController* controller) {
  ws.candidates.clear();
  const std::size_t n = argb.size();
  if (n == 0) {
    ws.candidates.push_back(RefsCandidate{});
    return {};
  }
  const std::uint8_t max_bits = cache_allowed ? cache_bits_max : 0;
  ws.chain.assign(n, HashChainEntry{});
  if (n > 2) {
    if (controller == nullptr) {
      MAVREL_ENCODE_TRY(fill_hash_chain<false>(argb, width, quality, ws, nullptr));
    } else {
      MAVREL_ENCODE_TRY(fill_hash_chain<true>(argb, width, quality, ws, controller));
    }
  }
  if (controller == nullptr) {
    // Both streams are priced for every cache size first; only the cheaper
    // one is rewritten for its cache, in place.
    MAVREL_ENCODE_TRY(backward_refs_lz77(argb, ws.chain, nullptr, ws.parse));
    const CachePrice lz77 = price_colour_cache_bits(argb, ws.parse, max_bits);
    MAVREL_ENCODE_TRY(rle_refs<false>(argb, width, ws.scratch, nullptr));
    const CachePrice rle = price_colour_cache_bits(argb, ws.scratch, max_bits);
    if (rle.cost < lz77.cost) {
      apply_cache_in_place(argb, ws.scratch, rle.bits, ws.colours);
      ws.candidates.push_back(RefsCandidate{std::move(ws.scratch), rle.bits, rle.cost});
    } else {
      apply_cache_in_place(argb, ws.parse, lz77.bits, ws.colours);
      // The run-length stream's buffer takes the cost-based parse.
      auto refined = refine_refs_by_cost(quality, width, argb, ws.chain,
                                         RefsCandidate{std::move(ws.parse), lz77.bits, lz77.cost}, ws, nullptr);
      if (!refined) return std::unexpected(refined.error());
      ws.candidates.push_back(std::move(*refined));
    }
  } else {
    MAVREL_ENCODE_TRY(backward_refs_lz77(argb, ws.chain, controller, ws.parse));
    auto s1 = choose_colour_cache_bits(argb, ws.parse, max_bits, ws, controller);
    if (!s1) return std::unexpected(s1.error());
    MAVREL_ENCODE_TRY(rle_refs<true>(argb, width, ws.parse, controller));
    auto s2 = choose_colour_cache_bits(argb, ws.parse, max_bits, ws, controller);
    if (!s2) return std::unexpected(s2.error());
    if (s2->cost < s1->cost) {
      ws.candidates.push_back(std::move(*s2));
    } else {
      auto refined = refine_refs_by_cost(quality, width, argb, ws.chain, std::move(*s1), ws, controller);
      if (!refined) return std::unexpected(refined.error());
      ws.candidates.push_back(std::move(*refined));
    }
  }
  if (cache_allowed && cache_bits_max <= 4) {
    MAVREL_ENCODE_TRY(build_box_chain(argb, width, ws.chain, ws.run_counts, controller));
    MAVREL_ENCODE_TRY(backward_refs_lz77(argb, ws.chain, controller, ws.parse));
    auto s3 = choose_colour_cache_bits(argb, ws.parse, max_bits, ws, controller);
    if (!s3) return std::unexpected(s3.error());
    auto refined = refine_refs_by_cost(quality, width, argb, ws.chain, std::move(*s3), ws, controller);
    if (!refined) return std::unexpected(refined.error());
    ws.candidates.push_back(std::move(*refined));
  }
  return {};
}

}  // namespace mavrel::codecs::webp
