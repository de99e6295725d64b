// Full evaluation of one 16x16 luma prediction mode.
#include <cstring>

#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Predicts, transforms, quantizes and reconstructs the macroblock in one mode, then prices the
// result. Everything goes to out; the neighbour contexts in the input stay untouched, so the
// caller can try several modes with the same input. The mode must be 0..3.
void evaluate_intra16(const Intra16Inputs& in, int mode, Intra16Candidate& out) {
  const SegmentQuant& q = *in.segment;
  std::uint8_t pred[256];
  predict_luma16(pred, mode, in.top, in.left, in.corner, in.has_top, in.has_left);
  std::int16_t coeffs[16][16];
  std::int16_t dc[16];
  for (int n = 0; n < 16; ++n) {
    // Offset of sub-block n in a 16-wide block: n = 6 gives 64 + 8 = 72, which is row 4, column 8.
    const int off = 64 * (n / 4) + 4 * (n % 4);
    std::int16_t d[16];
    residual4x4(in.source + off, 16, pred + off, 16, d);
    forward_dct4x4(d, coeffs[n]);
    dc[n] = coeffs[n][0];
  }
  std::int16_t y2[16];
  forward_wht4x4(dc, y2);
  out.nonzero = quantize_block(y2, out.dc_levels, q.y2) ? (1u << 24) : 0;

  std::uint8_t top[4], left[4];
  std::memcpy(top, in.top_nz, 4);
  std::memcpy(left, in.left_nz, 4);
  for (int n = 0; n < 16; ++n) {
    // The DC travels in the y2 block, so it is cleared here and not coded twice. The
    // reconstruction puts it back from the inverse transform of y2.
    coeffs[n][0] = 0;
    bool nz;
    if (in.use_trellis) {
      out.ac_levels[n][0] = 0;
      nz = trellis_quantize_block(coeffs[n], out.ac_levels[n], q.y1, *in.costs, top[n % 4] + left[n / 4], 0,
                                  static_cast<int>(q.intra16_trellis_lambda));
      top[n % 4] = left[n / 4] = nz ? 1 : 0;
    } else {
      nz = quantize_block(coeffs[n], out.ac_levels[n], q.y1);
    }
    if (nz) out.nonzero |= 1u << n;
  }

  std::int16_t dc_terms[16];
  inverse_wht4x4(y2, dc_terms);
  for (int n = 0; n < 16; ++n) {
    coeffs[n][0] = dc_terms[n];
    const int off = 64 * (n / 4) + 4 * (n % 4);
    inverse_dct4x4_add(pred + off, 16, coeffs[n], out.reconstruction + off, 16);
  }

  std::uint64_t rate = residual_cost(out.dc_levels, 0, 1, in.dc_context, *in.costs);
  // The trellis pass has changed these contexts, so the rate count must start again from the
  // neighbours' flags.
  std::memcpy(top, in.top_nz, 4);
  std::memcpy(left, in.left_nz, 4);
  for (int n = 0; n < 16; ++n) {
    rate += residual_cost(out.ac_levels[n], 1, 0, top[n % 4] + left[n / 4], *in.costs);
    bool any = false;
    for (int k = 1; k < 16; ++k) any |= out.ac_levels[n][k] != 0;
    top[n % 4] = left[n / 4] = any ? 1 : 0;
  }
  out.rate = rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rate);
  out.distortion = block_sse(in.source, 16, out.reconstruction, 16, 16, 16);
  std::uint64_t spectral = 0;
  for (int n = 0; n < 16; ++n) {
    const int off = 64 * (n / 4) + 4 * (n % 4);
    const std::int64_t a = spectral_sum4x4(out.reconstruction + off, 16);
    const std::int64_t b = spectral_sum4x4(in.source + off, 16);
    // Absolute difference in steps of 32: sums of 1000 and 680 add 10.
    spectral += static_cast<std::uint64_t>(a > b ? a - b : b - a) >> 5;
  }
  std::uint64_t weighted = spectral * in.spectral_weight;
  if (weighted > 0xFFFFFFFFu) weighted = 0xFFFFFFFFu;
  // Rounds before the division by 256: a spectral sum of 10 with weight 100 gives 1128 >> 8 = 4.
  // Clamping before and after keeps the value within 32 bits.
  weighted += 128;
  if (weighted > 0xFFFFFFFFu) weighted = 0xFFFFFFFFu;
  out.spectral_distortion = static_cast<std::uint32_t>(weighted >> 8);
  out.mode_cost = INTRA16_MODE_COST[mode];
  out.score = rd_score(out.rate, out.mode_cost, out.distortion, out.spectral_distortion, in.lambda);
  out.mode = static_cast<std::uint8_t>(mode);
}

}  // namespace mavrel::codecs::webp::vp8enc
