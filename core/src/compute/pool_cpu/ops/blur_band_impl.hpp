// The body of the box blur's band kernel (BoxBandFrame in blur_lines.hpp),
// compiled by blur_lines.cpp for the baseline and by blur_lines_avx2.cpp for
// AVX2 (MAVREL_BLUR_BAND_AVX2), each inside its own namespace
// (MAVREL_BLUR_BAND_NS) so that the two builds never mix, and each with its
// row kernel for wide row windows (MAVREL_BLUR_BAND_ROW). Private to those
// two files. Integer arithmetic only: both builds give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "compute/pool_cpu/ops/blur_lines.hpp"

#ifndef MAVREL_BLUR_BAND_NS
#error "define MAVREL_BLUR_BAND_NS before including blur_band_impl.hpp"
#endif

namespace mavrel::compute::pool_cpu::MAVREL_BLUR_BAND_NS {

inline constexpr std::uint32_t BAND_ROUND = 1u << 23;

// Lane vectors of 16 bytes, widened to 16-bit window sums and 32-bit
// weighted sums (GCC vectors: SSE2 registers in the baseline build, AVX2
// ones in the other), two vectors a step where the row has room. The
// kernels below run vector steps over [0, n) for n >= BAND_STEP, the last
// one ending at n, overlapping the one before where they write bytes
// computed from other memory; shorter rows, and the running sums' tails, go
// lane by lane.

inline constexpr std::size_t BAND_STEP = 16;
// Column windows up to this many rows are summed directly, longer ones
// keep a running sum per lane and stage.
inline constexpr std::size_t BAND_DIRECT_DOWN_TAPS = 5;

using BandBytes = std::uint8_t __attribute__((vector_size(16)));
using BandWords = std::uint16_t __attribute__((vector_size(32)));
using BandSums = std::uint32_t __attribute__((vector_size(64)));

[[gnu::always_inline]] inline bool band_identity(const BoxAxis& a) {
  return a.ri == 0 && a.w == (1u << 24) && a.e == 0;
}

// The steps each build does its own way. band_load and band_weigh take 16
// lanes in order; band_load2 takes 32 bytes into two vectors in an order of
// the build's own, which band_weigh2 undoes, so that a kernel keeps a 32-byte
// step's lanes in that order from its loads to its stores (and in the
// running sums it keeps across rows).
#ifdef MAVREL_BLUR_BAND_AVX2

// The 16 bytes at p in 16-bit lanes.
[[gnu::always_inline]] inline void band_load(BandWords& v, const std::uint8_t* p) {
  const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  std::memcpy(&v, &x, sizeof v);
}

// a holds bytes 0-7 and 16-23, b bytes 8-15 and 24-31 (each 128-bit half
// widened on its own).
[[gnu::always_inline]] inline void band_load2(BandWords& a, BandWords& b, const std::uint8_t* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(x, zero);
  const __m256i hi = _mm256_unpackhi_epi8(x, zero);
  std::memcpy(&a, &lo, sizeof a);
  std::memcpy(&b, &hi, sizeof b);
}

// (w · s + e · edges + 2^23) >> 24 in 32-bit lanes, packed to 16 bits in the
// lane order of s. Each 32-bit lane pairs a window sum with its edge sum,
// and two 16-bit multiply-adds with the weights split into 12-bit high and
// low parts give the 32-bit sum exactly (modulo 2^32, as the definition):
// every window sum of a band is below 2^15 (at most 255 · 63), so the
// signed 16-bit products are exact. Without edges the edge slot holds 1
// and carries the rounding term.
template <bool Edges>
[[gnu::always_inline]] inline __m256i band_weigh_words(const BandWords& s, const BandWords& edges, std::uint32_t w,
                                                       std::uint32_t e) {
  __m256i sv;
  std::memcpy(&sv, &s, sizeof sv);
  __m256i ev;
  if constexpr (Edges) {
    std::memcpy(&ev, &edges, sizeof ev);
  } else {
    ev = _mm256_set1_epi16(1);
  }
  const std::uint32_t eh = Edges ? e >> 12 : BAND_ROUND >> 12;
  const std::uint32_t el = Edges ? e & 4095u : 0u;
  const __m256i high = _mm256_set1_epi32(static_cast<int>((w >> 12) | (eh << 16)));
  const __m256i low = _mm256_set1_epi32(static_cast<int>((w & 4095u) | (el << 16)));
  const __m256i p0 = _mm256_unpacklo_epi16(sv, ev);
  const __m256i p1 = _mm256_unpackhi_epi16(sv, ev);
  __m256i t0 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(p0, high), 12), _mm256_madd_epi16(p0, low));
  __m256i t1 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(p1, high), 12), _mm256_madd_epi16(p1, low));
  if constexpr (Edges) {
    const __m256i round = _mm256_set1_epi32(static_cast<int>(BAND_ROUND));
    t0 = _mm256_add_epi32(t0, round);
    t1 = _mm256_add_epi32(t1, round);
  }
  return _mm256_packus_epi32(_mm256_srli_epi32(t0, 24), _mm256_srli_epi32(t1, 24));
}

