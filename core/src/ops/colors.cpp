#include "ops/colors.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <string>

#include "image/modes/mode_family.hpp"
#include "ops/analysis_scan.hpp"
#include "raster/buffer.hpp"
#include "support/buffers.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::colors {
namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::DynamicTag;

struct SizePoly {
  std::uint32_t size;
  std::uint32_t poly;
};

constexpr SizePoly COLOR_HASH_SIZES[] = {
    {4, 3},           {8, 3},          {16, 3},         {32, 5},          {64, 3},          {128, 3},
    {256, 29},        {512, 17},       {1024, 9},       {2048, 5},        {4096, 83},       {8192, 27},
    {16384, 43},      {32768, 3},      {65536, 45},     {131072, 9},      {262144, 39},     {524288, 39},
    {1048576, 9},     {2097152, 5},    {4194304, 3},    {8388608, 33},    {16777216, 27},   {33554432, 9},
    {67108864, 71},   {134217728, 39}, {268435456, 9},  {536870912, 5},   {1073741824, 83},
};

constexpr std::uint32_t DENSE_ALWAYS_BELOW = 1024;
constexpr std::uint32_t DENSE_MAX_MASK = (1u << 20) - 1;

// The slot of `key`: its first slot when that is free or holds the key,
// otherwise the first such slot of its probe sequence.
std::uint32_t probe(const ColorTable& table, std::uint32_t key, std::uint32_t mask, std::uint32_t poly,
                    bool& found) {
  std::uint32_t slot = ~key & mask;
  auto cell = table.get(slot);
  if (cell.second == 0 || cell.first == key) {
    found = cell.second != 0;
    return slot;
  }
  std::uint32_t incr = (key ^ (key >> 3)) & mask;
  if (incr == 0) incr = mask;
  // Every slot is visited long before this many steps; a table with room
  // always ends the walk.
  const std::uint64_t limit = 4 * (std::uint64_t{mask} + 1);
  for (std::uint64_t step = 0; step < limit; ++step) {
    slot = (slot + incr) & mask;
    cell = table.get(slot);
    if (cell.second == 0 || cell.first == key) {
      found = cell.second != 0;
      return slot;
    }
    incr <<= 1;
    if (incr > mask) incr ^= poly;
  }
  throw InvariantFailure("colour table probe found no free slot");
}

// Places `add` pixels of `key`; false when the key is new and the table
// already holds `maxcolors` colours.
bool place(ColorTable& table, std::uint32_t& distinct, std::uint32_t key, std::uint32_t add,
           std::uint32_t maxcolors, std::uint32_t mask, std::uint32_t poly) {
  bool found = false;
  const std::uint32_t slot = probe(table, key, mask, poly, found);
  if (found) {
    const auto cell = table.get(slot);
    table.set(slot, key, cell.second + add);
    return true;
  }
  if (distinct == maxcolors) return false;
  table.set(slot, key, add);
  ++distinct;
  return true;
}

