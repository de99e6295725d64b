#pragma once
// The body of the exact 5 × 5 convolutions' vector twins, written once over
// a tier's lane operations (`Ops`: the 16-bit lane vector type I, its lane
// count N and a few operations in that tier's intrinsics). Each tier's entry
// point (filter_exact_sse2.cpp, filter_exact_avx2.cpp) is flattened: the
// body and the operations are all compiled into it for its tier. (An always-inline body could not take the
// operations in: it is first compiled on its own for the baseline.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "compute/pool_cpu/ops/filter_exact.hpp"

namespace mavrel::compute::pool_cpu::exact5_detail {

// The horizontal sums of five source rows, by row index.
struct SumRing {
  std::size_t stride = 0;
  std::unique_ptr<std::uint16_t[]> rows;
  std::size_t held[5] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
};

// The weighted sum of five lane vectors: a0 + a1 + a2 + a3 + a4 for the
// box, a0 + 4 (a1 + a3) + 6 a2 + a4 for the binomial kernel.
template <class Ops>
inline void combine(typename Ops::I& out, const typename Ops::I& a0, const typename Ops::I& a1,
                    const typename Ops::I& a2, const typename Ops::I& a3, const typename Ops::I& a4, bool box) {
  typename Ops::I t;
  typename Ops::I u;
  Ops::add(t, a0, a4);
  Ops::add(u, a1, a3);
  if (box) {
    Ops::add(t, t, u);
    Ops::add(out, t, a2);
    return;
  }
  typename Ops::I v;
  Ops::add(u, u, a2);  // a1 + a2 + a3
  Ops::shl1(v, a2);    // 2 a2
  Ops::shl2(u, u);     // 4 (a1 + a2 + a3)
  Ops::add(t, t, v);
  Ops::add(out, t, u);
}

template <class Ops>
inline void horizontal_step(const std::uint8_t* s, std::size_t c, std::uint16_t* h, bool box) {
  typename Ops::I a0, a1, a2, a3, a4, sum;
  Ops::widen(a0, s - 2 * c);
  Ops::widen(a1, s - c);
  Ops::widen(a2, s);
  Ops::widen(a3, s + c);
  Ops::widen(a4, s + 2 * c);
  combine<Ops>(sum, a0, a1, a2, a3, a4, box);
  Ops::store(h, sum);
}

// h[i] for the interior samples i of source row `row`.
template <class Ops>
inline void horizontal(const Exact5Frame& f, std::size_t row, std::uint16_t* h) {
  const std::size_t c = f.channels;
  const std::size_t row_len = f.width * c;
  const std::size_t begin = 2 * c;
  const std::size_t end = row_len - 2 * c;
  const std::uint8_t* s = f.src + row * row_len;
  const bool box = f.kind == Exact5Kind::Box;
  if (end - begin >= Ops::N) {
    // Whole steps, the last one ending at the row's interior end (it may
    // write sums already written, with the same values).
    std::size_t i = begin;
    for (; i + Ops::N <= end; i += Ops::N) horizontal_step<Ops>(s + i, c, h + i, box);
    if (i < end) horizontal_step<Ops>(s + end - Ops::N, c, h + end - Ops::N, box);
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t a0 = s[i - 2 * c], a1 = s[i - c], a2 = s[i], a3 = s[i + c], a4 = s[i + 2 * c];
    h[i] = static_cast<std::uint16_t>(box ? a0 + a1 + a2 + a3 + a4 : a0 + 4 * (a1 + a3) + 6 * a2 + a4);
  }
}

template <class Ops>
inline void vertical_step(const std::uint16_t* const* h, std::size_t i, std::uint8_t* d, bool box) {
  typename Ops::I a0, a1, a2, a3, a4, sum, k;
  Ops::load(a0, h[0] + i);
  Ops::load(a1, h[1] + i);
  Ops::load(a2, h[2] + i);
  Ops::load(a3, h[3] + i);
  Ops::load(a4, h[4] + i);
  combine<Ops>(sum, a0, a1, a2, a3, a4, box);
  if (box) {
    Ops::set1(k, 12);
    Ops::add(sum, sum, k);
    Ops::set1(k, 5243);
    Ops::mulhi(sum, sum, k);
    Ops::shr1(sum, sum);
  } else {
    Ops::set1(k, 128);
    Ops::add(sum, sum, k);
    Ops::shr8(sum, sum);
  }
  Ops::narrow(d + i, sum);
}

template <class Ops>
inline void band(const Exact5Frame& f, std::size_t y0, std::size_t y1) {
  const std::size_t c = f.channels;
  const std::size_t row_len = f.width * c;
  const bool box = f.kind == Exact5Kind::Box;
  const bool fits = f.width >= 5 && f.height >= 5;
  const std::size_t first = fits ? std::clamp<std::size_t>(y0, 2, f.height - 2) : y1;
  const std::size_t last = fits ? std::clamp<std::size_t>(y1, first, f.height - 2) : y1;
  for (std::size_t y = y0; y < std::min(first, y1); ++y) std::memcpy(f.out + y * row_len, f.src + y * row_len, row_len);
  for (std::size_t y = std::max(last, y0); y < y1; ++y) {
    std::memcpy(f.out + y * row_len, f.src + y * row_len, row_len);
  }
  if (first >= last) return;
  SumRing ring;
  ring.stride = row_len;
  ring.rows = std::make_unique_for_overwrite<std::uint16_t[]>(5 * row_len);
  const std::size_t begin = 2 * c;
  const std::size_t end = row_len - 2 * c;
  for (std::size_t y = first; y < last; ++y) {
    const std::uint16_t* h[5];
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t r = y + k - 2;
      std::uint16_t* slot = ring.rows.get() + (r % 5) * ring.stride;
      if (ring.held[r % 5] != r) {
        ring.held[r % 5] = r;
        horizontal<Ops>(f, r, slot);
      }
      h[k] = slot;
    }
    const std::uint8_t* s = f.src + y * row_len;
    std::uint8_t* d = f.out + y * row_len;
    std::memcpy(d, s, begin);
    std::memcpy(d + end, s + end, row_len - end);
    if (end - begin >= Ops::N) {
      std::size_t i = begin;
      for (; i + Ops::N <= end; i += Ops::N) vertical_step<Ops>(h, i, d, box);
      if (i < end) vertical_step<Ops>(h, end - Ops::N, d, box);
      continue;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t sum = box ? std::uint32_t{h[0][i]} + h[1][i] + h[2][i] + h[3][i] + h[4][i]
                                    : std::uint32_t{h[0][i]} + 4u * (h[1][i] + h[3][i]) + 6u * h[2][i] + h[4][i];
      d[i] = static_cast<std::uint8_t>(box ? (sum + 12) / 25 : (sum + 128) >> 8);
    }
  }
}

}  // namespace mavrel::compute::pool_cpu::exact5_detail
