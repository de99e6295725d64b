#pragma once
// Token statistics of the quantized macroblocks and the choice of the
// coefficient probabilities a frame sends: a node's new probability is sent
// only when its saving pays for the 8-bit literal that carries it.
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/checkpoints.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"

namespace mavrel::codecs::webp::vp8enc {

struct CoefficientProbabilities {
  TokenProbs update_flags;
  TokenProbs probabilities;
};

// Counts of one binary decision per tree node: low 16 bits the 1s, high 16
// bits all decisions.
using TokenStats = std::uint32_t[VP8_NUM_PLANE_TYPES][VP8_NUM_BANDS][VP8_NUM_CONTEXTS][VP8_NUM_TOKEN_PROBS];

int record_vp8_block_stats(TokenStats& stats, const std::int16_t levels[16], int first, int type, int ctx,
                           bool method_at_least_3);

// Uses the first `count` records, in rows of `columns`.
CodecResult<CoefficientProbabilities> compute_vp8_token_probabilities(std::span<const MacroblockRecord> records,
                                                                      std::size_t count, std::size_t columns,
                                                                      bool method_at_least_3, Checkpoints& cp);

}  // namespace mavrel::codecs::webp::vp8enc
