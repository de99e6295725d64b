#pragma once
// The body of the 3 x 3 byte median's vector twins, compiled by
// rank_median3_sse2.cpp and rank_median3_avx2.cpp for their tiers with GCC
// vectors of 16 and 32 bytes. Every function here is inlined into its tier's
// entry point, so that it is compiled for that tier alone; vectors pass by
// reference only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "compute/pool_cpu/ops/rank_median3.hpp"

namespace mavrel::compute::pool_cpu::rank_median3_detail {

template <class V>
[[gnu::always_inline]] inline void load(V& v, const std::uint8_t* p) {
  std::memcpy(&v, p, sizeof(V));
}

template <class V>
[[gnu::always_inline]] inline void store(std::uint8_t* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}

// Lane minima and maxima (unsigned bytes), of vectors or of plain bytes;
// results go through references (a vector return would take the baseline's
// convention).
template <class V>
[[gnu::always_inline]] inline void lo_of(V& out, const V& a, const V& b) {
  out = a < b ? a : b;
}
template <class V>
[[gnu::always_inline]] inline void hi_of(V& out, const V& a, const V& b) {
  out = a < b ? b : a;
}

template <class V>
[[gnu::always_inline]] inline void median3(V& out, const V& a, const V& b, const V& c) {
  V mn;
  V mx;
  V t;
  lo_of(mn, a, b);
  hi_of(mx, a, b);
  lo_of(t, mx, c);
  hi_of(out, mn, t);
}

// The median of the window from the low, middle and high values of its
// three columns: the greatest low, the median of the middles and the least
// high.
template <class V>
[[gnu::always_inline]] inline void window_median(V& out, const V& lo0, const V& lo1, const V& lo2, const V& mid0,
                                                 const V& mid1, const V& mid2, const V& hi0, const V& hi1,
                                                 const V& hi2) {
  V greatest_low;
  V least_high;
  V middle;
  hi_of(greatest_low, lo0, lo1);
  hi_of(greatest_low, greatest_low, lo2);
  lo_of(least_high, hi0, hi1);
  lo_of(least_high, least_high, hi2);
  median3(middle, mid0, mid1, mid2);
  median3(out, greatest_low, middle, least_high);
}

// The low, middle and high of a, p and q where p <= q.
template <class V>
[[gnu::always_inline]] inline void sort3_with_pair(const V& a, const V& p, const V& q, V& lo, V& mid, V& hi) {
  V t;
  lo_of(lo, a, p);
  hi_of(hi, a, q);
  lo_of(t, a, q);
  hi_of(mid, p, t);
}

// The window median of L samples of one output row from its top row `top`
// and the sorted pair of the two rows below it (p <= q at the columns left,
// at and right of the samples).
template <class V>
[[gnu::always_inline]] inline void row_median(V& out, const std::uint8_t* top, std::size_t c, const V& p0,
                                              const V& p1, const V& p2, const V& q0, const V& q1, const V& q2) {
  V a;
  V lo0, lo1, lo2, mid0, mid1, mid2, hi0, hi1, hi2;
  load(a, top - c);
  sort3_with_pair(a, p0, q0, lo0, mid0, hi0);
  load(a, top);
  sort3_with_pair(a, p1, q1, lo1, mid1, hi1);
  load(a, top + c);
  sort3_with_pair(a, p2, q2, lo2, mid2, hi2);
  window_median(out, lo0, lo1, lo2, mid0, mid1, mid2, hi0, hi1, hi2);
}

// L samples of output rows y (from rows y - 1, y and y + 1 at r0, r1, r2)
// and, when Two, y + 1 (rows y, y + 1, y + 2 at r1, r2, r3): the rows y
// and y + 1 both hold are sorted once. Each r points at the first sample
// of a padded row, whose samples c before and L + c after it are readable.
template <class V, bool Two>
[[gnu::always_inline]] inline void medians_at(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2,
                                              const std::uint8_t* r3, std::size_t c, std::uint8_t* o0,
                                              std::uint8_t* o1) {
  V b;
  V d;
  V p0, p1, p2, q0, q1, q2;
  load(b, r1 - c);
  load(d, r2 - c);
  lo_of(p0, b, d);
  hi_of(q0, b, d);
  load(b, r1);
  load(d, r2);
  lo_of(p1, b, d);
  hi_of(q1, b, d);
  load(b, r1 + c);
  load(d, r2 + c);
  lo_of(p2, b, d);
  hi_of(q2, b, d);
  V v;
  row_median(v, r0, c, p0, p1, p2, q0, q1, q2);
  store(o0, v);
  if constexpr (Two) {
    row_median(v, r3, c, p0, p1, p2, q0, q1, q2);
    store(o1, v);
  }
}

// Source rows with their first and last pixels repeated beside them, in a
// ring of four slots by unclamped row index (the four rows a pair of output
// rows reads), each readable for a vector past the row's end.
struct PaddedRows {
  std::size_t pad = 0;
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> rows;
  std::int64_t held[4] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};