// d[0 .. 16) from 16 lanes in order.
template <bool Edges>
[[gnu::always_inline]] inline void band_weigh(std::uint8_t* d, const BandWords& s, const BandWords& edges,
                                              std::uint32_t w, std::uint32_t e) {
  const __m256i words = band_weigh_words<Edges>(s, edges, w, e);
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), bytes);
}

// d[0 .. 32) from the two vectors of band_load2's order.
template <bool Edges>
[[gnu::always_inline]] inline void band_weigh2(std::uint8_t* d, const BandWords& s0, const BandWords& e0,
                                               const BandWords& s1, const BandWords& e1, std::uint32_t w,
                                               std::uint32_t e) {
  const __m256i bytes = _mm256_packus_epi16(band_weigh_words<Edges>(s0, e0, w, e), band_weigh_words<Edges>(s1, e1, w, e));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), bytes);
}

#else

[[gnu::always_inline]] inline void band_load(BandWords& v, const std::uint8_t* p) {
  BandBytes b;
  std::memcpy(&b, p, BAND_STEP);
  v = __builtin_convertvector(b, BandWords);
}

// a holds bytes 0-15, b bytes 16-31.
[[gnu::always_inline]] inline void band_load2(BandWords& a, BandWords& b, const std::uint8_t* p) {
  band_load(a, p);
  band_load(b, p + BAND_STEP);
}

template <bool Edges>
[[gnu::always_inline]] inline void band_weigh(std::uint8_t* d, const BandWords& s, const BandWords& edges,
                                              std::uint32_t w, std::uint32_t e) {
  BandSums t = __builtin_convertvector(s, BandSums) * w;
  if constexpr (Edges) t += __builtin_convertvector(edges, BandSums) * e;
  t = (t + BAND_ROUND) >> 24;
  const BandBytes b = __builtin_convertvector(t, BandBytes);
  std::memcpy(d, &b, BAND_STEP);
}

template <bool Edges>
[[gnu::always_inline]] inline void band_weigh2(std::uint8_t* d, const BandWords& s0, const BandWords& e0,
                                               const BandWords& s1, const BandWords& e1, std::uint32_t w,
                                               std::uint32_t e) {
  band_weigh<Edges>(d, s0, e0, w, e);
  band_weigh<Edges>(d + BAND_STEP, s1, e1, w, e);
}

#endif

[[gnu::always_inline]] inline void band_add(BandWords& v, const std::uint8_t* p) {
  BandWords t;
  band_load(t, p);
  v += t;
}

[[gnu::always_inline]] inline void band_add2(BandWords& a, BandWords& b, const std::uint8_t* p) {
  BandWords ta;
  BandWords tb;
  band_load2(ta, tb, p);
  a += ta;
  b += tb;
}

[[gnu::always_inline]] inline std::uint8_t band_weigh_one(std::uint32_t s, std::uint32_t edges, std::uint32_t w,
                                                          std::uint32_t e) {
  return static_cast<std::uint8_t>((w * s + e * edges + BAND_ROUND) >> 24);
}

[[gnu::always_inline]] inline std::size_t band_next(std::size_t i, std::size_t n) {
  return i + 2 * BAND_STEP <= n || i + BAND_STEP == n ? i + BAND_STEP : n - BAND_STEP;
}

// The window and edge sums of the 16 samples at p (see band_across), and of
// the 32 at p in band_load2's order.
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_across_sums(const std::uint8_t* p, std::size_t c, BandWords& s,
                                                    BandWords& ed) {
  const std::size_t lo = (Taps / 2) * c;
  band_load(s, p - lo);
  for (std::size_t t = 1; t < Taps; ++t) band_add(s, p - lo + t * c);
  if constexpr (Edges) {
    band_load(ed, p - lo - c);
    band_add(ed, p + lo + c);
  }
}

template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_across_sums2(const std::uint8_t* p, std::size_t c, BandWords& s0,
                                                     BandWords& e0, BandWords& s1, BandWords& e1) {
  const std::size_t lo = (Taps / 2) * c;
  band_load2(s0, s1, p - lo);
  for (std::size_t t = 1; t < Taps; ++t) band_add2(s0, s1, p - lo + t * c);
  if constexpr (Edges) {
    band_load2(e0, e1, p - lo - c);
    band_add2(e0, e1, p + lo + c);
  }
}

