// The bodies of the Rotate and Transform row kernels, compiled by
// warp_rows.cpp for the baseline and by warp_rows_fma.cpp with fused
// multiply-add instructions, each inside its own namespace (MAVREL_WARP_NS)
// so that the two builds never mix. Private to those two files; include it
// once, after the standard headers.
//
// The samplers fix the precision of every intermediate step so that other
// back ends can produce the same bits; the cubic is cubic convolution with
// a = -1, not the a = -0.5 of the resize filters.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"
#include "raster/alpha_rows.hpp"
#include "raster/alpha_table.hpp"
#include "support/checked.hpp"

#ifndef MAVREL_WARP_NS
#error "define MAVREL_WARP_NS before including warp_rows_impl.hpp"
#endif

namespace mavrel::compute::pool_cpu::MAVREL_WARP_NS {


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


// ---------------------------------------------------------------------------
// Vector bilinear pixels

#ifdef MAVREL_WARP_AVX2
// The four taps of one pixel: up left, right of it, below it, below right.
struct Taps {
  const std::uint8_t* p00;
  const std::uint8_t* p10;
  const std::uint8_t* p01;
  const std::uint8_t* p11;
};

// The bilinear blend of four 8-bit pixels in double lanes, from the taps of
// each pixel (`taps_of(0)` … `taps_of(3)`) and the pixels' fractions: the
// scalar formula, lane by lane, clamped and truncated.
//
// Three or four channels go pixel by pixel with the channels in the lanes
// (one load of each tap instead of one per channel); fewer go channel by
// channel with the pixels in the lanes. `last` is the source's last pixel,
// whose three bytes are read without the byte after them; `BeforeLast`
// says that the caller has made sure no tap is that pixel.
template <std::size_t CH, bool BeforeLast = false, class TapsOf>
[[gnu::always_inline]] inline void blend4(const TapsOf& taps_of, __m256d fx, __m256d fy, const std::uint8_t* last,
                                          std::uint8_t* o) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d max = _mm256_set1_pd(255.0);
  if constexpr (CH >= 3) {
    const Taps t[4] = {taps_of(0), taps_of(1), taps_of(2), taps_of(3)};
    // A pixel's lower right tap lies at or after its other taps, so when no
    // pixel's lower right tap is the source's last pixel every tap is
    // followed by at least one more byte and is read as four.
    const bool at_end = CH == 3 && !BeforeLast &&
                        (t[0].p11 == last || t[1].p11 == last || t[2].p11 == last || t[3].p11 == last);
    const auto pixel = [&](const Taps& p, __m256d lx, __m256d ly, auto lanes) [[gnu::always_inline]] {
      const __m256d p00 = lanes(p.p00);
      const __m256d p10 = lanes(p.p10);
      const __m256d p01 = lanes(p.p01);
      const __m256d p11 = lanes(p.p11);
      const __m256d top = _mm256_fmadd_pd(_mm256_sub_pd(p10, p00), lx, p00);
      const __m256d bottom = _mm256_fmadd_pd(_mm256_sub_pd(p11, p01), lx, p01);
      const __m256d value = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), ly, top);
      return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(value, zero), max));
    };
    const auto four = [&](auto lanes) [[gnu::always_inline]] {
      const __m128i q0 = pixel(t[0], _mm256_permute4x64_pd(fx, 0x00), _mm256_permute4x64_pd(fy, 0x00), lanes);
      const __m128i q1 = pixel(t[1], _mm256_permute4x64_pd(fx, 0x55), _mm256_permute4x64_pd(fy, 0x55), lanes);
      const __m128i q2 = pixel(t[2], _mm256_permute4x64_pd(fx, 0xAA), _mm256_permute4x64_pd(fy, 0xAA), lanes);
      const __m128i q3 = pixel(t[3], _mm256_permute4x64_pd(fx, 0xFF), _mm256_permute4x64_pd(fy, 0xFF), lanes);
      // Every value is in [0, 255]: the saturating packs keep them.
      return _mm_packus_epi16(_mm_packus_epi32(q0, q1), _mm_packus_epi32(q2, q3));
    };
    __m128i bytes;
    if (!at_end) [[likely]] {
      bytes = four([&](const std::uint8_t* p) [[gnu::always_inline]] {
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_loadu_si32(p)));
      });
    } else {
      bytes = four([last](const std::uint8_t* p) [[gnu::always_inline]] {
        std::uint32_t v = 0;
        std::memcpy(&v, p, p == last ? 3 : 4);
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(v))));
      });
    }
    if constexpr (CH == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
    } else {
      const __m128i packed =
          _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
      const auto tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
      std::memcpy(o + 8, &tail, 4);
    }
    return;
  }
  const Taps t[4] = {taps_of(0), taps_of(1), taps_of(2), taps_of(3)};
  for (std::size_t c = 0; c < CH; ++c) {
    const auto lanes = [&](const std::uint8_t* Taps::*tap) {
      return _mm256_cvtepi32_pd(_mm_set_epi32((t[3].*tap)[c], (t[2].*tap)[c], (t[1].*tap)[c], (t[0].*tap)[c]));
    };
    const __m256d p00 = lanes(&Taps::p00);
    const __m256d p10 = lanes(&Taps::p10);
    const __m256d p01 = lanes(&Taps::p01);
    const __m256d p11 = lanes(&Taps::p11);
    const __m256d top = _mm256_fmadd_pd(_mm256_sub_pd(p10, p00), fx, p00);
    const __m256d bottom = _mm256_fmadd_pd(_mm256_sub_pd(p11, p01), fx, p01);
    const __m256d value = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), fy, top);
    const __m128i bytes = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(value, zero), max));
    o[c] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 0));
    o[CH + c] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 1));
    o[2 * CH + c] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 2));
    o[3 * CH + c] = static_cast<std::uint8_t>(_mm_extract_epi32(bytes, 3));
  }
}

