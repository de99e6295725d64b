#include "codecs/webp/encode/vp8/cost.hpp"

namespace mavrel::codecs::webp::vp8enc {

const std::array<std::uint16_t, 256> ENTROPY_COST = {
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

namespace {

struct Category {
  int start;
  int bits;
  const std::uint8_t* probs;
};

std::array<std::uint16_t, 2048> build_level_fixed_costs() {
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

// Encoder sub-block mode to the bitstream's mode number.
constexpr int kStandardMode[10] = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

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

const std::array<std::uint16_t, 2048>& level_fixed_costs() {
  static const std::array<std::uint16_t, 2048> table = build_level_fixed_costs();
  return table;
}

const Intra4ModeCosts& intra4_mode_costs() {
  struct Table {
    Intra4ModeCosts v;
  };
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

std::uint32_t level_cost(int level, const std::uint8_t* p, bool nz) {
  std::uint32_t c = nz ? bit1(p[0]) : 0;
  if (level == 0) return c + bit0(p[1]);
  c += level_fixed_costs()[static_cast<std::size_t>(level)] + bit1(p[1]);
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
  if (last < 0) return bit0(cur[0]);
  std::uint32_t cost = bit1(cur[0]);
  for (int n = first; n <= last; ++n) {
    const int v = levels[n] < 0 ? -levels[n] : levels[n];
    if (v == 0) {
      cost += bit0(cur[1]);
      cur = probs[type][VP8_BANDS[static_cast<std::size_t>(n + 1)]][0];
      continue;
    }
    cost += level_cost(v, cur, false);
    if (n == 15) return cost;
    cur = probs[type][VP8_BANDS[static_cast<std::size_t>(n + 1)]][v == 1 ? 1 : 2];
    if (n == last) return cost + bit0(cur[0]);
    cost += bit1(cur[0]);
  }
  return cost;
}

}  // namespace mavrel::codecs::webp::vp8enc
