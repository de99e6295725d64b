/*
 * Maps colours to a palette computed at compile time. A lookup picks one of 512 colour cells in
 * the calling thread's cache, has fill_cell compute that cell on first use, and returns the
 * entry's index packed with its colour. The image conversion calls this lookup once per pixel,
 * either on the raw colour or on the colour corrected by diffused error, and takes both the index
 * and the error from the packed answer.
 */
#include "ops/quantize/fixed_palette.hpp"

#include <algorithm>
#include <memory>

#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::quantize {

namespace {

// Entries 0 to 9 keep their zero initialisation, and the cube's own black is entry 10. Steps r =
// 1, g = 2, b = 3 give entry 10 + 1 + 12 + 108 = 131 with the colour (51, 102, 153); the last
// entry is 225.
constexpr std::array<std::uint8_t, FIXED_PALETTE_ENTRIES * 3> build_palette() {
  std::array<std::uint8_t, FIXED_PALETTE_ENTRIES * 3> p{};
  for (int b = 0; b < 6; ++b) {
    for (int g = 0; g < 6; ++g) {
      for (int r = 0; r < 6; ++r) {
        const int e = 10 + r + 6 * g + 36 * b;
        p[3 * e] = static_cast<std::uint8_t>(51 * r);
        p[3 * e + 1] = static_cast<std::uint8_t>(51 * g);
        p[3 * e + 2] = static_cast<std::uint8_t>(51 * b);
      }
    }
  }
  return p;
}
constexpr auto FIXED_PALETTE = build_palette();

// 512 cells of 32 × 32 × 32 colours; per cell a filled flag and the nearest
// entry of each of its 8 × 8 × 8 grid points (step 4).
struct FixedPaletteCache {
  // Byte 0 is the filled flag, bytes 1 to 512 the grid answers.
  std::array<std::array<std::uint8_t, 513>, 512> cells;
  bool borrowed = false;
  FixedPaletteCache() {
    for (auto& c : cells) c[0] = 0;
  }
};

FixedPaletteCache& thread_cache() {
  thread_local std::unique_ptr<FixedPaletteCache> cache;
  if (!cache) cache = std::make_unique<FixedPaletteCache>();
  return *cache;
}

// Squared distance on one channel from p to the nearest point of lo..hi, zero inside it: 51
// against 64..95 gives 13² = 169. far_distance takes the farthest point instead: 44² = 1936.
std::uint32_t box_distance(int p, int lo, int hi) {
  const int d = p < lo ? lo - p : (p > hi ? p - hi : 0);
  return static_cast<std::uint32_t>(d * d);
}
std::uint32_t far_distance(int p, int lo, int hi) {
  const int d = std::max(std::abs(p - lo), std::abs(p - hi));
  return static_cast<std::uint32_t>(d * d);
}

void fill_cell(std::array<std::uint8_t, 513>& cell, int r0, int g0, int b0) {
  std::array<std::uint32_t, FIXED_PALETTE_ENTRIES> dmin{};
  std::uint32_t dmax = UINT32_MAX;
  for (std::size_t p = 0; p < FIXED_PALETTE_ENTRIES; ++p) {
    const int pr = FIXED_PALETTE[3 * p], pg = FIXED_PALETTE[3 * p + 1], pb = FIXED_PALETTE[3 * p + 2];
    dmin[p] = box_distance(pr, r0, r0 + 31) + box_distance(pg, g0, g0 + 31) + box_distance(pb, b0, b0 + 31);
    // The entry behind dmax lies within that distance of every point in the cell, so an entry
    // whose closest approach is larger can never be nearest. Equality is kept below because such
    // an entry may still tie.
    dmax = std::min(dmax, far_distance(pr, r0, r0 + 31) + far_distance(pg, g0, g0 + 31) +
                              far_distance(pb, b0, b0 + 31));
  }
  std::vector<std::uint8_t> candidates;
  for (std::size_t p = 0; p < FIXED_PALETTE_ENTRIES; ++p) {
    if (dmin[p] <= dmax) candidates.push_back(static_cast<std::uint8_t>(p));
  }
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 8; ++j) {
      for (int i = 0; i < 8; ++i) {
        const int r = r0 + 4 * i, g = g0 + 4 * j, b = b0 + 4 * k;
        std::uint32_t best_d = UINT32_MAX;
        std::uint8_t best = 0;
        for (const std::uint8_t p : candidates) {  // ascending index: the lower index wins ties
          const int dr = r - FIXED_PALETTE[3 * p], dg = g - FIXED_PALETTE[3 * p + 1], db = b - FIXED_PALETTE[3 * p + 2];
          const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
          if (d < best_d) {
            best_d = d;
            best = p;
          }
        }
        cell[1 + i + 8 * j + 64 * k] = best;
      }
    }
  }
  cell[0] = 1;
}

}  // namespace