// The distinct keys of a run of pixels in order of first appearance, with
// their counts. Placing them in that order gives the table that placing
// every pixel gives: a colour lands at the first free slot of its probe
// sequence when it first appears, and slots are never freed.
class KeyCounter {
 public:
  explicit KeyCounter(std::size_t expected) {
    std::size_t cap = 1024;
    while (cap < 2 * expected) cap *= 2;
    slots_.assign(cap, Slot{});
  }
  // Adds one pixel; false when it is the (limit + 1)-th distinct key.
  bool add(std::uint32_t key, std::uint32_t limit) {
    if (has_last_ && key == last_key_) {
      ++counts_[last_index_];
      return true;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    for (;;) {
      Slot& s = slots_[i];
      if (s.index_plus_one == 0) break;
      if (s.key == key) {
        ++counts_[s.index_plus_one - 1];
        remember(key, s.index_plus_one - 1);
        return true;
      }
      i = (i + 1) & mask;
    }
    if (keys_.size() >= limit) return false;
    keys_.push_back(key);
    counts_.push_back(1);
    slots_[i] = Slot{key, static_cast<std::uint32_t>(keys_.size())};
    remember(key, keys_.size() - 1);
    if (2 * keys_.size() > slots_.size()) grow();
    return true;
  }
  const std::vector<std::uint32_t>& keys() const { return keys_; }
  const std::vector<std::uint32_t>& counts() const { return counts_; }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty
  };
  static std::size_t hash(std::uint32_t key) { return (std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32; }
  void remember(std::uint32_t key, std::size_t index) {
    has_last_ = true;
    last_key_ = key;
    last_index_ = index;
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
      if (s.index_plus_one == 0) continue;
      std::size_t i = hash(s.key) & mask;
      while (bigger[i].index_plus_one != 0) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_ = std::move(bigger);
  }
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> counts_;
  bool has_last_ = false;
  std::uint32_t last_key_ = 0;
  std::size_t last_index_ = 0;
};

// The keys of an image's pixels, by band count of its 8-bit form.
template <std::size_t Bands>
std::uint32_t key_at(const std::uint8_t* p) {
  if constexpr (Bands == 2) return std::uint32_t{p[0]} * 0x010101u + (std::uint32_t{p[1]} << 24);
  if constexpr (Bands == 3) return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  if constexpr (Bands == 4) return support::load_le32(p);
}

// Counts the keys of `n` pixels of `stride` bytes through `key_of`, then
// places them: the entries in slot order, or none on overflow.
template <class KeyOf>
std::optional<ColorEntries> count_table(const std::uint8_t* p, std::size_t n, std::size_t stride,
                                        std::uint32_t maxcolors, std::uint32_t mask, std::uint32_t poly,
                                        KeyOf key_of) {
  KeyCounter counter(std::min<std::size_t>(n, std::min<std::size_t>(maxcolors, std::size_t{1} << 16)));
  for (std::size_t i = 0; i < n; ++i) {
    if (!counter.add(key_of(p + i * stride), maxcolors)) return std::nullopt;
  }
  const auto& keys = counter.keys();
  const auto& counts = counter.counts();
  ColorTable table = new_color_table(mask, keys.size(), n);
  std::uint32_t distinct = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const bool ok = place(table, distinct, keys[k], counts[k], maxcolors, mask, poly);
    invariant(ok, "colour table overflow after the distinct count was checked");
  }
  return sorted_color_entries(table, distinct);
}

// The slots of distinct keys placed in turn: an occupancy bitmap stands for
// the table, as no key can meet itself on its probe. Entries in slot order.
ColorEntries place_distinct(std::span<const std::uint32_t> keys, std::span<const std::uint32_t> counts,
                            std::uint32_t mask, std::uint32_t poly) {
  raster::Samples<std::uint64_t> taken = raster::zeroed_samples<std::uint64_t>((std::size_t{mask} + 64) / 64);
  ColorEntries placed = raster::uninit_samples<ColorEntry>(keys.size());
  // Slots are unique: two stable counting passes of 16 bits sort them; the
  // sizes of their buckets are counted as the slots are found.
  std::vector<std::uint32_t> low(65537, 0), high(65537, 0);
  auto is_taken = [&](std::uint32_t s) { return (taken[s >> 6] >> (s & 63)) & 1; };
  const std::uint64_t limit = 4 * (std::uint64_t{mask} + 1);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint32_t key = keys[k];
    std::uint32_t slot = ~key & mask;
    if (is_taken(slot)) {
      std::uint32_t incr = (key ^ (key >> 3)) & mask;
      if (incr == 0) incr = mask;
      std::uint64_t step = 0;
      for (;;) {
        slot = (slot + incr) & mask;
        if (!is_taken(slot)) break;
        incr <<= 1;
        if (incr > mask) incr ^= poly;
        if (++step == limit) throw InvariantFailure("colour table probe found no free slot");
      }
    }
    taken[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    placed[k] = ColorEntry{slot, key, counts[k]};
    ++low[(slot & 0xFFFF) + 1];
    ++high[(slot >> 16) + 1];
  }
  ColorEntries sorted = raster::uninit_samples<ColorEntry>(placed.size());
  auto scatter = [](const ColorEntries& from, ColorEntries& to, std::vector<std::uint32_t>& bucket, unsigned shift) {
    for (std::size_t i = 1; i < bucket.size(); ++i) bucket[i] += bucket[i - 1];
    for (const ColorEntry& e : from) to[bucket[(e.slot >> shift) & 0xFFFF]++] = e;
  };
  scatter(placed, sorted, low, 0);
  if (mask <= 0xFFFF) return sorted;
  scatter(sorted, placed, high, 16);
  return placed;
}