// Four bilinear pixels x … x + 3 of an 8-bit affine map: the scalar
// sampler's neighbourhood (the pixel up and left of the point, indices
// clamped into the image) and blend, lane by lane. False, with nothing
// written, when a point of the four lies outside.
template <std::size_t CH>
[[gnu::always_inline]] inline bool affine_bilinear4(const WarpRowJob& job, const WarpMap& m, double bv, double ev, std::size_t x,
                             std::uint8_t* o) {
  const __m256d u = _mm256_add_pd(_mm256_set_pd(static_cast<double>(x + 3), static_cast<double>(x + 2),
                                                static_cast<double>(x + 1), static_cast<double>(x)),
                                  _mm256_set1_pd(0.5));
  const __m256d sx = _mm256_add_pd(_mm256_fmadd_pd(_mm256_set1_pd(m.a), u, _mm256_set1_pd(bv)), _mm256_set1_pd(m.c));
  const __m256d sy = _mm256_add_pd(_mm256_fmadd_pd(_mm256_set1_pd(m.d), u, _mm256_set1_pd(ev)), _mm256_set1_pd(m.f));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d inside = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(sx, zero, _CMP_GE_OQ),
                    _mm256_cmp_pd(sx, _mm256_set1_pd(static_cast<double>(job.w)), _CMP_LT_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(sy, zero, _CMP_GE_OQ),
                    _mm256_cmp_pd(sy, _mm256_set1_pd(static_cast<double>(job.h)), _CMP_LT_OQ)));
  if (_mm256_movemask_pd(inside) != 0xF) return false;
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d px = _mm256_sub_pd(sx, half);
  const __m256d py = _mm256_sub_pd(sy, half);
  const __m256d fl_x = _mm256_floor_pd(px);
  const __m256d fl_y = _mm256_floor_pd(py);
  const __m256d fx = _mm256_sub_pd(px, fl_x);
  const __m256d fy = _mm256_sub_pd(py, fl_y);
  const __m128i xi = _mm256_cvttpd_epi32(fl_x);
  const __m128i yi = _mm256_cvttpd_epi32(fl_y);
  const std::int32_t xs[4] = {_mm_extract_epi32(xi, 0), _mm_extract_epi32(xi, 1), _mm_extract_epi32(xi, 2),
                              _mm_extract_epi32(xi, 3)};
  const std::int32_t ys[4] = {_mm_extract_epi32(yi, 0), _mm_extract_epi32(yi, 1), _mm_extract_epi32(yi, 2),
                              _mm_extract_epi32(yi, 3)};
  const auto* src = static_cast<const std::uint8_t*>(job.src);
  const std::size_t stride = job.w * CH;
  const auto taps_of = [&](std::size_t p) [[gnu::always_inline]] {
    const std::size_t x0 = clamp_index(xs[p], job.w) * CH;
    const std::size_t x1 = clamp_index(std::int64_t{xs[p]} + 1, job.w) * CH;
    const std::uint8_t* r0 = src + clamp_index(ys[p], job.h) * stride;
    const std::uint8_t* r1 = src + clamp_index(std::int64_t{ys[p]} + 1, job.h) * stride;
    return Taps{r0 + x0, r0 + x1, r1 + x0, r1 + x1};
  };
  blend4<CH>(taps_of, fx, fy, src + (job.w * job.h - 1) * CH, o);
  return true;
}
#endif

