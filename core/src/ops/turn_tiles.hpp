#pragma once
// Pixel moves of the transpose family for 1- to 4-byte pixels.
//
// Quarter turns: a w × h image into an h × w one, output pixel (x, y) being
// input pixel (col(y), row(x)) with col(y) = w - 1 - y where the columns are
// reversed (else y) and row(x) = h - 1 - x where the rows are (else x):
// Transpose reverses neither, Rotate90 the columns, Rotate270 the rows and
// Transverse both. The vector twins move tiles of N = 16 / pixel rows by
// N pixels (4 by 4 for 3-byte pixels, widened to 4 bytes on the way) through
// rounds of interleaves in registers, the AVX2 and AVX-512 twins two and
// four such tiles side by side; output rows go to the pool in bands.
//
// Mirrors: every output row the input row (or the row at the other end, for
// a half turn) with its pixels in reverse order; the vector twins reverse
// whole registers of pixels taken from the far end of the row.
//
// One family of twins each, with the scalar twin the reference; pixels move
// whole, so every twin gives the same bytes.
#include <cstddef>
#include <cstdint>

#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::turn {

struct TurnJob {
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::uint32_t width = 0;  // of the input
  std::uint32_t height = 0;
  std::uint32_t pixel = 1;  // bytes per pixel, 1 to 4
  bool reverse_columns = false;
  bool reverse_rows = false;
  std::uint8_t* dst = nullptr;  // height × width pixels, rows dst_stride apart
  std::size_t dst_stride = 0;
};

// Output rows [y0, y1).
using TurnRows = void (*)(const TurnJob& job, std::uint32_t y0, std::uint32_t y1);

void turn_rows_scalar(const TurnJob& job, std::uint32_t y0, std::uint32_t y1);
void turn_rows_sse41(const TurnJob& job, std::uint32_t y0, std::uint32_t y1);
void turn_rows_avx2(const TurnJob& job, std::uint32_t y0, std::uint32_t y1);
void turn_rows_avx512(const TurnJob& job, std::uint32_t y0, std::uint32_t y1);
const support::Twins<TurnRows>& turn_twins();

struct MirrorJob {
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel = 1;  // 1 to 4
  bool flip = false;        // output row y from input row height - 1 - y
  std::uint8_t* dst = nullptr;
  std::size_t dst_stride = 0;
};

// Output rows [y0, y1).
using MirrorRows = void (*)(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1);

void mirror_rows_scalar(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1);
void mirror_rows_sse41(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1);
void mirror_rows_avx2(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1);
void mirror_rows_avx512(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1);
const support::Twins<MirrorRows>& mirror_twins();

// The whole move with the twin picked once (and noted, compute/kernel_run.hpp),
// in bands on the pool or on the calling thread. The tier that ran, or
// InternalError for a failed pool task.
CoreResult<support::SimdTier> run_turn(const TurnJob& job, bool on_pool);
CoreResult<support::SimdTier> run_mirror(const MirrorJob& job, bool on_pool);

}  // namespace mavrel::ops::turn
