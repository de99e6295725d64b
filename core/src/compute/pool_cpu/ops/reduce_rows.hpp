#pragma once
// Block averages of 8-bit, "F" and "I" images: output pixel (x, y) averages
// the block of source columns [x·fx, min((x + 1)·fx, w)) and rows
// [y·fy, min((y + 1)·fy, h)).
//
// - 8-bit, 1 to 4 interleaved channels, blocks of at most 2^24 pixels: exact
//   integer sums per channel (colour samples premultiplied by their pixel's
//   alpha first as (c·a + 127) / 255 when alpha-weighted), the average
//   ((S + half) · multiplier) >> 24 with the constants of the block's class
//   (full, right edge, bottom edge, corner), capped at 255; alpha-weighted
//   colour divided back out by the averaged alpha (min(p·255 / a, 255), p
//   for a = 0).
//
// "F" and "I" keep one 4-byte sample per pixel of the ImageRgba8 storage:
//
// - F, full blocks: rows in pairs and columns in pairs within them, each
//   group summed in single precision as ((s(c+1, r) + s(c, r)) + s(c, r+1))
//   + s(c+1, r+1), a leftover column as s(c, r) + s(c, r+1), a leftover row
//   as s(c, r) + s(c+1, r) and a last single sample alone, every group added
//   to a double total in that order; edge blocks add every sample to the
//   double total row by row. The average is (1 / n) · total, rounded to
//   single precision.
// - F, factors 2 × 2 over even sides: ((s(x, y) + s(x+1, y)) + s(x, y+1)) +
//   s(x+1, y+1) in single precision, then 0.25 times it in double, rounded.
// - I: every sample added to a double total row by row; total / n rounded
//   half away from zero, clamped to the 32-bit range, NaN giving 0.
//
// One family of twins each: the scalar reference, and the 128-bit, AVX2 and
// AVX-512 twins that read the source rows in contiguous vectors: 8-bit
// column sums in 32-bit lanes, then each block's pixels added in one vector
// (2 to 4 channels) or neighbouring single-channel blocks side by side; F
// groups of whole rows in single-precision lanes and 2, 4 or 8 blocks'
// double totals side by side, in the scalar order; I sums down the columns
// and across the blocks in double lanes, exact (reduce_rows_vector.hpp).
// Output rows on the pool.
#include <cstddef>
#include <cstdint>

#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {

struct BlockJob {
  const std::uint8_t* src = nullptr;  // h rows of w 4-byte samples, packed
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t fx = 1;
  std::uint32_t fy = 1;
  std::uint32_t ow = 0;         // ceil(w / fx)
  std::uint8_t* dst = nullptr;  // rows of ow samples, packed
};

// The constants of one 8-bit block class.
struct ByteClass {
  std::uint32_t multiplier = 0;  // floor(2^24 / n)
  std::uint32_t half = 0;        // floor(n / 2)
};

struct ByteJob {
  const std::uint8_t* src = nullptr;  // h rows of w pixels of c bytes, packed
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t c = 1;  // 1 to 4
  std::uint32_t fx = 1;
  std::uint32_t fy = 1;         // fx · fy at most 2^24
  bool alpha_weighted = false;  // the last channel is alpha
  std::uint32_t ow = 0;         // ceil(w / fx)
  // Indexed by (right edge column) + 2 · (bottom edge row).
  ByteClass classes[4];
  std::uint8_t* dst = nullptr;  // rows of ow pixels, packed
};

// Output rows [y0, y1).
using ByteRows = void (*)(const ByteJob& job, std::size_t y0, std::size_t y1);

void byte_rows_scalar(const ByteJob& job, std::size_t y0, std::size_t y1);
void byte_rows_sse41(const ByteJob& job, std::size_t y0, std::size_t y1);
void byte_rows_avx2(const ByteJob& job, std::size_t y0, std::size_t y1);
void byte_rows_avx512(const ByteJob& job, std::size_t y0, std::size_t y1);

const support::Twins<ByteRows>& byte_twins();

// Output rows [y0, y1).
using BlockRows = void (*)(const BlockJob& job, std::size_t y0, std::size_t y1);

void f_rows_scalar(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_rows_sse41(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_rows_avx2(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_rows_avx512(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_half_rows_scalar(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_half_rows_sse41(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_half_rows_avx2(const BlockJob& job, std::size_t y0, std::size_t y1);
void f_half_rows_avx512(const BlockJob& job, std::size_t y0, std::size_t y1);
void i_rows_scalar(const BlockJob& job, std::size_t y0, std::size_t y1);
void i_rows_sse41(const BlockJob& job, std::size_t y0, std::size_t y1);
void i_rows_avx2(const BlockJob& job, std::size_t y0, std::size_t y1);
void i_rows_avx512(const BlockJob& job, std::size_t y0, std::size_t y1);

const support::Twins<BlockRows>& f_twins();
const support::Twins<BlockRows>& f_half_twins();  // factors 2 × 2, even sides
const support::Twins<BlockRows>& i_twins();

// All `oh` output rows with a twin of `twins` picked once (and noted,
// compute/kernel_run.hpp): on the pool from PARALLEL_MIN_PIXELS source
// pixels on, else on the calling thread. The tier that ran, or InternalError
// for a failed pool task.
CoreResult<support::SimdTier> run(const support::Twins<BlockRows>& twins, const BlockJob& job, std::uint32_t oh);
CoreResult<support::SimdTier> run(const support::Twins<ByteRows>& twins, const ByteJob& job, std::uint32_t oh);

}  // namespace mavrel::compute::pool_cpu::reduce_rows
