// Median-cut colour grouping.
#include "codecs/gif/median_cut.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace mavrel::codecs::gif {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t CHECK_STEP = 1024;

// Tests for room before adding, because the unsigned sum itself would wrap.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) { return a > U32_MAX - b ? U32_MAX : a + b; }

// A node of the split tree. A leaf owns three lists of the same colours; once split, its lists are
// emptied and only the child indices matter. Children are indices into `boxes`, not pointers,
// because that vector reallocates as it grows.
struct ColorBox {
  bool split = false;
  std::size_t first_child = 0;
  std::size_t second_child = 0;
  // The box's colours in R, G and B order (larger values first).
  std::array<std::vector<std::uint32_t>, 3> lists;
  std::uint32_t population = 0;
};

// Array max-heap on population, with the exact moves that settle ties.
class BoxHeap {
 public:
  // Sifts up past strictly smaller parents only, so a new box stays below an older one of equal
  // population. Changing the comparison would change which box is split next, and so the palette.
  void push(std::size_t box, const std::vector<ColorBox>& boxes) {
    std::size_t i = heap_.size();
    heap_.push_back(box);
    const std::uint32_t p = boxes[box].population;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(boxes[heap_[parent]].population < p)) break;
      heap_[i] = heap_[parent];
      i = parent;
    }
    heap_[i] = box;
  }
  // Takes the root and sifts the last element down from the top. The heap must not be empty.
  std::size_t pop(const std::vector<ColorBox>& boxes) {
    const std::size_t top = heap_[0];
    const std::size_t y = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      const std::uint32_t p = boxes[y].population;
      std::size_t i = 0;
      while (2 * i + 1 < heap_.size()) {
        std::size_t c = 2 * i + 1;
        // The right child is taken only when strictly larger; on a tie the left one moves up.
        if (c + 1 < heap_.size() && boxes[heap_[c]].population < boxes[heap_[c + 1]].population) ++c;
        // On equality the moved element keeps sinking, which is part of the tie order as well.
        if (p > boxes[heap_[c]].population) break;
        heap_[i] = heap_[c];
        i = c;
      }
      heap_[i] = y;
    }
    return top;
  }
  bool empty() const { return heap_.empty(); }

 private:
  std::vector<std::size_t> heap_;
};

// Counts steps and polls the controller whenever the count reaches a multiple of 1024.
struct StepMeter {
  LimitsController* controller;
  std::uint64_t steps = 0;
  CodecResult<void> add(std::uint64_t n) {
    if (controller == nullptr) return {};
    const std::uint64_t before = steps;
    steps += n;
    // One checkpoint per multiple of 1024 crossed: going from 1000 to 2100 steps crosses 1024 and
    // 2048, so it polls twice.
    for (std::uint64_t i = before / CHECK_STEP; i < steps / CHECK_STEP; ++i)
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    return {};
  }
};

// Replays a growth schedule for w insertions starting at 11 buckets. When n exceeds 3 * m, m moves
// to the first accepted number from 2 * m + 1 upwards: at n = 34, 11 becomes 23 (23 % 16 is 7,
// accepted); at n = 70, 47 and 48 are rejected and m becomes 49.
std::uint32_t bucket_count(std::size_t w, LimitsController* controller, CodecResult<void>& status) {
  static constexpr bool ACCEPTED[16] = {false, true, false, true, false, false, false, true,
                                        false, true, false, true, false, true, false, false};
  std::uint32_t m = 11;
  for (std::uint64_t n = 1; n <= w; ++n) {
    if (controller != nullptr && n > 1 && (n - 1) % CHECK_STEP == 0) {
      status = LimitsController::checkpoint(controller);
      // The 0 only accompanies a failed status; the caller must test the status before it computes
      // h % m.
      if (!status) return 0;
    }
    const std::uint32_t nn = n > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(n);
    // The first test keeps 3 * m from overflowing 32 bits.
    if (m <= U32_MAX / 3 && 3 * m < nn) {
      std::uint64_t candidate = 2 * std::uint64_t{m} + 1;
      while (!ACCEPTED[candidate % 16]) ++candidate;
      m = static_cast<std::uint32_t>(candidate);
    }
  }
  return m;
}

}  // namespace

