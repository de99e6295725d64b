// The vector rows of the 8-bit, F and I block averages over a double-lanes
// trait V, a float trait S and a 32-bit trait B (see reduce_rows_impl.hpp).
// Source rows are read whole, in contiguous vectors:
//
// - 8-bit: the rows of a block row are added up column by column in 32-bit
//   lanes; a block of 2 to 4 channels then adds its pixels' sums in one
//   128-bit vector (a lane per channel, the spare lanes unused), and single-
//   channel blocks 1, 2, 4 or 8 wide sit side by side, B::W to a vector,
//   their sums made by rounds of neighbouring pairs. Integer sums: the order
//   does not matter.
// - F: for each row pair (or last single row) of a row of full blocks, the
//   groups of every column are formed in single precision in the scalar
//   order, then the groups each block takes are added to its double total,
//   in the scalar order, V::N blocks side by side where the groups of a block
//   lie in at most two planes (factors 1, 2 and 4 across), one by one
//   otherwise.
// - I: while a block holds at most EXACT_I_SAMPLES samples every partial sum
//   is an integer below 2^53, exact in any order: the columns are summed down
//   the block rows in double lanes, then across each block.
//
// Edge blocks go one by one, as the scalar twin takes them. Included by the
// twins' files inside their target region. Private to those files.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/pool_cpu/ops/reduce_rows.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {
namespace {

// ---------------------------------------------------------------------------
// 8-bit blocks

// sums[i] = px[i] (first) or sums[i] += px[i] for i < n.
template <class B>
void add_columns(const std::uint8_t* px, std::uint32_t* sums, std::size_t n, bool first) {
  std::size_t i = 0;
  for (; i + B::W <= n; i += B::W) {
    const auto v = B::widen(px + i);
    B::storeu(sums + i, first ? v : B::add(B::loadu(sums + i), v));
  }
  for (; i < n; ++i) sums[i] = first ? px[i] : sums[i] + px[i];
}

// Blocks of C (2 to 4) channels, one 128-bit vector each, for x < blocks;
// sums holds 4 readable values past its last pixel.
template <std::uint32_t C>
void channel_blocks(const std::uint32_t* sums, std::uint32_t fx, std::uint32_t blocks, const ByteClass& k,
                    std::uint8_t* out) {
  const __m128i half = _mm_set1_epi32(static_cast<int>(k.half));
  const __m128i mul = _mm_set1_epi32(static_cast<int>(k.multiplier));
  const __m128i cap = _mm_set1_epi32(255);
  for (std::uint32_t x = 0; x < blocks; ++x) {
    const std::uint32_t* p = sums + std::size_t{x} * fx * C;
    __m128i v = _mm_setzero_si128();
    for (std::uint32_t col = 0; col < fx; ++col, p += C) {
      v = _mm_add_epi32(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // (S + half) · multiplier stays below 2^32 in the channel lanes.
    const __m128i avg = _mm_min_epu32(_mm_srli_epi32(_mm_mullo_epi32(_mm_add_epi32(v, half), mul), 24), cap);
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(avg, avg), _mm_setzero_si128());
    const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(out + std::size_t{x} * C, &packed, C);
  }
}

// Single-channel blocks fx (1, 2, 4 or 8) wide: the block sums by rounds of
// neighbouring pairs in `pairs`, then the averages of whole vectors of
// blocks. Returns the blocks written.
template <class B>
std::uint32_t single_blocks(const std::uint32_t* sums, std::uint32_t fx, std::uint32_t blocks, const ByteClass& k,
                            std::uint32_t* pairs, std::uint8_t* out) {
  const std::uint32_t* s = sums;
  std::size_t n = std::size_t{blocks} * fx;
  for (std::uint32_t f = fx; f > 1; f /= 2) {
    n /= 2;
    std::size_t i = 0;
    for (; i + B::W <= n; i += B::W) {
      const auto a = B::loadu(s + 2 * i);
      const auto b = B::loadu(s + 2 * i + B::W);
      B::storeu(pairs + i, B::add(B::even(a, b), B::odd(a, b)));
    }
    for (; i < n; ++i) pairs[i] = s[2 * i] + s[2 * i + 1];
    s = pairs;
  }
  std::uint32_t x = 0;
  for (; x + B::W <= blocks; x += B::W) B::store_bytes(out + x, B::average(B::loadu(s + x), k));
  return x;
}

template <class B>
void byte_rows_lanes(const ByteJob& j, std::size_t y0, std::size_t y1) {
  const std::size_t row_bytes = std::size_t{j.w} * j.c;
  const std::uint32_t full_x = j.w / j.fx;
  const bool paired = j.c == 1 && (j.fx == 1 || j.fx == 2 || j.fx == 4 || j.fx == 8);
  std::vector<std::uint32_t> sums(row_bytes + 4);
  std::vector<std::uint32_t> pairs(paired ? row_bytes / 2 + 1 : 0);
  std::vector<std::uint8_t> pre(j.alpha_weighted ? row_bytes : 0);
  for (std::size_t y = y0; y < y1; ++y) {
    const Span rows = block_span(y, j.fy, j.h);
    for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
      add_columns<B>(byte_source_row(j, r, pre.data()), sums.data(), row_bytes, r == rows.begin);
    }
    const bool edge_row = y >= j.h / j.fy;
    const ByteClass& full = j.classes[edge_row ? 2 : 0];
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * j.c;
    std::uint32_t x = 0;
    switch (j.c) {
      case 1:
        if (paired) x = single_blocks<B>(sums.data(), j.fx, full_x, full, pairs.data(), out);
        break;
      case 2:
        channel_blocks<2>(sums.data(), j.fx, full_x, full, out);
        x = full_x;
        break;
      case 3:
        channel_blocks<3>(sums.data(), j.fx, full_x, full, out);
        x = full_x;
        break;
      default:
        channel_blocks<4>(sums.data(), j.fx, full_x, full, out);
        x = full_x;
        break;
    }
    for (; x < j.ow; ++x) byte_block(j, sums.data(), x, byte_class(j, x, edge_row), out + x * j.c);
    if (j.alpha_weighted) raster::unpremultiply_pixels(out, j.ow, j.c, out);
  }
}

// ---------------------------------------------------------------------------
// F and I blocks

// Samples per block up to which the I sums are exact in double precision:
// 2^22 samples of magnitude at most 2^31.
constexpr std::uint64_t EXACT_I_SAMPLES = std::uint64_t{1} << 22;

// all[c] = ((s(c+1, r0) + s(c, r0)) + s(c, r1)) + s(c+1, r1) for c < n.
template <class S>
void quad_groups(const float* r0, const float* r1, std::size_t n, float* all) {
  std::size_t c = 0;
  for (; c + S::W <= n; c += S::W) {
    const auto g =
        S::add(S::add(S::add(S::loadu(r0 + c + 1), S::loadu(r0 + c)), S::loadu(r1 + c)), S::loadu(r1 + c + 1));
    S::storeu(all + c, g);
  }
  for (; c < n; ++c) all[c] = ((r0[c + 1] + r0[c]) + r1[c]) + r1[c + 1];
}

// col[c] = s(c, r0) + s(c, r1) for c < n.
template <class S>
void column_pairs(const float* r0, const float* r1, std::size_t n, float* col) {
  std::size_t c = 0;
  for (; c + S::W <= n; c += S::W) S::storeu(col + c, S::add(S::loadu(r0 + c), S::loadu(r1 + c)));
  for (; c < n; ++c) col[c] = r0[c] + r1[c];
}

// all[c] = s(c, r) + s(c+1, r) for c < n.
template <class S>
void row_pairs(const float* r, std::size_t n, float* all) {
  std::size_t c = 0;
  for (; c + S::W <= n; c += S::W) S::storeu(all + c, S::add(S::loadu(r + c), S::loadu(r + c + 1)));
  for (; c < n; ++c) all[c] = r[c] + r[c + 1];
}

// The groups of `blocks` blocks of `fx` (2 or 4) columns out of all[]: the
// first pair of each block into q0, for fx 4 the second into q1. all[]
// holds blocks · fx values.
template <class S>
void pick_pairs(const float* all, std::size_t blocks, std::uint32_t fx, float* q0, float* q1) {
  std::size_t b = 0;
  if (fx == 2) {
    for (; b + S::W <= blocks; b += S::W)
      S::storeu(q0 + b, S::even(S::loadu(all + 2 * b), S::loadu(all + 2 * b + S::W)));
    for (; b < blocks; ++b) q0[b] = all[2 * b];
    return;
  }
  for (; b + S::W <= blocks; b += S::W) {
    const float* p = all + 4 * b;
    const auto lo = S::even(S::loadu(p), S::loadu(p + S::W));
    const auto hi = S::even(S::loadu(p + 2 * S::W), S::loadu(p + 3 * S::W));
    S::storeu(q0 + b, S::even(lo, hi));
    S::storeu(q1 + b, S::odd(lo, hi));
  }
  for (; b < blocks; ++b) {
    q0[b] = all[4 * b];
    q1[b] = all[4 * b + 2];
  }
}

// acc[b] += planes[0][b], then planes[1][b], ... for b < blocks.
template <class V>
void add_planes(double* acc, std::size_t blocks, const float* const* planes, std::size_t count) {
  std::size_t b = 0;
  for (; b + V::N <= blocks; b += V::N) {
    auto a = V::loadu(acc + b);
    for (std::size_t k = 0; k < count; ++k) a = V::add(a, V::from_f32(planes[k] + b));
    V::storeu(acc + b, a);
  }
  for (; b < blocks; ++b) {
    for (std::size_t k = 0; k < count; ++k) acc[b] += static_cast<double>(planes[k][b]);
  }
}

// acc[b] += the pairs all[b·fx + 2q] in order, then col[b·fx + fx - 1] for
// an odd fx.
inline void add_picked(double* acc, std::size_t blocks, std::uint32_t fx, const float* all, const float* col) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* g = all + b * fx;
    double a = acc[b];
    for (std::uint32_t q = 0; q + 1 < fx; q += 2) a += static_cast<double>(g[q]);
    if (fx % 2 != 0) a += static_cast<double>(col[b * fx + fx - 1]);
    acc[b] = a;
  }
}

