#pragma once
// The predictor transform of the lossless encoder: one of 14 predictors per
// square tile, chosen by an entropy cost, the pixels replaced by their
// residuals; and the coarsening of a transform's tile image where it repeats.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"
#include "codecs/webp/native/encoder/entropy.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

// What pricing one tile under one predictor needs of the tile alone: the
// bias of its four residual populations, per channel slog2 of the total less
// the slog2 of each count (wrapping), and where its listed counts lie among
// the tile's entries (channel c: [at[c], at[c + 1])).
struct PredictorTrial {
  std::int64_t bias;
  std::array<std::uint64_t, 4> own;
  std::array<std::uint32_t, 5> at;
};

// Vectors of the searches' trials: from the large-buffer allocator, their
// entries left unset until written.
template <class T>
using TrialVector = std::vector<T, support::BufferAllocator<T>>;

// The trials of one row of tiles: 14 per tile, and each tile's entries
// (bin | count << 8) in a region of its own.
struct PredictorRowTrials {
  TrialVector<PredictorTrial> trials;
  TrialVector<std::uint32_t> entries;
};

// One multiplier (green to red) or pair (green and red to blue) of the
// cross-colour search priced for a tile: its key, its population's bias,
// slog2 of the total less the slog2 of each count (wrapping), and its listed
// counts [at, end) among the tile's entries (bin | count << 8).
struct ColourTrial {
  std::int64_t bias;
  std::uint64_t own;
  std::uint32_t at, end;
  std::uint32_t key;
};

// The trials of one row of tiles, up to a fixed number per tile, with the
// multipliers each tile was expected to choose.
struct ColourRowTrials {
  TrialVector<ColourTrial> trials;
  std::vector<std::uint32_t> trial_counts;
  TrialVector<std::uint32_t> entries;
  std::vector<std::uint32_t> expected;
};

// Scratch of the two transform searches (predictor and cross colour).
struct PredictorScratch {
  std::vector<std::uint32_t> tiles;  // 0xFF000000 | mode << 8, row-major
  std::vector<std::uint32_t> upper;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t, support::BufferAllocator<std::uint32_t>> copy;  // the pixels before the residuals
  SlogTable slogs;                         // up to the pixel count of the image searched
  std::array<PredictorRowTrials, 2> rows;  // the row of tiles being chosen and the next
  std::array<ColourRowTrials, 2> colour_rows;
};

// The prediction of predictor `mode` (0..13) from the four neighbours.
std::uint32_t vp8l_predict(std::uint32_t mode, std::uint32_t left, std::uint32_t top_left, std::uint32_t top,
                           std::uint32_t top_right);

// Chooses a predictor per tile of 2^bits pixels, replaces the pixels by their
// residuals and returns the final tile bits; the tile image is left in
// scratch.tiles at those bits.
EncodeResult<std::uint8_t> build_predictor_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t bits, PredictorScratch& scratch,
                                                 LimitsController* controller);
// The same for a grey image: predictor 12 everywhere, without a search.
EncodeResult<std::uint8_t> build_grey_predictor_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                      std::uint32_t height, std::uint8_t bits,
                                                      PredictorScratch& scratch, LimitsController* controller);

// The coarsest bits (at most 9) at which the tile image made at `bits` is
// made of uniform squares; the tile image is resampled to them.
EncodeResult<std::uint8_t> reduce_transform_sampling(std::vector<std::uint32_t>& tiles, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t bits,
                                                     LimitsController* controller);

// The cross-colour transform: three multipliers per tile chosen by a local
// search, applied to the pixels; returns the final tile bits, the tile image
// left in `tiles`.
EncodeResult<std::uint8_t> build_cross_colour_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t bits,
                                                    std::vector<std::uint32_t>& tiles, PredictorScratch& scratch,
                                                    LimitsController* controller);

}  // namespace mavrel::codecs::webp