// The number of bits set in `v`, inline: the build targets processors that
// may lack a population count instruction, and the library call that
// std::popcount becomes there costs more than the arithmetic.
inline std::uint32_t bits_set(std::uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::uint32_t>((v * 0x0101010101010101u) >> 56);
}

// Pixels a piece of the parallel count holds at least.
constexpr std::size_t COUNT_PIECE_PIXELS = std::size_t{1} << 19;

// The count of keys from a small key space: each pixel's compact key (below
// 2^bits) is marked in a bitmap, which gives the order of first appearance;
// a second pass counts each key at its rank among the marked ones. The
// entries are those of placing every pixel in turn.
//
// Large images are counted in pieces of consecutive pixels on the pool: each
// piece lists the keys in the order they first appear in it, and the lists
// taken piece after piece, each key kept where it first comes, are the order
// of first appearance in the whole image; the counts are added up.
template <class CompactOf, class FullOf>
std::optional<ColorEntries> count_small_keys(const std::uint8_t* p, std::size_t n, std::size_t stride,
                                             unsigned bits, std::uint32_t maxcolors, std::uint32_t mask,
                                             std::uint32_t poly, CompactOf compact_of, FullOf full_of) {
  const std::size_t words = (std::size_t{1} << bits) / 64;
  const std::size_t pieces = std::min(support::worker_count(), n / COUNT_PIECE_PIXELS);
  auto piece_range = [&](std::size_t i) { return std::pair{n * i / pieces, n * (i + 1) / pieces}; };
  raster::Samples<std::uint64_t> seen = raster::zeroed_samples<std::uint64_t>(words);
  // Room for every key the image can hold, taken from the large-buffer
  // allocator without a fill: only the pages the keys reach are touched.
  raster::Samples<std::uint32_t> order;
  order.reserve(std::min<std::size_t>({n, std::size_t{maxcolors}, std::size_t{1} << bits}));
  // The keys of pixels [begin, end) not yet marked in `marks`, in order of
  // first appearance; false once `list` would pass `cap` keys.
  auto first_keys = [&](std::size_t begin, std::size_t end, std::uint64_t* marks, auto& list, std::size_t cap) {
    std::uint32_t last = 0;
    bool any = false;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t k = compact_of(p + i * stride);
      if (any && k == last) continue;
      any = true;
      last = k;
      std::uint64_t& w = marks[k >> 6];
      const std::uint64_t b = std::uint64_t{1} << (k & 63);
      if (w & b) continue;
      if (list.size() == cap) return false;
      w |= b;
      list.push_back(k);
    }
    return true;
  };
  if (pieces < 2) {
    if (!first_keys(0, n, seen.data(), order, maxcolors)) return std::nullopt;
  } else {
    // Each piece lists its first keys in a segment of one block with room
    // for as many keys as it can hold, taken without a fill (only the pages
    // the keys reach are touched): growing a list of its own faulted in
    // fresh pages and copied it over and over.
    struct Segment {
      std::uint32_t* at = nullptr;
      std::size_t n = 0;
      std::size_t size() const { return n; }
      void push_back(std::uint32_t k) { at[n++] = k; }
    };
    auto room_of = [&](std::size_t i) {
      const auto [begin, end] = piece_range(i);
      return std::min<std::size_t>({end - begin, std::size_t{maxcolors}, std::size_t{1} << bits});
    };
    std::size_t room = 0;
    for (std::size_t i = 0; i < pieces; ++i) room += room_of(i);
    struct Block {
      std::size_t bytes;
      std::uint32_t* at;
      explicit Block(std::size_t n)
          : bytes(n * sizeof(std::uint32_t)), at(static_cast<std::uint32_t*>(support::allocate_buffer(bytes))) {}
      Block(const Block&) = delete;
      Block& operator=(const Block&) = delete;
      ~Block() { support::release_buffer(at, bytes); }
    } lists(room);
    std::vector<Segment> firsts(pieces);
    for (std::size_t i = 0, at = 0; i < pieces; ++i) {
      firsts[i].at = lists.at + at;
      at += room_of(i);
    }
    std::atomic<bool> too_many{false};
    // The pieces' bitmaps in one block (one allocation instead of one each).
    raster::Samples<std::uint64_t> marks = raster::zeroed_samples<std::uint64_t>(words * pieces);
    auto done = support::parallel_for(pieces, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e && !too_many.load(std::memory_order_relaxed); ++i) {
        const auto [begin, end] = piece_range(i);
        // More distinct keys in a piece than allowed are more in the image.
        if (!first_keys(begin, end, marks.data() + i * words, firsts[i], maxcolors)) {
          too_many.store(true, std::memory_order_relaxed);
        }
      }
    });
    if (!done) throw InvariantFailure("colour count failed on the pool: " + done.error().message);
    if (too_many.load()) return std::nullopt;
    for (const Segment& list : firsts) {
      for (std::size_t j = 0; j < list.n; ++j) {
        const std::uint32_t k = list.at[j];
        std::uint64_t& w = seen[k >> 6];
        const std::uint64_t b = std::uint64_t{1} << (k & 63);
        if (w & b) continue;
        if (order.size() == maxcolors) return std::nullopt;
        w |= b;
        order.push_back(k);
      }
    }
  }
  raster::Samples<std::uint32_t> base = raster::uninit_samples<std::uint32_t>(words);
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < words; ++i) {
    base[i] = total;
    total += bits_set(seen[i]);
  }
  auto rank = [&](std::uint32_t k) {
    const std::uint64_t below = seen[k >> 6] & ((std::uint64_t{1} << (k & 63)) - 1);
    return base[k >> 6] + bits_set(below);
  };
  // Pieces count into arrays of their own, summed afterwards, where those
  // take at most twice the pixel count (an atomic add per run costs more
  // than the rest of the count); otherwise they add into one array
  // atomically.
  const bool own_counts = pieces >= 2 && std::uint64_t{pieces} * total <= 2 * std::uint64_t{n};
  raster::Samples<std::uint32_t> by_rank =
      own_counts ? raster::uninit_samples<std::uint32_t>(total) : raster::zeroed_samples<std::uint32_t>(total);
  // Each run of equal keys is added at once.
  auto count_runs = [&](std::size_t begin, std::size_t end, std::uint32_t* into, bool shared) {
    if (begin == end) return;
    std::uint32_t last = compact_of(p + begin * stride);
    std::uint32_t run = 0;
    auto add = [&](std::uint32_t k, std::uint32_t count) {
      std::uint32_t& slot = into[rank(k)];
      if (shared) {
        std::atomic_ref<std::uint32_t>(slot).fetch_add(count, std::memory_order_relaxed);
      } else {
        slot += count;
      }
    };
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t k = compact_of(p + i * stride);
      if (k != last) {
        add(last, run);
        last = k;
        run = 0;
      }
      ++run;
    }
    add(last, run);
  };
  if (pieces < 2) {
    count_runs(0, n, by_rank.data(), false);
  } else if (own_counts) {
    raster::Samples<std::uint32_t> part = raster::zeroed_samples<std::uint32_t>(std::size_t{total} * pieces);
    auto done = support::parallel_for(pieces, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const auto [begin, end] = piece_range(i);
        count_runs(begin, end, part.data() + i * total, false);
      }
    });
    if (!done) throw InvariantFailure("colour count failed on the pool: " + done.error().message);
    done = support::parallel_for(total, std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) by_rank[r] = part[r];
      for (std::size_t i = 1; i < pieces; ++i) {
        const std::uint32_t* from = part.data() + i * total;
        for (std::size_t r = b; r < e; ++r) by_rank[r] += from[r];
      }
    });
    if (!done) throw InvariantFailure("colour count failed on the pool: " + done.error().message);
  } else {
    auto done = support::parallel_for(pieces, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const auto [begin, end] = piece_range(i);
        count_runs(begin, end, by_rank.data(), true);
      }
    });
    if (!done) throw InvariantFailure("colour count failed on the pool: " + done.error().message);
  }
  // The keys in order of first appearance take the place of their compact
  // forms.
  raster::Samples<std::uint32_t>& keys = order;
  raster::Samples<std::uint32_t> counts = raster::uninit_samples<std::uint32_t>(order.size());
  auto gather = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::uint32_t k = order[j];
      counts[j] = by_rank[rank(k)];
      keys[j] = full_of(k);
    }
  };
  if (pieces < 2) {
    gather(0, order.size());
  } else {
    auto done = support::parallel_for(order.size(), std::size_t{1} << 14, gather);
    if (!done) throw InvariantFailure("colour count failed on the pool: " + done.error().message);
  }
  // A table too large for a bitmap of its slots goes through the map form.
  const std::uint64_t bitmap_bytes = (std::uint64_t{mask} + 1) / 8;
  if (bitmap_bytes > std::max<std::uint64_t>(std::uint64_t{1} << 21, 2 * std::uint64_t{n})) {
    ColorTable table = new_color_table(mask, keys.size(), n);
    std::uint32_t distinct = 0;
    for (std::size_t j = 0; j < keys.size(); ++j) place(table, distinct, keys[j], counts[j], maxcolors, mask, poly);
    return sorted_color_entries(table, distinct);
  }
  return place_distinct(keys, counts, mask, poly);
}