#ifdef MAVREL_WARP_AVX2
// Four bilinear pixels x … x + 3 of an 8-bit turn in double lanes, all of
// them inside (the caller's run of inside pixels): the same operations as
// the scalar body, lane by lane (the fused steps as fused instructions, the
// clamps as min and max with the scalar's operand order), so the bytes are
// the same.
template <std::size_t CH>
[[gnu::always_inline]] inline void turn_bilinear4(const std::uint8_t* src, std::size_t w, std::size_t h, const TurnMap& k,
                                                  double by, double ey, std::size_t x, std::uint8_t* o) {
  // x + i + ½ for i = 0 … 3, each exact as the scalar body's.
  const __m256d xv = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x)), _mm256_setr_pd(0.5, 1.5, 2.5, 3.5));
  const __m256d sx = _mm256_add_pd(_mm256_fmadd_pd(_mm256_set1_pd(k.a), xv, _mm256_set1_pd(by)), _mm256_set1_pd(k.c));
  const __m256d sy = _mm256_add_pd(_mm256_fmadd_pd(_mm256_set1_pd(k.d), xv, _mm256_set1_pd(ey)), _mm256_set1_pd(k.f));
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  __m256d u = _mm256_add_pd(sx, minus_half);
  __m256d v = _mm256_add_pd(sy, minus_half);
  const __m256d zero = _mm256_setzero_pd();
  u = _mm256_min_pd(_mm256_max_pd(u, zero), _mm256_set1_pd(static_cast<double>(w - 1)));
  v = _mm256_min_pd(_mm256_max_pd(v, zero), _mm256_set1_pd(static_cast<double>(h - 1)));
  const __m128i xi = _mm256_cvttpd_epi32(u);
  const __m128i yi = _mm256_cvttpd_epi32(v);
  const __m256d fx = _mm256_sub_pd(u, _mm256_cvtepi32_pd(xi));
  const __m256d fy = _mm256_sub_pd(v, _mm256_cvtepi32_pd(yi));
  const std::size_t stride = w * CH;
  const std::uint8_t* last = src + (w * h - 1) * CH;
  if constexpr (CH >= 3) {
    // The usual group: every pixel has its right and lower neighbours
    // (x0 < w - 1, y0 < h - 1), so its taps are its first byte plus fixed
    // steps, and the first bytes' offsets fit in 32 bits.
    if (w * h * CH <= std::size_t{INT32_MAX}) {
      const __m128i interior =
          _mm_and_si128(_mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(w - 1)), xi),
                        _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(h - 1)), yi));
      const __m128i first = _mm_add_epi32(_mm_mullo_epi32(yi, _mm_set1_epi32(static_cast<int>(stride))),
                                          _mm_mullo_epi32(xi, _mm_set1_epi32(static_cast<int>(CH))));
      // The lower right tap of a pixel whose first byte is at this offset is
      // the last pixel.
      const __m128i ends = _mm_cmpeq_epi32(first, _mm_set1_epi32(static_cast<int>((w * h - 1) * CH - stride - CH)));
      if (_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(ends, interior))) == 0xF) {
        alignas(16) std::int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), first);
        const auto taps_of = [&](std::size_t p) [[gnu::always_inline]] {
          const std::uint8_t* p00 = src + at[p];
          return Taps{p00, p00 + CH, p00 + stride, p00 + stride + CH};
        };
        blend4<CH, true>(taps_of, fx, fy, last, o);
        return;
      }
    }
  }
  const std::int32_t xs[4] = {_mm_extract_epi32(xi, 0), _mm_extract_epi32(xi, 1), _mm_extract_epi32(xi, 2),
                              _mm_extract_epi32(xi, 3)};
  const std::int32_t ys[4] = {_mm_extract_epi32(yi, 0), _mm_extract_epi32(yi, 1), _mm_extract_epi32(yi, 2),
                              _mm_extract_epi32(yi, 3)};
  const auto taps_of = [&](std::size_t p) [[gnu::always_inline]] {
    const auto x0 = static_cast<std::size_t>(xs[p]);
    const auto y0 = static_cast<std::size_t>(ys[p]);
    const std::size_t x1 = std::min(x0 + 1, w - 1);
    const std::size_t y1 = std::min(y0 + 1, h - 1);
    const std::uint8_t* r0 = src + y0 * stride;
    const std::uint8_t* r1 = src + y1 * stride;
    return Taps{r0 + x0 * CH, r0 + x1 * CH, r1 + x0 * CH, r1 + x1 * CH};
  };
  blend4<CH>(taps_of, fx, fy, last, o);
}
#endif

#ifdef MAVREL_WARP_AVX512
// Eight bilinear pixels x … x + 7 of an 8-bit turn of three or four
// channels, all of them inside: the scalar body's operations in eight double
// lanes, one channel at a time. False, with nothing written, unless every
// pixel has its right and lower neighbours (x0 < w - 1, y0 < h - 1) and the
// eight bytes from its lower left tap lie inside the source; `total` is the
// source's byte count, at most INT32_MAX.
//
// Each pixel's upper taps are the eight bytes from its first byte and its
// lower taps the eight bytes one row further, one 64-bit lane per pixel. A masked byte permute puts one tap's channel into the low byte
// of each lane under the upper bytes of 2^52, which reads as the double
// 2^52 + sample; subtracting two of them gives the exact difference the
// scalar body forms, subtracting 2^52 the exact sample.
template <std::size_t CH>
[[gnu::always_inline]] inline bool turn_bilinear8(const std::uint8_t* src, std::size_t w, std::size_t h,
                                                  const TurnMap& k, double by, double ey, std::size_t x,
                                                  std::int32_t total, std::uint8_t* o) {
  static_assert(CH == 3 || CH == 4);
  const __m512d xv = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(x)),
                                   _mm512_setr_pd(0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5));
  const __m512d sx = _mm512_add_pd(_mm512_fmadd_pd(_mm512_set1_pd(k.a), xv, _mm512_set1_pd(by)), _mm512_set1_pd(k.c));
  const __m512d sy = _mm512_add_pd(_mm512_fmadd_pd(_mm512_set1_pd(k.d), xv, _mm512_set1_pd(ey)), _mm512_set1_pd(k.f));
  const __m512d minus_half = _mm512_set1_pd(-0.5);
  const __m512d zero = _mm512_setzero_pd();
  // The scalar body's clamps, max(0, u) then min(w - 1, ·), with its
  // operand order for signed zeros.
  const __m512d u = _mm512_min_pd(_mm512_max_pd(_mm512_add_pd(sx, minus_half), zero),
                                  _mm512_set1_pd(static_cast<double>(w - 1)));
  const __m512d v = _mm512_min_pd(_mm512_max_pd(_mm512_add_pd(sy, minus_half), zero),
                                  _mm512_set1_pd(static_cast<double>(h - 1)));
  const __m256i xi = _mm512_cvttpd_epi32(u);
  const __m256i yi = _mm512_cvttpd_epi32(v);
  const auto stride = static_cast<std::int32_t>(w * CH);
  const __m256i first = _mm256_add_epi32(_mm256_mullo_epi32(yi, _mm256_set1_epi32(stride)),
                                         _mm256_mullo_epi32(xi, _mm256_set1_epi32(static_cast<int>(CH))));
  const __mmask8 usable = _mm256_cmpgt_epi32_mask(_mm256_set1_epi32(static_cast<int>(w - 1)), xi) &
                          _mm256_cmpgt_epi32_mask(_mm256_set1_epi32(static_cast<int>(h - 1)), yi) &
                          _mm256_cmpgt_epi32_mask(_mm256_set1_epi32(total - stride - 7), first);
  if (usable != 0xFF) return false;
  const __m512d fx = _mm512_sub_pd(u, _mm512_cvtepi32_pd(xi));
  const __m512d fy = _mm512_sub_pd(v, _mm512_cvtepi32_pd(yi));
  alignas(32) std::int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), first);
  // The eight bytes from `base + at[p]` in lane p (loads and inserts: a
  // gather is slower on some processors).
  const auto lanes = [&](const std::uint8_t* base) [[gnu::always_inline]] {
    const auto two = [&](int p) [[gnu::always_inline]] {
      std::int64_t hi;
      std::memcpy(&hi, base + at[p + 1], 8);
      return _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + at[p])), hi, 1);
    };
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(two(0)), two(2), 1);
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(two(4)), two(6), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
  };
  const __m512i upper = lanes(src);
  const __m512i lower = lanes(src + stride);
  const __m512i big = _mm512_set1_epi64(0x4330000000000000);  // the double 2^52
  constexpr __mmask64 LOW_BYTES = 0x0101010101010101ull;
  // Byte 8p of an index plus n: byte n of lane p.
  const __m512i lane_starts = _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0);
  const auto sample = [&](__m512i taps, __m512i index) [[gnu::always_inline]] {
    return _mm512_castsi512_pd(_mm512_mask_permutexvar_epi8(big, LOW_BYTES, index, taps));
  };
  const __m512d offset = _mm512_castsi512_pd(big);
  __m256i channel[4];
  for (std::size_t c = 0; c < CH; ++c) {
    const __m512i left = _mm512_add_epi8(lane_starts, _mm512_set1_epi8(static_cast<char>(c)));
    const __m512i right = _mm512_add_epi8(lane_starts, _mm512_set1_epi8(static_cast<char>(CH + c)));
    const __m512d p00 = sample(upper, left);
    const __m512d p10 = sample(upper, right);
    const __m512d p01 = sample(lower, left);
    const __m512d p11 = sample(lower, right);
    const __m512d top = _mm512_fmadd_pd(_mm512_sub_pd(p10, p00), fx, _mm512_sub_pd(p00, offset));
    const __m512d bottom = _mm512_fmadd_pd(_mm512_sub_pd(p11, p01), fx, _mm512_sub_pd(p01, offset));
    // A blend of samples in [0, 255] stays in [0, 255] (each rounding keeps
    // it between its end points): the scalar clamps change nothing.
    channel[c] = _mm512_cvttpd_epi32(_mm512_fmadd_pd(_mm512_sub_pd(bottom, top), fy, top));
  }
  // The channels' bytes side by side (eight of each), then interleaved.
  const __m128i c01 = _mm512_cvtepi32_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(channel[0]), channel[1], 1));
  const __m128i c23 = CH == 4
                          ? _mm512_cvtepi32_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(channel[2]), channel[3], 1))
                          : _mm256_cvtepi32_epi8(channel[2]);
  const __m256i planar = _mm256_inserti128_si256(_mm256_castsi128_si256(c01), c23, 1);
  alignas(32) static constexpr std::uint8_t INTERLEAVE[32] = {
      // byte CH·p + c of the output is byte 8c + p of `planar`
      0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27, 4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31};
  alignas(32) static constexpr std::uint8_t INTERLEAVE3[32] = {
      0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0};
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(CH == 4 ? INTERLEAVE : INTERLEAVE3));
  const __m256i bytes = _mm256_permutexvar_epi8(order, planar);
  if constexpr (CH == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
  } else {
    _mm256_mask_storeu_epi8(o, 0x00FFFFFFu, bytes);
  }
  return true;
}
#endif

