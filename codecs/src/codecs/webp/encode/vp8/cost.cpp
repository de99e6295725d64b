/*
 * Prices intra 4x4 modes and coefficient levels by adding up the cost of each binary decision on
 * the way through the VP8 coding trees. Both residual_cost overloads walk a block's levels alike,
 * with the context following the previous level; one derives each level's cost from the
 * probabilities, the other asks a LevelCosts, whose constructor tabulates the tree part.
 */
#include "codecs/webp/encode/vp8/cost.hpp"

namespace mavrel::codecs::webp::vp8enc {


namespace {

// Encoder sub-block mode to the bitstream's mode number.
constexpr int kStandardMode[10] = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// Each return is a leaf of the mode tree. Mode 3, for example, pays bit1 on p[0] to p[2], then
// bit0 on p[3] and p[4].
std::uint32_t subblock_mode_cost(int mode, const std::uint8_t* p) {
  // Encoder numbers: 0 DC, 1 TM, 2 VE, 3 HE, 4 RD, 5 VR, 6 LD, 7 VL, 8 HD, 9 HU.
  if (mode == 0) return bit0(p[0]);
  std::uint32_t c = bit1(p[0]);
  if (mode == 1) return c + bit0(p[1]);
  c += bit1(p[1]);
  if (mode == 2) return c + bit0(p[2]);
  c += bit1(p[2]);
  if (mode == 3 || mode == 4 || mode == 5) {
    c += bit0(p[3]);
    if (mode == 3) return c + bit0(p[4]);
    c += bit1(p[4]);
    return c + (mode == 5 ? bit1(p[5]) : bit0(p[5]));
  }
  c += bit1(p[3]);
  if (mode == 6) return c + bit0(p[6]);
  c += bit1(p[6]);
  if (mode == 7) return c + bit0(p[7]);
  c += bit1(p[7]);
  return c + (mode == 9 ? bit1(p[8]) : bit0(p[8]));
}

}  // namespace

const Intra4ModeCosts& intra4_mode_costs() {
  struct Table {
    Intra4ModeCosts v;
  };
  // Built once, on the first call. The neighbours are translated because the probability table is
  // indexed by bitstream mode numbers, while the result stays indexed by encoder numbers
  // throughout.
  static const Table table = [] {
    Table t{};
    for (int top = 0; top < 10; ++top)
      for (int left = 0; left < 10; ++left)
        for (int m = 0; m < 10; ++m)
          t.v[top][left][m] = static_cast<std::uint16_t>(
              subblock_mode_cost(m, VP8_KF_BMODE_PROBS[kStandardMode[top]][kStandardMode[left]]));
    return t;
  }();
  return table.v;
}

// Takes a magnitude, not a signed level. `nz` adds the branch saying the block has not ended;
// residual_cost passes false because it adds that branch itself. Level 7 pays bit1 on p[1], p[2]
// and p[3], bit0 on p[6] and bit1 on p[7], plus its fixed cost.
std::uint32_t level_cost(int level, const std::uint8_t* p, bool nz) {
  std::uint32_t c = nz ? bit1(p[0]) : 0;
  if (level == 0) return c + bit0(p[1]);
  c += LEVEL_FIXED_COST[static_cast<std::size_t>(level)] + bit1(p[1]);
  if (level == 1) return c + bit0(p[2]);
  c += bit1(p[2]);
  if (level <= 4) {
    c += bit0(p[3]);
    if (level == 2) return c + bit0(p[4]);
    c += bit1(p[4]);
    return c + (level == 3 ? bit0(p[5]) : bit1(p[5]));
  }
  c += bit1(p[3]);
  if (level <= 10) {
    c += bit0(p[6]);
    return c + (level <= 6 ? bit0(p[7]) : bit1(p[7]));
  }
  c += bit1(p[6]);
  if (level <= 34) {
    c += bit0(p[8]);
    return c + (level <= 18 ? bit0(p[9]) : bit1(p[9]));
  }
  c += bit1(p[8]);
  return c + (level <= 66 ? bit0(p[10]) : bit1(p[10]));
}

std::uint32_t residual_cost(const std::int16_t levels[16], int first, int type, int ctx, const TokenProbs& probs) {
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (levels[n] != 0) {
      last = n;
      break;
    }
  const std::uint8_t* cur = probs[type][VP8_BANDS[static_cast<std::size_t>(first)]][ctx];
  // A block without levels costs just the end-of-block branch.
  if (last < 0) return bit0(cur[0]);
  std::uint32_t cost = bit1(cur[0]);
  // After a zero no end-of-block decision is coded, so only nonzero levels add one. Levels 3, 0,
  // -1 are priced in contexts ctx, 2 and 0, and the closing end-of-block uses context 1.
  for (int n = first; n <= last; ++n) {
    const int v = levels[n] < 0 ? -levels[n] : levels[n];
    if (v == 0) {
      cost += bit0(cur[1]);
      cur = probs[type][VP8_BANDS[static_cast<std::size_t>(n + 1)]][0];
      continue;
    }
    cost += level_cost(v, cur, false);
    // Position 15 is the last, so nothing follows that would need an end-of-block.
    if (n == 15) return cost;
    cur = probs[type][VP8_BANDS[static_cast<std::size_t>(n + 1)]][v == 1 ? 1 : 2];
    if (n == last) return cost + bit0(cur[0]);
    cost += bit1(cur[0]);
  }
  return cost;
}

LevelCosts::LevelCosts(const TokenProbs& p) : probs(p) {
  for (int t = 0; t < VP8_NUM_PLANE_TYPES; ++t)
    for (int b = 0; b < VP8_NUM_BANDS; ++b)
      for (int c = 0; c < VP8_NUM_CONTEXTS; ++c)
        for (int l = 0; l < 68; ++l)
          tree[t][b][c][l] = static_cast<std::uint16_t>(level_cost(l, p[t][b][c], false) -
                                                        LEVEL_FIXED_COST[static_cast<std::size_t>(l)]);
}

const LevelCosts& default_level_costs() {
  static const LevelCosts costs(VP8_DEFAULT_TOKEN_PROBS);
  return costs;
}

std::uint32_t residual_cost(const std::int16_t levels[16], int first, int type, int ctx, const LevelCosts& costs) {
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (levels[n] != 0) {
      last = n;
      break;
    }
  int band = VP8_BANDS[static_cast<std::size_t>(first)];
  const TokenProbs& probs = costs.probs;
  if (last < 0) return bit0(probs[type][band][ctx][0]);
  std::uint32_t cost = bit1(probs[type][band][ctx][0]);
  for (int n = first; n <= last; ++n) {
    const int v = levels[n] < 0 ? -levels[n] : levels[n];
    cost += costs.level(type, band, ctx, v, false);
    // Read before the n == 15 exit, so VP8_BANDS must have an entry at index 16.
    const int next_band = VP8_BANDS[static_cast<std::size_t>(n + 1)];
    if (v == 0) {
      band = next_band;
      ctx = 0;
      continue;
    }
    if (n == 15) return cost;
    band = next_band;
    ctx = v == 1 ? 1 : 2;
    if (n == last) return cost + bit0(probs[type][band][ctx][0]);
    cost += bit1(probs[type][band][ctx][0]);
  }
  return cost;
}

}  // namespace mavrel::codecs::webp::vp8enc
