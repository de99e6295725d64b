// The vector forms of the VP8 loop filter kernels: 8 or 16 pixel positions
// of one edge at a time in 128-bit vectors (SSE2, the baseline of every
// 64-bit x86 processor). Across a horizontal edge the eight rows p3..q3 are
// loaded as they lie; across a vertical edge the eight columns are
// transposed into lanes and back. The arithmetic is that of the scalar
// kernels: signed bytes with saturation where those clamp, 16-bit lanes for
// the weighted taps.
#include "codecs/webp/native/loop_filter.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp {

#if MAVREL_X86_64

namespace {

struct Edge {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i load(const std::uint8_t* p, int count) {
  return count == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                     : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

inline void store(std::uint8_t* p, __m128i v, int count) {
  if (count == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// Rows across a horizontal edge.
Edge load_rows(const std::uint8_t* q0, std::ptrdiff_t step, int count) {
  return {load(q0 - 4 * step, count),
          load(q0 - 3 * step, count),
          load(q0 - 2 * step, count),
          load(q0 - step, count),
          load(q0, count),
          load(q0 + step, count),
          load(q0 + 2 * step, count),
          load(q0 + 3 * step, count)};
}

void store_rows(std::uint8_t* q0, std::ptrdiff_t step, int count, const Edge& e) {
  store(q0 - 3 * step, e.p2, count);
  store(q0 - 2 * step, e.p1, count);
  store(q0 - step, e.p0, count);
  store(q0, e.q0, count);
  store(q0 + step, e.q1, count);
  store(q0 + 2 * step, e.q2, count);
}

// The 8 bytes p3..q3 of each of `count` rows (stride `advance`) as 8 lanes
// vectors, one per column.
Edge load_columns(const std::uint8_t* q0, std::ptrdiff_t advance, int count) {
  __m128i r[16];
  for (int i = 0; i < 16; ++i)
    r[i] = i < count ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q0 - 4 + i * advance)) : _mm_setzero_si128();
  __m128i s[8], t[8];
  for (int i = 0; i < 8; ++i) s[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm_unpacklo_epi16(s[2 * i], s[2 * i + 1]);      // columns 0-3 of 4 rows
    t[2 * i + 1] = _mm_unpackhi_epi16(s[2 * i], s[2 * i + 1]);  // columns 4-7
  }
  // Columns (2k, 2k + 1) of rows 0-7 and of rows 8-15.
  const __m128i u0 = _mm_unpacklo_epi32(t[0], t[2]), u1 = _mm_unpackhi_epi32(t[0], t[2]);
  const __m128i u2 = _mm_unpacklo_epi32(t[1], t[3]), u3 = _mm_unpackhi_epi32(t[1], t[3]);
  const __m128i v0 = _mm_unpacklo_epi32(t[4], t[6]), v1 = _mm_unpackhi_epi32(t[4], t[6]);
  const __m128i v2 = _mm_unpacklo_epi32(t[5], t[7]), v3 = _mm_unpackhi_epi32(t[5], t[7]);
  return {_mm_unpacklo_epi64(u0, v0), _mm_unpackhi_epi64(u0, v0), _mm_unpacklo_epi64(u1, v1),
          _mm_unpackhi_epi64(u1, v1), _mm_unpacklo_epi64(u2, v2), _mm_unpackhi_epi64(u2, v2),
          _mm_unpacklo_epi64(u3, v3), _mm_unpackhi_epi64(u3, v3)};
}

void store_columns(std::uint8_t* q0, std::ptrdiff_t advance, int count, const Edge& e) {
  const __m128i c[8] = {e.p3, e.p2, e.p1, e.p0, e.q0, e.q1, e.q2, e.q3};
  __m128i lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    lo[i] = _mm_unpacklo_epi8(c[2 * i], c[2 * i + 1]);  // rows 0-7, columns 2i and 2i + 1
    hi[i] = _mm_unpackhi_epi8(c[2 * i], c[2 * i + 1]);  // rows 8-15
  }
  for (int half = 0; half < 2; ++half) {
    const __m128i* x = half == 0 ? lo : hi;
    const __m128i f0 = _mm_unpacklo_epi16(x[0], x[1]), f1 = _mm_unpackhi_epi16(x[0], x[1]);  // columns 0-3
    const __m128i g0 = _mm_unpacklo_epi16(x[2], x[3]), g1 = _mm_unpackhi_epi16(x[2], x[3]);  // columns 4-7
    const __m128i rows[4] = {_mm_unpacklo_epi32(f0, g0), _mm_unpackhi_epi32(f0, g0), _mm_unpacklo_epi32(f1, g1),
                             _mm_unpackhi_epi32(f1, g1)};
    for (int k = 0; k < 4; ++k) {
      const int r = 8 * half + 2 * k;
      if (r < count) _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 - 4 + r * advance), rows[k]);
      if (r + 1 < count)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 - 4 + (r + 1) * advance), _mm_srli_si128(rows[k], 8));
    }
  }
}

