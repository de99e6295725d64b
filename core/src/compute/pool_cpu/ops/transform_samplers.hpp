#pragma once
// The interpolating samplers of the Transform and Rotate executors (internal
// to the CPU executors): bilinear and bicubic samples of a source point over
// integer samples (8-bit, or 16-bit grey) interpolated channel by channel,
// over signed 32-bit samples (mode "I") and over 32-bit float samples (mode
// "F"). The precision of every intermediate step is fixed, so that other back
// ends can produce the same bits; the cubic is cubic convolution with
// a = -1, not the a = -0.5 of the resize filters.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/op.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::detail {

// The 2 × 2 or 4 × 4 neighbourhood of a point (sx, sy): the pixel whose
// centre lies up and left of it (i0, j0) and the fractions towards the next
// centres, both in [0, 1).
struct Neighbourhood {
  std::int64_t i0 = 0;
  std::int64_t j0 = 0;
  double fx = 0.0;
  double fy = 0.0;
};

inline Neighbourhood neighbourhood(double sx, double sy) {
  const double px = sx - 0.5;
  const double py = sy - 0.5;
  Neighbourhood n;
  n.i0 = support::saturate_cast<std::int64_t>(std::floor(px));
  n.j0 = support::saturate_cast<std::int64_t>(std::floor(py));
  n.fx = px - static_cast<double>(n.i0);
  n.fy = py - static_cast<double>(n.j0);
  return n;
}

// An index clamped into [0, size - 1] (size >= 1).
inline std::size_t clamp_index(std::int64_t i, std::size_t size) {
  if (i <= 0) return 0;
  const auto last = static_cast<std::int64_t>(size - 1);
  return static_cast<std::size_t>(i < last ? i : last);
}

// s2 + t(s3 - s1) + t²(2·s1 - 2·s2 + s3 - s4) + t³(s2 - s1 - s3 + s4), in
// this evaluation order.
inline double cubic_interpolate(double s1, double s2, double s3, double s4, double t) {
  const double p2 = s3 - s1;
  const double p3 = std::fma(s1 - s2, 2.0, s3) - s4;
  const double p4 = ((s2 - s1) - s3) + s4;
  return std::fma(t, std::fma(t, std::fma(t, p4, p3), p2), s2);
}

// Clamped to [0, max] and truncated toward zero (not rounded).
template <class S>
inline S clamp_truncate(double v, double max) {
  const double c = v > 0.0 ? (v < max ? v : max) : 0.0;  // NaN gives 0
  return static_cast<S>(c);
}

// Channel samples of one pixel of an unsigned integer source of `ch`
// channels, bilinear or bicubic, each clamped to [0, max of S] and
// truncated. `src` has w × h pixels, w, h >= 1.
template <class S>
inline void sample_channels(const S* src, std::size_t w, std::size_t h, std::size_t ch, double sx, double sy,
                            ResampleFilter filter, S* out) {
  constexpr double MAX = static_cast<double>(static_cast<S>(~S{0}));
  const Neighbourhood n = neighbourhood(sx, sy);
  const std::size_t stride = w * ch;
  if (filter != ResampleFilter::Bicubic) {
    const std::size_t x0 = clamp_index(n.i0, w) * ch;
    const std::size_t x1 = clamp_index(n.i0 + 1, w) * ch;
    const std::size_t y0 = clamp_index(n.j0, h) * stride;
    const std::size_t y1 = clamp_index(n.j0 + 1, h) * stride;
    for (std::size_t k = 0; k < ch; ++k) {
      const double tl = src[y0 + x0 + k];
      const double tr = src[y0 + x1 + k];
      const double bl = src[y1 + x0 + k];
      const double br = src[y1 + x1 + k];
      const double top = std::fma(tr - tl, n.fx, tl);
      const double bottom = std::fma(br - bl, n.fx, bl);
      out[k] = clamp_truncate<S>(std::fma(bottom - top, n.fy, top), MAX);
    }
    return;
  }
  std::size_t xs[4];
  std::size_t ys[4];
  for (int m = 0; m < 4; ++m) {
    xs[m] = clamp_index(n.i0 - 1 + m, w) * ch;
    ys[m] = clamp_index(n.j0 - 1 + m, h) * stride;
  }
  for (std::size_t k = 0; k < ch; ++k) {
    double rows[4];
    for (int r = 0; r < 4; ++r) {
      const S* row = src + ys[r] + k;
      rows[r] = cubic_interpolate(row[xs[0]], row[xs[1]], row[xs[2]], row[xs[3]], n.fx);
    }
    out[k] = clamp_truncate<S>(cubic_interpolate(rows[0], rows[1], rows[2], rows[3], n.fy), MAX);
  }
}