ColorBytes bytes_of_key(std::uint32_t key, std::size_t n) {
  ColorBytes v;
  v.size = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) v.bytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
  return v;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> color_table_size(std::uint32_t maxcolors) {
  for (const SizePoly& sp : COLOR_HASH_SIZES) {
    if (sp.size > maxcolors) return std::pair{sp.size - 1, sp.poly};
  }
  return std::nullopt;
}

ColorTable::ColorTable(std::uint32_t mask, std::size_t capacity_hint, std::uint64_t pixel_count) : mask_(mask) {
  const bool dense = mask < DENSE_ALWAYS_BELOW || (mask <= DENSE_MAX_MASK && std::uint64_t{mask} < 2 * pixel_count);
  if (dense) {
    cells_.assign(std::size_t{mask} + 1, 0);
    return;
  }
  sparse_ = true;
  std::size_t cap = 16;
  while (cap < 2 * capacity_hint) cap *= 2;
  entries_.assign(cap, Entry{});
}

std::size_t ColorTable::find(std::uint32_t slot) const {
  const std::size_t m = entries_.size() - 1;
  std::size_t i = ((std::uint64_t{slot} * 0x9E3779B97F4A7C15ull) >> 32) & m;
  while (entries_[i].count != 0 && entries_[i].slot != slot) i = (i + 1) & m;
  return i;
}