// d[i] for i < n from the padded row p, readable from p - (ri + 1) · c to
// p + n + (ri + 1) · c: the Taps = 2 ri + 1 samples i + t · c, |t| <= ri,
// and the two at i ± (ri + 1) · c.
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_across(const std::uint8_t* p, std::uint8_t* __restrict d, std::size_t n,
                                               std::size_t c, std::uint32_t w, std::uint32_t e) {
  const std::size_t lo = (Taps / 2) * c;
  const std::size_t edge = lo + c;
  if (n < BAND_STEP) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t s = 0;
      for (std::size_t t = 0; t < Taps; ++t) s += p[i - lo + t * c];
      const std::uint32_t ed = Edges ? std::uint32_t{p[i - edge]} + p[i + edge] : 0;
      d[i] = band_weigh_one(s, ed, w, e);
    }
    return;
  }
  std::size_t i = 0;
  BandWords s0;
  BandWords e0{};
  for (; i + 2 * BAND_STEP <= n; i += 2 * BAND_STEP) {
    BandWords s1;
    BandWords e1{};
    band_across_sums2<Taps, Edges>(p + i, c, s0, e0, s1, e1);
    band_weigh2<Edges>(d + i, s0, e0, s1, e1, w, e);
  }
  // The rest, the last step ending at n.
  if (i < n && n - i < BAND_STEP) i = n - BAND_STEP;
  for (; i < n; i = band_next(i, n)) {
    band_across_sums<Taps, Edges>(p + i, c, s0, e0);
    band_weigh<Edges>(d + i, s0, e0, w, e);
  }
}

// Row windows of at least BAND_GROUP_TAPS samples are summed three samples
// at a time: first a row of 16-bit sums of three neighbouring samples, then
// each window from a third as many of them.
inline constexpr std::size_t BAND_GROUP_TAPS = 9;

// q[k] = p[k] + p[k + c] + p[k + 2 c] for k in [from, from + len), len >= 16.
[[gnu::always_inline]] inline void band_triples(const std::uint8_t* p, std::size_t c, std::uint16_t* __restrict q,
                                                std::ptrdiff_t from, std::size_t len) {
  for (std::size_t i = 0; i < len; i = band_next(i, len)) {
    const std::uint8_t* at = p + from + static_cast<std::ptrdiff_t>(i);
    BandWords s;
    band_load(s, at);
    band_add(s, at + c);
    band_add(s, at + 2 * c);
    std::memcpy(q + from + static_cast<std::ptrdiff_t>(i), &s, sizeof s);
  }
}

// band_across for n >= 16 through the triples of p in q (q[k] for k from
// -(Taps / 2) · c up to n + (Taps / 2) · c, scratch).
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_across_grouped(const std::uint8_t* p, std::uint16_t* q,
                                                       std::uint8_t* __restrict d, std::size_t n, std::size_t c,
                                                       std::uint32_t w, std::uint32_t e) {
  constexpr std::size_t groups = Taps / 3;
  constexpr std::size_t singles = Taps % 3;
  const std::size_t lo = (Taps / 2) * c;
  band_triples(p, c, q, -static_cast<std::ptrdiff_t>(lo), n + 3 * (groups - 1) * c);
  for (std::size_t i = 0; i < n; i = band_next(i, n)) {
    const std::uint16_t* g = q + i - lo;
    BandWords s;
    std::memcpy(&s, g, sizeof s);
    for (std::size_t k = 1; k < groups; ++k) {
      BandWords more;
      std::memcpy(&more, g + 3 * k * c, sizeof more);
      s += more;
    }
    for (std::size_t k = 0; k < singles; ++k) band_add(s, p + i - lo + (3 * groups + k) * c);
    BandWords ed{};
    if constexpr (Edges) {
      band_load(ed, p + i - lo - c);
      band_add(ed, p + i + lo + c);
    }
    band_weigh<Edges>(d + i, s, ed, w, e);
  }
}

// q: scratch for the triples of rows of n >= 16.
template <bool Edges>
[[gnu::always_inline]] inline void band_across_taps(const std::uint8_t* p, std::uint16_t* q,
                                                    std::uint8_t* __restrict d, std::size_t n, std::size_t c,
                                                    std::uint32_t ri, std::uint32_t w, std::uint32_t e) {
  if (n >= BAND_STEP && 2 * std::size_t{ri} + 1 >= BAND_GROUP_TAPS) {
    switch (ri) {
      case 4: band_across_grouped<9, Edges>(p, q, d, n, c, w, e); break;
      case 5: band_across_grouped<11, Edges>(p, q, d, n, c, w, e); break;
      case 6: band_across_grouped<13, Edges>(p, q, d, n, c, w, e); break;
      default: band_across_grouped<15, Edges>(p, q, d, n, c, w, e); break;
    }
    return;
  }
  switch (ri) {
    case 0: band_across<1, Edges>(p, d, n, c, w, e); break;
    case 1: band_across<3, Edges>(p, d, n, c, w, e); break;
    case 2: band_across<5, Edges>(p, d, n, c, w, e); break;
    case 3: band_across<7, Edges>(p, d, n, c, w, e); break;
    case 4: band_across<9, Edges>(p, d, n, c, w, e); break;
    case 5: band_across<11, Edges>(p, d, n, c, w, e); break;
    case 6: band_across<13, Edges>(p, d, n, c, w, e); break;
    default: band_across<15, Edges>(p, d, n, c, w, e); break;
  }
}

