/*
 * Derives the quantizer tables and rate-distortion multipliers for a quantizer index, and turns
 * 4x4 coefficient blocks into levels. One path rounds each coefficient independently; the other
 * searches a trellis that trades squared error against token cost. Both write levels in zig-zag
 * order and overwrite the raster-order coefficients with level times step, so the caller is left
 * with the dequantized values for reconstruction.
 */
#include "codecs/webp/encode/vp8/quant.hpp"

#include <algorithm>
#include <cstdlib>

#include "codecs/webp/native/vp8_tables.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

// Prepares division by step as a 17-bit fixed-point multiplication. Biases are given in 1/256 of a
// level, and 512 scales them to that format. The zero threshold is the largest magnitude that
// still yields level 0: step 40 with bias 110 has reciprocal 3276 and threshold 74751 / 3276 = 22.
// A step must be at least 3 for the reciprocal to fit in 16 bits.
void fill_matrix(QuantMatrix& m, int dc_step, int ac_step, int dc_bias, int ac_bias, bool sharpen) {
  static constexpr int kSharpen[16] = {0, 30, 60, 90, 30, 60, 90, 90, 60, 90, 90, 90, 90, 90, 90, 90};
  for (int i = 0; i < 16; ++i) {
    const int step = i == 0 ? dc_step : ac_step;
    m.step[i] = static_cast<std::uint16_t>(step);
    m.bias[i] = static_cast<std::uint32_t>((i == 0 ? dc_bias : ac_bias) * 512);
    m.reciprocal[i] = static_cast<std::uint16_t>(131072 / step);
    m.zero_threshold[i] = (131071 - m.bias[i]) / m.reciprocal[i];
    m.sharpening[i] = sharpen ? static_cast<std::uint16_t>((kSharpen[i] * step) >> 11) : 0;
  }
}

// Keeps a multiplier from vanishing at fine quantizers: an average step of 6 gives 3 * 36 >> 7 =
// 0, which becomes 1.
std::uint32_t at_least_1(std::uint32_t v) { return v == 0 ? 1 : v; }

// Weights of the squared error in the trellis, by raster position.
constexpr int kTrellisWeight[16] = {30, 27, 19, 11, 27, 24, 17, 10, 19, 17, 12, 8, 11, 10, 8, 6};

}  // namespace

// The Y2 AC step is 155% of the ordinary one, with a floor of 8: a step of 5 gives 7 and is raised
// to 8.
std::uint16_t y2_ac_step(int qi) {
  const int v = VP8_AC_QUANT[static_cast<std::size_t>(qi)] * 155 / 100;
  return static_cast<std::uint16_t>(v < 8 ? 8 : v);
}

// qi must lie in 0 to 127, as it indexes the step tables unchecked; only the chroma sums are
// clamped.
SegmentQuant build_segment_quant(int qi, int chroma_dc_delta, int chroma_ac_delta) {
  SegmentQuant q{};
  const auto qsz = static_cast<std::size_t>(qi);
  fill_matrix(q.y1, VP8_DC_QUANT[qsz], VP8_AC_QUANT[qsz], 96, 110, true);
  fill_matrix(q.y2, 2 * VP8_DC_QUANT[qsz], y2_ac_step(qi), 96, 108, false);
  // Index 117 is where the DC table reaches 132, the format's limit for the chroma DC step.
  const int uv_dc = std::clamp(qi + chroma_dc_delta, 0, 117);
  const int uv_ac = std::clamp(qi + chroma_ac_delta, 0, 127);
  fill_matrix(q.uv, VP8_DC_QUANT[static_cast<std::size_t>(uv_dc)], VP8_AC_QUANT[static_cast<std::size_t>(uv_ac)], 110,
              115, false);
  // Rounded mean step over one DC and fifteen AC positions: 20 and 24 give 388 >> 4 = 24.
  const std::uint32_t q1 = (q.y1.step[0] + 15u * q.y1.step[1] + 8) >> 4;
  const std::uint32_t q2 = (q.y2.step[0] + 15u * q.y2.step[1] + 8) >> 4;
  const std::uint32_t quv = (q.uv.step[0] + 15u * q.uv.step[1] + 8) >> 4;
  q.intra4_lambda = at_least_1((3 * q1 * q1) >> 7);
  q.intra16_lambda = at_least_1(3 * q2 * q2);
  q.chroma_lambda = at_least_1((3 * quv * quv) >> 6);
  q.mode_lambda = at_least_1((q1 * q1) >> 7);
  q.spectral_lambda = at_least_1((50 * q1) >> 5);
  q.intra4_trellis_lambda = at_least_1((7 * q1 * q1) >> 3);
  q.intra16_trellis_lambda = at_least_1((q2 * q2) >> 2);
  return q;
}

