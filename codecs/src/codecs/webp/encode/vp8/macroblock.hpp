#pragma once
// The mode decision of the VP8 encoder: the full evaluation of one intra16
// or chroma candidate, the intra4 search over the sixteen sub-blocks, and
// the pass that codes a whole frame macroblock by macroblock into records
// of modes and quantized levels, predicting every macroblock from the
// reconstruction of those before it as a decoder will see it.
#include <cstdint>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/checkpoints.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"

namespace mavrel::codecs::webp::vp8enc {

struct Intra16Inputs {
  const std::uint8_t* source;  // 16x16, stride 16
  const std::uint8_t* top;     // 16
  const std::uint8_t* left;    // 16
  std::uint8_t corner;
  bool has_top, has_left;
  std::uint8_t top_nz[4], left_nz[4];
  int dc_context;
  const SegmentQuant* segment;
  std::uint32_t lambda;
  std::uint32_t spectral_weight;
  const LevelCosts* costs;  // of the pass's coefficient probabilities
  bool use_trellis;
};

struct Intra16Candidate {
  std::int16_t dc_levels[16];
  std::int16_t ac_levels[16][16];
  std::uint8_t reconstruction[256];
  std::uint64_t score;
  std::uint32_t distortion, spectral_distortion, mode_cost, rate;
  std::uint32_t nonzero;
  std::uint8_t mode;
};

void evaluate_intra16(const Intra16Inputs& in, int mode, Intra16Candidate& out);

struct ChromaInputs {
  const std::uint8_t* source_u;  // 8x8, stride 8
  const std::uint8_t* source_v;
  const std::uint8_t *top_u, *top_v, *left_u, *left_v;
  std::uint8_t corner_u, corner_v;
  bool has_top, has_left;
  std::uint8_t top_nz[4];   // U col 0, U col 1, V col 0, V col 1
  std::uint8_t left_nz[4];  // U row 0, U row 1, V row 0, V row 1
  std::int8_t top_error[2][2];
  std::int8_t left_error[2][2];
  bool diffuse;
  const SegmentQuant* segment;
  std::uint32_t lambda;
  const LevelCosts* costs;  // of the pass's coefficient probabilities
};

struct ChromaCandidate {
  std::int16_t levels[8][16];
  std::uint8_t reconstruction[128];  // U 8x8, then V 8x8
  std::uint64_t score;
  std::uint32_t distortion, mode_cost, rate;
  std::uint32_t nonzero;
  std::int8_t errors[2][3];
  std::uint8_t mode;
};

void evaluate_chroma(const ChromaInputs& in, int mode, ChromaCandidate& out);

struct Intra4Inputs {
  const std::uint8_t* source;  // 16x16, stride 16
  const std::uint8_t* top;     // 16, then the 4 top-right samples
  const std::uint8_t* left;    // 16
  std::uint8_t corner;
  std::uint8_t top_modes[4], left_modes[4];
  std::uint8_t top_nz[4], left_nz[4];
  const SegmentQuant* segment;
  const LevelCosts* costs;  // of the pass's coefficient probabilities
  int method;
  bool second_pass;
};

struct Intra4Candidate {
  std::uint8_t modes[16];
  std::int16_t levels[16][16];
  std::uint8_t reconstruction[256];
  std::uint64_t score;
  std::uint32_t distortion, spectral_distortion, mode_cost, rate;
  std::uint32_t nonzero;
};

// With `cp` active, runs the checkpoints of the controlled search; the
// candidate is the same either way.
void search_intra4(const Intra4Inputs& in, Intra4Candidate& out, Checkpoints* cp);

// One macroblock's outcome, in raster order. Every field is written by the
// pass, so a new record is left uninitialised.
struct MacroblockRecord {
  MacroblockRecord() {}  // NOLINT: no zero fill of a frame's worth of records
  std::int16_t luma_levels[16][16];  // zig-zag order within a block
  std::int16_t dc_levels[16];        // intra16 only
  std::int16_t chroma_levels[8][16];
  std::uint8_t sub_modes[16];  // intra4 only
  std::uint8_t luma_mode;      // 0..3 intra16, 4 intra4
  std::uint8_t chroma_mode;
  std::uint8_t segment;
  std::uint8_t best_intra16_mode;
  std::uint32_t luma_nonzero;     // of the chosen luma form
  std::uint32_t luma_distortion;  // of the chosen luma form
  std::uint32_t nonzero;          // luma OR chroma
  std::uint32_t x, y;
  std::uint64_t score;
  std::uint32_t distortion, spectral_distortion, mode_cost, rate;
};

struct PassSettings {
  double quality = 80;
  const TokenProbs* probabilities = nullptr;
  int method = 4;
  bool second_pass = false;
};

CodecResult<std::vector<MacroblockRecord>> encode_vp8_macroblocks(const PaddedPlanes& planes,
                                                                   const AnalysisResult& analysis,
                                                                   const PassSettings& settings, Checkpoints& cp);

}  // namespace mavrel::codecs::webp::vp8enc
