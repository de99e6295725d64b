#pragma once
// CPU executor of Transpose: the seven lossless right-angle methods (two
// flips, three rotations, transpose and transverse), and the 8-bit byte-copy
// kernels behind it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

// Target size of one parallel band of flip_rows_copy, in output bytes.
inline constexpr std::size_t FLIP_BAND_BYTES = 32'768;
// Edge of the square tiles of quarter_turn_copy_tiled, and the height in
// output rows of one of its parallel bands.
inline constexpr std::uint32_t TRANSPOSE_TILE = 32;

// The executor: the transformed raster in the input's variant. The mode name
// is not used.
ExecutorResult op_geometry_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The methods that keep the size (FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM,
// ROTATE_180) over `dims.channels`-byte pixels: `mirror` reverses the pixels of
// every row, `flip` takes the rows bottom-up. Fills all of `out`; serial below
// PARALLEL_MIN_PIXELS, else bands of about FLIP_BAND_BYTES on the pool.
std::expected<void, CoreError> flip_rows_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              const raster::CheckedDims& dims, bool mirror, bool flip);

// The methods that swap width and height (codes 2, 4, 5, 6) over b-byte
// pixels of a w × h input: `out` holds w rows of h pixels. The plain form runs
// on the calling thread; the tiled form always runs on the pool, in bands of
// 32 output rows walked in 32 × 32 tiles. Another method code is a broken
// invariant.
void quarter_turn_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                       std::uint32_t h, std::size_t b, TransposeMethod method);
std::expected<void, CoreError> quarter_turn_copy_tiled(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out, std::uint32_t w,
                                                       std::uint32_t h, std::size_t b, TransposeMethod method);

}  // namespace mavrel::compute::pool_cpu
