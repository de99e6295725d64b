// Full evaluation of one chroma prediction mode, with the diffusion of the
// DC quantization error between neighbouring blocks.
#include <algorithm>
#include <cstring>

#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

std::int16_t sat16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767)); }

// Quantizes one DC term in place and returns half its error.
std::int8_t quantize_dc(std::int16_t& dc, const QuantMatrix& m) {
  const std::int32_t x = dc;
  const std::uint32_t mag = static_cast<std::uint32_t>(x < 0 ? -x : x);
  std::int32_t error;
  // Magnitudes up to the threshold become 0, leaving the whole value as error. Above it, the
  // reciprocal and a 17-bit shift replace a division, in 64 bits so that the product cannot wrap
  // before it is capped.
  if (mag > m.zero_threshold[0]) {
    std::uint64_t v = std::uint64_t{mag} * m.reciprocal[0] + m.bias[0];
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    const std::int32_t qv = static_cast<std::int32_t>((v >> 17) * m.step[0]);
    dc = sat16(x < 0 ? -qv : qv);
    error = x < 0 ? -(static_cast<std::int32_t>(mag) - qv) : static_cast<std::int32_t>(mag) - qv;
  } else {
    dc = 0;
    error = x;
  }
  // The error keeps the sign of the input: -50 quantized to -40 leaves -10 and returns -5.
  return static_cast<std::int8_t>(error >> 1);
}

}  // namespace

void evaluate_chroma(const ChromaInputs& in, int mode, ChromaCandidate& out) {
  const SegmentQuant& q = *in.segment;
  std::uint8_t pred[2][64];
  predict_chroma8(pred[0], mode, in.top_u, in.left_u, in.corner_u, in.has_top, in.has_left);
  predict_chroma8(pred[1], mode, in.top_v, in.left_v, in.corner_v, in.has_top, in.has_left);
  const std::uint8_t* source[2] = {in.source_u, in.source_v};
  out.nonzero = 0;
  std::uint64_t rate = 0;
  int ac_nonzero = 0;
  for (int c = 0; c < 2; ++c) {
    std::int16_t coeffs[4][16];
    for (int k = 0; k < 4; ++k) {
      // Blocks run in raster order within the 8-wide plane, so k = 3 starts at 36, row 4, column
      // 4.
      const int off = 32 * (k / 2) + 4 * (k % 2);
      std::int16_t d[16];
      residual4x4(source[c] + off, 8, pred[c] + off, 8, d);
      forward_dct4x4(d, coeffs[k]);
    }
    // The order is fixed: each block's DC takes 7/8 of the stored error above and all of the one
    // to its left, and blocks 1 to 3 need errors computed just before. T0 = 4 and L0 = 2 add (28 +
    // 16) >> 3 = 5.
    if (in.diffuse) {
      const int T0 = in.top_error[c][0], T1 = in.top_error[c][1];
      const int L0 = in.left_error[c][0], L1 = in.left_error[c][1];
      coeffs[0][0] = sat16(coeffs[0][0] + ((7 * T0 + 8 * L0) >> 3));
      const int e0 = quantize_dc(coeffs[0][0], q.uv);
      coeffs[1][0] = sat16(coeffs[1][0] + ((7 * T1 + 8 * e0) >> 3));
      const int e1 = quantize_dc(coeffs[1][0], q.uv);
      coeffs[2][0] = sat16(coeffs[2][0] + ((7 * e0 + 8 * L1) >> 3));
      const int e2 = quantize_dc(coeffs[2][0], q.uv);
      coeffs[3][0] = sat16(coeffs[3][0] + ((7 * e1 + 8 * e2) >> 3));
      const int e3 = quantize_dc(coeffs[3][0], q.uv);
      // e0 is used up by blocks 1 and 2; the errors of the right and bottom blocks are what
      // remains to hand on.
      out.errors[c][0] = static_cast<std::int8_t>(e1);
      out.errors[c][1] = static_cast<std::int8_t>(e2);
      out.errors[c][2] = static_cast<std::int8_t>(e3);
    } else {
      out.errors[c][0] = out.errors[c][1] = out.errors[c][2] = 0;
    }
    bool nz[4];
    for (int k = 0; k < 4; ++k) {
      std::int16_t* levels = out.levels[4 * c + k];
      nz[k] = quantize_block(coeffs[k], levels, q.uv);
      // U blocks occupy bits 16 to 19 and V blocks bits 20 to 23.
      if (nz[k]) out.nonzero |= 1u << (16 + 4 * c + k);
      for (int n = 1; n < 16; ++n) ac_nonzero += levels[n] != 0;
      const int off = 32 * (k / 2) + 4 * (k % 2);
      inverse_dct4x4_add(pred[c] + off, 8, coeffs[k], out.reconstruction + 64 * c + off, 8);
    }
    const int top0 = in.top_nz[2 * c], top1 = in.top_nz[2 * c + 1];
    const int left0 = in.left_nz[2 * c], left1 = in.left_nz[2 * c + 1];
    // A context counts the coded neighbours above and to the left, 0 to 2. Block 3 needs the flags
    // of blocks 1 and 2, so costs are summed only after all four are quantized.
    const int ctx[4] = {top0 + left0, top1 + nz[0], nz[0] + left1, nz[1] + nz[2]};
    for (int k = 0; k < 4; ++k) rate += residual_cost(out.levels[4 * c + k], 0, 2, ctx[k], *in.costs);
  }
  // With at most two nonzero AC levels over both planes, any mode but DC pays a surcharge, which
  // tilts flat chroma towards DC.
  if (mode != 0 && ac_nonzero <= 2) rate += 1120;
  out.rate = rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rate);
  out.distortion = block_sse(in.source_u, 8, out.reconstruction, 8, 8, 8) +
                   block_sse(in.source_v, 8, out.reconstruction + 64, 8, 8, 8);
  out.mode_cost = CHROMA_MODE_COST[mode];
  // Rate 1000, mode cost 300, lambda 10 and distortion 50 score 13000 + 12800 = 25800.
  out.score = std::uint64_t{out.rate + out.mode_cost} * in.lambda + 256 * std::uint64_t{out.distortion};
  out.mode = static_cast<std::uint8_t>(mode);
}

}  // namespace mavrel::codecs::webp::vp8enc
