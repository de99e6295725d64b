#pragma once
// Nearest-neighbour gathers: output row y copies, for every output column x,
// the pixel of `pixel` bytes at source column columns[x] of source row
// rows[y]. The column map is prepared once per call (a ColumnPlan) and every
// output row is made from it; the maps themselves are the caller's (each
// resizer and warp keeps its own rule for where a centre lands).
//
// One family of twins with the same bytes: the scalar reference copies pixel
// by pixel; the vector twins cut a row into blocks of q = floor(16 / pixel)
// pixels. Where the source bytes of a block span at most 16 bytes (every
// enlargement, and reductions by little) the block is one 16-byte load and
// one byte shuffle; the plan holds each block's window and shuffle. Where
// they do not (reductions), the AVX2 and AVX-512 twins gather the pixels
// 8 or 16 at a time by their byte offsets and pack them; the 128-bit twin
// copies such pixels one by one. Reductions of 1- and 2-byte pixels by up to
// about four, whose blocks' quarters each span at most 16 source bytes, are
// four windows and their byte shuffles a block in every vector twin. An
// output row whose source row is the one of the row before is a copy of
// that row.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::ops::nearest {

struct ColumnPlan {
  std::uint32_t pixel = 1;  // bytes per pixel, 1 to 4
  std::uint32_t width = 0;  // output pixels per row
  std::size_t src_row_bytes = 0;
  // Source byte offset of the pixel of every output column.
  std::vector<std::uint32_t> offsets;
  // Pixels per block (16 / pixel) and the whole blocks of a row.
  std::uint32_t block_pixels = 0;
  std::uint32_t blocks = 0;
  // Whether the blocks are shuffled (most of them fit a 16-byte window);
  // else the vector twins gather.
  bool shuffle = false;
  // Per block: the first source byte of its window, or NO_WINDOW for a
  // block copied pixel by pixel; and its 16 shuffle bytes.
  std::vector<std::uint32_t> window;
  std::vector<std::uint8_t> control;
  // For 1- and 2-byte pixels where the blocks are not shuffled: whether
  // the vector twins take each quarter of a block (4 bytes of output) from
  // a 16-byte window of its own (most blocks have four such windows). Then,
  // per block (else both arrays are empty): the first source byte of each
  // quarter's window (NO_WINDOW in the first for a block copied pixel by
  // pixel), and 64 shuffle bytes, 16 per quarter, that put quarter k's 4
  // bytes at bytes 4k to 4k + 3 of its 16-byte window and zero the rest, so
  // that the four shuffled windows OR into the block.
  bool quarters = false;
  std::vector<std::uint32_t> quarter_window;
  std::vector<std::uint8_t> quarter_control;
  // Outputs [0, gather_safe) may read 4 bytes at their offset inside the
  // source row.
  std::uint32_t gather_safe = 0;

  static constexpr std::uint32_t NO_WINDOW = UINT32_MAX;
};

// The plan of a column map (every entry below src_width) for pixels of
// `pixel` bytes (1 to 4; a source row of 2 GiB or more is a broken
// invariant).
ColumnPlan plan_columns(std::span<const std::uint32_t> columns, std::uint32_t pixel, std::uint32_t src_width);

// Rows of pixels: row r of the source at src + r × src_stride.
struct GatherJob {
  const std::uint8_t* src = nullptr;
  std::size_t src_stride = 0;
  std::uint8_t* dst = nullptr;
  std::size_t dst_stride = 0;
  const std::uint32_t* rows = nullptr;  // source row of every output row
  const ColumnPlan* plan = nullptr;
};

// Output rows [begin, end).
using GatherRows = void (*)(const GatherJob& job, std::size_t begin, std::size_t end);

void gather_rows_scalar(const GatherJob& job, std::size_t begin, std::size_t end);
void gather_rows_sse41(const GatherJob& job, std::size_t begin, std::size_t end);
void gather_rows_avx2(const GatherJob& job, std::size_t begin, std::size_t end);
void gather_rows_avx512(const GatherJob& job, std::size_t begin, std::size_t end);

const support::Twins<GatherRows>& gather_twins();

// All `rows` output rows with the twin picked once (and noted,
// compute/kernel_run.hpp): on the pool from PARALLEL_MIN_PIXELS outputs on,
// else on the calling thread. The tier that ran, or InternalError for a
// failed pool task.
CoreResult<support::SimdTier> run_gather(const GatherJob& job, std::uint32_t rows);

// The common case: a packed source of src_height rows of src_width pixels
// into a packed output of rows.size() rows of columns.size() pixels at dst,
// through plan_columns and run_gather. Map entries outside the source, and
// a source shorter than its size, are broken invariants.
CoreResult<support::SimdTier> gather_packed(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                            std::uint32_t src_height, std::uint32_t pixel,
                                            std::span<const std::uint32_t> columns, std::span<const std::uint32_t> rows,
                                            std::uint8_t* dst);

}  // namespace mavrel::ops::nearest
