/*
 * Chooses the coefficient probabilities for a frame from the decisions its quantized levels lead
 * to in the VP8 token tree. One pass over the records tallies each block's decisions by plane
 * type, band, context and node, using the non-zero flags of the blocks above and to the left as
 * context. A second pass weighs, node by node, the default probability against one fitted to the
 * tally, including the price of sending it. The records must come in raster order, because the
 * flags carry over from block to block.
 */
#include "codecs/webp/encode/vp8/probability.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

// Adds one decision to a packed counter. Once the total reaches 65534 both halves are halved
// first, so the 16-bit total cannot overflow and the ratio is kept. The mask clears the bit that
// the shift moves from the total into the ones: 65534 decisions with 1001 ones become 32767 and
// 501.
inline void record(std::uint32_t& w, int bit) {
  if (w >= 0xFFFE0000u) w = ((w + 1) >> 1) & 0x7FFF7FFFu;
  w += 0x10000u + static_cast<std::uint32_t>(bit);
}

}  // namespace

// Mirrors the token coding of one block without writing it. The levels are in coding order, and
// positions below first are ignored. The result is 1 if a level from first onwards is non-zero,
// and the caller passes it on as context for later blocks. Signs and extra bits are not tallied,
// as they are coded with fixed probabilities.
int record_vp8_block_stats(TokenStats& stats, const std::int16_t levels[16], int first, int type, int ctx,
                           bool method_at_least_3) {
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (levels[n] != 0) {
      last = n;
      break;
    }
  auto s = [&](int n, int c) -> std::uint32_t* { return stats[type][VP8_BANDS[static_cast<std::size_t>(n)]][c]; };
  // An empty block is a single end-of-block decision.
  if (last < 0) {
    record(s(first, ctx)[0], 0);
    return 0;
  }
  int n = first;
  int c = ctx;
  while (n <= last) {
    std::uint32_t* S = s(n, c);
    record(S[0], 1);
    // After a zero the syntax has no end-of-block decision, so node 0 is recorded only outside
    // this loop and the context drops to 0. The loop stops by last at the latest, where the level
    // is non-zero.
    while (levels[n] == 0) {
      record(S[1], 0);
      ++n;
      S = s(n, 0);
    }
    const int v = std::abs(static_cast<int>(levels[n]));
    const int at = n;
    ++n;
    record(S[1], 1);
    record(S[2], v > 1);
    if (v > 1) {
      // The magnitude is narrowed by range: 20 records 1 at node 3, 1 at node 6, 0 at node 8 and 1
      // at node 9.
      record(S[3], v > 4);
      if (v <= 4) {
        record(S[4], v != 2);
        if (v != 2) record(S[5], v == 4);
      } else {
        record(S[6], v > 10);
        if (v <= 10) {
          record(S[7], v > 6);
        } else {
          record(S[8], v > 34);
          if (v <= 34)
            record(S[9], v > 18);
          else if (method_at_least_3)
            record(S[9], v > 66);
          else
            record(S[10], v > 66);
        }
      }
      c = 2;
    } else {
      c = 1;
    }
    // Position 15 is the final coefficient, so no end-of-block decision follows it.
    if (at == 15) return 1;
    if (at == last) {
      record(s(n, c)[0], 0);
      return 1;
    }
  }
  return 1;
}

