// The intra4 search: each of the sixteen 4x4 sub-blocks of a macroblock gets
// its mode by rate and distortion, and is quantized and reconstructed before
// the next one is predicted from it. With an active controller the search
// runs its checkpoints at fixed points of every step (the number is part of
// the behaviour: a budget stops it at the same place every time).
#include <cstring>

#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"
#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Codes the sub-blocks in raster order, each predicted from the macroblock's borders and from
// sub-blocks already in out.reconstruction. If a checkpoint fails it returns early with out
// incomplete, so the caller must test cp before using the result.
void search_intra4(const Intra4Inputs& in, Intra4Candidate& out, Checkpoints* cp) {
  const SegmentQuant& q = *in.segment;
  const Intra4ModeCosts& H = intra4_mode_costs();
  const bool controlled = cp != nullptr && cp->active();
  std::uint8_t top_nz[4], left_nz[4];
  std::memcpy(top_nz, in.top_nz, 4);
  std::memcpy(left_nz, in.left_nz, 4);
  out.distortion = out.spectral_distortion = out.rate = 0;
  // A fixed cost of 211 is charged before any sub-block, in both mode_cost and score; with a
  // mode_lambda of 10 the score starts at 2110.
  out.mode_cost = 211;
  out.score = std::uint64_t{211} * q.mode_lambda;
  out.nonzero = 0;
  std::uint8_t* recon = out.reconstruction;
  const bool fast = in.method <= 1;

  for (int k = 0; k < 16; ++k) {
    const int r = k / 4, c = k % 4;
    std::uint8_t top[8], left[4], corner;
    if (r == 0) {
      std::memcpy(top, in.top + 4 * c, 8);  // c = 3 reads the top-right samples
    } else {
      std::memcpy(top, recon + 16 * (4 * r - 1) + 4 * c, 4);
      // The sub-block above and to the right is already reconstructed for columns 0..2. In column
      // 3 it would belong to the next macroblock, which is not coded yet, so rows 1..3 all reuse
      // the samples above and to the right of this macroblock.
      if (c < 3)
        std::memcpy(top + 4, recon + 16 * (4 * r - 1) + 4 * c + 4, 4);
      else
        std::memcpy(top + 4, in.top + 16, 4);
    }
    for (int i = 0; i < 4; ++i) left[i] = c == 0 ? in.left[4 * r + i] : recon[16 * (4 * r + i) + 4 * c - 1];
    // The corner has four sources. For example, k = 0 takes in.corner, k = 4 takes in.left[3], and
    // k = 5 takes recon[51], the last sample of sub-block 0.
    if (r == 0)
      corner = c == 0 ? in.corner : in.top[4 * c - 1];
    else
      corner = c == 0 ? in.left[4 * r - 1] : recon[16 * (4 * r - 1) + 4 * c - 1];
    const int top_mode = r == 0 ? in.top_modes[c] : out.modes[k - 4];
    const int left_mode = c == 0 ? in.left_modes[r] : out.modes[k - 1];
    const int ctx = top_nz[c] + left_nz[r];
    const std::uint8_t* src = in.source + 64 * r + 4 * c;
    std::uint8_t src_block[16];
    for (int i = 0; i < 4; ++i) std::memcpy(src_block + 4 * i, src + 16 * i, 4);
    const std::uint32_t src_spectral = spectral_sum4x4(src_block, 4);

    int first_mode = 0, last_mode = 9;
    // The fast methods rank the ten modes by prediction error and mode cost, then narrow the loop
    // below to the winner, which alone is quantized.
    if (fast) {
      int best_mode = 0;
      std::uint32_t best = 0;
      for (int m = 0; m < 10; ++m) {
        std::uint8_t pred[16];
        predict_luma4(pred, m, top, left, corner);
        const std::uint32_t e = block_sse(src_block, 4, pred, 4, 4, 4);
        const std::uint32_t score = e * 256 + H[top_mode][left_mode][m] * 11u;
        if (m == 0 || score < best) {
          best = score;
          best_mode = m;
        }
        if (controlled) cp->poll(20);
      }
      first_mode = last_mode = best_mode;
    }

    struct Best {
      bool valid = false;
      int mode = 0;
      std::int16_t levels[16];
      std::uint8_t recon[16];
      std::uint32_t D = 0, SD = 0, H = 0, R = 0;
      std::uint64_t score = 0;
      bool nz = false;
    } best;
    for (int m = first_mode; m <= last_mode; ++m) {
      std::uint8_t pred[16];
      predict_luma4(pred, m, top, left, corner);
      std::int16_t d[16], coeffs[16], levels[16];
      residual4x4(src_block, 4, pred, 4, d);
      forward_dct4x4(d, coeffs);
      bool nz;
      // Work units reported to the checkpoint: 16 for plain quantizing, while the trellis gets a
      // pointer to report its own figure.
      std::uint32_t quant_work = 16;
      if (in.second_pass)
        nz = trellis_quantize_block(coeffs, levels, q.y1, *in.costs, ctx, 3,
                                    static_cast<int>(q.intra4_trellis_lambda), controlled ? &quant_work : nullptr);
      else
        nz = quantize_block(coeffs, levels, q.y1);
      std::uint8_t rec[16];
      inverse_dct4x4_add(pred, 4, coeffs, rec, 4);
      const std::uint32_t D = block_sse(src_block, 4, rec, 4, 4, 4);
      const std::uint32_t rec_spectral = spectral_sum4x4(rec, 4);
      const std::uint32_t T = src_spectral > rec_spectral ? src_spectral - rec_spectral : rec_spectral - src_spectral;
      const std::uint32_t SD = ((T >> 5) * q.spectral_lambda + 128) >> 8;
      int ac = 0;
      for (int n = 1; n < 16; ++n) ac += levels[n] != 0;
      // Modes other than 0 pay 140 extra when at most three AC levels are nonzero: mode 2 pays it
      // with 3 such levels but not with 4.
      const std::uint32_t F = (m != 0 && ac <= 3) ? 140 : 0;
      const std::uint64_t B = std::uint64_t{D + SD} * 256;
      const std::uint32_t h = H[top_mode][left_mode][m];
      if (controlled) cp->poll(1 + 8 + quant_work + 8 + 17 + 17);
      // The residual cost can only raise the score, so a mode that already reaches the best
      // without it cannot win. Skipping it saves the cost count and does not change the choice,
      // since a tie would lose below as well.
      if (!fast && best.valid && B + std::uint64_t{h + F} * q.intra4_lambda >= best.score) {
        if (controlled) cp->poll(1);
        continue;
      }
      const std::uint32_t R = residual_cost(levels, 0, 3, ctx, *in.costs);
      const std::uint64_t score = B + std::uint64_t{h + F + R} * q.intra4_lambda;
      if (controlled) {
        int L = -1;
        for (int n = 15; n >= 0; --n)
          if (levels[n] != 0) {
            L = n;
            break;
          }
        // Charges by the position of the last nonzero level: 2 for an empty block, 17 when level
        // 15 is set.
        cp->poll(L < 0 ? 2 : static_cast<std::uint64_t>(L) + 2);
        cp->poll(1);
      }
      if (fast || !best.valid || score < best.score) {
        best.valid = true;
        best.mode = m;
        std::memcpy(best.levels, levels, sizeof levels);
        std::memcpy(best.recon, rec, sizeof rec);
        best.D = D;
        best.SD = SD;
        best.H = h;
        // The 140 penalty is kept as part of the rate, so it also counts in the macroblock's
        // totals.
        best.R = F + R;
        best.score = score;
        best.nz = nz;
      }
    }
    out.modes[k] = static_cast<std::uint8_t>(best.mode);
    std::memcpy(out.levels[k], best.levels, sizeof best.levels);
    for (int i = 0; i < 4; ++i) std::memcpy(recon + 16 * (4 * r + i) + 4 * c, best.recon + 4 * i, 4);
    out.distortion += best.D;
    out.spectral_distortion += best.SD;
    out.mode_cost += best.H;
    out.rate += best.R;
    // Modes were compared with intra4_lambda, but the total uses mode_lambda so that
    // code_macroblock can set it against the intra16 cost.
    out.score += std::uint64_t{best.D + best.SD} * 256 + std::uint64_t{best.H + best.R} * q.mode_lambda;
    if (best.nz) out.nonzero |= 1u << k;
    // Later sub-blocks to the right and below read these flags as their context, so they must
    // follow the chosen mode and not the last one tried.
    top_nz[c] = left_nz[r] = best.nz ? 1 : 0;
    if (controlled) {
      cp->poll(1);
      if (cp->failed()) return;
    }
  }
}

}  // namespace mavrel::codecs::webp::vp8enc
