// Pieces of the F and I block averages shared by the twins' files: the
// scalar block sums and averages, and the vector rows over a double-lanes
// trait V (support/double_lanes_*.hpp) and a float trait S defined by the
// including file. Included inside each file's anonymous namespace, after its
// target region begins for a vector twin. Private to those files.
//
// The 8-bit vector rows also take a trait B of S::W-free 32-bit lanes: U
// (B::W lanes); loadu(p), storeu(p, v); add(a, b); even(a, b), odd(a, b) as
// S's; widen(p) (B::W bytes at p as lanes); average(s, k) (the class's
// average of each lane, capped at 255); store_bytes(p, v) (the B::W lanes,
// each below 256, as bytes).
//
// S provides: F (S::W single-precision lanes); loadu(p), storeu(p, v) (any
// alignment); set1(v); add(a, b); mul(a, b); even(a, b) and odd(a, b) (the
// even and the odd elements of a followed by b, in order).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/reduce_rows.hpp"
#include "raster/alpha_rows.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {
namespace {

inline float f_at(const BlockJob& j, std::uint64_t x, std::uint64_t y) {
  float v;
  std::memcpy(&v, j.src + (y * j.w + x) * 4, 4);
  return v;
}
inline std::int32_t i_at(const BlockJob& j, std::uint64_t x, std::uint64_t y) {
  std::int32_t v;
  std::memcpy(&v, j.src + (y * j.w + x) * 4, 4);
  return v;
}

struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
inline Span block_span(std::uint64_t i, std::uint32_t f, std::uint32_t size) {
  const std::uint64_t begin = i * f;
  return {begin, std::min<std::uint64_t>(begin + f, size)};
}

inline void store_f(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }
inline void store_i(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// The F average of one block (full or edge), as the file comment of
// reduce_rows.hpp orders it.
inline float f_block(const BlockJob& j, std::uint64_t x, std::uint64_t y) {
  const Span rows = block_span(y, j.fy, j.h);
  const Span cols = block_span(x, j.fx, j.w);
  double total = 0.0;
  if (x < j.w / j.fx && y < j.h / j.fy) {
    std::uint64_t r = rows.begin;
    for (; r + 1 < rows.end; r += 2) {
      std::uint64_t c = cols.begin;
      for (; c + 1 < cols.end; c += 2) {
        const float g = ((f_at(j, c + 1, r) + f_at(j, c, r)) + f_at(j, c, r + 1)) + f_at(j, c + 1, r + 1);
        total += static_cast<double>(g);
      }
      if (c < cols.end) total += static_cast<double>(f_at(j, c, r) + f_at(j, c, r + 1));
    }
    if (r < rows.end) {
      std::uint64_t c = cols.begin;
      for (; c + 1 < cols.end; c += 2) total += static_cast<double>(f_at(j, c, r) + f_at(j, c + 1, r));
      if (c < cols.end) total += static_cast<double>(f_at(j, c, r));
    }
  } else {
    for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
      for (std::uint64_t c = cols.begin; c < cols.end; ++c) total += static_cast<double>(f_at(j, c, r));
    }
  }
  const double n = static_cast<double>((rows.end - rows.begin) * (cols.end - cols.begin));
  return static_cast<float>((1.0 / n) * total);
}

inline std::int32_t i_block(const BlockJob& j, std::uint64_t x, std::uint64_t y) {
  const Span rows = block_span(y, j.fy, j.h);
  const Span cols = block_span(x, j.fx, j.w);
  double total = 0.0;
  for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
    for (std::uint64_t c = cols.begin; c < cols.end; ++c) total += static_cast<double>(i_at(j, c, r));
  }
  const double v = total / static_cast<double>((rows.end - rows.begin) * (cols.end - cols.begin));
  // Half away from zero, then truncated and clamped; NaN gives 0.
  return support::saturate_cast<std::int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5);
}

inline float f_half(const BlockJob& j, std::uint64_t x, std::uint64_t y) {
  const std::uint64_t sx = x * 2;
  const std::uint64_t sy = y * 2;
  const float sum = ((f_at(j, sx, sy) + f_at(j, sx + 1, sy)) + f_at(j, sx, sy + 1)) + f_at(j, sx + 1, sy + 1);
  return static_cast<float>(0.25 * static_cast<double>(sum));
}

// ---------------------------------------------------------------------------
// 8-bit blocks

inline std::uint8_t byte_average(std::uint32_t sum, const ByteClass& k) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(((std::uint64_t{sum} + k.half) * k.multiplier) >> 24, 255));
}

// Source row r, premultiplied into `pre` when alpha-weighted.
inline const std::uint8_t* byte_source_row(const ByteJob& j, std::uint64_t r, std::uint8_t* pre) {
  const std::uint8_t* px = j.src + r * j.w * j.c;
  if (!j.alpha_weighted) return px;
  raster::premultiply_pixels(px, j.w, j.c, pre);
  return pre;
}

// Output pixel x of a row from its column sums (sums[i] for byte i of the
// row), with class k.
inline void byte_block(const ByteJob& j, const std::uint32_t* sums, std::uint32_t x, const ByteClass& k,
                       std::uint8_t* dst) {
  const std::uint32_t width = x < j.w / j.fx ? j.fx : j.w - x * j.fx;
  const std::uint32_t* column = sums + std::size_t{x} * j.fx * j.c;
  std::uint32_t block[4] = {};
  for (std::uint32_t col = 0; col < width; ++col, column += j.c) {
    for (std::uint32_t ch = 0; ch < j.c; ++ch) block[ch] += column[ch];
  }
  for (std::uint32_t ch = 0; ch < j.c; ++ch) dst[ch] = byte_average(block[ch], k);
}

inline const ByteClass& byte_class(const ByteJob& j, std::uint32_t x, bool edge_row) {
  return j.classes[(x >= j.w / j.fx ? 1 : 0) + (edge_row ? 2 : 0)];
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu::reduce_rows