CodecResult<CoefficientProbabilities> compute_vp8_token_probabilities(std::span<const MacroblockRecord> records,
                                                                      std::size_t count, std::size_t columns,
                                                                      bool method_at_least_3, Checkpoints& cp) {
  struct Stats {
    TokenStats v;
  };
  auto stats = std::make_unique<Stats>();
  std::memset(stats.get(), 0, sizeof(Stats));
  TokenStats& st = stats->v;
  std::vector<std::uint8_t> top_luma(4 * columns, 0), top_chroma(4 * columns, 0), top_y2(columns, 0);
  WorkCount macroblocks;
  for (std::size_t start = 0; start < count; start += columns) {
    // The left flags start at zero on every row, while the top flags persist from the row above.
    std::uint8_t left_luma[4] = {}, left_chroma[4] = {}, left_y2 = 0;
    const std::size_t end = std::min(count, start + columns);
    for (std::size_t i = start; i < end; ++i) {
      const MacroblockRecord& rec = records[i];
      const std::size_t x = rec.x;
      std::uint8_t* tl = top_luma.data() + 4 * x;
      std::uint8_t* tc = top_chroma.data() + 4 * x;
      int luma_type = 3, first = 0;
      // Intra16 codes its DC values in a separate block, so its luma blocks start at position 1.
      // Intra4 leaves both Y2 flags untouched, so the next intra16 macroblock sees the flag of the
      // last Y2 block in that row or column.
      if (rec.luma_mode != 4) {
        const int nz = record_vp8_block_stats(st, rec.dc_levels, 0, 1, top_y2[x] + left_y2, method_at_least_3);
        top_y2[x] = left_y2 = static_cast<std::uint8_t>(nz);
        luma_type = 0;
        first = 1;
      }
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
          const int nz = record_vp8_block_stats(st, rec.luma_levels[4 * r + k], first, luma_type, tl[k] + left_luma[r],
                                                method_at_least_3);
          tl[k] = left_luma[r] = static_cast<std::uint8_t>(nz);
        }
      for (int ch = 0; ch < 2; ++ch)
        for (int r = 0; r < 2; ++r)
          for (int k = 0; k < 2; ++k) {
            const int nz = record_vp8_block_stats(st, rec.chroma_levels[4 * ch + 2 * r + k], 0, 2,
                                                  tc[2 * ch + k] + left_chroma[2 * ch + r], method_at_least_3);
            tc[2 * ch + k] = left_chroma[2 * ch + r] = static_cast<std::uint8_t>(nz);
          }
      if (cp.active()) macroblocks.step(cp);
    }
    if (cp.failed()) return std::unexpected(cp.take_fault());
  }
  CoefficientProbabilities out;
  std::memcpy(out.probabilities, VP8_DEFAULT_TOKEN_PROBS, sizeof out.probabilities);
  std::memset(out.update_flags, 0, sizeof out.update_flags);
  WorkCount nodes;
  for (int t = 0; t < VP8_NUM_PLANE_TYPES; ++t)
    for (int b = 0; b < VP8_NUM_BANDS; ++b)
      for (int c = 0; c < VP8_NUM_CONTEXTS; ++c)
        for (int i = 0; i < VP8_NUM_TOKEN_PROBS; ++i) {
          const std::uint32_t w = st[t][b][c][i];
          const std::uint64_t nb = w & 0xFFFF, total = w >> 16, zeros = total - nb;
          // The probability of a 0, scaled to 255: 25 ones in 100 decisions give 255 - 63 = 192.
          // Testing nb first also keeps an unvisited node from dividing by zero.
          const int np = nb == 0 ? 255 : 255 - static_cast<int>(nb * 255 / total);
          const int old = VP8_DEFAULT_TOKEN_PROBS[t][b][c][i];
          const int u = VP8_TOKEN_UPDATE_PROBS[t][b][c][i];
          // Costs are in 1/256 bit, so 2048 is the eight-bit literal. Both sides include their
          // update flag, and a tie keeps the default.
          const std::uint64_t new_cost = zeros * bit0(np) + nb * bit1(np) + bit1(u) + 2048;
          const std::uint64_t old_cost = zeros * bit0(old) + nb * bit1(old) + bit0(u);
          if (new_cost < old_cost) {
            out.probabilities[t][b][c][i] = static_cast<std::uint8_t>(np);
            out.update_flags[t][b][c][i] = 1;
          }
          if (cp.active()) nodes.step(cp);
        }
  MAVREL_CODEC_TRY(cp.status());
  return out;
}

}  // namespace mavrel::codecs::webp::vp8enc