// The window and edge sums of the 16 lanes at i (see band_down), and of the
// 32 at i in band_load2's order.
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down_sums(const std::uint8_t* const* rows, std::size_t i, BandWords& s,
                                                  BandWords& ed) {
  band_load(s, rows[1] + i);
  for (std::size_t t = 2; t <= Taps; ++t) band_add(s, rows[t] + i);
  if constexpr (Edges) {
    band_load(ed, rows[0] + i);
    band_add(ed, rows[Taps + 1] + i);
  }
}

template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down_sums2(const std::uint8_t* const* rows, std::size_t i, BandWords& s0,
                                                   BandWords& e0, BandWords& s1, BandWords& e1) {
  band_load2(s0, s1, rows[1] + i);
  for (std::size_t t = 2; t <= Taps; ++t) band_add2(s0, s1, rows[t] + i);
  if constexpr (Edges) {
    band_load2(e0, e1, rows[0] + i);
    band_add2(e0, e1, rows[Taps + 1] + i);
  }
}

// d[i] for i < n down a window: rows[0] and rows[Taps + 1] the two rows
// just outside it, rows[1 .. Taps] the window.
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down(const std::uint8_t* const* rows, std::uint8_t* __restrict d,
                                             std::size_t n, std::uint32_t w, std::uint32_t e) {
  if (n < BAND_STEP) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t s = 0;
      for (std::size_t t = 1; t <= Taps; ++t) s += rows[t][i];
      const std::uint32_t ed = Edges ? std::uint32_t{rows[0][i]} + rows[Taps + 1][i] : 0;
      d[i] = band_weigh_one(s, ed, w, e);
    }
    return;
  }
  std::size_t i = 0;
  BandWords s0;
  BandWords e0{};
  for (; i + 2 * BAND_STEP <= n; i += 2 * BAND_STEP) {
    BandWords s1;
    BandWords e1{};
    band_down_sums2<Taps, Edges>(rows, i, s0, e0, s1, e1);
    band_weigh2<Edges>(d + i, s0, e0, s1, e1, w, e);
  }
  // The rest, the last step ending at n.
  if (i < n && n - i < BAND_STEP) i = n - BAND_STEP;
  for (; i < n; i = band_next(i, n)) {
    band_down_sums<Taps, Edges>(rows, i, s0, e0);
    band_weigh<Edges>(d + i, s0, e0, w, e);
  }
}

template <bool Edges>
[[gnu::always_inline]] inline void band_down_taps(const std::uint8_t* const* rows, std::uint8_t* __restrict d,
                                                  std::size_t n, std::uint32_t ri, std::uint32_t w,
                                                  std::uint32_t e) {
  switch (ri) {
    case 0: band_down<1, Edges>(rows, d, n, w, e); break;
    case 1: band_down<3, Edges>(rows, d, n, w, e); break;
    default: band_down<5, Edges>(rows, d, n, w, e); break;
  }
}

// Two neighbouring rows down a window at once, d0 and d1 from rows[0 ..
// Taps + 2]: row d0's edges are rows[0] and rows[Taps + 1] and its window
// rows[1 .. Taps], row d1's one row further; the Taps - 1 rows both windows
// hold are summed once.
template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down_pair_sums(const std::uint8_t* const* rows, std::size_t i,
                                                       BandWords& s0, BandWords& e0, BandWords& s1,
                                                       BandWords& e1) {
  band_load(s0, rows[1] + i);
  band_load(s1, rows[Taps + 1] + i);
  if constexpr (Taps > 1) {
    BandWords shared;
    band_load(shared, rows[2] + i);
    for (std::size_t t = 3; t <= Taps; ++t) band_add(shared, rows[t] + i);
    s0 += shared;
    s1 += shared;
  }
  if constexpr (Edges) {
    band_load(e0, rows[0] + i);
    band_add(e0, rows[Taps + 1] + i);
    band_load(e1, rows[1] + i);
    band_add(e1, rows[Taps + 2] + i);
  }
}