// ---------------------------------------------------------------------------
// Transform rows

struct RowTerms {
  double bv = 0, ev = 0, hv = 0, v = 0;
};

template <MapKind K>
inline RowTerms row_terms(const WarpMap& m, double v) {
  RowTerms r;
  r.v = v;
  if constexpr (K == MapKind::Affine || K == MapKind::Perspective) {
    r.bv = m.b * v;
    r.ev = m.e * v;
  }
  if constexpr (K == MapKind::Perspective) r.hv = m.h * v;
  return r;
}

template <MapKind K>
inline void map_point(const WarpMap& m, const RowTerms& r, double u, double& sx, double& sy) {
  if constexpr (K == MapKind::Affine) {
    sx = std::fma(m.a, u, r.bv) + m.c;
    sy = std::fma(m.d, u, r.ev) + m.f;
  } else if constexpr (K == MapKind::Perspective) {
    // A zero or non-finite denominator gives a non-finite point, which the
    // inside test refuses.
    const double q = std::fma(m.g, u, r.hv) + 1.0;
    sx = (std::fma(m.a, u, r.bv) + m.c) / q;
    sy = (std::fma(m.d, u, r.ev) + m.f) / q;
  } else if constexpr (K == MapKind::QuadPlain) {
    const QuadCoefficients& q = m.q;
    sx = ((q.ax3 * u) * r.v) + ((q.ax2 * r.v) + ((q.ax1 * u) + q.ax0));
    sy = ((q.ay3 * u) * r.v) + ((q.ay2 * r.v) + ((q.ay1 * u) + q.ay0));
  } else {
    const QuadCoefficients& q = m.q;
    sx = std::fma(q.ax3 * u, r.v, std::fma(q.ax2, r.v, std::fma(q.ax1, u, q.ax0)));
    sy = std::fma(q.ay3 * u, r.v, std::fma(q.ay2, r.v, std::fma(q.ay1, u, q.ay0)));
  }
}

// f(x, sx, sy) for x in [x_begin, x_end) of the row at v, u = (x - origin) + ½.
template <MapKind K, class F>
inline void walk_row(const WarpMap& m, double v, std::size_t x_begin, std::size_t x_end, std::size_t origin, F& f) {
  const RowTerms r = row_terms<K>(m, v);
  for (std::size_t x = x_begin; x < x_end; ++x) {
    const double u = static_cast<double>(x - origin) + 0.5;
    double sx;
    double sy;
    map_point<K>(m, r, u, sx, sy);
    f(x, sx, sy);
  }
}

