#pragma once
// Median-cut grouping of distinct colours for the GIF writer: the box that
// covers the most pixels is split at the pixel-weighted median of its widest
// (luma-weighted) channel until k boxes exist; the boxes' colour lists come
// out in tree order, the part with the larger values first at every split.
// The result depends only on the set of colours and their counts, never on
// the order they were passed in or on any hash-table iteration order.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::gif {

// One-to-one on 24-bit colours; orders colours whose channel values tie.
constexpr std::uint32_t bucket_hash(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (std::uint32_t{r} * 463u) ^ (std::uint32_t{g} * 2577664u) ^ (std::uint32_t{b} * 0xFDE50000u);
}

// `colors` holds w pairwise distinct RGB triples, `counts` one pixel count per
// colour, and k <= w. Returns one group when k <= 1, otherwise k groups of
// colour indices; every index is in exactly one group. The only faults are
// the controller's (Cancelled, WorkBudgetExceeded).
CodecResult<std::vector<std::vector<std::uint32_t>>> median_cut_groups(std::span<const std::uint8_t> colors,
                                                                       std::span<const std::uint32_t> counts,
                                                                       std::size_t k, LimitsController* controller);

}  // namespace mavrel::codecs::gif