void ColorTable::grow() {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(old.size() * 2, Entry{});
  for (const Entry& e : old) {
    if (e.count != 0) entries_[find(e.slot)] = e;
  }
}

std::pair<std::uint32_t, std::uint32_t> ColorTable::get(std::uint32_t slot) const {
  if (!sparse_) {
    const std::uint64_t c = cells_[slot];
    return {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32)};
  }
  const Entry& e = entries_[find(slot)];
  return {e.key, e.count};
}

void ColorTable::set(std::uint32_t slot, std::uint32_t key, std::uint32_t count) {
  if (!sparse_) {
    cells_[slot] = std::uint64_t{key} | (std::uint64_t{count} << 32);
    return;
  }
  std::size_t i = find(slot);
  if (entries_[i].count == 0) {
    if (2 * (used_ + 1) > entries_.size()) {
      grow();
      i = find(slot);
    }
    ++used_;
  }
  entries_[i] = Entry{slot, key, count};
}

std::vector<std::array<std::uint32_t, 3>> ColorTable::occupied() const {
  std::vector<std::array<std::uint32_t, 3>> out;
  if (!sparse_) {
    for (std::size_t s = 0; s < cells_.size(); ++s) {
      const std::uint64_t c = cells_[s];
      if ((c >> 32) != 0) out.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(c),
                                         static_cast<std::uint32_t>(c >> 32)});
    }
    return out;
  }
  out.reserve(used_);
  for (const Entry& e : entries_) {
    if (e.count != 0) out.push_back({e.slot, e.key, e.count});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return out;
}

ColorTable new_color_table(std::uint32_t mask, std::size_t capacity_hint, std::uint64_t pixel_count) {
  return ColorTable(mask, capacity_hint, pixel_count);
}

bool count_colors(ColorTable& table, std::uint32_t& distinct, std::uint32_t key, std::uint32_t maxcolors,
                  std::uint32_t mask, std::uint32_t poly) {
  return place(table, distinct, key, 1, maxcolors, mask, poly);
}