template <class F>
inline void walk_map(const WarpMap& m, double v, std::size_t x_begin, std::size_t x_end, std::size_t origin, F& f) {
  switch (m.kind) {
    case MapKind::Affine: return walk_row<MapKind::Affine>(m, v, x_begin, x_end, origin, f);
    case MapKind::Perspective: return walk_row<MapKind::Perspective>(m, v, x_begin, x_end, origin, f);
    case MapKind::QuadPlain: return walk_row<MapKind::QuadPlain>(m, v, x_begin, x_end, origin, f);
    case MapKind::QuadFused: return walk_row<MapKind::QuadFused>(m, v, x_begin, x_end, origin, f);
  }
}

// A whole row, or the mesh elements covering it in order.
template <class F>
inline void walk_job(const WarpRowJob& job, std::size_t y, F& f) {
  if (job.elements == nullptr) {
    walk_map(job.map, static_cast<double>(y) + 0.5, 0, job.width, 0, f);
    return;
  }
  for (std::size_t i = 0; i < job.element_count; ++i) {
    const MeshElement& e = job.elements[i];
    if (y < e.y0 || y >= e.y1) continue;
    walk_row<MapKind::QuadFused>(e.map, static_cast<double>(y - e.y0) + 0.5, e.x0, e.x1, e.x0, f);
  }
}

// `count` sampled pixels of a premultiplied source made straight in place
// (`table` is unpremultiply_table(), null when the job is not straight);
// only 8-bit pixels of two or four channels carry an alpha.
template <class S, std::size_t CH>
inline void straighten(const std::uint8_t* table, S* o, std::size_t count = 1) {
  if constexpr (std::is_same_v<S, std::uint8_t> && (CH == 2 || CH == 4)) {
    if (table == nullptr) return;
    for (std::size_t i = 0; i < count; ++i, o += CH) {
      const std::uint8_t* row = table + std::size_t{o[CH - 1]} * 256;
      for (std::size_t c = 0; c + 1 < CH; ++c) o[c] = row[o[c]];
    }
  }
}

// A run of `count` sampled pixels made straight in place at once: the
// table's rule, through the shared run kernel.
template <class S, std::size_t CH>
inline void straighten_run(const std::uint8_t* table, S* o, std::size_t count) {
  if constexpr (std::is_same_v<S, std::uint8_t> && (CH == 2 || CH == 4)) {
    if (table != nullptr && count != 0) raster::unpremultiply_pixels(o, count, CH, o);
  }
}

inline const std::uint8_t* straight_table(bool straight) { return straight ? raster::unpremultiply_table() : nullptr; }

inline bool inside(const WarpRowJob& job, double sx, double sy) {
  return sx >= 0.0 && sx < static_cast<double>(job.w) && sy >= 0.0 && sy < static_cast<double>(job.h);
}

template <class S, std::size_t CH>
struct PixelWriter {
  const WarpRowJob& job;
  const S* src;
  S* row;
  S fill[4];
  const std::uint8_t* straight = nullptr;

  void operator()(std::size_t x, double sx, double sy) {
    S* o = row + x * CH;
    if (!inside(job, sx, sy)) {
      if (job.outside == Outside::Fill) {
        for (std::size_t c = 0; c < CH; ++c) o[c] = fill[c];
      } else if (job.outside == Outside::Zero) {
        for (std::size_t c = 0; c < CH; ++c) o[c] = 0;
      }
      return;
    }
    if (job.nearest) {
      const auto i = static_cast<std::size_t>(sx);  // sx >= 0: truncation is the floor
      const auto j = static_cast<std::size_t>(sy);
      const S* p = src + (j * job.w + i) * CH;
      for (std::size_t c = 0; c < CH; ++c) o[c] = p[c];
      return;
    }
    sample_channels<S>(src, job.w, job.h, CH, sx, sy, job.filter, o);
    straighten<S, CH>(straight, o);
  }
};

