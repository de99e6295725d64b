/*
 * Reduces an image to a palette by repeatedly splitting boxes of similar colours. Pixels are first
 * gathered in a histogram whose keys lose low bits until few enough distinct ones remain. A heap
 * hands out the most populated box, split_box cuts it in two, and the cuts form a binary tree in
 * the nodes vector. The leaves become palette entries, averaged from full-precision sums. Each
 * pixel then walks the tree with its key, reduced by the histogram's final shift, and the leaf it
 * reaches supplies the entry given to the neighbour search.
 */
#include "ops/quantize/median_cut.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "support/invariant.hpp"

namespace mavrel::ops::quantize {

namespace {

// A power of two, so SLOT_MASK can wrap a slot number. MAX_DISTINCT is half of it, which leaves
// free slots for the probing in find to stop at.
constexpr std::size_t TABLE_SLOTS = 1u << 17;
constexpr std::uint32_t SLOT_MASK = TABLE_SLOTS - 1;
constexpr std::uint32_t MAX_DISTINCT = 65'536;

using Key = std::array<std::uint8_t, 3>;

struct HistogramEntry {
  std::uint64_t count = 0;
  // Sums of the original 8-bit channels, not of the reduced key, so averages lose nothing when
  // keys are coarsened.
  std::array<std::uint64_t, 3> sums{};
  Key key{};
};

struct Slot {
  bool used = false;
  HistogramEntry e;
};

std::uint32_t slot_of(const Key& k) {
  return ((std::uint32_t{k[0]} * 463u) ^ (std::uint32_t{k[1]} * 87'296u) ^ (std::uint32_t{k[2]} * 65'536u)) &
         SLOT_MASK;
}

// Open-addressed histogram of reduced keys; 2^17 slots, at most 65,536 used.
class Histogram {
 public:
  Histogram() : slots_(TABLE_SLOTS) {}

  void add(const Color& c) {
    const Key k = {static_cast<std::uint8_t>(c[0] >> shift_), static_cast<std::uint8_t>(c[1] >> shift_),
                   static_cast<std::uint8_t>(c[2] >> shift_)};
    Slot& s = find(slots_, k);
    if (s.used) {
      s.e.count += 1;
      for (int i = 0; i < 3; ++i) s.e.sums[i] += c[i];
      return;
    }
    s.used = true;
    s.e.count = 1;
    s.e.sums = {c[0], c[1], c[2]};
    s.e.key = k;
    // The limit is checked only after a new key. Coarsening replaces slots_, so s must not be used
    // after it. The loop ends by shift 3 at the latest, where only 32³ = 32,768 keys exist.
    ++distinct_;
    while (distinct_ > MAX_DISTINCT) coarsen();
  }

  unsigned shift() const { return shift_; }

  std::vector<HistogramEntry> entries() const {
    std::vector<HistogramEntry> out;
    out.reserve(distinct_);
    for (const Slot& s : slots_) {
      if (s.used) out.push_back(s.e);
    }
    return out;
  }

 private:
  static Slot& find(std::vector<Slot>& slots, const Key& k) {
    // Linear probing: the walk ends at the slot holding k or at the first unused one, which the
    // caller then fills. An unused slot must exist, or a missing key would loop forever.
    std::uint32_t i = slot_of(k);
    while (slots[i].used && slots[i].e.key != k) i = (i + 1) & SLOT_MASK;
    return slots[i];
  }

  // One more bit dropped per channel: every used slot moves, in slot order,
  // into a fresh table under its shifted key, merging slots that now agree.
  void coarsen() {
    ++shift_;
    std::vector<Slot> fresh(TABLE_SLOTS);
    std::uint32_t distinct = 0;
    for (const Slot& s : slots_) {
      if (!s.used) continue;
      // Shifting the reduced key once more equals shifting the original channel by the new shift_:
      // 201 becomes 100, then 50, and 201 >> 2 is 50. Later calls to add therefore meet the same
      // keys.
      const Key k = {static_cast<std::uint8_t>(s.e.key[0] >> 1), static_cast<std::uint8_t>(s.e.key[1] >> 1),
                     static_cast<std::uint8_t>(s.e.key[2] >> 1)};
      Slot& t = find(fresh, k);
      if (t.used) {
        t.e.count += s.e.count;
        for (int i = 0; i < 3; ++i) t.e.sums[i] += s.e.sums[i];
      } else {
        t.used = true;
        t.e = s.e;
        t.e.key = k;
        ++distinct;
      }
    }
    slots_ = std::move(fresh);
    distinct_ = distinct;
  }