template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down_pair_sums2(const std::uint8_t* const* rows, std::size_t i,
                                                        BandWords* s0, BandWords* e0, BandWords* s1,
                                                        BandWords* e1) {
  band_load2(s0[0], s0[1], rows[1] + i);
  band_load2(s1[0], s1[1], rows[Taps + 1] + i);
  if constexpr (Taps > 1) {
    BandWords shared[2];
    band_load2(shared[0], shared[1], rows[2] + i);
    for (std::size_t t = 3; t <= Taps; ++t) band_add2(shared[0], shared[1], rows[t] + i);
    for (std::size_t h = 0; h < 2; ++h) {
      s0[h] += shared[h];
      s1[h] += shared[h];
    }
  }
  if constexpr (Edges) {
    band_load2(e0[0], e0[1], rows[0] + i);
    band_add2(e0[0], e0[1], rows[Taps + 1] + i);
    band_load2(e1[0], e1[1], rows[1] + i);
    band_add2(e1[0], e1[1], rows[Taps + 2] + i);
  }
}

template <std::size_t Taps, bool Edges>
[[gnu::always_inline]] inline void band_down_pair(const std::uint8_t* const* rows, std::uint8_t* __restrict d0,
                                                  std::uint8_t* __restrict d1, std::size_t n, std::uint32_t w,
                                                  std::uint32_t e) {
  if (n < BAND_STEP) {
    band_down<Taps, Edges>(rows, d0, n, w, e);
    band_down<Taps, Edges>(rows + 1, d1, n, w, e);
    return;
  }
  std::size_t i = 0;
  for (; i + 2 * BAND_STEP <= n; i += 2 * BAND_STEP) {
    BandWords s0[2];
    BandWords s1[2];
    BandWords e0[2] = {};
    BandWords e1[2] = {};
    band_down_pair_sums2<Taps, Edges>(rows, i, s0, e0, s1, e1);
    band_weigh2<Edges>(d0 + i, s0[0], e0[0], s0[1], e0[1], w, e);
    band_weigh2<Edges>(d1 + i, s1[0], e1[0], s1[1], e1[1], w, e);
  }
  // The rest, the last step ending at n.
  if (i < n && n - i < BAND_STEP) i = n - BAND_STEP;
  for (; i < n; i = band_next(i, n)) {
    BandWords s0;
    BandWords s1;
    BandWords e0{};
    BandWords e1{};
    band_down_pair_sums<Taps, Edges>(rows, i, s0, e0, s1, e1);
    band_weigh<Edges>(d0 + i, s0, e0, w, e);
    band_weigh<Edges>(d1 + i, s1, e1, w, e);
  }
}

template <bool Edges>
[[gnu::always_inline]] inline void band_down_pair_taps(const std::uint8_t* const* rows, std::uint8_t* __restrict d0,
                                                       std::uint8_t* __restrict d1, std::size_t n, std::uint32_t ri,
                                                       std::uint32_t w, std::uint32_t e) {
  switch (ri) {
    case 0: band_down_pair<1, Edges>(rows, d0, d1, n, w, e); break;
    case 1: band_down_pair<3, Edges>(rows, d0, d1, n, w, e); break;
    default: band_down_pair<5, Edges>(rows, d0, d1, n, w, e); break;
  }
}

// sums[i] = the sum of rows[r][i] for r < count, in the steps (and lane
// orders) of band_down_running.
[[gnu::always_inline]] inline void band_sums(const std::uint8_t* const* rows, std::size_t count,
                                             std::uint16_t* __restrict sums, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 * BAND_STEP <= n; i += 2 * BAND_STEP) {
    BandWords a;
    BandWords b;
    band_load2(a, b, rows[0] + i);
    for (std::size_t r = 1; r < count; ++r) band_add2(a, b, rows[r] + i);
    std::memcpy(sums + i, &a, sizeof a);
    std::memcpy(sums + i + BAND_STEP, &b, sizeof b);
  }
  for (; i + BAND_STEP <= n; i += BAND_STEP) {
    BandWords s;
    band_load(s, rows[0] + i);
    for (std::size_t r = 1; r < count; ++r) band_add(s, rows[r] + i);
    std::memcpy(sums + i, &s, sizeof s);
  }
  for (; i < n; ++i) {
    std::uint32_t s = 0;
    for (std::size_t r = 0; r < count; ++r) s += rows[r][i];
    sums[i] = static_cast<std::uint16_t>(s);
  }
}

// The 16 lanes at i of band_down_running: the sum one row on, and the edges;
// and the 32 at i in band_load2's order.
template <bool Edges>
[[gnu::always_inline]] inline void band_running_step(const std::uint8_t* add, const std::uint8_t* sub,
                                                     const std::uint8_t* hi, std::uint16_t* __restrict sums,
                                                     std::size_t i, BandWords& s, BandWords& ed) {
  std::memcpy(&s, sums + i, sizeof s);
  BandWords a;
  BandWords b;
  band_load(a, add + i);
  band_load(b, sub + i);
  s += a - b;
  std::memcpy(sums + i, &s, sizeof s);
  if constexpr (Edges) {
    ed = b;
    band_add(ed, hi + i);
  }
}