inline __m128i abs_diff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// 0xFF where a <= b (unsigned bytes).
inline __m128i at_most(__m128i a, __m128i b) { return _mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()); }

// 2 |p0 - q0| + (|p1 - q1| >> 1) <= limit (the limits are below 255, so
// saturating sums compare correctly).
inline __m128i edge_test(const Edge& e, std::uint8_t limit) {
  const __m128i a0 = abs_diff(e.p0, e.q0);
  const __m128i a1 = _mm_and_si128(_mm_srli_epi16(abs_diff(e.p1, e.q1), 1), _mm_set1_epi8(0x7F));
  return at_most(_mm_adds_epu8(_mm_adds_epu8(a0, a0), a1), _mm_set1_epi8(static_cast<char>(limit)));
}

inline __m128i normal_test(const Edge& e, const Vp8EdgeFilter& f) {
  __m128i m = _mm_max_epu8(abs_diff(e.p3, e.p2), abs_diff(e.p2, e.p1));
  m = _mm_max_epu8(m, abs_diff(e.p1, e.p0));
  m = _mm_max_epu8(m, abs_diff(e.q1, e.q0));
  m = _mm_max_epu8(m, abs_diff(e.q2, e.q1));
  m = _mm_max_epu8(m, abs_diff(e.q3, e.q2));
  return _mm_and_si128(edge_test(e, f.edge_limit), at_most(m, _mm_set1_epi8(static_cast<char>(f.interior))));
}

inline __m128i high_edge_variance(const Edge& e, std::uint8_t threshold) {
  const __m128i m = _mm_max_epu8(abs_diff(e.p1, e.p0), abs_diff(e.q1, e.q0));
  return _mm_xor_si128(at_most(m, _mm_set1_epi8(static_cast<char>(threshold))), _mm_set1_epi8(-1));
}

const __m128i& sign_bit() {
  static const __m128i s = _mm_set1_epi8(static_cast<char>(0x80));
  return s;
}
inline __m128i to_signed(__m128i v) { return _mm_xor_si128(v, sign_bit()); }

// Arithmetic shift right of signed bytes, through 16-bit lanes.
inline __m128i shift_right_signed(__m128i v, int n) {
  const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), v), 8 + n);
  const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(_mm_setzero_si128(), v), 8 + n);
  return _mm_packs_epi16(lo, hi);
}

// c(t + 3 (q0 - p0)) with signed bytes, t = c(p1 - q1) where `outer`.
inline __m128i base_adjustment(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i outer) {
  const __m128i t = _mm_and_si128(_mm_subs_epi8(p1, q1), outer);
  const __m128i d = _mm_subs_epi8(q0, p0);
  return _mm_adds_epi8(_mm_adds_epi8(_mm_adds_epi8(t, d), d), d);
}

// q0 -= c(a + 4) >> 3 and p0 += c(a + 3) >> 3; returns the first.
inline __m128i adjust_p0_q0(__m128i a, __m128i& p0, __m128i& q0) {
  const __m128i f = shift_right_signed(_mm_adds_epi8(a, _mm_set1_epi8(4)), 3);
  const __m128i g = shift_right_signed(_mm_adds_epi8(a, _mm_set1_epi8(3)), 3);
  q0 = _mm_subs_epi8(q0, f);
  p0 = _mm_adds_epi8(p0, g);
  return f;
}

// (k w + 63) >> 7 for signed bytes w, as signed bytes.
inline __m128i weighted_tap(__m128i wlo, __m128i whi, int k) {
  const __m128i kk = _mm_set1_epi16(static_cast<short>(k));
  const __m128i r = _mm_set1_epi16(63);
  return _mm_packs_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wlo, kk), r), 7),
                         _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(whi, kk), r), 7));
}

