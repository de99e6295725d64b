#pragma once
// CPU executor of Crop: one rectangle of the input copied into a new raster of
// the same variant. The image layer has already clamped the box to the image
// and builds any part of a requested box that lies outside it, so every output
// pixel is copied from the input; nothing is filled here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// From this many output bytes the 8-bit row copy runs on the pool. The test is
// on bytes, not pixels: 1,024 × 1,024 RGBA (exactly 4 MiB) is copied in
// parallel, 2,048 × 2,047 grey serially.
inline constexpr std::uint64_t CROP_PARALLEL_MIN_BYTES = 4'194'304;

// What every row task of the parallel copy shares (read only).
struct CropCopyParams {
  std::span<const std::uint8_t> source;  // the input's samples
  std::size_t source_stride = 0;         // input row length in bytes
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::size_t bytes_per_pixel = 0;
  std::size_t row_length = 0;  // output row length in bytes
};

// Output rows first_row, first_row + 1, … of `out` (whole rows of
// params.row_length bytes) copied one task per row on the pool. Each row
// checks that the bytes it reads lie inside the source; a row that would not
// is an invariant failure, reported as InternalError, and the output is then
// to be discarded.
std::expected<void, CoreError> crop_rows_parallel(std::span<std::uint8_t> out, std::size_t first_row,
                                                  const CropCopyParams& params);

// The executor ("expected Crop op" for another kind). The mode name is not
// used. Fails with InternalError for a box whose right edge lies left of its
// left edge (tested first) or whose bottom lies above its top, and for a box
// that reaches beyond the image; an 8-bit image with an empty box gets the
// DimensionError of the size check.
ExecutorResult op_geometry_crop(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