  // The first sample of source row clamp(u), copied in unless held.
  const std::uint8_t* get(const MedianFrame& f, std::int64_t u) {
    const std::size_t s = static_cast<std::size_t>(u & 3);
    std::uint8_t* p = rows.get() + s * stride + pad;
    if (held[s] == u) return p;
    held[s] = u;
    const std::size_t c = f.channels;
    const std::size_t row_len = f.width * c;
    const auto h = static_cast<std::int64_t>(f.height);
    const std::uint8_t* row = f.src + static_cast<std::size_t>(std::clamp<std::int64_t>(u, 0, h - 1)) * row_len;
    std::memcpy(p, row, row_len);
    std::memcpy(p - c, row, c);
    std::memcpy(p + row_len, row + row_len - c, c);
    return p;
  }
};

template <class V, std::size_t L>
[[gnu::always_inline]] inline void band(const MedianFrame& f, std::size_t y0, std::size_t y1) {
  const std::size_t c = f.channels;
  const std::size_t row_len = f.width * c;
  PaddedRows ring;
  ring.pad = c;
  ring.stride = std::max(row_len, L) + 2 * c;
  // Zeroed once: lanes past a short row's end read defined bytes.
  ring.rows = std::make_unique<std::uint8_t[]>(4 * ring.stride);
  for (std::size_t y = y0; y < y1; y += 2) {
    const auto u = static_cast<std::int64_t>(y);
    const bool two = y + 1 < y1;
    const std::uint8_t* r0 = ring.get(f, u - 1);
    const std::uint8_t* r1 = ring.get(f, u);
    const std::uint8_t* r2 = ring.get(f, u + 1);
    const std::uint8_t* r3 = two ? ring.get(f, u + 2) : r2;
    std::uint8_t* o0 = f.out + y * row_len;
    std::uint8_t* o1 = o0 + row_len;
    if (row_len >= L) {
      // Whole vectors, the last one ending at the row's end (it may cover
      // samples already done, which it writes again with the same values).
      const std::size_t last = row_len - L;
      if (two) {
        for (std::size_t i = 0; i < last; i += L) {
          medians_at<V, true>(r0 + i, r1 + i, r2 + i, r3 + i, c, o0 + i, o1 + i);
        }
        medians_at<V, true>(r0 + last, r1 + last, r2 + last, r3 + last, c, o0 + last, o1 + last);
      } else {
        for (std::size_t i = 0; i < last; i += L) medians_at<V, false>(r0 + i, r1 + i, r2 + i, r3 + i, c, o0 + i, o1);
        medians_at<V, false>(r0 + last, r1 + last, r2 + last, r3 + last, c, o0 + last, o1);
      }
    } else {
      std::uint8_t t0[L];
      std::uint8_t t1[L];
      if (two) {
        medians_at<V, true>(r0, r1, r2, r3, c, t0, t1);
        std::memcpy(o1, t1, row_len);
      } else {
        medians_at<V, false>(r0, r1, r2, r3, c, t0, t1);
      }
      std::memcpy(o0, t0, row_len);
    }
  }
}

}  // namespace mavrel::compute::pool_cpu::rank_median3_detail