template <class V, class S>
void f_rows_lanes(const BlockJob& j, std::size_t y0, std::size_t y1) {
  const std::uint32_t fx = j.fx;
  const std::size_t full_x = j.w / fx;
  const std::uint32_t full_y = j.h / j.fy;
  const std::size_t span = full_x * fx;  // columns of the full blocks
  const auto* base = reinterpret_cast<const float*>(j.src);
  const double inv_n = 1.0 / static_cast<double>(std::uint64_t{fx} * j.fy);
  const bool planes_fit = fx == 1 || fx == 2 || fx == 4;
  std::vector<double> acc(full_x);
  std::vector<float> all(span);
  std::vector<float> col(span);
  std::vector<float> q0(full_x);
  std::vector<float> q1(full_x);

  // The groups of one row pair (r1 set) or one last row into acc.
  auto add_groups = [&](const float* r0, const float* r1) {
    if (span > 1) {
      if (r1 != nullptr) {
        quad_groups<S>(r0, r1, span - 1, all.data());
      } else {
        row_pairs<S>(r0, span - 1, all.data());
      }
    }
    const float* leftover = r0;  // a last single row takes the sample itself
    if (fx % 2 != 0 && r1 != nullptr) {
      column_pairs<S>(r0, r1, span, col.data());
      leftover = col.data();
    }
    if (!planes_fit) {
      add_picked(acc.data(), full_x, fx, all.data(), leftover);
      return;
    }
    const float* planes[2] = {leftover, nullptr};
    std::size_t count = 1;
    if (fx != 1) {
      pick_pairs<S>(all.data(), full_x, fx, q0.data(), q1.data());
      planes[0] = q0.data();
      planes[1] = q1.data();
      count = fx / 2;
    }
    add_planes<V>(acc.data(), full_x, planes, count);
  };

  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * 4;
    std::size_t x = 0;
    if (y < full_y && full_x > 0) {
      const Span rows = block_span(y, j.fy, j.h);
      std::fill(acc.begin(), acc.end(), 0.0);
      std::uint64_t r = rows.begin;
      for (; r + 1 < rows.end; r += 2) add_groups(base + r * j.w, base + (r + 1) * j.w);
      if (r < rows.end) add_groups(base + r * j.w, nullptr);
      auto* dst = reinterpret_cast<float*>(out);
      for (; x + V::N <= full_x; x += V::N) V::store_f32(dst + x, V::mul(V::set1(inv_n), V::loadu(acc.data() + x)));
      for (; x < full_x; ++x) store_f(out + x * 4, static_cast<float>(inv_n * acc[x]));
    }
    for (; x < j.ow; ++x) store_f(out + x * 4, f_block(j, x, y));
  }
}