// The four-byte sample of pixel (x, y) of an ImageRgba8 raster of width w.
inline std::int32_t load_i32(const std::uint8_t* src, std::size_t w, std::size_t x, std::size_t y) {
  std::int32_t v;
  std::memcpy(&v, src + (y * w + x) * 4, 4);
  return v;
}
inline float load_f32(const std::uint8_t* src, std::size_t w, std::size_t x, std::size_t y) {
  float v;
  std::memcpy(&v, src + (y * w + x) * 4, 4);
  return v;
}

// A double clamped to the signed 32-bit range and truncated; NaN gives 0.
inline std::int32_t i32_from_double(double v) { return support::saturate_cast<std::int32_t>(v); }

// Mode "I": the integer differences are exact, products and sums round on
// their own (no fused step); the result is clamped and truncated.
inline std::int32_t sample_i32(const std::uint8_t* src, std::size_t w, std::size_t h, double sx, double sy,
                               ResampleFilter filter) {
  const Neighbourhood n = neighbourhood(sx, sy);
  if (filter != ResampleFilter::Bicubic) {
    const std::size_t x0 = clamp_index(n.i0, w);
    const std::size_t x1 = clamp_index(n.i0 + 1, w);
    const std::size_t y0 = clamp_index(n.j0, h);
    const std::size_t y1 = clamp_index(n.j0 + 1, h);
    const std::int64_t tl = load_i32(src, w, x0, y0);
    const std::int64_t tr = load_i32(src, w, x1, y0);
    const std::int64_t bl = load_i32(src, w, x0, y1);
    const std::int64_t br = load_i32(src, w, x1, y1);
    const double top = static_cast<double>(tl) + n.fx * static_cast<double>(tr - tl);
    const double bottom = static_cast<double>(bl) + n.fx * static_cast<double>(br - bl);
    return i32_from_double(top + n.fy * (bottom - top));
  }
  double rows[4];
  for (int r = 0; r < 4; ++r) {
    const std::size_t y = clamp_index(n.j0 - 1 + r, h);
    double s[4];
    for (int m = 0; m < 4; ++m) s[m] = static_cast<double>(load_i32(src, w, clamp_index(n.i0 - 1 + m, w), y));
    rows[r] = cubic_interpolate(s[0], s[1], s[2], s[3], n.fx);
  }
  return i32_from_double(cubic_interpolate(rows[0], rows[1], rows[2], rows[3], n.fy));
}

// Mode "F": differences (and the cubic's row terms) in single precision,
// the rest in double; the result is rounded to single precision, not
// clamped.
inline float sample_f32(const std::uint8_t* src, std::size_t w, std::size_t h, double sx, double sy,
                        ResampleFilter filter) {
  const Neighbourhood n = neighbourhood(sx, sy);
  if (filter != ResampleFilter::Bicubic) {
    const std::size_t x0 = clamp_index(n.i0, w);
    const std::size_t x1 = clamp_index(n.i0 + 1, w);
    const std::size_t y0 = clamp_index(n.j0, h);
    const std::size_t y1 = clamp_index(n.j0 + 1, h);
    const float tl = load_f32(src, w, x0, y0);
    const float tr = load_f32(src, w, x1, y0);
    const float bl = load_f32(src, w, x0, y1);
    const float br = load_f32(src, w, x1, y1);
    const double top = std::fma(static_cast<double>(tr - tl), n.fx, static_cast<double>(tl));
    const double bottom = std::fma(static_cast<double>(br - bl), n.fx, static_cast<double>(bl));
    return static_cast<float>(std::fma(bottom - top, n.fy, top));
  }
  double rows[4];
  for (int r = 0; r < 4; ++r) {
    const std::size_t y = clamp_index(n.j0 - 1 + r, h);
    float s[4];
    for (int m = 0; m < 4; ++m) s[m] = load_f32(src, w, clamp_index(n.i0 - 1 + m, w), y);
    const float p2 = s[2] - s[0];
    const float p3 = std::fma(s[0] - s[1], 2.0f, s[2]) - s[3];
    const float p4 = ((s[1] - s[0]) - s[2]) + s[3];
    rows[r] = std::fma(n.fx, std::fma(n.fx, std::fma(n.fx, static_cast<double>(p4), static_cast<double>(p3)),
                                      static_cast<double>(p2)),
                       static_cast<double>(s[1]));
  }
  return static_cast<float>(cubic_interpolate(rows[0], rows[1], rows[2], rows[3], n.fy));
}

}  // namespace mavrel::compute::pool_cpu::detail