  std::vector<Slot> slots_;
  std::uint32_t distinct_ = 0;
  unsigned shift_ = 0;
};

// Both bounds are inclusive and in reduced key units, as is volume, which counts the possible keys
// inside and is at most 2^24.
struct ColorBox {
  std::uint32_t count = 0;
  std::uint32_t volume = 0;
  std::array<std::uint8_t, 3> lo{};
  std::array<std::uint8_t, 3> hi{};

  bool holds(const Key& k) const {
    for (int c = 0; c < 3; ++c) {
      if (k[c] < lo[c] || k[c] > hi[c]) return false;
    }
    return true;
  }
};

// The tight box of the entries `take` accepts; none when it accepts none.
template <class Pred>
std::optional<ColorBox> tight_box(const std::vector<HistogramEntry>& entries, Pred take) {
  ColorBox box;
  // The bounds start inverted so that the first accepted entry sets both.
  box.lo = {255, 255, 255};
  box.hi = {0, 0, 0};
  bool any = false;
  for (const auto& e : entries) {
    if (!take(e)) continue;
    any = true;
    box.count += static_cast<std::uint32_t>(e.count);
    for (int c = 0; c < 3; ++c) {
      box.lo[c] = std::min(box.lo[c], e.key[c]);
      box.hi[c] = std::max(box.hi[c], e.key[c]);
    }
  }
  if (!any) return std::nullopt;
  box.volume = 1;
  for (int c = 0; c < 3; ++c) box.volume *= std::uint32_t{box.hi[c]} - box.lo[c] + 1;
  return box;
}

struct Split {
  ColorBox upper;
  ColorBox lower;
  std::uint8_t axis = 0;
  std::uint8_t threshold = 0;
};

std::optional<Split> split_box(const ColorBox& box, const std::vector<HistogramEntry>& entries) {
  if (box.count < 2 || box.volume < 2) return std::nullopt;
  // The axis is the one with the largest weighted spread. Spreads of 20, 10 and 50 give 1540, 1500
  // and 1450, so red wins although blue is wider. On ties red goes before green, and green before
  // blue.
  const std::uint32_t wr = (std::uint32_t{box.hi[0]} - box.lo[0]) * 77;
  const std::uint32_t wg = (std::uint32_t{box.hi[1]} - box.lo[1]) * 150;
  const std::uint32_t wb = (std::uint32_t{box.hi[2]} - box.lo[2]) * 29;
  std::uint8_t axis = 2;
  if (wr >= wg && wr >= wb) {
    axis = 0;
  } else if (wg >= wr && wg >= wb) {
    axis = 1;
  }
  std::array<std::uint32_t, 256> hist{};
  for (const auto& e : entries) {
    if (box.holds(e.key)) hist[e.key[axis]] += static_cast<std::uint32_t>(e.count);
  }
  std::vector<std::uint8_t> values;
  for (int v = 0; v < 256; ++v) {
    if (hist[v] != 0) values.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t m = values.size();
  if (m < 2) return std::nullopt;
  // Counts are added from the highest value down until they pass half of the box. For values 10,
  // 20, 30 with counts 5, 3, 2, the sums 2 and 5 do not exceed half of 10, so k reaches 0.
  std::uint32_t acc = 0;
  std::size_t k = m - 1;
  for (;; --k) {
    acc += hist[values[k]];
    if (std::uint64_t{2} * acc > box.count || k == 0) break;
  }
  // At least 1, so that a value remains below the threshold. In the example above t is 20: 20 and
  // 30 go up, 10 goes down.
  const std::size_t pos = k == 0 ? 1 : k;
  const std::uint8_t t = values[pos];
  const std::uint8_t below = values[pos - 1];
  if (!(below >= box.lo[axis] && t <= box.hi[axis] && t > box.lo[axis] && below < box.hi[axis])) {
    return std::nullopt;
  }
  // Both halves are measured again from their entries, so empty margins next to the cut disappear
  // and later spreads and volumes reflect real colours.
  auto upper = tight_box(entries, [&](const HistogramEntry& e) { return box.holds(e.key) && e.key[axis] >= t; });
  auto lower = tight_box(entries, [&](const HistogramEntry& e) { return box.holds(e.key) && e.key[axis] < t; });
  if (!upper || !lower || upper->count == 0 || lower->count == 0) return std::nullopt;
  return Split{*upper, *lower, axis, t};
}

struct MedianCutNode {
  bool split = false;
  std::optional<std::uint32_t> upper;
  std::optional<std::uint32_t> lower;
  std::optional<std::uint8_t> axis;
  std::uint8_t threshold = 0;
  ColorBox box;
  std::uint32_t palette_index = 0;
};

// 1-based binary max-heap of node numbers keyed by their box's pixel count.
class BoxHeap {
 public:
  // Keeps a reference to the vector itself, not to its elements, so the vector may grow while the
  // heap is in use. Element 0 is a placeholder that makes the parent of i equal i / 2.
  explicit BoxHeap(const std::vector<MedianCutNode>& nodes) : nodes_(nodes), heap_(1, 0) {}

  bool empty() const { return heap_.size() <= 1; }

  void push(std::uint32_t node) {
    heap_.push_back(node);
    std::size_t i = heap_.size() - 1;
    // The node's box must be set before this call, as its count is read here. The strict
    // comparison leaves an equal, earlier node above the new one.
    while (i > 1 && key(heap_[i / 2]) < key(node)) {
      heap_[i] = heap_[i / 2];
      i /= 2;
    }
    heap_[i] = node;
  }

  // The heap must not be empty. The last node is taken out and sinks from the root; equal children
  // prefer the left one, and an equal child still moves above the sinking node. These tie rules
  // decide which box is split next, and so the palette.
  std::uint32_t pop() {
    const std::uint32_t top = heap_[1];
    const std::uint32_t moving = heap_.back();
    heap_.pop_back();
    const std::size_t size = heap_.size() - 1;
    if (size == 0) return top;
    std::size_t i = 1;
    for (;;) {
      std::size_t child = 2 * i;
      if (child > size) break;
      if (child + 1 <= size && key(heap_[child + 1]) > key(heap_[child])) ++child;
      if (key(heap_[child]) >= key(moving)) {
        heap_[i] = heap_[child];
        i = child;
      } else {
        break;
      }
    }
    heap_[i] = moving;
    return top;
  }

 private:
  std::uint32_t key(std::uint32_t node) const { return nodes_[node].box.count; }
  const std::vector<MedianCutNode>& nodes_;
  std::vector<std::uint32_t> heap_;
};

// Leaves in tree order, upper subtree before lower subtree.
void collect_leaves(const std::vector<MedianCutNode>& nodes, std::uint32_t node, std::vector<std::uint32_t>& out) {
  std::vector<std::uint32_t> stack{node};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    const auto& nd = nodes[n];
    if (nd.upper.has_value() != nd.lower.has_value()) throw InvariantFailure("node must have both or no children");
    if (!nd.upper) {
      out.push_back(n);
      continue;
    }
    // The lower child is pushed first so that the upper one is popped first.
    stack.push_back(*nd.lower);
    stack.push_back(*nd.upper);
  }
}

}  // namespace

std::pair<std::vector<std::uint8_t>, std::vector<Color>> median_cut_quantize(std::span<const std::uint8_t> rgb,
                                                                             std::uint64_t count_in) {
  const std::size_t count = count_in == 0 ? 1 : (count_in > 256 ? 256 : static_cast<std::size_t>(count_in));
  // Less than one whole pixel gives a single black entry whatever the count, with no indices.
  if (rgb.size() < 3) return {{}, {Color{0, 0, 0}}};
  const std::vector<Color> pixels = colors_from_bytes(rgb);
  const std::size_t n = pixels.size();
  if (std::all_of(pixels.begin(), pixels.end(), [&](const Color& c) { return c == pixels[0]; })) {
    return {std::vector<std::uint8_t>(n, 0), std::vector<Color>(count, pixels[0])};
  }

  Histogram hist;
  for (const Color& c : pixels) hist.add(c);
  const std::vector<HistogramEntry> entries = hist.entries();
  const unsigned shift = hist.shift();

  std::vector<MedianCutNode> nodes(1);
  // At least one pixel was added, so the box exists and can be dereferenced.
  nodes[0].box = *tight_box(entries, [](const HistogramEntry&) { return true; });
  BoxHeap heap(nodes);
  heap.push(0);
  std::size_t leaves = 1;
  while (leaves < count && !heap.empty()) {
    const std::uint32_t top = heap.pop();
    const ColorBox box = nodes[top].box;
    // A box that cannot be split leaves the heap but stays a leaf, so the loop may end with fewer
    // leaves than count.
    if (box.count < 2 || box.volume < 2) continue;
    auto split = split_box(box, entries);
    if (!split) continue;
    const auto a = static_cast<std::uint32_t>(nodes.size());
    const std::uint32_t b = a + 1;
    nodes.emplace_back();
    nodes.back().box = split->upper;
    nodes.emplace_back();
    nodes.back().box = split->lower;
    // Taken only after both insertions, because growing the vector may move its elements and leave
    // an earlier reference dangling.
    MedianCutNode& parent = nodes[top];
    parent.split = true;
    parent.upper = a;
    parent.lower = b;
    parent.axis = split->axis;
    parent.threshold = split->threshold;
    heap.push(a);
    heap.push(b);
    ++leaves;
  }

  std::vector<std::uint32_t> leaf_nodes;
  collect_leaves(nodes, 0, leaf_nodes);
  std::vector<Color> palette;
  palette.reserve(count);
  for (std::size_t i = 0; i < leaf_nodes.size() && i < 256; ++i) {
    MedianCutNode& leaf = nodes[leaf_nodes[i]];
    leaf.palette_index = static_cast<std::uint32_t>(i);
    std::uint64_t total = 0;
    std::array<std::uint64_t, 3> sums{};
    // Cuts separate keys by threshold, so an entry belongs to exactly one leaf box.
    for (const auto& e : entries) {
      if (!leaf.box.holds(e.key)) continue;
      total += e.count;
      for (int c = 0; c < 3; ++c) sums[c] += e.sums[c];
    }
    Color colour{0, 0, 0};
    if (total != 0) {
      // Adding half the total rounds to nearest: a sum of 301 over 2 pixels gives 302 / 2 = 151.
      for (int c = 0; c < 3; ++c) colour[c] = static_cast<std::uint8_t>((sums[c] + total / 2) / total);
    }
    palette.push_back(colour);
  }
  while (palette.size() < count) palette.push_back(palette.back());

  std::vector<std::uint8_t> indices(n, 0);
  if (count == 1) return {std::move(indices), std::move(palette)};

  const PaletteNeighbours rows(palette, /*include_self=*/false);
  for (std::size_t p = 0; p < n; ++p) {
    const Color& c = pixels[p];
    std::uint32_t node = 0;
    while (nodes[node].split) {
      const MedianCutNode& nd = nodes[node];
      if (!nd.upper || !nd.lower) throw InvariantFailure("median-cut node must have both or no children");
      if (!nd.axis) throw InvariantFailure("split node has an axis");
      if (*nd.axis > 2) throw InvariantFailure("median-cut split axis must be RGB");
      const auto key = static_cast<std::uint8_t>(c[*nd.axis] >> shift);
      // The comparison must match split_box, where keys equal to the threshold go up; otherwise a
      // pixel would end in a leaf whose box does not hold its key.
      node = key < nd.threshold ? *nd.lower : *nd.upper;
    }
    // The index stored is the one the search returns, which need not be the leaf's own.
    indices[p] = static_cast<std::uint8_t>(rows.search(palette, c, nodes[node].palette_index));
  }
  return {std::move(indices), std::move(palette)};
}

}  // namespace mavrel::ops::quantize
