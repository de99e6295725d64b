#pragma once
// Macroblock analysis and segmentation of the VP8 encoder: every macroblock
// of the padded picture gets a susceptibility (high for flat content, low
// for content with large transform coefficients), a fast intra4 hint and a
// chroma hint; a small k-means over the susceptibilities groups the
// macroblocks into four segments, and the quality turns each segment's
// place among the others into a quantizer index and a filter strength.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/checkpoints.hpp"

namespace mavrel::codecs::webp::vp8enc {

struct MacroblockAnalysis {
  std::uint8_t intra4 = 0;  // the fast analysis (method <= 1) prefers 4x4 luma
  std::uint8_t susceptibility = 0;
  std::uint8_t segment = 0;
  std::uint8_t chroma_mode = 0;  // 0 DC, 1 TrueMotion
};

struct AnalysisResult {
  std::vector<MacroblockAnalysis> records;  // raster order
  std::int32_t alpha[4] = {};
  std::int32_t beta[4] = {};
  std::int32_t mean_chroma = 0;
};

struct SegmentParams {
  std::uint8_t quant[4] = {};
  std::uint8_t filter[4] = {};
  unsigned count = 4;
  std::int8_t uv_dc_delta = -2;
  std::int8_t uv_ac_delta = 0;
};

// The padded planes: Y of w16 x h16, U and V of w16/2 x h16/2.
struct PaddedPlanes {
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t w16 = 0, h16 = 0;
};

// (max_value, last_nonzero) of the coefficient-magnitude histogram.
struct HistogramSummary {
  int max_value = 0;
  int last_nonzero = 0;
};

// Adds the 4x4 blocks of one area (source minus prediction, both of width
// `size`, 16 or 8) to a 32-bin histogram.
void add_area_histogram(const std::uint8_t* src, const std::uint8_t* pred, int size, std::uint32_t bins[32]);
HistogramSummary summarize_histogram(const std::uint32_t bins[32]);
inline int histogram_raw_value(HistogramSummary h) { return h.max_value == 0 ? 0 : 510 * h.last_nonzero / h.max_value; }

CodecResult<AnalysisResult> analyze_vp8_macroblocks(const PaddedPlanes& planes, int quality, int method,
                                                   Checkpoints& cp);

// The k-means over the susceptibility histogram: sets each record's segment
// and the result's alphas and betas.
void assign_segments(const std::uint32_t histogram[256], AnalysisResult& result, Checkpoints& cp);

SegmentParams set_segment_params(const AnalysisResult& analysis, double quality);

// Merges segments with equal (quantizer, filter) pairs; returns the map old
// segment -> new segment.
std::array<std::uint8_t, 4> simplify_segments(SegmentParams& params);

}  // namespace mavrel::codecs::webp::vp8enc
