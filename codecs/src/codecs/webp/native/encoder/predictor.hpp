#pragma once
// The predictor transform of the lossless encoder: one of 14 predictors per
// square tile, chosen by an entropy cost, the pixels replaced by their
// residuals; and the coarsening of a transform's tile image where it repeats.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

struct PredictorScratch {
  std::vector<std::uint32_t> tiles;  // 0xFF000000 | mode << 8, row-major
  std::vector<std::uint32_t> upper;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t, support::BufferAllocator<std::uint32_t>> copy;  // the pixels before the residuals
  std::vector<std::uint32_t> residuals;  // of one tile under each predictor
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
                                                    std::vector<std::uint32_t>& tiles, LimitsController* controller);

}  // namespace mavrel::codecs::webp
