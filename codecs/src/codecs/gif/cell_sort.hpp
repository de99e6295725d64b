#pragma once
// Histogram cells and their ranking by pixel count. The sort is the
// three-way partitioning quicksort of Bentley and McIlroy with its exact
// cutoffs and the insertion-sort attempt after a partition without
// exchanges: it is not stable, and the order it leaves among equal counts
// decides which cells the RGBA palette selects, so every step is fixed.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

struct HistogramCell {
  std::uint64_t sum_r = 0;
  std::uint64_t sum_g = 0;
  std::uint64_t sum_b = 0;
  std::uint64_t sum_a = 0;
  // Pixels in the cell (in a lookup histogram: a colour-table index).
  std::uint32_t count = 0;
  friend bool operator==(const HistogramCell&, const HistogramCell&) = default;
};

// A copy of `cells`, largest count first. With a controller the same steps
// poll it (one checkpoint before every 1024th counted step and on every entry
// into an insertion sort); its faults are the only ones.
CodecResult<std::vector<HistogramCell>> sort_cells_by_count(std::span<const HistogramCell> cells,
                                                           LimitsController* controller);

}  // namespace mavrel::codecs::gif