template <bool Edges>
[[gnu::always_inline]] inline void band_running_step2(const std::uint8_t* add, const std::uint8_t* sub,
                                                      const std::uint8_t* hi, std::uint16_t* __restrict sums,
                                                      std::size_t i, BandWords& s0, BandWords& e0, BandWords& s1,
                                                      BandWords& e1) {
  std::memcpy(&s0, sums + i, sizeof s0);
  std::memcpy(&s1, sums + i + BAND_STEP, sizeof s1);
  BandWords a0;
  BandWords a1;
  BandWords b0;
  BandWords b1;
  band_load2(a0, a1, add + i);
  band_load2(b0, b1, sub + i);
  s0 += a0 - b0;
  s1 += a1 - b1;
  std::memcpy(sums + i, &s0, sizeof s0);
  std::memcpy(sums + i + BAND_STEP, &s1, sizeof s1);
  if constexpr (Edges) {
    e0 = b0;
    e1 = b1;
    band_add2(e0, e1, hi + i);
  }
}

// The running window sum one row on (sums += add - sub, exact in 16 bits as
// every window sum is below 2^16), then d from it and the edge rows sub and
// hi.
template <bool Edges>
[[gnu::always_inline]] inline void band_down_running(const std::uint8_t* add, const std::uint8_t* sub,
                                                     const std::uint8_t* hi, std::uint16_t* __restrict sums,
                                                     std::uint8_t* __restrict d, std::size_t n, std::uint32_t w,
                                                     std::uint32_t e) {
  std::size_t i = 0;
  BandWords s0;
  BandWords e0{};
  for (; i + 2 * BAND_STEP <= n; i += 2 * BAND_STEP) {
    BandWords s1;
    BandWords e1{};
    band_running_step2<Edges>(add, sub, hi, sums, i, s0, e0, s1, e1);
    band_weigh2<Edges>(d + i, s0, e0, s1, e1, w, e);
  }
  for (; i + BAND_STEP <= n; i += BAND_STEP) {
    band_running_step<Edges>(add, sub, hi, sums, i, s0, e0);
    band_weigh<Edges>(d + i, s0, e0, w, e);
  }
  for (; i < n; ++i) {
    const auto s = static_cast<std::uint16_t>(sums[i] + add[i] - sub[i]);
    sums[i] = s;
    d[i] = band_weigh_one(s, std::uint32_t{sub[i]} + hi[i], w, e);
  }
}

// Where a band's scratch goes.
struct BandLayout {
  std::size_t n = 0;        // bytes per row
  std::size_t stride = 0;   // bytes per ring row
  std::size_t reach = 0;    // ay.ri + 1
  std::size_t ring = 0;     // rows per ring: 2 reach + 2
  std::size_t stages = 0;   // column passes
  std::size_t rings = 0;    // stages kept in rings (the source is stage 0 without row passes)
  std::size_t pad = 0;      // bytes on either side of a padded row
  std::size_t padded = 0;   // bytes per padded row
  std::size_t prefix = 0;   // words of the row kernel's prefix sums
  std::size_t triples = 0;  // 16-bit sums of grouped row windows
  bool across = false;      // row passes run
  bool direct = false;      // row windows summed directly
  bool running = false;     // column sums kept per stage
  // Offsets in the scratch.
  std::size_t at_padded = 0;
  std::size_t at_prefix = 0;
  std::size_t at_triples = 0;
  std::size_t at_sums = 0;
  std::size_t total = 0;
};

[[gnu::always_inline]] inline std::size_t band_round(std::size_t v) { return (v + 63) / 64 * 64; }

[[gnu::always_inline]] inline BandLayout band_layout(const BoxBandFrame& f) {
  BandLayout l;
  l.n = f.width * f.channels;
  l.stride = band_round(l.n);
  l.reach = std::size_t{f.ay.ri} + 1;
  l.ring = 2 * l.reach + 2;
  l.stages = band_identity(f.ay) ? 0 : f.passes;
  l.across = !band_identity(f.ax);
  l.rings = l.stages == 0 ? 0 : (l.across ? l.stages : l.stages - 1);
  l.direct = f.ax.ri <= BOX_BAND_DIRECT_RADIUS;
  l.pad = l.across && l.direct ? (std::size_t{f.ax.ri} + 1) * f.channels : 0;
  l.padded = l.across ? band_round(l.n + 2 * l.pad) : 0;
  l.prefix = l.across && !l.direct ? (f.width + 1) * f.channels : 0;
  l.triples = l.across && l.direct && 2 * std::size_t{f.ax.ri} + 1 >= BAND_GROUP_TAPS ? l.n + 2 * l.pad : 0;
  l.running = l.stages > 0 && 2 * std::size_t{f.ay.ri} + 1 > BAND_DIRECT_DOWN_TAPS;
  l.at_padded = l.rings * l.ring * l.stride;
  l.at_prefix = l.at_padded + 2 * l.padded;
  l.at_triples = l.at_prefix + l.prefix * sizeof(std::uint32_t);
  l.at_sums = band_round(l.at_triples + l.triples * sizeof(std::uint16_t));
  l.total = l.at_sums + (l.running ? l.stages * l.stride * sizeof(std::uint16_t) : 0);
  return l;
}