// With step 40, bias 110 and no sharpening, -65 gives (212940 + 56320) >> 17 = 2, so the level is
// -2 and the coefficient becomes -80. The sign is put back after rounding, so both signs round
// alike.
bool quantize_block_scalar(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m) {
  bool nonzero = false;
  for (int n = 0; n < 16; ++n) {
    const int j = VP8_ZIGZAG[static_cast<std::size_t>(n)];
    const int c = coeffs[j];
    const std::uint32_t mag = static_cast<std::uint32_t>(c < 0 ? -c : c) + m.sharpening[j];
    if (mag > m.zero_threshold[j]) {
      const std::uint32_t v = mag * m.reciprocal[j] + m.bias[j];
      int level = static_cast<int>(std::min<std::uint32_t>(v >> 17, 2047));
      if (c < 0) level = -level;
      coeffs[j] = static_cast<std::int16_t>(level * m.step[j]);
      out[n] = static_cast<std::int16_t>(level);
      nonzero |= v > 131071;
    } else {
      coeffs[j] = 0;
      out[n] = 0;
    }
  }
  return nonzero;
}

bool quantize_block(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m) {
#if MAVREL_X86_64
  // SSE2 is part of the x86-64 baseline, so no run-time check is needed.
  return quantize_block_sse2(coeffs, out, m);
#else
  return quantize_block_scalar(coeffs, out, m);
#endif
}

