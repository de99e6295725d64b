#pragma once
// Median cut: count the image's colours in a hash histogram (coarsening the
// keys while there are too many), cut the most populated colour box at the
// pixel-count median of its widest weighted axis until there are enough
// boxes, take each box's rounded mean colour as a palette entry, and map the
// pixels through the box tree followed by the pruned nearest-colour search.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ops/quantize/nearest.hpp"

namespace mavrel::ops::quantize {

// RGB8 bytes (3 per pixel; trailing bytes ignored) and a colour count
// (0 counts as 1, above 256 as 256) → one index byte per pixel and exactly
// `count` palette entries. Fewer than 3 bytes: no indices, one black entry.
std::pair<std::vector<std::uint8_t>, std::vector<Color>> median_cut_quantize(std::span<const std::uint8_t> rgb,
                                                                             std::uint64_t count);

}  // namespace mavrel::ops::quantize
