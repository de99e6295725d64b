#pragma once
// The VP8 loop filter kernels (RFC 6386, section 15), each applied along one
// edge of `count` pixel positions. `q0` is the first pixel after the edge at
// the first position; `step` is the distance from p0 to q0 (1 across a
// vertical edge, the plane stride across a horizontal one); `advance` is the
// distance from one position along the edge to the next (the stride along a
// vertical edge, 1 along a horizontal one). p3..p0 lie at q0 - 4 step ..
// q0 - step, q1..q3 at q0 + step .. q0 + 3 step.
#include <cstddef>
#include <cstdint>

namespace mavrel::codecs::webp {

struct Vp8EdgeFilter {
  std::uint8_t edge_limit = 0;     // 2 L + I, plus 4 on macroblock edges
  std::uint8_t interior = 0;       // I, 1 to 63
  std::uint8_t hev_threshold = 0;  // 0, 1 or 2
};

// The loop-filter strength of one macroblock.
struct Vp8FilterStrength {
  std::uint8_t level = 0;  // L, 0 to 63; 0: the macroblock is not filtered
  std::uint8_t interior = 0;
  std::uint8_t hev_threshold = 0;
};

// The strength of a macroblock from the frame header: the frame's level and
// sharpness; with segmentation, the segment's level (absolute, or added to
// the frame's when `segment_delta`), raised to 0 and capped at 63; with
// adjustments, ref_delta[0] and for B_PRED macroblocks mode_delta[0] added.
// A frame level of 0 filters nothing.
struct Vp8FilterHeader {
  int frame_level = 0;
  int sharpness = 0;
  bool segmentation = false;
  bool adjustments = false;
  int ref_delta0 = 0;
  int mode_delta0 = 0;
};
Vp8FilterStrength vp8_filter_strength(const Vp8FilterHeader& header, int segment_level, bool segment_delta, bool bpred);

// Normal filter across a macroblock edge.
void vp8_macroblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f);
// Normal filter across an inner (sub-block) edge.
void vp8_subblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f);
// Simple filter (luma only), across either kind of edge; only the edge
// limit is used.
void vp8_simple_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                       std::uint8_t edge_limit);

// The scalar reference forms, one pixel position at a time. The forms above
// run 8 or 16 positions at once in 128-bit vectors (across either edge
// orientation) and give the same bytes.
void vp8_macroblock_filter_scalar(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                                  Vp8EdgeFilter f);
void vp8_subblock_filter_scalar(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                                Vp8EdgeFilter f);
void vp8_simple_filter_scalar(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                              std::uint8_t edge_limit);

}  // namespace mavrel::codecs::webp
