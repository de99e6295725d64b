#pragma once
// The body of the vector twins of the Add and Subtract rows, a template over
// the integer lanes (support/byte_lanes_128.hpp). Included by
// sum_rows_sse41.cpp, sum_rows_avx2.cpp and sum_rows_avx512.cpp inside their
// target regions, after the lanes; everything here has internal linkage.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/sum_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// The 32-bit sums of the four quarters of a lane, sign-extended: the 16-bit
// sums placed in the upper halves and shifted down arithmetically.
template <class V>
typename V::R scaled_quarter(typename V::R words, bool high, float scale, float offset) {
  const typename V::R up = high ? V::unpackhi16(V::zero(), words) : V::unpacklo16(V::zero(), words);
  return V::scaled_byte(V::template srai32<16>(up), scale, offset);
}

template <class V>
void sum_row_lanes(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  using R = typename V::R;
  std::size_t i = 0;
  if (!job.scaled) {
    if (job.subtract) {
      for (; i + V::W <= n; i += V::W) V::store(a + i, V::subs_u8(V::load(a + i), V::load(b + i)));
    } else {
      for (; i + V::W <= n; i += V::W) V::store(a + i, V::adds_u8(V::load(a + i), V::load(b + i)));
    }
  } else {
    const R zero = V::zero();
    for (; i + V::W <= n; i += V::W) {
      const R x = V::load(a + i);
      const R y = V::load(b + i);
      R words[2];
      for (int h = 0; h < 2; ++h) {
        const R p = h == 0 ? V::unpacklo8(x, zero) : V::unpackhi8(x, zero);
        const R q = h == 0 ? V::unpacklo8(y, zero) : V::unpackhi8(y, zero);
        words[h] = job.subtract ? V::sub16(p, q) : V::add16(p, q);
      }
      const R lo = V::packs32(scaled_quarter<V>(words[0], false, job.scale, job.offset),
                              scaled_quarter<V>(words[0], true, job.scale, job.offset));
      const R hi = V::packs32(scaled_quarter<V>(words[1], false, job.scale, job.offset),
                              scaled_quarter<V>(words[1], true, job.scale, job.offset));
      V::store(a + i, V::packus16(lo, hi));
    }
  }
  if (i < n) sum_row_scalar(job, a + i, b + i, n - i);
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
