#pragma once
// Segment quantizers of the VP8 encoder: the three quantization matrices of
// a segment with the encoder's bias, dead zone and sharpening, the
// rate-distortion multipliers of the mode decision, and the plain and
// trellis quantization of one coefficient block.
#include <cstdint>

#include "codecs/webp/encode/vp8/cost.hpp"

namespace mavrel::codecs::webp::vp8enc {

struct QuantMatrix {
  std::uint32_t bias[16];
  std::uint32_t zero_threshold[16];
  std::uint16_t step[16];
  std::uint16_t reciprocal[16];
  std::uint16_t sharpening[16];
};

struct SegmentQuant {
  QuantMatrix y1;
  QuantMatrix y2;
  QuantMatrix uv;
  std::uint32_t intra4_lambda;
  std::uint32_t intra16_lambda;
  std::uint32_t chroma_lambda;
  std::uint32_t mode_lambda;
  std::uint32_t spectral_lambda;
  std::uint32_t intra4_trellis_lambda;
  std::uint32_t intra16_trellis_lambda;
};

// `qi` below 128.
SegmentQuant build_segment_quant(int qi, int chroma_dc_delta, int chroma_ac_delta);

// The second-order AC factor by quantizer index: AC · 155 / 100, at least 8.
std::uint16_t y2_ac_step(int qi);

// Plain quantization: levels in zig-zag order into `out`, `coeffs` (raster
// order) replaced by the dequantized values; true when a level is non-zero.
bool quantize_block(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m);
// The scalar reference and the vector form (SSE2) of the same; the form
// above is the vector one where the machine has it.
bool quantize_block_scalar(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m);
bool quantize_block_sse2(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m);

// Trellis quantization over two level choices per coefficient; the same
// three results. `work`, when given, receives the number of checkpoints the
// controlled search owes for it: one per node evaluated and one per position
// of the walk forward, one per cleared position, one per level written back.
bool trellis_quantize_block(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m,
                            const LevelCosts& costs, int ctx, int type, int lambda, std::uint32_t* work = nullptr);

}  // namespace mavrel::codecs::webp::vp8enc
