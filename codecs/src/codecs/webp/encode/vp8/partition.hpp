#pragma once
// The two partitions of a VP8 key frame: the first (frame header, segment
// data, probability updates, macroblock modes) and the single token
// partition with every block's coefficients.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/bool_encoder.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Codes one block's tokens from `first`; returns its non-zero flag.
int write_vp8_block_tokens(Vp8BoolEncoder& enc, Vp8WorkMeter* meter, const TokenProbs& probs,
                           const std::int16_t levels[16], int first, int type, int ctx);

CodecResult<std::vector<std::uint8_t>> write_vp8_token_partition(std::span<const MacroblockRecord> records,
                                                                 std::size_t columns,
                                                                 const CoefficientProbabilities& probs,
                                                                 Checkpoints& cp);

// The final loop-filter levels of the four segments (with the statistics of
// strong DC-only macroblocks when `method_at_least_3`).
std::array<std::uint8_t, 4> final_filter_levels(std::span<const MacroblockRecord> records,
                                                const SegmentParams& params, bool method_at_least_3,
                                                Vp8WorkMeter* meter);

CodecResult<std::vector<std::uint8_t>> write_vp8_first_partition(std::span<const MacroblockRecord> records,
                                                                 std::size_t columns, const SegmentParams& params,
                                                                 const CoefficientProbabilities& probs,
                                                                 bool method_at_least_3, Checkpoints& cp);

}  // namespace mavrel::codecs::webp::vp8enc
