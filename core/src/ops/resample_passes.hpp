#pragma once
// The separable passes of the resizers that sum in double precision: "F"
// (single-precision samples), "I" (signed 32-bit samples) and 16-bit grey
// (unsigned 16-bit samples, optionally byte-swapped), over the double tables
// of compute/resample_coeffs. Every output is a sum started at +0.0 that
// takes its taps in table order, and each sample kind fixes how a tap is
// added:
//
// - F32: the horizontal pass adds the taps before the last multiple of 16 as
//   rounded products and sums and fuses the rest (acc = fma(w, s, acc)); the
//   vertical pass fuses every tap; the sum is rounded to single precision;
// - I32: both passes fuse every tap; the sum is rounded half away from zero,
//   clamped to the 32-bit range, NaN giving 0;
// - U16, U16Swapped: both passes add rounded products (acc + s × w); the sum
//   is rounded half away from zero and clamped to [0, 65535], NaN giving 0;
//   the swapped kind exchanges the two bytes of every sample read and written.
//
// A position without taps is 0.
//
// One family of twins per pass with the same bits: the scalar reference;
// the 128-bit (SSE4.1) twin in two double lanes, whose fused steps are
// formed exactly without a fused instruction; the AVX2 twin in four lanes
// and the AVX-512 twin in eight. The horizontal twins take the source rows a
// band of lane-count rows at a time, transposed so that one lane holds one
// row, and every tap is one load and one multiply-add for the whole band;
// the vertical twins hold consecutive columns in the lanes. Both repeat the
// scalar sum of every output lane by lane, so no output can differ.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::resample {

enum class SampleKind : std::uint8_t { F32, I32, U16, U16Swapped };

// Bytes of one sample of a kind.
constexpr std::size_t sample_bytes(SampleKind k) { return k == SampleKind::F32 || k == SampleKind::I32 ? 4 : 2; }

// A double table in the kernels' form: per position its first source
// index, its tap count and the address of its weights.
struct PassTable {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> counts;
  std::vector<const double*> weights;
  // The largest first index + count (the source positions the table reads).
  std::uint64_t end = 0;
};
// The form of `table` (which must outlive the result), checked against an
// axis of `positions` outputs over `in_size` samples (a table that does not
// fit is a broken invariant).
PassTable prepare_table(const compute::ResizeCoefficients& table, std::uint64_t positions, std::uint64_t in_size);

// Rows of samples: row r starts at data + r × stride (bytes).
struct HorizontalJob {
  SampleKind kind = SampleKind::F32;
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::uint32_t src_width = 0;  // samples per source row
  std::uint8_t* dst = nullptr;
  std::size_t dst_stride = 0;
  std::uint32_t width = 0;  // outputs per row (positions of the table)
  const PassTable* table = nullptr;
};
// Output rows [begin, end): each from the source row of the same index.
using HorizontalRows = void (*)(const HorizontalJob& job, std::size_t begin, std::size_t end);

struct VerticalJob {
  SampleKind kind = SampleKind::F32;
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::uint32_t width = 0;  // samples per row, of the source and the output
  std::uint8_t* dst = nullptr;
  std::size_t dst_stride = 0;
  const PassTable* table = nullptr;  // positions are output rows
  // The source row at src: row r of the table is read at src + (r -
  // src_row0) × src_stride (a band of the intermediate rows).
  std::uint64_t src_row0 = 0;
};
// Output rows [begin, end).
using VerticalRows = void (*)(const VerticalJob& job, std::size_t begin, std::size_t end);

void horizontal_rows_scalar(const HorizontalJob& job, std::size_t begin, std::size_t end);
void horizontal_rows_sse41(const HorizontalJob& job, std::size_t begin, std::size_t end);
void horizontal_rows_avx2(const HorizontalJob& job, std::size_t begin, std::size_t end);
void horizontal_rows_avx512(const HorizontalJob& job, std::size_t begin, std::size_t end);
void vertical_rows_scalar(const VerticalJob& job, std::size_t begin, std::size_t end);
void vertical_rows_sse41(const VerticalJob& job, std::size_t begin, std::size_t end);
void vertical_rows_avx2(const VerticalJob& job, std::size_t begin, std::size_t end);
void vertical_rows_avx512(const VerticalJob& job, std::size_t begin, std::size_t end);

const support::Twins<HorizontalRows>& horizontal_twins();
const support::Twins<VerticalRows>& vertical_twins();

// A whole pass of `rows` output rows with the twin picked once (and noted,
// compute/kernel_run.hpp): on the pool from PARALLEL_MIN_PIXELS outputs on,
// else on the calling thread. The tier of the twin that ran, or
// InternalError for a failed pool task.
CoreResult<support::SimdTier> run_horizontal(const HorizontalJob& job, std::uint32_t rows);
CoreResult<support::SimdTier> run_vertical(const VerticalJob& job, std::uint32_t rows);

// Both passes of a resize, the horizontal one (`horizontal`, over the source
// rows; its dst is not used) followed by the vertical one through `vertical`
// (positions the `out_rows` output rows, rows of horizontal.width samples at
// dst, dst_stride bytes apart), with the bytes of run_horizontal into a
// whole-frame intermediate followed by run_vertical. Where bands of output
// rows read few intermediate rows each, they go to the pool with the
// intermediate rows they read made in a scratch band of the worker (rows two
// bands share are made by both, the same sums); else the two whole passes
// run through an intermediate frame. The tier of the twins that ran, or
// InternalError for a failed pool task.
CoreResult<support::SimdTier> run_separable(const HorizontalJob& horizontal, std::uint32_t src_rows,
                                            const PassTable& vertical, std::uint8_t* dst, std::size_t dst_stride,
                                            std::uint32_t out_rows);

}  // namespace mavrel::ops::resample
