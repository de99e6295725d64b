#pragma once
// Maximum coverage: farthest-point selection over the image's distinct
// colours (the first entry is the colour farthest from the mean colour, each
// further entry the colour farthest from every entry chosen so far), then
// pixel mapping with the pruned nearest-colour search and, on request, the
// k-means refinement.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ops/quantize/nearest.hpp"

namespace mavrel::ops::quantize {

// RGB8 bytes (3 per pixel), a colour count (0 counts as 1, above 256 as 256)
// and kmeans (0: no refinement, else the refinement threshold is kmeans − 1)
// → one index byte per pixel and exactly `count` palette entries. No pixels:
// no indices, one black entry.
std::pair<std::vector<std::uint8_t>, std::vector<Color>> max_coverage_quantize(std::span<const std::uint8_t> rgb,
                                                                               std::uint64_t count,
                                                                               std::int32_t kmeans);

}  // namespace mavrel::ops::quantize