struct BandState {
  const BoxBandFrame* f = nullptr;
  BandLayout l;
  std::uint8_t* scratch = nullptr;
};

// Row r (clamped to the image) of stage k < stages: the source itself at
// stage 0 without row passes, else a ring row.
[[gnu::always_inline]] inline const std::uint8_t* band_row(const BandState& st, std::size_t k, std::ptrdiff_t r) {
  const auto last = static_cast<std::ptrdiff_t>(st.f->height) - 1;
  const auto y = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(r, 0, last));
  if (!st.l.across && k == 0) return st.f->src + y * st.l.n;
  const std::size_t ring = st.l.across ? k : k - 1;
  return st.scratch + (ring * st.l.ring + y % st.l.ring) * st.l.stride;
}

[[gnu::always_inline]] inline std::uint8_t* band_target(const BandState& st, std::size_t k, std::size_t y) {
  if (k == st.l.stages) return st.f->out + y * st.l.n;
  return const_cast<std::uint8_t*>(band_row(st, k, static_cast<std::ptrdiff_t>(y)));
}

// The edge pixels of the padded row p (its image part at p) repeated into
// the padding.
[[gnu::always_inline]] inline void band_repeat_edges(std::uint8_t* p, const BandState& st) {
  const std::size_t c = st.f->channels;
  const std::size_t n = st.l.n;
  for (std::size_t i = c; i <= st.l.pad; i += c) {
    std::memcpy(p - i, p, c);
    std::memcpy(p + n + i - c, p + n - c, c);
  }
}

// One row pass over n bytes of the padded row p into d.
[[gnu::always_inline]] inline void band_across_part(const BoxBandFrame& f, const std::uint8_t* p,
                                                    std::uint16_t* triples, std::uint8_t* d, std::size_t n) {
  if (f.ax.e != 0) {
    band_across_taps<true>(p, triples, d, n, f.channels, f.ax.ri, f.ax.w, f.ax.e);
  } else {
    band_across_taps<false>(p, triples, d, n, f.channels, f.ax.ri, f.ax.w, f.ax.e);
  }
}

// Stage 0, row y: every row pass of source row y.
[[gnu::always_inline]] inline void band_across_row(const BandState& st, std::size_t y) {
  const BoxBandFrame& f = *st.f;
  const BandLayout& l = st.l;
  std::uint8_t* d = band_target(st, 0, y);
  const std::uint8_t* s = f.src + y * l.n;
  std::uint8_t* a = st.scratch + l.at_padded + l.pad;
  std::uint8_t* b = a + l.padded;
  if (!l.direct) {
    auto* prefix = reinterpret_cast<std::uint32_t*>(st.scratch + l.at_prefix);
    for (std::uint32_t p = 0; p < f.passes; ++p) {
      std::uint8_t* t = p + 1 == f.passes ? d : (p % 2 == 0 ? a : b);
      MAVREL_BLUR_BAND_ROW(s, t, f.width, f.channels, f.ax, prefix);
      s = t;
    }
    return;
  }
  auto* triples = reinterpret_cast<std::uint16_t*>(st.scratch + l.at_triples) + l.pad;
  std::uint32_t p = 0;
  const std::size_t side = l.pad + BAND_STEP;
  if (l.n >= 4 * (side + l.pad)) {
    // A wide row: the first pass reads the source row in place, and only
    // the outputs `side` bytes from either end read copies of its ends with
    // the edge pixels repeated (in b).
    std::uint8_t* t = f.passes == 1 ? d : a;
    std::uint8_t* left = b;
    std::uint8_t* right = b + 2 * (side + l.pad) + l.pad;
    const std::size_t c = f.channels;
    std::memcpy(left, s, side + l.pad);
    std::memcpy(right - l.pad, s + l.n - side - l.pad, side + l.pad);
    for (std::size_t i = c; i <= l.pad; i += c) {
      std::memcpy(left - i, s, c);
      std::memcpy(right + side + i - c, s + l.n - c, c);
    }
    band_across_part(f, left, triples, t, side);
    band_across_part(f, s + side, triples, t + side, l.n - 2 * side);
    band_across_part(f, right, triples, t + l.n - side, side);
    p = 1;
  } else {
    std::memcpy(a, s, l.n);
  }
  for (; p < f.passes; ++p) {
    band_repeat_edges(a, st);
    std::uint8_t* t = p + 1 == f.passes ? d : b;
    band_across_part(f, a, triples, t, l.n);
    std::swap(a, b);
  }
}

