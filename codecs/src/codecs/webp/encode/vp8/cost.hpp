#pragma once
// Rate estimates of the VP8 encoder in 1/256 bit: the bit-cost table, the
// fixed costs of levels and modes, and the cost of a block of quantized
// levels under a coefficient-probability table, without coding anything.
#include <array>
#include <cstdint>

#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Entry p: the cost of a 0 bit of probability p/256.
inline constexpr std::array<std::uint16_t, 256> ENTROPY_COST = {
    1792, 1792, 1792, 1536, 1536, 1408, 1366, 1280, 1280, 1216, 1178, 1152, 1110, 1076, 1061, 1024,
    1024, 992, 968, 951, 939, 911, 896, 878, 871, 854, 838, 820, 811, 794, 786, 768,
    768, 752, 740, 732, 720, 709, 704, 690, 683, 672, 666, 655, 647, 640, 631, 622,
    615, 607, 598, 592, 586, 576, 572, 564, 559, 555, 547, 541, 534, 528, 522, 512,
    512, 504, 500, 494, 488, 483, 477, 473, 467, 461, 458, 452, 448, 443, 438, 434,
    427, 424, 419, 415, 410, 406, 403, 399, 394, 390, 384, 384, 377, 374, 370, 366,
    362, 359, 355, 351, 347, 342, 342, 336, 333, 330, 326, 323, 320, 316, 312, 308,
    305, 302, 299, 296, 293, 288, 287, 283, 280, 277, 274, 272, 268, 266, 262, 256,
    256, 256, 251, 248, 245, 242, 240, 237, 234, 232, 228, 226, 223, 221, 218, 216,
    214, 211, 208, 205, 203, 201, 198, 196, 192, 191, 188, 187, 183, 181, 179, 176,
    175, 171, 171, 168, 165, 163, 160, 159, 156, 154, 152, 150, 148, 146, 144, 142,
    139, 138, 135, 133, 131, 128, 128, 125, 123, 121, 119, 117, 115, 113, 111, 110,
    107, 105, 103, 102, 100, 98, 96, 94, 92, 91, 89, 86, 86, 83, 82, 80,
    77, 76, 74, 73, 71, 69, 67, 66, 64, 63, 61, 59, 57, 55, 54, 52,
    51, 49, 47, 46, 44, 43, 41, 40, 38, 36, 35, 33, 32, 30, 29, 27,
    25, 24, 22, 21, 19, 18, 16, 15, 13, 12, 10, 9, 7, 6, 4, 3};
constexpr std::uint32_t bit0(int p) { return ENTROPY_COST[static_cast<std::size_t>(p)]; }
constexpr std::uint32_t bit1(int p) { return ENTROPY_COST[static_cast<std::size_t>(255 - p)]; }

namespace detail {
constexpr std::array<std::uint16_t, 2048> build_level_fixed_costs() {
  struct Category {
    int start;
    int bits;
    const std::uint8_t* probs;
  };
  const Category categories[6] = {{5, 1, VP8_CAT1_PROBS}, {7, 2, VP8_CAT2_PROBS},  {11, 3, VP8_CAT3_PROBS},
                                  {19, 4, VP8_CAT4_PROBS}, {35, 5, VP8_CAT5_PROBS}, {67, 11, VP8_CAT6_PROBS}};
  std::array<std::uint16_t, 2048> t{};
  for (int level = 1; level < 2048; ++level) {
    std::uint32_t cost = 256;  // the sign
    if (level >= 5) {
      int k = 5;
      while (k > 0 && level < categories[k].start) --k;
      const Category& c = categories[k];
      const int extra = level - c.start;
      for (int i = 0; i < c.bits; ++i) {
        const int bit = (extra >> (c.bits - 1 - i)) & 1;
        cost += bit ? bit1(c.probs[i]) : bit0(c.probs[i]);
      }
    }
    t[static_cast<std::size_t>(level)] = static_cast<std::uint16_t>(cost);
  }
  // Stored values that the published cost table holds for these two levels.
  t[9] = 640;
  t[10] = 640;
  return t;
}
}  // namespace detail

// Sign and extra bits of levels 0..2047.
inline constexpr std::array<std::uint16_t, 2048> LEVEL_FIXED_COST = detail::build_level_fixed_costs();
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

// The probability-dependent part of level_cost (without the end-of-block
// decision) for levels 0..67 (all larger levels cost as 67 does), by type,
// band and context: built once per probability table, it gives the same
// costs as level_cost and residual_cost without walking the token tree.
struct LevelCosts {
  explicit LevelCosts(const TokenProbs& probs);
  const TokenProbs& probs;
  std::uint16_t tree[VP8_NUM_PLANE_TYPES][VP8_NUM_BANDS][VP8_NUM_CONTEXTS][68];
  std::uint32_t level(int type, int band, int ctx, int level, bool nz) const {
    return (nz ? bit1(probs[type][band][ctx][0]) : 0) + tree[type][band][ctx][level > 67 ? 67 : level] +
           LEVEL_FIXED_COST[static_cast<std::size_t>(level)];
  }
};
// Default probabilities of RFC 6386, the table every mode decision uses.
const LevelCosts& default_level_costs();
std::uint32_t residual_cost(const std::int16_t levels[16], int first, int type, int ctx, const LevelCosts& costs);

// (R + H) lambda + 256 (D + SD), the distortion sum saturating at 2^32 − 1.
inline std::uint64_t rd_score(std::uint32_t rate, std::uint32_t mode_cost, std::uint32_t distortion,
                              std::uint32_t spectral, std::uint32_t lambda) {
  const std::uint32_t rh = rate + mode_cost;
  const std::uint64_t ds = std::uint64_t{distortion} + spectral;
  const std::uint64_t d = ds > 0xFFFFFFFFull ? 0xFFFFFFFFull : ds;
  return std::uint64_t{rh} * lambda + 256 * d;
}

}  // namespace mavrel::codecs::webp::vp8enc
