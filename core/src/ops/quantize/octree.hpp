#pragma once
// The fast octree: pixels are counted into a fine colour cube, a coarse cube
// is derived from it, and the palette takes the most populated coarse buckets
// (coverage of the whole colour range) plus the most populated fine buckets
// (detail where the pixels are). Pixels map through a lookup cube, without a
// distance search. Palettes are 4 bytes per entry (R, G, B, A); without
// alpha the A bytes are 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace mavrel::ops::quantize {

// Sums saturate at the largest 64-bit value, the count at the largest 32-bit
// value. In a lookup cube the count holds a palette index.
struct ColorBucket {
  std::uint64_t sum[4] = {0, 0, 0, 0};
  std::uint32_t count = 0;
};

// Sorts by descending count. The order it gives to equal counts is part of
// the quantizer's output, so it is fixed here step by step (a median-of-three
// quicksort with three-way partitioning and an insertion-sort finish).
void sort_buckets_by_count(std::span<ColorBucket> buckets);

using OctreeResult = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// RGBA8 bytes (4 per pixel) → (width × height index bytes, `colours` RGBA
// entries). With `alpha` on, alpha is a colour channel and every fully
// transparent pixel counts as the RGB of the first one, with alpha 0.
// Errors: DimensionError above the pixel limit, InternalError "FASTOCTREE
// RGBA input buffer shape mismatch".
CoreResult<OctreeResult> fastoctree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t colours, bool alpha);
// RGB8 bytes; behaves as fastoctree_rgba with alpha off. Shape error text:
// "FASTOCTREE RGB input buffer shape mismatch".
CoreResult<OctreeResult> fastoctree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t colours);

}  // namespace mavrel::ops::quantize