// A row of an affine map with b = d = 0 from its column table: the source
// row (or rows) once, then a copy or a blend per pixel. The point of every
// pixel of the row has the same sy (d·u is a zero), so the row's inside
// test and neighbourhood are those of its first pixel.
template <class S, std::size_t CH>
void scaled_row(const WarpRowJob& job, std::size_t y, S* out, const S (&fill)[4], const std::uint8_t* straight) {
  constexpr double MAX = static_cast<double>(static_cast<S>(~S{0}));
  const WarpMap& m = job.map;
  const double sy = std::fma(m.d, 0.5, m.e * (static_cast<double>(y) + 0.5)) + m.f;
  const auto put_fill = [&](S* o) {
    for (std::size_t c = 0; c < CH; ++c) o[c] = fill[c];
  };
  if (!(sy >= 0.0 && sy < static_cast<double>(job.h))) {
    for (std::size_t x = 0; x < job.width; ++x) put_fill(out + x * CH);
    return;
  }
  const auto* src = static_cast<const S*>(job.src);
  const std::size_t stride = job.w * CH;
  // Every column outside the source takes the fill, the others `pixel`.
  const auto each_column = [&](auto pixel) {
    for (std::size_t x = 0; x < job.width; ++x) {
      const ScaledColumn& col = job.columns[x];
      S* o = out + x * CH;
      if (col.x0 < 0) {
        put_fill(o);
      } else {
        pixel(col, o);
      }
    }
  };
  if (job.nearest) {
    const S* row = src + static_cast<std::size_t>(sy) * stride;
    each_column([&](const ScaledColumn& col, S* o) {
      const S* p = row + static_cast<std::size_t>(col.x0) * CH;
      for (std::size_t c = 0; c < CH; ++c) o[c] = p[c];
    });
    return;
  }
  // The blended pixels are made straight afterwards, a run of inside
  // columns at a time (the fill stays as it is).
  const auto straighten_columns = [&](const std::uint8_t* table) {
    if (table == nullptr) return;
    for (std::size_t x = 0; x < job.width;) {
      if (job.columns[x].x0 < 0) {
        ++x;
        continue;
      }
      const std::size_t first = x;
      while (x < job.width && job.columns[x].x0 >= 0) ++x;
      straighten_run<S, CH>(table, out + first * CH, x - first);
    }
  };
  const Neighbourhood n = neighbourhood(0.5, sy);  // only the rows are used
  const S* r0 = src + clamp_index(n.j0, job.h) * stride;
  const S* r1 = src + clamp_index(n.j0 + 1, job.h) * stride;
  const double fy = n.fy;
#ifdef MAVREL_WARP_AVX2
  if constexpr (std::is_same_v<S, std::uint8_t>) {
    // Four columns at a time through the vector blend where all four are
    // inside, the others one by one with the scalar blend.
    const std::uint8_t* last = src + (job.w * job.h - 1) * CH;
    const __m256d fy4 = _mm256_set1_pd(fy);
    for (std::size_t x = 0; x < job.width;) {
      const ScaledColumn* c = job.columns + x;
      if (x + 4 <= job.width && c[0].x0 >= 0 && c[1].x0 >= 0 && c[2].x0 >= 0 && c[3].x0 >= 0) {
        const auto taps_of = [&](std::size_t p) [[gnu::always_inline]] {
          const std::size_t x0 = static_cast<std::size_t>(c[p].x0) * CH;
          const std::size_t x1 = static_cast<std::size_t>(c[p].x1) * CH;
          return Taps{r0 + x0, r0 + x1, r1 + x0, r1 + x1};
        };
        blend4<CH>(taps_of, _mm256_set_pd(c[3].fx, c[2].fx, c[1].fx, c[0].fx), fy4, last, out + x * CH);
        x += 4;
        continue;
      }
      const ScaledColumn& col = *c;
      S* o = out + x * CH;
      ++x;
      if (col.x0 < 0) {
        put_fill(o);
        continue;
      }
      const std::size_t x0 = static_cast<std::size_t>(col.x0) * CH;
      const std::size_t x1 = static_cast<std::size_t>(col.x1) * CH;
      for (std::size_t k = 0; k < CH; ++k) {
        const double tl = r0[x0 + k];
        const double tr = r0[x1 + k];
        const double bl = r1[x0 + k];
        const double br = r1[x1 + k];
        const double top = std::fma(tr - tl, col.fx, tl);
        const double bottom = std::fma(br - bl, col.fx, bl);
        o[k] = clamp_truncate<S>(std::fma(bottom - top, fy, top), MAX);
      }
    }
    straighten_columns(straight);
    return;
  }
#endif
  each_column([&](const ScaledColumn& col, S* o) {
    const std::size_t x0 = static_cast<std::size_t>(col.x0) * CH;
    const std::size_t x1 = static_cast<std::size_t>(col.x1) * CH;
    for (std::size_t c = 0; c < CH; ++c) {
      const double tl = r0[x0 + c];
      const double tr = r0[x1 + c];
      const double bl = r1[x0 + c];
      const double br = r1[x1 + c];
      const double top = std::fma(tr - tl, col.fx, tl);
      const double bottom = std::fma(br - bl, col.fx, bl);
      o[c] = clamp_truncate<S>(std::fma(bottom - top, fy, top), MAX);
    }
  });
  straighten_columns(straight);
}

template <class S, std::size_t CH>
void map_row(const WarpRowJob& job, std::size_t y, S* out) {
  PixelWriter<S, CH> put{job, static_cast<const S*>(job.src), out, {}, straight_table(job.straight)};
  for (std::size_t c = 0; c < 4; ++c) put.fill[c] = static_cast<S>(job.fill[c]);
  if (job.columns != nullptr) return scaled_row<S, CH>(job, y, out, put.fill, put.straight);
#ifdef MAVREL_WARP_AVX2
  if constexpr (std::is_same_v<S, std::uint8_t>) {
    if (job.elements == nullptr && job.map.kind == MapKind::Affine && !job.nearest &&
        job.filter == ResampleFilter::Bilinear) {
      const RowTerms r = row_terms<MapKind::Affine>(job.map, static_cast<double>(y) + 0.5);
      for (std::size_t x = 0; x < job.width;) {
        if (x + 4 <= job.width && affine_bilinear4<CH>(job, job.map, r.bv, r.ev, x, out + x * CH)) {
          straighten<std::uint8_t, CH>(put.straight, out + x * CH, 4);
          x += 4;
          continue;
        }
        double sx;
        double sy;
        map_point<MapKind::Affine>(job.map, r, static_cast<double>(x) + 0.5, sx, sy);
        put(x, sx, sy);
        ++x;
      }
      return;
    }
  }
#endif
  walk_job(job, y, put);
}

inline void map_u8(const WarpRowJob& job, std::size_t y, std::uint8_t* out) {
  detail::with_pixel_size(job.ch, [&]<std::size_t CH>() { map_row<std::uint8_t, CH>(job, y, out); });
}
inline void map_u16(const WarpRowJob& job, std::size_t y, std::uint16_t* out) { map_row<std::uint16_t, 1>(job, y, out); }

template <bool Float>
struct ScalarWriter {
  const WarpRowJob& job;
  std::uint8_t* row;