template <class S>
void f_half_lanes(const BlockJob& j, std::size_t y0, std::size_t y1) {
  const auto* base = reinterpret_cast<const float*>(j.src);
  const auto quarter = S::set1(0.25f);
  for (std::size_t y = y0; y < y1; ++y) {
    auto* out = reinterpret_cast<float*>(j.dst + y * std::size_t{j.ow} * 4);
    const float* r0 = base + y * 2 * j.w;
    const float* r1 = r0 + j.w;
    std::size_t x = 0;
    // 0.25 · sum is exact in double, so rounding it to single precision is
    // the single-precision product.
    for (; x + S::W <= j.ow; x += S::W) {
      const auto a0 = S::loadu(r0 + 2 * x);
      const auto b0 = S::loadu(r0 + 2 * x + S::W);
      const auto a1 = S::loadu(r1 + 2 * x);
      const auto b1 = S::loadu(r1 + 2 * x + S::W);
      const auto sum = S::add(S::add(S::add(S::even(a0, b0), S::odd(a0, b0)), S::even(a1, b1)), S::odd(a1, b1));
      S::storeu(out + x, S::mul(quarter, sum));
    }
    for (; x < j.ow; ++x) store_f(j.dst + (y * std::size_t{j.ow} + x) * 4, f_half(j, x, y));
  }
}

