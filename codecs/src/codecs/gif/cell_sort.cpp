// Bentley-McIlroy quicksort of histogram cells by count, largest first.
#include "codecs/gif/cell_sort.hpp"

#include <algorithm>
#include <utility>

namespace mavrel::codecs::gif {

namespace {

using Index = std::ptrdiff_t;

// The sort over one copy; `Checked` adds the step counter and checkpoints.
template <bool Checked>
class CellSorter {
 public:
  CellSorter(std::vector<HistogramCell>& cells, LimitsController* controller) : c_(cells), controller_(controller) {}

  // Sorts the `n` cells from `lo` on, largest count first. The loop carries on with the larger
  // side and recurses into the smaller one, so the recursion depth grows only with the logarithm
  // of `n`.
  CodecResult<void> sort(Index lo, Index n) {
    while (n >= 8) {
      Index first = lo, mid = lo + n / 2, last = lo + n - 1;
      // Long ranges take the median of three medians. With lo = 0 and n = 80, d is 10 and the
      // samples are cells 0, 10, 20, then 30, 40, 50, then 59, 69, 79.
      if (n > 40) {
        const Index d = n / 8;
        first = med3(lo, lo + d, lo + 2 * d);
        mid = med3(mid - d, mid, mid + d);
        last = med3(last - 2 * d, last - d, last);
      }
      std::swap(c_[lo], c_[med3(first, mid, last)]);
      const std::uint32_t pivot = count(lo);

      // During the partition [lo, pa) and (pd, end) hold counts equal to the pivot, [pa, pb)
      // larger ones and (pc, pd] smaller ones; [pb, pc] is still unread.
      Index pa = lo + 1, pb = lo + 1, pc = lo + n - 1, pd = lo + n - 1;
      bool swapped = false;
      for (;;) {
        while (pb <= pc) {
          MAVREL_CODEC_TRY(step());
          if (count(pb) < pivot) break;
          if (count(pb) == pivot) {
            std::swap(c_[pa], c_[pb]);
            ++pa;
            swapped = true;
          }
          ++pb;
        }
        while (pb <= pc) {
          MAVREL_CODEC_TRY(step());
          if (count(pc) > pivot) break;
          if (count(pc) == pivot) {
            std::swap(c_[pc], c_[pd]);
            --pd;
            swapped = true;
          }
          --pc;
        }
        if (pb > pc) break;
        MAVREL_CODEC_TRY(step());
        std::swap(c_[pb], c_[pc]);
        swapped = true;
        ++pb;
        --pc;
      }

      const Index end = lo + n;
      // Brings the equal cells from both ends to the middle. Exchanging only the shorter of two
      // neighbouring blocks is enough and keeps them disjoint: 2 equal and 5 larger cells need 2
      // swaps.
      Index r = std::min(pa - lo, pb - pa);
      MAVREL_CODEC_TRY(swap_blocks(lo, pb - r, r));
      r = std::min(pd - pc, end - pd - 1);
      MAVREL_CODEC_TRY(swap_blocks(pb, end - r, r));

      // A partition without exchanges hints at input that is nearly in order, so insertion gets n
      // / 4 + 1 moves: 11 for n = 40, and the 12th gives up. Giving up is harmless, because
      // insertion never moves a cell across the larger, equal and smaller blocks, so `left` and
      // `right` still describe them.
      if (!swapped) {
        auto finished = insertion(lo, n, true, n / 4 + 1);
        if (!finished) return std::unexpected(std::move(finished).error());
        if (*finished) return {};
      }

      const Index left = pb - pa;
      const Index right = pd - pc;
      if (left <= right) {
        if (left > 1) MAVREL_CODEC_TRY(sort(lo, left));
        if (right < 2) return {};
        lo = end - right;
        n = right;
      } else {
        if (right > 1) MAVREL_CODEC_TRY(sort(end - right, right));
        if (left < 2) return {};
        n = left;
      }
    }
    // Fewer than 8 cells remain, and without a budget the insertion runs to its end, so only its
    // fault matters.
    auto finished = insertion(lo, n, false, 0);
    if (!finished) return std::unexpected(std::move(finished).error());
    return {};
  }

 private:
  std::uint32_t count(Index i) const { return c_[static_cast<std::size_t>(i)].count; }

  // Returns the index of the median count. Ties matter for the final order: three equal counts
  // give `c`.
  Index med3(Index a, Index b, Index c) const {
    if (count(a) > count(b)) {
      if (count(b) > count(c)) return b;
      return count(a) > count(c) ? c : a;
    }
    if (count(b) < count(c)) return b;
    return count(a) > count(c) ? a : c;
  }

  CodecResult<void> swap_blocks(Index a, Index b, Index n) {
    for (Index i = 0; i < n; ++i) {
      MAVREL_CODEC_TRY(step());
      std::swap(c_[a + i], c_[b + i]);
    }
    return {};
  }

  // Moves each cell forward past smaller counts. Bounded: stops, unfinished,
  // once the moves exceed `budget`.
  CodecResult<bool> insertion(Index lo, Index n, bool bounded, Index budget) {
    if constexpr (Checked) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    Index moves = 0;
    for (Index i = 1; i < n; ++i) {
      MAVREL_CODEC_TRY(step());
      // The strict comparison leaves equal counts in their present order.
      for (Index j = lo + i; j > lo && count(j) > count(j - 1); --j) {
        MAVREL_CODEC_TRY(step());
        std::swap(c_[j], c_[j - 1]);
        if (bounded && ++moves > budget) return false;
      }
    }
    return true;
  }

  CodecResult<void> step() {
    if constexpr (Checked) {
      // The test comes before the increment, so the first poll falls on call 1025, when 1024 steps
      // are counted. Without `Checked` the body is empty and no step can fail.
      if (steps_ != 0 && steps_ % 1024 == 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
      if (steps_ != UINT64_MAX) ++steps_;
    }
    return {};
  }

  std::vector<HistogramCell>& c_;
  LimitsController* controller_;
  std::uint64_t steps_ = 0;
};

}  // namespace

CodecResult<std::vector<HistogramCell>> sort_cells_by_count(std::span<const HistogramCell> cells,
                                                           LimitsController* controller) {
  std::vector<HistogramCell> sorted(cells.begin(), cells.end());
  const auto n = static_cast<Index>(sorted.size());
  if (controller != nullptr) {
    MAVREL_CODEC_TRY(CellSorter<true>(sorted, controller).sort(0, n));
  } else {
    MAVREL_CODEC_TRY(CellSorter<false>(sorted, nullptr).sort(0, n));
  }
  return sorted;
}

}  // namespace mavrel::codecs::gif