CodecResult<std::vector<std::vector<std::uint32_t>>> median_cut_groups(std::span<const std::uint8_t> colors,
                                                                       std::span<const std::uint32_t> counts,
                                                                       std::size_t k, LimitsController* controller) {
  const std::size_t w = colors.size() / 3;
  auto value = [&](std::uint32_t colour, int channel) { return colors[3 * std::size_t{colour} + channel]; };

  // 1-2. Bucket order and ranks.
  CodecResult<void> status;
  const std::uint32_t m = bucket_count(w, controller, status);
  if (!status) return std::unexpected(std::move(status).error());
  std::vector<std::uint64_t> keyed(w);
  for (std::size_t i = 0; i < w; ++i) {
    const std::uint32_t h = bucket_hash(colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]);
    // The bucket sits in the high half and the hash in the low half, so one integer comparison
    // sorts by bucket and then by hash.
    keyed[i] = (std::uint64_t{h % m} << 32) | h;
  }
  std::vector<std::uint32_t> order(w);
  for (std::size_t i = 0; i < w; ++i) order[i] = static_cast<std::uint32_t>(i);
  // Keys are distinct, so any sort gives this order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keyed[a] < keyed[b]; });
  keyed = {};
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // `order` is the colours by rank; each channel order below is built from it
  // with a stable counting sort, so equal channel values stay in rank order.
  if (controller != nullptr) {
    for (std::size_t i = CHECK_STEP; i < w; i += CHECK_STEP) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  }

  // 3. Channel orders: value descending, rank ascending.
  ColorBox root;
  for (int c = 0; c < 3; ++c) {
    std::array<std::size_t, 257> start{};
    // A value v is counted one slot above its own, at 256 - v. After the running sum, start[255 -
    // v] is the number of colours with a larger value, which is where v's run begins; for 255 that
    // is 0.
    for (std::uint32_t colour : order) ++start[256 - value(colour, c)];
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<std::uint32_t>& list = root.lists[c];
    list.resize(w);
    for (std::uint32_t colour : order) list[start[255 - value(colour, c)]++] = colour;
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  }
  order = {};

  // 4. Root population, wrapping.
  for (std::size_t i = 0; i < w; ++i) root.population += counts[i];
  std::vector<ColorBox> boxes;
  boxes.push_back(std::move(root));
  BoxHeap heap;
  heap.push(0, boxes);
  std::size_t leaves = 1;

  // 6. Splits.
  std::vector<std::uint8_t> in_first(w, 0);
  while (k >= 2 && leaves < k) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    StepMeter meter{controller};
    std::size_t b = 0;
    bool found = false;
    std::array<int, 3> range{};
    while (!found && !heap.empty()) {
      b = heap.pop(boxes);
      for (int c = 0; c < 3; ++c) {
        const auto& list = boxes[b].lists[c];
        // The lists are in descending order, so front minus back is the channel's full spread.
        // This needs a non-empty box, which both parts of every split are.
        range[c] = value(list.front(), c) - value(list.back(), c);
      }
      // A box of a single colour stays a leaf and is not pushed again.
      found = range[0] != 0 || range[1] != 0 || range[2] != 0;
    }
    // Only reachable when a caller breaks the preconditions (k above the
    // number of distinct colours): the boxes that exist are the groups.
    if (!found) break;

    // Ranges are compared after weighting: a spread of 100 in all channels gives 7700, 15000 and
    // 2900, so green is cut. Red wins a tie with green, and blue must be strictly largest.
    const std::int64_t wr = 77 * range[0], wg = 150 * range[1], wb = 29 * range[2];
    const int axis = wb > std::max(wr, wg) ? 2 : (wg > wr ? 1 : 0);

    const std::vector<std::uint32_t>& list = boxes[b].lists[axis];
    const std::size_t q = list.size();
    const std::uint32_t population = boxes[b].population;
    std::uint32_t sum = 0;
    std::size_t p = 0;
    std::uint64_t walked = 0;
    // Advances until the colours taken hold more than half the population. With counts 5, 3, 2 the
    // first gives 10 > 10, which is false, so the second is taken too and p is 2.
    while (p < q) {
      sum = add_saturating(sum, counts[list[p]]);
      ++p;
      ++walked;
      const std::uint32_t twice = sum > U32_MAX / 2 ? U32_MAX : 2 * sum;
      if (twice > population) break;
    }
    // Colours sharing the boundary value go to the same side, so the cut always falls between two
    // different channel values.
    while (p < q && value(list[p], axis) == value(list[p - 1], axis)) {
      sum = add_saturating(sum, counts[list[p]]);
      ++p;
      ++walked;
    }
    // The walk took everything, so the run of the smallest value is handed back to keep the second
    // part non-empty. Values 200, 10, 10 with counts 1, 5, 5 reach p = 3 and return to p = 1. The
    // chosen axis has a non-zero range, so p cannot fall to 0.
    if (p == q) {
      const std::uint8_t smallest = value(list[q - 1], axis);
      while (p > 0 && value(list[p - 1], axis) == smallest) {
        const std::uint32_t c = counts[list[p - 1]];
        // The sum may have saturated on the way up, so the subtraction is clamped at zero.
        sum = sum > c ? sum - c : 0;
        --p;
        ++walked;
      }
    }
    MAVREL_CODEC_TRY(meter.add(walked));

    // Flags are indexed by colour, so one marking serves all three lists. Each list is then
    // divided in its existing order, and the children need no new sort.
    for (std::size_t i = 0; i < p; ++i) in_first[list[i]] = 1;
    MAVREL_CODEC_TRY(meter.add(p));
    ColorBox first_box, second_box;
    for (int c = 0; c < 3; ++c) {
      const std::vector<std::uint32_t>& source = boxes[b].lists[c];
      first_box.lists[c].reserve(p);
      second_box.lists[c].reserve(q - p);
      for (std::uint32_t colour : source) (in_first[colour] ? first_box.lists[c] : second_box.lists[c]).push_back(colour);
      MAVREL_CODEC_TRY(meter.add(source.size()));
    }
    // Clears just the flags that were set, leaving the array all zero for the next split. It has
    // to run before the parent's lists are emptied.
    for (std::size_t i = 0; i < p; ++i) in_first[boxes[b].lists[axis][i]] = 0;
    first_box.population = sum;
    second_box.population = sum > population ? 0 : population - sum;

    // The two push_back calls may reallocate `boxes` and leave `list` dangling, so the parent is
    // looked up again afterwards.
    const std::size_t a_index = boxes.size();
    boxes.push_back(std::move(first_box));
    boxes.push_back(std::move(second_box));
    ColorBox& parent = boxes[b];
    parent.split = true;
    parent.first_child = a_index;
    parent.second_child = a_index + 1;
    for (auto& l : parent.lists) l = {};
    // The first part is pushed before the second; with equal populations this order affects which
    // is popped first.
    heap.push(a_index, boxes);
    heap.push(a_index + 1, boxes);
    ++leaves;
  }

  // 8. Groups in tree order.
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t node = stack.back();
    stack.pop_back();
    ColorBox& box = boxes[node];
    if (box.split) {
      // The second child goes on the stack first so that the first child's whole subtree comes out
      // before it.
      stack.push_back(box.second_child);
      stack.push_back(box.first_child);
    } else {
      // All three lists hold the same colours; the group takes the red-ordered one, so members
      // come out by descending red value.
      groups.push_back(std::move(box.lists[0]));
    }
  }
  return groups;
}

}  // namespace mavrel::codecs::gif
