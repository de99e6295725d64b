#pragma once
// Rate estimates of the VP8 encoder in 1/256 bit: the bit-cost table, the
// fixed costs of levels and modes, and the cost of a block of quantized
// levels under a coefficient-probability table, without coding anything.
#include <array>
#include <cstdint>

#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Entry p: the cost of a 0 bit of probability p/256.
extern const std::array<std::uint16_t, 256> ENTROPY_COST;
inline std::uint32_t bit0(int p) { return ENTROPY_COST[static_cast<std::size_t>(p)]; }
inline std::uint32_t bit1(int p) { return ENTROPY_COST[static_cast<std::size_t>(255 - p)]; }

// Sign and extra bits of levels 0..2047.
const std::array<std::uint16_t, 2048>& level_fixed_costs();
// INTRA4_MODE_COST[top][left][mode], encoder sub-block mode numbers.
using Intra4ModeCosts = std::uint16_t[10][10][10];
const Intra4ModeCosts& intra4_mode_costs();

inline constexpr std::uint16_t INTRA16_MODE_COST[4] = {663, 919, 872, 919};
inline constexpr std::uint16_t CHROMA_MODE_COST[4] = {302, 984, 439, 642};

// Coefficient-probability table: [type][band][context][node].
using TokenProbs = std::uint8_t[VP8_NUM_PLANE_TYPES][VP8_NUM_BANDS][VP8_NUM_CONTEXTS][VP8_NUM_TOKEN_PROBS];

// The cost of level `level` (0..2047) at the 11 probabilities `p`; `nz`: the
// block does not end here (the previous coefficient was non-zero).
std::uint32_t level_cost(int level, const std::uint8_t* p, bool nz);
// The cost of 16 levels in zig-zag order from `first`, of coefficient type
// `type` (0 luma after Y2, 1 Y2, 2 chroma, 3 luma with DC) and context 0..2.
std::uint32_t residual_cost(const std::int16_t levels[16], int first, int type, int ctx, const TokenProbs& probs);

// (R + H) lambda + 256 (D + SD), the distortion sum saturating at 2^32 − 1.
inline std::uint64_t rd_score(std::uint32_t rate, std::uint32_t mode_cost, std::uint32_t distortion,
                              std::uint32_t spectral, std::uint32_t lambda) {
  const std::uint32_t rh = rate + mode_cost;
  const std::uint64_t ds = std::uint64_t{distortion} + spectral;
  const std::uint64_t d = ds > 0xFFFFFFFFull ? 0xFFFFFFFFull : ds;
  return std::uint64_t{rh} * lambda + 256 * d;
}

}  // namespace mavrel::codecs::webp::vp8enc