void macroblock_edge(Edge& e, const Vp8EdgeFilter& f) {
  const __m128i mask = normal_test(e, f);
  const __m128i hev = high_edge_variance(e, f.hev_threshold);
  __m128i p2 = to_signed(e.p2), p1 = to_signed(e.p1), p0 = to_signed(e.p0);
  __m128i q0 = to_signed(e.q0), q1 = to_signed(e.q1), q2 = to_signed(e.q2);
  const __m128i w = _mm_and_si128(base_adjustment(p1, p0, q0, q1, _mm_set1_epi8(-1)), mask);
  // High edge variance: the two-pixel adjustment.
  adjust_p0_q0(_mm_and_si128(w, hev), p0, q0);
  // Otherwise the three weighted taps.
  const __m128i wn = _mm_andnot_si128(hev, w);
  const __m128i wlo = _mm_srai_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), wn), 8);
  const __m128i whi = _mm_srai_epi16(_mm_unpackhi_epi8(_mm_setzero_si128(), wn), 8);
  const __m128i a27 = weighted_tap(wlo, whi, 27), a18 = weighted_tap(wlo, whi, 18), a9 = weighted_tap(wlo, whi, 9);
  q0 = _mm_subs_epi8(q0, a27);
  p0 = _mm_adds_epi8(p0, a27);
  q1 = _mm_subs_epi8(q1, a18);
  p1 = _mm_adds_epi8(p1, a18);
  q2 = _mm_subs_epi8(q2, a9);
  p2 = _mm_adds_epi8(p2, a9);
  e.p2 = to_signed(p2);
  e.p1 = to_signed(p1);
  e.p0 = to_signed(p0);
  e.q0 = to_signed(q0);
  e.q1 = to_signed(q1);
  e.q2 = to_signed(q2);
}

void subblock_edge(Edge& e, const Vp8EdgeFilter& f) {
  const __m128i mask = normal_test(e, f);
  const __m128i hev = high_edge_variance(e, f.hev_threshold);
  __m128i p1 = to_signed(e.p1), p0 = to_signed(e.p0), q0 = to_signed(e.q0), q1 = to_signed(e.q1);
  const __m128i a = _mm_and_si128(base_adjustment(p1, p0, q0, q1, hev), mask);
  const __m128i first = adjust_p0_q0(a, p0, q0);
  // Without high edge variance the outer pixels move by (F + 1) >> 1.
  const __m128i outer = _mm_andnot_si128(hev, shift_right_signed(_mm_adds_epi8(first, _mm_set1_epi8(1)), 1));
  q1 = _mm_subs_epi8(q1, outer);
  p1 = _mm_adds_epi8(p1, outer);
  e.p1 = to_signed(p1);
  e.p0 = to_signed(p0);
  e.q0 = to_signed(q0);
  e.q1 = to_signed(q1);
}

void simple_edge(Edge& e, std::uint8_t limit) {
  const __m128i mask = edge_test(e, limit);
  __m128i p1 = to_signed(e.p1), p0 = to_signed(e.p0), q0 = to_signed(e.q0), q1 = to_signed(e.q1);
  const __m128i a = _mm_and_si128(base_adjustment(p1, p0, q0, q1, _mm_set1_epi8(-1)), mask);
  adjust_p0_q0(a, p0, q0);
  e.p0 = to_signed(p0);
  e.q0 = to_signed(q0);
}

// Runs `filter` over the edge when it is one the vectors cover: 8 or 16
// positions along a row (horizontal edge) or down a column (vertical edge).
template <class Filter>
bool run_vector(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Filter filter) {
  if (count != 8 && count != 16) return false;
  if (advance == 1) {
    Edge e = load_rows(q0, step, count);
    filter(e);
    store_rows(q0, step, count, e);
    return true;
  }
  if (step == 1) {
    Edge e = load_columns(q0, advance, count);
    filter(e);
    store_columns(q0, advance, count, e);
    return true;
  }
  return false;
}

}  // namespace

void vp8_macroblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f) {
  if (!run_vector(q0, step, advance, count, [&](Edge& e) { macroblock_edge(e, f); }))
    vp8_macroblock_filter_scalar(q0, step, advance, count, f);
}

void vp8_subblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f) {
  if (!run_vector(q0, step, advance, count, [&](Edge& e) { subblock_edge(e, f); }))
    vp8_subblock_filter_scalar(q0, step, advance, count, f);
}

void vp8_simple_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                       std::uint8_t edge_limit) {
  if (!run_vector(q0, step, advance, count, [&](Edge& e) { simple_edge(e, edge_limit); }))
    vp8_simple_filter_scalar(q0, step, advance, count, edge_limit);
}

#else

void vp8_macroblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f) {
  vp8_macroblock_filter_scalar(q0, step, advance, count, f);
}
void vp8_subblock_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count, Vp8EdgeFilter f) {
  vp8_subblock_filter_scalar(q0, step, advance, count, f);
}
void vp8_simple_filter(std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t advance, int count,
                       std::uint8_t edge_limit) {
  vp8_simple_filter_scalar(q0, step, advance, count, edge_limit);
}

#endif

}  // namespace mavrel::codecs::webp