// Stage k >= 1, rows y .. y + count - 1 (count 1 or 2), from the rows of
// stage k - 1; `first` starts the running sums.
[[gnu::always_inline]] inline void band_down_rows(const BandState& st, std::size_t k, std::size_t y,
                                                  std::size_t count, bool first) {
  const BoxBandFrame& f = *st.f;
  const BandLayout& l = st.l;
  const auto ri = static_cast<std::ptrdiff_t>(f.ay.ri);
  const std::uint32_t w = f.ay.w;
  const std::uint32_t e = f.ay.e;
  if (!l.running) {
    const auto r = static_cast<std::ptrdiff_t>(y);
    const std::uint8_t* rows[BAND_DIRECT_DOWN_TAPS + 3];
    for (std::ptrdiff_t t = -ri - 1; t <= ri + 1 + static_cast<std::ptrdiff_t>(count - 1); ++t) {
      rows[t + ri + 1] = band_row(st, k - 1, r + t);
    }
    std::uint8_t* d0 = band_target(st, k, y);
    if (count == 2) {
      std::uint8_t* d1 = band_target(st, k, y + 1);
      if (e != 0) {
        band_down_pair_taps<true>(rows, d0, d1, l.n, f.ay.ri, w, e);
      } else {
        band_down_pair_taps<false>(rows, d0, d1, l.n, f.ay.ri, w, e);
      }
    } else if (e != 0) {
      band_down_taps<true>(rows, d0, l.n, f.ay.ri, w, e);
    } else {
      band_down_taps<false>(rows, d0, l.n, f.ay.ri, w, e);
    }
    return;
  }
  auto* sums = reinterpret_cast<std::uint16_t*>(st.scratch + l.at_sums) + (k - 1) * l.stride;
  if (first) {
    // The window of row y - 1.
    const auto r = static_cast<std::ptrdiff_t>(y);
    const std::uint8_t* rows[2 * BOX_BAND_MAX_REACH];
    for (std::ptrdiff_t t = -ri; t <= ri; ++t) rows[t + ri] = band_row(st, k - 1, r - 1 + t);
    band_sums(rows, static_cast<std::size_t>(2 * ri + 1), sums, l.n);
  }
  for (std::size_t j = y; j < y + count; ++j) {
    const auto r = static_cast<std::ptrdiff_t>(j);
    std::uint8_t* d = band_target(st, k, j);
    const std::uint8_t* add = band_row(st, k - 1, r + ri);
    const std::uint8_t* sub = band_row(st, k - 1, r - ri - 1);
    const std::uint8_t* hi = band_row(st, k - 1, r + ri + 1);
    if (e != 0) {
      band_down_running<true>(add, sub, hi, sums, d, l.n, w, e);
    } else {
      band_down_running<false>(add, sub, hi, sums, d, l.n, w, e);
    }
  }
}

// The most column passes a band runs.
inline constexpr std::size_t BAND_MAX_STAGES = BOX_BAND_MAX_REACH;

// Rows [y0, y1) of the output. Each stage computes its next two rows (one
// where the stage after it needs no more, or at the image's last row) only
// when the stage after it needs them, so that a ring of 2 reach + 2 rows
// holds every row the next stage still reads.
[[gnu::always_inline]] inline void box_band(const BoxBandFrame& f, std::size_t y0, std::size_t y1,
                                            std::uint8_t* scratch) {
  BandState st;
  st.f = &f;
  st.l = band_layout(f);
  st.scratch = scratch;
  const std::size_t stages = st.l.stages;
  const std::size_t reach = st.l.reach;
  const std::size_t last = f.height - 1;
  std::size_t next[BAND_MAX_STAGES + 1];
  std::size_t start[BAND_MAX_STAGES + 1];
  for (std::size_t k = 0; k <= stages; ++k) {
    const std::size_t back = (stages - k) * reach;
    start[k] = next[k] = y0 > back ? y0 - back : 0;
  }
  while (next[stages] < y1) {
    // The last row stage k is asked for: y1 - 1 at the output, and for each
    // stage below, the last row the rows above it reach.
    std::size_t k = stages;
    std::size_t target = y1 - 1;
    std::size_t count = next[k] < target ? 2 : 1;
    while (k > 0) {
      const std::size_t below = std::min(last, next[k] + count - 1 + reach);
      if (next[k - 1] > below) break;
      --k;
      target = below;
      count = next[k] < target ? 2 : 1;
    }
    if (k == 0) {
      if (st.l.across) {
        for (std::size_t j = 0; j < count; ++j) band_across_row(st, next[0] + j);
      }
    } else {
      band_down_rows(st, k, next[k], count, next[k] == start[k]);
    }
    next[k] += count;
  }
}

}  // namespace mavrel::compute::pool_cpu::MAVREL_BLUR_BAND_NS
