#pragma once
// The built-in 226-colour palette (ten blacks, then the 6 × 6 × 6 cube of the
// levels 0, 51, …, 255, red varying fastest) and the mapping of RGB8 pixels
// to it, directly or with Floyd-Steinberg error diffusion.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "raster/buffer.hpp"

namespace mavrel::ops::quantize {

inline constexpr std::size_t FIXED_PALETTE_ENTRIES = 226;
// 678 bytes, RGB triples.
const std::array<std::uint8_t, FIXED_PALETTE_ENTRIES * 3>& fixed_palette();

// The entry nearest to (r, g, b) after clearing the two low bits of each
// channel: bits 0-7 the index, 8-15 the entry's red, 16-23 green, 24-31 blue.
// Answers come from a per-thread table of 512 colour cells filled on demand.
std::uint32_t fixed_palette_nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// RGB8 bytes (3 per pixel, row-major, at least 3 × width × height) → width ×
// height index bytes and a copy of the palette. Error: the pixel-limit
// DimensionError above MAX_PIXELS, before anything is allocated.
CoreResult<std::pair<raster::Samples<std::uint8_t>, std::vector<std::uint8_t>>> rgb_to_fixed_palette(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, bool dither);

}  // namespace mavrel::ops::quantize