ColorEntries sorted_color_entries(const ColorTable& table, std::uint32_t distinct) {
  ColorEntries out;
  out.reserve(distinct);
  for (const auto& e : table.occupied()) out.push_back(ColorEntry{e[0], e[1], e[2]});
  return out;
}

std::vector<ColorItem> color_entries_to_items(std::span<const ColorEntry> entries, std::size_t bands) {
  invariant(bands >= 2 && bands <= 4, "getcolors only supports one through four bands");
  std::vector<ColorItem> out;
  out.reserve(entries.size());
  for (const ColorEntry& e : entries) {
    if (bands == 2) {
      out.push_back(ColorItem{e.count, ColorBytes{static_cast<std::uint8_t>(e.key & 0xFF),
                                                  static_cast<std::uint8_t>(e.key >> 24)}});
    } else {
      out.push_back(ColorItem{e.count, bytes_of_key(e.key, bands)});
    }
  }
  return out;
}

std::variant<std::vector<ColorItem>, GreyRefusal> count_grey_rgb_colors(std::span<const std::uint8_t> rgb,
                                                                       std::uint32_t maxcolors, std::uint32_t mask,
                                                                       std::uint32_t poly) {
  std::array<std::uint64_t, 256> counts{};
  std::uint32_t distinct = 0;
  const std::size_t n = rgb.size() / 3;
  const std::uint8_t* p = rgb.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = p[3 * i];
    if (p[3 * i + 1] != v || p[3 * i + 2] != v) return GreyRefusal::NotGrey;
    if (counts[v]++ == 0) {
      if (distinct == maxcolors) return GreyRefusal::TooMany;
      ++distinct;
    }
  }
  ColorTable table = new_color_table(mask, distinct, n);
  std::uint32_t placed = 0;
  for (std::uint32_t v = 0; v < 256; ++v) {
    if (counts[v] == 0) continue;
    place(table, placed, v * 0x010101u, static_cast<std::uint32_t>(counts[v]), maxcolors, mask, poly);
  }
  const auto entries = sorted_color_entries(table, placed);
  return color_entries_to_items(entries, 3);
}