const std::array<std::uint8_t, FIXED_PALETTE_ENTRIES * 3>& fixed_palette() { return FIXED_PALETTE; }

std::uint32_t fixed_palette_nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  FixedPaletteCache& cache = thread_cache();
  if (cache.borrowed) throw InvariantFailure("fixed palette cache already borrowed");
  cache.borrowed = true;
  // The top three bits of each channel choose the cell, the next three the grid point. Red 100
  // falls in cell column 3, which starts at 96, at grid step 1, so 100 to 103 share one answer.
  auto& cell = cache.cells[(r >> 5) | ((g >> 5) << 3) | ((b >> 5) << 6)];
  if (cell[0] == 0) fill_cell(cell, r & 0xE0, g & 0xE0, b & 0xE0);
  const std::uint32_t index = cell[1 + ((r & 31) >> 2) + 8 * ((g & 31) >> 2) + 64 * ((b & 31) >> 2)];
  cache.borrowed = false;
  return index | (std::uint32_t{FIXED_PALETTE[3 * index]} << 8) | (std::uint32_t{FIXED_PALETTE[3 * index + 1]} << 16) |
         (std::uint32_t{FIXED_PALETTE[3 * index + 2]} << 24);
}

CoreResult<std::pair<raster::Samples<std::uint8_t>, std::vector<std::uint8_t>>> rgb_to_fixed_palette(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, bool dither) {
  // Multiplied in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit check.
  const std::uint64_t n = std::uint64_t{width} * height;
  if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
  raster::Samples<std::uint8_t> indices = compute::alloc_zeroed_counted(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> palette(FIXED_PALETTE.begin(), FIXED_PALETTE.end());
  if (n == 0) return std::pair{std::move(indices), std::move(palette)};
  if (rgb.size() < 3 * n) throw InvariantFailure("fixed palette input shorter than width × height pixels");

  if (!dither) {
    for (std::size_t p = 0; p < n; ++p) {
      indices[p] = static_cast<std::uint8_t>(fixed_palette_nearest(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]));
    }
    return std::pair{std::move(indices), std::move(palette)};
  }

  // Floyd-Steinberg, rows top to bottom, no serpentine. table[x + 1] holds
  // what the previous row passes down to pixel x; it is carried from row to row.
  std::vector<std::array<std::int32_t, 3>> table(std::size_t{width} + 1, {0, 0, 0});
  for (std::uint32_t y = 0; y < height; ++y) {
    std::array<std::int32_t, 3> carry{}, pending{}, previous{};
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t p = std::size_t{y} * width + x;
      std::array<std::int32_t, 3> v{};
      for (int c = 0; c < 3; ++c) {
        // The sums are in sixteenths and the division truncates towards zero. A grey of 120 maps
        // to 102, leaving an error of 18, so the next pixel gets 7 × 18 / 16 = 7. Clamping comes
        // first, so the error is measured from a value the palette lookup can accept.
        v[c] = std::clamp(rgb[3 * p + c] + (table[x + 1][c] + carry[c]) / 16, 0, 255);
      }
      const std::uint32_t hit = fixed_palette_nearest(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                                                      static_cast<std::uint8_t>(v[2]));
      indices[p] = static_cast<std::uint8_t>(hit);
      for (int c = 0; c < 3; ++c) {
        const std::int32_t err = v[c] - static_cast<std::int32_t>((hit >> (8 * (c + 1))) & 0xFF);
        // The pixel below-left is now complete: it has 1, 5 and 3 parts from its three upper
        // neighbours. Its slot, table[x], was already read for this row, so one array serves both
        // rows; table[0] is written but never read.
        table[x][c] = pending[c] + 3 * err;
        pending[c] = previous[c] + 5 * err;
        previous[c] = err;
        carry[c] = 7 * err;
      }
    }
    // The last pixel of the next row has no upper-right neighbour, so its sum is finished without
    // the 3-part term.
    table[width] = pending;
  }
  return std::pair{std::move(indices), std::move(palette)};
}

}  // namespace mavrel::ops::quantize