// Keeps two nodes per position, the level rounded down and the one above it, each with its
// cheapest predecessor. The best end point is then traced back. With type 0 the search starts at
// position 1 and leaves position 0 of both arrays as it was. Returns false when the empty block is
// cheapest.
bool trellis_quantize_block(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m,
                            const LevelCosts& costs, int ctx, int type, int lambda, std::uint32_t* work) {
  const TokenProbs& probs = costs.probs;
  constexpr std::int64_t MAX = (std::int64_t{1} << 61) - 1;
  const int first = type == 0 ? 1 : 0;
  auto P = [&](int n, int k) -> const std::uint8_t* {
    return probs[type][VP8_BANDS[static_cast<std::size_t>(n)]][k];
  };
  const std::int64_t lam = lambda;

  struct Node {
    std::int64_t score;
    int ctx;
    int level;
    int prev;
  };
  Node nodes[16][2];
  int signs[16] = {};

  // A coefficient beyond half an AC step counts as significant; with step 40 that means 21 or
  // more. The search runs one position past the last of these, and covers at least one position
  // even if there are none.
  const std::uint32_t thresh = (std::uint32_t{m.step[1]} * m.step[1]) / 4;
  int last = first - 1;
  for (int n = 15; n >= first; --n) {
    const int c = coeffs[VP8_ZIGZAG[static_cast<std::size_t>(n)]];
    if (static_cast<std::uint32_t>(c * c) > thresh) {
      last = n;
      break;
    }
  }
  if (last < 15) ++last;

  const std::uint8_t* p0 = P(first, ctx);
  // The score to beat is that of an empty block, which costs just its end-of-block decision.
  std::int64_t best = std::int64_t{bit0(p0[0])} * lam;
  Node start[2];
  for (auto& s : start) {
    // Context 0 inside a block follows a zero and has no end-of-block decision, but at the first
    // position there is one, so its cost is charged here.
    s.score = ctx == 0 ? std::int64_t{bit1(p0[0])} * lam : 0;
    s.ctx = ctx;
    s.level = 0;
    s.prev = 0;
  }
  int best_n = -1, best_node = 0, best_prev = 0;
  std::uint32_t missing_nodes = 0;  // second nodes whose level does not exist
  for (int n = first; n <= last; ++n) {
    const int j = VP8_ZIGZAG[static_cast<std::size_t>(n)];
    const int c = coeffs[j];
    signs[n] = c < 0;
    const std::uint32_t mag = static_cast<std::uint32_t>(c < 0 ? -c : c) + m.sharpening[j];
    const std::uint32_t base = mag * m.reciprocal[j];
    const int level0 = static_cast<int>(std::min<std::uint32_t>(base >> 17, 2047));
    // The higher level is allowed only if rounding to nearest reaches it. With step 40, magnitude
    // 65 offers 1 and 2, while 45 offers only 1.
    const int limit = static_cast<int>(std::min<std::uint32_t>((base + 65536) >> 17, 2047));
    const Node* prev = n == first ? start : nodes[n - 1];
    for (int k = 0; k < 2; ++k) {
      Node& node = nodes[n][k];
      const int L = level0 + k;
      if (k == 1 && L > limit) {
        ++missing_nodes;
        node.score = MAX;
        node.ctx = 0;
        node.level = L;
        node.prev = 0;
        continue;
      }
      std::int64_t cand[2];
      for (int pk = 0; pk < 2; ++pk)
        cand[pk] = prev[pk].score + lam * costs.level(type, VP8_BANDS[static_cast<std::size_t>(n)], prev[pk].ctx, L,
                                                         prev[pk].ctx != 0);
      if (cand[0] > MAX) cand[0] = MAX;
      const int chosen = cand[1] < cand[0] ? 1 : 0;
      const std::int64_t q = std::int64_t{L} * m.step[j];
      // The error term is (mag - q)² - mag², so a zero level adds nothing and scores compare
      // directly with the empty block. For magnitude 65 and step 40, level 1 adds -3600 and level
      // 2 adds -4000 before weighting.
      node.score = cand[chosen] + 256 * std::int64_t{kTrellisWeight[j]} * q * (q - 2 * std::int64_t{mag});
      node.ctx = std::min(L, 2);
      node.level = L;
      node.prev = chosen;
      // A block can end only on a non-zero level; the cost of ending is added unless position 15
      // makes it implicit.
      if (L != 0 && node.score < best) {
        std::int64_t total = node.score;
        if (n < 15) total += lam * bit0(P(n + 1, std::min(L, 2))[0]);
        if (total < best) {
          best = total;
          best_n = n;
          best_node = k;
          best_prev = chosen;
        }
      }
    }
  }
  if (work != nullptr) {
    const auto positions = static_cast<std::uint32_t>(last - first + 1);
    *work = 3 * positions - missing_nodes + static_cast<std::uint32_t>(16 - first) +
            (best_n >= 0 ? static_cast<std::uint32_t>(best_n - first + 1) : 0);
  }
  // Clearing has to wait until the search has read the coefficients; the signs were saved for the
  // trace back.
  for (int n = first; n < 16; ++n) {
    out[n] = 0;
    coeffs[VP8_ZIGZAG[static_cast<std::size_t>(n)]] = 0;
  }
  if (best_n < 0) return false;
  nodes[best_n][best_node].prev = best_prev;
  int k = best_node;
  for (int n = best_n; n >= first; --n) {
    const Node& node = nodes[n][k];
    const int level = signs[n] ? -node.level : node.level;
    const int j = VP8_ZIGZAG[static_cast<std::size_t>(n)];
    out[n] = static_cast<std::int16_t>(level);
    coeffs[j] = static_cast<std::int16_t>(level * m.step[j]);
    k = node.prev;
  }
  return true;
}

}  // namespace mavrel::codecs::webp::vp8enc