CoreResult<std::optional<std::vector<ColorItem>>> image_getcolors(const CoreImage& image, std::int32_t maxcolors) {
  auto count = image_color_count(image, maxcolors);
  if (!count) return std::unexpected(std::move(count.error()));
  using Result = std::optional<std::vector<ColorItem>>;
  if (!*count) return Result{};
  try {
    if ((*count)->bands == 0) return Result{std::move((*count)->items)};
    return Result{color_entries_to_items((*count)->entries, (*count)->bands)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<std::optional<ColorCount>> image_color_count(const CoreImage& image, std::int32_t maxcolors) {
  using Result = std::optional<ColorCount>;
  const auto of_items = [](std::vector<ColorItem> items) { return Result{ColorCount{std::move(items), {}, 0}}; };
  try {
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (image::is_i16_mode(*mode)) {
      return std::unexpected(CoreError::ValueError("image has wrong mode"));
    }
    auto px = image.pixels();
    if (!px) return std::unexpected(std::move(px.error()));
    if (maxcolors < 0) return Result{};
    const auto limit = static_cast<std::uint32_t>(maxcolors);
    const DynamicImage& pixels = **px;

    if (*mode == "1" || *mode == "L" || *mode == "P") {
      const analysis::Bytes8 grey = analysis::grey8_of(*px);
      std::vector<std::uint64_t> counts(256, 0);
      analysis::count_bands_parallel(grey.samples, grey.pixels, 1, {}, counts);
      std::vector<ColorItem> items;
      for (std::size_t v = 0; v < 256; ++v) {
        if (counts[v] == 0) continue;
        if (items.size() == limit) return Result{};
        items.push_back(ColorItem{static_cast<std::uint32_t>(counts[v]), static_cast<std::uint8_t>(v)});
      }
      return of_items(std::move(items));
    }

    const auto size = color_table_size(limit);
    if (!size) return std::unexpected(CoreError::MemoryError(""));
    const auto [mask, poly] = *size;

    if (image::is_32bit_mode(*mode)) {
      const auto bytes = pixels.as_bytes();
      const std::size_t n = bytes.size() / 4;
      auto entries = count_table(bytes.data(), n, 4, limit, mask, poly,
                                 [](const std::uint8_t* q) { return support::load_le32(q); });
      if (!entries) return Result{};
      std::vector<ColorItem> items;
      items.reserve(entries->size());
      for (const ColorEntry& e : *entries) {
        if (*mode == "I") {
          items.push_back(ColorItem{e.count, static_cast<std::int32_t>(e.key)});
        } else {
          items.push_back(ColorItem{e.count, static_cast<double>(std::bit_cast<float>(e.key))});
        }
      }
      return of_items(std::move(items));
    }

    std::size_t bands = 4;
    const DynamicTag tag = pixels.tag();
    if (tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageLumaA16) bands = 2;
    else if (tag == DynamicTag::ImageRgb8 || tag == DynamicTag::ImageRgb16) bands = 3;

    // The 8-bit form the keys are packed from.
    analysis::Bytes8 form;
    if (raster::channel_count(tag) == bands && raster::sample_width(tag) == 1) {
      form = analysis::bytes8_of(*px);
    } else {
      form.pixels = std::size_t{pixels.width()} * pixels.height();
      form.bands = bands;
      if (bands == 2) form.owned.emplace(pixels.to_luma_alpha8());
      else if (bands == 3) form.owned.emplace(pixels.to_rgb8());
      else form.owned.emplace(pixels.to_rgba8());
      form.samples = form.owned->as_bytes();
    }

    if (tag == DynamicTag::ImageRgb8 && form.pixels >= 65536 && limit >= 1024) {
      auto grey = count_grey_rgb_colors(form.samples, limit, mask, poly);
      if (auto* items = std::get_if<std::vector<ColorItem>>(&grey)) return of_items(std::move(*items));
      if (std::get<GreyRefusal>(grey) == GreyRefusal::TooMany) return Result{};
    }

    std::optional<ColorEntries> entries;
    const std::uint8_t* p = form.samples.data();
    if (bands == 2) {
      entries = count_small_keys(
          p, form.pixels, 2, 16, limit, mask, poly,
          [](const std::uint8_t* q) { return std::uint32_t{q[0]} | (std::uint32_t{q[1]} << 8); },
          [](std::uint32_t c) { return (c & 0xFF) * 0x010101u + ((c >> 8) << 24); });
    } else if (bands == 3) {
      entries = count_small_keys(
          p, form.pixels, 3, 24, limit, mask, poly, [](const std::uint8_t* q) { return key_at<3>(q); },
          [](std::uint32_t c) { return c; });
    } else {
      entries = count_table(p, form.pixels, 4, limit, mask, poly, key_at<4>);
    }
    if (!entries) return Result{};
    return Result{ColorCount{{}, std::move(*entries), bands}};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

std::optional<std::pair<double, double>> fold_float_extrema(std::optional<std::pair<double, double>> acc,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t pixel_len) {
  invariant(pixel_len >= 4, "extrema fold over pixels of fewer than four bytes");
  for (std::size_t off = 0; off + pixel_len <= bytes.size(); off += pixel_len) {
    const double v = std::bit_cast<float>(support::load_le32(bytes.data() + off));
    if (!acc) {
      acc.emplace(v, v);
    } else {
      acc->first = std::fmin(acc->first, v);
      acc->second = std::fmax(acc->second, v);
    }
  }
  return acc;
}

std::optional<std::pair<std::int64_t, std::int64_t>> fold_int32_extrema(
    std::optional<std::pair<std::int64_t, std::int64_t>> acc, std::span<const std::uint8_t> bytes,
    std::size_t pixel_len) {
  invariant(pixel_len >= 4, "extrema fold over pixels of fewer than four bytes");
  for (std::size_t off = 0; off + pixel_len <= bytes.size(); off += pixel_len) {
    const std::int64_t v = static_cast<std::int32_t>(support::load_le32(bytes.data() + off));
    if (!acc) {
      acc.emplace(v, v);
    } else {
      acc->first = std::min(acc->first, v);
      acc->second = std::max(acc->second, v);
    }
  }
  return acc;
}

}  // namespace mavrel::ops::colors
