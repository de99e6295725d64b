#pragma once
// The bodies of the box-blur line kernels, included by blur_lines.cpp and
// blur_lines_avx2.cpp, which compile them for the baseline and for AVX2.
// Private to those two files.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/blur_lines.hpp"

namespace mavrel::compute::pool_cpu::blur_lines_detail {

inline constexpr std::uint32_t ROUND = 1u << 23;

// The window sum at x from the exclusive prefix sums A (A(j) at j · c + ch),
// for any x: positions before 0 count v[0], positions after n - 1 count
// v[n - 1].
[[gnu::always_inline]] inline std::uint32_t clamped_sum(const std::uint8_t* s, const std::uint32_t* prefix,
                                                        std::size_t n, std::size_t c, std::size_t ch,
                                                        std::int64_t x, std::int64_t ri) {
  const std::int64_t lo = x - ri;
  const std::int64_t hi = x + ri;
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  std::uint32_t sum = 0;
  if (lo < 0) sum += static_cast<std::uint32_t>(-lo) * s[ch];
  if (hi > last) sum += static_cast<std::uint32_t>(hi - last) * s[static_cast<std::size_t>(last) * c + ch];
  const std::size_t a = static_cast<std::size_t>(std::max<std::int64_t>(lo, 0));
  const std::size_t b = static_cast<std::size_t>(std::min(hi, last)) + 1;
  if (b > a) sum += prefix[b * c + ch] - prefix[a * c + ch];
  return sum;
}

// The middle samples [begin, end) of a row, where no position clamps:
// d[i] from the prefix sums at i + span and i - back and the samples at
// i - span and i + span. The scalar form; the AVX2 build passes its own.
struct ScalarMiddle {
  [[gnu::always_inline]] void operator()(const std::uint8_t* s, std::uint8_t* d, const std::uint32_t* prefix,
                                         std::size_t begin, std::size_t end, std::size_t span, std::size_t back,
                                         std::uint32_t w, std::uint32_t e) const {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t sum = prefix[i + span] - prefix[i - back];
      const std::uint32_t edges = std::uint32_t{s[i - span]} + s[i + span];
      d[i] = static_cast<std::uint8_t>((w * sum + e * edges + ROUND) >> 24);
    }
  }
};

// The channel count is a template argument so that the prefix sums of the
// channels stay in registers.
template <std::size_t C, class Middle>
[[gnu::always_inline]] inline void box_row_c(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                             const BoxAxis& a, std::uint32_t* prefix, Middle middle) {
  if (n == 0) return;
  constexpr std::size_t c = C;
  const std::size_t len = n * c;
  {
    std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::size_t ch = 0; ch < c; ++ch) prefix[ch] = 0;
    std::uint32_t* p = prefix + C;
    for (std::size_t i = 0; i < len; i += C) {
      a0 += s[i];
      p[i] = a0;
      if constexpr (C > 1) {
        a1 += s[i + 1];
        p[i + 1] = a1;
      }
      if constexpr (C > 2) {
        a2 += s[i + 2];
        p[i + 2] = a2;
      }
      if constexpr (C > 3) {
        a3 += s[i + 3];
        p[i + 3] = a3;
      }
    }
  }
  const std::int64_t ri = a.ri;
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  const std::uint32_t w = a.w;
  const std::uint32_t e = a.e;
  auto edge = [&](std::int64_t p, std::size_t ch) -> std::uint32_t {
    return s[static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, last)) * c + ch];
  };
  auto one = [&](std::int64_t x) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      const std::uint32_t sum = clamped_sum(s, prefix, n, c, ch, x, ri);
      const std::uint32_t edges = edge(x - ri - 1, ch) + edge(x + ri + 1, ch);
      d[static_cast<std::size_t>(x) * c + ch] = static_cast<std::uint8_t>((w * sum + e * edges + ROUND) >> 24);
    }
  };
  // Inside [ri + 1, n - ri - 2] no position clamps: a straight loop over the
  // samples there.
  const std::int64_t x0 = std::min<std::int64_t>(ri + 1, static_cast<std::int64_t>(n));
  const std::int64_t x1 = std::max<std::int64_t>(last - ri - 1, x0 - 1);
  for (std::int64_t x = 0; x < x0; ++x) one(x);
  if (x1 >= x0) {
    const std::size_t begin = static_cast<std::size_t>(x0) * c;
    const std::size_t end = static_cast<std::size_t>(x1 + 1) * c;
    const std::size_t span = static_cast<std::size_t>(ri + 1) * c;
    const std::size_t back = static_cast<std::size_t>(ri) * c;
    middle(s, d, prefix, begin, end, span, back, w, e);
  }
  for (std::int64_t x = std::max(x1 + 1, x0); x <= last; ++x) one(x);
}

template <class Middle>
[[gnu::always_inline]] inline void box_row(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::size_t c,
                                           const BoxAxis& a, std::uint32_t* prefix, Middle middle) {
  switch (c) {
    case 1: box_row_c<1>(s, d, n, a, prefix, middle); break;
    case 2: box_row_c<2>(s, d, n, a, prefix, middle); break;
    case 3: box_row_c<3>(s, d, n, a, prefix, middle); break;
    default: box_row_c<4>(s, d, n, a, prefix, middle); break;
  }
}

[[gnu::always_inline]] inline void box_lanes(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                             std::size_t dst_stride, std::size_t n, std::size_t lanes,
                                             const BoxAxis& a, std::uint32_t* sums) {
  if (n == 0 || lanes == 0) return;
  const std::size_t ri = a.ri;
  const std::size_t last = n - 1;
  const std::uint32_t w = a.w;
  const std::uint32_t e = a.e;
  auto at = [&](std::size_t p) { return src + p * src_stride; };
  // S(-1): ri + 1 copies of v[0], then v[0] .. v[m - 2], then v[n - 1] for
  // the rest of the window (m = min(ri + 1, n)).
  const std::size_t m = std::min(ri + 1, n);
  const std::uint32_t first_count = a.ri + 1;
  const std::uint32_t last_count = static_cast<std::uint32_t>(ri + 1 - m);
  {
    const std::uint8_t* v0 = at(0);
    const std::uint8_t* vn = at(last);
    for (std::size_t l = 0; l < lanes; ++l) sums[l] = first_count * v0[l] + last_count * vn[l];
  }
  for (std::size_t p = 0; p + 1 < m; ++p) {
    const std::uint8_t* v = at(p);
    for (std::size_t l = 0; l < lanes; ++l) sums[l] += v[l];
  }
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t* add = at(std::min(x + ri, last));
    const std::uint8_t* sub = at(x > ri ? x - ri - 1 : 0);
    const std::uint8_t* hi = at(std::min(x + ri + 1, last));
    std::uint8_t* out = dst + x * dst_stride;
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::uint32_t sum = sums[l] + add[l] - sub[l];
      sums[l] = sum;
      out[l] = static_cast<std::uint8_t>((w * sum + e * (std::uint32_t{sub[l]} + hi[l]) + ROUND) >> 24);
    }
  }
}

}  // namespace mavrel::compute::pool_cpu::blur_lines_detail
