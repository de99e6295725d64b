#pragma once
// Expansion of palette images into true colour.
//
// A palette is a byte array of RGB triples (entry k = bytes 3k, 3k+1, 3k+2);
// a byte beyond the end of the array reads as 0, each byte on its own, and
// only the first 256 entries are ever addressed. A transparency table gives
// the alpha of each index; an index at or beyond its end is opaque (255).
#include <cstdint>
#include <span>

#include "raster/dynamic.hpp"

namespace mavrel::image {

// "P" indices to colour: ImageRgba8 (palette colour, alpha from the table)
// when `transparency` is non-empty, ImageRgb8 of the palette colours when it
// is empty. Same size as the index buffer.
raster::DynamicImage expand_palette_indices(const raster::L8Buffer& indices, std::span<const std::uint8_t> palette,
                                            std::span<const std::uint8_t> transparency);

// "PA" (index, alpha) pairs to an ImageRgba8 of the indexed palette colour and
// the pixel's own alpha. Same size as the source.
raster::DynamicImage apply_palette(const raster::La8Buffer& indexed_alpha, std::span<const std::uint8_t> palette);

}  // namespace mavrel::image