  void operator()(std::size_t x, double sx, double sy) {
    std::uint8_t* o = row + x * 4;
    if (!inside(job, sx, sy)) {
      if (job.outside == Outside::Zero) std::memset(o, 0, 4);  // integer 0, float +0.0
      return;
    }
    const auto* src = static_cast<const std::uint8_t*>(job.src);
    if constexpr (Float) {
      const float v = sample_f32(src, job.w, job.h, sx, sy, job.filter);
      std::memcpy(o, &v, 4);
    } else {
      const std::int32_t v = sample_i32(src, job.w, job.h, sx, sy, job.filter);
      std::memcpy(o, &v, 4);
    }
  }
};

inline void map_scalar(const WarpRowJob& job, std::size_t y, std::uint8_t* out) {
  if (job.scalar_float) {
    ScalarWriter<true> put{job, out};
    walk_job(job, y, put);
  } else {
    ScalarWriter<false> put{job, out};
    walk_job(job, y, put);
  }
}

// ---------------------------------------------------------------------------
// Rotate rows


// The first x of [lo, hi) where `holds` is true, or hi, for a test that is
// false and then true along the row.
template <class Test>
std::size_t first_where(std::size_t lo, std::size_t hi, const Test& holds) {
  if (lo >= hi || holds(lo)) return lo;
  if (!holds(hi - 1)) return hi;
  std::size_t l = lo + 1;
  std::size_t r = hi - 1;  // holds(l - 1) is false, holds(r) true
  while (l < r) {
    const std::size_t mid = l + (r - l) / 2;
    if (holds(mid)) {
      r = mid;
    } else {
      l = mid + 1;
    }
  }
  return l;
}

// Narrows [lo, hi) to the pixels whose offset position at(x) lies in
// [-½, end): at(x) rises along the row when `rising`, else it falls.
template <class At>
void narrow_to_inside(std::size_t& lo, std::size_t& hi, bool rising, double end, const At& at) {
  const auto after_start = [&](std::size_t x) { return at(x) >= -0.5; };
  const auto before_end = [&](std::size_t x) { return at(x) < end; };
  if (rising) {
    lo = first_where(lo, hi, after_start);
    hi = first_where(lo, hi, [&](std::size_t x) { return !before_end(x); });
  } else {
    lo = first_where(lo, hi, before_end);
    hi = first_where(lo, hi, [&](std::size_t x) { return !after_start(x); });
  }
}

// The point is inside when its offset position u = sx - ½ lies in
// [-½, w - ½) (and v likewise); bilinear clamps u and v into the image
// first, bicubic clamps only the neighbour indices.
//
// With finite coefficients u and v are monotone along the row: each comes
// from x + ½ through a fused product-sum and two sums with operands fixed
// for the row, each rounded to nearest, and rounding keeps order. Each bound
// of the test then holds on one side of a point of the row, so the pixels
// inside form one run, found by bisection with the pixels' own test; the
// pixels before and after it take the fill without a test of their own.
template <class S, std::size_t CH>
void turn_row(const TurnRowJob& job, std::size_t y, S* out) {
  constexpr double MAX = static_cast<double>(static_cast<S>(~S{0}));
  const auto* src = static_cast<const S*>(job.src);
  const std::size_t w = job.w;
  const std::size_t h = job.h;
  S fill[4];
  for (std::size_t c = 0; c < 4; ++c) fill[c] = static_cast<S>(job.fill[c]);
  const TurnMap& k = job.k;
  const double yv = static_cast<double>(y) + 0.5;
  const double by = k.b * yv;
  const double ey = k.e * yv;
  const double u_end = static_cast<double>(w) - 0.5;
  const double v_end = static_cast<double>(h) - 0.5;
  const double last_x = static_cast<double>(w - 1);
  const double last_y = static_cast<double>(h - 1);
  const std::size_t stride = w * CH;
  const bool bicubic = job.filter == ResampleFilter::Bicubic;
  const std::uint8_t* straight = straight_table(job.straight);
  const auto sx_at = [&](std::size_t x) { return std::fma(k.a, static_cast<double>(x) + 0.5, by) + k.c; };
  const auto sy_at = [&](std::size_t x) { return std::fma(k.d, static_cast<double>(x) + 0.5, ey) + k.f; };
  const auto u_at = [&](std::size_t x) { return sx_at(x) + (-0.5); };
  const auto v_at = [&](std::size_t x) { return sy_at(x) + (-0.5); };
  // The fill pixel repeated over 48 bytes, a whole number of pixels of
  // every size, stored a block at a time.
  constexpr std::size_t PIXEL = CH * sizeof(S);
  std::uint8_t pattern[48];
  for (std::size_t i = 0; i < sizeof pattern; i += PIXEL) std::memcpy(pattern + i, fill, PIXEL);
  const auto put_fill = [&](std::size_t from, std::size_t to) {
    auto* o = reinterpret_cast<std::uint8_t*>(out + from * CH);
    std::size_t bytes = (to - from) * PIXEL;
    for (; bytes >= sizeof pattern; bytes -= sizeof pattern, o += sizeof pattern) {
      std::memcpy(o, pattern, sizeof pattern);
    }
    std::memcpy(o, pattern, bytes);
  };
  // Pixel x, whose point is inside, made straight here unless it belongs to
  // the run that is made straight as a whole (`in_run`).
  const auto pixel = [&](std::size_t x, bool in_run) {
    const double sx = sx_at(x);
    const double sy = sy_at(x);
    S* o = out + x * CH;
    const std::uint8_t* own = in_run ? nullptr : straight;
    if (bicubic) {
      sample_channels<S>(src, w, h, CH, sx, sy, ResampleFilter::Bicubic, o);
      straighten<S, CH>(own, o);
      return;
    }
    const double u = std::min(last_x, std::max(0.0, sx + (-0.5)));
    const double v = std::min(last_y, std::max(0.0, sy + (-0.5)));
    const auto x0 = static_cast<std::size_t>(u);  // u >= 0: truncation is the floor
    const auto y0 = static_cast<std::size_t>(v);
    const std::size_t x1 = std::min(x0 + 1, w - 1);
    const std::size_t y1 = std::min(y0 + 1, h - 1);
    const double fx = u - static_cast<double>(x0);
    const double fy = v - static_cast<double>(y0);
    const S* r0 = src + y0 * stride;
    const S* r1 = src + y1 * stride;
    for (std::size_t c = 0; c < CH; ++c) {
      const double p00 = r0[x0 * CH + c];
      const double p10 = r0[x1 * CH + c];
      const double p01 = r1[x0 * CH + c];
      const double p11 = r1[x1 * CH + c];
      const double top = std::fma(p10 - p00, fx, p00);
      const double bottom = std::fma(p11 - p01, fx, p01);
      o[c] = clamp_truncate<S>(std::fma(bottom - top, fy, top), MAX);
    }
    straighten<S, CH>(own, o);
  };
  const bool finite = std::isfinite(k.a) && std::isfinite(by) && std::isfinite(k.c) && std::isfinite(k.d) &&
                      std::isfinite(ey) && std::isfinite(k.f);
  if (!finite) {
    for (std::size_t x = job.x_begin; x < job.width; ++x) {
      const double u = u_at(x);
      const double v = v_at(x);
      if (u >= -0.5 && u < u_end && v >= -0.5 && v < v_end) {
        pixel(x, false);
      } else {
        put_fill(x, x + 1);
      }
    }
    return;
  }
  std::size_t lo = job.x_begin;
  std::size_t hi = job.width;
  narrow_to_inside(lo, hi, k.a >= 0.0, u_end, u_at);
  narrow_to_inside(lo, hi, k.d >= 0.0, v_end, v_at);
  put_fill(job.x_begin, lo);
  std::size_t x = lo;
#ifdef MAVREL_WARP_AVX2
  if constexpr (std::is_same_v<S, std::uint8_t>) {
    if (!bicubic) {
#ifdef MAVREL_WARP_AVX512
      if constexpr (CH >= 3) {
        if (w * h * CH <= std::size_t{INT32_MAX}) {
          const auto total = static_cast<std::int32_t>(w * h * CH);
          while (x + 8 <= hi) {
            if (turn_bilinear8<CH>(src, w, h, k, by, ey, x, total, out + x * CH)) {
              x += 8;
            } else {
              turn_bilinear4<CH>(src, w, h, k, by, ey, x, out + x * CH);
              x += 4;
            }
          }
        }
      }
#endif
      for (; x + 4 <= hi; x += 4) turn_bilinear4<CH>(src, w, h, k, by, ey, x, out + x * CH);
    }
  }
#endif
  for (; x < hi; ++x) pixel(x, true);
  straighten_run<S, CH>(straight, out + lo * CH, hi - lo);
  put_fill(hi, job.width);
}

