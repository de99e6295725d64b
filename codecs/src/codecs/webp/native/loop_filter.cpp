// The VP8 loop-filter strength and the scalar filter kernels, one pixel
// position at a time. Pixels are made
// signed by subtracting 128 and stored back by adding 128 to the clamped
// value.
#include "codecs/webp/native/loop_filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace mavrel::codecs::webp {

namespace {

// Derives a macroblock's filter strength and smooths block edges in place with three scalar
// kernels. Each kernel walks count positions along the edge and skips those whose pixel
// differences exceed the limits. common_adjust, which moves the two pixels beside the edge, serves
// all three; the macroblock and sub-block kernels also move outer pixels where variance near the
// edge is low. The vector forms fall back to these kernels for shapes they do not cover, so the
// results must match byte for byte.
inline int c8(int x) { return x < -128 ? -128 : (x > 127 ? 127 : x); }
inline int u2s(std::uint8_t v) { return int{v} - 128; }
inline std::uint8_t s2u(int v) { return static_cast<std::uint8_t>(c8(v) + 128); }

// The shared two-pixel adjustment; returns F.
inline int common_adjust(bool use_outer_taps, std::uint8_t* q, std::ptrdiff_t step) {
  const int p1 = u2s(q[-2 * step]), p0 = u2s(q[-step]), q0 = u2s(q[0]), q1 = u2s(q[step]);
  const int a = c8((use_outer_taps ? c8(p1 - q1) : 0) + 3 * (q0 - p0));
  // The two roundings differ so that the pixels do not both move on a tie: a = 4 gives f = 1 but g
  // = 0.
  const int f = c8(a + 4) >> 3;
  const int g = c8(a + 3) >> 3;
  q[0] = s2u(q0 - f);
  q[-step] = s2u(p0 + g);
  return f;
}

inline bool simple_test(const std::uint8_t* q, std::ptrdiff_t step, int edge_limit) {
  // Pixels 98, 100 before the edge and 110, 112 after it give 20 + 7 = 27, so they are filtered
  // when the limit is at least 27.
  return 2 * std::abs(q[-step] - q[0]) + (std::abs(q[-2 * step] - q[step]) >> 1) <= edge_limit;
}

// Reads four pixels on each side of the edge, so all eight must lie within the plane.
inline bool normal_test(const std::uint8_t* q, std::ptrdiff_t step, int edge_limit, int interior) {
  const int p3 = q[-4 * step], p2 = q[-3 * step], p1 = q[-2 * step], p0 = q[-step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step], q3 = q[3 * step];
  return 2 * std::abs(p0 - q0) + (std::abs(p1 - q1) >> 1) <= edge_limit && std::abs(p3 - p2) <= interior &&
         std::abs(p2 - p1) <= interior && std::abs(p1 - p0) <= interior && std::abs(q1 - q0) <= interior &&
         std::abs(q2 - q1) <= interior && std::abs(q3 - q2) <= interior;
}

inline bool high_edge_variance(const std::uint8_t* q, std::ptrdiff_t step, int threshold) {
  return std::abs(q[-2 * step] - q[-step]) > threshold || std::abs(q[step] - q[0]) > threshold;
}

}  // namespace

Vp8FilterStrength vp8_filter_strength(const Vp8FilterHeader& header, int segment_level, bool segment_delta,
                                      bool bpred) {
  // A zero frame level wins even over segments that carry their own level.
  if (header.frame_level == 0) return {};
  int level = header.frame_level;
  if (header.segmentation) {
    level = segment_level + (segment_delta ? header.frame_level : 0);
    if (level < 0) level = 0;
  }
  // Capping before the deltas matters: level 70 with a delta of -10 ends at 53, not 60.
  level = std::min(level, 63);
  if (header.adjustments) {
    level += header.ref_delta0;
    if (bpred) level += header.mode_delta0;
  }
  level = std::clamp(level, 0, 63);
  Vp8FilterStrength f;
  f.level = static_cast<std::uint8_t>(level);
  int interior = level;
  if (header.sharpness > 0) {
    interior >>= header.sharpness > 4 ? 2 : 1;
    // Level 40 with sharpness 5 gives 40 >> 2 = 10, then min(10, 4) = 4. The floor of 1 below also
    // covers level 0.
    interior = std::min(interior, 9 - header.sharpness);
  }
  f.interior = static_cast<std::uint8_t>(std::max(interior, 1));
  f.hev_threshold = static_cast<std::uint8_t>(level >= 40 ? 2 : (level >= 15 ? 1 : 0));
  return f;
}

void vp8_macroblock_filter_scalar(std::uint8_t* q, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                                  Vp8EdgeFilter f) {
  for (int i = 0; i < count; ++i, q += advance) {
    if (!normal_test(q, step, f.edge_limit, f.interior)) continue;
    if (high_edge_variance(q, step, f.hev_threshold)) {
      common_adjust(true, q, step);
      continue;
    }
    // All six pixels are read before any is written, so every tap works from unfiltered values.
    const int p2 = u2s(q[-3 * step]), p1 = u2s(q[-2 * step]), p0 = u2s(q[-step]);
    const int q0 = u2s(q[0]), q1 = u2s(q[step]), q2 = u2s(q[2 * step]);
    const int w = c8(c8(p1 - q1) + 3 * (q0 - p0));
    // The correction fades with distance from the edge: w = 20 moves the pixels by 4, 3 and 1.
    int a = (27 * w + 63) >> 7;
    q[0] = s2u(q0 - a);
    q[-step] = s2u(p0 + a);
    a = (18 * w + 63) >> 7;
    q[step] = s2u(q1 - a);
    q[-2 * step] = s2u(p1 + a);
    a = (9 * w + 63) >> 7;
    q[2 * step] = s2u(q2 - a);
    q[-3 * step] = s2u(p2 + a);
  }
}

void vp8_subblock_filter_scalar(std::uint8_t* q, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                                Vp8EdgeFilter f) {
  for (int i = 0; i < count; ++i, q += advance) {
    if (!normal_test(q, step, f.edge_limit, f.interior)) continue;
    const bool hev = high_edge_variance(q, step, f.hev_threshold);
    const int p1 = u2s(q[-2 * step]), q1 = u2s(q[step]);
    // The outer pixels either feed the adjustment (high variance) or are themselves moved (low
    // variance), not both. In the second case they shift by about half of F, so 5 gives 3.
    int a = common_adjust(hev, q, step);
    if (!hev) {
      a = (a + 1) >> 1;
      q[step] = s2u(q1 - a);
      q[-2 * step] = s2u(p1 + a);
    }
  }
}

void vp8_simple_filter_scalar(std::uint8_t* q, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                              std::uint8_t edge_limit) {
  // Outer taps are used without a variance test, and only the two pixels beside the edge change.
  for (int i = 0; i < count; ++i, q += advance)
    if (simple_test(q, step, edge_limit)) common_adjust(true, q, step);
}

}  // namespace mavrel::codecs::webp
