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
// The executor runs quarter turns of images with both sides at least this
// long (and PARALLEL_MIN_PIXELS pixels) on the pool.
inline constexpr std::uint32_t TRANSPOSE_TILE = 32;

// The executor: the transformed raster in the input's variant. The mode name
// is not used.
ExecutorResult op_geometry_transpose(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The methods that keep the size (FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM,
// ROTATE_180) over `dims.channels`-byte pixels: `mirror` reverses the pixels of
// every row (the mirror kernels of ops/turn_tiles.hpp), `flip` takes the rows
// bottom-up. Fills all of `out`; serial below PARALLEL_MIN_PIXELS, else in
// bands on the pool (of about FLIP_BAND_BYTES for the plain flip).
std::expected<void, CoreError> flip_rows_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              const raster::CheckedDims& dims, bool mirror, bool flip);

// The methods that swap width and height (codes 2, 4, 5, 6) over b-byte
// pixels of a w × h input: `out` holds w rows of h pixels, moved in tiles by
// the quarter-turn kernels of ops/turn_tiles.hpp. The plain form runs on the
// calling thread; the tiled form always runs on the pool, in bands of output
// rows. Another method code is a broken invariant.
void quarter_turn_copy(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                       std::uint32_t h, std::size_t b, TransposeMethod method);
std::expected<void, CoreError> quarter_turn_copy_tiled(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out, std::uint32_t w,
                                                       std::uint32_t h, std::size_t b, TransposeMethod method);

}  // namespace mavrel::compute::pool_cpu