template <class V>
void i_rows_lanes(const BlockJob& j, std::size_t y0, std::size_t y1) {
  const std::uint32_t fx = j.fx;
  const std::size_t full_x = j.w / fx;
  const std::size_t span = full_x * fx;
  const auto* base = reinterpret_cast<const std::int32_t*>(j.src);
  std::vector<double> sums(span);
  std::vector<double> totals(full_x);
  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * 4;
    const Span rows = block_span(y, j.fy, j.h);
    // Every block of a row of full columns holds the same number of samples.
    const std::uint64_t n = (rows.end - rows.begin) * fx;
    std::size_t x = 0;
    if (full_x > 0 && n <= EXACT_I_SAMPLES) {
      for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
        const std::int32_t* row = base + r * j.w;
        const bool first = r == rows.begin;
        std::size_t c = 0;
        for (; c + V::N <= span; c += V::N) {
          const auto v = V::from_i32(row + c);
          V::storeu(sums.data() + c, first ? v : V::add(V::loadu(sums.data() + c), v));
        }
        for (; c < span; ++c) sums[c] = first ? static_cast<double>(row[c]) : sums[c] + static_cast<double>(row[c]);
      }
      const double* total = sums.data();
      if (fx > 1) {
        for (std::size_t b = 0; b < full_x; ++b) {
          double t = 0.0;
          for (std::uint32_t c = 0; c < fx; ++c) t += sums[b * fx + c];
          totals[b] = t;
        }
        total = totals.data();
      }
      const auto count = V::set1(static_cast<double>(n));
      auto* dst = reinterpret_cast<std::int32_t*>(out);
      for (; x + V::N <= full_x; x += V::N) V::store_i32(dst + x, V::div(V::loadu(total + x), count));
    }
    for (; x < j.ow; ++x) store_i(out + x * 4, i_block(j, x, y));
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu::reduce_rows
