#pragma once
// The coarsening of a per-tile map (entropy image, transform image): the
// largest tile size, up to 2^8 pixels a side, for which the map at the finer
// size merely repeats each entry over whole blocks, and the map resampled to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/webp/native/encoder/encode_interrupt.hpp"

namespace mavrel::codecs::webp {

// Coarsens `tiles` (one entry per 2^bits x 2^bits tile of a width x height
// image, row by row) in place and returns the new tile bits; `bits` itself
// when no coarser size says the same. A checkpoint is passed about every 1024
// compared entries while searching and every `rows_per_checkpoint` rows while
// resampling.
template <class T>
EncodeResult<std::uint8_t> coarsen_tile_map(std::vector<T>& tiles, std::uint32_t width, std::uint32_t height,
                                            std::uint8_t bits, std::size_t rows_per_checkpoint,
                                            LimitsController* controller) {
  constexpr std::uint8_t LIMIT = 9;
  if (bits >= LIMIT) return bits;
  const std::size_t tile = std::size_t{1} << bits;
  const std::size_t tw = (width + tile - 1) >> bits;
  const std::size_t th = (height + tile - 1) >> bits;
  std::uint64_t compared = 0;
  auto poll = [&](std::size_t count) -> EncodeResult<void> {
    const std::uint64_t before = compared;
    compared += count;
    if (compared / 1024 != before / 1024) return encoder_checkpoint(controller);
    return {};
  };
  // Coarsest size at which each pair of tile rows that would merge is equal.
  std::uint8_t best = bits;
  while (best < LIMIT) {
    const std::size_t s = std::size_t{1} << (best - bits);
    bool equal = true;
    for (std::size_t y = 0; y + s < th && equal; y += 2 * s) {
      MAVREL_ENCODE_TRY(poll(tw));
      equal = std::equal(tiles.begin() + y * tw, tiles.begin() + (y + 1) * tw, tiles.begin() + (y + s) * tw);
    }
    if (!equal) break;
    ++best;
  }
  if (best == bits) return bits;
  // Back off until the columns that would merge are equal too.
  while (best > bits) {
    const std::size_t s = std::size_t{1} << (best - bits);
    bool uniform = true;
    for (std::size_t y = 0; y < th && uniform; ++y) {
      MAVREL_ENCODE_TRY(poll(tw));
      const T* row = tiles.data() + y * tw;
      for (std::size_t x = 0; x < tw && uniform; x += s)
        for (std::size_t k = x + 1; k < std::min(x + s, tw); ++k)
          if (row[k] != row[x]) {
            uniform = false;
            break;
          }
    }
    if (uniform) break;
    --best;
  }
  if (best == bits) return bits;
  const std::size_t k = best - bits;
  const std::size_t big = std::size_t{1} << best;
  const std::size_t nw = (width + big - 1) >> best;
  const std::size_t nh = (height + big - 1) >> best;
  for (std::size_t y = 0; y < nh; ++y) {
    if (y % rows_per_checkpoint == rows_per_checkpoint - 1) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    for (std::size_t x = 0; x < nw; ++x) tiles[y * nw + x] = tiles[(y * tw + x) << k];
  }
  tiles.resize(nw * nh);
  return best;
}

}  // namespace mavrel::codecs::webp