inline void turn_u8(const TurnRowJob& job, std::size_t y, std::uint8_t* out) {
  detail::with_pixel_size(job.ch, [&]<std::size_t CH>() { turn_row<std::uint8_t, CH>(job, y, out); });
}
inline void turn_u16(const TurnRowJob& job, std::size_t y, std::uint16_t* out) { turn_row<std::uint16_t, 1>(job, y, out); }

// Modes "F" and "I": inside when 0 <= sx < w and 0 <= sy < h.
inline void turn_scalar(const TurnRowJob& job, std::size_t y, std::uint8_t* out) {
  const auto* src = static_cast<const std::uint8_t*>(job.src);
  const TurnMap& k = job.k;
  const double yv = static_cast<double>(y) + 0.5;
  const double by = k.b * yv;
  const double ey = k.e * yv;
  const double sw = static_cast<double>(job.w);
  const double sh = static_cast<double>(job.h);
  for (std::size_t x = job.x_begin; x < job.width; ++x) {
    const double xv = static_cast<double>(x) + 0.5;
    const double sx = std::fma(k.a, xv, by) + k.c;
    const double sy = std::fma(k.d, xv, ey) + k.f;
    std::uint8_t* o = out + x * 4;
    if (!(job.w != 0 && job.h != 0 && sx >= 0.0 && sx < sw && sy >= 0.0 && sy < sh)) {
      std::memcpy(o, &job.fill_value, 4);
      continue;
    }
    if (job.scalar_float) {
      const float v = sample_f32(src, job.w, job.h, sx, sy, job.filter);
      std::memcpy(o, &v, 4);
    } else {
      const std::int32_t v = sample_i32(src, job.w, job.h, sx, sy, job.filter);
      std::memcpy(o, &v, 4);
    }
  }
}

// Exactly the per-pixel affine point of the first row, whose column part is
// the same on every row when b is a zero.
inline void scaled_columns_impl(const WarpRowJob& job, ScaledColumn* out) {
  const WarpMap& m = job.map;
  const double bv = m.b * 0.5;
  for (std::size_t x = 0; x < job.width; ++x) {
    const double sx = std::fma(m.a, static_cast<double>(x) + 0.5, bv) + m.c;
    ScaledColumn col;
    if (sx >= 0.0 && sx < static_cast<double>(job.w)) {
      if (job.nearest) {
        col.x0 = static_cast<std::int32_t>(sx);
      } else {
        const Neighbourhood n = neighbourhood(sx, 0.5);
        col.x0 = static_cast<std::int32_t>(clamp_index(n.i0, job.w));
        col.x1 = static_cast<std::int32_t>(clamp_index(n.i0 + 1, job.w));
        col.fx = n.fx;
      }
    }
    out[x] = col;
  }
}

inline constexpr WarpRowKernels KERNELS = {map_u8, map_u16, map_scalar, turn_u8, turn_u16, turn_scalar};

}  // namespace mavrel::compute::pool_cpu::MAVREL_WARP_NS
